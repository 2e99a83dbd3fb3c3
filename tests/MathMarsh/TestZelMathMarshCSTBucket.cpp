// Buckets of confused constraints: who is confused with whom at each code level, merging, the
// member cap, the cooked records and their least-squares values, and the recomputation of the
// values.
#include <Eigen/Dense>

#include "TestZelBasic2MarshCSTConditionerSupport.h"
#include "ZelMathPlane.h"

namespace {

using Set = ZelConstraintSet;
using Record = ZelConstraintSet::Record;

constexpr double kTol = 1e-4;  // with the anchors below R = 1, so d = kTol

// Two anchors that fix the centre at the origin and R = 1, in their own first array; the
// constraints under test go into a second array, inside the anchors' box.
const double kA = 1.0 / std::sqrt(3.0);
void AddAnchors(Set& set) {
  set.AddPPC({Target({-kA, -kA, -kA}, {0, 0, 0}), Target({kA, kA, kA}, {0, 0, 0})});
}

int NbBuckets(const ZelBasic2MarshCSTConditioner& c) {
  int n = 0;
  const ZelListPtrZelMathMarshCSTBucket* list = c.GetBuckets();
  for (int i = 1; i <= list->Size(); ++i)
    if ((*list)[i]) ++n;
  return n;
}

const ZelMathMarshCSTBucket* BucketOfIndex(const ZelBasic2MarshCSTConditioner& c, int kind,
                                           int index) {
  const ZelListPtrZelMathMarshCSTBucket* list = c.GetBuckets();
  for (int i = 1; i <= list->Size(); ++i) {
    ZelMathMarshCSTBucket* b = (*list)[i];
    if (b && b->GetKind() == kind && b->GetIndex() == index) return b;
  }
  return nullptr;
}

ZelMathVector CookedValue(const ZelIMathMarshPPCArray* ppc, int j) {
  ZelMathMarshPinpointConstraint* c = nullptr;
  const_cast<ZelIMathMarshPPCArray*>(ppc)->GetConstraint(j, c);
  return c ? c->Value() : ZelMathVector(1e300, 0, 0);
}

// Function code levels 0 (every bucket asked) and 14 (pixellisation and voxels).
class BucketLevels : public ZelTraceTest, public ::testing::WithParamInterface<short> {
 protected:
  std::unique_ptr<ZelBasic2MarshCSTConditioner> Build(short configLevel = 0) {
    _F = std::make_unique<ZelFittedFunction>(2, GetParam(), configLevel);
    auto c = BuildConditioner(_F->Get(), _Set, kTol);
    EXPECT_TRUE(c->IsOK());
    EXPECT_NEAR(c->GetConfusionValue(), kTol, 1e-18);
    return c;
  }
  Set _Set;
  std::unique_ptr<ZelFittedFunction> _F;
};

// ---- Coincident constraints
// ----------------------------------------------------------------------

TEST_P(BucketLevels, CoincidentValuesAreAveraged) {
  for (int n : {2, 3}) {
    Set set;
    AddAnchors(set);
    std::vector<ZelMathMarshPinpointConstraint> cs;
    ZelMathVector sum(0, 0, 0);
    for (int q = 0; q < n; ++q) {
      const ZelMathVector v(0.1 * q, 1.0 - q, 2.0 + 3 * q);
      cs.push_back(Ppc({0, 0.5, 0}, v));
      sum += v;
    }
    set.AddPPC(cs);
    ZelFittedFunction f(2, GetParam());
    auto c = BuildConditioner(f.Get(), set, kTol);
    ASSERT_TRUE(c->IsOK());
    ASSERT_EQ(c->GetNbCookedPPC(), 3);
    const ZelMathMarshPinpointConstraint* cooked = c->GetCookedPPC(2);
    ExpectVecNear(sum / n, cooked->Value(), 1e-14, "mean");
    EXPECT_EQ(cooked->Pnt(), ZelMathVector(0, 0.5, 0));
    const ZelMathMarshCSTBucket* b = BucketOfIndex(*c, 1, 2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->GetNbMembers(), n);
    EXPECT_EQ(b->GetNbCentres(), 1);
    EXPECT_EQ(b->GetRank(), 1);
    EXPECT_EQ(b->GetEquationCount(), n);
    EXPECT_EQ(b->GetCentreBound(), n);
  }
}

// ---- Confusion limits
// ----------------------------------------------------------------------------

struct LimitCase {
  const char* name;
  std::array<int, 3> orders;
  double distance;  // in confusion distances d
  bool confused;
  int centres;  // of the bucket when confused
};

class BucketLimits : public ZelTraceTest,
                     public ::testing::WithParamInterface<std::tuple<LimitCase, short>> {};

TEST_P(BucketLimits, ConfusedWithinTheToleranceOfTheirOrder) {
  const LimitCase& lc = std::get<0>(GetParam());
  const short level = std::get<1>(GetParam());
  Set set;
  AddAnchors(set);
  const ZelMathVector p(0, 0.2, 0.1), q = p + ZelMathVector(lc.distance * kTol, 0, 0);
  const auto& o = lc.orders;
  set.AddPPC({Ppc(p, {1, 2, 3}, o[0], o[1], o[2]), Ppc(q, {5, 6, 7}, o[0], o[1], o[2])});
  ZelFittedFunction f(4, level);
  auto c = BuildConditioner(f.Get(), set, kTol);
  ASSERT_TRUE(c->IsOK());
  EXPECT_EQ(c->GetNbCookedPPC(), lc.confused ? 3 : 4);
  EXPECT_EQ(NbBuckets(*c), lc.confused ? 3 : 4);
  ZelListValZelMathPoint centres;
  c->GetConfusedCenter(centres);
  ASSERT_EQ(centres.Size(), lc.confused ? 1 : 0);
  if (!lc.confused) return;
  EXPECT_NEAR(centres[1].GetX(), 0.5 * lc.distance * kTol, 1e-15);
  const ZelMathMarshCSTBucket* b = BucketOfIndex(*c, 1, 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetNbCentres(), lc.centres);
  // Beyond d the two points are two centres; the cooked constraint keeps centre 0 and its value.
  const ZelMathVector expected = lc.centres == 1 ? ZelMathVector(3, 4, 5) : ZelMathVector(1, 2, 3);
  ExpectVecNear(expected, c->GetCookedPPC(2)->Value(), 1e-13, "cooked value");
  ExpectVecNear(p, c->GetCookedPPC(2)->Pnt(), 0.0, "cooked point");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BucketLimits,
    ::testing::Combine(::testing::Values(LimitCase{"ValueHalf", {0, 0, 0}, 0.5, true, 1},
                                         LimitCase{"ValueOneAndHalf", {0, 0, 0}, 1.5, false, 0},
                                         LimitCase{"FirstNine", {1, 0, 0}, 9.0, true, 2},
                                         LimitCase{"FirstHalf", {0, 0, 1}, 0.5, true, 1},
                                         LimitCase{"FirstEleven", {0, 1, 0}, 11.0, false, 0},
                                         LimitCase{"SecondNinetyNine", {0, 1, 1}, 99.0, true, 2},
                                         LimitCase{"SecondHundredOne", {2, 0, 0}, 101.0, false, 0},
                                         LimitCase{"ThirdFifty", {1, 1, 1}, 50.0, true, 2}),
                       ::testing::Values(short{0}, short{14})),
    [](const ::testing::TestParamInfo<std::tuple<LimitCase, short>>& i) {
      return std::string(std::get<0>(i.param).name) + "Level" +
             std::to_string(std::get<1>(i.param));
    });

TEST_P(BucketLevels, DifferentOrdersAreNeverConfused) {
  AddAnchors(_Set);
  _Set.AddPPC({Target({0, 0.5, 0}, {0, 0, 0}), Ppc({0, 0.5, 0}, {1, 0, 0}, 1, 0, 0),
               Ppc({0, 0.5, 0}, {0, 1, 0}, 0, 1, 0), Ppc({0, 0.5, 0}, {0, 0, 0}, 1, 1, 0)});
  auto c = Build();
  EXPECT_EQ(c->GetNbCookedPPC(), 6);
  ZelListValZelMathPoint centres;
  c->GetConfusedCenter(centres);
  EXPECT_EQ(centres.Size(), 0);
}

// ---- Merging
// -------------------------------------------------------------------------------------

TEST_P(BucketLevels, AConstraintBetweenBucketsMergesThem) {
  const double d = kTol;
  const double h = 1.5 * d * std::sqrt(3.0) / 2.0;
  struct {
    std::vector<ZelMathVector> separate;  // pairwise farther than d
    ZelMathVector joining;                // within d of each of them
  } cases[] = {{{{0, 0, 0}, {1.8 * d, 0, 0}}, {0.9 * d, 0, 0}},
               {{{0, 0, 0}, {1.5 * d, 0, 0}, {0.75 * d, h, 0}}, {0.75 * d, h / 3.0, 0}}};
  for (const auto& k : cases) {
    Set set;
    AddAnchors(set);
    std::vector<ZelMathMarshPinpointConstraint> cs;
    const ZelMathVector value(1, 2, 3);
    for (const ZelMathVector& p : k.separate) cs.push_back(Ppc(p, value));
    cs.push_back(Ppc(k.joining, value));
    // A last constraint close to the absorbed bucket only: found through the merged index.
    cs.push_back(Ppc(k.separate.back() + ZelMathVector(0, 0, 0.6 * d), value));
    set.AddPPC(cs);
    ZelFittedFunction f(2, GetParam());
    ZelTraceCapture trace;
    auto c = BuildConditioner(f.Get(), set, kTol);
    ASSERT_TRUE(c->IsOK());
    const int absorbed = static_cast<int>(k.separate.size()) - 1;
    EXPECT_EQ(CountOf(trace.Text(), "Attention fusion de bucket !\n"), absorbed);
    EXPECT_EQ(NbBuckets(*c), 3);
    EXPECT_EQ(c->GetBuckets()->Size(), 3 + absorbed);
    ASSERT_EQ(c->GetNbCookedPPC(), 3);
    const ZelMathMarshCSTBucket* b = BucketOfIndex(*c, 1, 2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->GetNbMembers(), static_cast<int>(cs.size()));
    // Every member asks for the same value: so does the cooked constraint, at the first point.
    EXPECT_EQ(c->GetCookedPPC(2)->Pnt(), k.separate[0]);
    ExpectVecNear(value, c->GetCookedPPC(2)->Value(), 1e-12);
  }
}

TEST_P(BucketLevels, MergedBucketIsFoundThroughEveryVoxelOfTheAbsorbedOne) {
  // A record spans two distant voxels; a one-point LS record merges the record's bucket into the
  // bucket of a pinpoint constraint. A last LS record near the record's far point must find the
  // merged bucket through the far voxel, which listed the absorbed bucket before the merge.
  const double d = kTol;
  AddAnchors(_Set);
  const ZelMathVector a(0, 0.3, 0), p1(1.8 * d, 0.3, 0), p2(0, -0.3, 0);
  _Set.AddPPC({Target(a, {0, 0, 0})});
  _Set.AddLXYZC({{{Target(p1, {0, 0, 0}), Target(p2, {0, 0, 0})}, 1, {1, 1}}});
  ZelIMathMarshLSCArray* lsc = CreateMarshLSCArray(2);
  _Set.Hold(lsc);
  const ZelMathVector rows[2] = {ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0)};
  lsc->SetConstraint(0, _Set.MakePPC({Target({0.9 * d, 0.3, 0}, {0, 0, 0})}), rows, 1);
  lsc->SetConstraint(1,
                     _Set.MakePPC({Target(p2 + ZelMathVector(0.5 * d, 0, 0), {0, 0, 0}),
                                   Target(p2 + ZelMathVector(0, 0.05, 0), {0, 0, 0})}),
                     rows, 1);
  _Set.LSC.Append(lsc);
  auto c = Build();
  EXPECT_EQ(CountOf(_Trace.Text(), "Attention fusion de bucket !\n"), 1);
  EXPECT_EQ(NbBuckets(*c), 3);
  ASSERT_EQ(c->GetNbCookedLSC(), 1);
  EXPECT_EQ(BucketOfIndex(*c, 3, 0)->GetNbMembers(), 4);
}

