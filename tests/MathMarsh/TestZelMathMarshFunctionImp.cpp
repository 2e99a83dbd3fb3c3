// ZelMathMarshFunctionImp: lifetime, copies, queries, modes and the reports of bad input.
#include <string>

#include "TestZelMathMarshFunctionSupport.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathPlane.h"
#include "ZelSoftwareConfiguration.h"

namespace {

// This path ends the null pointer reports, so tests append it to the message they expect. The
// doubled backslashes are C++ escapes; the traced text has single ones.
const char* const kSource = "MathMarsh.m\\src\\ZelMathMarshFunctionImp";

// The plain difference source - p: the function then evaluates exactly as without a metric.
class EuclideanMetric : public ZelMathMarshMetric {
 public:
  // Each accelerator raises the count when built and lowers it when destroyed, so a count of zero
  // after an evaluation shows that the function deleted what it asked for. The counter belongs to
  // the metric, so the metric has to outlive its accelerators.
  class Counter : public Accelerator {
   public:
    explicit Counter(int* alive) : _Alive(alive) { ++*_Alive; }
    ~Counter() override { --*_Alive; }

   private:
    int* _Alive;
  };

  // The counter is optional: with null the destructor reports nothing.
  EuclideanMetric(int* destroyed = nullptr) : _Destroyed(destroyed) {}
  // The metric keeps no pointer to the new accelerator, so the caller has to delete it.
  Accelerator* NewAccelerator(const ZelMathVector&, int option) override {
    LastOption = option;
    return new Counter(&AliveAccelerators);
  }
  int Calls = 0;
  // Starts at a value other than the -1 that the metric test expects, so that test fails if the
  // function asks for no accelerator.
  int LastOption = 0;
  int AliveAccelerators = 0;
  // Starts true because the metric test expects false; an untouched flag would therefore fail the
  // test.
  bool LastFlag = true;

 protected:
  // Protected, so a metric cannot live on the stack or be deleted directly by a test; it goes away
  // through its reference count.
  ~EuclideanMetric() override {
    if (_Destroyed) ++*_Destroyed;
  }
  int ComputeMetric(const ZelMathPoint& p, const ZelMathPoint& source, ZelMathVector& difference,
                    const Accelerator* accelerator, int, bool flag) override {
    ++Calls;
    LastFlag = flag;
    // A null accelerator is recorded as a failure but the evaluation goes on, since the metric
    // itself has no use for it.
    EXPECT_NE(nullptr, accelerator);
    difference = source - p;
    return 0;
  }

