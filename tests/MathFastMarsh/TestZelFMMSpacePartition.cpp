// Particle collections, subsets, search levels and the two space partitions, against brute
// force and the direct sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "FMMControlMultiLevelSpacePartition.h"
#include "FMMControlSingleLevelSpacePartition.h"
#include "ZelAbstractExpansion.h"
#include "ZelFMMControl.h"
#include "ZelFMMDirectSum.h"
#include "ZelFMMFunctionWorkshop.h"
#include "ZelFMMParticleCollection.h"
#include "ZelFMMPolyHarmonicsExpansion.h"
#include "ZelFMMSubSet.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelSearchLevelBox.h"
#include "ZelTestSupport.h"

namespace {

// Parallel arrays, one entry per particle in each. Size() reads X alone, so code that fills a set
// must push to all four vectors together, or the index loops below run past the shorter ones.
struct Particles {
  std::vector<double> X, Y, Z, Q;
  int Size() const { return static_cast<int>(X.size()); }
};

// Uniform in the unit cube, or clustered: most sources in a few tight balls.
Particles MakeParticles(int n, bool clustered, ZelTestRng& rng) {
  Particles p;
  for (int i = 0; i < n; ++i) {
    double x = rng.Uniform(), y = rng.Uniform(), z = rng.Uniform();
    // Nine in ten particles move to one of three balls centred at (0.2, 0.5, 0), (0.5, 0.5, 0.3)
    // and (0.8, 0.5, 0.6); each tenth keeps its uniform place, so the set also has sparse regions
    // between the balls. The normal offsets can push a particle slightly outside the unit cube,
    // for example to a negative z when c = 0.
    if (clustered && i % 10 != 0) {
      const int c = i % 3;
      x = 0.2 + 0.3 * c + 0.02 * rng.Normal();
      y = 0.5 + 0.02 * rng.Normal();
      z = 0.3 * c + 0.01 * rng.Normal();
    }
    p.X.push_back(x);
    p.Y.push_back(y);
    p.Z.push_back(z);
    p.Q.push_back(rng.Normal());
  }
  return p;
}

// The collection is returned with a reference count of 1 that belongs to the caller, who must call
// Release once the control has been created.
ZelFMMParticleCollection* MakeCollection(const Particles& p) {
  auto* c = new ZelFMMParticleCollection(p.Size());
  for (int i = 0; i < p.Size(); ++i) c->SetParticle(i, p.X[i], p.Y[i], p.Z[i], p.Q[i]);
  return c;
}

// sum q r^(2 nu - 1), terms at distance 0 skipped; or with a kernel K, sum q (-K(r)).
double DirectSum(const Particles& p, int nu, double x, double y, double z,
                 ZelMathMarshExternFunction* kernel = nullptr) {
  // Accumulated in long double, so that on platforms where it is wider than double the reference
  // sum rounds less than the value under test.
  long double sum = 0.0;
  for (int i = 0; i < p.Size(); ++i) {
    const double r = std::sqrt((x - p.X[i]) * (x - p.X[i]) + (y - p.Y[i]) * (y - p.Y[i]) +
                               (z - p.Z[i]) * (z - p.Z[i]));
    // With nu = 0 the term would be pow(0, -1), which is infinite and would swamp the sum; a point
    // lying on a source therefore gets the sum over the other sources.
    if (r == 0.0) continue;
    sum += p.Q[i] * (kernel ? -kernel->Evaluate(r, 0) : std::pow(r, 2 * nu - 1));
  }
  return static_cast<double>(sum);
}

// Scale for the absolute tolerances. The charges have both signs, so their plain sum could come
// out near zero and make a tolerance meaninglessly tight.
double SumAbs(const Particles& p) {
  double s = 0.0;
  for (double q : p.Q) s += std::fabs(q);
  return s;
}

// A control and what it was built from; releases both references at the end.
struct Partition {
  // Null when the factory refuses the input, so a test has to check it before calling Evaluate or
  // Multi().
  std::unique_ptr<ZelFMMControl> Control;
  Partition(const Particles& p, int nu, int maxPerLeaf, double tol,
            ZelMathMarshExternFunction* kernel = nullptr, int order = 11) {
    ZelFMMParticleCollection* c = MakeCollection(p);
    ZelFMMFunctionWorkshop* w = ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(nu, order);
    Control.reset(
        ZelFMMControl::CreateMultiLevelSpacePartition(c, w, maxPerLeaf, 0.0, tol, kernel));
    // The local references go as soon as the factory returns. A control that was built goes on
    // using the collection and workshop through its own references; if none was built, these calls
    // drop the last ones.
    c->Release();
    w->Release();
  }
  // Dereferences the cast without a check, so it may be called only when Control is set and really
  // is a multi-level partition.
  FMMControlMultiLevelSpacePartition& Multi() {
    return *dynamic_cast<FMMControlMultiLevelSpacePartition*>(Control.get());
  }
};

}  // namespace

