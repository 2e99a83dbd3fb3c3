// What the two k-d tree covering geometries share: the maximum number of points per box m, a
// domain and an evaluation domain of one box type (ZelMathBox for the axis-aligned covering,
// ZelMathOBB for the oriented one), the tree whose leaves are the covering boxes, the building
// of the sub-spaces from those leaves, the sub-problem query and the random points (both in the
// tree's frame), and the stream record, which differs between the two only by its tag and the
// way a domain box is written (ZelPUMStreamUtilities.h). Each covering adds its construction,
// the depth of its band and its copy.
//
// Stream record (labels ""): String tag; Long number of sub-spaces; each sub-space's record in
// increasing id; the tree's record; the domain and the evaluation domain. m is not stored.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "ZelMathBox.h"
#include "ZelMathOBB.h"
#include "ZelPUMKdTree.h"
#include "ZelPUMMarshGeometry.h"

class ZelPUMSubSpace;

// The frame a covering's tree is built in: world coordinates for an axis-aligned domain, the
// own coordinates of an oriented domain box.
namespace ZelPUMTreeFrame {

inline ZelMathPoint FromWorld(const ZelMathBox&, const ZelMathPoint& p) {
  return p;
}
inline ZelMathPoint FromWorld(const ZelMathOBB& frame, const ZelMathPoint& p) {
  return frame.XYZtoUVW(p);
}
inline ZelMathPoint ToWorld(const ZelMathBox&, const ZelMathPoint& q) {
  return q;
}
inline ZelMathPoint ToWorld(const ZelMathOBB& frame, const ZelMathPoint& q) {
  return frame.UVWtoXYZ(q);
}
// `box` as an axis-aligned box of the frame: for an oriented box, the box centred on the own
// coordinates of its centre with its half-extents.
inline ZelMathBox BoxOf(const ZelMathBox&, const ZelMathBox& box) {
  return box;
}
ZelMathBox BoxOf(const ZelMathOBB& frame, const ZelMathOBB& box);

}  // namespace ZelPUMTreeFrame

template <class Domain>
class ZelPUMKdTreeCovering : public ZelPUMMarshGeometry {
 public:
  // The tree's leaves containing p (in the tree's frame), then -1 when the complement contains
  // p.
  std::vector<int> whichSubProblemsId(const ZelMathVector& p) const override;
  // Uniform over the domain box in the tree's frame (x, y, z in this order, low + (high - low)
  // rand()/32767.0), taken back to world coordinates.
  ZelMathPoint RandomPoint() const override;
  // True when every sub-space is streamable.
  bool isStreamable() const override;
  // The evaluation domain contains p (tolerance 0).
  bool IsInDomain(const ZelMathPoint& p) const override;
  int MaxPointsPerBox() const override;

  // m for a geometry read from a stream (the record does not hold it).
  void SetMaxPointsPerBox(double m) { _M = m; }
  const Domain& GetDomain() const { return _Domain; }
  const Domain& GetEvaluationDomain() const { return _EvaluationDomain; }
  const ZelPUMKdTree& GetTree() const { return _Tree; }
  bool IsReadFailed() const { return _ReadFailed; }

 protected:
  ZelPUMKdTreeCovering() = default;
  // The evaluation domain starts as a copy of the domain; the derived class inflates it.
  ZelPUMKdTreeCovering(double m, const Domain& domain)
      : _M(m), _Domain(domain), _EvaluationDomain(domain) {}
  ZelPUMKdTreeCovering(const ZelPUMKdTreeCovering& other) = default;
  ~ZelPUMKdTreeCovering() override = default;

  // Replaces the sub-spaces by leaf(id, box) for each leaf of the tree, in increasing id, after
  // the trace "Our covering contains <n> <what> of various sizes"; with more than one leaf and
  // withComplement, the complement() sub-space (id -1) is added.
  void BuildSubSpaces(bool withComplement, const char* what,
                      const std::function<ZelPUMSubSpace*(int, const ZelMathBox&)>& leaf,
                      const std::function<ZelPUMSubSpace*()>& complement);
  // Composes the record under `tag` apart and writes it only whole: 0, or the code of the
  // failure (reported with `file`).
  int StreamRecord(ZelMathStream& stream, const char* tag, const char* file) const;
  // Reads a record written by StreamRecord under `tag`. A record that cannot be read leaves an
  // empty geometry after a report with `file` (IsReadFailed()).
  void ReadRecord(ZelMathStream& stream, const char* tag, const char* file);

  double _M = 0.0;
  Domain _Domain;
  Domain _EvaluationDomain;
  ZelPUMKdTree _Tree;
  bool _ReadFailed = false;

 private:
  void FailRead(const char* why, const char* file, int line);
};

extern template class ZelPUMKdTreeCovering<ZelMathBox>;
extern template class ZelPUMKdTreeCovering<ZelMathOBB>;

// A draw of the C library's rand() in 0 .. 32767, the range the random points are scaled by
// (rand() % 32768: the draw itself where RAND_MAX is 32767, its low 15 bits where RAND_MAX is
// larger, as with glibc, which would otherwise scatter the points far outside the domain).
int ZelPUMRand();
// x, y, z drawn in this order, each low + (high - low) ZelPUMRand()/32767.0 over `box`.
ZelMathPoint ZelPUMRandomPointIn(const ZelMathBox& box);
// The integer part of m as a box capacity: 0 below 1 or for NaN, capped at INT_MAX.
int ZelPUMCapacity(double m);
// True when every leaf of `tree` with a non-empty box names a covering box of `subSpaces`: the
// evaluation looks the ids the tree gives up in the sub-spaces, so a record where they disagree
// is damaged.
bool ZelPUMLeavesHaveSubSpaces(const ZelPUMKdTree& tree,
                               const std::map<int, ZelPUMSubSpace*>& subSpaces);
