// The k-d tree covering of a partition-of-unity geometry.
//
// A binary tree of axis-aligned boxes built over points by recursive splitting until every leaf
// box holds fewer points than a given maximum m. With an overlapping rate r = 0 the two halves
// of a split share their cutting plane; with r > 0 each half reaches past the cut into its
// sibling so that neighbouring leaves overlap, by at most the maximum covering width c.
//
// Ids follow the heap numbering: the root is 0 and the children of node i are 2i+1 (lower half
// of the split axis) and 2i+2 (upper half). A 32-bit id limits the depth to 30 levels: a node
// at depth 30 is never split (a report says how many such nodes kept m points or more). High
// overlapping rates can make splits that peel only a few points off a node while both halves
// keep the rest; a budget of 64 (n/m + 1) + 1024 nodes keeps such a covering finite (the nodes
// past it stay leaves, with a report).
//
// The count of a box is the number of points it contains (ZelMathBox::IsContaining with
// tolerance 0, boundary included). Points outside the domain box are reported and never
// counted. Construction keeps, for the node being split, the points it contains sorted along
// each of the three axes; a child's points are filtered from its parent's (a child's box lies
// in its parent's), so building costs O(n log n) for n points and a covering of bounded overlap.
//
// Stream record (every typed write with the label ""):
//   String "Streaming KdTree"; then, when the root exists, the root's node record:
//   Long id; six Doubles xmin, xmax, ymin, ymax, zmin, zmax; Boolean "has children", and when
//   true the lower child's record then the upper child's.
#pragma once

#include <map>
#include <vector>

#include "ZelMathBox.h"
#include "ZelMathPoint.h"

class ZelMathStream;

class ZelPUMKdTreeNode {
 public:
  ZelPUMKdTreeNode(int id, const ZelMathBox& box) : _Id(id), _Box(box) {}
  // Deep copy of the subtree.
  ZelPUMKdTreeNode(const ZelPUMKdTreeNode& other);
  ZelPUMKdTreeNode& operator=(const ZelPUMKdTreeNode&) = delete;
  ~ZelPUMKdTreeNode();

  int GetId() const { return _Id; }
  const ZelMathBox& GetBox() const { return _Box; }
  const ZelPUMKdTreeNode* GetLower() const { return _Lower; }
  const ZelPUMKdTreeNode* GetUpper() const { return _Upper; }
  bool IsLeaf() const { return !_Lower && !_Upper; }

 private:
  friend class ZelPUMKdTree;

  int _Id;
  ZelMathBox _Box;
  ZelPUMKdTreeNode* _Lower = nullptr;  // owned
  ZelPUMKdTreeNode* _Upper = nullptr;  // owned
};

class ZelPUMKdTree {
 public:
  // Deepest level a node may have: its children would need ids above 2^31 - 1.
  static constexpr int kMaxDepth = 30;

  // The empty tree (no root).
  ZelPUMKdTree() = default;
  // Builds the covering of `domain` with at most m - 1 points per leaf (when splitting allows),
  // overlapping rate r and maximum covering width c (used when r > 0; c <= 0 means no cap after
  // a trace). r < 0 leaves the root alone after a trace. Refused, leaving the root alone after a
  // report: m < 1, a domain box with a non-finite bound, a point with a non-finite coordinate
  // (the splits need ordered coordinates).
  ZelPUMKdTree(int m, double r, const std::vector<ZelMathPoint>& points, const ZelMathBox& domain,
               double c);
  // Reads a record written by Stream. A record that cannot be read leaves the empty tree after
  // a report (IsReadFailed()).
  explicit ZelPUMKdTree(ZelMathStream& stream);
  ZelPUMKdTree(const ZelPUMKdTree& other);
  ZelPUMKdTree& operator=(const ZelPUMKdTree& other);
  ZelPUMKdTree(ZelPUMKdTree&& other) noexcept;
  ZelPUMKdTree& operator=(ZelPUMKdTree&& other) noexcept;
  ~ZelPUMKdTree();

  const ZelPUMKdTreeNode* GetRoot() const { return _Root; }
  // Leaf id to leaf box, for every leaf.
  std::map<int, ZelMathBox> GetLeaves() const;
  // Ids of the leaves whose box contains p (tolerance 0), depth first, lower before upper.
  std::vector<int> GetLeavesContaining(const ZelMathPoint& p) const;

  // Writes the record; returns 0. A tree without root writes a leaf record with id 0 and an
  // empty box, which reads back as a tree that contains no point.
  int Stream(ZelMathStream& stream) const;
  // Replaces this tree by the record read from `stream`; false (empty tree, report) when the
  // record cannot be read: missing or wrong header, truncated record, more than kMaxDepth
  // levels.
  bool Read(ZelMathStream& stream);
  bool IsReadFailed() const { return _ReadFailed; }

 private:
  struct Builder;

  static ZelPUMKdTreeNode* ReadNode(ZelMathStream& stream, int depth);
  void Clear();

  ZelPUMKdTreeNode* _Root = nullptr;  // owned
  bool _ReadFailed = false;
};