// ---- Particle collection ----------------------------------------------------------------------

TEST(ZelFMMParticleCollection, SortImplPartitionsAndCarriesThePermutation) {
  // Expected is the split position: the first index of the part that is not below the pivot,
  // counted from the start of the arrays and not from Lo. In the sub-range case 1 and 2 are below
  // 5, so the split is Lo + 2 = 4.
  struct Case {
    const char* Name;
    std::vector<double> X;
    int Lo, Hi;
    double Pivot;
    int Expected;  // -1: check the partition property only
  } const cases[] = {
      {"all below", {1, 2, 3, 4}, 0, 3, 10.0, 4},
      {"none below", {5, 6, 7, 8}, 0, 3, 1.0, 0},
      {"lo = hi", {5, 1, 7, 8}, 1, 1, 3.0, 1},
      {"hi beyond N - 1 is clamped", {5, 1, 7, 0, 3}, 0, 40, 4.0, 3},
      {"mixed", {9, 1, 8, 2, 7, 3, 6, 4, 5}, 0, 8, 5.0, 4},
      {"ties on the pivot go up", {5, 5, 1, 5, 0}, 0, 4, 5.0, 2},
      {"sub-range", {9, 9, 1, 8, 2, 9}, 2, 4, 5.0, 4},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.X.size());
    ZelFMMParticleCollection p(n);
    std::vector<int> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    // Each charge encodes the original index (particle 3 gets 103), which later shows whether a
    // charge travelled with its position.
    for (int i = 0; i < n; ++i) p.SetParticle(i, c.X[i], 0.0, 0.0, 100.0 + i);
    const int split = p.SortImpl(0, c.Lo, c.Hi, c.Pivot, perm.data());
    EXPECT_EQ(c.Expected, split) << c.Name;
    const int hi = std::min(c.Hi, n - 1);
    // A range with Lo = Hi comes back as Lo without being partitioned: in that case x[1] = 1 is
    // below the pivot 3, yet the split is 1. The property would fail there, so the loop is
    // skipped.
    for (int i = c.Lo; i <= hi && c.Hi > c.Lo; ++i)
      EXPECT_EQ(i < split, p.GetX(i) < c.Pivot) << c.Name << " at " << i;
    // Every particle carries its charge, and the permutation says where it came from.
    for (int i = 0; i < n; ++i) {
      // perm starts as the identity and is permuted with the particles, so perm[i] is the original
      // index of the particle now at i. The check runs over all n, which also proves that
      // particles outside Lo..Hi stayed consistent.
      EXPECT_EQ(c.X[perm[i]], p.GetX(i)) << c.Name;
      EXPECT_EQ(100.0 + perm[i], p.GetQ(i)) << c.Name;
    }
  }
}

TEST(ZelFMMParticleCollection, OutputsChargesCopiesAndCount) {
  ZelFMMParticleCollection p(3);
  EXPECT_EQ(0.0, p.GetOut(1));  // no output array yet: nothing happens
  p.SetOut(1, 5.0);
  EXPECT_EQ(nullptr, p.GetOutputArray());
  p.CreateOutputArray();
  p.SetOut(1, 5.0);
  p.AddOut(1, 2.0);
  p.SubtractOut(1, 1.0);
  // 5 set, 2 added and 1 subtracted give 6; the 5 set before CreateOutputArray was dropped, not
  // kept for later.
  EXPECT_EQ(6.0, p.GetOut(1));
  p.CreateQ(2.5);
  EXPECT_EQ(2.5, p.GetQ(2));
  p.SetSource(2, ZelMathVector(1, 2, 3));
  // The copy owns separate arrays: the charge changed on p afterwards must not show up in it,
  // while the outputs and positions written before the copy must.
  ZelFMMParticleCollection copy(p);
  p.SetQ(2, 7.0);
  EXPECT_EQ(2.5, copy.GetQ(2));
  EXPECT_EQ(6.0, copy.GetOut(1));
  EXPECT_EQ(3.0, copy.GetZ(2));
  EXPECT_NE(p.GetXArray(), copy.GetXArray());
  ZelFMMParticleCollection empty;
  EXPECT_EQ(0, empty.GetN());
  EXPECT_EQ(nullptr, empty.GetQArray());
  EXPECT_EQ(1.0, empty.GetQ(0));  // no charges: 1.0
  // The count starts at 1, so AddRef gives 2 and the two releases give 1 and then 0. The pointer
  // must not be used after the last one.
  auto* counted = new ZelFMMParticleCollection(2);
  EXPECT_EQ(2, counted->AddRef());
  EXPECT_EQ(1, counted->Release());
  EXPECT_EQ(0, counted->Release());
}

