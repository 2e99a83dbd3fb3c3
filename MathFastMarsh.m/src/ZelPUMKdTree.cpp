// The k-d tree covering: construction (plain and overlapping builds), leaf queries, deep copy
// and stream record.
#include "ZelPUMKdTree.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelPUMStreamUtilities.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMKdTree";

namespace {

const char* const kTag = "Streaming KdTree";
const char kAxisName[3] = {'x', 'y', 'z'};
// Extents below this count as this when the axis order of a node is chosen.
const double kMinExtent = 1e-5;

// round() with halves away from zero, as an int; false when the value is not a rank that a
// list of n points has (below 1, above n, or not finite).
bool RankOf(double value, int n, int& rank) {
  const double r = std::round(value);
  if (!(r >= 1.0) || !(r <= static_cast<double>(n))) return false;
  rank = static_cast<int>(r);
  return true;
}

bool IsFinite(const ZelMathPoint& p) {
  return std::isfinite(p.GetX()) && std::isfinite(p.GetY()) && std::isfinite(p.GetZ());
}

}  // namespace

// ---- Nodes ------------------------------------------------------------------------------------

ZelPUMKdTreeNode::ZelPUMKdTreeNode(const ZelPUMKdTreeNode& other)
    : _Id(other._Id), _Box(other._Box) {
  if (other._Lower) _Lower = new ZelPUMKdTreeNode(*other._Lower);
  if (other._Upper) _Upper = new ZelPUMKdTreeNode(*other._Upper);
}

ZelPUMKdTreeNode::~ZelPUMKdTreeNode() {
  delete _Lower;
  delete _Upper;
}

// ---- Construction -----------------------------------------------------------------------------

// State of one construction. Each node receives copies of the points its box contains, sorted
// along x, y and z (walked in place, without indirection); its children's copies are filtered
// from them.
struct ZelPUMKdTree::Builder {
  using Copy = std::vector<ZelMathPoint>;
  using Lists = Copy[3];

  int M;
  double R;
  double C;
  bool Overlapping;
  int NodesAtDepthLimit = 0;

  // Axis order of a box: the largest extent first, ties to the earlier axis.
  static void AxisOrder(const ZelMathBox& box, int order[3]) {
    double d[3];
    for (int a = 0; a < 3; ++a)
      d[a] = std::max(kMinExtent, box.GetHigh()[a] - box.GetLow()[a]);
    int first = 2;
    if (d[0] >= d[1] && d[0] >= d[2])
      first = 0;
    else if (d[1] >= d[2])
      first = 1;
    int second = first == 0 ? 1 : 0;
    int third = 3 - first - second;
    if (d[third] > d[second]) std::swap(second, third);
    order[0] = first;
    order[1] = second;
    order[2] = third;
  }

  // Median split along `axis`: the cut at the k-th point, k = round(n/2).
  bool MedianSplit(const ZelMathBox& box, const Copy& sorted, int axis,
                   double& lo, double& hi) const {
    const double low = box.GetLow()[axis];
    const double high = box.GetHigh()[axis];
    const int n = static_cast<int>(sorted.size());
    int k = 0;
    if (!RankOf(0.5 * n, n, k)) return false;
    const double mid = sorted[k - 1][axis];
    const char a = kAxisName[axis];
    if (mid == low) {
      ZelNuvOutput::GetOut() << "Pathological cases " << a << "Mid == " << a
                             << "Low with " << a << "Mid = " << mid << "\n";
      if (mid == high)
        ZelNuvOutput::GetOut() << "Pathological cases " << a << "Mid == " << a
                               << "High with " << a << "Mid = " << mid << "\n";
      return false;
    }
    if (mid == high) {
      ZelNuvOutput::GetOut() << "Pathological cases " << a << "Mid == " << a
                             << "High with " << a << "Mid = " << mid << "\n";
      return false;
    }
    lo = hi = mid;
    return true;
  }

  // Narrows an overlap [lo, hi] wider than c to c around its middle.
  void Narrow(double low, double high, double& lo, double& hi) const {
    if (!(hi - lo > C)) return;
    const double q = 0.5 * (lo + hi);
    hi = q + 0.5 * C;
    lo = q - 0.5 * C;
    ZelNuvOutput::GetOut() << "[" << low << ", " << high << "] become [" << low << ", " << hi
                           << "] and [" << lo << ", " << high << "]"
                           << "\n";
  }

