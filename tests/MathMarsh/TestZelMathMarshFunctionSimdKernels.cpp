// The vectorised sums of the kernel objects (Wu, Wendland, asymptotic, piecewise-polynomial
// element), of the box cache (both layouts), of symmetric mode and of metrics, against the
// scalar sums (the process-wide switch) within the documented bound, and against finite
// differences of the next lower order; and what the vectorised path leaves to the scalar one
// (reports without cache mode, kernels of other classes).
#include <iostream>
#include <memory>
#include <string>

#include "TestZelMathMarshFunctionSupport.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshMetric.h"
#include "TestZelMathMarshSimdSwitch.h"
#include "ZelMathMarshSimdSums.h"
#include "ZelMathPlane.h"

namespace {

enum class Family { Builtin, Wu, Wendland, WuLevel0, Asymptotic, Piecewise, PiecewiseSmooth };
enum class Mode { Direct, Symmetric, Boxes, OldBoxes, SymmetricBoxes, Metric };

// difference = A (source - p) for a fixed invertible A: the kernel is evaluated at A (p - s).
class LinearMetric : public ZelMathMarshMetric {
 public:
  static ZelMathVector Apply(const ZelMathVector& v) {
    return ZelMathVector(1.2 * v.GetX(), 0.8 * v.GetY() + 0.1 * v.GetZ(),
                         v.GetZ() + 0.3 * v.GetX());
  }

