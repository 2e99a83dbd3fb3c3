// The 3-D k-d tree: every query against a brute-force oracle on several kinds of point sets,
// the structure of the tree, the heap operations of the result vector, the boundary cases of
// the cut and the radius, and deep copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ZelK3DTree.h"
#include "ZelTestSupport.h"

namespace {

using PointArray = ZelK3DTree::PointArray;
using Point = ZelK3DTree::Point;

// ---------------------------------------------------------------------------------------------
// Oracle
// ---------------------------------------------------------------------------------------------

// Squared distance accumulated over the first dim coordinates in order, as the tree does, so
// that distances compare exactly.
double D2(const Point& p, const double* q, int dim) {
  double s = 0.0;
  for (int d = 0; d < dim; ++d) s += (p[d] - q[d]) * (p[d] - q[d]);
  return s;
}

struct Filter {
  int center = -1;
  int correltime = 0;
  std::vector<int> exclusion;

  bool Skips(int k) const {
    if (center >= 0 && std::abs(k - center) < correltime) return true;
    return std::find(exclusion.begin(), exclusion.end(), k) != exclusion.end();
  }
};

std::vector<double> BruteNearest(const PointArray& pts, const double* q, int dim, int nn,
                                 const Filter& f) {
  std::vector<double> d;
  for (int k = 0; k < static_cast<int>(pts.size()); ++k) {
    if (!f.Skips(k)) d.push_back(D2(pts[k], q, dim));
  }
  std::sort(d.begin(), d.end());
  if (static_cast<int>(d.size()) > nn) d.resize(nn);
  return d;
}

std::vector<int> BruteBall(const PointArray& pts, const double* q, int dim, double r2,
                           const Filter& f) {
  std::vector<int> in;
  for (int k = 0; k < static_cast<int>(pts.size()); ++k) {
    if (!f.Skips(k) && D2(pts[k], q, dim) <= r2) in.push_back(k);
  }
  return in;
}

std::vector<double> Distances(const ZelK3DTreeResultVector& r) {
  std::vector<double> d;
  for (const auto& e : r) d.push_back(e.dis);
  std::sort(d.begin(), d.end());
  return d;
}

std::vector<int> Indices(const ZelK3DTreeResultVector& r) {
  std::vector<int> i;
  for (const auto& e : r) i.push_back(e.idx);
  std::sort(i.begin(), i.end());
  return i;
}

bool IsMaxHeap(const ZelK3DTreeResultVector& r) {
  for (size_t p = 1; p < r.size(); ++p) {
    if (r[(p - 1) / 2].dis < r[p].dis) return false;
  }
  return true;
}

bool IsSorted(const ZelK3DTreeResultVector& r) {
  return std::is_sorted(
      r.begin(), r.end(),
      [](const ZelK3DTreeResult& a, const ZelK3DTreeResult& b) { return a.dis < b.dis; });
}

// Every entry names a distinct point that the filter keeps, with its exact distance.
::testing::AssertionResult EntriesAreSound(const ZelK3DTreeResultVector& r, const PointArray& pts,
                                           const double* q, int dim, const Filter& f) {
  std::set<int> seen;
  for (const auto& e : r) {
    if (e.idx < 0 || e.idx >= static_cast<int>(pts.size()))
      return ::testing::AssertionFailure() << "index " << e.idx << " out of range";
    if (!seen.insert(e.idx).second)
      return ::testing::AssertionFailure() << "index " << e.idx << " twice";
    if (f.Skips(e.idx)) return ::testing::AssertionFailure() << "index " << e.idx << " skipped";
    if (e.dis != D2(pts[e.idx], q, dim))
      return ::testing::AssertionFailure() << "wrong distance for " << e.idx;
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// Point sets
// ---------------------------------------------------------------------------------------------

enum class Kind { Uniform, Clustered, Duplicates, Grid, Planar, Identical };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Uniform:
      return "Uniform";
    case Kind::Clustered:
      return "Clustered";
    case Kind::Duplicates:
      return "Duplicates";
    case Kind::Grid:
      return "Grid";
    case Kind::Planar:
      return "Planar";
    case Kind::Identical:
      return "Identical";
  }
  return "";
}

PointArray MakePoints(Kind kind, int n, ZelTestRng& rng) {
  PointArray pts(n);
  switch (kind) {
    case Kind::Uniform:
      for (auto& p : pts) p = {rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1)};
      break;
    case Kind::Clustered: {
      // A few tight Gaussian clusters of different widths, far apart.
      std::vector<Point> centres(5);
      for (auto& c : centres) c = {rng.Uniform(-10, 10), rng.Uniform(-10, 10), rng.Uniform(-1, 1)};
      for (int i = 0; i < n; ++i) {
        const Point& c = centres[i % centres.size()];
        const double s = 0.001 * (1 + i % 5) * (1 + i % 5);
        pts[i] = {c[0] + rng.Normal(0, s), c[1] + rng.Normal(0, s), c[2] + rng.Normal(0, s)};
      }
      break;
    }
    case Kind::Duplicates: {
      // Few sites, each repeated many times: long runs of coinciding points.
      std::vector<Point> sites(std::max(1, n / 40));
      for (auto& s : sites) s = {rng.Uniform(0, 1), rng.Uniform(0, 1), rng.Uniform(0, 1)};
      for (auto& p : pts) p = sites[rng.Int(0, static_cast<int>(sites.size()) - 1)];
      break;
    }
    case Kind::Grid:
      // Integer lattice: many equal distances.
      for (auto& p : pts) p = {double(rng.Int(0, 6)), double(rng.Int(0, 6)), double(rng.Int(0, 3))};
      break;
    case Kind::Planar:
      // No spread at all in z, little in y.
      for (auto& p : pts) p = {rng.Uniform(0, 4), rng.Uniform(0, 0.01), 0.5};
      break;
    case Kind::Identical:
      for (auto& p : pts) p = {0.25, -3.0, 7.5};
      break;
  }
  return pts;
}