  // Overlapping split along `axis`: the lower half reaches halfway past the k-th point to the
  // next larger coordinate, the upper half starts halfway between the (n-k+1)-th point and the
  // value the running maximum held before its last increase.
  bool OverlappingSplit(const ZelMathBox& box, const Copy& sorted, int axis,
                        double& lo, double& hi) const {
    const double low = box.GetLow()[axis];
    const double high = box.GetHigh()[axis];
    const int n = static_cast<int>(sorted.size());
    int k = 0;
    const double rank = std::log2(static_cast<double>(n) / M + 1.0) * (M * R) + 0.5 * n;
    if (!RankOf(rank, n, k)) return false;
    double maxSoFar = 0.0, previous = 0.0;
    bool hiMoved = false;
    for (int j = 1; j <= n; ++j) {
      const double x = sorted[j - 1][axis];
      if (j == 1) maxSoFar = previous = x;
      if (j == k) {
        hi = x;
      } else if (j > k && x > hi && !hiMoved) {
        hi = 0.5 * (hi + x);
        hiMoved = true;
      }
      if (j == n - k + 1) lo = 0.5 * (x + previous);
      if (x > maxSoFar) {
        previous = maxSoFar;
        maxSoFar = x;
      }
    }
    if (lo >= hi && R > 0.5) return false;
    const double e = (high - low) * 1e-4;
    if (low + e >= hi || lo >= high - e || e > hi - lo || low + e >= lo || hi >= high - e)
      return false;
    Narrow(low, high, lo, hi);
    return true;
  }

  // Mixed split along `axis`, the fallback: each cut is the mean of a cut at the rate r of the
  // extent and of the cut at the k-th point, k = round(n r). Halves that would leave a gap
  // between them (lo >= hi, which any rate up to 0.5 gives for spread points) or reach out of
  // the node's box are refused: every point must stay in a leaf.
  bool MixedSplit(const ZelMathBox& box, const Copy& sorted, int axis, double& lo,
                  double& hi) const {
    const double low = box.GetLow()[axis];
    const double high = box.GetHigh()[axis];
    const int n = static_cast<int>(sorted.size());
    int k = 0;
    if (!RankOf(n * R, n, k)) return false;
    const double a = sorted[k - 1][axis];
    const double b = sorted[n - k][axis];
    hi = 0.5 * ((high - low) * R + low + a);
    lo = 0.5 * (high - (high - low) * R + b);
    if (lo >= hi || lo <= low || hi >= high) {
      ZelNuvOutput::GetOut() << "Pathologic cases happen in GeomMixed!!"
                             << "\n";
      return false;
    }
    Narrow(low, high, lo, hi);
    return true;
  }

  // The points of `parent` whose coordinate along `axis` lies in [lo, hi]; a child's box is its
  // parent's with one bound moved inward, so this is the child's containment test.
  void Filter(const Lists& parent, int axis, double lo, double hi, Lists& child) const {
    for (int a = 0; a < 3; ++a) {
      child[a].clear();
      child[a].reserve(parent[a].size());
      for (const ZelMathPoint& p : parent[a]) {
        const double x = p[axis];
        if (x >= lo && x <= hi) child[a].push_back(p);
      }
    }
  }

  // Finds the split of a node: the axis (-1 when none) and the children's bounds on it.
  int Split(const ZelPUMKdTreeNode* node, const Lists& points, double& lo, double& hi) const {
    const ZelMathBox& box = node->_Box;
    int order[3];
    AxisOrder(box, order);
    for (int i = 0; i < 3; ++i) {
      const int a = order[i];
      const bool ok = Overlapping ? OverlappingSplit(box, points[a], a, lo, hi)
                                  : MedianSplit(box, points[a], a, lo, hi);
      if (ok) return a;
    }
    if (Overlapping && MixedSplit(box, points[order[0]], order[0], lo, hi)) return order[0];
    if (!Overlapping)
      ZelNuvOutput::GetOut() << "Error : we didn't succeed in splitting domain"
                             << "\n";
    return -1;
  }

