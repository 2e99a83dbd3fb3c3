// Distribution of constraints to the partition-of-unity sub-problems: against a brute-force
// assignment over the sub-spaces, the complement's well-spread subset (its size rule and the
// spread of farthest-point sampling), linear records, constraints outside the domain, border
// constraints and the points a covering is built over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <set>
#include <vector>

#include "TestZelPUMFitSupport.h"
#include "ZelMathMarshErrors.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelPUMSubBox.h"
#include "ZelPUMSubSpace.h"
#include "ZelTestSupport.h"

namespace {

using Repartition = ZelPUMMarshGeometry::Repartition;

// Checks how constraints are dealt out to overlapping boxes and to the complement that surrounds
// them, which has id -1. Most tests build a geometry over random points, have it fill one map per
// constraint kind, and compare those maps with an answer worked out on the spot. A map goes from a
// sub-space id to a set of pairs: the position of the array in its list, counted from 1, and the
// row in that array, counted from 0. The later tests set a function on the complement before
// asking for border constraints, since these are derived from it, and collect the points of mixed
// constraint lists.
const ZelMathBox kDomain(0, 2, 0, 1, 0, 1);

// A PPC array of n constraints (one reference held); value constraints p -> p + Field(p), every
// `derivativeEvery`-th one a first derivative instead.
struct Constraints {
  // With derivativeEvery = 7, rows 0, 7, 14 and so on become first derivatives; with 0 the test
  // short-circuits before the modulo, so no division by zero occurs. Points keeps the same order
  // as the rows of Array, so an index serves for both.
  Constraints(ZelTestRng& rng, int n, const ZelMathBox& box, int derivativeEvery = 0) {
    Points = ZelPUMTest::UniformPoints(rng, n, box);
    Array = CreateMarshPPCArray(n);
    Array->AddRef();
    for (int i = 0; i < n; ++i) {
      const ZelMathVector p = Points[static_cast<std::size_t>(i)].AsVector();
      const bool derivative = derivativeEvery > 0 && i % derivativeEvery == 0;
      Array->SetConstraint(
          i, ZelMathMarshPinpointConstraint(p, p + ZelPUMTest::Field(p), derivative ? 1 : 0, 0, 0));
    }
  }
  ~Constraints() { Array->Release(); }
  std::vector<ZelMathPoint> Points;
  ZelIMathMarshPPCArray* Array;
};

// The geometry comes with a reference that the caller gives back through Release; the tests take
// none of their own.
ZelPUMMarshGeometry* Covering(const std::vector<ZelMathPoint>& points, double m, bool complement,
                              const ZelMathBox& domain = kDomain) {
  return CreateZelPUMMarshGeometry(m, 0.2, points, domain, complement, 3, DBL_MAX);
}

// Recomputes the assignment by asking each sub-space directly. Without a complement nothing is
// sampled, so the maps must agree exactly.
TEST(ZelPUMDistribution, MatchesABruteForceAssignment) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  Constraints a(rng, 300, kDomain, 7), b(rng, 150, kDomain);
  std::vector<ZelMathPoint> all = a.Points;
  all.insert(all.end(), b.Points.begin(), b.Points.end());
  ZelPUMMarshGeometry* g = Covering(all, 50, false);
  ZelListPtrZelIMathMarshPPCArray ppc;
  ppc.Append(a.Array);
  // The null entry still uses up a list position, so the rows of b are reported under list 3, not
  // 2.
  ppc.Append(nullptr);  // skipped
  ppc.Append(b.Array);
  Repartition ppcMap, lxyzcMap, lscMap;
  // A stale key left in the map would make the size comparison with the ids fail.
  ppcMap[12345];  // emptied first
  ASSERT_EQ(
      0, g->getConstraintsRepartition(ppc, ZelListPtrZelIMathMarshLXYZCArray(),
                                      ZelListPtrZelIMathMarshLSCArray(), ppcMap, lxyzcMap, lscMap));
  // One entry per sub-space in every map.
  const std::vector<int> ids = g->problemsId();
  ASSERT_EQ(ids.size(), ppcMap.size());
  EXPECT_EQ(ids.size(), lxyzcMap.size());
  EXPECT_EQ(ids.size(), lscMap.size());
  // Brute force: a constraint belongs to every sub-space whose region holds its point.
  Repartition expected;
  // Creates an empty set for each id, because the final comparison also looks at sub-spaces that
  // hold no constraint.
  for (const int id : ids) expected[id];
  const ZelIMathMarshPPCArray* arrays[] = {a.Array, nullptr, b.Array};
  const std::vector<ZelMathPoint>* points[] = {&a.Points, nullptr, &b.Points};
  int shared = 0;
  for (int list = 1; list <= 3; ++list) {
    if (!arrays[list - 1]) continue;
    for (std::size_t r = 0; r < points[list - 1]->size(); ++r) {
      int count = 0;
      for (const int id : ids)
        if (g->GetSubSpace(id)->IsContaining((*points[list - 1])[r])) {
          expected[id].insert({list, static_cast<int>(r)});
          ++count;
        }
      // Each point was used to build the covering, so at least one box must hold it.
      EXPECT_GE(count, 1);
      if (count > 1) ++shared;
    }
  }
  EXPECT_EQ(expected, ppcMap);
  EXPECT_GT(shared, 0);  // the overlaps list some constraints under several ids
  g->Release();
}

