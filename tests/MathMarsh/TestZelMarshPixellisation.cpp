/*
 * Compares a growing point store, which answers radius queries through a grid of pixels, with
 * plain loops over the same points. Points enter singly or as a table and get consecutive indices
 * from 0; the first query builds the grid, and later points are hung into it or make it rebuild. A
 * query runs either through the iterator inside the store, started by GetIterator and read by
 * Next, or through a separate iterator object, and both must give the same set. The filters use
 * the same store and leave the points they keep in it. Messages are checked through the captured
 * trace.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ZelMarshPixellisation.h"
#include "ZelTestSupport.h"

namespace {

using Points = std::vector<ZelMathPoint>;

double Dist2(const ZelMathPoint& a, const ZelMathPoint& b) { return a.SquareDistanceTo(b); }

// The reference answer. The comparison is strict, so a point at exactly r is left out and r = 0
// finds nothing, not even a point at the centre itself.
std::set<int> BruteForce(const Points& stored, const ZelMathPoint& q, double r) {
  std::set<int> out;
  for (int i = 0; i < static_cast<int>(stored.size()); ++i)
    if (Dist2(stored[i], q) < r * r) out.insert(i);
  return out;
}

// Next returns 0 as long as it delivers a point and sets the index to -1 at the end. The set would
// hide an index delivered twice, so the result of insert is checked as well. The position is kept
// inside pix, so two such loops on one store cannot be interleaved.
std::set<int> BuiltIn(ZelMarshPixellisation& pix, const ZelMathPoint& q, double r) {
  std::set<int> out;
  EXPECT_EQ(0, pix.GetIterator(q, r));
  int index;
  while (pix.Next(index) == 0) EXPECT_TRUE(out.insert(index).second) << "index twice: " << index;
  EXPECT_EQ(-1, index);
  return out;
}

// The iterator is passed in by reference and handed back to GetSafeIterator on the next call, so
// one object serves many queries. It starts as null, and the test that holds it must delete it.
std::set<int> External(ZelMarshPixellisation& pix, const ZelMathPoint& q, double r,
                       ZelMarshPixellisationIterator*& it) {
  std::set<int> out;
  EXPECT_EQ(0, pix.GetSafeIterator(q, r, it));
  int index;
  while (it->Next(index) == 0) EXPECT_TRUE(out.insert(index).second);
  return out;
}

// Moves on by one character after a hit, so overlapping occurrences count too.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Point sets of different shapes, all inside roughly [0, 1]^3.
struct Shape {
  const char* name;
  // Receives the number of the point as well as the generator, so that a shape can place its
  // points by turn.
  std::function<ZelMathPoint(ZelTestRng&, int)> make;
};

// Beside even and clustered sets, the table has degenerate ones: the line has no extent on two
// axes and the plane none on one, which puts the choice of projection and the pixel size to the
// test.
const Shape kShapes[] = {
    {"uniform", [](ZelTestRng& g, int) {
       return ZelMathPoint(g.Uniform(), g.Uniform(), g.Uniform());
     }},
    {"clustered", [](ZelTestRng& g, int i) {
       // Consecutive points go in turn to clusters around 0, 0.4 and 0.8, each far narrower than
       // the gap between them.
       const double c = (i % 3) * 0.4;
       return ZelMathPoint(c + g.Normal(0, 0.01), c + g.Normal(0, 0.01), g.Normal(0, 0.01));
     }},
    {"lineAlongZ", [](ZelTestRng& g, int) { return ZelMathPoint(0.5, 0.5, g.Uniform()); }},
    {"planeYZ", [](ZelTestRng& g, int) { return ZelMathPoint(0.25, g.Uniform(), g.Uniform()); }},
    {"duplicates", [](ZelTestRng& g, int) {
       // At most 16 different positions, all within 0.03 * 0.03. The diagonal is about 0.042, so a
       // query of radius 0.05 on one of them must return the whole stack.
       return ZelMathPoint(g.Int(0, 3) * 0.01, g.Int(0, 3) * 0.01, 0.0);
     }},
};

// WithParamInterface is used instead of TestWithParam because ZelTraceTest already brings the test
// base class, and a second one would make it ambiguous.
class PixellisationShapes : public ZelTraceTest, public ::testing::WithParamInterface<Shape> {};

// Points come in three batches: before the first query (the lazy build sees them), then one by
// one (hung at once, possibly rebuilding), then far outside the first box (outside count).
TEST_P(PixellisationShapes, EveryQueryReturnsExactlyThePointsStrictlyWithinR) {
  ZelTestRng g;
  const double resolution = 0.05;
  ZelMarshPixellisation pix(resolution, 1e-6);
  Points stored;
  // The index must equal the number of points stored before, since the reference answers use
  // positions in the vector as indices.
  auto add = [&](const ZelMathPoint& p) {
    int index = -1;
    ASSERT_EQ(0, pix.AddPointInPartition(p, index));
    ASSERT_EQ(static_cast<int>(stored.size()), index);
    stored.push_back(p);
  };
  ZelMarshPixellisationIterator* it = nullptr;
  auto check = [&]() {
    for (int q = 0; q < 60; ++q) {
      // Even queries sit on a stored point and so find at least that one for r > 0. The others
      // fall anywhere in a box that reaches past the points and often find nothing.
      const bool near = q % 2 == 0 && !stored.empty();
      ZelMathPoint centre = near ? stored[g.Int(0, static_cast<int>(stored.size()) - 1)]
                                 : ZelMathPoint(g.Uniform(-0.2, 1.5), g.Uniform(-0.2, 1.5),
                                                g.Uniform(-0.2, 1.2));
      // The resolution is the largest radius a query accepts, so every fifth query uses exactly
      // that limit.
      const double r = q % 5 == 0 ? resolution : g.Uniform(0.0, resolution);
      const std::set<int> expected = BruteForce(stored, centre, r);
      // Three routes to one answer: the built-in iterator, the external one and the existence
      // test, which must be true exactly when the set is not empty.
      ASSERT_EQ(expected, BuiltIn(pix, centre, r)) << "centre " << centre.GetX();
      ASSERT_EQ(expected, External(pix, centre, r, it));
      ASSERT_EQ(!expected.empty(), pix.ExistePointInPartition(centre, r));
    }
  };
  std::vector<ZelMathPoint> first;
  for (int i = 0; i < 300; ++i) first.push_back(GetParam().make(g, i));
  int firstIndex = -1;
  // The index returned is that of the first point of the table; the others follow it in order.
  ASSERT_EQ(0, pix.AddTableOfPointsInPartition(300, first.data(), firstIndex));
  EXPECT_EQ(0, firstIndex);
  stored = first;
  check();
  for (int i = 0; i < 400; ++i) add(GetParam().make(g, i));
  check();
  for (int i = 0; i < 50; ++i)
    add(ZelMathPoint(1.0 + g.Uniform(0, 0.3), 1.0 + g.Uniform(0, 0.3), g.Uniform()));
  check();
  EXPECT_EQ(static_cast<int>(stored.size()), pix.GetSizeOfPartition());
  delete it;
  // All radii stay within the resolution, so no call has a reason to report anything.
  EXPECT_EQ("", _Trace.Text());
}

INSTANTIATE_TEST_SUITE_P(Sets, PixellisationShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

class PixellisationTest : public ZelTraceTest {};

TEST_F(PixellisationTest, FreshObjectIsEmpty) {
  ZelMarshPixellisation pix(1.0, 1e-6);
  EXPECT_EQ(0, pix.GetSizeOfPartition());
  int index = 5;
  // Without a GetIterator call Next answers 2 and reports it, which differs from the -1 of a
  // finished search.
  EXPECT_EQ(2, pix.Next(index));
  EXPECT_EQ(-1, index);
  EXPECT_TRUE(_Trace.Contains("****ERROR: missing GetIterator rc = 2"));
  EXPECT_FALSE(pix.ExistePointInPartition(ZelMathPoint(0, 0, 0), 0.5));
  // The same call now gives -1: the existence test has started the built-in iterator and used it
  // up. Calling it in the middle of a Next loop therefore loses the position of that loop.
  EXPECT_EQ(-1, pix.Next(index));
  EXPECT_EQ(-1, index);
  ZelMathPoint lo, hi;
  // A store without points has no box, and the call says so with 1 instead of returning made-up
  // corners.
  EXPECT_EQ(1, pix.GetBoundingBox(lo, hi));
  EXPECT_TRUE(_Trace.Contains("****ERROR: Bad Box rc = 1"));
  EXPECT_FALSE(pix.GetPointInPartition(0, lo));
}

TEST_F(PixellisationTest, MinimalResolutionNotAboveTheSmallestLengthIsWarnedAndReplaced) {
  {
    ZelMarshPixellisation pix(1e-12, 1e-12);
    EXPECT_EQ("Attention utilisation de MinResolution in Pixelisation !1e-10\n", _Trace.Take());
    // The resolution is raised to the replaced minimum, 1e-10, since it may not lie below it.
    EXPECT_EQ(1e-10, pix.GetResolution());
  }
  // A minimum equal to the smallest length is already warned about, but a resolution of 0.5 is far
  // above it and stays as given.
  ZelMarshPixellisation pix(0.5, 1e-10);
  EXPECT_TRUE(_Trace.Contains("Attention utilisation de MinResolution"));
  EXPECT_EQ(0.5, pix.GetResolution());
  _Trace.Take();
  ZelMarshPixellisation quiet(0.5, 1e-3);
  EXPECT_EQ("", _Trace.Text());
  EXPECT_EQ(0.5, quiet.GetResolution());
}

TEST_F(PixellisationTest, FiftySecondPointTriggersTheFirstRealBuild) {
  ZelMarshPixellisation pix(0.001, 1e-6);
  pix.SetBoundingBox(ZelMathPoint(0, 0, 0), ZelMathPoint(1, 1, 0));
  // This query activates the partition while it is empty, so the points below are hung into a live
  // grid one by one.
  EXPECT_FALSE(pix.ExistePointInPartition(ZelMathPoint(0.5, 0.5, 0), 0.001));
  EXPECT_TRUE(pix.IsPartitionActive());
  ZelTestRng g;
  for (int i = 1; i <= 51; ++i) {
    int index;
    pix.AddPointInPartition(ZelMathPoint(g.Uniform(), g.Uniform(), 0), index);
    // Up to 51 points a single pixel is enough, which makes a query a plain scan of the store.
    ASSERT_EQ(1, pix.GetNbPixels()) << "after point " << i;
  }
  EXPECT_EQ(51, pix.GetMeanOccupancy());
  int index;
  pix.AddPointInPartition(ZelMathPoint(0.5, 0.5, 0), index);
  // The pixel count is bounded from both sides, not fixed. About 15000 on a unit square means
  // pixels about 0.008 wide, well above the resolution of 0.001.
  EXPECT_GT(pix.GetNbPixels(), 14000);
  EXPECT_LT(pix.GetNbPixels(), 16000);
  // Pixels at least as wide as the largest query radius limit a search to the pixel of the centre
  // and those around it.
  EXPECT_GE(pix.GetPixelSize(), pix.GetResolution());
  // The box is unchanged since that build: crowding alone never rebuilds.
  const int pixels = pix.GetNbPixels();
  for (int i = 0; i < 2000; ++i) pix.AddPointInPartition(ZelMathPoint(0.5, 0.5, 0), index);
  EXPECT_EQ(pixels, pix.GetNbPixels());
}

TEST_F(PixellisationTest, PointsOutsideTheGridRebuildItPastTheOutsideThreshold) {
  ZelMarshPixellisation pix(0.01, 1e-6);
  ZelTestRng g;
  for (int i = 0; i < 200; ++i) {
    int index;
    pix.AddPointInPartition(ZelMathPoint(g.Uniform(), g.Uniform(), 0), index);
  }
  // Builds the grid over the unit square; points added later at x = 2 therefore lie outside it.
  EXPECT_FALSE(pix.ExistePointInPartition(ZelMathPoint(5, 5, 0), 0.01));
  EXPECT_EQ(0, pix.GetOutsideCount());
  for (int i = 0; i < 2501; ++i) {
    int index;
    pix.AddPointInPartition(ZelMathPoint(2.0 + i * 1e-6, 0.5, 0), index);
  }
  // 2501 outside points are still tolerated without a rebuild; the next insertion crosses the
  // threshold, and the new box takes them all in, which sets the count back to 0.
  EXPECT_EQ(2501, pix.GetOutsideCount());
  int index;
  pix.AddPointInPartition(ZelMathPoint(3.0, 0.5, 0), index);
  EXPECT_EQ(0, pix.GetOutsideCount());
  // The query centre is 0.005 above the last point, which is found in the rebuilt grid.
  EXPECT_TRUE(pix.ExistePointInPartition(ZelMathPoint(3.0, 0.5, 0.005), 0.01));
}

TEST_F(PixellisationTest, ProjectionPlaneFollowsTheLargestFace) {
  // The two axes span the face of the box with the largest area: extents (0.1, 1, 1) give y and z,
  // (1, 0.1, 1) give z and x, in cyclic order. With equal extents x and y win.
  struct Case {
    ZelMathPoint hi;
    short u, v;
  } cases[] = {{ZelMathPoint(1, 1, 0.1), 0, 1},
               {ZelMathPoint(0.1, 1, 1), 1, 2},
               {ZelMathPoint(1, 0.1, 1), 2, 0},
               {ZelMathPoint(1, 1, 1), 0, 1}};
  for (const Case& c : cases) {
    ZelMarshPixellisation pix(0.01, 1e-6);
    int first;
    const ZelMathPoint pts[2] = {ZelMathPoint(0, 0, 0), c.hi};
    pix.AddTableOfPointsInPartition(2, pts, first);
    // The axes are chosen when the grid is built, so a query must come before they are read.
    pix.ExistePointInPartition(pts[0], 0.01);
    short u, v;
    pix.GetPlaneAxes(u, v);
    EXPECT_EQ(c.u, u);
    EXPECT_EQ(c.v, v);
  }
}

TEST_F(PixellisationTest, ElongatedOrNonFiniteInputStaysBoundedAndCorrect) {
  // A line a billion resolutions long would ask for a billion columns.
  ZelMarshPixellisation pix(1e-3, 1e-6);
  // The points run from 0 to 990000 in steps of 1e4. Point 50 lies at 5e5 and the extra one, index
  // 100, is 5e-4 beside it, so the query must return 50 and 100.
  Points stored;
  for (int i = 0; i < 100; ++i) stored.push_back(ZelMathPoint(i * 1e4, 0, 0));
  stored.push_back(ZelMathPoint(5e5 + 5e-4, 0, 0));
  int first;
  pix.AddTableOfPointsInPartition(static_cast<int>(stored.size()), stored.data(), first);
  EXPECT_EQ(BruteForce(stored, ZelMathPoint(5e5, 0, 0), 1e-3),
            BuiltIn(pix, ZelMathPoint(5e5, 0, 0), 1e-3));
  // At the resolution of 1e-3 the line would need 9.9e8 columns. The cap makes the pixels wider,
  // which costs longer scans but loses no point.
  EXPECT_LE(pix.GetNbPixels(), 500000);
  int index;
  // A NaN distance is never below r², so this point can match no query; it must also not spoil the
  // box or the search for the others.
  pix.AddPointInPartition(ZelMathPoint(NAN, 0, 0), index);
  pix.AddPointInPartition(ZelMathPoint(1e300, -1e300, 0), index);
  EXPECT_TRUE(pix.ExistePointInPartition(ZelMathPoint(5e5, 0, 0), 1e-3));

  // Extents that overflow to infinity fall back to a single pixel.
  ZelMarshPixellisation wide(1e-3, 1e-6);
  const ZelMathPoint far[3] = {ZelMathPoint(-1e308, 0, 0), ZelMathPoint(1e308, 0, 0),
                               ZelMathPoint(1, 0, 0)};
  wide.AddTableOfPointsInPartition(3, far, first);
  EXPECT_TRUE(wide.ExistePointInPartition(ZelMathPoint(1, 0, 1e-4), 1e-3));
  // The wide grid still has to tell points apart by true distance: (2, 0, 0) shares the one pixel
  // with (1, 0, 0) but is 1 away from it.
  EXPECT_FALSE(wide.ExistePointInPartition(ZelMathPoint(2, 0, 0), 1e-3));
  EXPECT_EQ(1, wide.GetNbPixels());
}

TEST_F(PixellisationTest, FiltrageIsStrict) {
  // A spacing that binary doubles hold exactly puts neighbours at exactly r, and the strict
  // comparison then drops none of them.
  const double r = 0.25;  // exact binary spacing
  Points exact, closer;
  for (int i = 0; i < 20; ++i) {
    exact.push_back(ZelMathPoint(i * r, 0, 0));
    closer.push_back(ZelMathPoint(i * 0.99 * r, 0, 0));
  }
  // The filter allocates the mask and replaces one passed in, so a single pointer serves both
  // calls and is deleted once at the end.
  unsigned char* mask = nullptr;
  {
    ZelMarshPixellisation pix(r, 1e-6);
    ASSERT_EQ(0, pix.Filtrage(20, exact.data(), r, mask));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(1, mask[i]) << i;
    EXPECT_EQ(20, pix.GetSizeOfPartition());
  }
  {
    // A fresh store is needed, because the points kept by the first filter remain in it and would
    // count as neighbours.
    ZelMarshPixellisation pix(r, 1e-6);
    ASSERT_EQ(0, pix.Filtrage(20, closer.data(), r, mask));
    // Only kept points push others out. Point 1 is 0.99 r from point 0 and goes; point 2 is 0.99 r
    // from point 1, but that one is gone, and 1.98 r from point 0, so it stays.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i % 2 == 0 ? 1 : 0, mask[i]) << i;
    EXPECT_EQ(10, pix.GetSizeOfPartition());
  }
  delete[] mask;
}

// Kept points are pairwise at least r apart and away from the points held beforehand; every
// dropped point is closer than r to a point kept before it (or held beforehand).
void CheckFilter(const Points& before, const Points& pts, const std::vector<int>& order,
                 const unsigned char* mask, double r) {
  // Mirrors the filter: points held beforehand count as kept, and each newly kept one joins them
  // before the next is judged. The result thus depends on the order passed in.
  Points kept = before;
  for (int position : order) {
    bool near = false;
    for (const ZelMathPoint& k : kept) near = near || Dist2(k, pts[position]) < r * r;
    EXPECT_EQ(near ? 0 : 1, mask[position]) << "position " << position;
    if (!near) kept.push_back(pts[position]);
  }
}

TEST_F(PixellisationTest, FiltersAgreeWithAGreedyBruteForce) {
  ZelTestRng g;
  const double r = 0.05;
  Points before, pts;
  for (int i = 0; i < 30; ++i) before.push_back(ZelMathPoint(g.Uniform(), g.Uniform(), 0));
  for (int i = 0; i < 800; ++i)
    pts.push_back(ZelMathPoint(g.Uniform(), g.Uniform(), g.Uniform(0, 0.1)));
  std::vector<int> inOrder(pts.size());
  for (int i = 0; i < static_cast<int>(pts.size()); ++i) inOrder[i] = i;

  unsigned char* mask = new unsigned char[3];  // an old mask is freed by the filter
  ZelMarshPixellisation pix(r, 1e-6);
  int first;
  // These 30 points enter first so that the filter must also respect points it did not choose
  // itself.
  pix.AddTableOfPointsInPartition(30, before.data(), first);
  ASSERT_EQ(0, pix.Filtrage(static_cast<int>(pts.size()), pts.data(), r, mask));
  CheckFilter(before, pts, inOrder, mask, r);

  // The shuffled filter is reproducible and its kept points satisfy the same property.
  unsigned char* maskA = nullptr;
  unsigned char* maskB = nullptr;
  ZelMarshPixellisation a(r, 1e-6), b(r, 1e-6);
  // The order of visits is not known here, so CheckFilter cannot be used. What holds for any order
  // is checked instead: kept points are at least r apart, and each dropped one is closer than r to
  // a kept one. Two stores are needed because a filter fills the one it runs on.
  ASSERT_EQ(0, a.FiltrageAlea(static_cast<int>(pts.size()), pts.data(), r, maskA));
  ASSERT_EQ(0, b.FiltrageAlea(static_cast<int>(pts.size()), pts.data(), r, maskB));
  EXPECT_TRUE(std::equal(maskA, maskA + pts.size(), maskB));
  Points kept;
  for (int i = 0; i < static_cast<int>(pts.size()); ++i)
    if (maskA[i]) kept.push_back(pts[i]);
  EXPECT_EQ(static_cast<int>(kept.size()), a.GetSizeOfPartition());
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (std::size_t j = i + 1; j < kept.size(); ++j) EXPECT_GE(Dist2(kept[i], kept[j]), r * r);
  for (int i = 0; i < static_cast<int>(pts.size()); ++i) {
    if (maskA[i]) continue;
    bool near = false;
    for (const ZelMathPoint& k : kept) near = near || Dist2(k, pts[i]) < r * r;
    EXPECT_TRUE(near) << i;
  }
  delete[] mask;
  delete[] maskA;
  delete[] maskB;
  EXPECT_EQ("", _Trace.Text());
}

TEST_F(PixellisationTest, FilterWithARadiusAboveTheResolutionKeepsEverything) {
  ZelMarshPixellisation pix(0.1, 1e-6);
  const Points pts(5, ZelMathPoint(1, 2, 3));
  unsigned char* mask = nullptr;
  // A radius of 0.2 is above the resolution of 0.1, so each of the five neighbour searches is
  // refused with a message and finds nothing. All five points are kept although they coincide, and
  // the call still returns 0.
  ASSERT_EQ(0, pix.Filtrage(5, pts.data(), 0.2, mask));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(1, mask[i]);
  EXPECT_EQ(5, Count(_Trace.Text(), "Bad Radius"));
  delete[] mask;
}

TEST_F(PixellisationTest, FloatModeRoundsStoredPointsAndQueries) {
  ZelMarshPixellisation pix(0.1, 1e-6);
  pix.SetFloatMode(true);
  // Chosen because float cannot hold it: the nearest float is about 0.1000000015, so a rounded
  // value can be told from an unrounded one.
  const double x = 0.1 + 1e-12;
  int index;
  pix.AddPointInPartition(ZelMathPoint(x, x, x), index);
  ZelMathPoint p;
  ASSERT_TRUE(pix.GetPointInPartition(index, p));
  const double rounded = static_cast<float>(x);
  EXPECT_EQ(rounded, p.GetX());
  double q[3];
  ASSERT_TRUE(pix.GetPointInPartition(index, q));
  EXPECT_EQ(rounded, q[2]);
  // The packed double form grows the box from unrounded values.
  const double xyz[3] = {x, x, x};
  int first;
  pix.AddTableOfPointsInPartition(1, xyz, first);
  ZelMathPoint lo, hi;
  ASSERT_EQ(0, pix.GetBoundingBox(lo, hi));
  // The first point grew the box with the rounded value, the table with x itself; the corner must
  // be the larger of the two.
  EXPECT_EQ(std::max(x, rounded), hi.GetX());
}

TEST_F(PixellisationTest, BadArgumentsReportAndChangeNothing) {
  ZelMarshPixellisation pix(0.1, 1e-6);
  int first = 7;
  // The casts pick the overload, since a bare nullptr would fit both. The two forms answer a null
  // table with different codes, 1 and 666, so callers should test for non-zero.
  EXPECT_EQ(1, pix.AddTableOfPointsInPartition(3, static_cast<const ZelMathPoint*>(nullptr), first));
  EXPECT_EQ(666, pix.AddTableOfPointsInPartition(3, static_cast<const double*>(nullptr), first));
  EXPECT_EQ(666, pix.UpdateBoundingBox(3, static_cast<const ZelMathPoint*>(nullptr)));
  // A count of 0 is accepted before the pointer is looked at, which is why only three messages are
  // counted below.
  EXPECT_EQ(0, pix.UpdateBoundingBox(0, static_cast<const ZelMathPoint*>(nullptr)));
  EXPECT_EQ(3, Count(_Trace.Text(), "Ptr null found in MathMarsh.m\\src\\ZelMarshPixellisation"));
  EXPECT_EQ(0, pix.GetSizeOfPartition());

  // A request beyond what the 32-bit store size allows fails before any point is read.
  const ZelMathPoint one(0, 0, 0);
  // 200 million points of three doubles take 4.8e9 bytes, more than the 4.29e9 that 32 bits can
  // express.
  EXPECT_EQ(1, pix.AddTableOfPointsInPartition(200000000, &one, first));
  EXPECT_TRUE(_Trace.Contains("****ERROR: memory rc = 1"));
  EXPECT_EQ(-1, first);
  const double xyz[3] = {0, 0, 0};
  EXPECT_EQ(1, pix.AddTableOfPointsInPartition(200000000, xyz, first));
  EXPECT_EQ(0, pix.GetSizeOfPartition());

  int index;
  pix.AddPointInPartition(one, index);
  // With one point stored only index 0 is valid, so both the index just past the end and a
  // negative one are refused.
  EXPECT_EQ(2, pix.GetIterator(1, 0.1));
  EXPECT_EQ(2, pix.GetIterator(-1, 0.1));
  EXPECT_EQ(2, Count(_Trace.Text(), "Bad num rc = 2"));
  EXPECT_EQ(2, pix.GetIterator(one, 0.2));
  EXPECT_TRUE(_Trace.Contains("****ERROR: Bad Radius rc = 2"));
  ZelMarshPixellisationIterator* it = nullptr;
  EXPECT_EQ(2, pix.GetSafeIterator(5, 0.1, it));
  EXPECT_EQ(nullptr, it);
  // A refused radius leaves the pointer null, so the caller has nothing to delete and must check
  // the code before using it.
  EXPECT_EQ(2, pix.GetSafeIterator(one, 0.5, it));
  EXPECT_EQ(nullptr, it);

  unsigned char* mask = new unsigned char[4];
  // Even on failure the old mask is released and the pointer set to null, so the caller must not
  // keep another copy of it. The two filters report an empty request with different codes.
  EXPECT_EQ(1, pix.Filtrage(0, &one, 0.1, mask));
  EXPECT_EQ(nullptr, mask);
  mask = new unsigned char[4];
  EXPECT_EQ(666, pix.FiltrageAlea(0, &one, 0.1, mask));
  EXPECT_EQ(nullptr, mask);
  EXPECT_EQ(666, pix.Filtrage(2, nullptr, 0.1, mask));
  EXPECT_EQ(1, pix.GetSizeOfPartition());
}

TEST_F(PixellisationTest, ExternalIteratorNeedsAnActiveGrid) {
  ZelMarshPixellisation pix(0.1, 1e-6);
  int index;
  pix.AddPointInPartition(ZelMathPoint(0, 0, 0), index);
  // Adding a point does not build the grid, and neither does this constructor, so the iterator is
  // unusable and says so.
  ZelMarshPixellisationIterator it(ZelMathPoint(0, 0, 0), 0.1, &pix);
  EXPECT_FALSE(it.IsOK());
  EXPECT_TRUE(_Trace.Contains("****ERROR: Not ready rc = 3"));
  EXPECT_EQ(1, it.Update(ZelMathPoint(0, 0, 0), 0.1, nullptr));
  EXPECT_TRUE(_Trace.Contains("****ERROR: NotOk rc = 1"));
  EXPECT_NE(0, it.Next(index));
  EXPECT_EQ(-1, index);

  ZelMarshPixellisationIterator* safe = nullptr;
  // Unlike the constructor, this call gets the grid ready first and then returns a working
  // iterator, which the caller must delete.
  ASSERT_EQ(0, pix.GetSafeIterator(0, 0.1, safe));
  ASSERT_TRUE(safe->IsOK());
  EXPECT_EQ(0, safe->Next(index));
  EXPECT_EQ(0, index);
  EXPECT_EQ(-1, safe->Next(index));
  ZelMarshPixellisationIterator copy(*safe);
  // The iterator that failed above can be used again once the grid is active; a successful Update
  // is enough.
  EXPECT_EQ(0, it.Update(ZelMathPoint(0.05, 0, 0), 0.1, &pix));
  EXPECT_EQ(0, it.Next(index));
  // A radius above the resolution makes Update fail and also invalidates an iterator that worked
  // before.
  EXPECT_EQ(1, safe->Update(ZelMathPoint(0, 0, 0), 0.5, &pix));
  EXPECT_FALSE(safe->IsOK());
  delete safe;
}

}  // namespace
