// Complement of an axis-aligned domain box: weight and derivatives.
#include "ZelPUMDomainComplement.h"

#include <algorithm>
#include <cmath>

#include "ZelMathMarshErrors.h"

void ZelPUMDomainComplement::Reduced(const ZelMathVector& p, double t[3]) const {
  for (int a = 0; a < 3; ++a) {
    const double s = std::max(0.0, p[a] - _Box.GetHigh()[a]) - std::max(0.0, _Box.GetLow()[a] - p[a]);
    // Inside the slab t is 0 whatever the depth (a depth of 0 would make it 0/0).
    t[a] = s == 0.0 ? 0.0 : s / _Depth;
  }
}

double ZelPUMDomainComplement::Weight(const ZelMathVector& p) const {
  double t[3];
  Reduced(p, t);
  double product = 1.0;
  for (double ta : t) {
    const double u = std::max(0.0, 1.0 - ta * ta * ta * ta);
    const double u2 = u * u;
    product *= 2.0 - u2 * u2;
  }
  return (product - 1.0) / 8.0;
}

double ZelPUMDomainComplement::WeightDerivative(const ZelMathVector& p, int ix, int iy,
                                                int iz) const {
  if (ix == 0 && iy == 0 && iz == 0) return Weight(p);
  const int order[3] = {ix, iy, iz};
  double t[3];
  Reduced(p, t);
  const double d = _Depth;
  double product = 1.0;
  for (int a = 0; a < 3; ++a) {
    const double ta = t[a];
    const double t2 = ta * ta;
    const double t4 = t2 * t2;
    const double u = std::max(0.0, 1.0 - t4);
    const double u2 = u * u;
    // Within the slab (t = 0) and beyond the band (u = 0) the derivatives along the axis vanish.
    const bool varies = u > 0.0 && ta != 0.0;
    switch (order[a]) {
      case 0:
        product *= 2.0 - u2 * u2;
        break;
      case 1:
        product *= varies ? (16.0 / d) * t2 * ta * u2 * u : 0.0;
        break;
      case 2:
        product *= varies ? (48.0 / d) * t2 * u2 * (1.0 / d - (5.0 / d) * t4) : 0.0;
        break;
      default:
        ZelMathErrorMessg("too high order for derivation", 1, kFile, __LINE__);
        product = 0.0;
        break;
    }
  }
  return product / 8.0;
}