// The squared distance of the complement's sampling between constraints i and j.
double SamplingDistance(const std::vector<ZelMathMarshPinpointConstraint>& c, std::size_t i,
                        std::size_t j, double D, double S) {
  // Compares displacements, not target positions. Dividing by S and D, the squared diagonals of
  // the two value ranges, makes both terms free of scale: with D = 6 for a 2 x 1 x 1 domain, two
  // points 1 apart with equal displacements are at 1/6.
  const ZelMathVector di = c[i].Value() - c[i].Pnt(), dj = c[j].Value() - c[j].Pnt();
  return (di - dj).GetSquareNorm() / S + (c[i].Pnt() - c[j].Pnt()).GetSquareNorm() / D;
}

// Checks the size of the sample first, then its spread, using only properties that hold whichever
// constraint the sampling starts from.
TEST(ZelPUMDistribution, ComplementGetsAWellSpreadSubset) {
  ZelTraceCapture trace;
  struct Case {
    int N;
    std::size_t K;
  };
  // K is the size if all N constraints were values: 999 * 0.4 is cut to 399, 1500 gives 150 + 300
  // = 450, and 12000 gives 1500, capped at 1000. It is compared only for the sets without
  // derivatives, N = 2 and N = 10.
  for (const Case& c : {Case{2, 0}, Case{10, 4}, Case{999, 399}, Case{1500, 450}, Case{5000, 800},
                        Case{12000, 1000}}) {
    ZelTestRng rng(static_cast<std::uint64_t>(c.N));
    // In the larger sets every 9th constraint is a derivative, which is never sampled: the
    // size rule counts value constraints only.
    const int every = c.N >= 100 ? 9 : 0;
    Constraints data(rng, c.N, kDomain, every);
    int values = 0;
    for (int i = 0; i < c.N; ++i) values += every > 0 && i % every == 0 ? 0 : 1;
    // Takes the count without derivatives. For N = 1500, 167 rows are derivatives, which leaves
    // 1333 values and a sample of 433; for N = 999, 888 values give 355.
    const std::size_t K = values < 1000
                              ? static_cast<std::size_t>(values * 0.4)
                              : static_cast<std::size_t>(std::min(values * 0.1 + 300, 1000.0));
    // A geometry over a few fixed points (the sampling does not depend on the covering).
    std::vector<ZelMathPoint> corners;
    for (int i = 0; i < 40; ++i)
      corners.push_back(ZelMathPoint(i * 0.05, (i % 5) * 0.25, (i % 3) * 0.5));
    ZelPUMMarshGeometry* g = Covering(corners, 10, true);
    ASSERT_TRUE(g->hasComplement());
    ZelListPtrZelIMathMarshPPCArray ppc;
    ppc.Append(data.Array);
    Repartition ppcMap, lxyzcMap, lscMap;
    // Restarts the C random sequence, so that draws from rand() repeat from run to run.
    std::srand(4);
    ASSERT_EQ(0, g->getConstraintsRepartition(ppc, ZelListPtrZelIMathMarshLXYZCArray(),
                                              ZelListPtrZelIMathMarshLSCArray(), ppcMap, lxyzcMap,
                                              lscMap));
    const std::set<std::pair<int, int>>& chosen = ppcMap[-1];
    // The set would merge a row picked twice, so reaching K also proves that the picks differ.
    EXPECT_EQ(K, chosen.size()) << c.N;  // no repeats among distinct points
    if (every == 0) {
      EXPECT_EQ(c.K, chosen.size()) << c.N;
    }

    // Value constraints only, and spread: no two chosen are closer than the farthest any
    // constraint lies from the chosen ones (the covering radius of farthest-point sampling).
    std::vector<ZelMathMarshPinpointConstraint> all(static_cast<std::size_t>(c.N));
    for (int i = 0; i < c.N; ++i) {
      ZelMathMarshPinpointConstraint* p = nullptr;
      data.Array->GetConstraint(i, p);
      all[static_cast<std::size_t>(i)] = *p;
    }
    // Slots 0 to 2 hold the range of the positions and 3 to 5 that of the displacements. The
    // reversed start values let the first constraint set both ends.
    double low[6] = {DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX};
    double high[6] = {-DBL_MAX, -DBL_MAX, -DBL_MAX, -DBL_MAX, -DBL_MAX, -DBL_MAX};
    for (const auto& x : all) {
      // Derivatives must stay out of the ranges, as they are not candidates; counting them could
      // change D and S and so the distances checked below.
      if (x.Idx() != 0) continue;
      const ZelMathVector d = x.Value() - x.Pnt();
      for (int k = 0; k < 3; ++k) {
        low[k] = std::min(low[k], x.Pnt()[k]);
        high[k] = std::max(high[k], x.Pnt()[k]);
        low[k + 3] = std::min(low[k + 3], d[k]);
        high[k + 3] = std::max(high[k + 3], d[k]);
      }
    }
    double D = 0, S = 0;
    for (int k = 0; k < 3; ++k) {
      D += (high[k] - low[k]) * (high[k] - low[k]);
      S += (high[k + 3] - low[k + 3]) * (high[k + 3] - low[k + 3]);
    }
    std::vector<std::size_t> picked;
    for (const auto& pair : chosen) {
      EXPECT_EQ(1, pair.first);
      EXPECT_EQ(0, all[static_cast<std::size_t>(pair.second)].Idx()) << "a derivative was picked";
      picked.push_back(static_cast<std::size_t>(pair.second));
    }
    // A pair needs two picks, and N = 2 yields none. The upper limit bounds the cost, as the loops
    // below compare every value constraint with every pick.
    if (picked.size() >= 2 && c.N <= 5000) {
      double closest = DBL_MAX;
      for (std::size_t i = 0; i < picked.size(); ++i)
        for (std::size_t j = i + 1; j < picked.size(); ++j)
          closest = std::min(closest, SamplingDistance(all, picked[i], picked[j], D, S));
      double radius = 0;
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].Idx() != 0) continue;
        double nearest = DBL_MAX;
        for (const std::size_t j : picked)
          nearest = std::min(nearest, SamplingDistance(all, i, j, D, S));
        radius = std::max(radius, nearest);
      }
      // Each pick is the point farthest from the earlier picks, and that largest distance can only
      // shrink as picks are added. The closest pair is therefore no nearer than what remains
      // uncovered at the end. With points 0, 0.3 and 1 on a line and picks 0 and 1, the squared
      // values are 1 and 0.09. The factor absorbs rounding.
      EXPECT_GE(closest, radius * (1 - 1e-12)) << c.N;
    }
    g->Release();
  }
}