  struct Pending {
    ZelPUMKdTreeNode* Node;
    int Depth;
    Lists Points;
  };

  // Builds level by level. The ids depend only on the shape, so the tree is the one a
  // depth-first recursion gives; building by levels makes the node budget (below) stop a
  // runaway covering evenly instead of along one branch.
  void Build(ZelPUMKdTreeNode* root, Lists& rootPoints) {
    std::deque<Pending> queue;
    queue.push_back(Pending{root, 0, {}});
    for (int a = 0; a < 3; ++a) queue.back().Points[a].swap(rootPoints[a]);
    long long nodes = 1;
    while (!queue.empty()) {
      Pending current = std::move(queue.front());
      queue.pop_front();
      ZelPUMKdTreeNode* node = current.Node;
      if (static_cast<int>(current.Points[0].size()) < M) continue;
      if (current.Depth >= kMaxDepth) {
        ++NodesAtDepthLimit;
        continue;
      }
      double lo = 0.0, hi = 0.0;
      const int axis = Split(node, current.Points, lo, hi);
      if (axis < 0) continue;
      if (nodes + 2 > NodeBudget) {
        ++NodesOverBudget;
        continue;
      }
      nodes += 2;
      const ZelMathBox& box = node->_Box;
      ZelMathPoint lowerHigh = box.GetHigh();
      lowerHigh[axis] = hi;
      ZelMathPoint upperLow = box.GetLow();
      upperLow[axis] = lo;
      node->_Lower = new ZelPUMKdTreeNode(2 * node->_Id + 1, ZelMathBox(box.GetLow(), lowerHigh));
      node->_Upper = new ZelPUMKdTreeNode(2 * node->_Id + 2, ZelMathBox(upperLow, box.GetHigh()));
      queue.push_back(Pending{node->_Lower, current.Depth + 1, {}});
      Filter(current.Points, axis, box.GetLow()[axis], hi, queue.back().Points);
      queue.push_back(Pending{node->_Upper, current.Depth + 1, {}});
      Filter(current.Points, axis, lo, box.GetHigh()[axis], queue.back().Points);
    }
  }

  // Most nodes a covering may have. A healthy covering has a few times n/m leaves; high
  // overlapping rates (about 0.3 and more) can make splits that peel only a few points off
  // nodes of about m points while both halves keep the rest, which doubles the nodes at every
  // level. The budget keeps such a covering finite; nodes past it stay leaves, with a report.
  long long NodeBudget = 0;
  int NodesOverBudget = 0;
};

ZelPUMKdTree::ZelPUMKdTree(int m, double r, const std::vector<ZelMathPoint>& points,
                           const ZelMathBox& domain, double c) {
  // The root node holds the whole domain.
  _Root = new ZelPUMKdTreeNode(0, domain);
  // Refusals: none of these inputs has a covering, and unordered coordinates would break the
  // sorted copies and the splits.
  double bounds[6];
  domain.GetExtremities(bounds);
  if (!ZelPUMStream::AllFinite(bounds, 6)) {
    ZelMathErrorMessg("Domain box not finite: no covering built", 1, kFile, __LINE__);
    return;
  }
  if (m < 1) {
    ZelMathErrorMessg("Maximum number of points per box below 1: no covering built", 1, kFile,
                      __LINE__);
    return;
  }
  for (const ZelMathPoint& p : points) {
    if (!IsFinite(p)) {
      ZelMathErrorMessg("Point with a coordinate that is not finite: no covering built", 1,
                        kFile, __LINE__);
      return;
    }
  }
  // The points the domain contains, copied and sorted along each axis; the others are
  // reported.
  Builder builder{m, r, c, r > 0.0};
  Builder::Lists lists;
  lists[0].reserve(points.size());
  for (const ZelMathPoint& p : points) {
    if (domain.IsContaining(p, 0.0))
      lists[0].push_back(p);
    else
      ZelNuvOutput::GetOut() << "One point is not contained is the given domain"
                             << "\n";
  }
  lists[1] = lists[0];
  lists[2] = lists[0];
  for (int a = 0; a < 3; ++a)
    std::sort(lists[a].begin(), lists[a].end(),
              [a](const ZelMathPoint& p, const ZelMathPoint& q) { return p[a] < q[a]; });
  // 4 to 6.
  if (r > 0.0) {
    if (c <= 0.0) {
      ZelNuvOutput::GetOut() << "Not possible to set max covering to 0."
                             << "\n";
      builder.C = std::numeric_limits<double>::max();
    }
  } else if (!(r == 0.0)) {
    ZelNuvOutput::GetOut() << "Overlapping rate not possible"
                           << "\n";
    return;
  }
  builder.NodeBudget = 64 * (static_cast<long long>(points.size()) / m + 1) + 1024;
  builder.Build(_Root, lists);
  if (builder.NodesOverBudget > 0) {
    const std::string message = "Covering stopped at " + std::to_string(builder.NodeBudget) +
                                " boxes (overlapping rate too high for these points): " +
                                std::to_string(builder.NodesOverBudget) +
                                " boxes keep m points or more";
    ZelMathErrorMessg(message.c_str(), 1, kFile, __LINE__);
  }
  if (builder.NodesAtDepthLimit > 0) {
    const std::string message = "Covering depth limit of 30 levels reached: " +
                                std::to_string(builder.NodesAtDepthLimit) +
                                " boxes keep m points or more";
    ZelMathErrorMessg(message.c_str(), 1, kFile, __LINE__);
  }
}