 private:
  int* _Destroyed;
};

// Gives each test a freshly filled function and keeps the data it was filled from, so that
// expected values can be computed from _Data independently of _F.
class ZelMathMarshFunctionImpTest : public ZelTraceTest {
 protected:
  void SetUp() override {
    ZelTestRng rng;
    _Data = RandomData(rng, 12, 2, 0.9, true);
    // Neither the centre nor the scale is neutral, so code that mixes world and normalised
    // coordinates gives wrong numbers here. A normalised source s lies at s / 0.8 + centre in the
    // world.
    _Data.Centre = ZelMathVector(0.5, 0.25, -1.0);
    _Data.Scale = 0.8;
    FillFunction(_F, _Data);
  }
  // Evaluates one derivative, or the value itself when the three orders are left at 0. A non-zero
  // return code is recorded as a failure without stopping the test, so the caller still gets a
  // vector.
  ZelMathVector Value(const ZelMathMarshFunctionImp& f, const ZelMathVector& x, int dx = 0,
                      int dy = 0, int dz = 0) {
    ZelMathVector v;
    EXPECT_EQ(0, f.EvaluateDerivative(x, dx, dy, dz, v));
    return v;
  }
  ZelFunctionData _Data;
  // Must stay declared before _F: members are initialised in declaration order, and _F binds to
  // the object held here.
  ZelRefPtr<ZelMathMarshFunctionImp> _Held = ZelNewFunction();
  ZelMathMarshFunctionImp& _F = *_Held;
};

// ---- Lifetime and identity --------------------------------------------------------------------

TEST(ZelMathMarshFunctionLifetime, CountsFollowTheLibraryRule) {
  ZelSoftwareConfiguration* config = new ZelSoftwareConfiguration(5);
  // The test's own reference keeps the configuration alive after the function has gone, so its
  // count can still be read. The function's constructor then adds the second one.
  config->AddRef();
  ZelMathMarshFunctionImp* f = new ZelMathMarshFunctionImp(config);
  EXPECT_EQ(2, config->GetRefCount());
  // A new function starts with a count of zero: the first AddRef returns 1, and the Release that
  // returns to 0 destroys it.
  EXPECT_EQ(1, f->AddRef());
  EXPECT_EQ(2, f->AddRef());
  EXPECT_EQ(1, f->Release());
  EXPECT_EQ(0, f->Release());  // destroyed, releasing its configuration
  EXPECT_EQ(1, config->GetRefCount());
  config->Release();
}

TEST(ZelMathMarshFunctionLifetime, AnswersItsNames) {
  const auto f = ZelNewFunction();
  for (const char* name :
       {"ZelMathMarshFunctionImp", "ZelMathMarshSolvingFunction", "ZelMarshFunction"})
    EXPECT_TRUE(f->IsAKindOf(name)) << name;
  // The comparison is exact: another letter case, an empty name or a mere prefix such as
  // "ZelMarsh" does not match.
  for (const char* name : {"ZelMathMarshFunctionMultiResImp", "zelmarshfunction", "", "ZelMarsh"})
    EXPECT_FALSE(f->IsAKindOf(name)) << name;
  // A null name is answered with false, and DownCast likewise passes null through, so neither
  // needs a check before the call.
  EXPECT_FALSE(f->IsAKindOf(nullptr));
  EXPECT_EQ(f.Get(), ZelMathMarshFunctionImp::DownCast(f.Get()));
  EXPECT_EQ(nullptr, ZelMathMarshFunctionImp::DownCast(nullptr));
}

TEST(ZelMathMarshFunctionLifetime, EmptyFunctionState) {
  const auto f = ZelNewFunction();
  EXPECT_FALSE(f->IsValid());
  EXPECT_TRUE(f->IsCacheMode());
  EXPECT_EQ(0, f->GetOrder());
  EXPECT_EQ(0, f->GetCodeLevel());
  EXPECT_DOUBLE_EQ(2000000.0, f->GetR2Max());
  EXPECT_FALSE(f->IsCompact());
  EXPECT_EQ(nullptr, f->GetPoints());
  EXPECT_EQ(nullptr, f->GetPointSources());
  EXPECT_TRUE(f->IsIsotrope());
  EXPECT_DOUBLE_EQ(1.0, f->GetScale());
}

// Settings are moved away from their defaults before Init, so that the checks can tell a reset
// from a value that was kept. The metric, the cache mode and the multiquadric constant survive
// together with the code level and the scale.
TEST_F(ZelMathMarshFunctionImpTest, InitKeepsConfigurationLevelsAndScaleOnly) {
  int destroyed = 0;
  _F.SetMetric(new EuclideanMetric(&destroyed));
  _F.SetCodeLevel(12);
  _F.SetHasCache(false);
  _F.SetMultiQuadC(0.5);
  _F.SetPolynomialPartOnly(true);
  _F.SetRadialPartOnly(true);
  ZelMathPlane horizontal;
  _F.SetSymPlane(&horizontal);
  _F.SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.5, 2));
  _F.Init();
  EXPECT_FALSE(_F.IsValid());
  EXPECT_FALSE(_F.IsPolynomialPartOnly());
  EXPECT_FALSE(_F.IsRadialPartOnly());
  EXPECT_FALSE(_F.HasSymPlane());
  EXPECT_EQ(nullptr, _F.GetExternRadial());
  EXPECT_EQ(nullptr, _F.GetSources());
  EXPECT_EQ(nullptr, _F.GetSolution());
  EXPECT_EQ(0, _F.GetNumberOfSources());
  EXPECT_EQ(0, _F.GetNumberOfCoefficients());
  EXPECT_DOUBLE_EQ(2000000.0, _F.GetR2Max());
  ZelMathVector c;
  _F.GetCenter(c);
  // The fixture's centre was (0.5, 0.25, -1), so zero here comes from Init.
  EXPECT_EQ(ZelMathVector(0, 0, 0), c);
  // Kept.
  EXPECT_NE(nullptr, _F.GetMetric());
  // The metric is still the first object: Init did not release it.
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(12, _F.GetCodeLevel());
  EXPECT_FALSE(_F.IsCacheMode());
  EXPECT_DOUBLE_EQ(0.5, _F.GetMultiQuadC());
  EXPECT_DOUBLE_EQ(0.8, _F.GetScale());
  ZelMathVector v;
  // After Init the function is invalid until it is filled again, and evaluation answers with code
  // 1.
  EXPECT_EQ(1, _F.Evaluate(ZelMathVector(0, 0, 0), v));
}

