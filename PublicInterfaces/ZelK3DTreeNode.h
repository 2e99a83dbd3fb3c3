// A node of the 3-D k-d tree. Inner nodes cut their range of the index array on one coordinate;
// leaves hold the points of their range. Every node keeps the bounding box of its points.
#pragma once

#include <cstdint>

#include "ZelMathMarshExport.h"

// A closed interval of one coordinate.
struct ZELMATHMARSH_API ZelK3DInterval {
  double lower;
  double upper;
};

class ZELMATHMARSH_API ZelK3DTreeNode {
 public:
  ZelK3DTreeNode() = default;
  // Nodes own their children: a copy clones the whole subtree, destruction frees it.
  ZelK3DTreeNode(const ZelK3DTreeNode& other);
  ZelK3DTreeNode& operator=(const ZelK3DTreeNode& other);
  ZelK3DTreeNode(ZelK3DTreeNode&& other) noexcept;
  ZelK3DTreeNode& operator=(ZelK3DTreeNode&& other) noexcept;
  ~ZelK3DTreeNode();

  // A node is a leaf exactly when it has no child.
  bool IsLeaf() const { return !left && !right; }

  int32_t cut_dim = 0;         // coordinate of the cut (0 in a leaf)
  double cut_val = 0.0;        // middle of the gap between the children (0 in a leaf)
  double cut_val_left = 0.0;   // largest cut coordinate of the left child
  double cut_val_right = 0.0;  // smallest cut coordinate of the right child
  int32_t l = 0;               // first position of the index array covered (inclusive)
  int32_t u = -1;              // last position covered (inclusive)
  ZelK3DInterval box[3] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};  // only the tree's dim are used
  ZelK3DTreeNode* left = nullptr;                                // owned; null when absent
  ZelK3DTreeNode* right = nullptr;                               // owned; null when absent
};