ZelPUMKdTree::ZelPUMKdTree(const ZelPUMKdTree& other) {
  if (other._Root) _Root = new ZelPUMKdTreeNode(*other._Root);
}

ZelPUMKdTree& ZelPUMKdTree::operator=(const ZelPUMKdTree& other) {
  if (this != &other) {
    ZelPUMKdTreeNode* copy = other._Root ? new ZelPUMKdTreeNode(*other._Root) : nullptr;
    Clear();
    _Root = copy;
    _ReadFailed = other._ReadFailed;
  }
  return *this;
}

ZelPUMKdTree::ZelPUMKdTree(ZelPUMKdTree&& other) noexcept
    : _Root(other._Root), _ReadFailed(other._ReadFailed) {
  other._Root = nullptr;
}

ZelPUMKdTree& ZelPUMKdTree::operator=(ZelPUMKdTree&& other) noexcept {
  if (this != &other) {
    Clear();
    _Root = other._Root;
    _ReadFailed = other._ReadFailed;
    other._Root = nullptr;
  }
  return *this;
}

ZelPUMKdTree::~ZelPUMKdTree() {
  Clear();
}

void ZelPUMKdTree::Clear() {
  delete _Root;
  _Root = nullptr;
}

// ---- Leaves -----------------------------------------------------------------------------------

namespace {

void CollectLeaves(const ZelPUMKdTreeNode* node, std::map<int, ZelMathBox>& leaves) {
  if (node->IsLeaf()) {
    leaves[node->GetId()] = node->GetBox();
    return;
  }
  if (node->GetLower()) CollectLeaves(node->GetLower(), leaves);
  if (node->GetUpper()) CollectLeaves(node->GetUpper(), leaves);
}

// The box test of ZelMathBox::IsContaining with tolerance 0, inlined for the descent (an empty
// box, a NaN bound included, contains nothing: every comparison with NaN fails).
inline bool Contains(const ZelMathBox& box, const ZelMathPoint& p) {
  const ZelMathPoint& low = box.GetLow();
  const ZelMathPoint& high = box.GetHigh();
  return p.GetX() >= low.GetX() && p.GetX() <= high.GetX() && p.GetY() >= low.GetY() &&
         p.GetY() <= high.GetY() && p.GetZ() >= low.GetZ() && p.GetZ() <= high.GetZ();
}

// Depth first, lower child before upper child, without recursion. Built and read trees are at
// most kMaxDepth deep, so the stack holds at most kMaxDepth + 2 nodes.
void CollectContaining(const ZelPUMKdTreeNode* root, const ZelMathPoint& p,
                       std::vector<int>& ids) {
  const ZelPUMKdTreeNode* stack[2 * (ZelPUMKdTree::kMaxDepth + 2)];
  int top = 0;
  stack[top++] = root;
  while (top > 0) {
    const ZelPUMKdTreeNode* node = stack[--top];
    if (!Contains(node->GetBox(), p)) continue;
    if (node->IsLeaf()) {
      ids.push_back(node->GetId());
      continue;
    }
    if (node->GetUpper()) stack[top++] = node->GetUpper();
    if (node->GetLower()) stack[top++] = node->GetLower();
  }
}

}  // namespace