// ---- Subset and search levels -----------------------------------------------------------------

TEST(ZelFMMSubSet, KeepsTheFirstThenTheNearestInOrder) {
  ZelFMMSubSet s(3, nullptr, nullptr, nullptr);
  const double d2[] = {9, 4, 1, 16, 2};
  const int expected[] = {0, 0, 0, 1, 0};
  // Traced with three places: index 0 (distance 9) takes position 1 and keeps it although it is
  // the farthest. Index 1 (4) and then index 2 (1) are sorted behind it, giving 0, 2, 1. Index 3
  // (16) is beyond the last one and is refused with 1. Index 4 (2) pushes out index 1, leaving 0,
  // 2, 4.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], s.InsertElement(i, d2[i], true)) << i;
  ASSERT_EQ(3, s.GetSize());
  EXPECT_EQ(0, s.GetIndex(1));
  EXPECT_EQ(2, s.GetIndex(2));
  EXPECT_EQ(4, s.GetIndex(3));
  // The limit is the squared distance at the last sorted position, not the 9 of the fixed first
  // element, which takes no part in the ordering.
  EXPECT_EQ(2.0, s.GetSquareMaxDist());
  ZelRawCollint out;
  ZelTraceCapture trace;
  EXPECT_EQ(1, s.GetListOfIndexes(out));  // no map
  // After a reset the limit is 1e30 again, so the next candidates are accepted whatever their
  // distance in normal use.
  s.RAZ();
  EXPECT_EQ(0, s.GetSize());
  EXPECT_EQ(1e30, s.GetSquareMaxDist());
}

TEST(ZelFMMSubSet, CheckConditionPrefersAnInfraPairMuchCloserThanTheQuery) {
  // Query at the origin; candidates 1 (first), then two points close to each other far out.
  const ZelMathPoint points[] = {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}, {10.1, 0, 0}, {-30, 0, 0}};
  int map[] = {10, 11, 12, 13, 14};
  ZelFMMSubSet s(4, points, map, nullptr);
  // The query itself, point 0, is left out. The squared distances inserted are 25, 100, 102.01 and
  // 900, already ascending, so positions 1 to 4 hold points 1 to 4.
  for (int i = 1; i < 5; ++i) s.InsertElement(i, points[i].SquareDistanceTo(points[0]), true);
  int index = -1;
  EXPECT_EQ(0, s.CheckCondition(index));
  EXPECT_EQ(2, index);  // the pair (10, 10.1) is 0.01 apart against 100 / 4
  ZelRawCollint out;
  EXPECT_EQ(0, s.GetListOfIndexes(out));
  ASSERT_EQ(4, out.Size());
  // The list is read from 1 and holds mapped values, not point indices: position 1 is point 1,
  // which map turns into 11.
  EXPECT_EQ(11, out[1]);
  EXPECT_EQ(12, out[2]);
}

TEST(ZelSearchLevelBox, CompleteSubSetFindsTheNearestAndNeverTheQuery) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  std::vector<ZelMathPoint> points;
  for (int i = 0; i < 2000; ++i) points.emplace_back(rng.Uniform(), rng.Uniform(), rng.Uniform());
  // Gives query 7 a twin at distance 0. The search has to leave out the twin as well as the query,
  // so excluding by index would not be enough.
  points.push_back(points[7]);  // two points at the same place
  ZelSearchLevelBox levels(points.data(), static_cast<int>(points.size()));
  EXPECT_TRUE(trace.Contains("Nb Boxes at level 7 = "));
  // Coincident points must share a cell at each level, otherwise a search starting from the cell
  // of one could treat the other as lying elsewhere.
  for (int l = 0; l < ZelSearchLevelBox::kLevels; ++l)
    EXPECT_EQ(levels.GetIdFromPoint(points[7], l), levels.GetIdFromPoint(points.back(), l));
  for (int q : {0, 7, 500, 1999}) {
    const ZelMathPoint& query = points[q];
    ZelFMMSubSet s(8, points.data(), nullptr, nullptr);
    ASSERT_EQ(0, levels.CompleteSubSet(query, &s));
    ASSERT_GE(s.GetSize(), 2);
    // Brute force: the nearest points at a positive distance.
    std::vector<double> d2;
    for (const ZelMathPoint& p : points) {
      const double d = p.SquareDistanceTo(query);
      // Drops the query and its twin in one test, matching the rule that only positive distances
      // count.
      if (d > 0.0) d2.push_back(d);
    }
    std::sort(d2.begin(), d2.end());
    for (int k = 1; k <= s.GetSize(); ++k) EXPECT_GT(s.GetSquareDistance(k), 0.0);
    // Positions 2.. hold the nearest of the points other than the first candidate (compare
    // distances, not indices).
    d2.erase(std::find(d2.begin(), d2.end(), s.GetSquareDistance(1)));
    // Positions count from 1 and position 1 was erased from d2, so position 2 compares with d2[0].
    // Exact equality is wanted, because both sides come from the same coordinates.
    for (int k = 2; k <= s.GetSize(); ++k) EXPECT_EQ(d2[k - 2], s.GetSquareDistance(k)) << q;
  }
  EXPECT_EQ(666, levels.CompleteSubSet(points[0], nullptr));
  // The index is removed from the original after the copy is made, so finding 3 still in the
  // copy's cell shows that the cells' index sets are not shared.
  ZelSearchLevelBox copy(levels);
  EXPECT_EQ(0, levels.RemoveIndex(3));
  const ZelSearchBox* cell = levels.GetCell(7, levels.GetIdFromPoint(points[3], 7));
  ASSERT_NE(nullptr, cell);
  EXPECT_EQ(0u, cell->GetIndices().count(3));
  EXPECT_EQ(1u, copy.GetCell(7, copy.GetIdFromPoint(points[3], 7))->GetIndices().count(3));
}

