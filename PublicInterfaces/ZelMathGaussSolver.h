// Dense solver of a general square system A x = b by LU factorisation with scaled partial
// pivoting (Crout's method with implicit row scaling).
//
// The constructor copies A and factors the copy once; IsDone tells whether that worked. The
// factorisation fails (IsDone 0) when a row of A has no coefficient of magnitude above the
// tolerance, when a pivot after elimination has a magnitude at or below the tolerance, when a
// coefficient or a pivot is not finite, or when the working storage cannot be had.
//
// Unlike the library's 0-for-success rule, Solve returns 1 when x holds the solution and 0
// when nothing was solved.
#pragma once

#include <memory>

#include "ZelMathMarshExport.h"
#include "ZelMathMatrix.h"
#include "ZelMatrixSolver.h"

class ZELMATHMARSH_API ZelMathGaussSolver : public ZelMatrixSolver {
 public:
  // Copies A (n x n), takes n from it and factors the copy. A pivot or a row maximum of
  // magnitude <= tolerance makes the factorisation fail. An empty A gives a done solver of
  // dimension 0.
  ZelMathGaussSolver(const ZelMathNxNFullMatrix& A, double tolerance);
  ~ZelMathGaussSolver() override;

  ZelMathGaussSolver(const ZelMathGaussSolver&) = delete;
  ZelMathGaussSolver& operator=(const ZelMathGaussSolver&) = delete;

  // Solves A x = b for one right-hand side of n doubles; b and x may be the same array.
  // Returns 1 on success; 0, with x untouched, when the factorisation is not done, b or x is
  // null, or nbRightHandSides is not 1.
  int Solve(const double* b, double* x, int nbRightHandSides) override;
  // 1 when the factorisation succeeded, else 0.
  int IsDone() override { return _Done ? 1 : 0; }
  // n, the dimension of A.
  int GetDim() override { return _N; }

  // The LU factors of the row-permuted A: the unit lower factor strictly below the diagonal
  // (its unit diagonal not stored), the upper factor on and above it. Null when the copy of A
  // could not be made.
  const ZelMathNxNFullMatrix* GetLU() const { return _LU.get(); }
  // Entry j is the row exchanged with row j at elimination step j (j itself when none was).
  // Null when the factorisation could not start.
  const int* GetPermutation() const { return _Permutation.get(); }

 private:
  // Crout elimination of _LU in place; returns true when every step succeeded.
  bool Factor(double tolerance);
  // The scale 1/max_j |a[i][j]| of each row, or false when a row is negligible or not finite.
  bool ComputeRowScales(double tolerance, double* scales) const;
  // Column j of the elimination: updates the column, chooses and moves the pivot row, divides
  // the column below the pivot. False when the pivot is negligible or not finite.
  bool EliminateColumn(int j, double tolerance, double* scales);

  std::unique_ptr<ZelMathNxNFullMatrix> _LU;  // copy of A, overwritten by its LU factors
  std::unique_ptr<int[]> _Permutation;        // n row exchanges, one per elimination step
  int _N = 0;                                 // dimension
  bool _Done = false;                         // the factorisation succeeded
};