// ---------------------------------------------------------------------------------------------
// Structure
// ---------------------------------------------------------------------------------------------

// Checks the invariants of a subtree and returns the number of nodes with one child.
int CheckNode(const ZelK3DTreeNode* node, const PointArray& pts, const std::vector<int>& ind,
              int dim) {
  EXPECT_LE(node->l, node->u);
  // The box is exactly the spread of the node's points.
  for (int d = 0; d < dim; ++d) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int i = node->l; i <= node->u; ++i) {
      lo = std::min(lo, pts[ind[i]][d]);
      hi = std::max(hi, pts[ind[i]][d]);
    }
    EXPECT_EQ(node->box[d].lower, lo) << "dimension " << d;
    EXPECT_EQ(node->box[d].upper, hi) << "dimension " << d;
  }
  if (node->IsLeaf()) {
    if (node->u - node->l > 12) {
      // A larger leaf only holds coinciding points.
      for (int i = node->l; i <= node->u; ++i) {
        for (int d = 0; d < dim; ++d) EXPECT_EQ(pts[ind[i]][d], pts[ind[node->l]][d]);
      }
    }
    EXPECT_EQ(node->cut_dim, 0);
    EXPECT_EQ(node->cut_val, 0.0);
    return 0;
  }
  const int c = node->cut_dim;
  EXPECT_GE(c, 0);
  EXPECT_LT(c, dim);
  const ZelK3DTreeNode* left = node->left;
  const ZelK3DTreeNode* right = node->right;
  int oneChild = 0;
  if (left && right) {
    EXPECT_EQ(left->l, node->l);
    EXPECT_EQ(right->u, node->u);
    EXPECT_EQ(left->u + 1, right->l);
    EXPECT_EQ(node->cut_val_left, left->box[c].upper);
    EXPECT_EQ(node->cut_val_right, right->box[c].lower);
    EXPECT_LT(node->cut_val_left, node->cut_val_right);  // the cut separates the children
    EXPECT_EQ(node->cut_val, 0.5 * (node->cut_val_left + node->cut_val_right));
  } else {
    oneChild = 1;
    const ZelK3DTreeNode* only = left ? left : right;
    EXPECT_EQ(only->l, node->l);
    EXPECT_EQ(only->u, node->u);
    // The cut sits on the child's face towards the empty side.
    const double face = left ? only->box[c].upper : only->box[c].lower;
    EXPECT_EQ(node->cut_val, face);
    EXPECT_EQ(node->cut_val_left, face);
    EXPECT_EQ(node->cut_val_right, face);
  }
  if (left) oneChild += CheckNode(left, pts, ind, dim);
  if (right) oneChild += CheckNode(right, pts, ind, dim);
  return oneChild;
}

int CheckTree(const ZelK3DTree& tree, const PointArray& pts) {
  const int n = static_cast<int>(pts.size());
  EXPECT_EQ(tree.GetN(), n);
  std::vector<int> ind(tree.GetIndices().begin(), tree.GetIndices().end());
  std::vector<int> sorted = ind;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i) << "the index array is no permutation";
  if (tree.IsRearranged()) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(tree.GetSearchPoints()[i], pts[ind[i]]);
  } else {
    EXPECT_EQ(tree.GetSearchPoints(), pts.data());
  }
  if (n == 0) {
    EXPECT_EQ(tree.GetRoot(), nullptr);
    return 0;
  }
  EXPECT_EQ(tree.GetRoot()->l, 0);
  EXPECT_EQ(tree.GetRoot()->u, n - 1);
  return CheckNode(tree.GetRoot(), pts, ind, tree.GetDim());
}

