// Abstract base of the library's dense solvers.
//
// A solver is built on a matrix, factors it once and then solves for any number of right-hand
// sides. Numerical failures never throw: the solver keeps a state (IsDone) that the caller
// reads after construction.
#pragma once

#include "ZelMathMarshExport.h"

class ZelMathMxNMatrix;

class ZELMATHMARSH_API ZelMatrixSolver {
 public:
  virtual ~ZelMatrixSolver() = default;

  // Solves for `nbRightHandSides` right-hand sides stored one after another in b (each GetDim()
  // doubles); the solutions go to x in the same layout. Returns 0 on success.
  virtual int Solve(const double* b, double* x, int nbRightHandSides) = 0;
  // Non-zero once the factorization exists.
  virtual int IsDone() = 0;
  // Number of unknowns of one right-hand side.
  virtual int GetDim() = 0;
  // True when some polynomial directions were dropped (only the reduced-basis solver says so).
  virtual bool IsUnderConstraint() { return false; }

  // Pseudo-inverse of the m x n matrix Q by a truncated singular value decomposition
  // Q = U diag(w) transpose(V): result = V diag(1/w) transpose(U), n x m.
  //
  // Truncation: with `tolerance` above 1e-17 the threshold is t = w[0] * tolerance + 1.1e-21
  // (else no value is cut by it). A later w[i] below t is cut (set to 0) when it falls below
  // `ratio` times its predecessor w[i-1], or when its predecessor was cut already (the values
  // decrease, so everything after the first cut is cut too). The first cut value is written as
  // " First w[i] eliminate = <value>". Values of magnitude 1e-14 or less are not inverted (their
  // inverse is taken as 0). A failed decomposition writes " Echec de SVD!" with code 1 and
  // leaves `result` unchanged. Returns 0 on success.
  static int PseudoInverse(const ZelMathMxNMatrix& Q, ZelMathMxNMatrix& result,
                           double tolerance = 1e-7, double ratio = 0.69);
};