// A linear record refers to several points through its PPC array, and belongs to a sub-problem as
// soon as one of those points lies in it.
TEST(ZelPUMDistribution, LinearRecordsGoWhereTheirPointsGo) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  Constraints data(rng, 400, kDomain);
  ZelPUMMarshGeometry* g = Covering(data.Points, 60, true);
  // Two records: one whose points lie far apart, one with both points at one place.
  ZelIMathMarshPPCArray* apart = CreateMarshPPCArray(2);
  apart->SetConstraint(
      0, ZelMathMarshPinpointConstraint(ZelMathVector(0.1, 0.1, 0.1), ZelMathVector(), 0, 0, 0));
  apart->SetConstraint(
      1, ZelMathMarshPinpointConstraint(ZelMathVector(1.9, 0.9, 0.9), ZelMathVector(), 0, 0, 0));
  ZelIMathMarshPPCArray* together = CreateMarshPPCArray(1);
  together->SetConstraint(
      0, ZelMathMarshPinpointConstraint(ZelMathVector(1, 0.5, 0.5), ZelMathVector(), 0, 0, 0));
  ZelIMathMarshLXYZCArray* records = CreateMarshLXYZCArray(2);
  records->AddRef();
  // The matrix has one column per constraint of the PPC array: two for the first record, one for
  // the second.
  records->SetConstraint(0, apart, ZelMathMxNFullMatrix(1, 2, 1.0));
  records->SetConstraint(1, together, ZelMathMxNFullMatrix(2, 1, 1.0));
  ZelIMathMarshLSCArray* ls = CreateMarshLSCArray(1);
  ls->AddRef();
  ZelListPtrZelIMathMarshPPCArray ppc;
  ppc.Append(data.Array);
  ZelListPtrZelIMathMarshLXYZCArray lxyzc;
  lxyzc.Append(records);
  ZelListPtrZelIMathMarshLSCArray lsc;
  lsc.Append(ls);  // a record without PPC array: in no sub-problem
  Repartition ppcMap, lxyzcMap, lscMap;
  ASSERT_EQ(0, g->getConstraintsRepartition(ppc, lxyzc, lsc, ppcMap, lxyzcMap, lscMap));
  // The expected ids are the union over the points of a record, so an id found for both points
  // counts once.
  std::set<int> first, second;
  for (const ZelMathVector& p : {ZelMathVector(0.1, 0.1, 0.1), ZelMathVector(1.9, 0.9, 0.9)})
    for (const int id : g->whichSubProblemsId(p)) first.insert(id);
  for (const int id : g->whichSubProblemsId(ZelMathVector(1, 0.5, 0.5))) second.insert(id);
  ASSERT_GE(first.size(), 2u);
  for (const auto& entry : lxyzcMap) {
    // Comparing two truth values checks both directions: the record is listed where a point lies,
    // and nowhere else. The key {1, 0} is record 0 of the first list.
    EXPECT_EQ(first.count(entry.first) == 1, entry.second.count({1, 0}) == 1) << entry.first;
    EXPECT_EQ(second.count(entry.first) == 1, entry.second.count({1, 1}) == 1) << entry.first;
  }
  for (const auto& entry : lscMap) EXPECT_TRUE(entry.second.empty());
  records->Release();
  ls->Release();
  g->Release();
}

