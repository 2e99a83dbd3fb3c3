/*
 * Gives a tree node value semantics over the two children it owns. Copying clones the whole
 * subtree, moving hands it over, and destroying a node frees everything below it. Cloning and
 * destruction recurse through the children, so their stack use grows with the depth of the tree.
 */
#include "ZelK3DTreeNode.h"

#include <memory>
#include <utility>

ZelK3DTreeNode::ZelK3DTreeNode(const ZelK3DTreeNode& other)
    : cut_dim(other.cut_dim),
      cut_val(other.cut_val),
      cut_val_left(other.cut_val_left),
      cut_val_right(other.cut_val_right),
      l(other.l),
      u(other.u) {
  for (int d = 0; d < 3; ++d) box[d] = other.box[d];
  // Hold the left clone until the right one exists, so that a failed allocation leaks nothing.
  std::unique_ptr<ZelK3DTreeNode> leftCopy(other.left ? new ZelK3DTreeNode(*other.left) : nullptr);
  right = other.right ? new ZelK3DTreeNode(*other.right) : nullptr;
  left = leftCopy.release();
}

ZelK3DTreeNode& ZelK3DTreeNode::operator=(const ZelK3DTreeNode& other) {
  if (this != &other) {
    // The clone is complete before this node changes, so a failed allocation leaves the node as it
    // was, and `other` may even be one of its own descendants.
    ZelK3DTreeNode copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ZelK3DTreeNode::ZelK3DTreeNode(ZelK3DTreeNode&& other) noexcept
    : cut_dim(other.cut_dim),
      cut_val(other.cut_val),
      cut_val_left(other.cut_val_left),
      cut_val_right(other.cut_val_right),
      l(other.l),
      u(other.u),
      left(other.left),
      right(other.right) {
  for (int d = 0; d < 3; ++d) box[d] = other.box[d];
  other.left = nullptr;
  other.right = nullptr;
}

ZelK3DTreeNode& ZelK3DTreeNode::operator=(ZelK3DTreeNode&& other) noexcept {
  if (this == &other) return *this;
  // Take the other's subtree before freeing ours: `other` may itself lie in our subtree.
  ZelK3DTreeNode* oldLeft = left;
  ZelK3DTreeNode* oldRight = right;
  cut_dim = other.cut_dim;
  cut_val = other.cut_val;
  cut_val_left = other.cut_val_left;
  cut_val_right = other.cut_val_right;
  l = other.l;
  u = other.u;
  for (int d = 0; d < 3; ++d) box[d] = other.box[d];
  left = other.left;
  right = other.right;
  // Both pointers must be cleared before the deletes: freeing the old children can destroy
  // `other`, whose destructor would otherwise free the subtree just taken over.
  other.left = nullptr;
  other.right = nullptr;
  delete oldLeft;
  delete oldRight;
  return *this;
}

ZelK3DTreeNode::~ZelK3DTreeNode() {
  delete left;
  delete right;
}