TEST_P(BucketLevels, SinglePointCandidatesJoinOnlyCompactBucketsAtHigherLevels) {
  // A chain of points 0.9 d apart: each is confused with the previous one. From level 1 on a
  // candidate 4.5 d from the chain's first member is refused and opens its own bucket.
  AddAnchors(_Set);
  std::vector<ZelMathMarshPinpointConstraint> cs;
  for (int q = 0; q <= 5; ++q) cs.push_back(Target({0.9 * kTol * q, 0.3, 0}, {0, 0, 0}));
  _Set.AddPPC(cs);
  auto c = Build();
  EXPECT_EQ(NbBuckets(*c), GetParam() == 0 ? 3 : 4);
}

TEST_P(BucketLevels, FortyMembersAtMostAtLevel2) {
  struct {
    short configLevel;
    int buckets;
  } cases[] = {{0, 3}, {ZelNuvVersionLevel_Marsh_ManyLoad, 4}};
  for (const auto& k : cases) {
    Set set;
    AddAnchors(set);
    std::vector<ZelMathMarshPinpointConstraint> cs(45, Target({0, 0, 0.25}, {0, 0, 0}));
    set.AddPPC(cs);
    ZelFittedFunction f(2, GetParam(), k.configLevel);
    auto c = BuildConditioner(f.Get(), set, kTol);
    ASSERT_TRUE(c->IsOK());
    const bool level2 = c->GetCodeLevel() == 2;
    EXPECT_EQ(level2, k.configLevel > 0);
    EXPECT_EQ(NbBuckets(*c), k.buckets);
    const ZelMathMarshCSTBucket* first = BucketOfIndex(*c, 1, 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetNbMembers(), level2 ? 40 : 45);
    if (level2) {
      ASSERT_NE(BucketOfIndex(*c, 1, 3), nullptr);
      EXPECT_EQ(BucketOfIndex(*c, 1, 3)->GetNbMembers(), 5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, BucketLevels, ::testing::Values(short{0}, short{14}));

// ---- Linear records
// ------------------------------------------------------------------------------------

class BucketRecords : public ZelTraceTest {};

TEST_F(BucketRecords, RankDeficientRowsKeepTheirIndependentCombinations) {
  struct {
    std::vector<double> coefficients;  // 2 x 2
    int rank;
  } cases[] = {{{1, 1, 1, 1}, 1}, {{1, 2, 2, 4}, 1}, {{1, 2, 0, 1}, 2}};
  for (const auto& k : cases) {
    Set set;
    AddAnchors(set);
    const ZelMathVector v1(1, 2, 3), v2(-1, 0, 5);
    set.AddLXYZC({{{Ppc({0, 0.5, 0}, v1), Ppc({0, -0.5, 0}, v2)}, 2, k.coefficients}});
    ZelFittedFunction f;
    auto c = BuildConditioner(f.Get(), set, kTol);
    ASSERT_TRUE(c->IsOK());
    ASSERT_EQ(c->GetNbCookedLXYZC(), 1);
    const ZelMathMarshLinearXYZConstraint* rec = c->GetCookedLXYZC(0);
    ASSERT_EQ(rec->GetNbRows(), k.rank);
    ASSERT_EQ(rec->GetNbColumns(), 2);
    // Orthonormal rows spanning the raw rows.
    Eigen::MatrixXd cooked(k.rank, 2), raw(2, 2);
    for (int r = 0; r < k.rank; ++r)
      for (int j = 0; j < 2; ++j) cooked(r, j) = rec->GetMatrix().GetCoef(r, j);
    for (int q = 0; q < 4; ++q) raw(q / 2, q % 2) = k.coefficients[q];
    EXPECT_LT((cooked * cooked.transpose() - Eigen::MatrixXd::Identity(k.rank, k.rank)).norm(),
              1e-14);
    EXPECT_LT((raw - raw * cooked.transpose() * cooked).norm(), 1e-13);
    // The cooked values satisfy the raw rows whenever those are consistent: here the raw values
    // satisfy them, so raw rows applied to the cooked values give back raw rows on raw values.
    for (int comp = 0; comp < 3; ++comp) {
      Eigen::Vector2d x(CookedValue(rec->GetPPCArray(), 0)[comp],
                        CookedValue(rec->GetPPCArray(), 1)[comp]);
      Eigen::Vector2d v(v1[comp], v2[comp]);
      EXPECT_LT((raw * x - raw * v).norm(), 1e-13) << comp;
      // The least-squares values carry no component along the dropped direction.
      EXPECT_LT((x - cooked.transpose() * cooked * x).norm(), 1e-13) << comp;
    }
  }
}

TEST_F(BucketRecords, AllSingularValuesBelowTheThresholdGiveRankZero) {
  Set set;
  AddAnchors(set);
  set.AddLXYZC({{{Ppc({0, 0.5, 0}, {1, 0, 0}), Ppc({0, -0.5, 0}, {0, 1, 0})}, 1, {0.0, 1e-21}}});
  ZelFittedFunction f;
  auto c = BuildConditioner(f.Get(), set, kTol);
  ASSERT_TRUE(c->IsOK());
  EXPECT_TRUE(
      _Trace.Contains(" ZelMathMarshCSTBucket::Perform1 : _svdW[0] *_SeuilAngleSVD <= 1.e-30 \n"));
  EXPECT_TRUE(_Trace.Contains(" ZelMathMarshCSTBucket::Perform est en echecs !\n"));
  const ZelMathMarshCSTBucket* b = BucketOfIndex(*c, 2, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetRank(), 0);
  ASSERT_NE(c->GetCookedLXYZC(0), nullptr);
  EXPECT_EQ(c->GetCookedLXYZC(0)->GetNbRows(), 0);
  int p, m, centres, unknowns, dim;
  ASSERT_EQ(0, c->GetSizes(p, m, centres, unknowns, dim));
  EXPECT_EQ(m, 0);
  EXPECT_EQ(centres, 4);
}

TEST_F(BucketRecords, RecordWithoutRowsCooksAnEmptyRecord) {
  Set set;
  AddAnchors(set);
  set.AddLSC({Ppc({0, 0.5, 0}, {1, 0, 0}), Ppc({0, -0.5, 0}, {0, 1, 0})}, 0,
             {ZelMathVector(1, 0, 0)});
  ZelFittedFunction f;
  auto c = BuildConditioner(f.Get(), set, kTol);
  ASSERT_TRUE(c->IsOK());
  ASSERT_EQ(c->GetNbCookedLSC(), 1);
  ASSERT_NE(c->GetCookedLSC(0), nullptr);
  EXPECT_EQ(c->GetCookedLSC(0)->GetNbRows(), 0);
  EXPECT_TRUE(_Trace.Contains("_svdW[0]"));
  int p, m, ls, poly, centres, unknowns;
  ASSERT_EQ(0, c->GetSizes2(p, m, ls, poly, centres, unknowns));
  EXPECT_EQ(ls, 0);
  EXPECT_EQ(centres, 4);
}

TEST_F(BucketRecords, FailedDecompositionLeavesNoRecordAndTheAssemblyRefuses) {
  Set set;
  AddAnchors(set);
  set.AddLXYZC(
      {{{Ppc({0, 0.5, 0}, {1, 0, 0}), Ppc({0, -0.5, 0}, {0, 1, 0})}, 1, {1.0, std::nan("")}}});
  ZelFittedFunction f;
  auto c = BuildConditioner(f.Get(), set, kTol);
  EXPECT_TRUE(
      _Trace.Contains("****ERROR:  Echec de SVD! rc = 1 in file :"
                      "MathMarsh.m\\src\\ZelMathMarshCSTBucket"));
  EXPECT_TRUE(_Trace.Contains(" ZelMathMarshCSTBucket::Perform est en echecs !\n"));
  ASSERT_EQ(c->GetNbCookedLXYZC(), 1);
  EXPECT_EQ(c->GetCookedLXYZC(0), nullptr);
  int p, m, centres, unknowns, dim;
  ASSERT_EQ(0, c->GetSizes(p, m, centres, unknowns, dim));
  f->SetNumberOfSources(centres + 2);
  ASSERT_EQ(0, f->ResetPointAndDer());
  EXPECT_EQ(c->FillPointsAndDer(), 666);
  double x[16], y[16], z[16];
  EXPECT_EQ(c->BuildSecondMember(x, y, z), 666);
  ZelMathNxNFullSymMatrix k(dim + 2, 0.0);
  EXPECT_EQ(c->FillMatrix(&k, nullptr), 666);
  EXPECT_EQ(c->UpdateValues(), 0);
}

TEST_F(BucketRecords, PinpointConfusedWithARecordPointJoinsTheRecord) {
  // f(p1) = v and f(p1) - f(p2) = a - b: the cooked record holds the values v and v - a + b.
  Set set;
  AddAnchors(set);
  const ZelMathVector p1(0, 0.5, 0), p2(0, -0.5, 0), v(1, 1, 1), a(3, 0, 0), b(0, 2, 0);
  set.AddPPC({Ppc(p1 + ZelMathVector(0.3 * kTol, 0, 0), v)});
  set.AddLXYZC({{{Ppc(p1, a), Ppc(p2, b)}, 1, {1, -1}}});
  ZelFittedFunction f;
  auto c = BuildConditioner(f.Get(), set, kTol);
  ASSERT_TRUE(c->IsOK());
  EXPECT_EQ(c->GetNbCookedPPC(), 2);
  ASSERT_EQ(c->GetNbCookedLXYZC(), 1);
  const ZelMathMarshLinearXYZConstraint* rec = c->GetCookedLXYZC(0);
  EXPECT_EQ(rec->GetNbRows(), 2);
  ExpectVecNear(v, CookedValue(rec->GetPPCArray(), 0), 1e-13, "centre 0");
  ExpectVecNear(v - a + b, CookedValue(rec->GetPPCArray(), 1), 1e-13, "centre 1");
  const ZelMathMarshCSTBucket* bucket = BucketOfIndex(*c, 2, 0);
  ASSERT_NE(bucket, nullptr);
  EXPECT_EQ(bucket->GetNbCentres(), 2);
  EXPECT_EQ(bucket->GetEquationCount(), 2);
}

TEST_F(BucketRecords, LSRecordCooksOrthonormalRowsAndConsistentValues) {
  Set set;
  AddAnchors(set);
  ZelTestRng rng;
  std::vector<ZelMathVector> v;
  for (int q = 0; q < 4; ++q)
    v.push_back(ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1)));
  const ZelMathVector w0(1, 2, 3), w1(-2, 0.5, 1);
  // A coincident pinpoint constraint joins the LS record's first point.
  set.AddPPC({Ppc({0.2, 0, 0}, w0)});
  set.AddLSC({Ppc({0.2, 0, 0}, w0), Ppc({-0.2, 0.1, 0}, w1)}, 2, v);
  ZelFittedFunction f;
  auto c = BuildConditioner(f.Get(), set, kTol);
  ASSERT_TRUE(c->IsOK());
  EXPECT_EQ(c->GetNbCookedPPC(), 2);
  ASSERT_EQ(c->GetNbCookedLSC(), 1);
  const ZelMathMarshLSConstraint* rec = c->GetCookedLSC(0);
  // 3 rows of the pinpoint constraint and 2 LS rows, all independent: rank 5 of 6 columns.
  ASSERT_EQ(rec->GetNbRows(), 5);
  const ZelMathMarshCSTBucket* b = BucketOfIndex(*c, 3, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetEquationCount(), 5);
  EXPECT_EQ(b->GetNbCentres(), 2);
  Eigen::MatrixXd rows(5, 6);
  for (int k = 0; k < 5; ++k)
    for (int j = 0; j < 2; ++j)
      for (int comp = 0; comp < 3; ++comp)
        rows(k, comp * 2 + j) = rec->GetVectors()[k * 2 + j][comp];
  EXPECT_LT((rows * rows.transpose() - Eigen::MatrixXd::Identity(5, 5)).norm(), 1e-13);
  // The pinpoint rows fix the first centre; the LS rows hold for the least-squares values.
  const ZelMathVector x0 = CookedValue(rec->GetPPCArray(), 0);
  const ZelMathVector x1 = CookedValue(rec->GetPPCArray(), 1);
  ExpectVecNear(w0, x0, 1e-12, "centre 0");
  for (int r = 0; r < 2; ++r)
    EXPECT_NEAR(v[r * 2] * x0 + v[r * 2 + 1] * x1, v[r * 2] * w0 + v[r * 2 + 1] * w1, 1e-12) << r;
  EXPECT_FALSE(_Trace.Contains("pas normal"));
}

// ---- Kind, members and centres
// -------------------------------------------------------------------------

TEST_F(BucketRecords, KindEquationsAndCentreBoundOfMixedMembers) {
  Set set;
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0}), Target({1, 0, 0}, {0, 0, 0})});
  set.AddLXYZC(
      {{{Target({0, 1, 0}, {0, 0, 0}), Target({0, 2, 0}, {0, 0, 0}), Target({0, 3, 0}, {0, 0, 0})},
        2,
        {1, 0, 0, 0, 1, 0}}});
  set.AddLSC({Target({0, 0, 1}, {0, 0, 0}), Target({0, 0, 2}, {0, 0, 0})}, 2,
             {ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0), ZelMathVector(0, 0, 1),
              ZelMathVector(1, 1, 1)});
  ZelFittedFunction f;
  auto c = BuildConditioner(f.Get(), set, kTol);
  ASSERT_TRUE(c->IsOK());
  struct Member {
    int kind, list, item;
  };
  struct {
    std::vector<Member> members;
    int kind, equations, bound;
    bool missing;
  } cases[] = {{{{1, 1, 0}, {1, 1, 1}}, 1, 2, 2, false},
               {{{1, 1, 0}, {2, 1, 0}}, 2, 3, 4, false},
               {{{2, 1, 0}, {3, 1, 0}, {1, 1, 1}}, 3, 6 + 2 + 3, 6, false},
               {{{3, 1, 0}, {2, 1, 0}}, 3, 2 + 6, 5, false},
               {{{1, 1, 0}, {2, 1, 5}, {3, 1, 0}}, 1, 1, 1, true}};
  for (const auto& k : cases) {
    ZelMathMarshCSTBucket bucket(c.get(), kTol);
    for (const Member& m : k.members) ASSERT_EQ(0, bucket.AddMember(m.kind, m.list, m.item, 0));
    ZelTraceCapture trace;
    EXPECT_EQ(bucket.GetKind(), k.kind);
    EXPECT_EQ(bucket.GetEquationCount(), k.equations);
    EXPECT_EQ(bucket.GetCentreBound(), k.bound);
    EXPECT_EQ(trace.Contains("ZelMathMarshCSTBucket : unexpected NULL pointer \n"), k.missing);
  }
  ZelMathMarshCSTBucket bucket(c.get(), kTol);
  EXPECT_EQ(bucket.Merge(nullptr), 666);
  EXPECT_TRUE(_Trace.Contains("MathMarsh.m\\src\\ZelMathMarshCSTBucket at line "));
  ZelMathMarshCSTBucket other(c.get(), kTol);
  other.AddMember(1, 1, 0, 0);
  other.AddMember(1, 1, 1, 1);
  ASSERT_EQ(0, bucket.Merge(&other));
  ASSERT_EQ(bucket.GetNbMembers(), 2);
  EXPECT_EQ(bucket[2]->Item, 1);
  EXPECT_EQ(bucket[2]->Mirrored, 1);
  EXPECT_EQ(bucket[2]->ListIndex, 1);
  EXPECT_EQ(bucket[2]->Kind, 1);
  // A bucket without conditioner cooks nothing.
  ZelMathMarshCSTBucket orphan(nullptr, kTol);
  EXPECT_EQ(orphan.Perform(), 0);
  ZelMathPoint mid;
  EXPECT_FALSE(orphan.IsConfused(1, 1, 0, 0, mid));
}