// ---------------------------------------------------------------------------------------------
// Every query against brute force
// ---------------------------------------------------------------------------------------------

struct SetCase {
  Kind kind;
  int n;
  int dim;
};

void PrintTo(const SetCase& c, std::ostream* os) {
  *os << KindName(c.kind) << " n=" << c.n << " dim=" << c.dim;
}

class K3DTreeOracle : public ::testing::TestWithParam<std::tuple<SetCase, bool>> {
 protected:
  void SetUp() override {
    const SetCase& c = std::get<0>(GetParam());
    _Pts = MakePoints(c.kind, c.n, _Rng);
    _Dim = c.dim;
    testing::internal::CaptureStdout();
    _Tree = std::make_unique<ZelK3DTree>(_Pts, std::get<1>(GetParam()), c.dim);
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 12; ++i) {
      // Queries inside and around the points, some exactly on a point.
      std::vector<double> q = {_Rng.Uniform(-2, 2), _Rng.Uniform(-2, 2), _Rng.Uniform(-2, 2)};
      if (!_Pts.empty() && i % 3 == 0) {
        const Point& p = _Pts[_Rng.Int(0, c.n - 1)];
        q = {p[0], p[1], p[2]};
      } else if (!_Pts.empty() && i % 3 == 1) {
        const Point& p = _Pts[_Rng.Int(0, c.n - 1)];
        q = {p[0] + _Rng.Normal(0, 0.01), p[1] + _Rng.Normal(0, 0.01), p[2]};
      }
      _Queries.push_back(q);
    }
  }

  std::vector<int> Centres() {
    std::vector<int> c;
    if (_Pts.empty()) return c;
    c = {0, static_cast<int>(_Pts.size()) - 1};
    for (int i = 0; i < 6; ++i) c.push_back(_Rng.Int(0, static_cast<int>(_Pts.size()) - 1));
    return c;
  }

  // Radii: the exact distance of the k-th nearest point (boundary points included) and one
  // drawn at random.
  std::vector<double> Radii(const double* q) {
    std::vector<double> r = {_Rng.Uniform(0, 0.5)};
    const std::vector<double> d = BruteNearest(_Pts, q, _Dim, 20, Filter());
    for (size_t k : {0, 6, 19}) {
      if (k < d.size()) r.push_back(d[k]);
    }
    return r;
  }

  ZelTestRng _Rng;
  PointArray _Pts;
  int _Dim = 3;
  std::unique_ptr<ZelK3DTree> _Tree;
  std::vector<std::vector<double>> _Queries;
};

TEST_P(K3DTreeOracle, StructureHoldsItsInvariants) {
  CheckTree(*_Tree, _Pts);
}

TEST_P(K3DTreeOracle, NearestMatchesBruteForce) {
  const int n = static_cast<int>(_Pts.size());
  ZelK3DTreeResultVector res;
  for (const auto& q : _Queries) {
    for (int nn : {1, 5, 13, 14, n + 3}) {
      _Tree->n_nearest(q, nn, res);
      EXPECT_EQ(Distances(res), BruteNearest(_Pts, q.data(), _Dim, nn, Filter())) << "nn " << nn;
      EXPECT_TRUE(EntriesAreSound(res, _Pts, q.data(), _Dim, Filter()));
      EXPECT_TRUE(IsMaxHeap(res));
    }
  }
}

TEST_P(K3DTreeOracle, NearestAroundPointHonoursWindowAndExclusions) {
  const int n = static_cast<int>(_Pts.size());
  ZelK3DTreeResultVector res;
  for (int centre : Centres()) {
    const double* q = _Pts[centre].data();
    for (int correltime : {-1, 0, 1, 4}) {
      for (int nn : {1, 7, n + 1}) {
        Filter f{centre, correltime, {}};
        _Tree->n_nearest_around_point(centre, correltime, nn, res);
        EXPECT_EQ(Distances(res), BruteNearest(_Pts, q, _Dim, nn, f));
        EXPECT_TRUE(EntriesAreSound(res, _Pts, q, _Dim, f));

        // Exclusions: unsorted, with repeats and indices outside the set.
        for (int i = 0; i < 5; ++i) f.exclusion.push_back(_Rng.Int(0, n - 1));
        f.exclusion.push_back(f.exclusion.front());
        f.exclusion.push_back(n + 10);
        f.exclusion.push_back(-4);
        _Tree->n_nearest_around_point_exclusion_list(centre, correltime, nn, res, &f.exclusion);
        EXPECT_EQ(Distances(res), BruteNearest(_Pts, q, _Dim, nn, f));
        EXPECT_TRUE(EntriesAreSound(res, _Pts, q, _Dim, f));
      }
    }
  }
}

