// The axis-aligned covering geometry: construction, depth of the band and copy.
#include "ZelPUMKdTreeGeometry.h"

#include <new>

#include "ZelNuvOutput.h"
#include "ZelPUMDomainComplement.h"
#include "ZelPUMSubBox.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMKdTreeGeometry";

namespace {
const char* const kTag = "ZelPUMKdTreeGeometry";
}  // namespace

ZelPUMKdTreeGeometry::ZelPUMKdTreeGeometry(double m, double r,
                                           const std::vector<ZelMathPoint>& points,
                                           const ZelMathBox& domain, bool withComplement,
                                           double c)
    : ZelPUMKdTreeCovering(m, domain) {
  // The evaluation domain: the domain inflated by a tenth of its largest side.
  _EvaluationDomain.Inflate(0.1 * _Domain.GetLargestLength());
  // The covering tree.
  _Tree = ZelPUMKdTree(ZelPUMCapacity(m), r, points, _EvaluationDomain, c);
  // Report of the covering.
  ZelNuvOutput::GetOut() << "Partition of unity : we wanted to cover domain defined by "
                         << _Domain << "\n";
  ZelNuvOutput::GetOut()
      << "Partition of unity : we constructed a kd-tree like covering on domain defined by "
      << _EvaluationDomain << "\n";
  // The sub-spaces of the leaves (and the complement).
  BuildSubSpaces(withComplement);
}

ZelPUMKdTreeGeometry::ZelPUMKdTreeGeometry(ZelMathStream& stream) {
  ReadRecord(stream, kTag, kFile);
}

void ZelPUMKdTreeGeometry::BuildSubSpaces(bool withComplement) {
  ZelPUMKdTreeCovering::BuildSubSpaces(
      withComplement, "boxes",
      [](int id, const ZelMathBox& leaf) {
        return new ZelPUMSubBox(id, leaf.GetLow(), leaf.GetHigh());
      },
      [this] {
        ZelMathBox box = _Domain;
        box.Inflate(0.001 * _Domain.GetLargestLength());
        return new ZelPUMDomainComplement(-1, box, BorderDepth());
      });
}

void ZelPUMKdTreeGeometry::Clone(ZelPUMMarshGeometry*& out) const {
  out = new (std::nothrow) ZelPUMKdTreeGeometry(*this);
}

int ZelPUMKdTreeGeometry::Stream(ZelMathStream& stream) const {
  return StreamRecord(stream, kTag, kFile);
}

double ZelPUMKdTreeGeometry::BorderDepth() const {
  const double l = _Domain.GetLargestLength();
  return 0.1 * l - 0.001 * l;
}
