// The axis-aligned covering geometry: construction, queries, copy and stream record.
#include "ZelPUMKdTreeGeometry.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <set>

#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelPUMDomainComplement.h"
#include "ZelPUMStreamUtilities.h"
#include "ZelPUMSubBox.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMKdTreeGeometry";

namespace {
const char* const kTag = "ZelPUMKdTreeGeometry";
}  // namespace

int ZelPUMRand() {
  return std::rand() % 32768;
}

int ZelPUMCapacity(double m) {
  if (!(m >= 1.0)) return 0;
  if (m >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  return static_cast<int>(m);
}

ZelPUMKdTreeGeometry::ZelPUMKdTreeGeometry(double m, double r,
                                           const std::vector<ZelMathPoint>& points,
                                           const ZelMathBox& domain, bool withComplement,
                                           double c)
    : _M(m), _Domain(domain), _EvaluationDomain(domain) {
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

void ZelPUMKdTreeGeometry::BuildSubSpaces(bool withComplement) {
  ClearSubSpaces();
  const std::map<int, ZelMathBox> leaves = _Tree.GetLeaves();
  ZelNuvOutput::GetOut() << "Our covering contains " << static_cast<int>(leaves.size())
                         << " boxes of various sizes"
                         << "\n";
  for (const auto& leaf : leaves)
    Store(new ZelPUMSubBox(leaf.first, leaf.second.GetLow(), leaf.second.GetHigh()));
  if (leaves.size() > 1 && withComplement) {
    ZelMathBox box = _Domain;
    box.Inflate(0.001 * _Domain.GetLargestLength());
    Store(new ZelPUMDomainComplement(-1, box, BorderDepth()));
  }
}

std::vector<int> ZelPUMKdTreeGeometry::whichSubProblemsId(const ZelMathVector& p) const {
  std::vector<int> ids = _Tree.GetLeavesContaining(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ()));
  const ZelPUMSubSpace* complement = Complement();
  if (complement && complement->IsContaining(p)) ids.push_back(-1);
  return ids;
}

void ZelPUMKdTreeGeometry::Clone(ZelPUMMarshGeometry*& out) const {
  out = new (std::nothrow) ZelPUMKdTreeGeometry(*this);
}

bool ZelPUMKdTreeGeometry::isStreamable() const {
  return AllSubSpacesStreamable();
}

int ZelPUMKdTreeGeometry::Stream(ZelMathStream& stream) const {
  ZelMathMemoryStream record(stream.GetVersion(), stream.GetFlag());
  record.WriteString(kTag, "");
  const int rc = StreamSubSpaces(record);
  if (rc != 0) return rc;
  _Tree.Stream(record);
  ZelPUMStream::WriteBox(record, _Domain);
  ZelPUMStream::WriteBox(record, _EvaluationDomain);
  if (record.IsFailed() || !ZelPUMStream::CopyRecord(record, stream))
    return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  return 0;
}

double ZelPUMKdTreeGeometry::BorderDepth() const {
  const double l = _Domain.GetLargestLength();
  return 0.1 * l - 0.001 * l;
}

ZelMathPoint ZelPUMKdTreeGeometry::RandomPoint() const {
  double xyz[3];
  for (int a = 0; a < 3; ++a) {
    const double low = _Domain.GetLow()[a];
    const double high = _Domain.GetHigh()[a];
    xyz[a] = low + (high - low) * ZelPUMRand() / 32767.0;
  }
  return ZelMathPoint(xyz);
}

bool ZelPUMKdTreeGeometry::IsInDomain(const ZelMathPoint& p) const {
  return _EvaluationDomain.IsContaining(p, 0.0);
}

int ZelPUMKdTreeGeometry::MaxPointsPerBox() const {
  return ZelPUMCapacity(_M);
}

// ---- Reading ----------------------------------------------------------------------------------

void ZelPUMKdTreeGeometry::FailRead(const char* why, int line) {
  if (why) ZelMathErrorMessg(why, 1, kFile, line);
  ClearSubSpaces();
  _Tree = ZelPUMKdTree();
  _Domain = ZelMathBox();
  _EvaluationDomain = ZelMathBox();
  _ReadFailed = true;
}

// Every leaf that contains points must name a covering box of the geometry: the evaluation
// looks the ids the tree gives up in the sub-spaces.
bool ZelPUMLeavesHaveSubSpaces(const ZelPUMKdTree& tree,
                                const std::map<int, ZelPUMSubSpace*>& subSpaces) {
  for (const auto& leaf : tree.GetLeaves()) {
    if (leaf.second.IsEmpty()) continue;
    const auto it = subSpaces.find(leaf.first);
    if (it == subSpaces.end() || it->second->IsComplement()) return false;
  }
  return true;
}

ZelPUMKdTreeGeometry::ZelPUMKdTreeGeometry(ZelMathStream& stream) {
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
  // Each sub-space record is read whole or refused; the loop ends at the first refusal, so a
  // huge count costs no more than the bytes the stream holds.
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
  const ZelMathBox domain = ZelPUMStream::ReadBox(stream);
  const ZelMathBox evaluation = ZelPUMStream::ReadBox(stream);
  if (stream.IsFailed()) {
    FailRead("truncated record", __LINE__);
    return;
  }
  double b[12];
  domain.GetExtremities(b);
  evaluation.GetExtremities(b + 6);
  if (!ZelPUMStream::AllFinite(b, 12) || !ZelPUMLeavesHaveSubSpaces(_Tree, _SubSpaces)) {
    FailRead("damaged record", __LINE__);
    return;
  }
  _Domain = domain;
  _EvaluationDomain = evaluation;
}
