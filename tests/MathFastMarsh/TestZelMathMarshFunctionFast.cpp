// Fast mode of the Marsh function against its own direct evaluation and an independent sum.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../MathMarsh/TestZelMathMarshFunctionSupport.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathPlane.h"
#include "ZelMathStream.h"

namespace {

enum class Kernel { Builtin, Asymptotic };

struct FastCase {
  const char* Name;
  int Order;  // the built-in kernel of this order (exponent = order)
  Kernel K;
  int N;
  bool Clustered;
  bool Symmetric;
};

void PrintTo(const FastCase& c, std::ostream* os) { *os << c.Name; }

ZelFunctionData MakeData(const FastCase& c, ZelTestRng& rng) {
  const double extent = c.K == Kernel::Asymptotic ? 6.0 : 1.0;
  ZelFunctionData data = RandomData(rng, c.N, c.Order, extent, false, c.Symmetric);
  if (c.Clustered)
    for (int i = 0; i < c.N; i += 2)
      data.Sources[i] = ZelMathVector(0.3, -0.2, 0.4) * extent +
                        ZelMathVector(rng.Normal(), rng.Normal(), rng.Normal()) * (0.02 * extent);
  if (c.Symmetric)
    for (ZelMathVector& s : data.Sources) s.SetCoord(s.GetX(), s.GetY(), std::fabs(s.GetZ()));
  data.Centre = ZelMathVector(10.0, -3.0, 2.0);
  data.Scale = 0.5;
  return data;
}

// A function of the case's data, its kernel attached.
struct CaseFunction {
  ZelRefPtr<ZelMathMarshFunctionImp> Held = ZelNewFunction();
  ZelMathMarshFunctionImp& F = *Held;
  ZelFunctionData Data;
  ZelMathMarshExternFunction* K = nullptr;
  CaseFunction(const FastCase& c, ZelTestRng& rng) : Data(MakeData(c, rng)) {
    FillFunction(F, Data);
    if (c.K == Kernel::Asymptotic) {
      K = CreateZelMathMarshAsymptoticFunction(2.0);
      K->AddRef();
      F.SetExternSolEm(K);
    }
    if (c.Symmetric) {
      const ZelMathPlane plane(ZelMathPoint(0, 0, 0), ZelMathVector(1, 0, 0),
                               ZelMathVector(0, 1, 0));
      EXPECT_EQ(0, F.SetSymPlane(&plane));
    }
  }
  ~CaseFunction() {
    if (K) K->Release();
  }
  double ChargeScale() const {
    double s = 0.0;
    for (int i = 0; i < Data.NbSources(); ++i) s += Data.Coefficients[i].GetNorm();
    return s;
  }
};

// World points around the sources (and a few well outside).
std::vector<ZelMathVector> Targets(const CaseFunction& f, ZelTestRng& rng, int count) {
  const double extent = (f.K ? 6.0 : 1.0) / f.Data.Scale;
  std::vector<ZelMathVector> x;
  for (int t = 0; t < count; ++t) {
    const double reach = t % 8 == 0 ? 5.0 : 1.2;
    x.push_back(f.Data.Centre + RandomVector(rng, -reach * extent, reach * extent));
  }
  return x;
}

double WorstError(const ZelMathMarshFunctionImp& f, const std::vector<ZelMathVector>& targets) {
  double worst = 0.0;
  for (const ZelMathVector& x : targets) {
    ZelMathVector fast, direct;
    EXPECT_EQ(0, f.Evaluate(x, fast));
    EXPECT_EQ(0, f.EvaluateDerivative(x, 0, 0, 0, direct));
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(fast[c] - direct[c]));
  }
  return worst;
}

}  // namespace

class ZelMathMarshFunctionFastAccuracy : public ::testing::TestWithParam<FastCase> {};

