/*
 * Solves K lambda + W y = b together with W' lambda = 0, for a symmetric K given packed and a W of
 * full column rank. Factor takes a QR factorisation of W, rotates K by Q and computes the Cholesky
 * factor of the block acting on the null space of W'. Solve reuses these for any number of
 * right-hand sides and needs a successful Factor first. Both turn an exhausted allocation into a
 * diagnostic.
 */
#include "ZelMathSaddlePoint.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <new>

struct ZelMathSaddlePoint::Imp {
  int N = 0;
  int r = 0;
  bool factored = false;
  bool positive = true;
  Eigen::HouseholderQR<Eigen::MatrixXd> qr;
  // Q' K Q: the top-right r x (N - r) block is Q1' K Q2; the bottom-right block holds the
  // Cholesky factor of Q2' K Q2 in its lower triangle.
  Eigen::MatrixXd projected;
};

ZelMathSaddlePoint::ZelMathSaddlePoint() : _Imp(new Imp()) {}
ZelMathSaddlePoint::~ZelMathSaddlePoint() = default;

bool ZelMathSaddlePoint::IsFactored() const {
  return _Imp->factored;
}
bool ZelMathSaddlePoint::IsPositiveDefinite() const {
  return _Imp->positive;
}
int ZelMathSaddlePoint::GetNbRows() const {
  return _Imp->N;
}
int ZelMathSaddlePoint::GetNbColumns() const {
  return _Imp->r;
}

ZelMathDiagnostic ZelMathSaddlePoint::Factor(const double* packedK, int N,
                                             const ZelMathMxNMatrix& W) {
  Imp& s = *_Imp;
  // Drops any earlier factorisation, so a failed call leaves the object unfactored.
  s = Imp();
  if (!packedK && N > 0) return ZelMathDiagnostic_NullArgument;
  const int r = W.GetNbColumns();
  if (N < 1 || W.GetNbRows() != N || r > N) return ZelMathDiagnostic_SizeMismatch;
  try {
    Eigen::MatrixXd w(N, r);
    for (int i = 0; i < N; ++i)
      for (int k = 0; k < r; ++k) w(i, k) = W.GetCoef(i, k);
    if (!w.allFinite()) return ZelMathDiagnostic_NotFinite;
    s.projected.resize(N, N);
    for (int i = 0; i < N; ++i) {
      // Row i of the packed lower triangle starts after 1 + 2 + ... + i entries: row 2 starts at
      // index 3.
      const double* row = packedK + static_cast<std::size_t>(i) * (i + 1) / 2;
      for (int j = 0; j <= i; ++j) s.projected(i, j) = s.projected(j, i) = row[j];
    }
    if (!s.projected.allFinite()) return ZelMathDiagnostic_NotFinite;
    s.qr.compute(w);
    // W must have full column rank: a diagonal entry of R far below the largest one means a
    // column that the others nearly give.
    const Eigen::MatrixXd& R = s.qr.matrixQR();
    double largest = 0.0, smallest = r > 0 ? std::fabs(R(0, 0)) : 1.0;
    for (int k = 0; k < r; ++k) {
      largest = std::max(largest, std::fabs(R(k, k)));
      smallest = std::min(smallest, std::fabs(R(k, k)));
    }
    // The test is relative to the largest diagonal entry, so scaling W does not change the
    // verdict.
    if (r > 0 && !(smallest > 1e-13 * largest)) return ZelMathDiagnostic_Singular;
    s.projected.applyOnTheLeft(s.qr.householderQ().adjoint());
    s.projected.applyOnTheRight(s.qr.householderQ());
    const int n = N - r;
    if (n > 0) {
      // In place: the factor overwrites the lower triangle of the block.
      Eigen::Ref<Eigen::MatrixXd> block = s.projected.bottomRightCorner(n, n);
      Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(block);
      if (llt.info() != Eigen::Success) {
        // This tells a K that is not positive definite on the null space from a rank-deficient W,
        // which returns the same diagnostic but leaves the flag true.
        s.positive = false;
        return ZelMathDiagnostic_Singular;
      }
    }
  } catch (const std::bad_alloc&) {
    s = Imp();
    return ZelMathDiagnostic_NoMemory;
  }
  s.N = N;
  s.r = r;
  s.factored = true;
  return ZelMathDiagnostic_OK;
}

ZelMathDiagnostic ZelMathSaddlePoint::Solve(const double* b, double* lambda, double* y) const {
  const Imp& s = *_Imp;
  // y may be null when W has no columns, since nothing is written to it then.
  if (!s.factored || !b || !lambda || (!y && s.r > 0)) return ZelMathDiagnostic_NullArgument;
  const int N = s.N, r = s.r, n = N - r;
  try {
    // b is copied before any output is written, so lambda may be the same array.
    Eigen::VectorXd t = Eigen::Map<const Eigen::VectorXd>(b, N);
    t.applyOnTheLeft(s.qr.householderQ().adjoint());
    Eigen::VectorXd mu = t.tail(n);
    if (n > 0) {
      const auto L = s.projected.bottomRightCorner(n, n).triangularView<Eigen::Lower>();
      // Forward then backward substitution with the Cholesky factor gives the null-space part of
      // lambda.
      L.solveInPlace(mu);
      L.adjoint().solveInPlace(mu);
    }
    if (r > 0) {
      Eigen::VectorXd head = t.head(r);
      // The first r rotated equations read R y = head - Q1' K Q2 mu, so mu must be known before y.
      if (n > 0) head -= s.projected.topRightCorner(r, n) * mu;
      s.qr.matrixQR().topLeftCorner(r, r).triangularView<Eigen::Upper>().solveInPlace(head);
      Eigen::Map<Eigen::VectorXd>(y, r) = head;
    }
    // The first r entries stay zero, which makes W' lambda vanish once Q is applied.
    Eigen::VectorXd l = Eigen::VectorXd::Zero(N);
    l.tail(n) = mu;
    l.applyOnTheLeft(s.qr.householderQ());
    Eigen::Map<Eigen::VectorXd>(lambda, N) = l;
  } catch (const std::bad_alloc&) {
    return ZelMathDiagnostic_NoMemory;
  }
  return ZelMathDiagnostic_OK;
}
