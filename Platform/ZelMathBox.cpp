// Axis-aligned boxes.
#include "ZelMathBox.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Distance from x to the interval [lo, hi] (0 inside).
double GapToInterval(double x, double lo, double hi) {
  if (x < lo) return lo - x;
  if (x > hi) return x - hi;
  return 0.0;
}

}  // namespace

ZelMathBox::ZelMathBox()
    : _Low(kInfinity, kInfinity, kInfinity), _High(-kInfinity, -kInfinity, -kInfinity) {}

ZelMathBox::ZelMathBox(double xlo, double xhi, double ylo, double yhi, double zlo, double zhi)
    : _Low(xlo, ylo, zlo), _High(xhi, yhi, zhi) {}

bool ZelMathBox::IsEmpty() const {
  // The negated <= makes a NaN bound count as empty, since comparisons with NaN are false; low
  // equal to high is a valid flat box.
  for (int k = 0; k < 3; ++k)
    if (!(_Low[k] <= _High[k])) return true;
  return false;
}

void ZelMathBox::SetEmpty() {
  *this = ZelMathBox();
}

void ZelMathBox::SetExtremities(double xlo, double xhi, double ylo, double yhi, double zlo,
                                double zhi) {
  _Low.SetCoord(xlo, ylo, zlo);
  _High.SetCoord(xhi, yhi, zhi);
}

void ZelMathBox::SetExtremities(const double bounds[6]) {
  SetExtremities(bounds[0], bounds[1], bounds[2], bounds[3], bounds[4], bounds[5]);
}

void ZelMathBox::GetExtremities(double& xlo, double& xhi, double& ylo, double& yhi, double& zlo,
                                double& zhi) const {
  xlo = _Low.GetX();
  xhi = _High.GetX();
  ylo = _Low.GetY();
  yhi = _High.GetY();
  zlo = _Low.GetZ();
  zhi = _High.GetZ();
}

void ZelMathBox::GetExtremities(double bounds[6]) const {
  GetExtremities(bounds[0], bounds[1], bounds[2], bounds[3], bounds[4], bounds[5]);
}

ZelMathPoint ZelMathBox::GetBoxCenter() const {
  // The infinite corners of a default-built box would otherwise add up to NaN.
  if (IsEmpty()) return ZelMathPoint();
  return {0.5 * (_Low.GetX() + _High.GetX()), 0.5 * (_Low.GetY() + _High.GetY()),
          0.5 * (_Low.GetZ() + _High.GetZ())};
}

double ZelMathBox::GetLength(int axis) const {
  if (IsEmpty()) return 0.0;
  return _High[axis] - _Low[axis];
}

double ZelMathBox::GetLargestLength() const {
  return std::max({GetLength(0), GetLength(1), GetLength(2)});
}

double ZelMathBox::GetVolume() const {
  // A flat box also gives 0, so a zero volume does not prove the box empty.
  return GetLength(0) * GetLength(1) * GetLength(2);
}

void ZelMathBox::AddInside(const ZelMathPoint& p) {
  // Axis by axis, so that a coordinate that is NaN neither enters the bounds nor discards what
  // the other coordinates of the point (or earlier points) brought in.
  for (int k = 0; k < 3; ++k) {
    if (std::isnan(p[k])) continue;
    // The IsEmpty test for one axis alone. From a default-built box, (1, 2, 3) sets both corners;
    // (0, 5, 3) then gives low (0, 2, 3) and high (1, 5, 3).
    if (!(_Low[k] <= _High[k])) {
      _Low[k] = _High[k] = p[k];
    } else {
      if (p[k] < _Low[k]) _Low[k] = p[k];
      if (p[k] > _High[k]) _High[k] = p[k];
    }
  }
}

void ZelMathBox::AddInside(const ZelMathBox& box) {
  // The infinite corners of a default-built box would otherwise stretch this one over all space.
  if (box.IsEmpty()) return;
  AddInside(box._Low);
  AddInside(box._High);
}

void ZelMathBox::Inflate(double d) {
  // Without this test, an axis with bounds 1 and 0 would become 0 to 1 for d = 1.
  if (IsEmpty()) return;
  for (int k = 0; k < 3; ++k) {
    _Low[k] -= d;
    _High[k] += d;
  }
}

bool ZelMathBox::IsContaining(const ZelMathPoint& p, double tolerance) const {
  if (IsEmpty()) return false;
  for (int k = 0; k < 3; ++k)
    if (!(p[k] >= _Low[k] - tolerance && p[k] <= _High[k] + tolerance)) return false;
  return true;
}

double ZelMathBox::SquareDistanceTo(const ZelMathPoint& p) const {
  if (IsEmpty()) return kInfinity;
  double sum = 0.0;
  for (int k = 0; k < 3; ++k) {
    // Axes contribute independently: from (3, 5, 0.5) to the unit box the gaps are 2, 4 and 0, so
    // the result is 20.
    const double gap = GapToInterval(p[k], _Low[k], _High[k]);
    sum += gap * gap;
  }
  return sum;
}

bool ZelMathBox::operator==(const ZelMathBox& box) const {
  // Empty boxes are equal whatever bounds they hold.
  if (IsEmpty() || box.IsEmpty()) return IsEmpty() && box.IsEmpty();
  return _Low == box._Low && _High == box._High;
}

ZelMathPoint ZelMathAdvancedBox::GetCorner(int i) const {
  // For example, i = 5 (binary 101) takes high x, low y and high z.
  return {(i & 1) ? _High.GetX() : _Low.GetX(), (i & 2) ? _High.GetY() : _Low.GetY(),
          (i & 4) ? _High.GetZ() : _Low.GetZ()};
}

bool ZelMathAdvancedBox::IsIntersecting(const ZelMathBox& box, double tolerance) const {
  if (IsEmpty() || box.IsEmpty()) return false;
  for (int k = 0; k < 3; ++k) {
    // One separated axis settles it. The tolerance applies to both boxes, so with 0.5 a box ending
    // at 1 still meets one starting at 2.
    if (_Low[k] - tolerance > box.GetHigh()[k] + tolerance) return false;
    if (box.GetLow()[k] - tolerance > _High[k] + tolerance) return false;
  }
  return true;
}

void ZelMathAdvancedBox::IntersectWith(const ZelMathBox& box) {
  // Tested before clipping because std::max and std::min would keep this box's bound against a NaN
  // in the other and hide that it is empty.
  if (IsEmpty() || box.IsEmpty()) {
    SetEmpty();
    return;
  }
  for (int k = 0; k < 3; ++k) {
    _Low[k] = std::max(_Low[k], box.GetLow()[k]);
    _High[k] = std::min(_High[k], box.GetHigh()[k]);
  }
  // Disjoint boxes leave crossed bounds: 0 to 1 with 2 to 3 gives low 2, high 1. Resetting all
  // axes stops a later AddInside from keeping bounds of the axes that did overlap.
  if (IsEmpty()) SetEmpty();
}

ZelNuvOutput& operator<<(ZelNuvOutput& out, const ZelMathBox& box) {
  if (box.IsEmpty()) return out << "[empty box]";
  return out << "[" << box.GetLow() << ", " << box.GetHigh() << "]";
}
