// Non-virtual services of the kernel interface. The stream reader that dispatches on a record's
// tag is ZelMathMarshExternFunctionReader.cpp; each factory sits beside its class.
#include "ZelMathMarshExternFunction.h"

#include <cmath>

#include "ZelNuvOutput.h"

// With r = sqrt(s): d/ds = (1 / (2r)) d/dr, so the derivatives in s combine the derivatives in r
// with a = 1/(2r), b = da/ds = -1/(4 r s) and c = db/ds = 3/(8 r s^2).
double ZelMathMarshExternFunction::EvaluateRootSquareDerivative(const double& s, int k) {
  if (!(s > 0.0)) return 0.0;
  if (k < 0 || k >= 4) {
    ZelNuvOutput::GetOut() << "Not implemented"
                           << "\n";
    return 0.0;
  }
  const double r = std::sqrt(s);
  if (k == 0) return Evaluate(r, 0);
  const double a = 1.0 / (2.0 * r);
  const double phi1 = Evaluate(r, 1);
  if (k == 1) return phi1 * a;
  const double b = -1.0 / (4.0 * r * s);
  const double phi2 = Evaluate(r, 2);
  if (k == 2) return phi2 * a * a + phi1 * b;
  const double c = 3.0 / (8.0 * r * s * s);
  const double phi3 = Evaluate(r, 3);
  return phi3 * a * a * a + 3.0 * phi2 * a * b + phi1 * c;
}
