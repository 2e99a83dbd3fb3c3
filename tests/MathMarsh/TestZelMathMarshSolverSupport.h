// Helpers of the solver tests: constraint sets of smooth known fields and an independent dense
// solve of the interpolation problem a fit must reproduce.
#pragma once

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathPoint.h"
#include "ZelTestSupport.h"

namespace zel_solver_test {

// A smooth displacement field of the world and its first and second derivatives.
inline ZelMathVector Field(const ZelMathVector& p) {
  const double x = p.GetX(), y = p.GetY(), z = p.GetZ();
  return {0.3 * std::sin(x) + 0.1 * y * z, 0.2 * std::cos(y) * x, 0.25 * x * x - 0.1 * z};
}
// d/dx_axis of the field.
inline ZelMathVector FieldGradient(const ZelMathVector& p, int axis) {
  const double x = p.GetX(), y = p.GetY(), z = p.GetZ();
  if (axis == 0) return {0.3 * std::cos(x), 0.2 * std::cos(y), 0.5 * x};
  if (axis == 1) return {0.1 * z, -0.2 * std::sin(y) * x, 0.0};
  return {0.1 * y, 0.0, -0.1};
}

// Points spread in [lo, hi]^3 by a seeded generator, no two closer than `gap`.
inline std::vector<ZelMathVector> ScatteredPoints(ZelTestRng& rng, int n, double lo, double hi,
                                                  double gap = 0.05) {
  std::vector<ZelMathVector> points;
  while (static_cast<int>(points.size()) < n) {
    const ZelMathVector p(rng.Uniform(lo, hi), rng.Uniform(lo, hi), rng.Uniform(lo, hi));
    bool clear = true;
    for (const ZelMathVector& q : points) clear = clear && (p - q).GetNorm() >= gap;
    if (clear) points.push_back(p);
  }
  return points;
}

// A PPC array of value constraints carrying each point to point + Field(point). The caller
// releases it.
inline ZelIMathMarshPPCArray* ValueArray(const std::vector<ZelMathVector>& points) {
  ZelIMathMarshPPCArray* array = CreateMarshPPCArray(static_cast<int>(points.size()));
  array->AddRef();
  for (std::size_t i = 0; i < points.size(); ++i)
    array->SetConstraint(
        static_cast<int>(i),
        ZelMathMarshPinpointConstraint(points[i], points[i] + Field(points[i]), 0, 0, 0));
  return array;
}

// The monomial order of the polynomial part: x^a y^b z^c, a outermost, c fastest.
inline std::vector<std::array<int, 3>> Monomials(int order) {
  std::vector<std::array<int, 3>> m;
  for (int a = 0; a < order; ++a)
    for (int b = 0; b < order - a; ++b)
      for (int c = 0; c < order - a - b; ++c) m.push_back({a, b, c});
  return m;
}

inline double Monomial(const ZelMathVector& u, const std::array<int, 3>& e) {
  return std::pow(u.GetX(), e[0]) * std::pow(u.GetY(), e[1]) * std::pow(u.GetZ(), e[2]);
}

// The kernel of a fit as a function of the distance in normalised units.
using Kernel = std::function<double(double)>;

// The built-in polyharmonic kernel of order m: s rho^(2m - 3), s = +1 for odd m and -1 for even
// m, with rho^2 widened by the squared multiquadric parameter c2; 0 at rho = 0.
inline Kernel PolyharmonicKernel(int m, double c2 = 0.0) {
  return [m, c2](double r) {
    const double rho2 = r * r + c2;
    if (rho2 < 1e-24) return 0.0;
    const double s = (m % 2 != 0) ? 1.0 : -1.0;
    return s * std::pow(std::sqrt(rho2), 2 * m - 3);
  };
}

// A kernel object's phi(rho) (0 beyond its support).
inline Kernel ObjectKernel(ZelMathMarshExternFunction* kernel) {
  return [kernel](double r) { return r * r > kernel->GetR2Max() ? 0.0 : kernel->Evaluate(r, 0); };
}

// The interpolant of value constraints (points p_i, displacements d_i) in the normalised
// coordinates u = (p - centre) scale of a fitted function: the kernel sum over the points plus
// a polynomial of the order, with the moment conditions, solved densely by Eigen.
class DenseInterpolant {
 public:
  DenseInterpolant(const std::vector<ZelMathVector>& points,
                   const std::vector<ZelMathVector>& displacements, int order, Kernel kernel,
                   const ZelMathVector& centre, double scale)
      : _Kernel(std::move(kernel)), _Monomials(Monomials(order)), _Centre(centre), _Scale(scale) {
    const int n = static_cast<int>(points.size());
    const int m = static_cast<int>(_Monomials.size());
    for (const ZelMathVector& p : points) _U.push_back((p - centre) * scale);
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n + m, n + m);
    Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(n + m, 3);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) K(i, j) = _Kernel((_U[i] - _U[j]).GetNorm());
      for (int k = 0; k < m; ++k) K(i, n + k) = K(n + k, i) = Monomial(_U[i], _Monomials[k]);
      for (int c = 0; c < 3; ++c) rhs(i, c) = displacements[i][c];
    }
    _Coefficients = K.fullPivLu().solve(rhs);
  }

  ZelMathVector operator()(const ZelMathVector& x) const {
    const ZelMathVector u = (x - _Centre) * _Scale;
    const int n = static_cast<int>(_U.size());
    double v[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < n; ++i) {
      const double phi = _Kernel((u - _U[i]).GetNorm());
      for (int c = 0; c < 3; ++c) v[c] += _Coefficients(i, c) * phi;
    }
    for (std::size_t k = 0; k < _Monomials.size(); ++k) {
      const double q = Monomial(u, _Monomials[k]);
      for (int c = 0; c < 3; ++c) v[c] += _Coefficients(n + static_cast<int>(k), c) * q;
    }
    return {v[0], v[1], v[2]};
  }

 private:
  Kernel _Kernel;
  std::vector<std::array<int, 3>> _Monomials;
  ZelMathVector _Centre;
  double _Scale;
  std::vector<ZelMathVector> _U;
  Eigen::MatrixXd _Coefficients;
};

inline double MaxNorm(const ZelMathVector& v) {
  return std::max(std::fabs(v.GetX()), std::max(std::fabs(v.GetY()), std::fabs(v.GetZ())));
}

}  // namespace zel_solver_test