TEST_P(K3DTreeOracle, RadiusQueriesAndCountsMatchBruteForce) {
  ZelK3DTreeResultVector res;
  for (const auto& q : _Queries) {
    for (double r2 : Radii(q.data())) {
      const std::vector<int> expected = BruteBall(_Pts, q.data(), _Dim, r2, Filter());
      _Tree->r_nearest(q, r2, res);
      EXPECT_EQ(Indices(res), expected) << "r2 " << r2;
      EXPECT_TRUE(EntriesAreSound(res, _Pts, q.data(), _Dim, Filter()));
      EXPECT_EQ(_Tree->r_count(q, r2), static_cast<int>(expected.size())) << "r2 " << r2;
    }
  }
  for (int centre : Centres()) {
    const double* q = _Pts[centre].data();
    for (int correltime : {0, 1, 3, 200}) {
      const Filter f{centre, correltime, {}};
      for (double r2 : Radii(q)) {
        const std::vector<int> expected = BruteBall(_Pts, q, _Dim, r2, f);
        _Tree->r_nearest_around_point(centre, correltime, r2, res);
        EXPECT_EQ(Indices(res), expected) << "correltime " << correltime << " r2 " << r2;
        EXPECT_EQ(_Tree->r_count_around_point(centre, correltime, r2),
                  static_cast<int>(expected.size()))
            << "correltime " << correltime << " r2 " << r2;
      }
    }
  }
}

TEST_P(K3DTreeOracle, SortedResultsComeInIncreasingDistance) {
  _Tree->sort_results = true;
  ZelK3DTreeResultVector res;
  const auto& q = _Queries.front();
  _Tree->n_nearest(q, 9, res);
  EXPECT_TRUE(IsSorted(res));
  _Tree->r_nearest(q, 0.3, res);
  EXPECT_TRUE(IsSorted(res));
  if (!_Pts.empty()) {
    _Tree->n_nearest_around_point(0, 1, 9, res);
    EXPECT_TRUE(IsSorted(res));
    _Tree->r_nearest_around_point(0, 1, 0.3, res);
    EXPECT_TRUE(IsSorted(res));
  }
}

TEST_P(K3DTreeOracle, BruteForceListsEveryPointSorted) {
  ZelK3DTreeResultVector res;
  const auto& q = _Queries.back();
  _Tree->n_nearest_brute_force(q, 1, res);  // nn is no limit
  EXPECT_EQ(res.size(), _Pts.size());
  EXPECT_TRUE(IsSorted(res));
  EXPECT_TRUE(EntriesAreSound(res, _Pts, q.data(), _Dim, Filter()));
}

// The plain and the rearranged tree over the same points give the same answers.
TEST_P(K3DTreeOracle, RearrangedAndPlainTreesAgree) {
  testing::internal::CaptureStdout();
  const ZelK3DTree other(_Pts, !_Tree->IsRearranged(), _Dim);
  testing::internal::GetCapturedStdout();
  ZelK3DTreeResultVector a, b;
  std::vector<int> exclusion = {1, 2, 3, 5, 8, 13};
  for (const auto& q : _Queries) {
    _Tree->n_nearest(q, 6, a);
    other.n_nearest(q, 6, b);
    EXPECT_EQ(Distances(a), Distances(b));
    _Tree->r_nearest(q, 0.2, a);
    other.r_nearest(q, 0.2, b);
    EXPECT_EQ(Indices(a), Indices(b));
  }
  for (int centre : Centres()) {
    _Tree->n_nearest_around_point_exclusion_list(centre, 2, 6, a, &exclusion);
    other.n_nearest_around_point_exclusion_list(centre, 2, 6, b, &exclusion);
    EXPECT_EQ(Distances(a), Distances(b));
    EXPECT_EQ(_Tree->r_count_around_point(centre, 2, 0.2),
              other.r_count_around_point(centre, 2, 0.2));
  }
}

std::string CaseName(const ::testing::TestParamInfo<K3DTreeOracle::ParamType>& info) {
  const SetCase& c = std::get<0>(info.param);
  return std::string(KindName(c.kind)) + "_" + std::to_string(c.n) + "_dim" +
         std::to_string(c.dim) + (std::get<1>(info.param) ? "_rearranged" : "_plain");
}

