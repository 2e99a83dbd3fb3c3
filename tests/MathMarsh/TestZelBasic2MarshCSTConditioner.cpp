// Set-up of the conditioner: centre and scale, subdivisions and configuration levels, symmetry
// plane, failure paths, interruption, the voxel index and the raw constraint queries.
#include <cstdlib>
#include <string>

#include "TestZelBasic2MarshCSTConditionerSupport.h"
#include "ZelMathPlane.h"

namespace {

using Set = ZelConstraintSet;

// Sets an environment variable for the life of the object, restoring the former state.
class ZelScopedEnv {
 public:
  // A null value asks for the variable to be absent, which setenv cannot express, hence the
  // separate unsetenv branch.
  ZelScopedEnv(const char* name, const char* value) : _Name(name) {
    const char* old = std::getenv(name);
    _Had = old != nullptr;
    // The text is copied before the variable is changed, because the pointer from getenv may be
    // invalid after the following setenv or unsetenv.
    if (_Had) _Old = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // The branch on _Had keeps a variable that was absent apart from one that was set but empty: the
  // first is removed again, the second gets its empty text back.
  ~ZelScopedEnv() {
    if (_Had)
      setenv(_Name.c_str(), _Old.c_str(), 1);
    else
      unsetenv(_Name.c_str());
  }

 private:
  // The name is copied too, so the destructor does not depend on how long the caller's pointer
  // lives.
  std::string _Name, _Old;
  bool _Had = false;
};

// ---- Centre and scale ---------------------------------------------------------------------------

struct ScaleCase {
  const char* name;
  std::vector<ZelMathVector> points;
  // Divides the radius before the scale is taken from it. The expected r of each row already
  // includes this division.
  double divisor;
  ZelMathVector centre;
  // Expected InvScale: the distance from the box middle to the farthest point, over the divisor.
  // Points 0 and 2 on the x axis give 1, and divisor 2 makes it 0.5; a single point gives 0.
  double r;
};

// The table tests use this fixture. The plain TESTs that share its name do not derive from it, so
// they create a trace capture of their own where they need one.
class ConditionerScale : public ZelTraceTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(ConditionerScale, CentreIsTheBoxMiddleAndRTheRadiusOverTheDivisor) {
  const ScaleCase& c = GetParam();
  ZelFittedFunction f;
  Set set;
  std::vector<ZelMathMarshPinpointConstraint> cs;
  // The targets are all zero because only the positions enter the box and the radius.
  for (const ZelMathVector& p : c.points) cs.push_back(Target(p, ZelMathVector(0, 0, 0)));
  set.AddPPC(cs);
  // The two nulls are the symmetry plane and the progress context, neither of which this table
  // needs; the divisor comes last.
  auto cond = BuildConditioner(f.Get(), set, 1e-5, nullptr, nullptr, c.divisor);
  ASSERT_TRUE(cond->IsOK());
  ZelMathVector centre;
  f->GetCenter(centre);
  ExpectVecNear(c.centre, centre, 1e-15, "centre");
  EXPECT_ZEL_NEAR(cond->InvScale(), c.r, 1e-15);
  // A single point has radius 0, and the function is then expected to hold scale 0 rather than an
  // infinite one.
  const double s = c.r > 0 ? 1.0 / c.r : 0.0;
  EXPECT_ZEL_NEAR(f->GetScale(), s, 1e-15);
  // The conditioner holds powers of r and the function holds powers of 1/r. For r = 0, std::pow(0,
  // 0) is 1, so the entry of order 0 must be 1 and the seven others 0, on both sides.
  for (int k = 0; k < 8; ++k) {
    EXPECT_ZEL_NEAR(cond->GetOrderFactor(k), std::pow(c.r, k), 1e-14) << k;
    EXPECT_ZEL_NEAR(f->GetScalePowers()[k], std::pow(s, k), 1e-14) << k;
  }
  // The confusion distance is the tolerance brought to the size of the model: with Divisor2 it is
  // 0.5 * 1e-5 = 5e-6, and with a single point it is 0.
  EXPECT_ZEL_NEAR(cond->GetConfusionValue(), c.r * 1e-5, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConditionerScale,
    ::testing::Values(
        ScaleCase{"TwoPoints", {{0, 0, 0}, {2, 0, 0}}, 1.0, {1, 0, 0}, 1.0},
        ScaleCase{"Divisor2", {{0, 0, 0}, {2, 0, 0}}, 2.0, {1, 0, 0}, 0.5},
        // A divisor not above 1e-9 is not used.
        ScaleCase{"TinyDivisor", {{0, 0, 0}, {2, 0, 0}}, 1e-10, {1, 0, 0}, 1.0},
        ScaleCase{"SinglePoint", {{3, 4, 5}}, 1.0, {3, 4, 5}, 0.0},
        // Box middle (1, 1, 1); the farthest point (0, 0, 0) or (2, 2, 2) at sqrt(3).
        ScaleCase{"Cube", {{0, 0, 0}, {2, 2, 2}, {2, 0, 1}}, 1.0, {1, 1, 1}, std::sqrt(3.0)}),
    [](const ::testing::TestParamInfo<ScaleCase>& i) { return i.param.name; });

TEST(ConditionerScale, PointsOfRecordsCountInTheBox) {
  // The box spans the pinpoint constraint and the points of the linear XYZ and LS records.
  ZelFittedFunction f;
  Set set;
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0})});
  // This record stretches the box to x = -4 and y = 1, and the LS record on the next line
  // stretches it to z = 6. If either were left out, one of the corners checked below would change.
  set.AddLXYZC({{{Target({-4, 0, 0}, {0, 0, 0}), Target({0, 1, 0}, {0, 0, 0})}, 1, {1, -1}}});
  set.AddLSC({Target({0, 0, 6}, {0, 0, 0})}, 1, {ZelMathVector(1, 0, 0)});
  ZelTraceCapture trace;
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  ASSERT_TRUE(cond->IsOK());
  ZelMathPoint low, high;
  cond->GetBoundingBox(low, high);
  EXPECT_EQ(low, ZelMathPoint(-4, 0, 0));
  EXPECT_EQ(high, ZelMathPoint(0, 1, 6));
  ZelMathVector centre;
  f->GetCenter(centre);
  ExpectVecNear(ZelMathVector(-2, 0.5, 3), centre, 1e-15);
  // Farthest from the centre: (0, 0, 6) or (-4, 0, 0), both at sqrt(4 + 0.25 + 9).
  EXPECT_ZEL_NEAR(cond->InvScale(), std::sqrt(13.25), 1e-14);
}

TEST(ConditionerScale, TracesScaleAndCentreUnlessMuted) {
  for (bool mute : {false, true}) {
    ZelFittedFunction f;
    Set set;
    set.AddPPC({Target({0, 0, 0}, {0, 0, 0}), Target({2, 0, 0}, {0, 0, 0})});
    ZelTraceCapture trace;
    // Built directly because the mute flag is what varies. The radius is 1 and the divisor 2, so r
    // = 0.5 and the traced scale is 1 / 0.5 = 2.
    ZelBasic2MarshCSTConditioner cond(f.Get(), 2.0, 1e-5, &set.PPC, &set.LXYZC, &set.LSC, nullptr,
                                      mute, nullptr);
    ASSERT_TRUE(cond.IsOK());
    const bool written =
        trace.Contains("ZelBasic2MarshCSTConditioner::ComputeCenterAndScale : Scale =2\n") &&
        trace.Contains(
            "ZelBasic2MarshCSTConditioner::ComputeCenterAndScale : Center (X,Y,Z) =1,0,0\n");
    EXPECT_EQ(written, !mute) << trace.Text();
  }
}