std::map<int, ZelMathBox> ZelPUMKdTree::GetLeaves() const {
  std::map<int, ZelMathBox> leaves;
  if (!_Root) {
    ZelNuvOutput::GetOut() << "Problem : no root node"
                           << "\n";
    return leaves;
  }
  CollectLeaves(_Root, leaves);
  return leaves;
}

std::vector<int> ZelPUMKdTree::GetLeavesContaining(const ZelMathPoint& p) const {
  std::vector<int> ids;
  if (!_Root) {
    ZelNuvOutput::GetOut() << "Problem : no root node"
                           << "\n";
    return ids;
  }
  ids.reserve(8);  // a point lies in a few leaves: one allocation
  CollectContaining(_Root, p, ids);
  return ids;
}

// ---- Stream record ----------------------------------------------------------------------------

namespace {

void WriteNode(ZelMathStream& stream, const ZelPUMKdTreeNode& node) {
  stream.WriteLong(node.GetId(), "");
  ZelPUMStream::WriteBox(stream, node.GetBox());
  if (!node.GetLower()) {
    stream.WriteBoolean(false, "");
    return;
  }
  if (!node.GetUpper()) {
    ZelNuvOutput::GetOut() << "We have a left but no right child"
                           << "\n";
    return;
  }
  stream.WriteBoolean(true, "");
  WriteNode(stream, *node.GetLower());
  WriteNode(stream, *node.GetUpper());
}

}  // namespace

int ZelPUMKdTree::Stream(ZelMathStream& stream) const {
  stream.WriteString(kTag, "");
  if (_Root) {
    WriteNode(stream, *_Root);
  } else {
    const ZelPUMKdTreeNode empty(0, ZelMathBox());
    WriteNode(stream, empty);
  }
  return 0;
}

// Reads one node record and its subtree; null when the stream fails or the subtree is deeper
// than a built tree can be (the report names the cause).
ZelPUMKdTreeNode* ZelPUMKdTree::ReadNode(ZelMathStream& stream, int depth) {
  const int id = stream.ReadLong("");
  const ZelMathBox box = ZelPUMStream::ReadBox(stream);
  const bool hasChildren = stream.ReadBoolean("");
  if (stream.IsFailed()) {
    ZelMathErrorMessg("truncated record", 1, kFile, __LINE__);
    return nullptr;
  }
  if (box.IsEmpty())
    ZelNuvOutput::GetOut() << "There is a problem"
                           << "\n";
  ZelPUMKdTreeNode* node = new (std::nothrow) ZelPUMKdTreeNode(id, box);
  if (!node) {
    ZelNuvOutput::GetOut() << "Very big problem"
                           << "\n";
    return nullptr;
  }
  if (!hasChildren) return node;
  if (depth >= kMaxDepth) {
    ZelMathErrorMessg("tree record deeper than 30 levels", 1, kFile, __LINE__);
    delete node;
    return nullptr;
  }
  node->_Lower = ReadNode(stream, depth + 1);
  if (node->_Lower) node->_Upper = ReadNode(stream, depth + 1);
  if (!node->_Upper) {
    delete node;
    return nullptr;
  }
  return node;
}

bool ZelPUMKdTree::Read(ZelMathStream& stream) {
  Clear();
  _ReadFailed = true;
  if (!ZelPUMStream::ReadHeader(stream, kTag, kFile, __LINE__)) return false;
  _Root = ReadNode(stream, 0);
  _ReadFailed = _Root == nullptr;
  return !_ReadFailed;
}

ZelPUMKdTree::ZelPUMKdTree(ZelMathStream& stream) {
  Read(stream);
}
