#include "ZelMathPoint.h"

#include <algorithm>

#include "ZelMathTolerance.h"

bool ZelMathVector::Normalize() {
  const double norm = GetNorm();
  if (!(norm > ZelGetDefaultTolerance().GetResolution())) return false;
  _X /= norm;
  _Y /= norm;
  _Z /= norm;
  return true;
}

double ZelMathVector::GetAngleTo(const ZelMathVector& v) const {
  // atan2 of |u x v| and u.v is accurate near 0 and pi, unlike acos of the normalised dot.
  const double cross = CrossProduct(v).GetNorm();
  const double dot = DotProduct(v);
  if (cross == 0.0 && dot == 0.0) return 0.0;
  return std::atan2(cross, dot);
}

bool ZelMathVector::IsParallel(const ZelMathVector& v, double angle) const {
  if (angle < 0.0) angle = ZelGetDefaultTolerance().GetAngularEpsilon();
  const double nu = GetNorm();
  const double nv = v.GetNorm();
  if (nu == 0.0 || nv == 0.0) return true;
  const double sine = CrossProduct(v).GetNorm() / (nu * nv);
  return sine <= std::sin(std::min(angle, 1.5707963267948966));
}