// The points spread over x from -2 to 4 while the domain ends at 0 and 2; y and z stay inside it.
TEST(ZelPUMDistribution, ConstraintsOutsideTheDomain) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  // Constraints over twice the domain the covering was built for.
  Constraints data(rng, 300, ZelMathBox(-2, 4, 0, 1, 0, 1));
  for (const bool complement : {true, false}) {
    ZelPUMMarshGeometry* g = Covering(data.Points, 40, complement);
    EXPECT_TRUE(trace.Contains("One point is not contained is the given domain"));
    ZelListPtrZelIMathMarshPPCArray ppc;
    ppc.Append(data.Array);
    Repartition ppcMap, lxyzcMap, lscMap;
    std::srand(1);
    ASSERT_EQ(0, g->getConstraintsRepartition(ppc, ZelListPtrZelIMathMarshLXYZCArray(),
                                              ZelListPtrZelIMathMarshLSCArray(), ppcMap, lxyzcMap,
                                              lscMap));
    for (std::size_t r = 0; r < data.Points.size(); ++r) {
      const ZelMathPoint& p = data.Points[r];
      // Points within 0.25 of the domain along x are left out, since a box may reach a little past
      // the border.
      if (p.GetX() > -0.25 && p.GetX() < 2.25) continue;  // near the domain
      for (const auto& entry : ppcMap) {
        const bool listed = entry.second.count({1, static_cast<int>(r)}) == 1;
        // Beyond the evaluation domain only the complement may hold a constraint.
        if (entry.first >= 0) {
          EXPECT_FALSE(listed) << r;
        }
      }
      if (complement) {
        // Outside points are not thinned out: the size rule would give 300 * 0.4 = 120 picks, yet
        // about 175 of the 300 points are expected this far out, and each must be listed.
        EXPECT_EQ(1u, ppcMap[-1].count({1, static_cast<int>(r)}));
      }
    }
    g->Release();
  }
}

