// The partition-of-unity fit end to end: against a global fit of the same constraints, every
// constraint met, one box reproducing the global fit, interruption, failed sub-problems and
// refused input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "TestZelPUMFitSupport.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathProgressContext.h"
#include "ZelPUMMarshFitter.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMSubSpace.h"
#include "ZelTestSupport.h"

namespace {

using ZelPUMTest::Field;
using ZelPUMTest::FieldArray;
using ZelPUMTest::GlobalFit;

const ZelMathBox kDomain(0, 2, 0, 1.5, 0, 1);

// A fit of n random points of the smooth field in kDomain, m points per box at most.
class PUMFit : public ZelTraceTest {
 protected:
  void Fit(int n, double m, int threads = 1) {
    ZelTestRng rng;
    Points = ZelPUMTest::UniformPoints(rng, n, kDomain);
    Data = std::make_unique<FieldArray>(Points);
    Fitter.GetSettings().MaxPointsPerBox = m;
    Fitter.GetSettings().Threads = threads;
    std::srand(20261225);
    Code = Fitter.Fit(Data->List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr);
  }
  std::vector<ZelMathPoint> Points;
  std::unique_ptr<FieldArray> Data;
  ZelPUMMarshFitter Fitter;
  int Code = -1;
};

TEST_F(PUMFit, MeetsEveryConstraintAndFollowsTheGlobalFit) {
  Fit(1200, 250);
  ASSERT_EQ(0, Code) << _Trace.Text();
  const ZelPUMMarshFunction* f = Fitter.GetResult();
  ASSERT_NE(nullptr, f);
  const ZelPUMFitStatistics& stats = Fitter.GetStatistics();
  EXPECT_GT(stats.Boxes, 4);
  EXPECT_TRUE(stats.Complement);
  EXPECT_EQ(static_cast<int>(1200 * 0.1 + 300), stats.ComplementConstraints);
  EXPECT_GT(stats.BorderConstraints, 0);

  // Every value constraint, to the solver's tolerance (each box holding the point fits it).
  double worst = 0.0;
  for (const ZelMathPoint& p : Points) {
    ZelMathVector value;
    ASSERT_EQ(0, f->Evaluate(p.AsVector(), value));
    worst = std::max(worst, (value - Field(p.AsVector())).GetNorm());
  }
  EXPECT_LT(worst, 1e-6);

  // Held-out points: the blend and a global fit of the same constraints both approximate the
  // field; they agree to a small fraction of its range (about 0.6).
  GlobalFit global(Data->Array, 3, 1.0);
  ASSERT_EQ(0, global.Code);
  ZelTestRng rng(7);
  double apart = 0.0, pumError = 0.0, globalError = 0.0;
  for (const ZelMathPoint& p : ZelPUMTest::UniformPoints(rng, 300, kDomain)) {
    ZelMathVector a, b;
    ASSERT_EQ(0, f->Evaluate(p.AsVector(), a));
    ASSERT_EQ(0, global.Function()->Evaluate(p.AsVector(), b));
    apart = std::max(apart, (a - b).GetNorm());
    pumError = std::max(pumError, (a - Field(p.AsVector())).GetNorm());
    globalError = std::max(globalError, (b - Field(p.AsVector())).GetNorm());
  }
  std::printf("PUM vs global: max apart %g, PUM error %g, global error %g\n", apart, pumError,
              globalError);
  EXPECT_LT(apart, 5e-3);
  EXPECT_LT(pumError, 5e-3);

  // Outside the domain the complement's coarse function takes over: values stay finite and
  // evaluation succeeds up to and beyond the band.
  for (double x : {-0.1, -0.3, 2.1, 2.5, 10.0}) {
    ZelMathVector value;
    EXPECT_EQ(0, f->Evaluate(ZelMathVector(x, 0.7, 0.5), value)) << x;
    EXPECT_TRUE(std::isfinite(value.GetNorm()));
  }
}

TEST_F(PUMFit, DerivativesFollowFiniteDifferencesAcrossOverlaps) {
  Fit(800, 200);
  ASSERT_EQ(0, Code);
  const ZelPUMMarshFunction* f = Fitter.GetResult();
  ZelTestRng rng(11);
  int overlapping = 0;
  for (const ZelMathPoint& q : ZelPUMTest::UniformPoints(rng, 40, kDomain)) {
    const ZelMathVector p = q.AsVector();
    if (f->GetGeometry()->whichSubProblemsId(p).size() > 1) ++overlapping;
    for (const auto& o : ZelPUMTest::OrdersUpTo2()) {
      ZelMathVector d;
      ASSERT_EQ(0, f->EvaluateDerivative(p, o[0], o[1], o[2], d));
      for (int k = 0; k < 3; ++k) {
        auto component = [&](const ZelMathVector& x) {
          ZelMathVector v;
          f->Evaluate(x, v);
          return v[k];
        };
        const int total = o[0] + o[1] + o[2];
        const double h = total == 2 ? 1e-4 : 1e-6;
        const double fd = ZelPUMTest::FiniteDifference(component, p, o[0], o[1], o[2], h);
        EXPECT_NEAR(fd, d[k], total == 2 ? 2e-3 * (1 + std::fabs(d[k])) : 1e-6)
            << "order " << o[0] << o[1] << o[2] << " component " << k;
      }
    }
  }
  EXPECT_GT(overlapping, 5);
}

TEST_F(PUMFit, OrientedCoveringAndKernelObjects) {
  ZelTestRng rng;
  Points = ZelPUMTest::UniformPoints(rng, 700, kDomain);
  Data = std::make_unique<FieldArray>(Points);
  // The oriented covering with the built-in kernel; then the axis-aligned one with a Wu kernel
  // (every sub-problem solves with a copy of it) and with an asymptotic kernel, which cannot be
  // copied (the sub-problems take it in turn on one thread, whatever was asked).
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 1.5, 1);
  ZelMathMarshExternFunction* asymptotic = CreateZelMathMarshAsymptoticFunction(2.0);
  wu->AddRef();
  asymptotic->AddRef();
  for (int run = 0; run < 3; ++run) {
    ZelPUMMarshFitter fitter;
    fitter.GetSettings().MaxPointsPerBox = 200;
    fitter.GetSettings().Threads = run == 2 ? 2 : 1;
    if (run == 0) fitter.GetSettings().GeometryType = 1;
    if (run == 1) fitter.GetSettings().Kernel = wu;
    if (run == 2) fitter.GetSettings().Kernel = asymptotic;
    ASSERT_EQ(0, fitter.Fit(Data->List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr))
        << run << _Trace.Text();
    EXPECT_GT(fitter.GetStatistics().Boxes, 2);
    double worst = 0.0;
    for (const ZelMathPoint& p : Points) {
      ZelMathVector value;
      ASSERT_EQ(0, fitter.GetResult()->Evaluate(p.AsVector(), value));
      worst = std::max(worst, (value - Field(p.AsVector())).GetNorm());
    }
    EXPECT_LT(worst, 1e-6) << run;
    EXPECT_EQ(1, fitter.GetStatistics().Threads);
  }
  wu->Release();
  asymptotic->Release();
}

