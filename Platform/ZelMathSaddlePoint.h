// Dense solve of a symmetric saddle-point system
//
//   | K   W | | lambda |   | b |
//   | W'  0 | |   y    | = | 0 |
//
// with K (N x N, symmetric) and W (N x r, full column rank), through an orthonormal basis of the
// null space of W': a Householder QR of W gives Q = [Q1 Q2] (Q1 spans W, Q2 its complement),
// lambda = Q2 mu with (Q2' K Q2) mu = Q2' b, and y = R^-1 (Q1' b - Q1' K Q2 mu). The projected
// block Q2' K Q2 is factored by Cholesky, so the factorisation fails exactly when that block is
// not (numerically) positive definite: a kernel that is not conditionally positive definite on
// these points, or a singular one, is revealed instead of solved.
//
// Cost: O(r N^2) to project K (the r reflectors applied from both sides), (N - r)^3 / 3 for the
// Cholesky factor, O(N^2) per right-hand side. Memory: one dense N x N matrix of doubles besides
// the caller's. The arithmetic is Eigen's; nothing of it shows here.
#pragma once

#include <memory>

#include "ZelMathDiagnostic.h"
#include "ZelMathMatrix.h"

class ZelMathSaddlePoint {
 public:
  ZelMathSaddlePoint();
  ~ZelMathSaddlePoint();
  ZelMathSaddlePoint(const ZelMathSaddlePoint&) = delete;
  ZelMathSaddlePoint& operator=(const ZelMathSaddlePoint&) = delete;

  // Factors the system of the kernel block `packedK` (lower triangle of the N x N block,
  // entry (i, j), i >= j, at i(i+1)/2 + j: also the leading block of a larger packed matrix)
  // and the polynomial block W. OK; NullArgument without `packedK`; SizeMismatch when W has
  // not N rows or more columns than rows; NotFinite for NaN or infinite input; Singular when W
  // is rank deficient (a diagonal entry of R below 1e-13 of the largest) or when the projected
  // kernel block is not positive definite (then IsPositiveDefinite() is false); NoMemory when
  // storage fails. A failed Factor leaves the object not factored.
  ZelMathDiagnostic Factor(const double* packedK, int N, const ZelMathMxNMatrix& W);
  // lambda (N doubles) and y (r doubles) for the right-hand side b (N doubles). NullArgument
  // for a missing array or before a successful Factor.
  ZelMathDiagnostic Solve(const double* b, double* lambda, double* y) const;

  bool IsFactored() const;
  // False when Factor found W of full rank but the projected kernel block not positive definite.
  bool IsPositiveDefinite() const;
  int GetNbRows() const;     // N
  int GetNbColumns() const;  // r

 private:
  struct Imp;
  std::unique_ptr<Imp> _Imp;
};
