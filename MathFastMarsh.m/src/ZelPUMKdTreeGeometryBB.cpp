// The oriented covering geometry: construction, queries, copy and stream record.
#include "ZelPUMKdTreeGeometryBB.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelPUMDomainComplementBB.h"
#include "ZelPUMKdTreeGeometry.h"
#include "ZelPUMStreamUtilities.h"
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
    : _M(m), _Domain(points), _EvaluationDomain(_Domain) {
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

void ZelPUMKdTreeGeometryBB::BuildSubSpaces(bool withComplement) {
  ClearSubSpaces();
  const std::map<int, ZelMathBox> leaves = _Tree.GetLeaves();
  ZelNuvOutput::GetOut() << "Our covering contains " << static_cast<int>(leaves.size())
                         << " bounding boxes of various sizes"
                         << "\n";
  ZelMathVector axes[3];
  _Domain.GetAxes(axes);
  for (const auto& leaf : leaves) {
    const double half[3] = {0.5 * leaf.second.GetLength(0), 0.5 * leaf.second.GetLength(1),
                            0.5 * leaf.second.GetLength(2)};
    const ZelMathOBB box(axes, half, _Domain.UVWtoXYZ(leaf.second.GetBoxCenter()));
    Store(new ZelPUMSubBoundingBox(leaf.first, box));
  }
  if (leaves.size() > 1 && withComplement) {
    ZelMathOBB box = _Domain;
    box.Inflate(0.001 * _Domain.GetLargestHalfExtent());
    Store(new ZelPUMDomainComplementBB(-1, box, BorderDepth()));
  }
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

bool ZelPUMKdTreeGeometryBB::isStreamable() const {
  return AllSubSpacesStreamable();
}

int ZelPUMKdTreeGeometryBB::Stream(ZelMathStream& stream) const {
  ZelMathMemoryStream record(stream.GetVersion(), stream.GetFlag());
  record.WriteString(kTag, "");
  const int rc = StreamSubSpaces(record);
  if (rc != 0) return rc;
  _Tree.Stream(record);
  ZelPUMStream::WriteOBB(record, _Domain);
  ZelPUMStream::WriteOBB(record, _EvaluationDomain);
  if (record.IsFailed() || !ZelPUMStream::CopyRecord(record, stream))
    return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  return 0;
}

double ZelPUMKdTreeGeometryBB::BorderDepth() const {
  const double h = _Domain.GetLargestHalfExtent();
  return 0.2 * h - 0.001 * h;
}

ZelMathPoint ZelPUMKdTreeGeometryBB::RandomPoint() const {
  const ZelMathBox box = LocalBox(_Domain, _Domain);
  double q[3];
  for (int a = 0; a < 3; ++a) {
    const double low = box.GetLow()[a];
    const double high = box.GetHigh()[a];
    q[a] = low + (high - low) * ZelPUMRand() / 32767.0;
  }
  return _Domain.UVWtoXYZ(ZelMathPoint(q));
}

bool ZelPUMKdTreeGeometryBB::IsInDomain(const ZelMathPoint& p) const {
  return _EvaluationDomain.IsContaining(p, 0.0);
}

int ZelPUMKdTreeGeometryBB::MaxPointsPerBox() const {
  return ZelPUMCapacity(_M);
}

// ---- Reading ----------------------------------------------------------------------------------

void ZelPUMKdTreeGeometryBB::FailRead(const char* why, int line) {
  if (why) ZelMathErrorMessg(why, 1, kFile, line);
  ClearSubSpaces();
  _Tree = ZelPUMKdTree();
  _Domain = ZelMathOBB();
  _EvaluationDomain = ZelMathOBB();
  _ReadFailed = true;
}

ZelPUMKdTreeGeometryBB::ZelPUMKdTreeGeometryBB(ZelMathStream& stream) {
  const ZelPUMStream::Tag tag = ZelPUMStream::ReadTag(stream);
  if (!tag.Text) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 1);
    FailRead(nullptr, __LINE__);
    return;
  }
  if (!tag.Is(kTag)) {
    FailRead("bad header", __LINE__);
    return;
  }
  const int count = stream.ReadLong("");
  if (stream.IsFailed() || count < 0) {
    FailRead(stream.IsFailed() ? "truncated record" : "damaged record", __LINE__);
    return;
  }
  for (int i = 0; i < count; ++i) {
    ZelPUMSubSpace* subSpace = ZelPUMSubSpace::CreateSubSpace(stream);
    if (!subSpace || GetSubSpace(subSpace->id())) {
      delete subSpace;
      FailRead("damaged record", __LINE__);
      return;
    }
    Store(subSpace);
  }
  if (!_Tree.Read(stream)) {
    FailRead(nullptr, __LINE__);
    return;
  }
  double b[30];
  const ZelMathOBB domain = ZelPUMStream::ReadOBB(stream, b);
  const ZelMathOBB evaluation = ZelPUMStream::ReadOBB(stream, b + 15);
  if (stream.IsFailed()) {
    FailRead("truncated record", __LINE__);
    return;
  }
  if (!ZelPUMStream::AllFinite(b, 30) || !ZelPUMLeavesHaveSubSpaces(_Tree, _SubSpaces)) {
    FailRead("damaged record", __LINE__);
    return;
  }
  _Domain = domain;
  _EvaluationDomain = evaluation;
}
