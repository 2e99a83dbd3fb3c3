// Oriented covering box: weight with world derivatives, mean size and border points.
#include "ZelPUMSubBoundingBox.h"

#include <cmath>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshGlobals.h"
#include "ZelPUMChainRule.h"

namespace {

// Expresses a world point in the box's own frame. The weight box is queried only with such
// coordinates, so each weight method converts first.
void Own(const ZelMathOBB& box, const ZelMathVector& p, double q[3]) {
  const ZelMathVector u = box.XYZtoUVW(p);
  q[0] = u.GetX();
  q[1] = u.GetY();
  q[2] = u.GetZ();
}

}  // namespace

// The weight box is built from three zeros and the half-extents along the box's own axes, so it
// knows nothing of the box's orientation; passing it a world point would give a wrong weight.
ZelPUMSubBoundingBox::ZelPUMSubBoundingBox(int id, const ZelMathOBB& box)
    : ZelPUMCoveringBoxBase(id, box,
                            ZelPUMWeightBox(0.0, 0.0, 0.0, box.GetHalfExtent(0),
                                            box.GetHalfExtent(1), box.GetHalfExtent(2))) {}

double ZelPUMSubBoundingBox::Weight(const ZelMathVector& p) const {
  double q[3];
  Own(_Box, p, q);
  return _WeightBox.Weight(q);
}

// The three slopes are along the box's own axes, not the world's; callers pass them through
// WorldFirst before returning them.
void ZelPUMSubBoundingBox::Gradient(const double q[3], double gradient[3]) const {
  for (int k = 0; k < 3; ++k)
    gradient[k] = _WeightBox.Derivative(q, GradientDerx[k], GradientDery[k], GradientDerz[k]);
}

// Second derivatives along the box's own axes. Six evaluations fill all nine entries because mixed
// derivatives are symmetric: i = 4 (xz) has row 0 and column 2, and sets both [0][2] and [2][0].
void ZelPUMSubBoundingBox::Hessian(const double q[3], double hessian[3][3]) const {
  // Orders xx, yy, zz, xy, xz, yz of the tables.
  static const int kRow[6] = {0, 1, 2, 0, 0, 1};
  static const int kCol[6] = {0, 1, 2, 1, 2, 2};
  for (int i = 0; i < 6; ++i) {
    const double v = _WeightBox.Derivative(q, HessianDerx[i], HessianDery[i], HessianDerz[i]);
    hessian[kRow[i]][kCol[i]] = v;
    hessian[kCol[i]][kRow[i]] = v;
  }
}

double ZelPUMSubBoundingBox::WeightDerivative(const ZelMathVector& p, int ix, int iy,
                                              int iz) const {
  using ZelPUMChainRule::Order;
  int a = 0, b = 0;
  // Besides the kind of order, this yields the world axes a and b that the chain rule needs. One
  // world derivative generally mixes all the own axes, hence the full gradient or Hessian below.
  const Order order = ZelPUMChainRule::Classify(ix, iy, iz, a, b);
  double q[3];
  Own(_Box, p, q);
  switch (order) {
    case Order::Value:
      return _WeightBox.Weight(q);
    case Order::First: {
      double g[3];
      Gradient(q, g);
      return ZelPUMChainRule::WorldFirst(_Box, g, a);
    }
    case Order::Second: {
      double h[3][3];
      Hessian(q, h);
      return ZelPUMChainRule::WorldSecond(_Box, h, a, b);
    }
    case Order::Higher:
      ZelMathErrorMessg("Derivative of such order is not implemented", 1, kFile, __LINE__);
      // The single call answers -1.0 here, whereas WeightDerivatives leaves 0.0 in the entry for
      // the same order.
      return -1.0;
    case Order::Negative:
      break;
  }
  ZelMathErrorMessg("Problem on derivation order", 1, kFile, __LINE__);
  return 0.0;
}

std::vector<double> ZelPUMSubBoundingBox::WeightDerivatives(const ZelMathVector& p, int n,
                                                            const int* ix, const int* iy,
                                                            const int* iz) const {
  using ZelPUMChainRule::Order;
  // Entries start at 0.0, which is what a refused order keeps; n <= 0 gives an empty vector.
  std::vector<double> values(n > 0 ? static_cast<std::size_t>(n) : 0, 0.0);
  double q[3];
  Own(_Box, p, q);
  double weight = 0.0, g[3], h[3][3];
  // The weight, gradient and Hessian depend on q alone, so each is computed at most once, on first
  // need. For the ten orders up to total 2 that makes 1 + 3 + 6 = 10 weight box evaluations,
  // against 1 + 3*3 + 6*6 = 46 through single calls.
  bool haveWeight = false, haveGradient = false, haveHessian = false;
  for (int i = 0; i < n; ++i) {
    int a = 0, b = 0;
    switch (ZelPUMChainRule::Classify(ix[i], iy[i], iz[i], a, b)) {
      case Order::Value:
        if (!haveWeight) weight = _WeightBox.Weight(q);
        haveWeight = true;
        values[i] = weight;
        break;
      case Order::First:
        if (!haveGradient) Gradient(q, g);
        haveGradient = true;
        values[i] = ZelPUMChainRule::WorldFirst(_Box, g, a);
        break;
      case Order::Second:
        if (!haveHessian) Hessian(q, h);
        haveHessian = true;
        values[i] = ZelPUMChainRule::WorldSecond(_Box, h, a, b);
        break;
      case Order::Higher:
        ZelMathErrorMessg("Derivative of such order is not implemented", 1, kFile, __LINE__);
        break;
      case Order::Negative:
        ZelMathErrorMessg("Problem on derivation order", 1, kFile, __LINE__);
        break;
    }
  }
  return values;
}

double ZelPUMSubBoundingBox::MeanSize() const {
  // Edge of the cube of equal volume: a volume of 8 gives 2, whatever the box's proportions.
  return std::cbrt(_Box.Volume());
}

std::vector<ZelMathPoint> ZelPUMSubBoundingBox::BorderPoints(const ZelPUMSubSpace* complement,
                                                             int n, double h, double d) const {
  // The faces of [q0 - h, q0 + h] in the box's own coordinates, q0 the own coordinates of the
  // centre.
  const ZelMathPoint q0 = _Box.XYZtoUVW(_Box.GetCenter());
  // Offsetting from q0 keeps the corners right even if the centre does not map to the origin.
  const ZelMathPoint low(q0.GetX() - _Box.GetHalfExtent(0), q0.GetY() - _Box.GetHalfExtent(1),
                         q0.GetZ() - _Box.GetHalfExtent(2));
  const ZelMathPoint high(q0.GetX() + _Box.GetHalfExtent(0), q0.GetY() + _Box.GetHalfExtent(1),
                          q0.GetZ() + _Box.GetHalfExtent(2));
  // The faces are axis-aligned only in own coordinates, so the first callback carries points back
  // to world space. The 1e-6 tolerance allows for rounding on points lying right on a face.
  return BoxBorderPoints(
      ZelMathBox(low, high), complement, n, h, d,
      [this](const ZelMathPoint& q) { return _Box.UVWtoXYZ(q); },
      [this](const ZelMathPoint& p) { return _Box.IsContaining(p, 1e-6); });
}
