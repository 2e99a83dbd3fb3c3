// Abstract base of the library's dense solvers.
//
// A solver is built on a matrix, factors it once and then solves for any number of right-hand
// sides. Numerical failures never throw: the solver keeps a state (IsDone) that the caller
// reads after construction.
#pragma once

#include "ZelMathMarshExport.h"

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
};
