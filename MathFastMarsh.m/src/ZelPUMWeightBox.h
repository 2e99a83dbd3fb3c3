// The weight of a covering box of the partition of unity.
//
// Six doubles: the centre (cx, cy, cz) and the half-extents (hx, hy, hz). The weight is the
// tensor product w(q) = phi(tx) phi(ty) phi(tz), t = (q - centre)/h per axis and
// phi(t) = (max(0, 1 - t^4))^4: 1 at the centre, positive strictly inside the box, 0 on and
// outside its faces; C^3 everywhere. Coordinates are those in which the box is axis-aligned
// (world coordinates for an axis-aligned box, the box's own for an oriented one).
#pragma once

#include <vector>

class ZelPUMWeightBox {
 public:
  ZelPUMWeightBox() = default;
  ZelPUMWeightBox(double cx, double cy, double cz, double hx, double hy, double hz)
      : _Center{cx, cy, cz}, _Half{hx, hy, hz} {}

  double GetCenter(int axis) const { return _Center[axis]; }
  double GetHalfExtent(int axis) const { return _Half[axis]; }

  double Weight(const double q[3]) const;
  // The partial derivative (ix, iy, iz) at q, each order 0, 1 or 2; an axis with another order
  // contributes 0 after the trace "EvaluateDerivative with ix > 2" (iy, iz).
  double Derivative(const double q[3], int ix, int iy, int iz) const;
  // Several derivatives at once, entry i of the three order vectors giving one derivative.
  // Vectors of different sizes give as many zeros as ix has entries after the trace "ix, iy
  // and iz are not of the same sizes"; an order above 2 gives 0 for its entry after the trace
  // "EvaluateDerivative with ix[i] > 2" (iy[i], iz[i]).
  std::vector<double> Derivatives(const double q[3], const std::vector<int>& ix,
                                  const std::vector<int>& iy, const std::vector<int>& iz) const;

 private:
  // Factors of one axis for the orders 0, 1 and 2.
  void Factors(const double q[3], int axis, double factor[3]) const;

  double _Center[3] = {0.0, 0.0, 0.0};
  double _Half[3] = {0.0, 0.0, 0.0};
};