// ---- Subdivisions
// ---------------------------------------------------------------------------------

struct SubdivCase {
  const char* name;
  double tolerance;
  short configLevel;
  // When true, ZelSurfacicNbSubdiv is set to "1" for the case; when false it is removed, not
  // merely left alone.
  bool env;
  // Expected count, starting from floor(2 / (2000 * tolerance)): 1e-3 gives 1, 1e-5 gives 100, and
  // 1e-2 gives 0 because 0.1 is rounded down. For 1e-7 the formula gives 10000, and a limit
  // applies instead.
  int expected;
  bool forced;  // "Force nbSubdiv = 1  " written
};

class ConditionerSubdiv : public ZelTraceTest, public ::testing::WithParamInterface<SubdivCase> {};

TEST_P(ConditionerSubdiv, FollowTheToleranceAndTheLevels) {
  const SubdivCase& c = GetParam();
  // Must be in place before the conditioner is built. Clearing the variable in the other cases
  // keeps a value from the tester's own shell from changing the results.
  ZelScopedEnv env("ZelSurfacicNbSubdiv", c.env ? "1" : nullptr);
  ZelFittedFunction f(2, 0, c.configLevel);
  Set set;
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0}), Target({1, 0, 0}, {0, 0, 0})});
  auto cond = BuildConditioner(f.Get(), set, c.tolerance);
  ASSERT_TRUE(cond->IsOK());
  EXPECT_EQ(cond->GetNbSubdiv(), c.expected);
  // The searched text ends in two spaces before the line break, and both are part of the match.
  // The message is expected only where a count of 0 is raised to 1.
  EXPECT_EQ(_Trace.Contains("Force nbSubdiv = 1  \n"), c.forced) << _Trace.Text();
  EXPECT_FALSE(_Trace.Contains("Pb NbSubdiv"));
}

// The two limits for 1e-7 differ in whether voxel ids fit an int. With a border layer there are n
// + 2 cells per axis: 1290 cubed is 2146689000, which fits in 32 bits, while 1291 cubed and 2002
// cubed do not. The limit of 1288 applies from the overflow level on, or at level 0 when the
// environment variable is set. Each level is tested with its predecessor to pin the exact
// threshold.
INSTANTIATE_TEST_SUITE_P(
    Table, ConditionerSubdiv,
    ::testing::Values(
        SubdivCase{"Tol1em3", 1e-3, 0, false, 1, false},
        SubdivCase{"Tol1em5", 1e-5, 0, false, 100, false},
        SubdivCase{"Tol1em7Uncapped", 1e-7, 0, false, 2000, false},
        SubdivCase{"Tol1em7BelowOverflow", 1e-7,
                   ZelNuvVersionLevel_MarshConditionner_NbSudiv_Overflow - 1, false, 2000, false},
        SubdivCase{"Tol1em7AtOverflow", 1e-7, ZelNuvVersionLevel_MarshConditionner_NbSudiv_Overflow,
                   false, 1288, false},
        SubdivCase{"Tol1em7Environment", 1e-7, 0, true, 1288, false},
        SubdivCase{"Tol1em2Zero", 1e-2, 0, false, 0, false},
        SubdivCase{"Tol1em2BelowStrict", 1e-2,
                   ZelNuvVersionLevel_MarshConditionner_NbSudiv_StrictlyPositiv - 1, false, 0,
                   false},
        SubdivCase{"Tol1em2Strict", 1e-2,
                   ZelNuvVersionLevel_MarshConditionner_NbSudiv_StrictlyPositiv, false, 1, true}),
    [](const ::testing::TestParamInfo<SubdivCase>& i) { return i.param.name; });

TEST(ConditionerSubdiv, UncappedGridStillMergesCoincidentConstraints) {
  // 2000 subdivisions would overflow the voxel ids: the index works on a capped grid and the
  // two coincident constraints still end in one bucket.
  ZelFittedFunction f(2, 14, 0);
  Set set;
  // The two constraints at the origin have different targets, 1 and 3 in x, so they can only be
  // brought together by position, not by equal content.
  set.AddPPC(
      {Target({0, 0, 0}, {1, 0, 0}), Target({0, 0, 0}, {3, 0, 0}), Target({1, 1, 1}, {0, 0, 0})});
  ZelTraceCapture trace;
  auto cond = BuildConditioner(f.Get(), set, 1e-7);
  ASSERT_TRUE(cond->IsOK());
  // The reported count stays 2000 even though the index works on fewer cells, so callers of
  // GetNbSubdiv do not see the cap.
  ASSERT_EQ(cond->GetNbSubdiv(), 2000);
  EXPECT_EQ(cond->GetNbCookedPPC(), 2);
}

// ---- Code levels
// ---------------------------------------------------------------------------------

struct LevelCase {
  short functionLevel;
  short configLevel;
  // Expected code level: 0 up to function level 8, and 1 from function level 9. Configuration
  // level ZelNuvVersionLevel_Marsh_ManyLoad gives 2 even when the function level is 0.
  short expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of LevelCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << "function level " << c.functionLevel << ", configuration level " << c.configLevel;
}

class ConditionerLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ConditionerLevels, FollowTheFunctionAndTheConfiguration) {
  const LevelCase& c = GetParam();
  ZelFittedFunction f(2, c.functionLevel, c.configLevel);
  Set set;
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0}), Target({1, 0, 0}, {0, 0, 0})});
  ZelTraceCapture trace;
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  ASSERT_TRUE(cond->IsOK());
  EXPECT_EQ(cond->GetCodeLevel(), c.expected);
  // The configuration level is reported as given, whichever code level was derived from it.
  EXPECT_EQ(cond->GetNuvConfigLevel(), c.configLevel);
  // The pixellisation exists only during set-up.
  EXPECT_FALSE(cond->HasPixellisation());
  EXPECT_EQ(cond->GetVoxels().Size(), 0);
}

// Function levels 8 and 9 stand on the two sides of the first threshold. The last two rows show
// that the many-load configuration level decides alone, for function level 14 as for 0.
INSTANTIATE_TEST_SUITE_P(Table, ConditionerLevels,
                         ::testing::Values(LevelCase{0, 0, 0}, LevelCase{8, 0, 0},
                                           LevelCase{9, 0, 1}, LevelCase{14, 9, 1},
                                           LevelCase{14, ZelNuvVersionLevel_Marsh_ManyLoad, 2},
                                           LevelCase{0, ZelNuvVersionLevel_Marsh_ManyLoad, 2}));

// ---- Symmetry plane
// ------------------------------------------------------------------------------

class ConditionerSymmetry : public ZelTraceTest {};