TEST_F(ZelMathMarshFunctionImpTest, CloneEvaluatesLikeTheSourceAndSharesKernels) {
  // The function takes a reference to the kernel, so this raw pointer stays usable for the address
  // comparisons as long as _F keeps the kernel.
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 4.0, 2);
  _F.SetExternSolEm(wu);
  ZelMathMarshFunction* out = nullptr;
  // With false the copy points to the same kernel object as the source; with true, below, it gets
  // a kernel object of its own of the same kind.
  ASSERT_EQ(0, _F.Clone(out, false));
  ZelMathMarshFunctionImp* copy = ZelMathMarshFunctionImp::DownCast(out);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(wu, copy->GetExternRadial());
  ZelMathMarshFunction* deepOut = nullptr;
  ASSERT_EQ(0, _F.Clone(deepOut, true));
  ZelMathMarshFunctionImp* deep = ZelMathMarshFunctionImp::DownCast(deepOut);
  ASSERT_NE(nullptr, deep);
  EXPECT_NE(wu, deep->GetExternRadial());
  EXPECT_TRUE(deep->GetExternRadial()->IsAKindOf("ZelMathMarshExternWuFunction"));
  const ZelMathVector x(0.7, -0.1, -0.6);
  for (const std::array<int, 3>& d : DerivativePatterns(2)) {
    const ZelMathVector a = Value(_F, x, d[0], d[1], d[2]);
    for (const ZelMathMarshFunctionImp* g : {copy, deep}) {
      const ZelMathVector b = Value(*g, x, d[0], d[1], d[2]);
      // Shared or cloned, the kernel must lead to the same arithmetic, so the results are compared
      // to within a few units in the last place and not with a loose tolerance.
      for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(a[c], b[c]);
    }
  }
  // The copy is independent of the source's arrays.
  _F.Solution(0) = ZelMathVector(100, 100, 100);
  EXPECT_NE(Value(_F, x)[0], Value(*copy, x)[0]);
  // Clones are handed over through a raw pointer and the caller has to release each of them.
  out->Release();
  deepOut->Release();
}

// When the kernel offers no clone, a deep copy falls back to sharing it and still returns 0. A
// caller that needs a separate kernel has to compare the pointers, as the return code does not
// tell.
TEST_F(ZelMathMarshFunctionImpTest, DeepCloneKeepsAKernelThatCannotBeCloned) {
  ZelMathMarshExternFunction* asymptotic = CreateZelMathMarshAsymptoticFunction(2.0);
  _F.SetExternSolEm(asymptotic);
  ZelMathMarshFunction* out = nullptr;
  ASSERT_EQ(0, _F.Clone(out, true));
  ZelMathMarshFunctionImp* copy = ZelMathMarshFunctionImp::DownCast(out);
  EXPECT_EQ(asymptotic, copy->GetExternRadial());
  const ZelMathVector x(0.3, 0.2, 0.1);
  EXPECT_DOUBLE_EQ(Value(_F, x)[1], Value(*copy, x)[1]);
  out->Release();
}

TEST(ZelMathMarshFunctionLifetime, CopyOfAnInvalidFunctionHasNoArrays) {
  ZelTestRng rng;
  ZelFunctionData data = RandomData(rng, 4, 1, 1.0);
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  f->ForceFunctionOK(false);
  const auto copy = ZelNewFunction(*f);
  // The number of sources is copied even though the arrays are not. A count above zero is
  // therefore no proof that the arrays exist; test the pointers first.
  EXPECT_EQ(4, copy->GetNumberOfSources());
  EXPECT_EQ(nullptr, copy->GetSources());
  EXPECT_EQ(nullptr, copy->GetSolution());
}

// ---- Queries ----------------------------------------------------------------------------------

TEST_F(ZelMathMarshFunctionImpTest, PointsAreTheSourcesInWorldCoordinates) {
  // GetPoints allocates a new array at each call and the caller frees it with delete[].
  ZelMathPoint* points = _F.GetPoints();
  ASSERT_NE(nullptr, points);
  for (int i = 0; i < _Data.NbSources(); ++i) {
    // Undoes the normalisation: with scale 0.8 and centre x 0.5, a source x of 0.4 becomes 0.4 *
    // 1.25 + 0.5 = 1.0.
    const ZelMathVector w = _Data.Sources[i] * (1.0 / 0.8) + _Data.Centre;
    EXPECT_NEAR(w.GetX(), points[i].GetX(), 1e-15);
    EXPECT_NEAR(w.GetY(), points[i].GetY(), 1e-15);
    EXPECT_NEAR(w.GetZ(), points[i].GetZ(), 1e-15);
  }
  delete[] points;
  // A scale this close to zero is not divided by. The points come out as source + centre, as if
  // the scale were 1.
  _F.SetScale(1e-19);
  points = _F.GetPoints();
  EXPECT_NEAR(_Data.Sources[0].GetX() + 0.5, points[0].GetX(), 1e-15);
  delete[] points;
}

// The coefficient under test is the constant polynomial term, which follows that of the single
// source. The source's (5, 5, 5) has equal components, so the false cases can only come from k.c.
// A difference near 1e-15 passes and one of 2e-14 does not, so the tolerance lies between them.
TEST(ZelMathMarshFunctionQueries, IsIsotrope) {
  struct Case {
    ZelMathVector c;
    bool expected;
  } cases[] = {{{1, 1, 1 + 1e-15}, true},
               {{1, 1, 1.001}, false},
               {{2, 2 + 2e-14, 2}, false},
               {{-3, -3, -3}, true}};
  for (const Case& k : cases) {
    ZelFunctionData data;
    data.Order = 1;
    data.Sources = {ZelMathVector(0, 0, 0)};
    data.Coefficients = {ZelMathVector(5, 5, 5), k.c};
    const auto f = ZelNewFunction();
    FillFunction(*f, data);
    EXPECT_EQ(k.expected, f->IsIsotrope()) << k.c.GetX() << " " << k.c.GetY() << " " << k.c.GetZ();
  }
}

