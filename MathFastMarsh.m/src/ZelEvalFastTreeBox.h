// A node of the multi-level space partition: a box of a contiguous particle range with at most
// two children (the range split at the box's midpoint along its longest axis, balanced so that
// no child is needlessly small), each child's bounds fitted to its particles.
//
// Tree evaluation at x: a box is opened (its children evaluated instead) when its expansion
// would need too high an order at x, when the direct sum over it is cheaper than the expansion,
// or, with an asymptotic kernel, when x lies within R0 of the centre; otherwise it is evaluated
// as a box (expansion or direct sum, see ZelEvalFastBox).
#pragma once

#include <memory>
#include <vector>

#include "ZelEvalFastBox.h"

class ZelFMMFunctionWorkshop;

class ZelEvalFastTreeBox : public ZelEvalFastBox {
 public:
  // Most children of a box (the tree builds two).
  static constexpr int kMaxChildren = 8;

  // A child at position `childIndex` (0..8) of `parent` (null for the root, id 1).
  ZelEvalFastTreeBox(ZelEvalFastTreeBox* parent, int childIndex);
  ~ZelEvalFastTreeBox() override;

  bool HasIndex(int i) const override { return i >= _First && i < _First + _Count; }
  int Evaluate(const ZelMathPoint& x, double& value) const override;

  // Splits the box recursively until its leaves hold at most maxPerLeaf particles (or, with a
  // level limit L != 0, down to level L). -1 when the box already has children, -2 for
  // maxPerLeaf < 1 and L < 1; 0 otherwise.
  int Subdivide(int maxPerLeaf, int levelLimit);
  // Outer expansions of the subtree for the tolerance: leaves from their particles, inner boxes
  // by translating their children's; then the convergence radii. 0; 666 without workshop or
  // when an expansion could not be had (memory, or an interruption requested through the
  // workshop's progress context): the boxes concerned and their ancestors stay without one.
  int ComputeExpansions(ZelFMMFunctionWorkshop* workshop, double tolerance);

  int GetLevel() const { return _Level; }
  ZelEvalFastTreeBox* GetParent() const { return _Parent; }
  int GetChildIndex() const { return _ChildIndex; }
  int GetNbChildren() const { return static_cast<int>(_Children.size()); }
  ZelEvalFastTreeBox* GetChild(int k) const { return _Children[k].get(); }
  // Number of boxes and greatest depth of the subtree.
  int CountBoxes() const;
  int GetDepth() const;

 private:
  // The split position of the range after partitioning and balancing (see Subdivide).
  int SplitRange(int maxPerLeaf);
  int LongestAxis() const;
  void QuickSortRange(int axis, int lo, int hi);
  int AddChild(int first, int count);

  int _Level = 0;
  ZelEvalFastTreeBox* _Parent = nullptr;
  int _ChildIndex = 0;
  std::vector<std::unique_ptr<ZelEvalFastTreeBox>> _Children;
};