// ---- Multi-level partition against the direct sum ---------------------------------------------

namespace {

struct AccuracyCase {
  const char* Name;
  int N;
  int Nu;
  bool Clustered;
};

// Google Test finds this overload through the argument's namespace and prints the case name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const AccuracyCase& c, std::ostream* os) { *os << c.Name; }

class ZelFMMMultiLevelAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// The error of the whole evaluation stays within a small multiple of the tolerance (each
// expansion used meets its share of it) and falls with the tolerance.
TEST_P(ZelFMMMultiLevelAccuracy, FastSumMatchesTheDirectSum) {
  const AccuracyCase& c = GetParam();
  ZelTraceCapture trace;
  ZelTestRng rng;
  const Particles p = MakeParticles(c.N, c.Clustered, rng);
  const double scale = SumAbs(p);
  // Drawn once, before the loop over tolerances, so both runs are measured at the same 40 points;
  // otherwise the comparison with previous would mix in the luck of the draw. The range reaches
  // 0.2 beyond the unit cube, giving targets both among the sources and outside them.
  std::vector<double> targets;
  for (int t = 0; t < 40; ++t)
    for (int a = 0; a < 3; ++a) targets.push_back(rng.Uniform(-0.2, 1.2));
  double previous = std::numeric_limits<double>::infinity();
  for (double relTol : {1e-4, 1e-7}) {
    const double tol = relTol * scale;
    // N / 400 passes 150 only above 60000 sources, so the cases listed here all run with 150 per
    // leaf.
    Partition part(p, c.Nu, std::max(150, c.N / 400), tol);
    ASSERT_NE(nullptr, part.Control);
    ASSERT_EQ(0, part.Control->GetBuildStatus());
    double worst = 0.0;
    for (std::size_t t = 0; t < targets.size(); t += 3) {
      const double x = targets[t], y = targets[t + 1], z = targets[t + 2];
      const double fast = part.Control->Evaluate(ZelMathPoint(x, y, z));
      worst = std::max(worst, std::fabs(fast - DirectSum(p, c.Nu, x, y, z)));
    }
    EXPECT_LE(worst, 10.0 * tol) << c.Name << " relative tolerance " << relTol;
    // Infinity lets the first tolerance through; the second must then give a strictly smaller
    // worst error, which would fail if the tolerance were ignored.
    EXPECT_LT(worst, previous) << c.Name;
    previous = worst;
  }
}

// The lambda turns Name into the test suffix, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sources, ZelFMMMultiLevelAccuracy,
                         ::testing::Values(AccuracyCase{"random_nu0", 4000, 0, false},
                                           AccuracyCase{"random_nu1", 4000, 1, false},
                                           AccuracyCase{"clustered_nu0", 6000, 0, true},
                                           AccuracyCase{"clustered_nu1", 12000, 1, true}),
                         [](const ::testing::TestParamInfo<AccuracyCase>& info) {
                           return info.param.Name;
                         });

}  // namespace