TEST(ZelMathMarshFunctionQueries, RadiusAndMultiquadric) {
  ZelTraceCapture trace;
  const auto f = ZelNewFunction();
  // Normalised length = world length * scale, so with scale 4 the kernel radius 0.5 is 0.5 / 4 =
  // 0.125 in the world. The flag of GetRadius and SetCompactRadius is true for normalised lengths.
  f->SetScale(4.0);
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 0.5, 2);
  f->SetExternSolEm(wu);
  EXPECT_DOUBLE_EQ(0.5, f->GetRadius(true));
  EXPECT_DOUBLE_EQ(0.125, f->GetRadius(false));
  EXPECT_TRUE(f->IsCompact());
  EXPECT_EQ(0, f->SetCompactRadius(0.1, false));  // world 0.1 = normalised 0.4
  EXPECT_DOUBLE_EQ(0.4, f->GetRadius(true));
  // R2Max follows each change of the radius as its square in normalised units: 0.4 * 0.4 = 0.16.
  EXPECT_DOUBLE_EQ(0.16, f->GetR2Max());
  EXPECT_EQ(0, f->SetCompactRadius(0.3, true));
  EXPECT_DOUBLE_EQ(0.09, f->GetR2Max());
  // Widening by c: R = sqrt(R0^2 + c^2).
  EXPECT_EQ(0, f->SetMultiQuadC(0.4));
  // From R0 = 0.3 and c = 0.4: 0.09 + 0.16 = 0.25, a radius of 0.5.
  EXPECT_NEAR(0.25, f->GetR2Max(), 1e-15);
  EXPECT_DOUBLE_EQ(0.4, f->GetMultiQuadC());
  EXPECT_TRUE(trace.Contains("R2Max frrom 0.09 to 0.25\n"));
  EXPECT_DOUBLE_EQ(0.0, f->GetMaxMultiQuad(1e-3));  // a kernel object is set
}

TEST(ZelMathMarshFunctionQueries, MaxMultiquadricOfTheBuiltinKernel) {
  ZelFunctionData data;
  data.Order = data.Exponent = 2;
  data.Sources = {ZelMathVector(0, 0, 0), ZelMathVector(1, 0, 0)};
  // The two sources have coefficients of norm 5 each, which gives S = 10. The four zero entries
  // are the polynomial part of order 2: the constant, x, y and z.
  data.Coefficients = {ZelMathVector(3, 4, 0), ZelMathVector(0, 0, 5), {}, {}, {}, {}};
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  // S = 10, v = (0.1 / 10)^(1/2) = 0.1.
  EXPECT_NEAR(0.1, f->GetMaxMultiQuad(0.1), 1e-15);
  f->SetMultiQuadC(0.5);
  // The result is the constant already set plus the allowance, so it can be passed to
  // SetMultiQuadC as it is.
  EXPECT_NEAR(0.5 + 0.1, f->GetMaxMultiQuad(0.1), 1e-15);
}

TEST(ZelMathMarshFunctionQueries, CacheFlagReachesTheKernels) {
  const auto f = ZelNewFunction();
  ZelGaussTestKernel* kernel = new ZelGaussTestKernel();
  f->SetExternSolEm(kernel);
  f->SetHasCache(false);
  EXPECT_FALSE(f->HasCache());
  f->SetHasCache(true);
  // Setting the mode on the function also sets it on the kernel it holds.
  EXPECT_TRUE(kernel->HasCache());
  EXPECT_TRUE(f->HasCache());
  f->SetHasCache(false);
  // A new kernel learns the mode of the function.
  ZelGaussTestKernel* other = new ZelGaussTestKernel();
  // Set to true first, so that false afterwards can only have come from the function. The first
  // kernel had no reference but the function's, so it must not be used once it is replaced.
  other->SetHasCache(true);
  f->SetExternSolEm(other);
  EXPECT_FALSE(other->HasCache());
  // The Wu kernel always reports a cache.
  f->SetExternSolEm(CreateZelMathMarshWuFunction(3, 1.0, 2));
  // The function's own mode is still off here: HasCache gives the kernel's answer, which can
  // differ from the mode that was set.
  EXPECT_TRUE(f->HasCache());
}

