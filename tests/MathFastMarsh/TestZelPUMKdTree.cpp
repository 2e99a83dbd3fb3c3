// The k-d tree covering: covering and capacity of the leaves against a brute-force recount,
// heap ids, overlaps against the rank the rate gives, the leaf queries against a scan of the
// leaves, the documented edge cases, bad input and the stream record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "TestZelPUMSupport.h"
#include "ZelMathStream.h"
#include "ZelPUMKdTree.h"
#include "ZelTestSupport.h"

namespace {

using ZelPUMTest::UniformPoints;

const ZelMathBox kUnit(0.0, 1.0, 0.0, 1.0, 0.0, 1.0);

int CountIn(const ZelMathBox& box, const std::vector<ZelMathPoint>& points) {
  int n = 0;
  for (const ZelMathPoint& p : points) n += box.IsContaining(p, 0.0) ? 1 : 0;
  return n;
}

// Visits every node with its depth.
void Walk(const ZelPUMKdTreeNode* node, int depth,
          const std::function<void(const ZelPUMKdTreeNode*, int)>& visit) {
  visit(node, depth);
  if (node->GetLower()) Walk(node->GetLower(), depth + 1, visit);
  if (node->GetUpper()) Walk(node->GetUpper(), depth + 1, visit);
}

// The axis along which the two children differ from their parent, -1 if none.
int SplitAxis(const ZelPUMKdTreeNode* node) {
  for (int a = 0; a < 3; ++a)
    if (node->GetLower()->GetBox().GetHigh()[a] != node->GetBox().GetHigh()[a]) return a;
  return -1;
}

std::vector<int> ScanLeaves(const std::map<int, ZelMathBox>& leaves, const ZelMathPoint& p) {
  std::vector<int> ids;
  for (const auto& leaf : leaves)
    if (leaf.second.IsContaining(p, 0.0)) ids.push_back(leaf.first);
  return ids;
}

// Checks what every covering guarantees: each counted point in a leaf, two children per inner
// node with heap ids, children inside their parent differing along one axis, and the overlap
// of the children between 0 (r = 0: exactly 0) and c.
void CheckCovering(const ZelPUMKdTree& tree, const std::vector<ZelMathPoint>& points,
                   const ZelMathBox& domain, double r, double c) {
  ASSERT_NE(nullptr, tree.GetRoot());
  const std::map<int, ZelMathBox> leaves = tree.GetLeaves();
  for (const ZelMathPoint& p : points) {
    if (!domain.IsContaining(p, 0.0)) continue;
    bool found = false;
    for (const auto& leaf : leaves) found = found || leaf.second.IsContaining(p, 0.0);
    ASSERT_TRUE(found) << "a point of the domain is in no leaf";
  }
  int nbLeaves = 0;
  Walk(tree.GetRoot(), 0, [&](const ZelPUMKdTreeNode* node, int depth) {
    EXPECT_LE(depth, ZelPUMKdTree::kMaxDepth);
    if (node->IsLeaf()) {
      ++nbLeaves;
      EXPECT_EQ(1u, leaves.count(node->GetId()));
      return;
    }
    ASSERT_TRUE(node->GetLower() && node->GetUpper());
    EXPECT_EQ(2 * node->GetId() + 1, node->GetLower()->GetId());
    EXPECT_EQ(2 * node->GetId() + 2, node->GetUpper()->GetId());
    const int a = SplitAxis(node);
    ASSERT_GE(a, 0);
    const ZelMathBox& box = node->GetBox();
    const ZelMathBox& lower = node->GetLower()->GetBox();
    const ZelMathBox& upper = node->GetUpper()->GetBox();
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(box.GetLow()[k], lower.GetLow()[k]);
      EXPECT_EQ(box.GetHigh()[k], upper.GetHigh()[k]);
      if (k == a) continue;
      EXPECT_EQ(box.GetHigh()[k], lower.GetHigh()[k]);
      EXPECT_EQ(box.GetLow()[k], upper.GetLow()[k]);
    }
    const double overlap = lower.GetHigh()[a] - upper.GetLow()[a];
    if (r == 0.0) {
      EXPECT_EQ(0.0, overlap);
    } else {
      EXPECT_GT(overlap, 0.0);
      EXPECT_LE(overlap, c * (1 + 1e-12));
    }
    EXPECT_GT(lower.GetHigh()[a], box.GetLow()[a]);
    EXPECT_LT(upper.GetLow()[a], box.GetHigh()[a]);
  });
  EXPECT_EQ(static_cast<int>(leaves.size()), nbLeaves);
}

