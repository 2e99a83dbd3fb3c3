// The oriented covering geometry: construction, depth of the band and copy.
#include "ZelPUMKdTreeGeometryBB.h"

#include <new>

#include "ZelPUMDomainComplementBB.h"
#include "ZelPUMSubBoundingBox.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMKdTreeGeometryBB";

namespace {
const char* const kTag = "ZelPUMKdTreeGeometryBB";
}  // namespace

ZelPUMKdTreeGeometryBB::ZelPUMKdTreeGeometryBB(double m, double r,
                                               const std::vector<ZelMathPoint>& points,
                                               const ZelMathBox&, bool withComplement, double c)
    : ZelPUMKdTreeCovering(m, ZelMathOBB(points)) {
  // The evaluation domain: the box inflated by a fifth of its largest half-extent.
  _EvaluationDomain.Inflate(0.2 * _Domain.GetLargestHalfExtent());
  // The root box in the local frame, and the covering tree.
  const ZelMathBox root = ZelPUMTreeFrame::BoxOf(_Domain, _EvaluationDomain);
  std::vector<ZelMathPoint> local;
  local.reserve(points.size());
  for (const ZelMathPoint& p : points) local.push_back(_Domain.XYZtoUVW(p));
  _Tree = ZelPUMKdTree(ZelPUMCapacity(m), r, local, root, c);
  // The sub-spaces of the leaves (and the complement).
  BuildSubSpaces(withComplement);
}

ZelPUMKdTreeGeometryBB::ZelPUMKdTreeGeometryBB(ZelMathStream& stream) {
  ReadRecord(stream, kTag, kFile);
}

void ZelPUMKdTreeGeometryBB::BuildSubSpaces(bool withComplement) {
  ZelMathVector axes[3];
  _Domain.GetAxes(axes);
  ZelPUMKdTreeCovering::BuildSubSpaces(
      withComplement, "bounding boxes",
      [this, &axes](int id, const ZelMathBox& leaf) {
        const double half[3] = {0.5 * leaf.GetLength(0), 0.5 * leaf.GetLength(1),
                                0.5 * leaf.GetLength(2)};
        const ZelMathOBB box(axes, half, _Domain.UVWtoXYZ(leaf.GetBoxCenter()));
        return new ZelPUMSubBoundingBox(id, box);
      },
      [this] {
        ZelMathOBB box = _Domain;
        box.Inflate(0.001 * _Domain.GetLargestHalfExtent());
        return new ZelPUMDomainComplementBB(-1, box, BorderDepth());
      });
}

void ZelPUMKdTreeGeometryBB::Clone(ZelPUMMarshGeometry*& out) const {
  out = new (std::nothrow) ZelPUMKdTreeGeometryBB(*this);
}

int ZelPUMKdTreeGeometryBB::Stream(ZelMathStream& stream) const {
  return StreamRecord(stream, kTag, kFile);
}

double ZelPUMKdTreeGeometryBB::BorderDepth() const {
  const double h = _Domain.GetLargestHalfExtent();
  return 0.2 * h - 0.001 * h;
}