// Every component within a small multiple of the tolerance of the direct value (the partition
// holds each expansion it uses to its share), closer for a smaller tolerance; derivatives stay
// the direct ones, bit for bit.
TEST_P(ZelMathMarshFunctionFastAccuracy, AgreesWithTheDirectEvaluation) {
  const FastCase& c = GetParam();
  ZelTraceCapture trace;
  ZelTestRng rng;
  CaseFunction cf(c, rng);
  ZelMathMarshFunctionImp& f = cf.F;
  ASSERT_TRUE(f.IsFastModeAvailable());
  const std::vector<ZelMathVector> targets = Targets(cf, rng, 30);
  std::vector<ZelMathVector> derivatives;
  for (const ZelMathVector& x : targets) {
    ZelMathVector d;
    ASSERT_EQ(0, f.EvaluateDerivative(x, 1, 0, 1, d));
    derivatives.push_back(d);
  }
  // The independent sum agrees with the direct evaluation (so that it is a fair oracle).
  const double s = c.Order % 2 != 0 ? 1.0 : -1.0;
  if (!c.Symmetric && c.K == Kernel::Builtin) {
    ZelMathVector direct;
    ASSERT_EQ(0, f.Evaluate(targets[1], direct));
    ExpectVectorNear(ValueOracle(cf.Data, targets[1],
                                 [&](double r) { return s * std::pow(r, 2 * c.Order - 3); }),
                     direct, 1e-10);
  }
  double previous = std::numeric_limits<double>::infinity();
  for (const double relTol : {1e-4, 1e-8}) {
    const double tol = relTol * cf.ChargeScale();
    ASSERT_EQ(0, f.UpdateFastCoef(tol, nullptr));
    ASSERT_EQ(0, f.SetFastEvalMode(true, tol, nullptr));
    double reported = 0.0;
    ASSERT_TRUE(f.GetFastEvalMode(reported));
    EXPECT_EQ(tol, reported);
    const double worst = WorstError(f, targets);
    EXPECT_LE(worst, 10.0 * tol) << c.Name << " relative tolerance " << relTol;
    EXPECT_LT(worst, previous) << c.Name;
    previous = worst;
    for (std::size_t t = 0; t < targets.size(); ++t) {
      ZelMathVector d;
      ASSERT_EQ(0, f.EvaluateDerivative(targets[t], 1, 0, 1, d));
      for (int k = 0; k < 3; ++k) EXPECT_EQ(derivatives[t][k], d[k]);
    }
  }
  // Off again: the direct value, bit for bit.
  EXPECT_EQ(0, f.SetFastEvalMode(false, 0.0, nullptr));
  double tol = -1.0;
  EXPECT_FALSE(f.GetFastEvalMode(tol));
  ZelMathVector a, b;
  f.Evaluate(targets[0], a);
  f.EvaluateDerivative(targets[0], 0, 0, 0, b);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(b[k], a[k]);
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, ZelMathMarshFunctionFastAccuracy,
    ::testing::Values(FastCase{"order1_random", 1, Kernel::Builtin, 3000, false, false},
                      FastCase{"order2_random", 2, Kernel::Builtin, 3000, false, false},
                      FastCase{"order2_clustered", 2, Kernel::Builtin, 6000, true, false},
                      FastCase{"order1_clustered", 1, Kernel::Builtin, 4000, true, false},
                      FastCase{"asymptotic", 1, Kernel::Asymptotic, 2500, false, false},
                      FastCase{"order2_symmetric", 2, Kernel::Builtin, 1200, false, true}),
    [](const ::testing::TestParamInfo<FastCase>& info) { return info.param.Name; });