// Runs the generation twice, before and after the complement has a function, then checks each
// generated constraint against that function.
TEST(ZelPUMDistribution, BorderConstraintsFollowTheComplementsFunction) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  Constraints data(rng, 400, kDomain);
  ZelPUMMarshGeometry* g = Covering(data.Points, 60, true);
  // A marker address that is never dereferenced. Unlike null, it shows whether the call wrote to
  // its argument at all.
  ZelIMathMarshPPCArray* border = reinterpret_cast<ZelIMathMarshPPCArray*>(0x1);
  g->generateBorderConstraints(border);  // no complement function yet: untouched
  EXPECT_EQ(reinterpret_cast<ZelIMathMarshPPCArray*>(0x1), border);

  ZelMathMarshFunctionImp* coarse = ZelPUMTest::MakeFunction(rng, 8, ZelMathVector(1, 0.5, 0.5));
  // The test holds its own reference, because it evaluates the function itself after handing it to
  // the geometry.
  coarse->AddRef();
  g->setSubFunction(-1, coarse);
  border = nullptr;
  g->generateBorderConstraints(border);
  ASSERT_NE(nullptr, border);
  border->AddRef();
  const int n = ZelIMathMarshPPCArray::NbPCC(border);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(trace.Contains("We added " + std::to_string(n) + " PPC on the border of the domain"));
  const ZelPUMSubSpace* complement = g->GetSubSpace(-1);
  for (int r = 0; r < n; ++r) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    border->GetConstraint(r, c);
    const ZelMathVector q = c->Pnt();
    EXPECT_TRUE(complement->IsContaining(q));
    // In some box of the covering, and asking for the complement's displacement.
    bool inBox = false;
    // The ids returned for a point can include -1 for the complement, so only ids from 0 up count
    // as boxes.
    for (const int id : g->whichSubProblemsId(q)) inBox = inBox || id >= 0;
    EXPECT_TRUE(inBox);
    ZelMathVector v;
    coarse->Evaluate(q, v);
    // A constraint stores the target position, not the displacement, hence the point is added to
    // the evaluated vector.
    for (int k = 0; k < 3; ++k) EXPECT_ZEL_NEAR(c->Value()[k], q[k] + v[k], 1e-13);
    EXPECT_EQ(0u, c->GetOrderWord());
  }
  border->Release();
  coarse->Release();
  g->Release();
}

// A geometry that holds a complement and no covering box, as a record may.
class ComplementOnly : public ZelPUMMarshGeometry {
 public:
  // The fields must be written in the order the reader takes them: class name, id -1, a flag, a
  // depth of 0.1 and the six bounds. Reset then moves back to the start for reading. If the reader
  // returns null, nothing is stored and the hasComplement assertion of the test stops it.
  ComplementOnly() {
    ZelMathBox box(0, 1, 0, 1, 0, 1);
    ZelMathMemoryStream s(1712, false);
    // Built through the sub-space reader: the complement classes are not exported.
    s.WriteString("ZelPUMDomainComplement", "");
    s.WriteLong(-1, "");
    s.WriteBoolean(false, "");
    s.WriteDouble(0.1, "");
    for (double v : {0.0, 1.0, 0.0, 1.0, 0.0, 1.0}) s.WriteDouble(v, "");
    s.Reset();
    ZelPUMSubSpace* c = ZelPUMSubSpace::CreateSubSpace(s);
    if (c) Store(c);
  }
  // Builds a fresh geometry instead of copying, so a function set on this one is not carried over.
  void Clone(ZelPUMMarshGeometry*& out) const override { out = new ComplementOnly(); }
  double BorderDepth() const override { return 0.1; }
  ZelMathPoint RandomPoint() const override { return ZelMathPoint(); }
  bool IsInDomain(const ZelMathPoint&) const override { return false; }
  int MaxPointsPerBox() const override { return 10; }
};