const SetCase kSets[] = {
    {Kind::Uniform, 0, 3},     {Kind::Uniform, 1, 3},     {Kind::Uniform, 13, 3},
    {Kind::Uniform, 14, 3},    {Kind::Uniform, 700, 3},   {Kind::Uniform, 300, 2},
    {Kind::Uniform, 200, 1},   {Kind::Clustered, 900, 3}, {Kind::Duplicates, 600, 3},
    {Kind::Duplicates, 60, 3}, {Kind::Grid, 500, 3},      {Kind::Grid, 400, 2},
    {Kind::Planar, 400, 3},    {Kind::Identical, 40, 3},
};

INSTANTIATE_TEST_SUITE_P(Sets, K3DTreeOracle,
                         ::testing::Combine(::testing::ValuesIn(kSets), ::testing::Bool()),
                         CaseName);

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

// On the trace output, never on standard output (which a caller's data may be using).
TEST(K3DTree, RearrangingAnnouncesItselfOnTheTraceOutput) {
  const PointArray pts = {{0, 0, 0}, {1, 1, 1}};
  ZelTraceCapture trace;
  testing::internal::CaptureStdout();
  const ZelK3DTree plain(pts, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(trace.Take(), "");
  testing::internal::CaptureStdout();
  const ZelK3DTree rearranged(pts, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(trace.Take(), "rearranging\n");
}

TEST(K3DTree, DimensionOutsideOneToThreeMeansThree) {
  const PointArray pts = {{0, 0, 0}};
  const struct {
    int given;
    int used;
  } cases[] = {{-1, 3}, {0, 3}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {100, 3}};
  for (const auto& c : cases) EXPECT_EQ(ZelK3DTree(pts, false, c.given).GetDim(), c.used);
}

TEST(K3DTree, LowerDimensionIgnoresTheOtherCoordinates) {
  const PointArray pts = {{1, 2, 100}, {1, 2, -50}, {1, 3, 0}};
  const ZelK3DTree tree(pts, false, 2);
  ZelK3DTreeResultVector res;
  tree.r_nearest({1, 2, 0}, 0.0, res);
  EXPECT_EQ(Indices(res), (std::vector<int>{0, 1}));
  EXPECT_EQ(tree.r_count({1, 2}, 1.0), 3);  // two coordinates suffice
}

// A range of more than 13 coinciding points cannot be cut and becomes one leaf, also when it
// sits among other points.
TEST(K3DTree, CoincidingPointsFormOneLeaf) {
  PointArray pts(40, Point{0.5, 0.5, 0.5});
  for (int i = 0; i < 10; ++i) pts.push_back({double(i), 3.0 * i, -1.0 * i});
  const ZelK3DTree tree(pts);
  CheckTree(tree, pts);
  // Find the leaf holding the coinciding points.
  std::vector<const ZelK3DTreeNode*> stack = {tree.GetRoot()};
  int biggest = 0;
  while (!stack.empty()) {
    const ZelK3DTreeNode* n = stack.back();
    stack.pop_back();
    if (n->IsLeaf()) biggest = std::max(biggest, n->u - n->l + 1);
    if (n->left) stack.push_back(n->left);
    if (n->right) stack.push_back(n->right);
  }
  EXPECT_EQ(biggest, 40);
  ZelK3DTreeResultVector res;
  tree.n_nearest({0.5, 0.5, 0.5}, 45, res);
  EXPECT_EQ(std::count_if(res.begin(), res.end(), [](auto& r) { return r.dis == 0.0; }), 40);
}

// Each point lies at distance 0 from itself: a radius-0 query around it returns it.
void ExpectEveryPointFindsItself(const PointArray& pts) {
  for (bool rearrange : {false, true}) {
    testing::internal::CaptureStdout();
    const ZelK3DTree tree(pts, rearrange);
    testing::internal::GetCapturedStdout();
    CheckTree(tree, pts);
    ZelK3DTreeResultVector res;
    for (int k = 0; k < static_cast<int>(pts.size()); ++k) {
      tree.r_nearest_around_point(k, 0, 0.0, res);
      EXPECT_EQ(Indices(res), BruteBall(pts, pts[k].data(), 3, 0.0, Filter())) << "point " << k;
      tree.n_nearest_around_point(k, 0, 1, res);
      ASSERT_EQ(res.size(), 1u);
      EXPECT_EQ(res[0].dis, 0.0);
    }
  }
}

// Values one unit in the last place apart whose computed mean is not below the largest:
// cutting at the mean leaves one side empty on an interval computed at this very node. The
// range must still be cut (or kept), not rebuilt forever.
TEST(K3DTree, MeanRoundedOntoTheLargestValueStillCuts) {
  PointArray pts(13, Point{0.1, 0.0, 0.0});
  pts.push_back({std::nextafter(0.1, 0.0), 0.0, 0.0});
  ExpectEveryPointFindsItself(pts);
  PointArray below(13, Point{0.13, 0.0, 0.0});  // here the mean falls below the smallest
  below.push_back({std::nextafter(0.13, 1.0), 0.0, 0.0});
  ExpectEveryPointFindsItself(below);
}

// An inherited interval can make a node cut a range whose points all lie on one side: the node
// keeps one child. When that child is the right one, the cut must sit on its lower face, else
// a query on that face measures its distance to the upper face and misses the points.
TEST(K3DTree, SingleChildNodesKeepEveryPointReachable) {
  PointArray pts;
  for (int i = 0; i <= 20; ++i) pts.push_back({0.0, 0.25 * i, 0.0});  // wide in y
  // Far in x, flat in y: the y interval copied from the root is far too wide for them, and
  // their computed mean in y lies below all of them.
  for (int i = 0; i < 13; ++i) pts.push_back({10.0, 0.13, 0.0});
  pts.push_back({10.0, std::nextafter(0.13, 1.0), 0.0});
  const ZelK3DTree tree(pts);
  EXPECT_GT(CheckTree(tree, pts), 0) << "the set no longer produces a single-child node";
  ExpectEveryPointFindsItself(pts);

  // The same with the left child only (values above their mean).
  PointArray left;
  for (int i = 0; i <= 20; ++i) left.push_back({0.0, 0.25 * i, 0.0});
  for (int i = 0; i < 14; ++i) left.push_back({10.0, 0.7, 0.0});
  const ZelK3DTree leftTree(left);
  EXPECT_GT(CheckTree(leftTree, left), 0);
  ExpectEveryPointFindsItself(left);
}

// ---------------------------------------------------------------------------------------------
// Query boundaries
// ---------------------------------------------------------------------------------------------

// A point at exactly the squared radius belongs to a ball query, also when it lies in the
// subtree beyond the cut.
TEST(K3DTree, BallIncludesPointsOnItsBoundaryAcrossTheCut) {
  PointArray pts;
  for (int i = 0; i < 28; ++i) pts.push_back({double(i), 0.0, 0.0});  // cut between 13 and 14
  const ZelK3DTree tree(pts);
  ASSERT_EQ(tree.GetRoot()->cut_val_left, 13.0);
  ZelK3DTreeResultVector res;
  tree.r_nearest({12, 0, 0}, 4.0, res);
  EXPECT_EQ(Indices(res), (std::vector<int>{10, 11, 12, 13, 14}));
  EXPECT_EQ(tree.r_count({12, 0, 0}, 4.0), 5);
  tree.r_nearest_around_point(15, 1, 4.0, res);
  EXPECT_EQ(Indices(res), (std::vector<int>{13, 14, 16, 17}));
  EXPECT_EQ(tree.r_count_around_point(15, 1, 4.0), 4);
  tree.n_nearest({12, 0, 0}, 5, res);
  EXPECT_EQ(Distances(res), (std::vector<double>{0, 1, 1, 4, 4}));
}

TEST(K3DTree, CorreltimeOneSkipsExactlyTheCentre) {
  const PointArray pts = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}};
  const ZelK3DTree tree(pts);
  ZelK3DTreeResultVector res;
  tree.n_nearest_around_point(1, 1, 4, res);
  EXPECT_EQ(Indices(res), (std::vector<int>{0, 2, 3}));
  tree.n_nearest_around_point(1, 0, 4, res);
  EXPECT_EQ(Indices(res), (std::vector<int>{0, 1, 2, 3}));
  tree.n_nearest_around_point(1, 2, 4, res);
  EXPECT_EQ(Indices(res), (std::vector<int>{3}));
}

