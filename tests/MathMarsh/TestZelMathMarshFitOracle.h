// A dense oracle of value interpolation by a radial kernel with a polynomial part, independent of
// the library's solvers: the saddle-point system
//
//   | K   P | | lambda |   | d |
//   | P'  0 | |   c    | = | 0 |
//
// solved through an orthonormal basis Z of the null space of P' (column-pivoted QR of P):
// lambda = Z (Z' K Z)^-1 Z' d, then c from P c = d - K lambda in the least-squares sense. The
// kernel acts on the distances in the normalised coordinates u = (p - centre) scale of the fitted
// function; the polynomial space (all monomials of degree below the order) is spanned by the
// monomials of per-axis standardised coordinates, which is the same space but keeps P well
// conditioned on flat or off-centre clouds. This is the problem a fit, and SciPy's
// RBFInterpolator with the same kernel and degree, solve. It works in extended precision, so that
// its own error stays well below the tolerances the fits are held to on ill-conditioned clouds.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "ZelMathPoint.h"

namespace zel_oracle_test {

using Real = long double;
using Kernel = std::function<Real(Real)>;
using Matrix = Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>;
using Vector3 = Eigen::Matrix<Real, 3, 1>;

// The built-in polyharmonic kernel of order m in the normalised distance: s r^(2m - 3), s = +1
// for odd m and -1 for even m (r for order 2, r^3 for order 3).
inline Kernel Polyharmonic(int m) {
  return [m](Real r) {
    const Real s = (m % 2 != 0) ? 1 : -1;
    return r == 0 ? Real(0) : s * std::pow(r, Real(2 * m - 3));
  };
}

class SaddlePointOracle {
 public:
  SaddlePointOracle(const std::vector<ZelMathVector>& points,
                    const std::vector<ZelMathVector>& displacements, int order, Kernel kernel,
                    const ZelMathVector& centre, double scale)
      : _Kernel(std::move(kernel)), _Centre(centre), _Scale(scale) {
    for (int a = 0; a < order; ++a)
      for (int b = 0; b < order - a; ++b)
        for (int c = 0; c < order - a - b; ++c) _Monomials.push_back({a, b, c});
    const int n = static_cast<int>(points.size());
    const int m = static_cast<int>(_Monomials.size());
    Vector3 low = Vector3::Constant(1e300), high = -low;
    for (const ZelMathVector& p : points)
      for (int k = 0; k < 3; ++k) {
        low[k] = std::min(low[k], Real(p[k]));
        high[k] = std::max(high[k], Real(p[k]));
      }
    _Mid = 0.5 * (low + high);
    _Half = (0.5 * (high - low)).cwiseMax(Real(1e-300));
    for (const ZelMathVector& p : points) _U.push_back(Scaled(p));
    Matrix K(n, n), P(n, m), d(n, 3);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) K(i, j) = _Kernel(Distance(_U[i], _U[j]));
      const std::vector<Real> q = Polynomials(points[i]);
      for (int k = 0; k < m; ++k) P(i, k) = q[k];
      for (int c = 0; c < 3; ++c) d(i, c) = displacements[i][c];
    }
    if (m == 0) {
      // No polynomial part: the kernel system alone (LU, as the kernel need not be definite).
      _Lambda = K.partialPivLu().solve(d);
      _C = Matrix::Zero(0, 3);
      return;
    }
    Eigen::ColPivHouseholderQR<Matrix> qr(P);
    qr.setThreshold(Real(1e-12));
    _Rank = static_cast<int>(qr.rank());
    const Matrix Q = qr.householderQ();
    const Matrix Z = Q.rightCols(n - _Rank);
    const Matrix reduced = Z.transpose() * K * Z;
    _Lambda = Z * reduced.partialPivLu().solve(Z.transpose() * d);
    _C = qr.solve(d - K * _Lambda);
  }

  // The displacement of the interpolant at x (the caller's coordinates).
  ZelMathVector operator()(const ZelMathVector& x) const {
    const Vector3 u = Scaled(x);
    Eigen::Matrix<Real, 1, 3> v = Eigen::Matrix<Real, 1, 3>::Zero();
    for (std::size_t i = 0; i < _U.size(); ++i)
      v += _Lambda.row(static_cast<int>(i)) * _Kernel(Distance(u, _U[i]));
    const std::vector<Real> q = Polynomials(x);
    for (std::size_t k = 0; k < q.size(); ++k) v += _C.row(static_cast<int>(k)) * q[k];
    return {static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2])};
  }
  // The rank of the polynomial block: the monomial directions the points determine.
  int Rank() const { return _Rank; }

 private:
  Vector3 Scaled(const ZelMathVector& x) const {
    Vector3 u;
    for (int k = 0; k < 3; ++k) u[k] = (Real(x[k]) - Real(_Centre[k])) * Real(_Scale);
    return u;
  }
  static Real Distance(const Vector3& a, const Vector3& b) { return (a - b).norm(); }
  std::vector<Real> Polynomials(const ZelMathVector& x) const {
    Vector3 t;
    for (int k = 0; k < 3; ++k) t[k] = (Real(x[k]) - _Mid[k]) / _Half[k];
    std::vector<Real> q;
    for (const auto& e : _Monomials)
      q.push_back(std::pow(t[0], e[0]) * std::pow(t[1], e[1]) * std::pow(t[2], e[2]));
    return q;
  }

  Kernel _Kernel;
  ZelMathVector _Centre;
  double _Scale;
  std::vector<std::array<int, 3>> _Monomials;
  Vector3 _Mid, _Half;
  std::vector<Vector3> _U;
  Matrix _Lambda, _C;
  int _Rank = 0;
};

}  // namespace zel_oracle_test