TEST(ZelMathMarshFunctionFast, EveryComponentOfADeformationAndTheRadialAndPolynomialParts) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  CaseFunction cf({"vector", 2, Kernel::Builtin, 2000, false, false}, rng);
  ZelMathMarshFunctionImp& f = cf.F;
  // y all zero: no partition for it, the value is the polynomial part.
  for (int i = 0; i < cf.Data.NbSources(); ++i) {
    ZelMathVector& q = f.Solution(i);
    q.SetCoord(q.GetX(), 0.0, q.GetZ());
  }
  const double tol = 1e-8 * cf.ChargeScale();
  ASSERT_EQ(0, f.SetFastEvalMode(true, tol, nullptr));
  const std::vector<ZelMathVector> targets = Targets(cf, rng, 10);
  EXPECT_LE(WorstError(f, targets), 10.0 * tol);
  for (const bool radialOnly : {true, false})
    for (const bool polynomialOnly : {true, false}) {
      f.SetRadialPartOnly(radialOnly);
      f.SetPolynomialPartOnly(polynomialOnly);
      for (const ZelMathVector& x : targets) {
        ZelMathVector fast, direct;
        f.Evaluate(x, fast);
        f.EvaluateDerivative(x, 0, 0, 0, direct);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(direct[k], fast[k], 10.0 * tol);
        if (polynomialOnly) {
          EXPECT_EQ(direct.GetX(), fast.GetX());
        }
      }
    }
}

TEST(ZelMathMarshFunctionFast, RefusalsKeepTheDirectEvaluation) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  struct Case {
    const char* Name;
    int Order;
    bool Derivatives;
    const char* Message;
    int Code;
  } const cases[] = {
      {"order 3", 3, false, "Fast Mode not authorized rc = 100", 100},
      {"derivative constraints", 2, true, "Fast Mode not authorized rc = 100", 100},
  };
  for (const Case& c : cases) {
    const auto f = ZelNewFunction();
    FillFunction(*f, RandomData(rng, 300, c.Order, 1.0, c.Derivatives));
    if (c.Derivatives) f->SetMaxDerivativeOrder(1);
    trace.Take();
    EXPECT_EQ(c.Code, f->SetFastEvalMode(true, 1e-6, nullptr)) << c.Name;
    EXPECT_TRUE(trace.Contains(c.Message)) << c.Name;
    double tol = -1.0;
    EXPECT_FALSE(f->GetFastEvalMode(tol)) << c.Name;
    ZelMathVector a, b;
    f->Evaluate(ZelMathVector(0.1, 0.2, 0.3), a);
    f->EvaluateDerivative(ZelMathVector(0.1, 0.2, 0.3), 0, 0, 0, b);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(b[k], a[k]);
  }
  const auto f = ZelNewFunction();
  FillFunction(*f, RandomData(rng, 300, 2, 1.0));
  for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(1, f->SetFastEvalMode(true, bad, nullptr)) << bad;
    double tol = -1.0;
    EXPECT_FALSE(f->GetFastEvalMode(tol));
  }
  // Sources that are not finite numbers are refused before anything is built.
  f->Points(7).SetCoord(std::nan(""), 0.0, 0.0);
  trace.Take();
  EXPECT_EQ(1, f->SetFastEvalMode(true, 1e-6, nullptr));
  EXPECT_TRUE(trace.Contains("Fast Mode needs finite sources"));
  // Kernel exponents: 0 is no polyharmonic kernel; above 6 the degree exceeds what expansions
  // of order 11 serve (a record may carry any exponent). Refused before anything is built.
  struct Exponent {
    int Value;
    int Code;
  } const exponents[] = {{0, 33}, {1, 0}, {2, 0}, {6, 0}, {7, 33}, {100000, 33}};
  for (const Exponent& e : exponents) {
    ZelFunctionData data = RandomData(rng, 200, 2, 1.0);
    data.Exponent = e.Value;
    const auto g = ZelNewFunction();
    FillFunction(*g, data);
    trace.Take();
    EXPECT_EQ(e.Code, g->SetFastEvalMode(true, 1e-6, nullptr)) << e.Value;
    double t = 0.0;
    EXPECT_EQ(e.Code == 0, g->GetFastEvalMode(t)) << e.Value;
    if (e.Code != 0) {
      EXPECT_TRUE(trace.Contains("case Not implemented rc = 33")) << e.Value;
    }
  }
}