TEST_F(ConditionerSymmetry, HorizontalPlaneMakesTheFunctionSymmetricAndHoldsTheCentre) {
  ZelFittedFunction f;
  Set set;
  set.AddPPC({Target({0, 0, 1}, {0, 0, 0}), Target({2, 0, 3}, {0, 0, 0})});
  // The plane is spanned by the x and y axes, so its normal is z. Its origin lies away from the
  // constraints at x = y = 7 on purpose: only its z = 0.5 may move the centre, whose x and y must
  // remain 1 and 0.
  const ZelMathPlane plane(ZelMathPoint(7, 7, 0.5), ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0));
  auto cond = BuildConditioner(f.Get(), set, 1e-5, &plane);
  ASSERT_TRUE(cond->IsOK());
  EXPECT_TRUE(_Trace.Contains("ZelBasic2MarshCSTConditioner:: Symetrie en Z reconnue !\n"));
  EXPECT_TRUE(f->HasSymPlane());
  EXPECT_FALSE(cond->IsRadial());
  EXPECT_FALSE(cond->IsDegraded());
  // The box middle (1, 0, 2) projected on z = 0.5; the farthest point (2, 0, 3) at sqrt(1 + 6.25).
  ZelMathVector centre;
  f->GetCenter(centre);
  ExpectVecNear(ZelMathVector(1, 0, 0.5), centre, 1e-15);
  EXPECT_ZEL_NEAR(cond->InvScale(), std::sqrt(7.25), 1e-14);
  // With a plane of normal z the function itself carries the symmetry, so no mirrored constraints
  // are added and the count stays at two.
  EXPECT_EQ(cond->GetNbCookedPPC(), 2);
  ASSERT_NE(cond->GetSymPlane(), nullptr);
  // The conditioner must hand out a plane object of its own, not the address of the caller's.
  EXPECT_NE(cond->GetSymPlane(), &plane);
}

TEST_F(ConditionerSymmetry, TiltedPlaneEntersEveryPinpointConstraintMirrored) {
  ZelFittedFunction f;
  Set set;
  // The mirror about x = 5: (x, y, z) -> (10 - x, y, z).
  set.AddPPC({Target({0, 0, 0}, {1, 2, 3}), Ppc({1, 1, 0}, {1, 0, 0}, 1, 0, 0)});
  // The spanning axes are y and z, so the normal is x. That cannot be handled as a symmetry in z
  // and leads to the degraded mode.
  const ZelMathPlane plane(ZelMathPoint(5, 0, 0), ZelMathVector(0, 1, 0), ZelMathVector(0, 0, 1));
  auto cond = BuildConditioner(f.Get(), set, 1e-5, &plane);
  ASSERT_TRUE(cond->IsOK());
  EXPECT_TRUE(_Trace.Contains("@@@@ Symetrie non Z reconnue ! => Mode degrader !\n"));
  EXPECT_TRUE(_Trace.Contains(" The Normal is not on Z angle = "));
  EXPECT_TRUE(cond->IsDegraded());
  EXPECT_TRUE(cond->IsRadial());
  // Two constraints with one mirror image each make four. None of them merge, since the originals
  // lie at x = 0 and 1 and the images at x = 10 and 9.
  ASSERT_EQ(cond->GetNbCookedPPC(), 4);
  EXPECT_TRUE(_Trace.Contains("WARNING NbCooked PPC ( 4 ) > NbInit PPC : 2\n"));
  // Entered in order: each constraint, then its mirror. A position is mirrored as a point, a
  // derivative as a vector.
  const ZelMathMarshPinpointConstraint* mirrored = cond->GetCookedPPC(1);
  ExpectVecNear(ZelMathVector(10, 0, 0), mirrored->Pnt(), 1e-14, "mirrored point");
  // The target is a position, so it is reflected with the offset of the plane: x = 1 becomes 10 -
  // 1 = 9.
  ExpectVecNear(ZelMathVector(9, 2, 3), mirrored->Value(), 1e-14, "mirrored target");
  const ZelMathMarshPinpointConstraint* derivative = cond->GetCookedPPC(3);
  ExpectVecNear(ZelMathVector(9, 1, 0), derivative->Pnt(), 1e-14, "mirrored point");
  // A derivative is a direction, so only its sign along the normal changes: 1 becomes -1, with no
  // offset of 10. The orders of derivation are kept as they are.
  ExpectVecNear(ZelMathVector(-1, 0, 0), derivative->Value(), 1e-14, "mirrored derivative");
  EXPECT_EQ(derivative->Idx(), 1);
}

// ---- Failures
// ------------------------------------------------------------------------------------

class ConditionerFailures : public ZelTraceTest {
 protected:
  // Whatever failed, the not-OK conditioner answers every later call without crashing.
  void ExpectUsableAfterFailure(ZelBasic2MarshCSTConditioner& cond) {
    // The return values of the calls below are deliberately not checked: the contract here is only
    // that they come back. The sizes of the matrix and the arrays are arbitrary but real, so a
    // call that does write has somewhere to write.
    EXPECT_FALSE(cond.IsOK());
    int a, b, c, d, e, g;
    cond.GetSizes(a, b, c, d, e);
    cond.GetSizes2(a, b, c, d, e, g);
    ZelMathNxNFullSymMatrix k(4, 0.0);
    cond.FillPointsAndDer();
    cond.FillMatrix(&k, nullptr);
    double x[8] = {}, y[8] = {}, z[8] = {};
    cond.BuildSecondMember(x, y, z);
    cond.UpdateValues();
    cond.InitSolution(4);
    cond.FillSolution(1, x);
  }
};

TEST_F(ConditionerFailures, MissingFunction) {
  Set set;
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0})});
  const ZelMathPlane plane;
  auto cond = BuildConditioner(nullptr, set, 1e-5, &plane);
  EXPECT_FALSE(cond->IsOK());
  EXPECT_TRUE(
      _Trace.Contains("*** ERROR : ( 666 ) Ptr null found in "
                      "MathMarsh.m\\src\\ZelBasic2MarshCSTConditioner at line "));
  EXPECT_TRUE(cond->IsRadial());
  // The configuration level is normally taken from the function; without one it falls back to 0.
  EXPECT_EQ(cond->GetNuvConfigLevel(), 0);
  // Centre and scale are valid here, so the refusal comes from the missing function. The code 666
  // is the one the trace gives for a null pointer.
  EXPECT_EQ(cond->FreezeScale(ZelMathPoint(0, 0, 0), 1.0), 666);
  ExpectUsableAfterFailure(*cond);
}

TEST_F(ConditionerFailures, RecordWithoutPinpointArray) {
  ZelFittedFunction f;
  Set set;
  // A valid pinpoint constraint comes first, so the failure can only come from the incomplete
  // record in the other list.
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0})});
  ZelIMathMarshLXYZCArray* lxyzc = CreateMarshLXYZCArray(1);  // a fresh record: no PPC array
  set.Hold(lxyzc);
  set.LXYZC.Append(lxyzc);
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  EXPECT_TRUE(
      _Trace.Contains("****ERROR: Echec dans le conditionneur rc = 2 in file :"
                      "MathMarsh.m\\src\\ZelBasic2MarshCSTConditioner"));
  ExpectUsableAfterFailure(*cond);
}

TEST_F(ConditionerFailures, EmptyLSSlot) {
  ZelFittedFunction f;
  Set set;
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0})});
  // The array has one slot and nothing is put in it. An empty slot inside an array fails the
  // set-up, whereas a null entry in the list of arrays is skipped, as NullArraysAndListsAreSkipped
  // checks.
  ZelIMathMarshLSCArray* lsc = CreateMarshLSCArray(1);
  set.Hold(lsc);
  set.LSC.Append(lsc);
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  EXPECT_TRUE(_Trace.Contains("Echec dans le conditionneur rc = 2"));
  ExpectUsableAfterFailure(*cond);
}