// Queries that cannot be answered give an empty result (emptied first) and a count of 0.
TEST(K3DTree, UnanswerableQueriesGiveNothing) {
  ZelTestRng rng;
  const PointArray pts = MakePoints(Kind::Uniform, 50, rng);
  const PointArray none;
  const ZelK3DTree tree(pts), empty(none);
  const ZelK3DTreeResult stale{1.0, 7};
  const std::vector<int> exclusion = {1};
  const std::vector<double> q = {0, 0, 0}, shortQ = {0, 0};
  struct Case {
    const char* what;
    const ZelK3DTree* tree;
    std::function<void(const ZelK3DTree&, ZelK3DTreeResultVector&)> query;
  } cases[] = {
      {"nn 0", &tree, [&](auto& t, auto& r) { t.n_nearest(q, 0, r); }},
      {"nn -3", &tree, [&](auto& t, auto& r) { t.n_nearest(q, -3, r); }},
      {"short query", &tree, [&](auto& t, auto& r) { t.n_nearest(shortQ, 3, r); }},
      {"short ball", &tree, [&](auto& t, auto& r) { t.r_nearest(shortQ, 9.0, r); }},
      {"short brute", &tree, [&](auto& t, auto& r) { t.n_nearest_brute_force(shortQ, 3, r); }},
      {"centre -1", &tree, [&](auto& t, auto& r) { t.n_nearest_around_point(-1, 1, 3, r); }},
      {"centre N", &tree, [&](auto& t, auto& r) { t.n_nearest_around_point(50, 1, 3, r); }},
      {"around nn 0", &tree, [&](auto& t, auto& r) { t.n_nearest_around_point(3, 1, 0, r); }},
      {"exclusion centre N", &tree,
       [&](auto& t, auto& r) { t.n_nearest_around_point_exclusion_list(50, 1, 3, r, &exclusion); }},
      {"ball centre N", &tree, [&](auto& t, auto& r) { t.r_nearest_around_point(50, 1, 9, r); }},
      {"negative radius", &tree, [&](auto& t, auto& r) { t.r_nearest(q, -1.0, r); }},
      {"empty nearest", &empty, [&](auto& t, auto& r) { t.n_nearest(q, 3, r); }},
      {"empty ball", &empty, [&](auto& t, auto& r) { t.r_nearest(q, 9.0, r); }},
      {"empty brute", &empty, [&](auto& t, auto& r) { t.n_nearest_brute_force(q, 3, r); }},
      {"empty around", &empty, [&](auto& t, auto& r) { t.n_nearest_around_point(0, 1, 3, r); }},
  };
  for (const auto& c : cases) {
    ZelK3DTreeResultVector res(3, stale);
    c.query(*c.tree, res);
    EXPECT_TRUE(res.empty()) << c.what;
  }
  EXPECT_EQ(tree.r_count(shortQ, 9.0), 0);
  EXPECT_EQ(tree.r_count_around_point(-1, 1, 9.0), 0);
  EXPECT_EQ(tree.r_count_around_point(50, 1, 9.0), 0);
  EXPECT_EQ(empty.r_count(q, 9.0), 0);
  EXPECT_EQ(empty.r_count_around_point(0, 0, 9.0), 0);
  EXPECT_EQ(empty.GetRoot(), nullptr);
}