// ---- Symmetry in the degraded mode
// ---------------------------------------------------------------------------

TEST_F(BucketRecords, ConstraintOnTheMirrorIsAveragedWithItsImage) {
  // The plane x = 0: a point on it is its own image, so the constraint and its mirrored copy
  // are confused; the cooked target is the mean of the target and its mirror image.
  Set set;
  AddAnchors(set);
  set.AddPPC({Target({0, 0.5, 0}, {0.3, 0.1, 0.2})});
  const ZelMathPlane plane(ZelMathPoint(0, 0, 0), ZelMathVector(0, 0, 1), ZelMathVector(0, 1, 0));
  ZelFittedFunction f;
  auto c = BuildConditioner(f.Get(), set, kTol, &plane);
  ASSERT_TRUE(c->IsOK());
  ASSERT_TRUE(c->IsDegraded());
  // Each anchor, then its image; then the constraint merged with its own image.
  ASSERT_EQ(c->GetNbCookedPPC(), 5);
  ExpectVecNear(ZelMathVector(0, 0.6, 0.2), c->GetCookedPPC(4)->Value(), 1e-14, "mean");
  ExpectVecNear(ZelMathVector(0, 0.5, 0), c->GetCookedPPC(4)->Pnt(), 1e-14, "point");
  ExpectVecNear(ZelMathVector(kA, -kA, -kA), c->GetCookedPPC(1)->Value(), 1e-14, "image");
  ExpectVecNear(ZelMathVector(kA, -kA, -kA), c->GetCookedPPC(1)->Pnt(), 1e-14, "image");
}