TEST_F(ConditionerFailures, MetricWithLinearOrLSRecords) {
  for (bool ls : {false, true}) {
    ZelFittedFunction f;
    ZelEuclideanMetric* metric = new ZelEuclideanMetric();
    ASSERT_EQ(0, f->SetMetric(metric));
    Set set;
    set.AddPPC({Target({0, 0, 0}, {0, 0, 0})});
    if (ls)
      set.AddLSC({Target({1, 0, 0}, {0, 0, 0})}, 1, {ZelMathVector(1, 0, 0)});
    else
      set.AddLXYZC({{{Target({1, 0, 0}, {0, 0, 0}), Target({0, 1, 0}, {0, 0, 0})}, 1, {1, 1}}});
    // A fresh capture for each pass, so that the message of the first pass cannot satisfy the
    // check of the second.
    ZelTraceCapture trace;
    auto cond = BuildConditioner(f.Get(), set, 1e-5);
    EXPECT_TRUE(trace.Contains("****ERROR: Not yet implemented rc = 33")) << ls;
    // The metric was normalised before the refusal, and received no source.
    EXPECT_GT(metric->Scale, 0.0);
    // Set-up normally gives the cooked points to the metric as sources. Here it has to stop before
    // that step, even though one pinpoint constraint could have been cooked.
    EXPECT_TRUE(metric->Sources.empty());
    ExpectUsableAfterFailure(*cond);
  }
}

TEST_F(ConditionerFailures, NullArraysAndListsAreSkipped) {
  ZelFittedFunction f;
  Set set;
  // The null entry stands before the real array, so the test also fails if the loop stops at the
  // first null instead of passing over it.
  set.PPC.Append(nullptr);
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0}), Target({1, 0, 0}, {0, 0, 0})});
  set.LXYZC.Append(nullptr);
  set.LSC.Append(nullptr);
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  EXPECT_TRUE(cond->IsOK()) << _Trace.Text();
  EXPECT_EQ(cond->GetNbCookedPPC(), 2);
  // Here the list pointers themselves are null. That is a valid, empty problem and not an error:
  // set-up succeeds with no cooked constraint.
  ZelBasic2MarshCSTConditioner noLists(f.Get(), 1.0, 1e-5, nullptr, nullptr, nullptr, nullptr, true,
                                       nullptr);
  EXPECT_TRUE(noLists.IsOK());
  EXPECT_EQ(noLists.GetNbCookedPPC(), 0);
}

// ---- Interruption
// ---------------------------------------------------------------------------------

struct InterruptCase {
  int arrays;
  // Number of the poll that answers "stop", counted from 1; 0 lets every poll pass.
  int stopAt;
  // One poll is due per 500 arrays: 499 arrays give none, 500 give one. With 1000 arrays and
  // stopAt 2, the poll at 500 passes and the one at 1000 stops the set-up.
  int expectedCalls;
  bool ok;
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << "arrays=" << c.arrays << " stopAt=" << c.stopAt;
}

class ConditionerInterrupt : public ZelTraceTest,
                             public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(ConditionerInterrupt, PollsBeforeEvery500thArray) {
  const InterruptCase& c = GetParam();
  ZelFittedFunction f(2, 14);
  Set set;
  // Each constraint gets an array of its own because the polls count arrays, not constraints. The
  // spacing of 0.01 is far above the confusion distance, which is about 5e-5 for the 1000 arrays,
  // so the points do not merge.
  for (int i = 0; i < c.arrays; ++i) set.AddPPC({Target({i * 0.01, 0, 0}, {0, 0, 0})});
  ZelMathProgressContext* progress = ZelStoppingProgress::Make(c.stopAt);
  auto cond = BuildConditioner(f.Get(), set, 1e-5, nullptr, progress);
  EXPECT_EQ(cond->IsOK(), c.ok);
  EXPECT_EQ(ZelStoppingProgress::Calls, c.expectedCalls);
  EXPECT_EQ(_Trace.Contains("****ERROR: Interrupt rc = 110"), !c.ok);
  cond.reset();
  progress->Release();
}

INSTANTIATE_TEST_SUITE_P(Table, ConditionerInterrupt,
                         ::testing::Values(InterruptCase{499, 1, 0, true},
                                           InterruptCase{500, 0, 1, true},
                                           InterruptCase{500, 1, 1, false},
                                           InterruptCase{1000, 2, 2, false}));

TEST(ConditionerProgress, HoldsAReferenceOnTheContext) {
  ZelFittedFunction f;
  Set set;
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0})});
  ZelMathProgressContext* progress = ZelStoppingProgress::Make(0);
  {
    auto cond = BuildConditioner(f.Get(), set, 1e-5, nullptr, progress);
    // Our reference and the conditioner's: releasing ours keeps the context alive.
    EXPECT_EQ(progress->AddRef(), 3);
    // Undoes only the AddRef of the check above. The test's first reference and the conditioner's
    // are still held.
    progress->Release();
  }
  // Leaving the scope destroyed the conditioner and its reference, so one is left and AddRef
  // answers 2. The two releases that follow give back this one and the one from Make.
  EXPECT_EQ(progress->AddRef(), 2);
  progress->Release();
  progress->Release();
}

// ---- Voxel index
// ----------------------------------------------------------------------------------

class ConditionerVoxels : public ZelTraceTest {
 protected:
  // Subdivisions n = floor(2 / (2000 tolerance)); frozen to centre 0 and scale 1.
  std::unique_ptr<ZelBasic2MarshCSTConditioner> Make(double tolerance, short configLevel = 0) {
    // The function and the set are members, not locals, so that they outlive the conditioner
    // returned to the test.
    _F = std::make_unique<ZelFittedFunction>(2, 0, configLevel);
    _Set.AddPPC({Target({0, 0, 0}, {0, 0, 0})});
    auto cond = BuildConditioner(_F->Get(), _Set, tolerance);
    // A single point gives radius 0 and so no usable scale. Freezing centre 0 and scale 1 makes
    // the scaled coordinates equal to the raw ones, which lets the tests write cell positions by
    // hand.
    EXPECT_EQ(0, cond->FreezeScale(ZelMathPoint(0, 0, 0), 1.0));
    return cond;
  }
  // Independent computation of the cell along one axis. Cells 1 to n cover [-1, 1), and 0 and n +
  // 1 are the border layer that takes everything outside. For n = 100, u = -1 gives 1, u = 0 gives
  // 51, and u = 1 already gives 101, the upper border.
  static int CellOracle(double u, int n) {
    const double c = std::floor((u + 1.0) * n / 2.0 + 1.0);
    return static_cast<int>(std::min(std::max(c, 0.0), n + 1.0));
  }
  std::unique_ptr<ZelFittedFunction> _F;
  Set _Set;
};