struct CoveringCase {
  const char* Name;
  int N;
  int M;
  double R;
  double C;
};

void PrintTo(const CoveringCase& c, std::ostream* os) { *os << c.Name; }

class ZelPUMKdTreeCovering : public ::testing::TestWithParam<CoveringCase> {
 protected:
  ZelTraceCapture _Trace;
};

TEST_P(ZelPUMKdTreeCovering, CoversCountsAndQueriesLikeBruteForce) {
  const CoveringCase& k = GetParam();
  ZelTestRng rng;
  const ZelMathBox domain(-2.0, 3.0, 0.0, 1.5, -1.0, 1.0);
  const std::vector<ZelMathPoint> points = UniformPoints(rng, k.N, domain);
  const ZelPUMKdTree tree(k.M, k.R, points, domain, k.C);
  CheckCovering(tree, points, domain, k.R, k.C);
  // Uniform points split along every axis: each leaf of the plain build holds fewer than m.
  if (k.R == 0.0) {
    for (const auto& leaf : tree.GetLeaves()) EXPECT_LT(CountIn(leaf.second, points), k.M);
  }
  // Queries: random points, the input points and the corners of the leaves (on shared faces).
  std::vector<ZelMathPoint> queries = UniformPoints(rng, 200, domain);
  queries.insert(queries.end(), points.begin(), points.begin() + 50);
  for (const auto& leaf : tree.GetLeaves()) {
    queries.push_back(leaf.second.GetLow());
    queries.push_back(leaf.second.GetHigh());
  }
  queries.emplace_back(10.0, 0.0, 0.0);
  // Depth-first order is not the order of the ids: compared as sets.
  const std::map<int, ZelMathBox> leaves = tree.GetLeaves();
  for (const ZelMathPoint& q : queries) {
    std::vector<int> ids = tree.GetLeavesContaining(q);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ScanLeaves(leaves, q), ids);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Builds, ZelPUMKdTreeCovering,
    ::testing::Values(CoveringCase{"plain", 2000, 50, 0.0, 0.0},
                      CoveringCase{"plain_small_boxes", 300, 3, 0.0, 0.0},
                      CoveringCase{"overlap", 2000, 50, 0.1, DBL_MAX},
                      CoveringCase{"overlap_capped", 2000, 50, 0.3, 0.05},
                      CoveringCase{"overlap_half", 300, 30, 0.5, DBL_MAX},
                      CoveringCase{"overlap_wide", 300, 30, 0.7, DBL_MAX}),
    [](const ::testing::TestParamInfo<CoveringCase>& info) { return info.param.Name; });

