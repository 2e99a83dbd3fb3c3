// The complement of an oriented domain box: everything outside it.
//
// With q = XYZtoUVW(p), h the half-extents and delta the band depth, per axis s = q - h when
// q >= h, q + h when q <= -h, else 0, and rho = (sx^2 + sy^2 + sz^2)/delta^2 (the squared
// distance to the box over delta^2). The weight is 1 - (1 - rho)^2 for rho < 1 and 1 beyond:
// 0 inside the box, 1 at distance delta or more; C^1 across the band's end.
//
// Derivatives in the box's coordinates are those of this formula, for rho < 1:
//   d/dq_k = (4/delta^2) (1 - rho) s_k,
//   d2/dq_k^2 = (4/delta^2) (1 - rho) [|q_k| > h_k] - 8 s_k^2/delta^4,
//   d2/dq_k dq_l = -8 s_k s_l/delta^4,
// and 0 beyond the band; the chain rule through the box's axes gives the world derivatives
// (ZelPUMChainRule.h).
//
// Display draws the box with the label "Partition complement of id <id>".
//
// Stream record (labels ""): String "ZelPUMDomainComplementBB"; Long id; Boolean function
// present; the function's record when present; Double delta; the oriented box as 15 Doubles
// (centre, first, second, third axis, half-extents, each x, y, z).
#pragma once

#include "ZelMathOBB.h"
#include "ZelPUMBoxSubSpaces.h"

class ZelPUMDomainComplementBB
    : public ZelPUMComplementBase<ZelPUMDomainComplementBB, ZelMathOBB> {
 public:
  ZelPUMDomainComplementBB(int id, const ZelMathOBB& box, double depth)
      : ZelPUMComplementBase(id, box, depth) {}
  explicit ZelPUMDomainComplementBB(ZelMathStream& stream) : ZelPUMComplementBase(stream) {}
  ZelPUMDomainComplementBB(const ZelPUMDomainComplementBB& other) = default;

  double Weight(const ZelMathVector& p) const override;
  // Total order above 2: "too high order for derivation" and -1; a negative entry: "Problem on
  // derivation order" and 0.
  double WeightDerivative(const ZelMathVector& p, int ix, int iy, int iz) const override;

 private:
  friend class ZelPUMComplementBase<ZelPUMDomainComplementBB, ZelMathOBB>;
  static constexpr const char* kTag = "ZelPUMDomainComplementBB";
  static constexpr const char* kFile = "MathFastMarsh.m\\src\\ZelPUMDomainComplementBB";

  // The colours of the drawing, their own for the oriented complement.
  static void Colour(int id, int& r, int& g, int& b);
  // s of each axis and rho at p; the own coordinates in q.
  double Offsets(const ZelMathVector& p, double q[3], double s[3]) const;
};