TEST(ZelMathMarshFunctionQueries, KernelsAreCountedAndReplaced) {
  ZelMathMarshFunctionImp* f = new ZelMathMarshFunctionImp();
  ZelGaussTestKernel* first = new ZelGaussTestKernel();
  // The test keeps a reference of its own to each kernel, so the counts can still be read after
  // the function has dropped them.
  first->AddRef();
  f->SetExternSolEm(first);
  EXPECT_EQ(2, first->GetRefCount());
  f->SetExternSolEm(first);  // the same kernel again keeps one reference
  EXPECT_EQ(2, first->GetRefCount());
  ZelGaussTestKernel* second = new ZelGaussTestKernel();
  second->AddRef();
  f->SetExternSolEm(second);
  // Replacing a kernel releases the old one and takes one reference to the new one.
  EXPECT_EQ(1, first->GetRefCount());
  EXPECT_EQ(2, second->GetRefCount());
  // Null does not remove the kernel: the call is ignored and the second one stays. Init is a way
  // back to having none.
  f->SetExternSolEm(nullptr);
  EXPECT_EQ(second, f->GetExternRadial());
  f->Release();
  EXPECT_EQ(1, second->GetRefCount());
  first->Release();
  second->Release();
}

// ---- Fast mode slots --------------------------------------------------------------------------

TEST(ZelMathMarshFunctionFastMode, AvailabilityRuleAndRefusal) {
  ZelTraceCapture trace;
  // Apart from two plain cases that are allowed, each row breaks one condition: order 3 is above
  // the limit of 2, a derivative is asked for, c is not zero, or the kernel is the Wu kernel.
  struct Case {
    const char* name;
    int order;
    int maxDer;
    double c;
    int kernel;  // 0 built-in, 1 asymptotic, 2 Wu
    bool available;
  } cases[] = {{"order2", 2, 0, 0.0, 0, true},       {"order3", 3, 0, 0.0, 0, false},
               {"derivatives", 2, 1, 0.0, 0, false}, {"multiquadric", 1, 0, 0.2, 0, false},
               {"asymptotic", 1, 0, 0.0, 1, true},   {"wu", 0, 0, 0.0, 2, false}};
  for (const Case& k : cases) {
    const auto f = ZelNewFunction();
    f->SetOrder(k.order);
    f->SetMaxDerivativeOrder(k.maxDer);
    if (k.kernel == 1) f->SetExternSolEm(CreateZelMathMarshAsymptoticFunction(2.0));
    if (k.kernel == 2) f->SetExternSolEm(CreateZelMathMarshWuFunction(3, 1.0, 2));
    if (k.c > 0) f->SetMultiQuadC(k.c);
    EXPECT_EQ(k.available, f->IsFastModeAvailable()) << k.name;
    // Empties the trace, so that the refusal looked for below cannot be left over from an earlier
    // row.
    trace.Take();
    // An available function without sources cannot build its partition (null pointer, 666)
    // but keeps the tolerance; a refused one keeps nothing.
    const int rc = f->SetFastEvalMode(true, 1e-6, nullptr);
    EXPECT_EQ(k.available ? 666 : 100, rc) << k.name;
    if (!k.available) {
      EXPECT_TRUE(trace.Contains("Fast Mode not authorized rc = 100"));
    }
    // -1 is no tolerance the function would store, so it shows that GetFastEvalMode leaves its
    // argument alone while the mode is off. GetFastTol reads the stored value regardless of the
    // mode.
    double tol = -1.0;
    EXPECT_FALSE(f->GetFastEvalMode(tol));
    EXPECT_EQ(-1.0, tol);
    EXPECT_DOUBLE_EQ(k.available ? 1e-6 : 0.0, f->GetFastTol());
    // Switching off succeeds even when switching on had failed.
    EXPECT_EQ(0, f->SetFastEvalMode(false, 0.0, nullptr));
  }
  const auto f = ZelNewFunction();
  // A positive tolerance is stored even with the fast mode off, while 0 means keep the present
  // one: 1e-4 is still there after the second update.
  EXPECT_EQ(0, f->UpdateFastCoef(1e-4, nullptr));
  EXPECT_DOUBLE_EQ(1e-4, f->GetFastTol());
  EXPECT_EQ(0, f->UpdateFastCoef(0.0, nullptr));
  EXPECT_DOUBLE_EQ(1e-4, f->GetFastTol());
}

// ---- Bad input --------------------------------------------------------------------------------

TEST_F(ZelMathMarshFunctionImpTest, AtMostSixDerivativesPerCall) {
  // Pattern k is (dx[k], dy[k], dz[k]). The seventh entry is the one too many; the accepted call
  // below uses the first six of the same arrays.
  const int dx[7] = {0, 1, 0, 0, 2, 1, 0}, dy[7] = {0, 0, 1, 0, 0, 1, 2}, dz[7] = {};
  ZelMathVector values[7];
  // Recognisable values show that the refused call wrote none of the outputs, not even the six
  // that would have fitted.
  for (ZelMathVector& v : values) v.SetCoord(7, 7, 7);
  EXPECT_EQ(2, _F.EvaluateDerivatives(ZelMathVector(0, 0, 0), 7, dx, dy, dz, values));
  EXPECT_TRUE(_Trace.Contains(
      "****ERROR: ZelMathMarshFunctionImp::EvaluateDerivativesTrop de derivees!!!! rc = 2 in file "
      ":MathMarsh.m\\src\\ZelMathMarshFunctionImp ( "));
  for (const ZelMathVector& v : values) EXPECT_EQ(ZelMathVector(7, 7, 7), v);
  _Trace.Take();
  EXPECT_EQ(0, _F.EvaluateDerivatives(ZelMathVector(0, 0, 0), 6, dx, dy, dz, values));
  EXPECT_EQ("", _Trace.Text());
}

