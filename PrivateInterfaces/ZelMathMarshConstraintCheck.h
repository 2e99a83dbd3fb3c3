// Whether a fit meets its constraints, and the fallback solve the driver takes when it does not.
//
// The check (ZelMathMarshConstraintCheck) runs after every measured solve, on the constraints as
// the system imposes them: the cooked records of the conditioner (a bucket of one constraint
// cooks exactly the caller's constraint; coincident constraints merged into one bucket are met
// in the least-squares sense the bucket chose, so the check holds the fit to that value, not to
// each member). Two measures, both in scaled units (a derivative of total order n of the caller
// times R^n, R the inverse scale of the conditioner, so every row is a length):
//  - the system residual: the largest |b - K x| over all constraint rows and the three
//    components (the driver computes it while measuring), and
//  - the function residual: a sample of the constraints (kSampleSize rows spread over all of
//    them, plus the row of the largest system residual of each component) is evaluated through
//    the fitted function itself, phi = x + g + f in the caller's units with the active
//    pre-function g, against the caller's target values; this covers the write-back of the
//    solution, the sign of the odd-order sources and the rounding of the evaluation, which the
//    system residual cannot see.
// The fit meets its constraints when both are at most kTolerance times the scale of the targets
// (the largest |b| of the right-hand sides, at least kScaleFloor R, so that an identity
// deformation is not held to nothing). An ill-conditioned system (a dense cloud in a thin slab,
// points much closer than their spread) cannot be met that closely in double precision: its
// fit also passes when it misses by at most kRoundingTolerance and the misses stay within
// kRoundingFactor times the rounding floor of its own coefficients, machine epsilon times
// max_i sum_j |A_ij| |x_j| over the constraint rows (RoundingFloor; computed only then). A fit
// whose coefficients do not explain its misses, or that misses by more, does not pass. The cost is
// O(N) for the scale and kSampleSize evaluations of the function, O(kSampleSize N): a few percent
// of a fit at N = 1000 and less above.
//
// The fallback (ZelMathMarshSaddleFallback) solves the same saddle-point system another way:
// the polynomial directions that the points determine, in standardised coordinates
// (CondPositiveChol2::DeterminedDirections), border the kernel block, and the platform's
// ZelMathSaddlePoint solves through an orthonormal basis of their null space with a Cholesky
// factor of the projected kernel block. That factor exists only when the kernel is positive
// definite on the moment conditions: an indefinite kernel is refused, never solved into a wrong
// fit.
#pragma once

#include <memory>

#include "ZelMathMatrix.h"

class ZelBasic2MarshCSTConditioner;
class ZelMathSaddlePoint;

// Outcome of a check, in scaled units.
struct ZelMathMarshFitReport {
  double systemResidual = 0.0;     // largest |b - K x| over the constraint rows
  double functionResidual = 0.0;   // largest miss of the sampled constraints through phi
  double scale = 0.0;              // max(largest |b|, kScaleFloor R)
  int sampled = 0;                 // constraint rows evaluated through the function
  bool met = false;                // both residuals within kTolerance x scale, or rounding-limited
  bool roundingLimited = false;    // met only through the rounding floor
  bool roundingExplained = false;  // the misses are within kRoundingFactor x the floor
  double roundingFloor = 0.0;      // eps max_i sum_j |A_ij| |x_j| (0 when not computed)
  double Relative() const {
    return (systemResidual > functionResidual ? systemResidual : functionResidual) / scale;
  }
};

class ZelMathMarshConstraintCheck {
 public:
  // Relative residual above which a fit does not meet its constraints. Double precision leaves
  // about 1e-16 times the growth |K| |x| / |b| of the solve; 1e-8 accepts growths up to 1e8.
  static constexpr double kTolerance = 1e-8;
  // Largest relative residual a rounding-limited fit may keep, and how many times its rounding
  // floor its misses may be.
  static constexpr double kRoundingTolerance = 1e-5;
  static constexpr double kRoundingFactor = 100.0;
  // Least scale of the targets, as a fraction of the cloud's radius R.
  static constexpr double kScaleFloor = 1e-10;
  // Constraint rows evaluated through the function, besides the worst rows of the system.
  static constexpr int kSampleSize = 64;

  // Checks the fit that the conditioner wrote into its function (odd-order sources already
  // negated). `rhs` holds the three right-hand sides of the system, `dimension` entries each
  // (X, Y, Z), whose first NbElemSecondMember3() rows are the constraint rows; `systemResidual`
  // is the largest |b - K x| of those rows; `worstRows` (may be null) lists `nbWorst` rows to
  // evaluate besides the spread sample. A constraint that cannot be evaluated counts as missed.
  static ZelMathMarshFitReport Check(ZelBasic2MarshCSTConditioner& conditioner, const double* rhs,
                                     int dimension, double systemResidual, const int* worstRows,
                                     int nbWorst);
  // eps max over the first `rows` rows and the three solutions x (`dimension` entries each, X,
  // Y, Z) of sum_j |A_ij| |x_j|, j over every column but the block between monomials (whose
  // diagonal the rescue path regularises). One pass over the packed matrix, O(D^2).
  static double RoundingFloor(const ZelMathNxNFullSymMatrix& A, const double* x, int dimension,
                              int rows);
  // For a report that missed kTolerance: computes its floor, tells whether the misses are
  // explained by it, and lets the report pass when they are and stay within kRoundingTolerance.
  // Does nothing to a report that met its constraints.
  static void AcceptRounding(ZelMathMarshFitReport& report, const ZelMathNxNFullSymMatrix& A,
                             const double* x, int dimension, int rows);
};

class ZelMathMarshSaddleFallback {
 public:
  ZelMathMarshSaddleFallback();
  ~ZelMathMarshSaddleFallback();
  ZelMathMarshSaddleFallback(const ZelMathMarshSaddleFallback&) = delete;
  ZelMathMarshSaddleFallback& operator=(const ZelMathMarshSaddleFallback&) = delete;

  // Factors the system A (packed, N + M rows: N constraint rows, then the M monomial rows of the
  // library's order; the block between monomials is not read). 0; 1 when the points determine
  // no polynomial basis that can be used (the monomial count is not that of an order, or the
  // decomposition failed); 2 when the kernel is not positive definite on the moment conditions
  // (or numerically singular there); 666 when memory runs out.
  int Factorize(const ZelMathNxNFullSymMatrix& A, int N, int M);
  // Solves `count` right-hand sides (b and x advance by N + M each; the last M entries of b are
  // not read): x holds the N kernel coefficients, then the M monomial coefficients. 0, or 1 when
  // not factored.
  int Solve(const double* b, double* x, int count) const;

  bool IsDone() const;
  int GetDim() const { return _N + _M; }
  // The points determine fewer than M polynomial directions (the others get 0 in the
  // standardised basis).
  bool IsUnderConstraint() const { return _Rank < _M; }
  int GetRank() const { return _Rank; }

 private:
  std::unique_ptr<ZelMathSaddlePoint> _Solver;
  ZelMathMxNMatrix _Basis;  // M x rank: the determined directions on the monomials
  int _N = 0;
  int _M = 0;
  int _Rank = 0;
};