// The lower child of an overlapping split reaches halfway past the k-th point along the split
// axis, k = round(log2(n/m + 1) m r + n/2); the upper child starts at or before the
// (n-k+1)-th point.
TEST(ZelPUMKdTree, OverlapHoldsTheRankTheRateGives) {
  ZelTraceCapture trace;
  struct Case { int N, M; double R; };
  for (const Case& k : {Case{20, 10, 0.2}, Case{1000, 100, 0.1}, Case{5000, 1000, 0.25}}) {
    ZelTestRng rng;
    const std::vector<ZelMathPoint> points = UniformPoints(rng, k.N, kUnit);
    const ZelPUMKdTree tree(k.M, k.R, points, kUnit, DBL_MAX);
    const ZelPUMKdTreeNode* root = tree.GetRoot();
    ASSERT_FALSE(root->IsLeaf());
    const int rank = static_cast<int>(
        std::round(std::log2(static_cast<double>(k.N) / k.M + 1.0) * k.M * k.R + 0.5 * k.N));
    EXPECT_EQ(rank, CountIn(root->GetLower()->GetBox(), points)) << k.N;
    const int upper = CountIn(root->GetUpper()->GetBox(), points);
    EXPECT_TRUE(upper == rank || upper == rank + 1) << upper << " vs " << rank;
  }
}

TEST(ZelPUMKdTree, EdgeCasesOfTheSplits) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  // Fewer than m points: the root alone, id 0 with the domain box.
  std::vector<ZelMathPoint> points = UniformPoints(rng, 9, kUnit);
  {
    const ZelPUMKdTree tree(10, 0.0, points, kUnit, 0.0);
    const std::map<int, ZelMathBox> leaves = tree.GetLeaves();
    ASSERT_EQ(1u, leaves.size());
    EXPECT_EQ(kUnit, leaves.at(0));
  }
  // Exactly m points: split into ids 1 and 2; the shared plane belongs to both, lower first.
  points.push_back(ZelMathPoint(0.5, 0.5, 0.5));
  {
    const ZelPUMKdTree tree(10, 0.0, points, kUnit, 0.0);
    const std::map<int, ZelMathBox> leaves = tree.GetLeaves();
    ASSERT_EQ(2u, leaves.size());
    const double mid = leaves.at(1).GetHigh()[0];
    EXPECT_EQ(mid, leaves.at(2).GetLow()[0]);
    EXPECT_EQ((std::vector<int>{1, 2}), tree.GetLeavesContaining(ZelMathPoint(mid, 0.3, 0.7)));
  }
  // 12 points and m = 7: the lower half keeps 6 points (leaf 1), the upper half 7 (the median
  // point belongs to both), so node 2 splits into ids 5 and 6.
  {
    const ZelPUMKdTree tree(7, 0.0, UniformPoints(rng, 12, kUnit), kUnit, 0.0);
    std::vector<int> ids;
    for (const auto& leaf : tree.GetLeaves()) ids.push_back(leaf.first);
    EXPECT_EQ((std::vector<int>{1, 5, 6}), ids);
  }
}

TEST(ZelPUMKdTree, AxisOrderFollowsTheExtents) {
  ZelTraceCapture trace;
  struct Case { ZelMathBox Box; int Axis; };
  const Case cases[] = {{ZelMathBox(0, 1, 0, 1, 0, 1), 0},
                        {ZelMathBox(0, 1, 0, 2, 0, 2), 1},
                        {ZelMathBox(0, 2, 0, 1, 0, 2), 0},
                        {ZelMathBox(0, 1, 0, 1, 0, 1.5), 2},
                        {ZelMathBox(0, 1e-7, 0, 2e-6, 0, 1e-6), 0}};  // all below 1e-5: ties
  for (const Case& k : cases) {
    ZelTestRng rng;
    const std::vector<ZelMathPoint> points = UniformPoints(rng, 40, k.Box);
    const ZelPUMKdTree tree(30, 0.0, points, k.Box, 0.0);
    ASSERT_FALSE(tree.GetRoot()->IsLeaf());
    EXPECT_EQ(k.Axis, SplitAxis(tree.GetRoot()));
  }
}

