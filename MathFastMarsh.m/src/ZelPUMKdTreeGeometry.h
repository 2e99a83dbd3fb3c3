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
#include "ZelPUMKdTree.h"
#include "ZelPUMMarshGeometry.h"

class ZelPUMKdTreeGeometry : public ZelPUMMarshGeometry {
 public:
  ZelPUMKdTreeGeometry(double m, double r, const std::vector<ZelMathPoint>& points,
                       const ZelMathBox& domain, bool withComplement, double c);
  // Reads a record written by Stream; a record that cannot be read leaves an empty geometry
  // after a report (IsReadFailed()).
  explicit ZelPUMKdTreeGeometry(ZelMathStream& stream);
  ZelPUMKdTreeGeometry(const ZelPUMKdTreeGeometry& other) = default;

  // The tree's leaves containing p, then -1 when the complement contains p.
  std::vector<int> whichSubProblemsId(const ZelMathVector& p) const override;
  void Clone(ZelPUMMarshGeometry*& out) const override;
  // True when every sub-space is streamable.
  bool isStreamable() const override;
  // The record is composed apart and written only whole: 0, or the code of the failure.
  int Stream(ZelMathStream& stream) const override;
  double BorderDepth() const override;
  // Uniform over the domain box: x, y, z in this order, low + (high - low) rand()/32767.0.
  ZelMathPoint RandomPoint() const override;
  // The evaluation domain contains p (tolerance 0).
  bool IsInDomain(const ZelMathPoint& p) const override;
  int MaxPointsPerBox() const override;

  // m for a geometry read from a stream (the record does not hold it).
  void SetMaxPointsPerBox(double m) { _M = m; }
  const ZelMathBox& GetDomain() const { return _Domain; }
  const ZelMathBox& GetEvaluationDomain() const { return _EvaluationDomain; }
  const ZelPUMKdTree& GetTree() const { return _Tree; }
  bool IsReadFailed() const { return _ReadFailed; }

 protected:
  ~ZelPUMKdTreeGeometry() override = default;

 private:
  void BuildSubSpaces(bool withComplement);
  void FailRead(const char* why, int line);

  double _M = 0.0;
  ZelMathBox _Domain;
  ZelMathBox _EvaluationDomain;
  ZelPUMKdTree _Tree;
  bool _ReadFailed = false;
};

// A draw of the C library's rand() in 0 .. 32767, the range the random points are scaled by
// (rand() % 32768: the draw itself where RAND_MAX is 32767, its low 15 bits where RAND_MAX is
// larger, as with glibc, which would otherwise scatter the points far outside the domain).
int ZelPUMRand();
// The integer part of m as a box capacity: 0 below 1 or for NaN, capped at INT_MAX.
int ZelPUMCapacity(double m);
// True when every leaf of `tree` with a non-empty box names a covering box of `subSpaces`: the
// evaluation looks the ids the tree gives up in the sub-spaces, so a record where they disagree
// is damaged.
bool ZelPUMLeavesHaveSubSpaces(const ZelPUMKdTree& tree,
                               const std::map<int, ZelPUMSubSpace*>& subSpaces);