TEST_F(ConditionerVoxels, IdsOfTheCellsWithTheirBorderLayer) {
  // Tolerance 0.0005 gives floor(2 / 1) = 2 subdivisions, hence 4 cells per axis with the border,
  // and ids of the form (ix * 4 + iy) * 4 + iz.
  auto cond = Make(0.0005);
  ASSERT_EQ(cond->GetNbSubdiv(), 2);
  // The point (0.9, -0.9, 0) falls in cells 2, 1 and 2, so its id is (2 * 4 + 1) * 4 + 2 = 38. The
  // corner (1, 1, 1) lies in the upper border, cell 3 on each axis, which gives 63. The
  // coordinates 5 and -5 are clamped to cells 3 and 0.
  struct {
    ZelMathPoint p;
    int id;
  } cases[] = {
      {{-1, -1, -1}, 21}, {{1, 1, 1}, 63}, {{5, -5, 0}, (3 * 4 + 0) * 4 + 2}, {{0.9, -0.9, 0}, 38}};
  for (const auto& c : cases) {
    ZelRawCollint ids;
    ASSERT_EQ(0, cond->BuildIDList(1, &c.p, ids));
    ASSERT_EQ(ids.Size(), 1);
    EXPECT_EQ(ids[1], c.id) << c.p[0] << " " << c.p[1] << " " << c.p[2];
  }
}

TEST_F(ConditionerVoxels, IdListHoldsEachIdOnceFirstPointFirst) {
  auto cond = Make(1e-5);
  ASSERT_EQ(cond->GetNbSubdiv(), 100);
  ZelTestRng rng;
  std::vector<ZelMathPoint> points;
  // The lattice has 5 * 5 = 25 positions for 40 points, so repeated cells are certain whatever the
  // generator draws.
  for (int i = 0; i < 40; ++i) {
    // Few distinct cells: coordinates on a coarse lattice.
    points.emplace_back(rng.Int(-2, 2) * 0.03, rng.Int(-2, 2) * 0.03, 0.5);
  }
  // Repeats the first point at the very end, so a duplicate must be recognised against the whole
  // list and not only against its neighbour.
  points.push_back(points[0]);
  ZelRawCollint ids;
  ASSERT_EQ(0, cond->BuildIDList(static_cast<int>(points.size()), points.data(), ids));
  std::vector<int> expected;
  for (const ZelMathPoint& p : points) {
    const int n = 102;
    const int id = (CellOracle(p[0], 100) * n + CellOracle(p[1], 100)) * n + CellOracle(p[2], 100);
    // The linear search keeps the order of first appearance, which is the order the list must
    // have; a sorted set would lose it.
    if (std::find(expected.begin(), expected.end(), id) == expected.end()) expected.push_back(id);
  }
  ASSERT_EQ(ids.Size(), static_cast<int>(expected.size()));
  for (int i = 1; i <= ids.Size(); ++i) EXPECT_EQ(ids[i], expected[i - 1]);
  EXPECT_EQ(cond->BuildIDList(0, points.data(), ids), 666);
  EXPECT_EQ(cond->BuildIDList(3, nullptr, ids), 666);
  // A refused call also empties the output, so the ids of the earlier successful call cannot be
  // taken for its result.
  EXPECT_EQ(ids.Size(), 0);
}

TEST_F(ConditionerVoxels, SearchPositionByHalving) {
  auto cond = Make(1e-5);
  // An arbitrary start value, to show that the position is written even when the index is empty.
  int position = -7;
  EXPECT_EQ(cond->SearchPositionID(5, position), -2);
  EXPECT_EQ(position, 0);
  ZelRawCollint ids;
  // Out of order and with 3 twice: the index must sort the ids and keep each one once.
  for (int id : {9, 3, 7, 3}) ids.Append(id);
  ASSERT_EQ(0, cond->UpdateVoxels(ids, 4));
  ASSERT_EQ(cond->GetVoxelIds().Size(), 3);
  EXPECT_EQ(cond->GetVoxelIds()[1], 3);
  EXPECT_EQ(cond->GetVoxelIds()[2], 7);
  EXPECT_EQ(cond->GetVoxelIds()[3], 9);
  struct {
    int id, result, position;
  } cases[] = {{7, 0, 2}, {8, -1, 3}, {10, -2, 3}, {1, -1, 1}, {3, 0, 1}, {9, 0, 3}, {4, -1, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(cond->SearchPositionID(c.id, position), c.result) << c.id;
    EXPECT_EQ(position, c.position) << c.id;
  }
  // The voxels follow their ids, and each lists the bucket once.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(cond->GetVoxels()[i]->GetId(), cond->GetVoxelIds()[i]);
    ASSERT_EQ(cond->GetVoxels()[i]->GetNbPoints(), 1);
    EXPECT_EQ(cond->GetVoxels()[i]->GetPoints()[1], 4);
  }
  ZelRawCollint again;
  again.Append(7);
  // Bucket 5 is added twice to voxel 7, which already lists bucket 4. The second call must change
  // nothing, so two points are expected and not three.
  ASSERT_EQ(0, cond->UpdateVoxels(again, 5));
  ASSERT_EQ(0, cond->UpdateVoxels(again, 5));
  EXPECT_EQ(cond->GetVoxels()[2]->GetNbPoints(), 2);
}

TEST_F(ConditionerVoxels, SearchBoxAgainstBruteForce) {
  auto cond = Make(1e-5);
  ZelTestRng rng;
  ZelRawCollint ids;
  for (int i = 0; i < 60; ++i) ids.Append(rng.Int(0, 2000));
  ASSERT_EQ(0, cond->UpdateVoxels(ids, 1));
  const ZelRawCollint& sorted = cond->GetVoxelIds();
  // A plain copy of the ids for the second overload, whose bounds count from 0, while the
  // collection and the first overload count from 1. Hence the ranges 1 to Size() and 0 to Size() -
  // 1 below.
  std::vector<int> array(sorted.GetData(), sorted.GetData() + sorted.Size());
  // Runs one past both ends of the drawn range, so ids below and above every stored one are
  // searched too.
  for (int id = -1; id <= 2001; ++id) {
    ZelMarsh3DBox* expected = nullptr;
    // The reference answer comes from a linear scan. It stays null for an id that is not in the
    // index.
    for (int i = 1; i <= sorted.Size(); ++i)
      if (sorted[i] == id) expected = cond->GetVoxels()[i];
    EXPECT_EQ(cond->SearchBox(id, 1, sorted.Size()), expected) << id;
    EXPECT_EQ(cond->SearchBox(id, 0, sorted.Size() - 1, array.data(), &cond->GetVoxels()), expected)
        << id;
  }
  // Out-of-range bounds are clamped, a narrowed range misses what lies outside it.
  EXPECT_EQ(cond->SearchBox(sorted[1], -5, 1000), cond->GetVoxels()[1]);
  EXPECT_EQ(cond->SearchBox(sorted[1], 2, sorted.Size()), nullptr);
  // A null id array beside a valid voxel collection is answered with null and a warning in the
  // trace.
  EXPECT_EQ(cond->SearchBox(sorted[1], 1, 1, nullptr, &cond->GetVoxels()), nullptr);
  EXPECT_TRUE(
      _Trace.Contains("*** WARNING : Ptr null found in "
                      "MathMarsh.m\\src\\ZelBasic2MarshCSTConditioner at line "));
}

