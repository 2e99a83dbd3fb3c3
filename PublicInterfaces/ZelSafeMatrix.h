// Creation and destruction of the platform's matrices under the library's global lock.
//
// Each call holds ZelSafeMatrixMutex for one allocation-and-construction or one destruction,
// so concurrent callers are served one at a time. A failed allocation yields null; the lock is
// released on every path.
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelMathMatrix.h"

class ZELMATHMARSH_API ZelSafeMatrix {
 public:
  // Symmetric n x n matrix with every coefficient `value`.
  static ZelMathNxNFullSymMatrix* NewFullSym(int n, double value);
  // Square n x n matrix with every coefficient `value`.
  static ZelMathNxNMatrix* NewNxN(int n, double value);
  // m x n matrix with every coefficient `value`.
  static ZelMathMxNMatrix* NewMxN(int m, int n, double value);
  static ZelMathMxNMatrix* NewMxN(int m, int n, int value) { return NewMxN(m, n, double(value)); }
  // m x n matrix filled row by row from `data` (m * n doubles); null data gives the matrix
  // type's default filling (zeros).
  static ZelMathMxNMatrix* NewMxN(int m, int n, const double* data);
  // A copy of `matrix`.
  static ZelMathMxNMatrix* NewMxN(const ZelMathMxNMatrix& matrix);

  // Destroy the matrix (when not null) and set the caller's pointer to null.
  static void Delete(ZelMathNxNFullSymMatrix*& matrix);
  static void Delete(ZelMathNxNMatrix*& matrix);
  static void Delete(ZelMathMxNMatrix*& matrix);
};