TEST_F(PUMFit, OneBoxIsTheGlobalFit) {
  Fit(300, 1000);
  ASSERT_EQ(0, Code);
  EXPECT_EQ(1, Fitter.GetStatistics().Boxes);
  EXPECT_FALSE(Fitter.GetStatistics().Complement);
  GlobalFit global(Data->Array, 3, 1.0);
  ASSERT_EQ(0, global.Code);
  ZelTestRng rng(3);
  for (const ZelMathPoint& p : ZelPUMTest::UniformPoints(rng, 50, kDomain)) {
    ZelMathVector a, b;
    ASSERT_EQ(0, Fitter.GetResult()->Evaluate(p.AsVector(), a));
    global.Function()->Evaluate(p.AsVector(), b);
    // w f / w: the same function up to the rounding of the normalisation.
    for (int k = 0; k < 3; ++k) EXPECT_ZEL_NEAR(a[k], b[k], 1e-15);
  }
}

// Answers "stop" from the n-th report on.
std::atomic<int> gReports{0};
int gStopAt = 0;
unsigned char StopAfter(int, int) {
  return ++gReports >= gStopAt ? 1 : 0;
}

TEST_F(PUMFit, InterruptionLeavesNoResult) {
  ZelTestRng rng;
  Points = ZelPUMTest::UniformPoints(rng, 800, kDomain);
  Data = std::make_unique<FieldArray>(Points);
  Fitter.GetSettings().MaxPointsPerBox = 200;
  for (int stopAt : {1, 3, 40}) {
    gReports = 0;
    gStopAt = stopAt;
    ZelMathProgressContext* progress = new ZelMathProgressContext(&StopAfter, 0, 100);
    progress->AddRef();
    EXPECT_EQ(ZelMathMarsh_Interrupted,
              Fitter.Fit(Data->List(), ZelListPtrZelIMathMarshLXYZCArray(), progress))
        << stopAt;
    EXPECT_EQ(nullptr, Fitter.GetResult());
    EXPECT_TRUE(Fitter.GetFailures().empty());
    progress->Release();
  }
  EXPECT_TRUE(_Trace.Contains("Interrupt"));
}