TEST_F(ConditionerVoxels, VoxelWithoutSubdivisionsIsRefusedAtTheStrictLevel) {
  auto cond = Make(1e-5, ZelNuvVersionLevel_NuvQ417K);
  // The count is forced to 0 after a normal set-up, because this tolerance gives 100 subdivisions
  // by itself.
  ZelBasic2MarshCSTConditionerTestPeer::SetNbSubdiv(*cond, 0);
  ZelRawCollint ids;
  ids.Append(5);
  EXPECT_EQ(cond->UpdateVoxels(ids, 1), 1);
  EXPECT_TRUE(_Trace.Contains("****ERROR: Box is not valid rc = 1"));
  // The ids and the voxels are parallel collections. After a refusal both must be unchanged; an id
  // without its voxel would shift every later pair.
  EXPECT_EQ(cond->GetVoxelIds().Size(), 0);
  EXPECT_EQ(cond->GetVoxels().Size(), 0);
}

// ---- Raw constraints
// -------------------------------------------------------------------------------

class ConditionerRaw : public ZelTraceTest {
 protected:
  // One record set with all three kinds, at points far enough apart that none merge. The differing
  // orders of derivation show whether the right point was read.
  void SetUp() override {
    _Set.AddPPC({Ppc({1, 2, 3}, {0, 0, 0}, 1, 0, 2), Target({4, 5, 6}, {0, 0, 0})});
    _Set.AddLXYZC(
        {{{Target({7, 0, 0}, {0, 0, 0}), Ppc({8, 0, 0}, {0, 0, 0}, 0, 3, 0)}, 1, {1, 2}}});
    _Set.AddLSC({Target({0, 9, 0}, {0, 0, 0}), Ppc({0, 10, 0}, {0, 0, 0}, 0, 0, 1)}, 1,
                {ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0)});
    _Cond = BuildConditioner(_F.Get(), _Set, 1e-5);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use _Cond
    // without checking it.
    ASSERT_TRUE(_Cond->IsOK());
  }
  ZelFittedFunction _F;
  Set _Set;
  // Declared last so that it is destroyed first: the conditioner keeps the addresses of the lists
  // in _Set, as RawPPCArray shows.
  std::unique_ptr<ZelBasic2MarshCSTConditioner> _Cond;
};

TEST_F(ConditionerRaw, PointAndOrdersOfEveryKind) {
  struct {
    // Kind 1 is a pinpoint constraint, 2 a linear XYZ record and 3 an LS record. The list index
    // counts from 1, the item and the point from 0. For kind 1 the item selects the constraint and
    // the point must be 0.
    int kind, list, item, point;
    ZelMathPoint expected;
    int dx, dy, dz;
  } cases[] = {{1, 1, 0, 0, {1, 2, 3}, 1, 0, 2},  {1, 1, 1, 0, {4, 5, 6}, 0, 0, 0},
               {2, 1, 0, 1, {8, 0, 0}, 0, 3, 0},  {2, 1, 0, 0, {7, 0, 0}, 0, 0, 0},
               {3, 1, 0, 1, {0, 10, 0}, 0, 0, 1}, {1, 1, 0, 0, {1, 2, 3}, 1, 0, 2}};
  for (const auto& c : cases) {
    ZelMathPoint p;
    // Started at -1, which is no valid order, so an order that the call leaves unwritten is
    // noticed.
    int dx = -1, dy = -1, dz = -1;
    ASSERT_EQ(0, _Cond->GetPointAndDeriv(c.kind, c.list, c.item, c.point, 0, p, dx, dy, dz));
    EXPECT_EQ(p, c.expected);
    EXPECT_EQ(dx, c.dx);
    EXPECT_EQ(dy, c.dy);
    EXPECT_EQ(dz, c.dz);
  }
  EXPECT_EQ(_Cond->GetPPCNumber(1, 1, 1), 1);
  // Counts the points of one record, two in this set for kinds 2 and 3 and one for a pinpoint
  // constraint. A list index without an array gives 0 and not an error code.
  EXPECT_EQ(_Cond->GetPPCNumber(2, 1, 0), 2);
  EXPECT_EQ(_Cond->GetPPCNumber(3, 1, 0), 2);
  EXPECT_EQ(_Cond->GetPPCNumber(2, 2, 0), 0);
}

TEST_F(ConditionerRaw, BadIndicesAreRefusedCachedOrNot) {
  ZelMathPoint p;
  int dx, dy, dz;
  // Kind 1 has one point: first uncached, then with its array cached.
  EXPECT_EQ(_Cond->GetPointAndDeriv(1, 1, 0, 1, 0, p, dx, dy, dz), 1);
  ASSERT_EQ(0, _Cond->GetPointAndDeriv(1, 1, 0, 0, 0, p, dx, dy, dz));
  EXPECT_EQ(_Cond->GetPointAndDeriv(1, 1, 1, 1, 0, p, dx, dy, dz), 1);
  // Items and points outside their arrays, from the cache and not.
  EXPECT_EQ(_Cond->GetPointAndDeriv(1, 1, 2, 0, 0, p, dx, dy, dz), 1);
  EXPECT_EQ(_Cond->GetPointAndDeriv(2, 1, 0, 2, 0, p, dx, dy, dz), 1);
  EXPECT_EQ(_Cond->GetPointAndDeriv(2, 1, 0, -1, 0, p, dx, dy, dz), 1);
  // An item past the linear records answers 666, unlike an item past a pinpoint array, which
  // answers 1. Callers cannot rely on one code for every bad index.
  EXPECT_EQ(_Cond->GetPointAndDeriv(2, 1, 1, 0, 0, p, dx, dy, dz), 666);
  // Missing lists, arrays and kinds.
  EXPECT_EQ(_Cond->GetPointAndDeriv(1, 2, 0, 0, 0, p, dx, dy, dz), 666);
  // List indices start at 1, so 0 is refused like an index past the end.
  EXPECT_EQ(_Cond->GetPointAndDeriv(1, 0, 0, 0, 0, p, dx, dy, dz), 666);
  EXPECT_EQ(_Cond->GetPointAndDeriv(3, 5, 0, 0, 0, p, dx, dy, dz), 666);
  EXPECT_EQ(_Cond->GetPointAndDeriv(4, 1, 0, 0, 0, p, dx, dy, dz), 666);
}

// The cache is keyed by kind and list index, not by the array pointer. Code that replaces an entry
// of a list will therefore go on reading the former array until another one has been asked for.
TEST_F(ConditionerRaw, CacheAnswersTheSameArrayWithoutTheLists) {
  ZelMathPoint p;
  int dx, dy, dz;
  ASSERT_EQ(0, _Cond->GetPointAndDeriv(1, 1, 1, 0, 0, p, dx, dy, dz));
  // The list entry is replaced: the cached array still answers for list index 1 and kind 1.
  ZelIMathMarshPPCArray* other = _Set.MakePPC({Target({-1, -1, -1}, {0, 0, 0})});
  ZelIMathMarshPPCArray* former = _Set.PPC[1];
  _Set.PPC[1] = other;
  // Item 0 is asked for, while item 1 filled the cache: what is cached is the whole array, not a
  // single constraint.
  ASSERT_EQ(0, _Cond->GetPointAndDeriv(1, 1, 0, 0, 0, p, dx, dy, dz));
  EXPECT_EQ(p, ZelMathPoint(1, 2, 3));
  // Another kind goes through the lists, and so does kind 1 afterwards.
  ASSERT_EQ(0, _Cond->GetPointAndDeriv(2, 1, 0, 0, 0, p, dx, dy, dz));
  ASSERT_EQ(0, _Cond->GetPointAndDeriv(1, 1, 0, 0, 0, p, dx, dy, dz));
  EXPECT_EQ(p, ZelMathPoint(-1, -1, -1));
  // Puts the entry made by SetUp back, so the set is torn down with the list it was built with.
  _Set.PPC[1] = former;
}