TEST_F(ZelMathMarshFunctionImpTest, InvalidFunctionOrNullArraysFailWithCodeOne) {
  const int d[1] = {0};
  ZelMathVector v(3, 3, 3);
  const std::string report = std::string("*** ERROR : ( 1 ) Ptr null found in ") + kSource;
  struct Case {
    const char* name;
    const int *dx, *dy, *dz;
    ZelMathVector* values;
  } cases[] = {{"dx", nullptr, d, d, &v},
               {"dy", d, nullptr, d, &v},
               {"dz", d, d, nullptr, &v},
               {"values", d, d, d, nullptr}};
  // Each row passes one null pointer among the four, so every argument is shown to be checked by
  // itself. The function is valid here, so the code 1 comes from the argument.
  for (const Case& k : cases) {
    _Trace.Take();
    EXPECT_EQ(1, _F.EvaluateDerivatives(ZelMathVector(0, 0, 0), 1, k.dx, k.dy, k.dz, k.values))
        << k.name;
    EXPECT_TRUE(_Trace.Contains(report)) << k.name;
  }
  // The arrays stay in place and just the validity flag is cleared. Evaluation then fails with the
  // same code and report as for a null pointer and leaves the output as it was.
  _F.ForceFunctionOK(false);
  _Trace.Take();
  EXPECT_EQ(1, _F.Evaluate(ZelMathVector(0, 0, 0), v));
  EXPECT_TRUE(_Trace.Contains(report));
  EXPECT_EQ(ZelMathVector(3, 3, 3), v);
}

TEST_F(ZelMathMarshFunctionImpTest, NegativeDerivativeOrdersAreRefused) {
  ZelMathVector v(3, 3, 3);
  // One negative order is enough for code 2, the code also used for too many derivatives, and the
  // output is not touched.
  EXPECT_EQ(2, _F.EvaluateDerivative(ZelMathVector(0, 0, 0), -1, 0, 0, v));
  EXPECT_EQ(ZelMathVector(3, 3, 3), v);
}

TEST_F(ZelMathMarshFunctionImpTest, ASecondMetricIsRefused) {
  int destroyed = 0;
  EuclideanMetric* first = new EuclideanMetric(&destroyed);
  EXPECT_EQ(0, _F.SetMetric(first));
  EXPECT_EQ(1, first->GetRefCount());
  EuclideanMetric* second = new EuclideanMetric(&destroyed);
  // A reference of the test's own, needed because the refused metric is not adopted: its count
  // stays 1 and the test has to release it.
  second->AddRef();
  EXPECT_EQ(33, _F.SetMetric(second));
  EXPECT_TRUE(_Trace.Contains("****ERROR: Metric is yet setted rc = 33"));
  // The refusal leaves the first metric in place; a metric cannot be exchanged by a second
  // SetMetric.
  EXPECT_EQ(first, _F.GetMetric());
  EXPECT_EQ(1, second->GetRefCount());
  second->Release();
  EXPECT_EQ(1, destroyed);
}

TEST(ZelMathMarshFunctionBadInput, MetricIsReleasedWithTheFunction) {
  // Declared outside the block so that it can be read after the function and its copy have gone.
  int destroyed = 0;
  {
    const auto f = ZelNewFunction();
    f->SetMetric(new EuclideanMetric(&destroyed));
    const auto copy = ZelNewFunction(*f);
    // The copy shares the metric instead of cloning it. The metric goes with the last of the two
    // owners, hence exactly one destruction below.
    EXPECT_EQ(2, f->GetMetric()->GetRefCount());
  }
  EXPECT_EQ(1, destroyed);
}

