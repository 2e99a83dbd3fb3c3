// Planes and lines.
#include "ZelMathPlane.h"

#include <cmath>

#include "ZelMathTolerance.h"

namespace {

bool IsFiniteVector(const ZelMathVector& v) {
  return std::isfinite(v.GetX()) && std::isfinite(v.GetY()) && std::isfinite(v.GetZ());
}

}  // namespace

ZelMathPlane::ZelMathPlane() : _First(1.0, 0.0, 0.0), _Second(0.0, 1.0, 0.0) {}

ZelMathPlane::ZelMathPlane(const ZelMathPoint& origin, const ZelMathVector& first,
                           const ZelMathVector& second)
    : _Origin(origin), _First(first), _Second(second) {}

void ZelMathPlane::GetDirections(ZelMathVector& first, ZelMathVector& second) const {
  first = _First;
  second = _Second;
}

void ZelMathPlane::SetDirections(const ZelMathVector& first, const ZelMathVector& second) {
  _First = first;
  _Second = second;
}

ZelMathVector ZelMathPlane::GetNormal() const {
  const ZelMathVector n = _First ^ _Second;
  const double length = n.GetNorm();
  // The threshold scales with both lengths, so the test depends on the sine of the angle between
  // the directions and not on their size.
  const double floor =
      ZelGetDefaultTolerance().GetAngularEpsilon() * _First.GetNorm() * _Second.GetNorm();
  // The negated comparison also rejects a NaN length, and a null direction fails because 0 > 0 is
  // false.
  if (!IsFiniteVector(n) || !(length > floor)) return ZelMathVector();
  return n / length;
}

bool ZelMathPlane::IsDegenerate() const {
  // Comparing with exactly 0 is sound because GetNormal returns either the zero vector or a vector
  // of about unit length.
  return GetNormal().GetSquareNorm() == 0.0;
}

ZelMathPoint ZelMathPlane::Project(const ZelMathPoint& p) const {
  const ZelMathVector n = GetNormal();
  // Removes the offset along the normal; a zero normal removes nothing.
  return p - n * ((p - _Origin) * n);
}

double ZelMathPlane::SignedDistanceTo(const ZelMathPoint& p) const {
  return (p - _Origin) * GetNormal();
}

ZelMathLine::ZelMathLine() : _Direction(0.0, 0.0, 1.0) {}

ZelMathVector ZelMathLine::GetUnitDirection() const {
  const double length = _Direction.GetNorm();
  // No tolerance applies here: a very short direction is still usable as long as its computed norm
  // is not exactly 0.
  if (!IsFiniteVector(_Direction) || length == 0.0) return ZelMathVector();
  return _Direction / length;
}

bool ZelMathLine::IsDegenerate() const {
  return GetUnitDirection().GetSquareNorm() == 0.0;
}

ZelMathPoint ZelMathLine::Project(const ZelMathPoint& p) const {
  const ZelMathVector u = GetUnitDirection();
  return _Origin + u * ((p - _Origin) * u);
}
