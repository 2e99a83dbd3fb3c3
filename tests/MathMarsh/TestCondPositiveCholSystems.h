// Saddle-point systems of radial-basis fits for the tests of the conditionally positive definite
// Cholesky solvers, with an independent dense oracle.
//
// A system is built from points, a kernel (polyharmonic -r, conditionally positive definite of
// order 1, or r^3, of order 2, or a Gaussian) and the monomials x^a y^b z^c of degree below `order`
// in the library's monomial order (a outermost, c fastest). It is held twice: packed as the solvers
// read it (the polynomial block in rows N to N + M - 1) and as a dense Eigen matrix of the whole
// (N + M) x (N + M) system for the oracle.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <memory>
#include <vector>

#include "ZelMathMatrix.h"
#include "ZelTestSupport.h"

namespace zel_chol_test {

// -r and r^3 are the library's polyharmonic kernels; the Gaussian is positive definite, so that
// any polynomial block leaves a factorable reduced system.
enum class Kernel { MinusR, RCubed, Gaussian };

inline double KernelValue(Kernel kernel, double r) {
  switch (kernel) {
    case Kernel::MinusR:
      return -r;
    case Kernel::RCubed:
      return r * r * r;
    case Kernel::Gaussian:
      return std::exp(-2.0 * r * r);
  }
  return 0.0;
}

// Number of monomials of degree below `order`.
inline int MonomialCount(int order) {
  return order * (order + 1) * (order + 2) / 6;
}
// Order whose monomial count is M (1, 4, 10, 20).
inline int OrderOf(int M) {
  int order = 0;
  while (MonomialCount(order) < M) ++order;
  return order;
}

struct Exponent {
  int a, b, c;
};

inline std::vector<Exponent> Exponents(int order) {
  std::vector<Exponent> list;
  for (int a = 0; a < order; ++a)
    for (int b = 0; b < order - a; ++b)
      for (int c = 0; c < order - a - b; ++c) list.push_back({a, b, c});
  return list;
}

struct Saddle {
  int N = 0;
  int M = 0;
  std::vector<Eigen::Vector3d> points;
  Eigen::MatrixXd A;  // N x N kernel block
  Eigen::MatrixXd P;  // N x M monomial block
  std::unique_ptr<ZelMathNxNFullSymMatrix> packed;

  // The whole system [[A, P], [P', 0]].
  Eigen::MatrixXd Dense() const {
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(N + M, N + M);
    S.topLeftCorner(N, N) = A;
    S.topRightCorner(N, M) = P;
    S.bottomLeftCorner(M, N) = P.transpose();
    return S;
  }
};

inline Saddle MakeSaddle(const std::vector<Eigen::Vector3d>& points, Kernel kernel, int M) {
  Saddle s;
  s.N = static_cast<int>(points.size());
  s.M = M;
  s.points = points;
  const std::vector<Exponent> exponents = Exponents(OrderOf(M));
  s.A.resize(s.N, s.N);
  s.P.resize(s.N, M);
  for (int i = 0; i < s.N; ++i) {
    for (int j = 0; j < s.N; ++j) s.A(i, j) = KernelValue(kernel, (points[i] - points[j]).norm());
    for (int k = 0; k < M; ++k) {
      const Exponent& e = exponents[static_cast<std::size_t>(k)];
      s.P(i, k) = std::pow(points[i].x(), e.a) * std::pow(points[i].y(), e.b) *
                  std::pow(points[i].z(), e.c);
    }
  }
  s.packed.reset(new ZelMathNxNFullSymMatrix(s.N + M, 0.0));
  for (int i = 0; i < s.N; ++i)
    for (int j = 0; j <= i; ++j) s.packed->SetCoef(i, j, s.A(i, j));
  for (int k = 0; k < M; ++k)
    for (int i = 0; i < s.N; ++i) s.packed->SetCoef(s.N + k, i, s.P(i, k));
  return s;
}

enum class Layout { Cube, PlaneZ0, LineX, LineDiagonal };

inline std::vector<Eigen::Vector3d> MakePoints(ZelTestRng& rng, int N, Layout layout) {
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < N; ++i) {
    const double x = rng.Uniform(-1, 1), y = rng.Uniform(-1, 1), z = rng.Uniform(-1, 1);
    switch (layout) {
      case Layout::Cube:
        points.emplace_back(x, y, z);
        break;
      case Layout::PlaneZ0:
        points.emplace_back(x, y, 0.0);
        break;
      case Layout::LineX:
        points.emplace_back(x, 0.0, 0.0);
        break;
      case Layout::LineDiagonal:
        points.emplace_back(x, x, x);
        break;
    }
  }
  return points;
}

// Right-hand sides: N constraint values, then M zeros (the moment conditions).
inline Eigen::MatrixXd MakeRhs(ZelTestRng& rng, int N, int M, int count) {
  Eigen::MatrixXd b = Eigen::MatrixXd::Zero(N + M, count);
  for (int r = 0; r < count; ++r)
    for (int i = 0; i < N; ++i) b(i, r) = rng.Uniform(-1, 1);
  return b;
}

// The oracle: the whole saddle-point system solved densely; for a singular one (a rank-deficient
// polynomial block) the minimum-norm solution, in which the radial part is still unique.
inline Eigen::MatrixXd DenseSolve(const Eigen::MatrixXd& S, const Eigen::MatrixXd& b) {
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(S);
  cod.setThreshold(1e-11);
  return cod.solve(b);
}

// Largest entry difference relative to the largest entry of the reference.
inline double RelativeError(const Eigen::MatrixXd& x, const Eigen::MatrixXd& reference) {
  const double scale = std::max(reference.cwiseAbs().maxCoeff(), 1e-300);
  return (x - reference).cwiseAbs().maxCoeff() / scale;
}

// Monomial numbers grouped by degree, as the solver driver hands them to the reduced-basis
// solver.
struct DegreeTables {
  std::vector<std::vector<int>> groups;
  std::vector<int*> pointers;
  std::vector<int> counts;

  explicit DegreeTables(int M) {
    const std::vector<Exponent> exponents = Exponents(OrderOf(M));
    groups.resize(static_cast<std::size_t>(OrderOf(M)));
    for (int k = 0; k < M; ++k) {
      const Exponent& e = exponents[static_cast<std::size_t>(k)];
      groups[static_cast<std::size_t>(e.a + e.b + e.c)].push_back(k);
    }
    for (auto& g : groups) {
      pointers.push_back(g.data());
      counts.push_back(static_cast<int>(g.size()));
    }
  }
  int** Tables() { return pointers.data(); }
  int* Counts() { return counts.data(); }
  int MaxDegree() const { return static_cast<int>(groups.size()); }
};

}  // namespace zel_chol_test