TEST_F(PUMFit, FailedSubProblemIsNamedAndNothingReturned) {
  // A system limit of 290 equations holds the complement's 0.4 N = 200 constraints but not the
  // boxes' (up to 250 points and their border constraints).
  ZelTestRng rng;
  Points = ZelPUMTest::UniformPoints(rng, 500, kDomain);
  Data = std::make_unique<FieldArray>(Points);
  Fitter.GetSettings().MaxPointsPerBox = 400;
  Fitter.GetSettings().MaxDimScale = 0.1;
  Fitter.GetSettings().Threads = 2;
  const int rc = Fitter.Fit(Data->List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr);
  EXPECT_NE(0, rc);
  EXPECT_EQ(nullptr, Fitter.GetResult());
  ASSERT_FALSE(Fitter.GetFailures().empty());
  const ZelPUMFitFailure& failure = Fitter.GetFailures().front();
  EXPECT_GE(failure.Id, 0);
  EXPECT_EQ(rc, failure.Code);
  EXPECT_NE(std::string::npos, failure.Reason.find("more than the solver's limit"))
      << failure.Reason;
  EXPECT_TRUE(_Trace.Contains("Sub-problem " + std::to_string(failure.Id) + " not solved"));
}

TEST_F(PUMFit, RefusesSettingsAndConstraintsNoFitCanBeMadeOf) {
  ZelTestRng rng;
  Points = ZelPUMTest::UniformPoints(rng, 50, kDomain);
  Data = std::make_unique<FieldArray>(Points);
  struct Case {
    const char* Message;
    void (*Change)(ZelPUMFitSettings&);
  };
  const Case cases[] = {
      {"Order of the local fits", [](ZelPUMFitSettings& s) { s.Order = 0; }},
      {"Confusion tolerance", [](ZelPUMFitSettings& s) { s.Confusion = 0; }},
      {"Maximum number of points per box", [](ZelPUMFitSettings& s) { s.MaxPointsPerBox = 1; }},
      {"Maximum number of points per box",
       [](ZelPUMFitSettings& s) { s.MaxPointsPerBox = std::nan(""); }},
      {"Overlapping rate", [](ZelPUMFitSettings& s) { s.Overlap = 0; }},
      {"Overlapping rate", [](ZelPUMFitSettings& s) { s.Overlap = 0.7; }},
      {"Maximum covering width", [](ZelPUMFitSettings& s) { s.MaxCoveringWidth = 0; }},
      {"Geometry type", [](ZelPUMFitSettings& s) { s.GeometryType = 2; }},
      {"Negative number of threads", [](ZelPUMFitSettings& s) { s.Threads = -1; }},
      {"Smoothing negative", [](ZelPUMFitSettings& s) { s.Smoothing = -1; }},
  };
  for (const Case& c : cases) {
    ZelPUMMarshFitter fitter;
    c.Change(fitter.GetSettings());
    _Trace.Take();
    EXPECT_EQ(1, fitter.Fit(Data->List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr))
        << c.Message;
    EXPECT_TRUE(_Trace.Contains(c.Message)) << _Trace.Text();
    EXPECT_EQ(nullptr, fitter.GetResult());
  }

  ZelPUMMarshFitter fitter;
  // No constraint at all; a null array is skipped.
  ZelListPtrZelIMathMarshPPCArray empty;
  empty.Append(nullptr);
  EXPECT_EQ(1, fitter.Fit(empty, ZelListPtrZelIMathMarshLXYZCArray(), nullptr));
  EXPECT_TRUE(_Trace.Contains("No constraint to fit"));

  // A value that is not a number: named by array and record, nothing built.
  ZelMathMarshPinpointConstraint* c = nullptr;
  Data->Array->GetConstraint(17, c);
  const ZelMathVector saved = c->Value();
  c->ChangeValue()[1] = std::numeric_limits<double>::quiet_NaN();
  _Trace.Take();
  EXPECT_EQ(1, fitter.Fit(Data->List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr));
  EXPECT_TRUE(_Trace.Contains("PPC array 1, record 17")) << _Trace.Text();
  c->ChangeValue() = saved;

  // All constraints at one place: no covering.
  FieldArray same(std::vector<ZelMathPoint>(20, ZelMathPoint(1, 1, 1)));
  EXPECT_EQ(1, fitter.Fit(same.List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr));
  EXPECT_EQ(nullptr, fitter.GetResult());

  // The same fitter fits afterwards.
  EXPECT_EQ(0, fitter.Fit(Data->List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr));
  EXPECT_NE(nullptr, fitter.GetResult());
}