 protected:
  int ComputeMetric(const ZelMathPoint& p, const ZelMathPoint& source, ZelMathVector& difference,
                    const Accelerator*, int, bool) override {
    difference = Apply(ZelMathVector(source.GetX() - p.GetX(), source.GetY() - p.GetY(),
                                     source.GetZ() - p.GetZ()));
    return 0;
  }
};

// A piecewise-polynomial element of degree 5 on knots 0, 0.3, 0.7, 1.2, 2, 4: with `distinct`
// every interval has its own polynomial (a wrong interval gives a wrong value), otherwise each
// holds the one polynomial p(rho) = sum a_j rho^j expanded about its shift (a smooth kernel).
ZelMathMarshExternFunction* MakeElement(bool distinct) {
  const int degree = 5, p = 5;
  ZelMathMarshExternSolElem* e = CreateZelMathMarshExternSolElemPWP(degree, p, 1);
  if (!e) return nullptr;
  const double knots[p + 1] = {0.0, 0.3, 0.7, 1.2, 2.0, 4.0};
  const double a[degree + 1] = {1.0, -0.4, 0.9, -0.3, 0.05, 0.01};
  double* k = GetKnotsZelMathMarshExternSolElemPWP(e);
  double* c = GetCoefPolZelMathMarshExternSolElemPWP(e);
  double* s = GetShiftPolZelMathMarshExternSolElemPWP(e);
  for (int l = 0; l <= p; ++l) k[l] = knots[l];
  ZelTestRng rng(5);
  for (int l = 0; l < p; ++l) {
    s[l] = knots[l] + 0.1;
    for (int j = 0; j <= degree; ++j) {
      if (distinct) {
        c[l * (degree + 1) + j] = rng.Uniform(-1.0, 1.0);
        continue;
      }
      // Coefficient of (rho - s)^j of p: sum_i a_i C(i, j) s^(i - j).
      double sum = 0.0;
      for (int i = j; i <= degree; ++i) {
        double binomial = 1.0;
        for (int q = 0; q < j; ++q) binomial = binomial * (i - q) / (q + 1);
        sum += a[i] * binomial * std::pow(s[l], i - j);
      }
      c[l * (degree + 1) + j] = sum;
    }
  }
  return e;
}

struct KernelCase {
  const char* name;
  Family family;
  Mode mode;
  bool derivatives;  // sources of derivative order 0 or 1
  int maxOrder;      // highest total order asked
};

const KernelCase kKernelCases[] = {
    {"builtin_direct", Family::Builtin, Mode::Direct, true, 3},
    {"builtin_direct_high_orders", Family::Builtin, Mode::Direct, false, 4},
    {"wu_direct", Family::Wu, Mode::Direct, false, 4},
    {"wu_direct_derivative_sources", Family::Wu, Mode::Direct, true, 3},
    {"wendland_direct", Family::Wendland, Mode::Direct, false, 4},
    {"wu_level0_direct", Family::WuLevel0, Mode::Direct, false, 4},
    {"asymptotic_direct", Family::Asymptotic, Mode::Direct, false, 2},
    {"piecewise_direct", Family::Piecewise, Mode::Direct, false, 4},
    {"piecewise_smooth_direct", Family::PiecewiseSmooth, Mode::Direct, true, 3},
    {"wu_boxes", Family::Wu, Mode::Boxes, false, 4},
    {"wu_boxes_derivative_sources", Family::Wu, Mode::Boxes, true, 3},
    {"wu_old_boxes", Family::Wu, Mode::OldBoxes, true, 3},
    {"wendland_symmetric_boxes", Family::Wendland, Mode::SymmetricBoxes, true, 3},
    {"wu_symmetric_direct", Family::Wu, Mode::Symmetric, false, 4},
    {"builtin_symmetric", Family::Builtin, Mode::Symmetric, true, 3},
    {"builtin_symmetric_values", Family::Builtin, Mode::Symmetric, false, 4},
    {"asymptotic_symmetric", Family::Asymptotic, Mode::Symmetric, false, 2},
    {"builtin_metric", Family::Builtin, Mode::Metric, true, 3},
    {"builtin_metric_high_orders", Family::Builtin, Mode::Metric, false, 4},
    {"wu_metric", Family::Wu, Mode::Metric, false, 4},
    {"piecewise_metric", Family::Piecewise, Mode::Metric, true, 3},
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::array<int, 3>> Patterns(int maxOrder) {
  std::vector<std::array<int, 3>> out;
  for (int n = 0; n <= maxOrder; ++n)
    for (int a = n; a >= 0; --a)
      for (int b = n - a; b >= 0; --b) out.push_back({a, b, n - a - b});
  return out;
}

std::string PatternName(const std::array<int, 3>& d) {
  return "(" + std::to_string(d[0]) + "," + std::to_string(d[1]) + "," + std::to_string(d[2]) + ")";
}

// Documented bound of the vectorised sums: within 1e-14 of the sum of the absolute terms.
constexpr double kBound = 1e-14;

class ZelMathMarshFunctionSimdKernels : public ::testing::TestWithParam<KernelCase> {
 protected:
  // A function of n sources for the case; `radius` of the Wu / Wendland support.
  void Build(int n, std::uint64_t seed) {
    const KernelCase& kc = GetParam();
    ZelTestRng rng(seed);
    const bool symmetric = kc.mode == Mode::Symmetric || kc.mode == Mode::SymmetricBoxes;
    const int order = kc.family == Family::Builtin ? 2 : 1;
    _Data = RandomData(rng, n, order, 0.9, kc.derivatives, symmetric);
    _Data.Centre = ZelMathVector(0.3, -0.2, 0.1);
    _Data.Scale = 1.1;
    // Boxes: code level 9 for the sorted layout, 7 for the list order.
    _Data.Level = kc.mode == Mode::Boxes || kc.mode == Mode::SymmetricBoxes ? 9
                  : kc.mode == Mode::OldBoxes                               ? 7
                                                                            : 0;
    _F = ZelNewFunction();
    FillFunction(*_F, _Data);
    // Supports: wide in the direct sums (many sources inside, many beyond), narrow for the
    // boxes (the sorted layout below 0.29).
    const double radius = kc.mode == Mode::Boxes ? 0.27 : (kc.mode == Mode::OldBoxes ||
                                                           kc.mode == Mode::SymmetricBoxes)
                                                              ? 0.5
                                                              : 0.8;
    _Kink = -1.0;
    ZelMathMarshExternFunction* kernel = nullptr;
    switch (kc.family) {
      case Family::Builtin:
        break;
      case Family::Wu:
      case Family::WuLevel0:
        kernel = CreateZelMathMarshWuFunction(3, radius, 2);
        if (kc.family == Family::WuLevel0) kernel->SetCodeLevel(0);
        _Kink = radius;
        break;
      case Family::Wendland:
        kernel = CreateZelMathMarshWedlandFunction(3, radius, 2);
        _Kink = radius;
        break;
      case Family::Asymptotic:
        kernel = CreateZelMathMarshAsymptoticFunction(1.6);
        _Kink = 1.0;
        break;
      case Family::Piecewise:
      case Family::PiecewiseSmooth:
        kernel = MakeElement(kc.family == Family::Piecewise);
        break;
    }
    if (kernel) _F->SetExternSolEm(kernel);
    if (symmetric) {
      ZelMathPlane horizontal;
      ASSERT_EQ(0, _F->SetSymPlane(&horizontal));
    }
    if (kc.mode == Mode::Metric) {
      ASSERT_EQ(0, _F->SetMetric(new LinearMetric));
    }
    const bool boxes = kc.mode == Mode::Boxes || kc.mode == Mode::OldBoxes ||
                       kc.mode == Mode::SymmetricBoxes;
    ASSERT_EQ(boxes, _F->GetBoxes() != nullptr);
    if (boxes) {
      ASSERT_EQ(kc.mode != Mode::OldBoxes, _F->IsNewBoxEvaluation());
    }
  }

  ZelMathVector World(const ZelMathVector& u) const {
    return u * (1.0 / _Data.Scale) + _Data.Centre;
  }

  // The differences the kernel terms are evaluated at for source i (two in symmetric mode,
  // with the mirror image's coefficient), as the scalar sum forms them.
  std::vector<std::pair<ZelMathVector, ZelMathVector>> Images(const ZelMathVector& u,
                                                              int i) const {
    const ZelMathVector& s = _Data.Sources[i];
    const ZelMathVector& c = _Data.Coefficients[i];
    const KernelCase& kc = GetParam();
    if (kc.mode == Mode::Metric) return {{LinearMetric::Apply(u - s), c}};
    std::vector<std::pair<ZelMathVector, ZelMathVector>> out = {{u - s, c}};
    if (kc.mode == Mode::Symmetric || kc.mode == Mode::SymmetricBoxes) {
      const double sign = _Data.Der(i)[2] % 2 != 0 ? -1.0 : 1.0;
      out.push_back({u - ZelMathVector(s.GetX(), s.GetY(), -s.GetZ()),
                     ZelMathVector(sign * c.GetX(), sign * c.GetY(), -sign * c.GetZ())});
    }
    return out;
  }

  // sum_i |C_i t_i| of pattern d at x, from the scalar kernel terms (world scaling applied).
  double AbsoluteTerms(const ZelMathVector& x, const std::array<int, 3>& d) const {
    const ZelMathVector u = Normalised(_Data, x);
    double a = 0.0;
    for (int i = 0; i < _Data.NbSources(); ++i) {
      const std::array<short, 3> o = _Data.Der(i);
      const short g[3] = {static_cast<short>(o[0] + d[0]), static_cast<short>(o[1] + d[1]),
                          static_cast<short>(o[2] + d[2])};
      for (const auto& image : Images(u, i)) {
        const double t = _F->SolEm(image.first, g);
        for (int c = 0; c < 3; ++c) a += std::fabs(image.second[c] * t);
      }
    }
    _F->TakeKernelFailure();
    return a * _F->GetScalePowers()[d[0] + d[1] + d[2]];
  }

  // Points in the cloud, below and above the mirror, and one on a source of order 0 (the
  // limits at the centre).
  std::vector<ZelMathVector> Points(ZelTestRng& rng) const {
    std::vector<ZelMathVector> points;
    for (int p = 0; p < 6; ++p) points.push_back(World(RandomVector(rng, -0.8, 0.8)));
    for (int i = 0; i < _Data.NbSources(); ++i)
      if (_Data.Der(i) == std::array<short, 3>{0, 0, 0}) {
        points.push_back(World(_Data.Sources[i]));
        break;
      }
    return points;
  }

  // True when no image of a source is within `margin` of the point or of the kernel's kink
  // (support radius, core radius) seen from it: finite differences there are smooth.
  bool Smooth(const ZelMathVector& u, double margin) const {
    for (int i = 0; i < _Data.NbSources(); ++i)
      for (const auto& image : Images(u, i)) {
        const double r = image.first.GetNorm();
        if (r < margin || (_Kink > 0.0 && std::fabs(r - _Kink) < margin)) return false;
      }
    return true;
  }

  ZelTraceCapture _Trace;
  ZelFunctionData _Data;
  ZelRefPtr<ZelMathMarshFunctionImp> _F;
  double _Kink = -1.0;
};

TEST_P(ZelMathMarshFunctionSimdKernels, EveryPatternMatchesTheScalarSum) {
  // 160 sources: without derivative orders the copy has no slot to spare after the last run.
  Build(160, 21);
  _F->SetRadialPartOnly(true);
  ZelTestRng rng(8);
  for (const ZelMathVector& x : Points(rng)) {
    for (const std::array<int, 3>& d : Patterns(GetParam().maxOrder)) {
      ZelMathVector simd, scalar;
      {
        SimdSwitch on(true);
        ASSERT_EQ(0, _F->EvaluateDerivative(x, d[0], d[1], d[2], simd)) << PatternName(d);
      }
      {
        SimdSwitch off(false);
        ASSERT_EQ(0, _F->EvaluateDerivative(x, d[0], d[1], d[2], scalar)) << PatternName(d);
      }
      const double tol = kBound * AbsoluteTerms(x, d) + 1e-300;
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(scalar[c], simd[c], tol) << PatternName(d) << " component " << c;
    }
  }
}

// Every instruction set compiled in that this processor runs (the dispatch picks the widest):
// the same sums within the bound, on every pattern and a batch.
TEST_P(ZelMathMarshFunctionSimdKernels, EveryInstructionSetMatchesTheScalarSum) {
  Build(160, 24);
  _F->SetRadialPartOnly(true);
  ZelTestRng rng(10);
  const std::vector<ZelMathVector> points = Points(rng);
  struct TargetChoice {
    ~TargetChoice() { ZelMathMarshSetSimdTarget(0); }
  } restore;
  const std::vector<long long> targets = ZelMathMarshSimdTargets();
  ASSERT_FALSE(targets.empty());
  const int dx[4] = {0, 1, 0, 0}, dy[4] = {0, 0, 1, 0}, dz[4] = {0, 0, 0, 1};
  for (const long long target : targets) {
    ASSERT_TRUE(ZelMathMarshSetSimdTarget(target));
    const std::string name = ZelMathMarshSimdTargetName();
    for (const ZelMathVector& x : {points.front(), points.back()}) {
      for (const std::array<int, 3>& d : Patterns(GetParam().maxOrder)) {
        ZelMathVector simd, scalar;
        {
          SimdSwitch on(true);
          ASSERT_EQ(0, _F->EvaluateDerivative(x, d[0], d[1], d[2], simd)) << name;
        }
        {
          SimdSwitch off(false);
          ASSERT_EQ(0, _F->EvaluateDerivative(x, d[0], d[1], d[2], scalar)) << name;
        }
        const double tol = kBound * AbsoluteTerms(x, d) + 1e-300;
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(scalar[c], simd[c], tol) << name << " " << PatternName(d) << " " << c;
      }
      ZelMathVector simd[4], scalar[4];
      {
        SimdSwitch on(true);
        ASSERT_EQ(0, _F->EvaluateDerivatives(x, 4, dx, dy, dz, simd)) << name;
      }
      {
        SimdSwitch off(false);
        ASSERT_EQ(0, _F->EvaluateDerivatives(x, 4, dx, dy, dz, scalar)) << name;
      }
      for (int k = 0; k < 4; ++k) {
        const std::array<int, 3> d = {dx[k], dy[k], dz[k]};
        const double tol = kBound * AbsoluteTerms(x, d) + 1e-300;
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(scalar[k][c], simd[k][c], tol) << name << " batch " << PatternName(d);
      }
    }
  }
}

// Several requests in one call (values and gradient; mixed orders) equal the scalar batch.
TEST_P(ZelMathMarshFunctionSimdKernels, BatchesMatchTheScalarBatch) {
  Build(150, 22);
  const int maxOrder = GetParam().maxOrder;
  std::vector<std::vector<std::array<int, 3>>> batches = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  if (maxOrder >= 2) batches.push_back({{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {0, 0, 2}, {0, 1, 1}});
  if (maxOrder >= 4) batches.push_back({{1, 0, 0}, {2, 1, 0}, {4, 0, 0}, {2, 2, 0}, {5, 0, 0}});
  ZelTestRng rng(9);
  for (const auto& batch : batches) {
    const int count = static_cast<int>(batch.size());
    int dx[6], dy[6], dz[6];
    for (int k = 0; k < count; ++k) {
      dx[k] = batch[k][0];
      dy[k] = batch[k][1];
      dz[k] = batch[k][2];
    }
    for (const ZelMathVector& x : Points(rng)) {
      ZelMathVector simd[6], scalar[6];
      {
        SimdSwitch on(true);
        ASSERT_EQ(0, _F->EvaluateDerivatives(x, count, dx, dy, dz, simd));
      }
      {
        SimdSwitch off(false);
        ASSERT_EQ(0, _F->EvaluateDerivatives(x, count, dx, dy, dz, scalar));
      }
      for (int k = 0; k < count; ++k) {
        const double tol = kBound * (AbsoluteTerms(x, batch[k]) + scalar[k].GetNorm()) + 1e-300;
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(scalar[k][c], simd[k][c], tol) << PatternName(batch[k]) << " in a batch";
      }
    }
  }
}

// Each derivative of the vectorised sum is the central difference of the one below it, at
// points away from the sources and from the kernel's kinks.
TEST_P(ZelMathMarshFunctionSimdKernels, DerivativesAreFiniteDifferencesOfTheOrderBelow) {
  // Not derivatives of the value, by their definitions: the element with its own polynomial on
  // each interval (not continuous at the knots), the truncated derivative tables of code level
  // 0, and a metric (the kernel's partial derivatives at the metric's difference).
  if (GetParam().family == Family::Piecewise || GetParam().family == Family::WuLevel0 ||
      GetParam().mode == Mode::Metric)
    GTEST_SKIP() << "derivatives by definition not those of the value";
  Build(12, 23);
  SimdSwitch on(true);
  const double h = 2e-5;
  ZelTestRng rng(99);
  int checked = 0;
  const int top = GetParam().maxOrder;
  for (int p = 0; p < 400 && checked < 3; ++p) {
    const ZelMathVector u = RandomVector(rng, -0.8, 0.8);
    if (!Smooth(u, 0.05)) continue;
    ++checked;
    const ZelMathVector x = World(u);
    for (const std::array<int, 3>& d : Patterns(top)) {
      const int n = d[0] + d[1] + d[2];
      if (n == 0) continue;
      const int axis = d[0] > 0 ? 0 : (d[1] > 0 ? 1 : 2);
      std::array<int, 3> below = d;
      --below[axis];
      ZelMathVector step(0, 0, 0);
      step[axis] = h;
      ZelMathVector plus, minus, exact;
      ASSERT_EQ(0, _F->EvaluateDerivative(x + step, below[0], below[1], below[2], plus));
      ASSERT_EQ(0, _F->EvaluateDerivative(x - step, below[0], below[1], below[2], minus));
      ASSERT_EQ(0, _F->EvaluateDerivative(x, d[0], d[1], d[2], exact));
      const ZelMathVector fd = (plus - minus) * (1.0 / (2.0 * h));
      const double scale = std::fmax(1.0, exact.GetNorm());
      ExpectVectorNear(exact, fd, 1e-6 * (1.0 + (plus.GetNorm() + minus.GetNorm()) / scale),
                       PatternName(d).c_str());
    }
  }
  EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, ZelMathMarshFunctionSimdKernels,
                         ::testing::ValuesIn(kKernelCases),
                         [](const ::testing::TestParamInfo<KernelCase>& info) {
                           return std::string(info.param.name);
                         });

// Without cache mode a kernel object gives values only: the vectorised values equal the scalar
// ones, and a derivative is refused alike on both paths (the scalar path's report and code).
TEST(ZelMathMarshFunctionSimdKernelsRefusals, DerivativesWithoutCacheModeAreRefusedAlike) {
  ZelTraceCapture trace;
  ZelTestRng rng(3);
  ZelFunctionData data = RandomData(rng, 80, 1, 0.9);
  for (const bool boxes : {false, true}) {
    data.Level = boxes ? 9 : 0;
    auto f = ZelNewFunction();
    FillFunction(*f, data);
    f->SetExternSolEm(CreateZelMathMarshWuFunction(3, boxes ? 0.25 : 0.7, 2));
    f->SetHasCache(false);
    ASSERT_EQ(boxes, f->GetBoxes() != nullptr);
    // Near a source (centre 0, scale 1): some term lies inside the support.
    const ZelMathVector x = data.Sources[0] + ZelMathVector(0.05, -0.03, 0.02);
    ZelMathVector simd, scalar;
    {
      SimdSwitch on(true);
      ASSERT_EQ(0, f->Evaluate(x, simd));
    }
    {
      SimdSwitch off(false);
      ASSERT_EQ(0, f->Evaluate(x, scalar));
    }
    ExpectVectorNear(scalar, simd, 1e-13, boxes ? "boxes" : "direct");
    for (const bool on : {true, false}) {
      SimdSwitch s(on);
      trace.Take();
      ZelMathVector g;
      EXPECT_EQ(1, f->EvaluateDerivative(x, 1, 0, 0, g)) << on << (boxes ? " boxes" : " direct");
      EXPECT_TRUE(trace.Contains("EvalBox Forbidden in no cache Mode")) << on;
    }
  }
}

// The instruction sets the sums can run on here: the dispatch's choice first, each one taken
// by name, an unknown one refused without a change.
TEST(ZelMathMarshFunctionSimdTargets, TheListStartsWithTheDispatchsChoice) {
  const std::string chosen = ZelMathMarshSimdTargetName();
  const std::vector<long long> targets = ZelMathMarshSimdTargets();
  ASSERT_FALSE(targets.empty());
  std::cout << "instruction sets:";
  for (const long long t : targets) {
    ASSERT_TRUE(ZelMathMarshSetSimdTarget(t));
    std::cout << " " << ZelMathMarshSimdTargetName();
  }
  std::cout << "\n";
  ASSERT_TRUE(ZelMathMarshSetSimdTarget(targets.front()));
  EXPECT_EQ(chosen, ZelMathMarshSimdTargetName());
  ASSERT_TRUE(ZelMathMarshSetSimdTarget(targets.back()));
  const std::string last = ZelMathMarshSimdTargetName();
  EXPECT_FALSE(ZelMathMarshSetSimdTarget(3));
  EXPECT_EQ(last, ZelMathMarshSimdTargetName());
  ASSERT_TRUE(ZelMathMarshSetSimdTarget(0));
  EXPECT_EQ(chosen, ZelMathMarshSimdTargetName());
}

// A kernel of another class (here the smooth test kernel) keeps to the scalar terms: its calls
// are counted, and the sum is the one from its phi.
TEST(ZelMathMarshFunctionSimdKernelsRefusals, KernelsOfOtherClassesKeepTheScalarTerms) {
  ZelTraceCapture trace;
  ZelTestRng rng(4);
  ZelFunctionData data = RandomData(rng, 30, 1, 0.9);
  auto f = ZelNewFunction();
  FillFunction(*f, data);
  ZelGaussTestKernel* kernel = new ZelGaussTestKernel(0.7, 2.0);
  ZelKernelRef hold(kernel);
  f->SetExternSolEm(kernel);
  SimdSwitch on(true);
  const ZelMathVector x(0.2, 0.1, -0.1);
  ZelMathVector v;
  ASSERT_EQ(0, f->Evaluate(x, v));
  EXPECT_EQ(30, kernel->Calls[0]);
  const ZelMathVector expected = ValueOracle(data, x, [](double rho) {
    return 2.0 * std::exp(-(rho / 0.7) * (rho / 0.7));
  });
  ExpectVectorNear(expected, v, 1e-12);
}

// The box-laid copy follows the box cache: a new support radius (boxes rebuilt), symmetric mode
// switched on and the sources refilled give the new function's values.
TEST(ZelMathMarshFunctionSimdKernelsCopy, TheBoxCopyFollowsTheBoxCache) {
  ZelTraceCapture trace;
  ZelTestRng rng(6);
  ZelFunctionData data = RandomData(rng, 200, 1, 0.9, true, true);
  data.Level = 9;
  auto f = ZelNewFunction();
  FillFunction(*f, data);
  f->SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.25, 2));
  const ZelMathVector x(0.1, 0.15, 0.2);
  const int dx[4] = {0, 1, 0, 0}, dy[4] = {0, 0, 1, 0}, dz[4] = {0, 0, 0, 1};
  auto check = [&](const char* what) {
    ZelMathVector simd[4], scalar[4];
    {
      SimdSwitch on(true);
      ASSERT_EQ(0, f->EvaluateDerivatives(x, 4, dx, dy, dz, simd));
    }
    {
      SimdSwitch off(false);
      ASSERT_EQ(0, f->EvaluateDerivatives(x, 4, dx, dy, dz, scalar));
    }
    for (int k = 0; k < 4; ++k) ExpectVectorNear(scalar[k], simd[k], 1e-12, what);
  };
  check("first");
  ASSERT_EQ(0, f->SetCompactRadius(0.2, true));
  check("new radius");
  ZelMathPlane horizontal;
  ASSERT_EQ(0, f->SetSymPlane(&horizontal));
  f->GetBoxes();
  check("symmetric");
  FillFunction(*f, RandomData(rng, 120, 1, 0.9, false, true));
  check("refilled");
  f->Solution(7) = ZelMathVector(40.0, -3.0, 2.0);
  check("new coefficient");
}

}  // namespace
