// Estimated truncation error of a polyharmonic outer expansion as a function of the distance r
// to its origin, minus a tolerance:
//   g(r) = sum_{j=0..nu} sum_{n=max(0, k-2j+1)..p-2j} sum_{m=0..n}
//          w(n,m) B(n,m) |M[j][n][m]| / sqrt((n-m)! (n+m)!) r^(2(nu-j)-n-1)  -  tol,
// w(n,0) = n!, w(n,m) = 2 (n-m)! for m >= 1, B(n,m) the harmonic bound of ZelSphericalHarmonics.
// The terms dropped when the expansion is evaluated at degree k are those of total power
// n + 2j > k; a root of g is the distance beyond which degree k meets the tolerance.
//
// The terms are gathered at construction (a sum of c r^e with c >= 0), so evaluating the
// value and its first two derivatives costs one power per term. The expansion is only read
// while the object is built.
#pragma once

#include <vector>

#include "ZelMathFunctionX.h"

class ZelFMMPolyHarmonicsExpansion;

class ZelEstimErrHarmonique : public ZelMathFunctionX {
 public:
  ZelEstimErrHarmonique(const ZelFMMPolyHarmonicsExpansion& expansion, int k, double tol);

  // Options 1, 2, 4 and their sums (value, first and second derivative in r).
  ZelMathDiagnostic Evaluate(double r, int option, double* value, double* first,
                             double* second) const override;
  // "ZelEstimErrHarmonique".
  const char* GetClassName() const override;

  int GetTermCount() const { return static_cast<int>(_Coef.size()); }

 private:
  std::vector<double> _Coef;
  std::vector<int> _Exponent;
  double _Tolerance;
};