TEST_F(ConditionerRaw, ScratchTablesGrowOnly) {
  // The first request fixes the size at 10, and requests for 10 or less return the same buffer.
  // Once 11 has been asked for, the first pointer must no longer be used, so the test does not
  // touch it again.
  ZelMathVector* a = _Cond->GetRawTab(10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(_Cond->GetRawTab(4), a);
  EXPECT_EQ(_Cond->GetRawTab(10), a);
  ZelMathVector* b = _Cond->GetRawTab(11);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 11; ++i) b[i] = ZelMathVector(i, i, i);  // the whole buffer is usable
  ZelMathVector* s = _Cond->GetScmTab(3);
  ASSERT_NE(s, nullptr);
  // The two scratch tables must be separate buffers, since a caller may have both in use at once.
  EXPECT_NE(s, b);
  EXPECT_EQ(_Cond->GetScmTab(2), s);
}

// ---- Cooked records
// ----------------------------------------------------------------------------------

TEST_F(ConditionerRaw, OneCookedSlotPerBucketAndNullOutside) {
  // The four constraints lie apart: one bucket each, two of kind 1.
  ASSERT_EQ(_Cond->GetNbCookedPPC(), 2);
  ASSERT_EQ(_Cond->GetNbCookedLXYZC(), 1);
  ASSERT_EQ(_Cond->GetNbCookedLSC(), 1);
  for (int i : {0, 1}) EXPECT_NE(_Cond->GetCookedPPC(i), nullptr) << i;
  EXPECT_NE(_Cond->GetCookedLXYZC(0), nullptr);
  EXPECT_NE(_Cond->GetCookedLSC(0), nullptr);
  // The valid slots are 0 and 1, so these are the nearest indices outside on either side.
  for (int i : {-1, 2}) EXPECT_EQ(_Cond->GetCookedPPC(i), nullptr) << i;
  for (int i : {-1, 1}) {
    EXPECT_EQ(_Cond->GetCookedLXYZC(i), nullptr) << i;
    EXPECT_EQ(_Cond->GetCookedLSC(i), nullptr) << i;
  }
}

TEST_F(ConditionerRaw, ReplacedRecordsReleaseTheirArraysAndRefusedOnesAreDestroyed) {
  // Records over arrays of the test's own, whose counts show which records are alive.
  ZelIMathMarshPPCArray* first = _Set.MakePPC({Target({0, 0, 1}, {1, 0, 0})});
  ZelIMathMarshPPCArray* second = _Set.MakePPC({Target({0, 0, 2}, {2, 0, 0})});
  // The count is taken as a base instead of a fixed number, so the checks depend only on the
  // references that the records add.
  const int held = first->GetRefCount();
  ASSERT_EQ(second->GetRefCount(), held);
  const ZelMathMxNFullMatrix row(1, 1, 1.0);
  const ZelMathVector vector(1, 0, 0);
  // Each call makes a new record that holds one reference on the array, and passes its ownership
  // to ReplaceCooked.
  auto lxyzc = [&](ZelIMathMarshPPCArray* a) {
    return std::make_unique<ZelMathMarshLinearXYZConstraint>(a, row);
  };
  auto ls = [&](ZelIMathMarshPPCArray* a) {
    return std::make_unique<ZelMathMarshLSConstraint>(a, &vector, 1);
  };
  ASSERT_TRUE(_Cond->ReplaceCooked(0, lxyzc(first)));
  ASSERT_TRUE(_Cond->ReplaceCooked(0, ls(first)));
  // One reference from the linear record and one from the LS record, both now stored in slot 0 of
  // their kind.
  EXPECT_EQ(first->GetRefCount(), held + 2);
  EXPECT_EQ(_Cond->GetCookedLXYZC(0)->GetPPCArray(), first);
  EXPECT_EQ(_Cond->GetCookedLSC(0)->GetPPCArray(), first);
  // Outside the slots, or nothing to store: the slots keep their records.
  for (int index : {-1, 1}) {
    EXPECT_FALSE(_Cond->ReplaceCooked(index, lxyzc(second))) << index;
    EXPECT_FALSE(_Cond->ReplaceCooked(index, ls(second))) << index;
  }
  // The empty pointers are typed because a bare nullptr would not tell the overloads apart.
  EXPECT_FALSE(_Cond->ReplaceCooked(0, std::unique_ptr<ZelMathMarshLinearXYZConstraint>()));
  EXPECT_FALSE(_Cond->ReplaceCooked(0, std::unique_ptr<ZelMathMarshLSConstraint>()));
  // The four refused records each held a reference on this array. The count is back at its base,
  // so a refusal destroys the record that was handed over.
  EXPECT_EQ(second->GetRefCount(), held);
  EXPECT_EQ(_Cond->GetCookedLXYZC(0)->GetPPCArray(), first);
  EXPECT_EQ(_Cond->GetCookedLSC(0)->GetPPCArray(), first);
  // A replacement destroys the record it replaces.
  ASSERT_TRUE(_Cond->ReplaceCooked(0, lxyzc(second)));
  ASSERT_TRUE(_Cond->ReplaceCooked(0, ls(second)));
  // Both records over the first array are gone and their two references with them, while the
  // second array has gained two.
  EXPECT_EQ(first->GetRefCount(), held);
  EXPECT_EQ(second->GetRefCount(), held + 2);
  // A pinpoint record likewise, and the number of slots never changes.
  const ZelMathVector point(3, 2, 1), value(1, 2, 3);
  EXPECT_FALSE(_Cond->ReplaceCooked(
      2, std::make_unique<ZelMathMarshPinpointConstraint>(point, value, 0, 1, 0)));
  ASSERT_TRUE(_Cond->ReplaceCooked(
      1, std::make_unique<ZelMathMarshPinpointConstraint>(point, value, 0, 1, 0)));
  EXPECT_EQ(_Cond->GetCookedPPC(1)->Pnt(), point);
  EXPECT_EQ(_Cond->GetCookedPPC(1)->Idy(), 1);
  EXPECT_EQ(_Cond->GetNbCookedPPC(), 2);
  EXPECT_EQ(_Cond->GetNbCookedLXYZC(), 1);
  EXPECT_EQ(_Cond->GetNbCookedLSC(), 1);
}

