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
#include "ZelPUMSubSpace.h"
#include "ZelPUMWeightBox.h"

class ZelPUMSubBox : public ZelPUMSubSpace {
 public:
  ZelPUMSubBox(int id, const ZelMathPoint& low, const ZelMathPoint& high);
  explicit ZelPUMSubBox(ZelMathStream& stream);
  ZelPUMSubBox(const ZelPUMSubBox& other) = default;

  const ZelMathBox& GetBox() const { return _Box; }
  const ZelPUMWeightBox& GetWeightBox() const { return _WeightBox; }

  void Clone(ZelPUMSubSpace*& out) const override;
  bool IsContaining(const ZelMathPoint& p) const override;
  bool IsContaining(const ZelMathVector& p) const override;
  double Weight(const ZelMathVector& p) const override;
  double WeightDerivative(const ZelMathVector& p, int ix, int iy, int iz) const override;
  bool IsComplement() const override { return false; }
  // The mean of the three side lengths.
  double MeanSize() const override;
  void Display(ZelMathDebugFactory* factory) const override;
  std::vector<ZelMathPoint> BorderPoints(const ZelPUMSubSpace* complement, int n, double h,
                                         double d) const override;
  bool isStreamable() const override { return true; }
  int Stream(ZelMathStream& stream) const override;

 private:
  ZelMathBox _Box;
  ZelPUMWeightBox _WeightBox;
};
