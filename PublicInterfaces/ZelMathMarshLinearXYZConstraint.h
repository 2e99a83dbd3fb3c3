// Linear XYZ record: combines the N pinpoint constraints of one PPC array through an M x N
// coefficient matrix. Row r states, for each of the X, Y and Z components separately, that
//   sum_j coef(r, j) * (derivative of phi named by constraint j, at its point)
//     = sum_j coef(r, j) * (value of constraint j).
//
// The record holds one reference on its PPC array (taken when it is built, released when it is
// destroyed or swapped away). A default record has a 1 x 1 zero matrix and no PPC array.
#pragma once

#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMatrix.h"

class ZELMATHMARSH_API ZelMathMarshLinearXYZConstraint {
 public:
  ZelMathMarshLinearXYZConstraint();
  // Copies `coefficients` and takes a reference on `constraints`. Throws ZelMathInputError
  // (code 5) when the matrix's column count differs from the array's count (NbPCC; 0 for a null
  // array); no reference is then taken. The matrix copy may throw ZelMemoryError.
  ZelMathMarshLinearXYZConstraint(ZelIMathMarshPPCArray* constraints,
                                  const ZelMathMxNFullMatrix& coefficients);
  ZelMathMarshLinearXYZConstraint(ZelMathMarshLinearXYZConstraint&& other) noexcept;
  ZelMathMarshLinearXYZConstraint& operator=(ZelMathMarshLinearXYZConstraint&& other) noexcept;
  ZelMathMarshLinearXYZConstraint(const ZelMathMarshLinearXYZConstraint&) = delete;
  ZelMathMarshLinearXYZConstraint& operator=(const ZelMathMarshLinearXYZConstraint&) = delete;
  // Releases the PPC array.
  ~ZelMathMarshLinearXYZConstraint();

  // Exchanges the contents (matrix and PPC array with its reference) of two records.
  void Swap(ZelMathMarshLinearXYZConstraint& other) noexcept;

  const ZelMathMxNFullMatrix& GetMatrix() const { return _Coefficients; }
  ZelIMathMarshPPCArray* GetPPCArray() const { return _Constraints; }
  // M and N of the coefficient matrix.
  int GetNbRows() const { return _Coefficients.GetNbRows(); }
  int GetNbColumns() const { return _Coefficients.GetNbColumns(); }

 private:
  ZelMathMxNFullMatrix _Coefficients;
  ZelIMathMarshPPCArray* _Constraints = nullptr;
};
