/*
 * Supplies the one default tolerance, built on the first call, and prints a warning line for a
 * given tolerance whatever its flag.
 */
#include "ZelMathTolerance.h"

#include "ZelNuvOutput.h"

const ZelTolerance& ZelGetDefaultTolerance() {
  static const ZelTolerance tolerance;
  return tolerance;
}

void ZelToleranceError(const ZelTolerance& tolerance) {
  ZelNuvOutput::GetOut() << "*** WARNING : tolerance object checked (flag " << tolerance.GetCheckFlag()
                         << ", resolution " << tolerance.GetResolution() << ")\n";
}
