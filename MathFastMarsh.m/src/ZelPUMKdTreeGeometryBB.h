// The oriented covering geometry: an oriented box is fitted to the points (the domain), the
// evaluation domain is that box inflated by 0.2 H (H its largest half-extent), and the k-d tree
// is built in the domain box's own coordinates over the evaluation domain. Each leaf becomes a
// ZelPUMSubBoundingBox with the domain box's axes, the leaf's half-extents and the leaf's
// centre taken back to world coordinates. With more than one leaf, when asked, a complement
// (id -1) lies outside the domain box inflated by 0.001 H, with the band depth
// BorderDepth() = 0.2 H - 0.001 H.
//
// Stream record (labels ""): String "ZelPUMKdTreeGeometryBB"; Long number of sub-spaces; each
// sub-space's record in increasing id; the tree's record; the domain box and the evaluation
// domain as 15 Doubles each (centre, first, second, third axis, half-extents, each x, y, z).
// m is not stored.
#pragma once

#include <vector>

#include "ZelMathBox.h"
#include "ZelMathOBB.h"
#include "ZelPUMKdTreeCovering.h"

class ZelPUMKdTreeGeometryBB : public ZelPUMKdTreeCovering<ZelMathOBB> {
 public:
  // `domain` is not used: the domain is the oriented box fitted to the points.
  ZelPUMKdTreeGeometryBB(double m, double r, const std::vector<ZelMathPoint>& points,
                         const ZelMathBox& domain, bool withComplement, double c);
  // Reads a record written by Stream; a record that cannot be read leaves an empty geometry
  // after a report (IsReadFailed()).
  explicit ZelPUMKdTreeGeometryBB(ZelMathStream& stream);
  ZelPUMKdTreeGeometryBB(const ZelPUMKdTreeGeometryBB& other) = default;

  void Clone(ZelPUMMarshGeometry*& out) const override;
  int Stream(ZelMathStream& stream) const override;
  double BorderDepth() const override;

 protected:
  ~ZelPUMKdTreeGeometryBB() override = default;

 private:
  void BuildSubSpaces(bool withComplement);
};
