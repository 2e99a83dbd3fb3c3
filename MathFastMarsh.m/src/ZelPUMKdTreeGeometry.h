// The axis-aligned covering geometry: the leaves of a k-d tree built in world coordinates over
// an evaluation domain (the domain box inflated by 0.1 L, L its largest side), one ZelPUMSubBox
// per leaf under the leaf's id, and with more than one leaf, when asked, a complement (id -1)
// outside the domain box inflated by 0.001 L whose band reaches the evaluation domain's border:
// the covering boxes and the complement overlap exactly in that band, of depth
// BorderDepth() = 0.1 L - 0.001 L.
//
// Stream record (labels ""): String "ZelPUMKdTreeGeometry"; Long number of sub-spaces; each
// sub-space's record in increasing id; the tree's record; the domain box and the evaluation
// domain as six Doubles each (xmin, xmax, ymin, ymax, zmin, zmax). m is not stored.
#pragma once

#include <vector>

#include "ZelMathBox.h"
#include "ZelPUMKdTreeCovering.h"

class ZelPUMKdTreeGeometry : public ZelPUMKdTreeCovering<ZelMathBox> {
 public:
  ZelPUMKdTreeGeometry(double m, double r, const std::vector<ZelMathPoint>& points,
                       const ZelMathBox& domain, bool withComplement, double c);
  // Reads a record written by Stream; a record that cannot be read leaves an empty geometry
  // after a report (IsReadFailed()).
  explicit ZelPUMKdTreeGeometry(ZelMathStream& stream);
  ZelPUMKdTreeGeometry(const ZelPUMKdTreeGeometry& other) = default;

  void Clone(ZelPUMMarshGeometry*& out) const override;
  // The record is composed apart and written only whole: 0, or the code of the failure.
  int Stream(ZelMathStream& stream) const override;
  double BorderDepth() const override;

 protected:
  ~ZelPUMKdTreeGeometry() override = default;

 private:
  void BuildSubSpaces(bool withComplement);
};
