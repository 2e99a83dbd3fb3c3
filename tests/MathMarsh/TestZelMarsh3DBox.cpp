// The box cache: cell numbering, neighbours, building (both layouts) and the two box
// evaluations against the direct sum.
#include <algorithm>
#include <set>
#include <string>

#include "TestZelMathMarshFunctionSupport.h"
#include "ZelMarsh3DBox.h"
#include "ZelMathPlane.h"

namespace {

// ---- Cell numbering ---------------------------------------------------------------------------

TEST(ZelMarsh3DBoxCells, CoordinateOfACell) {
  // The expected cells follow floor((u + 1) * s / 2) + 1, held to 0..s + 1, where 0 and s + 1 are
  // border cells for values outside the cube. For u = 0.9 and s = 2 that is floor(1.9) + 1 = 2.
  // The ends differ: -1.0 still falls in inner cell 1, but 1.0 falls in border cell 3.
  struct Case {
    double u;
    int s, cell;
  } cases[] = {{0.9, 2, 2},  {-0.9, 2, 1},   {0.0, 2, 2},   {1.0, 2, 3},   {-1.0, 2, 1},
               {-1.5, 2, 0}, {5.0, 2, 3},    {-5.0, 2, 0},  {1e300, 6, 7}, {-1e300, 6, 0},
               {0.34, 6, 5}, {-0.999, 1, 1}, {0.999, 1, 1}, {1.0, 1, 2}};
  for (const Case& k : cases)
    EXPECT_EQ(k.cell, ZelMarsh3DBox::GetCellCoordinate(k.u, k.s)) << k.u << " S " << k.s;
  // NaN compares false with everything and has no integer value, so it needs a defined cell: 0.
  EXPECT_EQ(0, ZelMarsh3DBox::GetCellCoordinate(std::nan(""), 4));
}

TEST(ZelMarsh3DBoxCells, IdsEncodeAndDecode) {
  // An id is a number in base s + 2 with i as the highest digit. Here the cells are 2, 1, 2 and
  // the base is 4, so 2 * 16 + 1 * 4 + 2 = 38.
  EXPECT_EQ(38, ZelMarsh3DBox::GetCellId(0.9, -0.9, 0.0, 2));
  ZelMarsh3DBox box(38, 2);
  EXPECT_TRUE(box.IsValid());
  EXPECT_EQ(2, box.GetI());
  EXPECT_EQ(1, box.GetJ());
  EXPECT_EQ(2, box.GetK());
  EXPECT_EQ(38, box.GetId());
  // The largest allowed subdivision is included so that the id of the last corner cell is shown
  // not to overflow into a negative int.
  for (int s : {1, 3, 7, ZelMarsh3DBox::kMaxNbSubdiv}) {
    const int last = s + 1;
    for (const std::array<int, 3>& c :
         {std::array<int, 3>{0, 0, 0}, {last, last, last}, {1, last, 0}, {last / 2, 1, last}}) {
      int i, j, k;
      const int id = ZelMarsh3DBox::GetCellId(c[0], c[1], c[2], s);
      EXPECT_GE(id, 0);
      ASSERT_TRUE(ZelMarsh3DBox::DecodeId(id, s, i, j, k));
      EXPECT_EQ(c[0], i);
      EXPECT_EQ(c[1], j);
      EXPECT_EQ(c[2], k);
    }
  }
  int i, j, k;
  EXPECT_FALSE(ZelMarsh3DBox::DecodeId(64, 2, i, j, k));  // (S + 2)^3 = 64 cells
  EXPECT_FALSE(ZelMarsh3DBox::DecodeId(-1, 2, i, j, k));
  EXPECT_EQ(ZelMarsh3DBox::kInvalidCoordinate, i);
}

TEST(ZelMarsh3DBoxCells, ConstructionWithoutSubdivisions) {
  ZelTraceCapture trace;
  // With zero subdivisions an id cannot be decoded. The third argument decides what follows: false
  // reports the error but leaves a usable box at coordinate 0, true leaves an invalid box that
  // refuses points by returning 1.
  ZelMarsh3DBox plain(5, 0, false);
  EXPECT_TRUE(
      trace.Contains("****ERROR: Wrong Order rc = 1 in file :MathMarsh.m\\src\\ZelMarsh3DBox"));
  EXPECT_TRUE(plain.IsValid());
  EXPECT_EQ(0, plain.GetI());
  EXPECT_EQ(0, plain.AddPoint(3));
  ZelMarsh3DBox flagged(5, 0, true);
  EXPECT_FALSE(flagged.IsValid());
  EXPECT_EQ(-501, flagged.GetJ());
  EXPECT_EQ(1, flagged.AddPoint(3));
  EXPECT_EQ(1, flagged.AddPointIfAbsent(3));
  EXPECT_EQ(0, flagged.GetNbPoints());
  // Two subdivisions give ids 0 to 63, so 1000 cannot be decoded and the box is invalid.
  ZelMarsh3DBox outside(1000, 2);
  EXPECT_FALSE(outside.IsValid());
}

// GetPoints is read from index 1. The list goes 4 7, then 4 7 9 (the second 4 is ignored, still
// with return 0), then 5 7 9, and at last 7 9, because replacing 5 by a number already held
// removes 5 instead of storing 9 twice.
TEST(ZelMarsh3DBoxCells, PointOperations) {
  ZelMarsh3DBox box(0, 3);
  box.AddPoint(4);
  box.AddPoint(7);
  EXPECT_EQ(0, box.AddPointIfAbsent(4));
  EXPECT_EQ(0, box.AddPointIfAbsent(9));
  ASSERT_EQ(3, box.GetNbPoints());
  EXPECT_EQ(9, box.GetPoints()[3]);
  EXPECT_EQ(0, box.ReplacePoint(4, 5));  // 4 becomes 5
  EXPECT_EQ(5, box.GetPoints()[1]);
  EXPECT_EQ(0, box.ReplacePoint(5, 9));  // 9 is there: 5 goes
  EXPECT_EQ(2, box.GetNbPoints());
  EXPECT_EQ(7, box.GetPoints()[1]);
  EXPECT_EQ(1, box.ReplacePoint(42, 1));
}

TEST(ZelMarsh3DBoxCells, AdjacentIdsInOrder) {
  const int s = 4;
  // With s = 4 the coordinates run from 0 to 5. An axis gives two neighbours at either end and
  // three elsewhere, the cell itself included, so (0, 2, 2) has 2 * 3 * 3 = 18 and (0, 0, 3) has 2
  // * 2 * 3 = 12.
  struct Case {
    int i, j, k, count;
  } cases[] = {{0, 0, 0, 8}, {5, 5, 5, 8}, {2, 3, 1, 27}, {0, 2, 2, 18}, {0, 0, 3, 12}};
  for (const Case& c : cases) {
    // 27 is the most a cell can have, 3 * 3 * 3, so callers must provide that much room. The count
    // starts at -1 to show whether the call wrote it.
    int ids[27], count = -1;
    ZelMarsh3DBox::GetAdjacentId(ZelMarsh3DBox::GetCellId(c.i, c.j, c.k, s), s, ids, count);
    ASSERT_EQ(c.count, count);
    // Brute force in the order i', j', k'.
    std::vector<int> expected;
    for (int a = c.i - 1; a <= c.i + 1; ++a)
      for (int b = c.j - 1; b <= c.j + 1; ++b)
        for (int e = c.k - 1; e <= c.k + 1; ++e)
          if (a >= 0 && a <= s + 1 && b >= 0 && b <= s + 1 && e >= 0 && e <= s + 1)
            expected.push_back(ZelMarsh3DBox::GetCellId(a, b, e, s));
    EXPECT_EQ(expected, std::vector<int>(ids, ids + count));
  }
  // From a point: the same as from its cell.
  int fromPoint[27], fromId[27], n1, n2;
  ZelMarsh3DBox::GetAdjacentId(0.3, -0.7, 0.95, s, fromPoint, n1);
  ZelMarsh3DBox::GetAdjacentId(ZelMarsh3DBox::GetCellId(0.3, -0.7, 0.95, s), s, fromId, n2);
  ASSERT_EQ(n2, n1);
  EXPECT_TRUE(std::equal(fromPoint, fromPoint + n1, fromId));
  // An id that cannot be decoded yields an empty list, so a loop over the result simply does
  // nothing.
  ZelMarsh3DBox::GetAdjacentId(-1, s, fromId, n2);
  EXPECT_EQ(0, n2);
}

// ---- Building ---------------------------------------------------------------------------------

class ZelMarsh3DBoxCache : public ZelTraceTest {
 protected:
  // The seed is fixed and the level is set after the data are drawn, so two calls that differ only
  // in level give the same sources; the comparisons with a direct sum depend on that. No boxes are
  // asked for here, which leaves the lazy build to the test. Sources are requested for the upper
  // half when a mirror is set now or, through upperHalf, later by the test.
  void Make(ZelMathMarshFunctionImp& f, int n, double radius, short level, bool symmetric,
            bool derivatives = false, bool upperHalf = false) {
    ZelTestRng rng(11);
    _Data = RandomData(rng, n, 0, 1.0, derivatives, symmetric || upperHalf);
    _Data.Level = level;
    FillFunction(f, _Data);
    f.SetExternSolEm(CreateZelMathMarshWuFunction(3, radius, 2));
    if (symmetric) {
      ZelMathPlane horizontal;
      ASSERT_EQ(0, f.SetSymPlane(&horizontal));
    }
  }
  // Holds the data of the latest Make; a second call in the same test overwrites it.
  ZelFunctionData _Data;
};

TEST_F(ZelMarsh3DBoxCache, EverySourceIsInTheBoxOfItsCell) {
  const auto f = ZelNewFunction();
  Make(*f, 300, 0.25, 9, false);
  ZelListPtrZelMarsh3DBox* boxes = f->GetBoxes();  // lazy build
  ASSERT_NE(nullptr, boxes);
  // Cells must be at least as wide as the radius, so that the sources in reach of a point lie in
  // its own cell or an adjacent one. The cube is 2 wide, and 2 / 0.25 = 8.
  EXPECT_EQ(8, f->GetNbSubdiv());
  EXPECT_TRUE(f->IsNewBoxEvaluation());
  ASSERT_NE(nullptr, f->GetBoxIds());
  std::multiset<int> seen;
  for (int b = 1; b <= boxes->Size(); ++b) {
    const ZelMarsh3DBox& box = *(*boxes)[b];
    // The box list counts from 1 but the id array from 0, so box b belongs to entry b - 1.
    // SearchBox takes its bounds in the numbering of the id array, both ends included.
    EXPECT_EQ(box.GetId(), f->GetBoxIds()[b - 1]);
    if (b > 1) {
      // Strictly ascending ids also prove that no cell has two boxes.
      EXPECT_LT(f->GetBoxIds()[b - 2], box.GetId());
    }
    EXPECT_EQ(&box, f->SearchBox(box.GetId(), 0, boxes->Size() - 1));
    for (int p = 1; p <= box.GetNbPoints(); ++p) {
      const int i = box.GetPoints()[p];
      const ZelMathVector& s = _Data.Sources[i];
      EXPECT_EQ(box.GetId(), ZelMarsh3DBox::GetCellId(s.GetX(), s.GetY(), s.GetZ(), 8));
      if (p > 1) {
        EXPECT_LT(box.GetPoints()[p - 1], i);  // order of addition
      }
      seen.insert(i);
    }
  }
  // The first count shows that 300 entries exist, the second that they are 300 different sources.
  // Either alone would miss a source that is lost while another is stored twice.
  EXPECT_EQ(300u, seen.size());
  EXPECT_EQ(300u, std::set<int>(seen.begin(), seen.end()).size());
  EXPECT_EQ(nullptr, f->SearchBox(-5, 0, boxes->Size() - 1));
}

TEST_F(ZelMarsh3DBoxCache, LayoutAndSubdivisionsByRadiusLevelAndSymmetry) {
  // Rows are chosen around the limits. At radius 0.25, level 6 gives no lazy cache, level 8 the
  // old layout and level 9 the new one; at 0.3 and level 9 only the mirror brings the new layout.
  // The subdivisions are 2 / radius rounded down: 0.3 gives 6 and 0.7 gives 2. Radius 2.0 gets no
  // boxes even at level 14.
  struct Case {
    double radius;
    short level;
    bool symmetric;
    bool cache;  // built lazily by GetBoxes
    int nbSubdiv;
    bool newLayout;
  } cases[] = {
      {0.3, 9, false, true, 6, false},   {0.3, 9, true, true, 6, true},
      {0.25, 9, false, true, 8, true},   {0.25, 8, false, true, 8, false},
      {0.25, 6, false, false, 0, false}, {1.0, 7, false, true, 2, false},
      {0.7, 14, false, true, 2, false},  {2.0, 14, false, false, 0, false},
  };
  for (const Case& c : cases) {
    const auto f = ZelNewFunction();
    Make(*f, 40, c.radius, c.level, c.symmetric);
    ZelListPtrZelMarsh3DBox* boxes = f->GetBoxes();
    EXPECT_EQ(c.cache, boxes != nullptr) << c.radius << " " << c.level;
    EXPECT_EQ(c.nbSubdiv, f->GetNbSubdiv()) << c.radius << " " << c.level;
    if (boxes) {
      EXPECT_EQ(c.newLayout, f->IsNewBoxEvaluation()) << c.radius << " " << c.level;
    }
    // The old layout has no id array, so SearchBox has nothing to look through: it warns and
    // returns null. The trace is emptied first so that the warning can only come from that call.
    if (boxes && !c.newLayout) {
      EXPECT_EQ(nullptr, f->GetBoxIds());
      _Trace.Take();
      EXPECT_EQ(nullptr, f->SearchBox(0, 0, 10));
      EXPECT_TRUE(_Trace.Contains(
          "*** WARNING : Ptr null found in MathMarsh.m\\src\\ZelMathMarshFunctionImp"));
    }
  }
}

TEST_F(ZelMarsh3DBoxCache, RadiusSettersBuildEagerly) {
  const auto f = ZelNewFunction();
  Make(*f, 50, 0.5, 0, false);
  EXPECT_EQ(nullptr, f->GetBoxes());  // level 0: no lazy build
  f->SetMute(false);
  _Trace.Take();
  // Passing true builds the boxes at once, whatever the level; the function still has level 0
  // here.
  ASSERT_EQ(0, f->SetCompactRadius(1.5, true));
  EXPECT_EQ(1, f->GetNbSubdiv());  // S = 1 for r between 1 and 1.91
  ASSERT_NE(nullptr, f->GetBoxes());
  EXPECT_TRUE(_Trace.Contains("Nb boxes = "));
  EXPECT_TRUE(_Trace.Contains(" rayon  = 1.5 NbSubdiv = 1\n"));
  // Past the largest radius that boxes can serve, the setter also removes those built for 1.5.
  ASSERT_EQ(0, f->SetCompactRadius(1.95, true));
  EXPECT_EQ(nullptr, f->GetBoxes());
  // The smallest radii keep ids inside an int.
  ASSERT_EQ(0, f->SetCompactRadius(0.0012, true));
  // Without the cap, 2 / 0.0012 would give 1666 subdivisions and 1668^3, about 4.6e9 cells, more
  // than a 32-bit int can number.
  EXPECT_EQ(ZelMarsh3DBox::kMaxNbSubdiv, f->GetNbSubdiv());
}

TEST_F(ZelMarsh3DBoxCache, MuteSilencesTheBuildTrace) {
  const auto f = ZelNewFunction();
  Make(*f, 20, 0.4, 9, false);
  f->GetBoxes();
  EXPECT_FALSE(_Trace.Contains("Nb boxes"));
}

TEST_F(ZelMarsh3DBoxCache, SourceBelowTheMirrorIsReported) {
  const auto f = ZelNewFunction();
  Make(*f, 5, 0.4, 9, true);
  // Writing through Points changes the source in place, so the radius is set again, to the same
  // value, to make the boxes anew and have the sources checked against the mirror. The message
  // gives the index of the source, 3, and the build still goes through.
  f->Points(3) = ZelMathVector(0.1, 0.1, -0.2);
  f->SetCompactRadius(0.4, true);
  EXPECT_TRUE(_Trace.Contains(" Passage de l'autre cote du mirroire (3) !!\n"));
  EXPECT_NE(nullptr, f->GetBoxes());
}

TEST_F(ZelMarsh3DBoxCache, NewSourcesDropTheCache) {
  const auto f = ZelNewFunction();
  Make(*f, 60, 0.3, 9, false);
  ASSERT_NE(nullptr, f->GetBoxes());
  // Order matters: the new sizes are set first, then ResetPointAndDer, and only then are the
  // sources written.
  f->SetNumberOfSources(10);
  f->SetNumberOfCoefficients(10);
  ASSERT_EQ(0, f->ResetPointAndDer());
  for (int i = 0; i < 10; ++i) f->Points(i) = _Data.Sources[i];
  EXPECT_EQ(nullptr, f->GetBoxIds());
  ZelListPtrZelMarsh3DBox* boxes = f->GetBoxes();
  ASSERT_NE(nullptr, boxes);
  int total = 0;
  for (int b = 1; b <= boxes->Size(); ++b) total += (*boxes)[b]->GetNbPoints();
  // A list kept from before would still hold 60 sources; 10 shows that it was built from the new
  // ones.
  EXPECT_EQ(10, total);
}

TEST_F(ZelMarsh3DBoxCache, CleanBoxesOfANullList) {
  EXPECT_EQ(666, ZelMathMarshFunctionImp::CleanBoxes(nullptr));
  EXPECT_TRUE(_Trace.Contains(
      "*** ERROR : ( 666 ) Ptr null found in MathMarsh.m\\src\\ZelMathMarshFunctionImp"));
}

// ---- Box evaluations against the direct sum ---------------------------------------------------

struct BoxCase {
  const char* Name;
  double Radius;
  short Level;
  bool Symmetric;
  bool Derivatives;
  bool Wendland;
  // Expected outcome, not an input: the test asserts that this layout was chosen before it
  // compares values, so that a case cannot silently exercise the other evaluation.
  bool NewLayout;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// BoxCase. Without it a failing case is printed as raw bytes.
void PrintTo(const BoxCase& c, std::ostream* os) {
  *os << c.Name;
}

class ZelMarsh3DBoxEvaluation : public ::testing::TestWithParam<BoxCase> {};

// Two functions get the same sources, kernel type and mirror, but only one gets boxes. Their
// values and derivatives must agree at 60 points, so a source missed or counted twice by the boxes
// shows up as a difference.
TEST_P(ZelMarsh3DBoxEvaluation, EqualsTheDirectSum) {
  const BoxCase& c = GetParam();
  ZelTraceCapture trace;
  ZelTestRng rng(31);
  ZelFunctionData data = RandomData(rng, 400, 0, 1.0, c.Derivatives, c.Symmetric);
  data.Centre = ZelMathVector(2.0, -1.0, 0.5);
  data.Scale = 0.5;
  data.Level = c.Level;
  // Called once per function, so that each has a kernel object of its own.
  auto kernel = [&] {
    return c.Wendland ? CreateZelMathMarshWedlandFunction(3, c.Radius, 2)
                      : CreateZelMathMarshWuFunction(3, c.Radius, 2);
  };
  ZelMathPlane horizontal;
  const auto boxed = ZelNewFunction();
  const auto direct = ZelNewFunction();
  FillFunction(*boxed, data);
  // Lowered only after the boxed function has been filled; level 0 keeps the direct one from
  // building boxes lazily.
  data.Level = 0;
  FillFunction(*direct, data);
  boxed->SetExternSolEm(kernel());
  direct->SetExternSolEm(kernel());
  if (c.Symmetric) {
    ASSERT_EQ(0, boxed->SetSymPlane(&horizontal));
    ASSERT_EQ(0, direct->SetSymPlane(&horizontal));
  }
  // The explicit build is needed for the case at level 0, which would get no boxes from GetBoxes
  // alone. It comes after the mirror is set because the mirror affects the layout.
  ASSERT_EQ(0, boxed->SetCompactRadius(c.Radius, true));
  ASSERT_NE(nullptr, boxed->GetBoxes());
  ASSERT_EQ(c.NewLayout, boxed->IsNewBoxEvaluation());
  ASSERT_EQ(nullptr, direct->GetBoxes());
  // Read by column, these are the orders of the six derivatives: the value, d/dx, d/dy, d/dz,
  // d2/dx2 and the mixed d2/dxdz.
  const int dx[6] = {0, 1, 0, 0, 2, 1}, dy[6] = {0, 0, 1, 0, 0, 0}, dz[6] = {0, 0, 0, 1, 0, 1};
  int nonZero = 0;
  for (int p = 0; p < 60; ++p) {
    // World points over the normalised cube and a bit beyond (border cells).
    const ZelMathVector u = RandomVector(rng, -1.2, 1.2);
    // Undoes the normalisation: with scale 0.5 and centre (2, -1, 0.5), u = (1, 0, 0) becomes x =
    // (4, -1, 0.5).
    const ZelMathVector x = u * (1.0 / data.Scale) + data.Centre;
    ZelMathVector a[6], b[6];
    ASSERT_EQ(0, boxed->EvaluateDerivatives(x, 6, dx, dy, dz, a));
    ASSERT_EQ(0, direct->EvaluateDerivatives(x, 6, dx, dy, dz, b));
    for (int k = 0; k < 6; ++k)
      for (int comp = 0; comp < 3; ++comp) {
        // The bound is relative for large values and becomes absolute near zero, where a purely
        // relative one would ask for exact equality.
        EXPECT_NEAR(b[k][comp], a[k][comp], 1e-11 * (1.0 + std::fabs(b[k][comp])))
            << c.Name << " point " << p << " derivative " << k;
        nonZero += b[k][comp] != 0.0;
      }
  }
  // Guards against an empty success: with a compact kernel both sides could agree because both are
  // zero. Up to 60 * 6 * 3 = 1080 components can count.
  EXPECT_GT(nonZero, 60);
  EXPECT_FALSE(trace.Contains("ERROR")) << trace.Text();
}

// Covers both layouts with either kernel family, with and without derivative sources. Without a
// mirror only radii up to 0.25 at level 9 expect the new layout; with one, radius 1.5 at level 0
// does too.
const BoxCase kBoxCases[] = {
    {"r015_new", 0.15, 9, false, false, false, true},
    {"r025_new_derivative_sources", 0.25, 9, false, true, false, true},
    {"r025_old", 0.25, 7, false, false, false, false},
    {"r05_old_wendland", 0.5, 9, false, true, true, false},
    {"r09_old", 0.9, 8, false, false, false, false},
    {"r15_old_one_subdivision", 1.5, 9, false, false, false, false},
    {"r02_symmetric", 0.2, 14, true, true, false, true},
    {"r05_symmetric", 0.5, 9, true, false, false, true},
    {"r15_symmetric_wendland", 1.5, 0, true, true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Radii, ZelMarsh3DBoxEvaluation, ::testing::ValuesIn(kBoxCases),
                         [](const ::testing::TestParamInfo<BoxCase>& info) {
                           // Becomes part of the test name, so the names in the table must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(info.param.Name);
                         });

// The old box evaluation needs cache mode: without it the evaluation fails instead of leaving
// the radial part out.
TEST_F(ZelMarsh3DBoxCache, OldBoxEvaluationWithoutCacheModeFails) {
  const auto f = ZelNewFunction();
  Make(*f, 30, 0.5, 8, false);
  ASSERT_NE(nullptr, f->GetBoxes());
  // Switched off after the boxes exist, so the failure comes from the evaluation and not from a
  // missing list.
  f->SetHasCache(false);
  ZelMathVector v;
  EXPECT_EQ(1, f->Evaluate(ZelMathVector(0.1, 0.1, 0.1), v));
  EXPECT_TRUE(_Trace.Contains("****ERROR: EvalBox Forbidden in no cache Mode rc = 1"));
}

TEST_F(ZelMarsh3DBoxCache, NewBoxEvaluationOfValuesWithoutCacheMode) {
  const auto f = ZelNewFunction();
  const auto direct = ZelNewFunction();
  // Radius 0.2 at level 9 selects the new layout, which, unlike the old one, can compute plain
  // values with cache mode off. The second function has level 0 and supplies the direct sum.
  Make(*f, 200, 0.2, 9, false);
  Make(*direct, 200, 0.2, 0, false);
  ASSERT_NE(nullptr, f->GetBoxes());
  f->SetHasCache(false);
  ZelMathVector a, b;
  EXPECT_EQ(0, f->Evaluate(ZelMathVector(0.1, 0.1, 0.1), a));
  EXPECT_EQ(0, direct->Evaluate(ZelMathVector(0.1, 0.1, 0.1), b));
  ExpectVectorNear(b, a, 1e-13);
}

TEST_F(ZelMarsh3DBoxCache, CopyRebuildsTheCache) {
  const auto f = ZelNewFunction();
  Make(*f, 100, 0.2, 9, false);
  ASSERT_NE(nullptr, f->GetBoxes());
  const auto copy = ZelNewFunction(*f);
  ASSERT_NE(nullptr, copy->GetBoxes());
  // The copy must own a separate list; a shared pointer would tie it to the lifetime and later
  // changes of the source function.
  EXPECT_NE(f->GetBoxes(), copy->GetBoxes());
  EXPECT_EQ(f->GetBoxes()->Size(), copy->GetBoxes()->Size());
  ZelMathVector a, b;
  f->Evaluate(ZelMathVector(0.3, 0.0, -0.2), a);
  copy->Evaluate(ZelMathVector(0.3, 0.0, -0.2), b);
  // Compared without tolerance: a rebuilt cache must lead to the very same sum.
  EXPECT_EQ(a, b);
}

// The cache follows the changes of support and of symmetry made after it was built.
TEST_F(ZelMarsh3DBoxCache, CacheFollowsANewKernelAndTheSymmetricMode) {
  const auto f = ZelNewFunction();
  const auto direct = ZelNewFunction();
  // Sources above the mirror, as the symmetric mode wants them.
  Make(*f, 200, 0.2, 9, false, false, true);
  Make(*direct, 200, 0.2, 0, false, false, true);
  ASSERT_NE(nullptr, f->GetBoxes());
  EXPECT_EQ(10, f->GetNbSubdiv());
  f->SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.5, 2));
  direct->SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.5, 2));
  // 2 / 0.2 gave 10 and 2 / 0.5 gives 4. Cells of the old width 0.2 would be too narrow for the
  // new radius, and sources in reach would lie beyond the adjacent cells.
  EXPECT_EQ(4, f->GetNbSubdiv());
  EXPECT_FALSE(f->IsNewBoxEvaluation());
  ZelMathPlane horizontal;
  ASSERT_EQ(0, f->SetSymPlane(&horizontal));
  ASSERT_EQ(0, direct->SetSymPlane(&horizontal));
  // The mirror alone moves radius 0.5 from the old layout to the new one, so boxes made before
  // SetSymPlane cannot be used after it.
  EXPECT_TRUE(f->IsNewBoxEvaluation());
  // One point lies above the mirror and one below, so both sides of the symmetric evaluation are
  // compared.
  for (const ZelMathVector& x : {ZelMathVector(0.1, 0.2, 0.3), ZelMathVector(-0.5, 0.5, -0.1)}) {
    ZelMathVector a, b;
    ASSERT_EQ(0, f->Evaluate(x, a));
    ASSERT_EQ(0, direct->Evaluate(x, b));
    ExpectVectorNear(b, a, 1e-12);
  }
}

}  // namespace