TEST_F(PUMFit, LinearRecordsGoToTheBoxesOfTheirPoints) {
  ZelTestRng rng;
  Points = ZelPUMTest::UniformPoints(rng, 500, kDomain);
  Data = std::make_unique<FieldArray>(Points);
  // One record: the x displacements at two far apart points sum to 0.3.
  ZelIMathMarshPPCArray* pair = CreateMarshPPCArray(2);
  const ZelMathVector a(0.2, 0.3, 0.5), b(1.8, 1.2, 0.5);
  pair->SetConstraint(0, ZelMathMarshPinpointConstraint(a, ZelMathVector(0.1, 0, 0), 0, 0, 0));
  pair->SetConstraint(1, ZelMathMarshPinpointConstraint(b, ZelMathVector(0.2, 0, 0), 0, 0, 0));
  ZelIMathMarshLXYZCArray* records = CreateMarshLXYZCArray(1);
  records->AddRef();
  ZelMathMxNFullMatrix m(1, 2, 1.0);
  records->SetConstraint(0, pair, m);
  ZelListPtrZelIMathMarshLXYZCArray lxyzc;
  lxyzc.Append(records);
  Fitter.GetSettings().MaxPointsPerBox = 200;
  const int rc = Fitter.Fit(Data->List(), lxyzc, nullptr);
  // The record's two points lie in different boxes: each box gets the whole record, which its
  // local fit meets on its own; the fit as a whole succeeds.
  EXPECT_EQ(0, rc) << _Trace.Text();
  records->Release();
}

}  // namespace
