// An axis-aligned covering box of a partition-of-unity geometry (one leaf of its k-d tree).
//
// The weight is that of the weight box with the box's centre and half side lengths, in world
// coordinates. Display draws the box with the label "Partition cube of id <id>".
//
// Stream record (labels ""): String "ZelPUMSubBox"; Long id; Boolean function present; the
// function's record when present; the weight box as six Doubles (cx, cy, cz, hx, hy, hz); the
// box as six Doubles (xmin, xmax, ymin, ymax, zmin, zmax).
#pragma once

#include "ZelMathBox.h"
#include "ZelPUMBoxSubSpaces.h"

class ZelPUMSubBox : public ZelPUMCoveringBoxBase<ZelPUMSubBox, ZelMathBox> {
 public:
  ZelPUMSubBox(int id, const ZelMathPoint& low, const ZelMathPoint& high);
  explicit ZelPUMSubBox(ZelMathStream& stream)
      : ZelPUMCoveringBoxBase(stream, MissingFunction::Silent) {}
  ZelPUMSubBox(const ZelPUMSubBox& other) = default;

  double Weight(const ZelMathVector& p) const override;
  double WeightDerivative(const ZelMathVector& p, int ix, int iy, int iz) const override;
  // The mean of the three side lengths.
  double MeanSize() const override;
  std::vector<ZelMathPoint> BorderPoints(const ZelPUMSubSpace* complement, int n, double h,
                                         double d) const override;

 private:
  friend class ZelPUMCoveringBoxBase<ZelPUMSubBox, ZelMathBox>;
  static constexpr const char* kTag = "ZelPUMSubBox";
  static constexpr const char* kFile = "MathFastMarsh.m\\src\\ZelPUMSubBox";
};