TEST_F(ZelMathMarshFunctionImpTest, SymmetryPlaneMustBeHorizontal) {
  struct Case {
    const char* name;
    ZelMathVector first, second;
    // The normal is the cross product of the two directions, and up or down are equally accepted.
    // Tilted: (1, 0, 0.5) x (0, 1, 0) = (-0.5, 0, 1), about 0.46 radians off Z. The parallel
    // directions of the degenerate row give a zero vector and so no normal at all.
    int rc;
  } cases[] = {
      {"horizontal", {1, 0, 0}, {0, 1, 0}, 0},  {"horizontal flipped", {0, 1, 0}, {1, 0, 0}, 0},
      {"tilted", {1, 0, 0.5}, {0, 1, 0}, 33},   {"vertical", {1, 0, 0}, {0, 0, 1}, 33},
      {"degenerate", {1, 0, 0}, {2, 0, 0}, 33},
  };
  for (const Case& k : cases) {
    _Trace.Take();
    ZelMathPlane plane(ZelMathPoint(3, 4, 5), k.first, k.second);
    EXPECT_EQ(k.rc, _F.SetSymPlane(&plane)) << k.name;
    // The rows run on the same function, and horizontal planes come first. A refused plane
    // therefore also clears the one accepted before it.
    EXPECT_EQ(k.rc == 0, _F.HasSymPlane()) << k.name;
    EXPECT_EQ(k.rc != 0, _Trace.Contains(" The Normal is not on Z angle = ")) << k.name;
  }
  ZelMathPlane vertical(ZelMathPoint(0, 0, 0), ZelMathVector(1, 0, 0), ZelMathVector(0, 0, 1));
  _Trace.Take();
  _F.SetSymPlane(&vertical);
  // The angle is traced in radians with six significant digits; for a vertical plane it is pi / 2
  // = 1.5708.
  EXPECT_TRUE(_Trace.Contains(" The Normal is not on Z angle = 1.5708\n")) << _Trace.Text();
  ZelMathPlane horizontal;
  EXPECT_EQ(0, _F.SetSymPlane(&horizontal));
  // Null is valid input here: it switches the symmetric mode off and returns 0.
  EXPECT_EQ(0, _F.SetSymPlane(nullptr));
  EXPECT_FALSE(_F.HasSymPlane());
}

TEST_F(ZelMathMarshFunctionImpTest, KernelParameterFailures) {
  // The built-in kernel has no kernel object whose radius could be set. The asymptotic kernel
  // below is an object, but it is refused with the same code.
  EXPECT_EQ(666, _F.SetCompactRadius(0.5, true));
  EXPECT_TRUE(_Trace.Contains(std::string("*** ERROR : ( 666 ) Ptr null found in ") + kSource));
  _F.SetExternSolEm(CreateZelMathMarshAsymptoticFunction(2.0));
  EXPECT_EQ(666, _F.SetCompactRadius(0.5, true));
  _Trace.Take();
  EXPECT_EQ(1, _F.SetMultiQuadC(0.3));
  EXPECT_TRUE(_Trace.Contains("****ERROR:  Not Implemented! rc = 1"));
  // The constant is stored although the call returned 1: 0.3 * 0.3 = 0.09. A failure code does not
  // mean that the function is unchanged.
  EXPECT_NEAR(0.09, _F.GetMultiQuadC2(), 1e-17);
  EXPECT_EQ(777, _F.EvalMesh(0, nullptr, nullptr));
  EXPECT_TRUE(_Trace.Contains("****ERROR:  NotImplemented rc = 777"));
}

// ---- Metric and symmetric mode ----------------------------------------------------------------

TEST_F(ZelMathMarshFunctionImpTest, EuclideanMetricGivesThePlainResult) {
  // Copied before the metric is set, so this one evaluates without a metric and serves as the
  // reference.
  const auto plain = ZelNewFunction(_F);
  EuclideanMetric* metric = new EuclideanMetric();
  ASSERT_EQ(0, _F.SetMetric(metric));
  const int dx[4] = {0, 1, 0, 2}, dy[4] = {0, 0, 1, 0}, dz[4] = {0, 1, 0, 1};
  for (const ZelMathVector& x : {ZelMathVector(0.1, 0.9, -0.4), ZelMathVector(2, -1, 0.5)}) {
    ZelMathVector a[4], b[4];
    ASSERT_EQ(0, _F.EvaluateDerivatives(x, 4, dx, dy, dz, a));
    ASSERT_EQ(0, plain->EvaluateDerivatives(x, 4, dx, dy, dz, b));
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(b[k][c], a[k][c], 1e-12 * (1 + std::fabs(b[k][c])));
  }
  // The metric is asked once per source at each of the two points. The four derivatives of a call
  // share that one difference vector.
  EXPECT_EQ(2 * _Data.NbSources(), metric->Calls);
  EXPECT_EQ(-1, metric->LastOption);
  EXPECT_FALSE(metric->LastFlag);
  // The accelerators made during the evaluations have been deleted by the function.
  EXPECT_EQ(0, metric->AliveAccelerators);
}

TEST_F(ZelMathMarshFunctionImpTest, SymmetricModeWithAMetricIsNotImplemented) {
  ZelMathPlane horizontal;
  _F.SetSymPlane(&horizontal);
  _F.SetMetric(new EuclideanMetric());
  // Copied with the metric already set, then limited to the polynomial part, which needs no source
  // differences and so still evaluates without error.
  const auto polynomial = ZelNewFunction(_F);
  polynomial->SetPolynomialPartOnly(true);
  ZelMathVector v, p;
  EXPECT_EQ(33, _F.Evaluate(ZelMathVector(0.2, 0.2, 0.2), v));
  EXPECT_TRUE(_Trace.Contains("****ERROR: Not implemented rc = 33"));
  ASSERT_EQ(0, polynomial->Evaluate(ZelMathVector(0.2, 0.2, 0.2), p));
  // The failed call still wrote its output: it holds the polynomial part alone. Callers must look
  // at the return code before using the vector.
  ExpectVectorNear(p, v, 1e-15);
}