TEST(ZelPUMKdTree, OverlapOfHalfRateAndItsNarrowing) {
  ZelTestRng rng;
  const std::vector<ZelMathPoint> points = UniformPoints(rng, 30, ZelMathBox(0.2, 0.8, 0, 1, 0, 1));
  double first = 2.0, last = -2.0;
  for (const ZelMathPoint& p : points) {
    first = std::min(first, p.GetX());
    last = std::max(last, p.GetX());
  }
  {
    // r = 0.5 and n = m: k = n, the halves overlap over the whole spread of the points.
    ZelTraceCapture trace;
    const ZelPUMKdTree tree(30, 0.5, points, kUnit, DBL_MAX);
    const ZelPUMKdTreeNode* root = tree.GetRoot();
    ASSERT_FALSE(root->IsLeaf());
    EXPECT_EQ(last, root->GetLower()->GetBox().GetHigh()[0]);
    EXPECT_EQ(first, root->GetUpper()->GetBox().GetLow()[0]);
  }
  {
    // The same overlap capped at c = 0.1: exactly c around its middle, with the trace.
    ZelTraceCapture trace;
    const ZelPUMKdTree tree(30, 0.5, points, kUnit, 0.1);
    const ZelPUMKdTreeNode* root = tree.GetRoot();
    const double hi = root->GetLower()->GetBox().GetHigh()[0];
    const double lo = root->GetUpper()->GetBox().GetLow()[0];
    EXPECT_NEAR(0.1, hi - lo, 1e-15);
    EXPECT_NEAR(0.5 * (first + last), 0.5 * (hi + lo), 1e-15);
    EXPECT_TRUE(trace.Contains("[0, 1] become [0, " + ZelFormatDouble(hi) + "] and [" +
                               ZelFormatDouble(lo) + ", 1]\n"));
  }
}