TEST(ZelMathMarshFunctionFast, SecondSwitchKeepsTheObjectUpdateRebuildsAndResetsEndIt) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  CaseFunction cf({"lifecycle", 2, Kernel::Builtin, 3000, false, false}, rng);
  ZelMathMarshFunctionImp& f = cf.F;
  const ZelMathVector x = cf.Data.Centre + ZelMathVector(0.3, 0.1, -0.2);
  const double loose = 1e-2 * cf.ChargeScale(), tight = 1e-9 * cf.ChargeScale();
  ASSERT_EQ(0, f.SetFastEvalMode(true, loose, nullptr));
  ZelMathVector first, again, rebuilt, direct;
  f.Evaluate(x, first);
  f.EvaluateDerivative(x, 0, 0, 0, direct);
  // The object built for the loose tolerance stays; the tight one is reported.
  ASSERT_EQ(0, f.SetFastEvalMode(true, tight, nullptr));
  double tol = 0.0;
  ASSERT_TRUE(f.GetFastEvalMode(tol));
  EXPECT_EQ(tight, tol);
  f.Evaluate(x, again);
  EXPECT_EQ(first.GetX(), again.GetX());
  // UpdateFastCoef (0) keeps the tolerance (the tight one) and rebuilds with it.
  ASSERT_EQ(0, f.UpdateFastCoef(0.0, nullptr));
  EXPECT_EQ(tight, f.GetFastTol());
  f.Evaluate(x, rebuilt);
  EXPECT_NEAR(direct.GetX(), rebuilt.GetX(), 10.0 * tight);
  // New coefficients are seen after UpdateFastCoef.
  for (int i = 0; i < cf.Data.NbSources(); ++i) f.Solution(i) = f.Solution(i) * 2.0;
  ASSERT_EQ(0, f.UpdateFastCoef(0.0, nullptr));
  f.Evaluate(x, rebuilt);
  f.EvaluateDerivative(x, 0, 0, 0, direct);
  EXPECT_NEAR(direct.GetX(), rebuilt.GetX(), 20.0 * tight);
  // ResetPointAndDer and Init end fast mode.
  trace.Take();
  ASSERT_EQ(0, f.ResetPointAndDer());
  EXPECT_TRUE(trace.Contains("Reset of FMMFunc compute must be do..."));
  EXPECT_FALSE(f.GetFastEvalMode(tol));
  CaseFunction other({"init", 2, Kernel::Builtin, 500, false, false}, rng);
  ASSERT_EQ(0, other.F.SetFastEvalMode(true, 1e-6, nullptr));
  other.F.Init();
  EXPECT_FALSE(other.F.GetFastEvalMode(tol));
  // A metric is refused in fast mode.
  CaseFunction metric({"metric", 2, Kernel::Builtin, 500, false, false}, rng);
  ASSERT_EQ(0, metric.F.SetFastEvalMode(true, 1e-6, nullptr));
  EXPECT_EQ(33, metric.F.SetMetric(nullptr));
}