// ---- New values
// --------------------------------------------------------------------------------------------------

TEST(BucketValues, UpdateValuesEqualsAFreshConditioner) {
  Set set;
  AddAnchors(set);
  ZelTestRng rng;
  auto random = [&rng]() {
    return ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
  };
  ZelIMathMarshPPCArray* ppc =
      set.AddPPC({Ppc({0, 0.5, 0}, random()), Ppc({0, 0.5, 0.5 * kTol}, random()),
                  Ppc({0.3, 0, 0}, random(), 1, 0, 0), Ppc({0.3, 0, 5 * kTol}, random(), 1, 0, 0)});
  // The first record shares a point with the LS record: both end in one bucket of kind 3; the
  // second record stays alone.
  set.AddLXYZC({{{Ppc({0.1, 0.5, 0}, random()), Ppc({0, -0.5, 0}, random())}, 2, {1, 2, 0, 1}},
                {{Ppc({0.4, 0.1, 0}, random()), Ppc({-0.4, 0.1, 0}, random())}, 1, {1, -1}}});
  std::vector<ZelMathVector> vectors{random(), random()};
  set.AddLSC({Ppc({-0.3, 0, 0.1}, random()), Ppc({0.1, 0.5, 0}, random())}, 1, vectors);
  ZelFittedFunction f1(3);
  auto old = BuildConditioner(f1.Get(), set, kTol);
  ASSERT_TRUE(old->IsOK());
  // New values for every raw constraint, points and orders unchanged.
  for (int j = 0; j < 4; ++j) ppc->SetValue(j, random());
  for (int li = 1; li <= set.PPC.Size(); ++li) set.PPC[li]->SetValue(0, random());
  for (int t = 0; t < 2; ++t) {
    ZelIMathMarshPPCArray* recordPPC = nullptr;
    set.LXYZC[1]->GetPPCArray(t, recordPPC);
    recordPPC->SetValue(0, random());
    recordPPC->SetValue(1, random());
  }
  ZelIMathMarshPPCArray* lsPPC = nullptr;
  set.LSC[1]->GetPPCArray(0, lsPPC);
  lsPPC->SetValue(1, random());
  ASSERT_EQ(0, old->UpdateValues());
  ZelFittedFunction f2(3);
  auto fresh = BuildConditioner(f2.Get(), set, kTol);
  ASSERT_TRUE(fresh->IsOK());
  ASSERT_EQ(old->GetNbCookedPPC(), fresh->GetNbCookedPPC());
  for (int i = 0; i < old->GetNbCookedPPC(); ++i)
    ExpectVecNear(fresh->GetCookedPPC(i)->Value(), old->GetCookedPPC(i)->Value(), 1e-13, "PPC");
  ASSERT_EQ(old->GetNbCookedLXYZC(), 1);
  ASSERT_EQ(old->GetNbCookedLSC(), 1);
  for (int j = 0; j < 2; ++j)
    ExpectVecNear(CookedValue(fresh->GetCookedLXYZC(0)->GetPPCArray(), j),
                  CookedValue(old->GetCookedLXYZC(0)->GetPPCArray(), j), 1e-13, "LXYZC");
  // The LS record's two points and the first record's other point.
  const int nls = ZelIMathMarshPPCArray::NbPCC(old->GetCookedLSC(0)->GetPPCArray());
  EXPECT_EQ(nls, 3);
  for (int j = 0; j < nls; ++j)
    ExpectVecNear(CookedValue(fresh->GetCookedLSC(0)->GetPPCArray(), j),
                  CookedValue(old->GetCookedLSC(0)->GetPPCArray(), j), 1e-13, "LSC");
  // The right-hand sides follow.
  const int dim1 = PrepareFunction(*old, *f1.Get());
  const int dim2 = PrepareFunction(*fresh, *f2.Get());
  ASSERT_EQ(dim1, dim2);
  std::vector<double> a(3 * dim1), b(3 * dim1);
  ASSERT_EQ(0, old->BuildSecondMember(&a[0], &a[dim1], &a[2 * dim1]));
  ASSERT_EQ(0, fresh->BuildSecondMember(&b[0], &b[dim1], &b[2 * dim1]));
  for (int q = 0; q < 3 * dim1; ++q) EXPECT_NEAR(a[q], b[q], 1e-12) << q;
}

}  // namespace