TEST_F(ConditionerRaw, CookedValuesAreSetOnlyWithinTheirRecords) {
  // The cooked LXYZC and LS records have two centres each (their points lie apart).
  struct {
    // A centre is the position of a point inside the record. A pinpoint record has only centre 0,
    // which is why kind 1 with centre 1 is refused.
    int kind, index, centre;
    bool stored;
  } cases[] = {{1, 1, 0, true},   {1, 0, 0, true}, {1, 1, 1, false}, {1, 2, 0, false},
               {1, -1, 0, false}, {2, 0, 1, true}, {2, 0, 2, false}, {2, 0, -1, false},
               {2, 1, 0, false},  {3, 0, 0, true}, {3, 0, 2, false}, {3, 1, 0, false},
               {0, 0, 0, false},  {4, 0, 0, false}};
  // To be called only for indices that exist: the getters return null outside their slots, and the
  // result is dereferenced at once.
  auto valueOf = [&](int kind, int index, int centre) {
    if (kind == 1) return _Cond->GetCookedPPC(index)->Value();
    ZelIMathMarshPPCArray* a = kind == 2 ? _Cond->GetCookedLXYZC(index)->GetPPCArray()
                                         : _Cond->GetCookedLSC(index)->GetPPCArray();
    ZelMathMarshPinpointConstraint* c = nullptr;
    a->GetConstraint(centre, c);
    return c->Value();
  };
  for (const auto& c : cases) {
    // The value encodes kind, index and centre, so a value stored in the wrong place is
    // recognised. The fractions 0.5 and 0.25 are exact in binary, which allows the comparison for
    // equality.
    const ZelMathVector v(c.kind, c.index + 0.5, c.centre + 0.25);
    EXPECT_EQ(_Cond->SetCookedValue(c.kind, c.index, c.centre, v), c.stored)
        << c.kind << " " << c.index << " " << c.centre;
    if (c.stored) {
      EXPECT_EQ(valueOf(c.kind, c.index, c.centre), v);
    }
  }
  // The refusals wrote nothing: the other pinpoint record keeps its own value.
  EXPECT_EQ(valueOf(1, 0, 0), ZelMathVector(1, 0.5, 0.25));
}

TEST_F(ConditionerRaw, PreFunctionIsStoredAndToggled) {
  ZelFittedFunction g;
  EXPECT_EQ(_Cond->GetActivePreFunc(), nullptr);
  EXPECT_EQ(0, _Cond->SetPreFunc(g.Get()));
  EXPECT_EQ(_Cond->GetActivePreFunc(), g.Get());
  // Deactivation hides the function without forgetting it: activating again returns the same
  // pointer with no second SetPreFunc.
  EXPECT_EQ(0, _Cond->ActivePreFunc(false));
  EXPECT_EQ(_Cond->GetActivePreFunc(), nullptr);
  EXPECT_EQ(0, _Cond->ActivePreFunc(true));
  EXPECT_EQ(_Cond->GetActivePreFunc(), g.Get());
  EXPECT_EQ(_Cond->RawPPCArray(), &_Set.PPC);
  EXPECT_EQ(_Cond->RawLXYZCArray(), &_Set.LXYZC);
  EXPECT_EQ(_Cond->RawLSCArray(), &_Set.LSC);
  EXPECT_TRUE(_Cond->IsLSCType());
}

// ---- Frozen scale and metric
// ---------------------------------------------------------------------

TEST(ConditionerFreeze, FixesCentreScaleAndNormalisesTheMetric) {
  ZelFittedFunction f;
  ZelEuclideanMetric* metric = new ZelEuclideanMetric();
  ASSERT_EQ(0, f->SetMetric(metric));
  Set set;
  // The third point is 1e-9 away from the second, below the confusion distance of 1 * 1e-5, so
  // three constraints become two cooked points.
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0}), Target({2, 0, 0}, {0, 0, 0}),
              Target({2, 0, 1e-9}, {0, 0, 0})});
  ZelTraceCapture trace;
  // Built directly with the mute flag false, because the trace lines of FreezeScale are checked
  // below.
  ZelBasic2MarshCSTConditioner cond(f.Get(), 1.0, 1e-5, &set.PPC, &set.LXYZC, &set.LSC, nullptr,
                                    false, nullptr);
  ASSERT_TRUE(cond.IsOK());
  // Set-up handed the computed normalisation and every cooked point (two: the last two points
  // are confused) to the metric.
  EXPECT_DOUBLE_EQ(metric->Scale, 1.0);
  ASSERT_EQ(metric->Sources.size(), 2u);
  EXPECT_EQ(metric->Sources[0], ZelMathPoint(0, 0, 0));
  EXPECT_EQ(metric->Sources[1], ZelMathPoint(2, 0, 0));
  EXPECT_FALSE(cond.IsFrozen());
  // A scale that is zero or negative is refused before anything changes, so the conditioner must
  // still be unfrozen afterwards.
  EXPECT_EQ(cond.FreezeScale(ZelMathPoint(1, 2, 3), 0.0), 666);
  EXPECT_EQ(cond.FreezeScale(ZelMathPoint(1, 2, 3), -2.0), 666);
  EXPECT_FALSE(cond.IsFrozen());
  ASSERT_EQ(0, cond.FreezeScale(ZelMathPoint(1, 2, 3), 4.0));
  EXPECT_TRUE(trace.Contains("ZelBasic2MarshCSTConditioner::FreezeScale : Scale =4\n"));
  EXPECT_TRUE(
      trace.Contains("ZelBasic2MarshCSTConditioner::FreezeScale : Center (X,Y,Z) =1,2,3\n"));
  EXPECT_TRUE(cond.IsFrozen());
  EXPECT_DOUBLE_EQ(metric->Scale, 4.0);
  EXPECT_EQ(metric->Centre, ZelMathVector(1, 2, 3));
  // The frozen scale is 4, so its inverse is 0.25. The order factors are the powers of 0.25 and
  // the function holds those of 4, the same pairing as after a computed scale.
  EXPECT_DOUBLE_EQ(cond.InvScale(), 0.25);
  for (int k = 0; k < 8; ++k) {
    EXPECT_DOUBLE_EQ(cond.GetOrderFactor(k), std::pow(0.25, k));
    EXPECT_DOUBLE_EQ(f->GetScalePowers()[k], std::pow(4.0, k));
  }
  // Frozen: the computation of the centre and scale changes nothing any more.
  EXPECT_EQ(0, cond.ComputeCenterAndScale());
  ZelMathVector centre;
  f->GetCenter(centre);
  EXPECT_EQ(centre, ZelMathVector(1, 2, 3));
  EXPECT_DOUBLE_EQ(f->GetScale(), 4.0);
}

TEST(ConditionerConfusion, ConfusedCentresAreTheMidpointsOfConfusedPairs) {
  // Both function levels must find the same pair and the same midpoint.
  for (short level : {0, 14}) {
    ZelFittedFunction f(2, level);
    Set set;
    // The last two points are 1e-6 apart. The radius is about 1, so the confusion distance is
    // about 1e-5 and they are confused; their midpoint lies at y = 0.5e-6.
    set.AddPPC({Target({0, 0, 0}, {0, 0, 0}), Target({2, 0, 0}, {0, 0, 0}),
                Target({2, 1e-6, 0}, {0, 0, 0})});
    ZelTraceCapture trace;
    auto cond = BuildConditioner(f.Get(), set, 1e-5);
    ASSERT_TRUE(cond->IsOK());
    ZelListValZelMathPoint list;
    // An entry left from before: the call must replace the content of the list and not append to
    // it, so a size of 1 is expected.
    list.Append(ZelMathPoint(9, 9, 9));
    EXPECT_EQ(0, cond->GetConfusedCenter(list));
    ASSERT_EQ(list.Size(), 1) << level;
    EXPECT_NEAR(list[1].GetX(), 2.0, 1e-15);
    EXPECT_NEAR(list[1].GetY(), 0.5e-6, 1e-15);
  }
}

}  // namespace