// f(x, y, -z) is f(x, y, z) with its z component negated; a derivative of odd z order changes
// sign once more.
TEST_F(ZelMathMarshFunctionImpTest, SymmetricModeMirrorsTheFunction) {
  ZelTestRng rng(7);
  ZelFunctionData data = RandomData(rng, 10, 3, 0.8, true, true);
  // An even polynomial part in z for x and y and an odd one for z keeps the mirror property.
  int j = data.NbSources();
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3 - a; ++b)
      for (int c = 0; c < 3 - a - b; ++c, ++j) {
        // Polynomial coefficients follow those of the sources, and the loops have to visit the ten
        // monomials of order 3 in storage order, with c as the power of z. For z^2 the x and y
        // components are kept, for z the z component. The new vector is complete before it
        // replaces the one v refers to.
        const ZelMathVector& v = data.Coefficients[j];
        data.Coefficients[j] =
            c % 2 == 0 ? ZelMathVector(v.GetX(), v.GetY(), 0.0) : ZelMathVector(0.0, 0.0, v.GetZ());
      }
  // The mirror plane passes through the centre, so in world coordinates it is z = 2 and a point at
  // z maps to 4 - z: 2.4 becomes 1.6.
  data.Centre = ZelMathVector(0.0, 0.0, 2.0);
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  ZelMathPlane horizontal;
  ASSERT_EQ(0, f->SetSymPlane(&horizontal));
  std::vector<std::array<int, 3>> patterns = DerivativePatterns(3);
  // The zero pattern checks the value itself next to its derivatives.
  patterns.push_back({0, 0, 0});
  for (int p = 0; p < 6; ++p) {
    const ZelMathVector x = RandomVector(rng, -1.0, 1.0) + ZelMathVector(0, 0, 2.0);
    const ZelMathVector mirrored(x.GetX(), x.GetY(), 4.0 - x.GetZ());
    for (const std::array<int, 3>& d : patterns) {
      const ZelMathVector a = Value(*f, x, d[0], d[1], d[2]);
      const ZelMathVector b = Value(*f, mirrored, d[0], d[1], d[2]);
      // By the chain rule each derivative in z brings one factor -1 at the mirrored point, so two
      // of them cancel.
      const double s = d[2] % 2 == 0 ? 1.0 : -1.0;
      const double tol = 1e-11 * (1.0 + a.GetNorm());
      EXPECT_NEAR(s * a.GetX(), b.GetX(), tol);
      EXPECT_NEAR(s * a.GetY(), b.GetY(), tol);
      EXPECT_NEAR(-s * a.GetZ(), b.GetZ(), tol);
    }
  }
  // Each source acts with its mirror image: the plain function with the images added.
  ZelFunctionData both = data;
  both.Sources.clear();
  both.Ders.clear();
  both.Coefficients.clear();
  for (int i = 0; i < data.NbSources(); ++i) {
    const ZelMathVector& s = data.Sources[i];
    const ZelMathVector& c = data.Coefficients[i];
    // The derivative attached to a source also changes sign with an odd z order. A coefficient (1,
    // 2, 3) gives the image (1, 2, -3) for an even order and (-1, -2, 3) for an odd one.
    const double sign = data.Ders[i][2] % 2 ? -1.0 : 1.0;
    both.Sources.push_back(s);
    both.Ders.push_back(data.Ders[i]);
    both.Coefficients.push_back(c);
    // Sources are stored relative to the centre, so negating z is the whole reflection; the 4 - z
    // used above applies to world points.
    both.Sources.push_back(ZelMathVector(s.GetX(), s.GetY(), -s.GetZ()));
    both.Ders.push_back(data.Ders[i]);
    both.Coefficients.push_back(ZelMathVector(sign * c.GetX(), sign * c.GetY(), -sign * c.GetZ()));
  }
  // The polynomial part is added once, unmirrored, and after all the sources, because the
  // coefficients are read in that order.
  for (int m = data.NbSources(); m < static_cast<int>(data.Coefficients.size()); ++m)
    both.Coefficients.push_back(data.Coefficients[m]);
  const auto images = ZelNewFunction();
  FillFunction(*images, both);
  // The two points lie on either side of the plane z = 2.
  for (const ZelMathVector& x : {ZelMathVector(0.3, -0.2, 2.4), ZelMathVector(0.1, 0.5, 1.2)})
    for (const std::array<int, 3>& d : patterns)
      ExpectVectorNear(Value(*images, x, d[0], d[1], d[2]), Value(*f, x, d[0], d[1], d[2]), 1e-11);
}

}  // namespace