TEST(ZelFMMMultiLevel, AsymptoticKernelMatchesItsDirectSum) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  // Normalised coordinates: the kernel's core is the unit ball, so spread the sources wider.
  Particles p = MakeParticles(5000, false, rng);
  for (int i = 0; i < p.Size(); ++i) p.X[i] *= 8.0, p.Y[i] *= 8.0, p.Z[i] *= 8.0;
  ZelMathMarshExternFunction* kernel = CreateZelMathMarshAsymptoticFunction(2.0);
  // The test holds its own reference to the kernel, because two partitions and the direct sums use
  // it in turn; it is given back at the end.
  kernel->AddRef();
  const double tol = 1e-7 * SumAbs(p);
  // nu = 0 because outside its core the kernel is a constant plus a multiple of 1/r, which a 1/r
  // expansion can carry.
  Partition part(p, 0, 150, tol, kernel);
  ASSERT_NE(nullptr, part.Control);
  EXPECT_TRUE(trace.Contains("A = "));
  EXPECT_EQ(4.0, part.Multi().GetRootBox()->GetCostFactor());
  double worst = 0.0;
  for (int t = 0; t < 40; ++t) {
    const double x = rng.Uniform(-1, 9), y = rng.Uniform(-1, 9), z = rng.Uniform(-1, 9);
    worst = std::max(worst, std::fabs(part.Control->Evaluate(ZelMathPoint(x, y, z)) -
                                      DirectSum(p, 0, x, y, z, kernel)));
  }
  EXPECT_LE(worst, 10.0 * tol);
  // Boxes smaller than the core radius R0 = 1, points just beyond R0 from the sources' centre:
  // within R0 of a source the kernel is not A + B/r, so no expansion may stand for it there.
  Particles dense;
  // 1200 sources in a cube of side 1 exceed the 150 allowed per leaf, so the root has to split
  // into boxes smaller than the core. Equal charges keep errors from cancelling, and SumAbs is
  // 1200, so denseTol is 0.012.
  for (int i = 0; i < 1200; ++i) {
    dense.X.push_back(rng.Uniform(-0.5, 0.5));
    dense.Y.push_back(rng.Uniform(-0.5, 0.5));
    dense.Z.push_back(rng.Uniform(-0.5, 0.5));
    dense.Q.push_back(1.0);
  }
  const double denseTol = 1e-5 * SumAbs(dense);
  Partition near(dense, 0, 150, denseTol, kernel);
  ASSERT_NE(nullptr, near.Control);
  double nearWorst = 0.0;
  for (int t = 0; t < 80; ++t) {
    // The points spiral outwards from r = 1.00 to 1.79 while z swings within 0.3. At t = 0 the
    // point (1, 0, 0) is only 0.5 from the cube's face, so it is outside the core radius of the
    // centre but inside that of many sources.
    const double r = 1.0 + 0.01 * t, a = 0.37 * t;
    const double x = r * std::cos(a), y = r * std::sin(a), z = 0.3 * std::sin(3.0 * a);
    nearWorst = std::max(nearWorst, std::fabs(near.Control->Evaluate(ZelMathPoint(x, y, z)) -
                                              DirectSum(dense, 0, x, y, z, kernel)));
  }
  EXPECT_LE(nearWorst, 10.0 * denseTol);
  // Both controls go before the kernel's reference is given back; left to the end of the scope,
  // they would be destroyed after it.
  near.Control.reset();
  part.Control.reset();
  kernel->Release();
}

// ---- Edge cases -------------------------------------------------------------------------------

TEST(ZelFMMMultiLevel, SingleLeafIsTheDirectSumAndSkipsDistanceZero) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const Particles p = MakeParticles(150, false, rng);
  Partition part(p, 1, 150, 1e-6);
  ZelEvalFastTreeBox* root = part.Multi().GetRootBox();
  // Exactly 150 particles with a limit of 150 stay in the root: the limit is inclusive.
  EXPECT_EQ(0, root->GetNbChildren());
  // The partition does not reorder a single leaf: the sums run in the same order.
  for (int i : {0, 17, 149}) {
    const double v = part.Control->Evaluate(ZelMathPoint(p.X[i], p.Y[i], p.Z[i]));
    EXPECT_ZEL_NEAR(DirectSum(p, 1, p.X[i], p.Y[i], p.Z[i]), v, 1e-13);
  }
  // nu = 0: the source under the point would be infinite; it is skipped.
  Partition inverse(p, 0, 150, 1e-6);
  const double v = inverse.Control->Evaluate(ZelMathPoint(p.X[3], p.Y[3], p.Z[3]));
  EXPECT_TRUE(std::isfinite(v));
  EXPECT_ZEL_NEAR(DirectSum(p, 0, p.X[3], p.Y[3], p.Z[3]), v, 1e-12);
}

TEST(ZelFMMMultiLevel, LowOrdersHaveNoRadiiAndAreAlwaysOpened) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const Particles p = MakeParticles(3000, false, rng);
  Partition part(p, 1, 150, 1e-6, nullptr, 3);
  ZelEvalFastTreeBox* root = part.Multi().GetRootBox();
  ASSERT_GT(root->GetNbChildren(), 0);
  // The argument is a squared distance. With order 3 the expansion has no convergence radii, so
  // not even 1e12 yields a usable order and evaluation has to go down to the leaves.
  EXPECT_EQ(ZelEvalFastBox::kNoOrder, root->OrderFor(1e12));
  for (const double far : {0.5, 3.0, 1e4}) {
    const double v = part.Control->Evaluate(ZelMathPoint(far, 0.3, 0.2));
    // Since no expansion is used, the value is a direct sum in another order, and the bound is
    // rounding error rather than the 1e-6 tolerance.
    EXPECT_ZEL_NEAR(DirectSum(p, 1, far, 0.3, 0.2), v, 1e-11) << far;
  }
}