// Points with a coordinate that is not a number are at no distance from anything: they are
// never returned by the tree, and the brute-force listing puts them last.
TEST(K3DTree, PointsWithoutValueAreNeverNear) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PointArray pts;
  for (int i = 0; i < 30; ++i) pts.push_back({double(i), 0.0, i % 7 == 0 ? nan : 0.0});
  const ZelK3DTree tree(pts);
  ZelK3DTreeResultVector res;
  tree.n_nearest({3, 0, 0}, 40, res);
  EXPECT_EQ(res.size(), 25u);
  EXPECT_EQ(tree.r_count({3, 0, 0}, 1e9), 25);
  EXPECT_EQ(tree.r_count_around_point(3, 2, 1e9), 22);
  tree.n_nearest_brute_force({3, 0, 0}, 0, res);
  ASSERT_EQ(res.size(), 30u);
  EXPECT_TRUE(std::isnan(res.back().dis));
  EXPECT_EQ(res[0].idx, 3);
}

// ---------------------------------------------------------------------------------------------
// Result vector heap operations
// ---------------------------------------------------------------------------------------------

TEST(K3DTreeResultVector, HeapOperationsKeepTheLargestOnTop) {
  ZelTestRng rng;
  ZelK3DTreeResultVector heap;
  std::multiset<double> oracle;
  for (int i = 0; i < 300; ++i) {
    // Coarse values so that ties occur.
    const ZelK3DTreeResult e{double(rng.Int(0, 40)), i};
    if (heap.size() < 12) {
      heap.push_element_and_heapify(e);
      oracle.insert(e.dis);
      EXPECT_EQ(heap.max_value(), *oracle.rbegin());
    } else {
      oracle.erase(std::prev(oracle.end()));
      oracle.insert(e.dis);
      EXPECT_EQ(heap.replace_maxpri_elt_return_new_maxpri(e), *oracle.rbegin());
    }
    ASSERT_TRUE(IsMaxHeap(heap));
    EXPECT_EQ(Distances(heap), std::vector<double>(oracle.begin(), oracle.end()));
  }
}

TEST(K3DTreeResultVector, PushMovesUpOnlyPastSmallerParents) {
  ZelK3DTreeResultVector heap;
  for (const auto& e : {ZelK3DTreeResult{5, 0}, {3, 1}, {5, 2}, {6, 3}}) {
    heap.push_element_and_heapify(e);
  }
  // {5,2} stays below its equal parent; {6,3} rises to the top past {3,1} and {5,0}.
  ASSERT_EQ(heap.size(), 4u);
  EXPECT_EQ(heap[0].idx, 3);
  EXPECT_EQ(heap[1].idx, 0);
  EXPECT_EQ(heap[2].idx, 2);
  EXPECT_EQ(heap[3].idx, 1);
}

