// The quality check every fit of the tool passes before its MODEL is written: the largest
// constraint error (in the table's units: derivative rows of order n times R^n, R the radius
// of the constraint cloud) must not be above the tolerance (--tolerance, else 1e-6 of the
// constraints' scale), and the fitted function must be evaluable at every constraint. Smoothed
// value rows (--smoothing) are not interpolated and are left out.
#pragma once

#include <vector>

#include "ZelMarshCsvReader.h"

class ZelMathMarshFunction;
struct ZelMarshFitOptions;

struct ZelMarshFitQuality {
  double Max = 0.0, Rms = 0.0;  // largest and rms constraint error
  int MaxLine = 0;              // the table's line of the largest
  double Tolerance = 0.0;
  bool Smoothed = false;
  double Seconds = 0.0;  // the time the measure took
};

// Measures `f` against `rows`. Returns ZelMarshExit_Ok when the fit may be written; otherwise
// prints why it may not ("...; no MODEL written") and returns the exit status.
int ZelMarshCheckFitQuality(const ZelMarshFitOptions& o, const ZelMathMarshFunction& f,
                            const std::vector<ZelMarshConstraintRow>& rows,
                            ZelMarshFitQuality& quality);

// The summary's "constraint error:" line.
void ZelMarshSayFitQuality(const ZelMarshFitQuality& quality);