TEST(ZelFMMMultiLevel, FarPointIsTakenFromTheRootWithALowOrder) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const Particles p = MakeParticles(3000, false, rng);
  const double tol = 1e-6 * SumAbs(p);
  Partition part(p, 1, 150, tol);
  ZelEvalFastTreeBox* root = part.Multi().GetRootBox();
  const double R = root->GetExpansion()->GetRadius();
  const ZelMathPoint far(root->GetCentre()[0] + 1200.0 * R, root->GetCentre()[1],
                         root->GetCentre()[2]);
  const int k = root->OrderFor(root->SquareDistance(far));
  EXPECT_LE(k, 3);
  double rootValue = 0.0;
  // The qualified name calls the base class version, which evaluates this one box without
  // descending into its children. Equality with the control's result then shows that the control
  // stopped at the root.
  ASSERT_EQ(0, root->ZelEvalFastBox::Evaluate(far, rootValue));
  EXPECT_EQ(root->GetExpansion()->Evaluate(far, k), rootValue);
  EXPECT_EQ(rootValue, part.Control->Evaluate(far));
  EXPECT_NEAR(DirectSum(p, 1, far.GetX(), far.GetY(), far.GetZ()), rootValue, tol);
}

TEST(ZelFMMMultiLevel, UpdateQEqualsAFreshPartition) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const Particles p = MakeParticles(5000, false, rng);
  Partition part(p, 1, 150, 1e-8 * SumAbs(p));
  // The control's own collection, not a copy: charges set on it are what UpdateQ reads. Its
  // particles have been reordered by the build, so index i here is not index i of p.
  ZelFMMParticleCollection* c = part.Control->GetSourceCollection();
  // New charges on the sorted particles.
  Particles changed;
  for (int i = 0; i < c->GetN(); ++i) {
    c->SetQ(i, rng.Normal());
    changed.X.push_back(c->GetX(i));
    changed.Y.push_back(c->GetY(i));
    changed.Z.push_back(c->GetZ(i));
    changed.Q.push_back(c->GetQ(i));
  }
  // Needed after the charges change, because the expansions still hold moments and radii of the
  // old ones; only the leaves' direct sums read the charges themselves.
  ASSERT_EQ(0, part.Control->UpdateQ(0.0));
  // The tolerance uses the old charges' scale on purpose: both partitions must have the same one,
  // or they would pick different orders and differ by more than rounding.
  Partition fresh(changed, 1, 150, 1e-8 * SumAbs(p));
  for (int t = 0; t < 20; ++t) {
    const ZelMathPoint x(rng.Uniform(-1, 2), rng.Uniform(-1, 2), rng.Uniform(-1, 2));
    EXPECT_ZEL_NEAR(fresh.Control->Evaluate(x), part.Control->Evaluate(x), 1e-12);
  }
}

TEST(ZelFMMMultiLevel, CollectionsThatNeedNoOrBadPartitions) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  {  // no source
    Partition part(Particles{}, 1, 150, 1e-6);
    ASSERT_NE(nullptr, part.Control);
    EXPECT_EQ(0.0, part.Control->Evaluate(ZelMathPoint(1, 2, 3)));
  }
  {  // one source
    Particles one;
    one.X = {0.5}, one.Y = {0.5}, one.Z = {0.5}, one.Q = {2.0};
    Partition part(one, 0, 150, 1e-6);
    // The point is 0.5 from the only source, so the value is 2 / 0.5 = 4; on the source itself the
    // term is skipped and the sum is 0.
    EXPECT_DOUBLE_EQ(2.0 / 0.5, part.Control->Evaluate(ZelMathPoint(0.5, 0.5, 1.0)));
    EXPECT_EQ(0.0, part.Control->Evaluate(ZelMathPoint(0.5, 0.5, 0.5)));
  }
  {  // many coincident sources, beside a few others: the build ends and the sum is right
    Particles p = MakeParticles(200, false, rng);
    // No plane can separate these 1000 points, so some leaf has to hold more than the 150 allowed.
    // Splitting on the count alone would never end.
    for (int i = 0; i < 1000; ++i) {
      p.X.push_back(0.25), p.Y.push_back(0.5), p.Z.push_back(0.75), p.Q.push_back(1.0);
    }
    const double tol = 1e-7 * SumAbs(p);
    Partition part(p, 1, 150, tol);
    ASSERT_NE(nullptr, part.Control);
    for (const ZelMathPoint& x :
         {ZelMathPoint(3, 3, 3), ZelMathPoint(0.25, 0.5, 0.75), ZelMathPoint(0.3, 0.5, 0.7)})
      EXPECT_NEAR(DirectSum(p, 1, x.GetX(), x.GetY(), x.GetZ()), part.Control->Evaluate(x),
                  10.0 * tol);
  }
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Particles p = MakeParticles(500, false, rng);
    p.Y[100] = bad;
    // Takes out what earlier passes captured, so the message looked for below must come from this
    // one.
    trace.Take();
    Partition part(p, 1, 150, 1e-6);
    EXPECT_EQ(nullptr, part.Control);
    EXPECT_TRUE(trace.Contains("not finite"));
  }
  ZelFMMFunctionWorkshop* w = ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(1, 11);
  EXPECT_EQ(nullptr,
            ZelFMMControl::CreateMultiLevelSpacePartition(nullptr, w, 150, 0, 1e-6, nullptr));
  EXPECT_TRUE(trace.Contains("( 666 ) Ptr null found in"));
  w->Release();
}