TEST(ZelMathMarshFunctionFast, RecordRoundTripAndClonesInFastMode) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  CaseFunction cf({"record", 2, Kernel::Builtin, 2000, false, false}, rng);
  ZelMathMarshFunctionImp& f = cf.F;
  const double tol = 1e-7 * cf.ChargeScale();
  ASSERT_EQ(0, f.SetFastEvalMode(true, tol, nullptr));
  const std::vector<ZelMathVector> targets = Targets(cf, rng, 10);
  std::vector<ZelMathVector> fast;
  for (const ZelMathVector& x : targets) {
    ZelMathVector v;
    f.Evaluate(x, v);
    fast.push_back(v);
  }
  auto expectSameFastValues = [&](const ZelMathMarshFunction& g, const char* what) {
    double t = 0.0;
    const auto* imp = dynamic_cast<const ZelMathMarshFunctionImp*>(&g);
    ASSERT_NE(nullptr, imp);
    ASSERT_TRUE(imp->GetFastEvalMode(t)) << what;
    EXPECT_EQ(tol, t) << what;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      ZelMathVector v;
      g.Evaluate(targets[i], v);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(fast[i][k], v[k]) << what;
    }
  };
  // Level 1 (version 1712): the tolerance is written, and reading switches fast mode on; a
  // second write gives the same bytes.
  ZelMathMemoryStream out(1712, false);
  ASSERT_EQ(0, f.Stream(out));
  ZelMathMemoryStream in(out.GetBytes());
  ZelMathMarshFunction* read = CreateZelMathMarshFunction(in);
  ASSERT_NE(nullptr, read);
  read->AddRef();
  expectSameFastValues(*read, "read back");
  ZelMathMemoryStream again(1712, false);
  ASSERT_EQ(0, read->Stream(again));
  EXPECT_EQ(out.GetBytes(), again.GetBytes());
  read->Release();
  // Level 0 (version 1711): no tolerance, fast mode off after reading.
  ZelMathMemoryStream old(1711, false);
  ASSERT_EQ(0, f.Stream(old));
  ZelMathMemoryStream oldIn(old.GetBytes());
  const auto level0 = ZelNewFunction(oldIn);
  double t = 0.0;
  EXPECT_FALSE(level0->GetFastEvalMode(t));
  // A deep clone builds its own partitions; a shallow one starts in direct mode.
  ZelMathMarshFunction* deep = nullptr;
  trace.Take();
  ASSERT_EQ(0, f.Clone(deep, true));
  deep->AddRef();
  EXPECT_TRUE(trace.Contains("Warning Clone of FMM is not optimal"));
  f.SetFastEvalMode(false, 0.0, nullptr);  // the clone's partitions are its own
  expectSameFastValues(*deep, "deep clone");
  deep->Release();
  f.SetFastEvalMode(true, tol, nullptr);
  ZelMathMarshFunction* shallow = nullptr;
  ASSERT_EQ(0, f.Clone(shallow, false));
  shallow->AddRef();
  EXPECT_FALSE(dynamic_cast<ZelMathMarshFunctionImp*>(shallow)->GetFastEvalMode(t));
  shallow->Release();
}

// Setters that change what the partitions sum rebuild them, or end fast mode when it no longer
// applies.
TEST(ZelMathMarshFunctionFast, SettersInFastModeRebuildOrEndIt) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const double tol = 1e-9;
  double t = 0.0;
  {  // symmetric plane set and cleared: the values follow the mirror images
    CaseFunction cf({"plane", 2, Kernel::Builtin, 1000, false, true}, rng);
    ASSERT_EQ(0, cf.F.SetSymPlane(nullptr));
    ASSERT_EQ(0, cf.F.SetFastEvalMode(true, tol * cf.ChargeScale(), nullptr));
    const ZelMathPlane plane(ZelMathPoint(0, 0, 0), ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0));
    ASSERT_EQ(0, cf.F.SetSymPlane(&plane));
    ASSERT_TRUE(cf.F.GetFastEvalMode(t));
    EXPECT_LE(WorstError(cf.F, Targets(cf, rng, 10)), 10.0 * tol * cf.ChargeScale());
  }
  {  // a multiquadric parameter: fast mode ends, the direct values stay
    CaseFunction cf({"multiquadric", 2, Kernel::Builtin, 500, false, false}, rng);
    ASSERT_EQ(0, cf.F.SetFastEvalMode(true, 1e-6, nullptr));
    cf.F.SetMultiQuadC(0.1);
    EXPECT_FALSE(cf.F.GetFastEvalMode(t));
  }
  {  // a compact kernel: fast mode ends
    CaseFunction cf({"wu", 1, Kernel::Builtin, 500, false, false}, rng);
    ASSERT_EQ(0, cf.F.SetFastEvalMode(true, 1e-6, nullptr));
    ZelKernelRef wu(CreateZelMathMarshWuFunction(3, 0.5, 2));
    cf.F.SetExternSolEm(wu.Get());
    EXPECT_FALSE(cf.F.GetFastEvalMode(t));
  }
}
