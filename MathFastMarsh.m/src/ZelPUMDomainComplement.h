// The complement of an axis-aligned domain box: everything outside it.
//
// With low and high the corners of the box and a band depth delta, per axis
// s = max(0, p - high) - max(0, low - p) (0 within the box's slab, the signed distance beyond
// it) and t = s/delta. With phi(t) = (max(0, 1 - t^4))^4 the weight is
//   w(p) = ((2 - phi(tx)) (2 - phi(ty)) (2 - phi(tz)) - 1) / 8:
// 0 inside the box, rising through the band, 1/8 at distance delta or more beyond one face
// (inside the slabs of the two other axes), 7/8 beyond delta along all three axes.
// Its derivatives are those of this formula: the product of one factor per axis,
// 2 - u^4 (order 0), (16/delta) t^3 u^3 (order 1) and (48/delta) t^2 u^2 (1/delta - (5/delta)
// t^4) (order 2), u = max(0, 1 - t^4), divided by 8 (and less 1/8 for the value). Beyond the
// band u = 0, so the axis contributes 2 to the value and 0 to any derivative along it; the
// derivatives along the other axes go on following the weight (in a corner region the weight
// still varies along an axis whose band has not been crossed).
//
// Display draws the box with the label "Partition complement of id <id>".
//
// Stream record (labels ""): String "ZelPUMDomainComplement"; Long id; Boolean function
// present; the function's record when present; Double delta; the box as six Doubles (xmin,
// xmax, ymin, ymax, zmin, zmax).
#pragma once

#include "ZelMathBox.h"
#include "ZelPUMBoxSubSpaces.h"

class ZelPUMDomainComplement
    : public ZelPUMComplementBase<ZelPUMDomainComplement, ZelMathBox> {
 public:
  ZelPUMDomainComplement(int id, const ZelMathBox& box, double depth)
      : ZelPUMComplementBase(id, box, depth) {}
  explicit ZelPUMDomainComplement(ZelMathStream& stream) : ZelPUMComplementBase(stream) {}
  ZelPUMDomainComplement(const ZelPUMDomainComplement& other) = default;

  double Weight(const ZelMathVector& p) const override;
  // An order above 2 (or negative) on an axis gives "too high order for derivation" and a
  // factor 0.
  double WeightDerivative(const ZelMathVector& p, int ix, int iy, int iz) const override;

 private:
  friend class ZelPUMComplementBase<ZelPUMDomainComplement, ZelMathBox>;
  static constexpr const char* kTag = "ZelPUMDomainComplement";
  static constexpr const char* kFile = "MathFastMarsh.m\\src\\ZelPUMDomainComplement";

  // t of each axis at p.
  void Reduced(const ZelMathVector& p, double t[3]) const;
};