TEST(ZelFMMMultiLevel, ExternFunctionOfAnotherKindIsRefused) {
  ZelTraceCapture trace;
  ZelEvalFastBox box;
  EXPECT_EQ(666, box.SetExternFunction(nullptr));
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 1.0, 2);
  wu->AddRef();
  EXPECT_EQ(666, box.SetExternFunction(wu));
  EXPECT_EQ(nullptr, box.GetExternFunction());
  EXPECT_EQ(1.0, box.GetB());
  wu->Release();
  // Starts at a value other than 0 so the check below can tell that Evaluate wrote 0 even though
  // it returned an error code.
  double v = 1.0;
  EXPECT_EQ(100, box.Evaluate(ZelMathPoint(0, 0, 0), v));  // no collection
  EXPECT_EQ(0.0, v);
}

TEST(ZelFMMMultiLevel, EveryLeafHoldsAtMostMaxPerLeafAndTheRangesTile) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const Particles p = MakeParticles(8000, true, rng);
  Partition part(p, 1, 200, 1e-6);
  std::vector<int> seen(p.Size(), 0);
  struct Walk {
    // Recurses down to the leaves and counts how often each particle index occurs. Empty ranges
    // are harmless: their loop does not run.
    static void Leaves(const ZelEvalFastTreeBox& b, std::vector<int>& seen) {
      if (b.GetNbChildren() == 0) {
        EXPECT_LE(b.GetCount(), 200);
        for (int k = 0; k < b.GetCount(); ++k) ++seen[b.GetIndex(k)];
        return;
      }
      int sum = 0;
      for (int k = 0; k < b.GetNbChildren(); ++k) {
        // A child's id appends its number, counted from 1, to the parent's: the first child of box
        // 3 is 31. The path from the root can thus be read off the digits.
        EXPECT_EQ(b.GetId() * 10 + k + 1, b.GetChild(k)->GetId());
        sum += b.GetChild(k)->GetCount();
        Leaves(*b.GetChild(k), seen);
      }
      EXPECT_EQ(b.GetCount(), sum);
    }
  };
  Walk::Leaves(*part.Multi().GetRootBox(), seen);
  // A 0 here would be a particle lost by a split, a 2 one that lies in two leaves and would be
  // summed twice.
  for (int s : seen) EXPECT_EQ(1, s);
}

// ---- Single-level grid ------------------------------------------------------------------------

