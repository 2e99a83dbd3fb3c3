// An oriented covering box of a partition-of-unity geometry (one leaf of the k-d tree built in
// the frame of the domain's oriented box).
//
// The weight is that of a weight box centred at (0, 0, 0) with the box's half-extents, taken at
// q = XYZtoUVW(p); its derivatives with respect to the world coordinates follow by the chain
// rule through the box's three unit axes (ZelPUMChainRule.h). Display draws the box with the
// label "Partition cube of id <id>".
//
// Stream record (labels ""): String "ZelPUMSubBoundingBox"; Long id; Boolean function present;
// the function's record when present; the weight box as six Doubles; the oriented box as 15
// Doubles (centre, first, second, third axis, half-extents, each x, y, z).
#pragma once

#include "ZelMathOBB.h"
#include "ZelPUMBoxSubSpaces.h"

class ZelPUMSubBoundingBox : public ZelPUMCoveringBoxBase<ZelPUMSubBoundingBox, ZelMathOBB> {
 public:
  ZelPUMSubBoundingBox(int id, const ZelMathOBB& box);
  // A record without a usable solving function writes the trace "Unexpected" and is read on.
  explicit ZelPUMSubBoundingBox(ZelMathStream& stream)
      : ZelPUMCoveringBoxBase(stream, MissingFunction::Trace) {}
  ZelPUMSubBoundingBox(const ZelPUMSubBoundingBox& other) = default;

  double Weight(const ZelMathVector& p) const override;
  // Total order 0: the weight; 1 and 2: the chain rule; above 2: "Derivative of such order is
  // not implemented" and -1; a negative entry: "Problem on derivation order" and 0.
  double WeightDerivative(const ZelMathVector& p, int ix, int iy, int iz) const override;
  // The weight, box gradient and box second derivatives computed once for all orders; an
  // order above 2 leaves its entry at 0 (after the report).
  std::vector<double> WeightDerivatives(const ZelMathVector& p, int n, const int* ix,
                                        const int* iy, const int* iz) const override;
  // The cube root of the box's volume.
  double MeanSize() const override;
  std::vector<ZelMathPoint> BorderPoints(const ZelPUMSubSpace* complement, int n, double h,
                                         double d) const override;

 private:
  friend class ZelPUMCoveringBoxBase<ZelPUMSubBoundingBox, ZelMathOBB>;
  static constexpr const char* kTag = "ZelPUMSubBoundingBox";
  static constexpr const char* kFile = "MathFastMarsh.m\\src\\ZelPUMSubBoundingBox";

  // Box-coordinate derivatives of the weight at q.
  void Gradient(const double q[3], double gradient[3]) const;
  void Hessian(const double q[3], double hessian[3][3]) const;
};
