// Axis-aligned covering box: weight, mean size and border points.
#include "ZelPUMSubBox.h"

namespace {

// The weight box of an axis-aligned box: its centre and half its side lengths.
ZelPUMWeightBox WeightBoxOf(const ZelMathBox& box) {
  const ZelMathPoint c = box.GetBoxCenter();
  // A flat side gives a half-extent of 0, and the weight box then returns weight 0 at every point.
  return ZelPUMWeightBox(c.GetX(), c.GetY(), c.GetZ(), 0.5 * box.GetLength(0),
                         0.5 * box.GetLength(1), 0.5 * box.GetLength(2));
}

}  // namespace

ZelPUMSubBox::ZelPUMSubBox(int id, const ZelMathPoint& low, const ZelMathPoint& high)
    : ZelPUMCoveringBoxBase(id, ZelMathBox(low, high), WeightBoxOf(ZelMathBox(low, high))) {}

double ZelPUMSubBox::Weight(const ZelMathVector& p) const {
  const double q[3] = {p.GetX(), p.GetY(), p.GetZ()};
  // For a box from 0 to 4 along x, x = 3 gives t = 0.5 and the factor (1 - 0.0625)^4, about 0.772.
  return _WeightBox.Weight(q);
}

double ZelPUMSubBox::WeightDerivative(const ZelMathVector& p, int ix, int iy, int iz) const {
  const double q[3] = {p.GetX(), p.GetY(), p.GetZ()};
  return _WeightBox.Derivative(q, ix, iy, iz);
}

double ZelPUMSubBox::MeanSize() const {
  // Sides 1, 8 and 27 give 12 here, while the oriented box's cube root of the volume would give 6.
  return (_Box.GetLength(0) + _Box.GetLength(1) + _Box.GetLength(2)) / 3.0;
}

std::vector<ZelMathPoint> ZelPUMSubBox::BorderPoints(const ZelPUMSubSpace* complement, int n,
                                                     double h, double d) const {
  // The box is already in world coordinates, so the map to world points is the identity.
  return BoxBorderPoints(
      _Box, complement, n, h, d, [](const ZelMathPoint& q) { return q; },
      [this](const ZelMathPoint& p) { return _Box.IsContaining(p, 1e-6); });
}
