// Operations on raw arrays of n doubles.
//
// Every operation returns 0 on success. A null array is reported on the trace output
// (ZelMathErrorPtrNULL, code 1) and returns 1 with nothing changed. With n < 1 nothing is done
// (the dot products give r = 0) and 0 is returned.
//
// Elements are combined in increasing index order, so arrays that overlap give the result of
// the plain loop in that order. The element-wise operations process eight, then four, then one
// element per step with two-lane vector arithmetic (the two-array ones only when the arrays do
// not overlap); each element's result is bit for bit that of the plain loop.
//
// The dot products run one term at a time in index order:
//   VectorDotProduct            plain running sum;
//   VectorDotProduct2           compensated (Kahan) running sum;
//   VectorDotProductNormalised  compensated sum of the terms divided by |x| |y|, multiplied back
//                               at the end (the dot product itself, not the cosine); the norms
//                               are raised to at least the default tolerance's resolution.
#pragma once

#include "ZelMathMarshExport.h"

class ZELMATHMARSH_API ZelSurfAlgebraMethods {
 public:
  // y[i] += s * x[i]
  static int AddScaledVector(const double* x, double s, double* y, int n);
  // y[i] += x[i]
  static int AddVector(const double* x, double* y, int n);
  // y[i] -= x[i]
  static int SubstractVector(const double* x, double* y, int n);
  // x[i] *= s
  static int ScaleVector(double* x, double s, int n);

  // r = sum of x[i] * y[i], in index order.
  static int VectorDotProduct(const double* x, const double* y, int n, double& r);
  // r = sum of x[i] * y[i] with compensated summation.
  static int VectorDotProduct2(const double* x, const double* y, int n, double& r);
  // r = sum of x[i] * y[i] computed on terms scaled by 1 / (|x| |y|).
  static int VectorDotProductNormalised(const double* x, const double* y, int n, double& r);
};