TEST(ZelFMMSingleLevel, ParticleOnAnInnerFaceIsInAnExpansionButInNoList) {
  ZelTraceCapture trace;
  // Bounds [0, 2] on each axis, box size 1 -> 3 boxes per axis over [-0.5, 2.5]: inner faces
  // at 0.5, 1.5. The particle at x = 0.5 lies on a face.
  Particles p;
  const double xs[] = {0.0, 2.0, 0.5, 1.0, 1.2};
  for (double x : xs) {
    // The face particle gets y = z = 1, the middle of the centre box, so only its x touches a face
    // and the other axes cannot decide the outcome.
    p.X.push_back(x), p.Y.push_back(x == 0.5 ? 1.0 : x), p.Z.push_back(x == 0.5 ? 1.0 : x);
    p.Q.push_back(1.0);
  }
  ZelFMMParticleCollection* c = MakeCollection(p);
  ZelFMMFunctionWorkshop* w = ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(1, 11);
  std::unique_ptr<ZelFMMControl> control(
      ZelFMMControl::CreateSingleLevelSpacePartition(c, w, 1.0, 0.0));
  c->Release();
  w->Release();
  ASSERT_NE(nullptr, control);
  EXPECT_TRUE(trace.Contains("Auto partition 5 Points, BoxSize =1"));
  EXPECT_TRUE(trace.Contains("Nombre de boite active = 3"));
  // Casting to a reference throws std::bad_cast if the factory returned another kind of control,
  // so the test stops instead of using a null pointer.
  auto& grid = *dynamic_cast<FMMControlSingleLevelSpacePartition&>(*control).GetGrid();
  EXPECT_EQ(27, grid.GetCount());
  int listed = 0;
  for (int i = 0; i < grid.GetCount(); ++i) {
    listed += grid.GetBox(i)->GetCount();
    EXPECT_FALSE(grid.GetBox(i)->HasIndex(2));
  }
  // The corner boxes list one particle each and the centre box lists those at 1.0 and 1.2, which
  // makes 4 of the 5 and three active boxes.
  EXPECT_EQ(4, listed);
  EXPECT_EQ(nullptr, grid.GetBoxBySearch(0.5, 1.0, 1.0));
  // The two lookups differ on a face: the search finds no box there, while the arithmetic gives
  // (0.5 + 0.5) / 1 = 1 on x and so the upper box.
  ZelEvalFastBox* byArithmetic = grid.GetBoxByArithmetic(0.5, 1.0, 1.0);
  ASSERT_NE(nullptr, byArithmetic);
  const auto* e = dynamic_cast<const ZelFMMPolyHarmonicsExpansion*>(byArithmetic->GetExpansion());
  ASSERT_NE(nullptr, e);
  // The face particle went into the expansion of the upper box, beside its two listed ones.
  EXPECT_EQ(3.0, e->GetChargeSum());
  EXPECT_EQ(2, byArithmetic->GetCount());
  EXPECT_EQ(grid.GetBox((1 * 3 + 1) * 3 + 1), byArithmetic);
  // The direct sums of the listed particles: the face particle is missed.
  const ZelMathPoint x(1.0, 1.0, 1.3);
  // Setting the charge to 0 removes the particle's term but keeps the other indices as they are.
  Particles listedOnly = p;
  listedOnly.Q[2] = 0.0;
  EXPECT_ZEL_NEAR(DirectSum(listedOnly, 1, 1.0, 1.0, 1.3), control->Evaluate(x), 1e-12);
}

TEST(ZelFMMSingleLevel, RefusesBoxSizesThatMakeNoGrid) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const Particles p = MakeParticles(100, false, rng);
  // At 1e-9 the unit cube would need about 1e9 boxes per axis, far beyond an int count. NaN
  // compares false with everything, so a check for h <= 0 alone would let it through.
  for (const double h : {0.0, -1.0, 1e-9, std::nan("")}) {
    ZelFMMParticleCollection* c = MakeCollection(p);
    ZelFMMFunctionWorkshop* w = ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(1, 11);
    std::unique_ptr<ZelFMMControl> control(
        ZelFMMControl::CreateSingleLevelSpacePartition(c, w, h, 0.0));
    EXPECT_EQ(nullptr, control) << h;
    // A refused build must keep no reference, otherwise the Release below would leave the
    // collection alive.
    EXPECT_EQ(1, c->GetRefCount());
    c->Release();
    w->Release();
  }
}

// ---- Range sums of the leaves -----------------------------------------------------------------

TEST(ZelFMMRangeSum, AgreesWithAnExtendedPrecisionSumForEveryTailAndSkipsDistanceZero) {
  ZelTestRng rng;
  Particles p = MakeParticles(64, false, rng);
  const double x = p.X[5], y = p.Y[5], z = p.Z[5];  // the point sits on particle 5
  for (int nu : {0, 1, 2})
    for (int first : {0, 3})
      for (int last = first; last <= first + 11; ++last) {
        // The range is half open, first up to but not including last. Lengths 0 to 11 leave each
        // possible remainder for blocks of 2, 4 or 8, and the empty range must give 0.
        long double expected = 0.0;
        for (int i = first; i < last; ++i) {
          const long double r = std::sqrt((long double)(x - p.X[i]) * (x - p.X[i]) +
                                          (long double)(y - p.Y[i]) * (y - p.Y[i]) +
                                          (long double)(z - p.Z[i]) * (z - p.Z[i]));
          if (r > 0) expected += p.Q[i] * std::pow(r, (long double)(2 * nu - 1));
        }
        const double v = ZelFMMRangeSum(p.X.data(), p.Y.data(), p.Z.data(), p.Q.data(), first, last,
                                        x, y, z, nu);
        // From last = 6 on, both starting points include particle 5 at distance 0; with nu = 0 an
        // unskipped term would make the sum infinite or NaN.
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_ZEL_NEAR(static_cast<double>(expected), v, 1e-13)
            << "nu " << nu << " range " << first << ".." << last;
      }
}