TEST(ZelPUMDistribution, NoBorderConstraintsWithoutACoveringBox) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelPUMMarshGeometry* g = new ComplementOnly();
  ASSERT_TRUE(g->hasComplement());
  ZelMathMarshFunctionImp* coarse = ZelPUMTest::MakeFunction(rng, 4, ZelMathVector(0.5, 0.5, 0.5));
  coarse->AddRef();
  g->setSubFunction(-1, coarse);
  // Makes sure the null result below comes from the missing boxes and not from a missing function,
  // which also leaves the argument untouched.
  ASSERT_TRUE(g->GetSubSpace(-1)->HasFunction());
  ZelIMathMarshPPCArray* border = nullptr;
  g->generateBorderConstraints(border);
  EXPECT_EQ(nullptr, border);
  // The mean over zero boxes must come out as 0, not as the result of a division by zero.
  EXPECT_EQ(0.0, g->meanSubSpaceSize());
  coarse->Release();
  g->Release();
}

// Points come out list by list, PPC arrays before linear records, and a derivative constraint
// contributes its point just like a value.
TEST(ZelPUMDistribution, PointsOfTheConstraints) {
  ZelTraceCapture trace;
  ZelIMathMarshPPCArray* a = CreateMarshPPCArray(2);
  a->AddRef();
  a->SetConstraint(
      0, ZelMathMarshPinpointConstraint(ZelMathVector(1, 0, 0), ZelMathVector(), 0, 0, 0));
  a->SetConstraint(
      1, ZelMathMarshPinpointConstraint(ZelMathVector(2, 0, 0), ZelMathVector(), 1, 0, 0));
  ZelIMathMarshPPCArray* inRecord = CreateMarshPPCArray(1);
  inRecord->SetConstraint(
      0, ZelMathMarshPinpointConstraint(ZelMathVector(3, 0, 0), ZelMathVector(), 0, 0, 0));
  ZelIMathMarshLXYZCArray* records = CreateMarshLXYZCArray(2);  // record 1 has no PPC array
  records->AddRef();
  records->SetConstraint(0, inRecord, ZelMathMxNFullMatrix(1, 1, 1.0));
  ZelListPtrZelIMathMarshPPCArray ppc;
  // One null goes into each of the three lists; each must be reported and passed over without
  // losing the entries around it.
  ppc.Append(nullptr);
  ppc.Append(a);
  ZelListPtrZelIMathMarshLXYZCArray lxyzc;
  lxyzc.Append(records);
  lxyzc.Append(nullptr);
  ZelListPtrZelIMathMarshLSCArray lsc;
  lsc.Append(nullptr);
  const std::vector<ZelMathPoint> points =
      ZelPUMMarshFunction::constraintsToPoints(ppc, lxyzc, lsc);
  EXPECT_EQ((std::vector<ZelMathPoint>{ZelMathPoint(1, 0, 0), ZelMathPoint(2, 0, 0),
                                       ZelMathPoint(3, 0, 0)}),
            points);
  // The texts are matched literally, including the method name and number in them, so rewording a
  // trace breaks this test.
  for (const char* text :
       {"Warning, null pointer in ZelPUMMarshGeometry::constructSubFunctions l65",
        "Warning, null pointer in ZelPUMMarshGeometry::constructSubFunctions l91",
        "Warning, null pointer in ZelPUMMarshGeometry::constructSubFunctions l130"})
    EXPECT_TRUE(trace.Contains(text)) << text;
  records->Release();
  a->Release();
}

}  // namespace