TEST(K3DTreeResultVector, EmptyVectorHasNoMaximumAndAcceptsAReplacement) {
  ZelK3DTreeResultVector heap;
  EXPECT_EQ(heap.max_value(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(heap.replace_maxpri_elt_return_new_maxpri({2.5, 4}), 2.5);
  ASSERT_EQ(heap.size(), 1u);
  EXPECT_EQ(heap[0].idx, 4);
  EXPECT_TRUE((ZelK3DTreeResult{1.0, 9} < ZelK3DTreeResult{2.0, 0}));
  EXPECT_FALSE((ZelK3DTreeResult{1.0, 0} < ZelK3DTreeResult{1.0, 9}));  // distance only
}

// ---------------------------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------------------------

std::vector<const ZelK3DTreeNode*> AllNodes(const ZelK3DTreeNode* root) {
  std::vector<const ZelK3DTreeNode*> out, stack;
  if (root) stack.push_back(root);
  while (!stack.empty()) {
    const ZelK3DTreeNode* n = stack.back();
    stack.pop_back();
    out.push_back(n);
    if (n->left) stack.push_back(n->left);
    if (n->right) stack.push_back(n->right);
  }
  return out;
}

class K3DTreeCopy : public ::testing::TestWithParam<bool> {};

TEST_P(K3DTreeCopy, CopiesOwnTheirNodesAndOutliveTheOriginal) {
  ZelTestRng rng;
  const PointArray pts = MakePoints(Kind::Clustered, 400, rng);
  const PointArray others = MakePoints(Kind::Uniform, 30, rng);
  testing::internal::CaptureStdout();
  auto original = std::make_unique<ZelK3DTree>(pts, GetParam());
  original->sort_results = true;
  ZelK3DTree copy(*original);
  ZelK3DTree assigned(others, GetParam());
  assigned = *original;
  testing::internal::GetCapturedStdout();

  std::set<const ZelK3DTreeNode*> originalNodes;
  for (auto* n : AllNodes(original->GetRoot())) originalNodes.insert(n);
  for (const ZelK3DTree* t : {&copy, &assigned}) {
    EXPECT_TRUE(t->sort_results);
    const auto nodes = AllNodes(t->GetRoot());
    EXPECT_EQ(nodes.size(), originalNodes.size());
    for (auto* n : nodes) EXPECT_EQ(originalNodes.count(n), 0u) << "a node is shared";
    if (GetParam()) {
      EXPECT_NE(t->GetSearchPoints(), original->GetSearchPoints());
    }
  }

  const std::vector<double> q = {pts[5][0], pts[5][1], pts[5][2]};
  ZelK3DTreeResultVector before, after;
  original->n_nearest(q, 8, before);
  original.reset();  // the copies must not depend on it
  for (ZelK3DTree* t : {&copy, &assigned}) {
    CheckTree(*t, pts);
    t->n_nearest(q, 8, after);
    EXPECT_EQ(Distances(after), Distances(before));
    EXPECT_EQ(Distances(after), BruteNearest(pts, q.data(), 3, 8, Filter()));
  }
  const ZelK3DTree& self = copy;
  copy = self;  // self-assignment keeps the tree
  CheckTree(copy, pts);
}

INSTANTIATE_TEST_SUITE_P(Layouts, K3DTreeCopy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Rearranged" : "Plain"; });

TEST(K3DTreeNode, CopyIsDeepAndMoveHandsTheSubtreeOver) {
  ZelK3DTreeNode root;
  root.left = new ZelK3DTreeNode;
  root.right = new ZelK3DTreeNode;
  root.left->left = new ZelK3DTreeNode;
  root.left->left->u = 41;
  root.cut_val = 2.5;

  ZelK3DTreeNode copy(root);
  EXPECT_NE(copy.left, root.left);
  EXPECT_NE(copy.left->left, root.left->left);
  EXPECT_EQ(copy.left->left->u, 41);
  EXPECT_EQ(copy.cut_val, 2.5);

  ZelK3DTreeNode moved(std::move(copy));
  EXPECT_TRUE(copy.IsLeaf());
  EXPECT_EQ(moved.left->left->u, 41);

  // Taking over one's own child frees the rest of the old subtree and nothing more.
  moved = std::move(*moved.left);
  EXPECT_EQ(moved.left->u, 41);
  EXPECT_EQ(moved.right, nullptr);
  root = moved;  // copy assignment replaces the old subtree
  EXPECT_EQ(root.left->u, 41);
  EXPECT_NE(root.left, moved.left);
}

}  // namespace