TEST(ZelPUMKdTree, BadInputIsReportedAndRefused) {
  ZelTestRng rng;
  std::vector<ZelMathPoint> points = UniformPoints(rng, 100, kUnit);
  {
    // Points outside the domain: one trace each, never counted.
    std::vector<ZelMathPoint> some = UniformPoints(rng, 9, kUnit);
    some.emplace_back(2.0, 0.5, 0.5);
    some.emplace_back(0.5, -1.0, 0.5);
    ZelTraceCapture trace;
    const ZelPUMKdTree tree(10, 0.0, some, kUnit, 0.0);
    EXPECT_EQ(1u, tree.GetLeaves().size());
    const std::string text = trace.Text();
    std::size_t count = 0;
    for (std::size_t at = text.find("One point is not contained is the given domain\n");
         at != std::string::npos; at = text.find("One point is not", at + 1))
      ++count;
    EXPECT_EQ(2u, count);
  }
  {
    ZelTraceCapture trace;
    const ZelPUMKdTree tree(10, -0.1, points, kUnit, 1.0);
    EXPECT_TRUE(trace.Contains("Overlapping rate not possible\n"));
    EXPECT_EQ(1u, tree.GetLeaves().size());
  }
  {
    // c <= 0: a trace, then no cap on the overlap.
    ZelTraceCapture trace;
    const ZelPUMKdTree tree(10, 0.3, points, kUnit, 0.0);
    EXPECT_TRUE(trace.Contains("Not possible to set max covering to 0.\n"));
    CheckCovering(tree, points, kUnit, 0.3, DBL_MAX);
    EXPECT_GT(tree.GetLeaves().size(), 1u);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Refused { int M; ZelMathBox Domain; bool NanPoint; const char* Message; };
  const Refused refused[] = {
      {0, kUnit, false, "Maximum number of points per box below 1"},
      {10, ZelMathBox(0, nan, 0, 1, 0, 1), false, "Domain box not finite"},
      {10, kUnit, true, "Point with a coordinate that is not finite"}};
  for (const Refused& k : refused) {
    std::vector<ZelMathPoint> input = points;
    if (k.NanPoint) input[17] = ZelMathPoint(0.5, nan, 0.5);
    ZelTraceCapture trace;
    const ZelPUMKdTree tree(k.M, 0.1, input, k.Domain, 1.0);
    EXPECT_TRUE(trace.Contains(k.Message)) << trace.Text();
    ASSERT_NE(nullptr, tree.GetRoot());
    EXPECT_TRUE(tree.GetRoot()->IsLeaf());
  }
}

// Points on a plane, on a line or all at one place: the axis order falls back to the axes that
// split, recursion ends, and every point stays covered.
TEST(ZelPUMKdTree, DegeneratePointSetsEndAndStayCovered) {
  ZelTestRng rng;
  std::vector<std::vector<ZelMathPoint>> sets(3);
  for (int i = 0; i < 400; ++i) {
    const double u = rng.Uniform(), v = rng.Uniform();
    sets[0].emplace_back(u, v, 0.5);
    sets[1].emplace_back(u, 0.25, 0.75);
    sets[2].emplace_back(0.3, 0.3, 0.3);
  }
  for (const double r : {0.0, 0.1, 0.6}) {
    for (std::size_t s = 0; s < sets.size(); ++s) {
      ZelTraceCapture trace;
      const ZelPUMKdTree tree(20, r, sets[s], kUnit, DBL_MAX);
      CheckCovering(tree, sets[s], kUnit, r, DBL_MAX);
      // Within the node budget of the covering.
      EXPECT_LE(tree.GetLeaves().size(), 64u * (400 / 20 + 1) + 1024) << "set " << s << " r " << r;
    }
  }
}

// Coincident points under a wide rate: the fallback split narrows the box around them level
// after level. The depth stops at 30 with a report instead of overflowing the ids.
TEST(ZelPUMKdTree, DepthLimitIsReportedNotOverflowed) {
  const std::vector<ZelMathPoint> points(5, ZelMathPoint(0.3, 0.3, 0.3));
  ZelTraceCapture trace;
  const ZelPUMKdTree tree(2, 0.6, points, kUnit, DBL_MAX);
  EXPECT_TRUE(trace.Contains("Covering depth limit of 30 levels reached")) << trace.Text();
  int deepest = 0;
  Walk(tree.GetRoot(), 0, [&](const ZelPUMKdTreeNode* node, int depth) {
    deepest = std::max(deepest, depth);
    EXPECT_GE(node->GetId(), 0);
  });
  EXPECT_EQ(ZelPUMKdTree::kMaxDepth, deepest);
  CheckCovering(tree, points, kUnit, 0.6, DBL_MAX);
}

TEST(ZelPUMKdTree, CopiesAreDeep) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const std::vector<ZelMathPoint> points = UniformPoints(rng, 300, kUnit);
  ZelPUMKdTree* tree = new ZelPUMKdTree(20, 0.1, points, kUnit, DBL_MAX);
  const std::map<int, ZelMathBox> leaves = tree->GetLeaves();
  ZelPUMKdTree copy(*tree);
  ZelPUMKdTree assigned;
  assigned = *tree;
  EXPECT_NE(tree->GetRoot(), copy.GetRoot());
  delete tree;
  EXPECT_EQ(leaves, copy.GetLeaves());
  EXPECT_EQ(leaves, assigned.GetLeaves());
}

TEST(ZelPUMKdTree, EmptyTreeReportsOnQueries) {
  ZelTraceCapture trace;
  const ZelPUMKdTree tree;
  EXPECT_TRUE(tree.GetLeaves().empty());
  EXPECT_TRUE(tree.GetLeavesContaining(ZelMathPoint()).empty());
  EXPECT_EQ("Problem : no root node\nProblem : no root node\n", trace.Text());
}

// ---- Stream record ----------------------------------------------------------------------------

