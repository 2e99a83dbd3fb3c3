// The parts the two k-d tree covering geometries share: sub-spaces from the leaves, queries on
// the domains, and the stream record.
#include "ZelPUMKdTreeCovering.h"

#include <cstdlib>
#include <limits>

#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelMathWholeRecord.h"
#include "ZelPUMStreamUtilities.h"
#include "ZelPUMSubSpace.h"

// Draws lie in 0 to 32767 whatever RAND_MAX is, which is the range ZelPUMRandomPointIn divides by.
// The sequence is that of std::rand, so it depends on the program's shared seed and on other
// callers.
int ZelPUMRand() {
  return std::rand() % 32768;
}

ZelMathPoint ZelPUMRandomPointIn(const ZelMathBox& box) {
  double xyz[3];
  for (int a = 0; a < 3; ++a) {
    const double low = box.GetLow()[a];
    const double high = box.GetHigh()[a];
    // One draw per axis, in the order x, y, z. Both faces can be reached: with low 2 and high 4, a
    // draw of 0 gives 2 and a draw of 32767 gives 4.
    xyz[a] = low + (high - low) * ZelPUMRand() / 32767.0;
  }
  return ZelMathPoint(xyz);
}

// Turns a real capacity into an int by truncation: 7.9 gives 7. The negated test also sends NaN to
// 0, a value the tree constructor refuses, and the upper clamp avoids a cast that would overflow.
int ZelPUMCapacity(double m) {
  if (!(m >= 1.0)) return 0;
  if (m >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  return static_cast<int>(m);
}

bool ZelPUMLeavesHaveSubSpaces(const ZelPUMKdTree& tree,
                               const std::map<int, ZelPUMSubSpace*>& subSpaces) {
  // Every leaf node, not GetLeaves' one box per id: a damaged record may give two leaves the
  // same id, and a later empty one must not hide an earlier one that the queries find.
  std::vector<const ZelPUMKdTreeNode*> pending;
  if (tree.GetRoot()) pending.push_back(tree.GetRoot());
  while (!pending.empty()) {
    const ZelPUMKdTreeNode* node = pending.back();
    pending.pop_back();
    if (!node->IsLeaf()) {
      if (node->GetLower()) pending.push_back(node->GetLower());
      if (node->GetUpper()) pending.push_back(node->GetUpper());
      continue;
    }
    // The descent of GetLeavesContaining finds no point in an empty box, so this leaf's id is
    // never returned and needs no sub-space.
    if (node->GetBox().IsEmpty()) continue;
    const auto it = subSpaces.find(node->GetId());
    if (it == subSpaces.end() || it->second->IsComplement()) return false;
  }
  return true;
}

// The half-extents are taken over unrotated, so the result matches `box` only when its axes are
// those of `frame`, as in RandomPoint, which passes the domain for both.
ZelMathBox ZelPUMTreeFrame::BoxOf(const ZelMathOBB& frame, const ZelMathOBB& box) {
  const ZelMathPoint c = frame.XYZtoUVW(box.GetCenter());
  ZelMathPoint low, high;
  for (int k = 0; k < 3; ++k) {
    low[k] = c[k] - box.GetHalfExtent(k);
    high[k] = c[k] + box.GetHalfExtent(k);
  }
  return ZelMathBox(low, high);
}

template <class Domain>
std::vector<int> ZelPUMKdTreeCovering<Domain>::whichSubProblemsId(const ZelMathVector& p) const {
  // The tree's boxes are in the domain's own coordinates, so p is converted for the descent, while
  // the complement is asked with the world point. Its id, -1, comes last.
  std::vector<int> ids = _Tree.GetLeavesContaining(
      ZelPUMTreeFrame::FromWorld(_Domain, ZelMathPoint(p.GetX(), p.GetY(), p.GetZ())));
  const ZelPUMSubSpace* complement = Complement();
  if (complement && complement->IsContaining(p)) ids.push_back(-1);
  return ids;
}

template <class Domain>
ZelMathPoint ZelPUMKdTreeCovering<Domain>::RandomPoint() const {
  return ZelPUMTreeFrame::ToWorld(
      _Domain, ZelPUMRandomPointIn(ZelPUMTreeFrame::BoxOf(_Domain, _Domain)));
}

template <class Domain>
bool ZelPUMKdTreeCovering<Domain>::isStreamable() const {
  return AllSubSpacesStreamable();
}

template <class Domain>
bool ZelPUMKdTreeCovering<Domain>::IsInDomain(const ZelMathPoint& p) const {
  return _EvaluationDomain.IsContaining(p, 0.0);
}

template <class Domain>
int ZelPUMKdTreeCovering<Domain>::MaxPointsPerBox() const {
  return ZelPUMCapacity(_M);
}

template <class Domain>
void ZelPUMKdTreeCovering<Domain>::BuildSubSpaces(
    bool withComplement, const char* what,
    const std::function<ZelPUMSubSpace*(int, const ZelMathBox&)>& leaf,
    const std::function<ZelPUMSubSpace*()>& complement) {
  // The old sub-spaces go first, so the store holds only those of the current tree.
  ClearSubSpaces();
  const std::map<int, ZelMathBox> leaves = _Tree.GetLeaves();
  ZelNuvOutput::GetOut() << "Our covering contains " << static_cast<int>(leaves.size()) << " "
                         << what << " of various sizes"
                         << "\n";
  for (const auto& l : leaves) Store(leaf(l.first, l.second));
  // A root that was never split gets no complement, even when one is asked for.
  if (leaves.size() > 1 && withComplement) Store(complement());
}

template <class Domain>
int ZelPUMKdTreeCovering<Domain>::StreamRecord(ZelMathStream& stream, const char* tag,
                                               const char* file) const {
  return ZelMathWriteWholeRecord(stream, file, __LINE__, 1, [&](ZelMathStream& record) {
    record.WriteString(tag, "");
    // A non-zero code ends the record before the tree is written. The order here (sub-spaces,
    // tree, domain, evaluation domain) must stay that of ReadRecord.
    const int rc = StreamSubSpaces(record);
    if (rc != 0) return rc;
    _Tree.Stream(record);
    ZelPUMStream::WriteRegion(record, _Domain);
    ZelPUMStream::WriteRegion(record, _EvaluationDomain);
    return 0;
  });
}

// Leaves an empty covering marked as failed, whatever had been read so far. `why` is null when the
// reader that failed has already reported the cause.
template <class Domain>
void ZelPUMKdTreeCovering<Domain>::FailRead(const char* why, const char* file, int line) {
  if (why) ZelMathErrorMessg(why, 1, file, line);
  ClearSubSpaces();
  _Tree = ZelPUMKdTree();
  _Domain = Domain();
  _EvaluationDomain = Domain();
  _ReadFailed = true;
}

template <class Domain>
void ZelPUMKdTreeCovering<Domain>::ReadRecord(ZelMathStream& stream, const char* tag,
                                              const char* file) {
  if (!ZelPUMStream::ReadHeader(stream, tag, file, __LINE__)) {
    FailRead(nullptr, file, __LINE__);
    return;
  }
  const int count = stream.ReadLong("");
  if (stream.IsFailed() || count < 0) {
    FailRead(stream.IsFailed() ? "truncated record" : "damaged record", file, __LINE__);
    return;
  }
  // Each sub-space record is read whole or refused; the loop ends at the first refusal, so a
  // huge count costs no more than the bytes the stream holds.
  for (int i = 0; i < count; ++i) {
    ZelPUMSubSpace* subSpace = ZelPUMSubSpace::CreateSubSpace(stream);
    // A second sub-space with an id already stored is refused. The rejected object is not in the
    // store yet, so it is deleted here.
    if (!subSpace || GetSubSpace(subSpace->id())) {
      delete subSpace;
      FailRead("damaged record", file, __LINE__);
      return;
    }
    Store(subSpace);
  }
  if (!_Tree.Read(stream)) {
    FailRead(nullptr, file, __LINE__);
    return;
  }
  // Read into locals: the members change only once both regions are finite and each non-empty leaf
  // has its sub-space.
  Domain domain, evaluation;
  const bool domainFinite = ZelPUMStream::ReadRegion(stream, domain);
  const bool evaluationFinite = ZelPUMStream::ReadRegion(stream, evaluation);
  if (stream.IsFailed()) {
    FailRead("truncated record", file, __LINE__);
    return;
  }
  if (!domainFinite || !evaluationFinite || !ZelPUMLeavesHaveSubSpaces(_Tree, _SubSpaces)) {
    FailRead("damaged record", file, __LINE__);
    return;
  }
  _Domain = domain;
  _EvaluationDomain = evaluation;
}

// The member templates are defined in this source file, so other files can link only against the
// domain types instantiated here.
template class ZelPUMKdTreeCovering<ZelMathBox>;
template class ZelPUMKdTreeCovering<ZelMathOBB>;
