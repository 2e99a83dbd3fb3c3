// The oriented covering geometry: construction, queries and copy.
#include "ZelPUMKdTreeGeometryBB.h"

#include <new>

#include "ZelPUMDomainComplementBB.h"
#include "ZelPUMSubBoundingBox.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMKdTreeGeometryBB";

namespace {

const char* const kTag = "ZelPUMKdTreeGeometryBB";

// The axis-aligned box, in the own coordinates of `frame`, centred on the own coordinates of
// box's centre with box's half-extents.
ZelMathBox LocalBox(const ZelMathOBB& frame, const ZelMathOBB& box) {
  const ZelMathPoint c = frame.XYZtoUVW(box.GetCenter());
  ZelMathPoint low, high;
  for (int k = 0; k < 3; ++k) {
    low[k] = c[k] - box.GetHalfExtent(k);
    high[k] = c[k] + box.GetHalfExtent(k);
  }
  return ZelMathBox(low, high);
}

}  // namespace

ZelPUMKdTreeGeometryBB::ZelPUMKdTreeGeometryBB(double m, double r,
                                               const std::vector<ZelMathPoint>& points,
                                               const ZelMathBox&, bool withComplement, double c)
    : ZelPUMKdTreeCovering(m, ZelMathOBB(points)) {
  // The evaluation domain: the box inflated by a fifth of its largest half-extent.
  _EvaluationDomain.Inflate(0.2 * _Domain.GetLargestHalfExtent());
  // The root box in the local frame, and the covering tree.
  const ZelMathBox root = LocalBox(_Domain, _EvaluationDomain);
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

std::vector<int> ZelPUMKdTreeGeometryBB::whichSubProblemsId(const ZelMathVector& p) const {
  std::vector<int> ids =
      _Tree.GetLeavesContaining(_Domain.XYZtoUVW(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ())));
  const ZelPUMSubSpace* complement = Complement();
  if (complement && complement->IsContaining(p)) ids.push_back(-1);
  return ids;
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

ZelMathPoint ZelPUMKdTreeGeometryBB::RandomPoint() const {
  return _Domain.UVWtoXYZ(ZelPUMRandomPointIn(LocalBox(_Domain, _Domain)));
}