TEST(ZelPUMKdTreeRecord, RoundTripIsExactAndRewritesTheSameBytes) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const std::vector<ZelMathPoint> points = UniformPoints(rng, 500, kUnit);
  const ZelPUMKdTree tree(25, 0.2, points, kUnit, DBL_MAX);
  ZelMathMemoryStream s(1712, false);
  ASSERT_EQ(0, tree.Stream(s));
  ASSERT_TRUE(s.Reset());
  const ZelPUMKdTree back(s);
  EXPECT_FALSE(back.IsReadFailed());
  EXPECT_EQ(0, s.GetRemainingBytes());
  EXPECT_EQ(tree.GetLeaves(), back.GetLeaves());
  std::vector<int> a, b;
  Walk(tree.GetRoot(), 0, [&](const ZelPUMKdTreeNode* n, int) { a.push_back(n->GetId()); });
  Walk(back.GetRoot(), 0, [&](const ZelPUMKdTreeNode* n, int) { b.push_back(n->GetId()); });
  EXPECT_EQ(a, b);
  ZelMathMemoryStream again(1712, false);
  back.Stream(again);
  EXPECT_EQ(ZelPUMTest::DataOf(s), ZelPUMTest::DataOf(again));
}

TEST(ZelPUMKdTreeRecord, LayoutOfALeaf) {
  const ZelPUMKdTree tree(10, 0.0, {}, ZelMathBox(1, 2, 3, 4, 5, 6), 0.0);
  ZelMathMemoryStream s(1712, false);
  tree.Stream(s);
  s.Reset();
  std::unique_ptr<char[]> tag(s.ReadString(""));
  EXPECT_STREQ("Streaming KdTree", tag.get());
  EXPECT_EQ(0, s.ReadLong(""));
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) EXPECT_EQ(v, s.ReadDouble(""));
  EXPECT_FALSE(s.ReadBoolean(""));
  EXPECT_EQ(0, s.GetRemainingBytes());
}

TEST(ZelPUMKdTreeRecord, DamagedRecordsLeaveAnEmptyTreeWithAReport) {
  ZelTestRng rng;
  ZelTraceCapture trace;
  const ZelPUMKdTree tree(10, 0.1, UniformPoints(rng, 60, kUnit), kUnit, DBL_MAX);
  ZelMathMemoryStream s(1712, false);
  tree.Stream(s);
  const std::vector<unsigned char> data = ZelPUMTest::DataOf(s);
  for (std::size_t size = 0; size < data.size(); ++size) {
    ZelMathMemoryStream cut = ZelPUMTest::Truncated(data, size);
    trace.Take();
    const ZelPUMKdTree back(cut);
    EXPECT_TRUE(back.IsReadFailed()) << size;
    EXPECT_EQ(nullptr, back.GetRoot());
    EXPECT_TRUE(trace.Contains("ERROR")) << size;
  }
  {
    ZelMathMemoryStream wrong(1712, false);
    wrong.WriteString("Streaming KdTre", "");
    wrong.Reset();
    trace.Take();
    const ZelPUMKdTree back(wrong);
    EXPECT_TRUE(back.IsReadFailed());
    EXPECT_TRUE(trace.Contains("bad header"));
  }
  {
    // Deeper than any built tree: refused before the recursion goes on.
    ZelMathMemoryStream deep(1712, false);
    deep.WriteString("Streaming KdTree", "");
    for (int level = 0; level < 40; ++level) {
      deep.WriteLong(0, "");
      for (int i = 0; i < 6; ++i) deep.WriteDouble(i % 2, "");
      deep.WriteBoolean(true, "");
    }
    deep.Reset();
    trace.Take();
    const ZelPUMKdTree back(deep);
    EXPECT_TRUE(back.IsReadFailed());
    EXPECT_TRUE(trace.Contains("deeper than 30 levels"));
  }
  {
    // A tree without root writes an empty leaf, read back as a tree that contains nothing.
    const ZelPUMKdTree empty;
    ZelMathMemoryStream out(1712, false);
    empty.Stream(out);
    out.Reset();
    trace.Take();
    const ZelPUMKdTree back(out);
    EXPECT_FALSE(back.IsReadFailed());
    EXPECT_TRUE(trace.Contains("There is a problem\n"));
    EXPECT_TRUE(back.GetLeavesContaining(ZelMathPoint()).empty());
  }
}

}  // namespace
