// The vectorised direct sums of the built-in kernel against the scalar sums (the process-wide
// switch), against a sum of the scalar kernel terms source by source in long double, and
// against finite differences of the next lower order; and the source copy they read, which
// every change of the sources or coefficients must replace.
#include <string>

#include "TestZelMathMarshFunctionSupport.h"
#include "TestZelMathMarshSimdSwitch.h"
#include "ZelMathMarshSimdSums.h"

namespace {

struct SimdCase {
  const char* name;
  int order;          // polynomial order m, built-in exponent k = m
  double c;           // multiquadric parameter
  bool derivatives;   // sources of derivative order 0 or 1
  int nbSources;      // not a multiple of the lane count: the padding is exercised
};

const SimdCase kSimdCases[] = {
    {"m1_r_inverse", 1, 0.0, false, 203},
    {"m2_minus_r", 2, 0.0, false, 203},
    {"m3_r_cubed", 3, 0.0, false, 203},
    {"m4_r_fifth", 4, 0.0, false, 61},
    {"m2_multiquadric", 2, 0.3, false, 203},
    {"m2_derivative_sources", 2, 0.0, true, 150},
    {"m3_derivative_sources", 3, 0.0, true, 150},
    {"m1_few_sources", 1, 0.0, false, 5},
};

// Every derivative pattern of total order 0 .. 4, and one of order 5 (0 for every source).
std::vector<std::array<int, 3>> AllPatterns() {
  std::vector<std::array<int, 3>> out;
  for (int n = 0; n <= 5; ++n)
    for (int a = n; a >= 0; --a)
      for (int b = n - a; b >= 0; --b) {
        out.push_back({a, b, n - a - b});
        if (n == 5) return out;
      }
  return out;
}

class ZelMathMarshFunctionSimd : public ::testing::TestWithParam<SimdCase> {
 protected:
  void SetUp() override {
    const SimdCase& sc = GetParam();
    ZelTestRng rng;
    _Data = RandomData(rng, sc.nbSources, sc.order, 1.0, sc.derivatives);
    _Data.Centre = ZelMathVector(0.3, -0.2, 0.1);
    _Data.Scale = 1.3;
    FillFunction(_F, _Data);
    if (sc.c > 0.0) {
      ASSERT_EQ(0, _F.SetMultiQuadC(sc.c));
    }
    // Points inside the cloud, and one on a source of order 0 (its term is 0 on both paths).
    for (int p = 0; p < 6; ++p) _Points.push_back(World(RandomVector(rng, -0.9, 0.9)));
    for (int i = 0; i < _Data.NbSources(); ++i)
      if (_Data.Der(i) == std::array<short, 3>{0, 0, 0}) {
        _Points.push_back(World(_Data.Sources[i]));
        break;
      }
  }

  ZelMathVector World(const ZelMathVector& u) const { return u * (1.0 / _Data.Scale) + _Data.Centre; }

  // The radial sum of pattern d at x, source by source in long double with the scalar kernel
  // terms, and the sum of the absolute terms (world scaling applied to both).
  void Oracle(const ZelMathVector& x, const std::array<int, 3>& d, double sum[3],
              double& absSum) const {
    const ZelMathVector u = Normalised(_Data, x);
    long double s[3] = {0, 0, 0}, a = 0;
    for (int i = 0; i < _Data.NbSources(); ++i) {
      const std::array<short, 3> o = _Data.Der(i);
      const short g[3] = {static_cast<short>(o[0] + d[0]), static_cast<short>(o[1] + d[1]),
                          static_cast<short>(o[2] + d[2])};
      const double t = _F.QuickExternSolEm(u - _Data.Sources[i], g);
      for (int c = 0; c < 3; ++c) {
        s[c] += static_cast<long double>(_Data.Coefficients[i][c]) * t;
        a += std::fabs(_Data.Coefficients[i][c] * t);
      }
    }
    const double f = _F.GetScalePowers()[d[0] + d[1] + d[2] <= 7 ? d[0] + d[1] + d[2] : 0];
    for (int c = 0; c < 3; ++c) sum[c] = static_cast<double>(s[c]) * f;
    absSum = static_cast<double>(a) * f;
  }

  ZelTraceCapture _Trace;
  ZelFunctionData _Data;
  ZelRefPtr<ZelMathMarshFunctionImp> _Held = ZelNewFunction();
  ZelMathMarshFunctionImp& _F = *_Held;
  std::vector<ZelMathVector> _Points;
};

void PrintTo(const SimdCase& c, std::ostream* os) { *os << c.name; }

std::string PatternName(const std::array<int, 3>& d) {
  return "(" + std::to_string(d[0]) + "," + std::to_string(d[1]) + "," + std::to_string(d[2]) + ")";
}

// Documented bound of the vectorised sums: within 1e-14 of the sum of the absolute terms.
constexpr double kBound = 1e-14;

TEST_P(ZelMathMarshFunctionSimd, EveryPatternMatchesTheScalarSumAndTheTermByTermSum) {
  _F.SetRadialPartOnly(true);
  for (const std::array<int, 3>& d : AllPatterns()) {
    for (const ZelMathVector& x : _Points) {
      ZelMathVector simd, scalar;
      {
        SimdSwitch on(true);
        ASSERT_EQ(0, _F.EvaluateDerivative(x, d[0], d[1], d[2], simd));
      }
      {
        SimdSwitch off(false);
        ASSERT_EQ(0, _F.EvaluateDerivative(x, d[0], d[1], d[2], scalar));
      }
      double oracle[3], absSum;
      Oracle(x, d, oracle, absSum);
      const double tol = kBound * absSum + 1e-300;
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(scalar[c], simd[c], tol) << PatternName(d) << " component " << c;
        EXPECT_NEAR(oracle[c], simd[c], tol) << PatternName(d) << " component " << c;
      }
    }
  }
}

// Several requests in one call take the batched sums (value and gradient; up to order 4 with
// the powers of rho chained from the highest order): each equals its single call within the
// bound, and the scalar batch.
TEST_P(ZelMathMarshFunctionSimd, BatchedRequestsMatchSingleCallsAndTheScalarBatch) {
  const std::vector<std::vector<std::array<int, 3>>> batches = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {{0, 0, 1}, {1, 0, 0}},
      {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {0, 0, 2}, {0, 1, 1}, {1, 0, 1}},
      {{1, 0, 0}, {2, 1, 0}, {4, 0, 0}, {0, 2, 2}, {1, 1, 2}, {5, 0, 0}},
  };
  for (const auto& batch : batches) {
    const int count = static_cast<int>(batch.size());
    int dx[6], dy[6], dz[6];
    for (int k = 0; k < count; ++k) {
      dx[k] = batch[k][0];
      dy[k] = batch[k][1];
      dz[k] = batch[k][2];
    }
    for (const ZelMathVector& x : _Points) {
      ZelMathVector simd[6], scalar[6];
      {
        SimdSwitch on(true);
        ASSERT_EQ(0, _F.EvaluateDerivatives(x, count, dx, dy, dz, simd));
      }
      {
        SimdSwitch off(false);
        ASSERT_EQ(0, _F.EvaluateDerivatives(x, count, dx, dy, dz, scalar));
      }
      for (int k = 0; k < count; ++k) {
        ZelMathVector single;
        ASSERT_EQ(0, _F.EvaluateDerivative(x, dx[k], dy[k], dz[k], single));
        double oracle[3], absSum;
        Oracle(x, batch[k], oracle, absSum);
        // The polynomial part is added alike on both paths; its size joins the bound.
        const double tol = kBound * (absSum + scalar[k].GetNorm()) + 1e-300;
        for (int c = 0; c < 3; ++c) {
          EXPECT_NEAR(scalar[k][c], simd[k][c], tol) << PatternName(batch[k]) << " in a batch";
          EXPECT_NEAR(single[c], simd[k][c], tol) << PatternName(batch[k]) << " in a batch";
        }
      }
    }
  }
}

// Each derivative of the vectorised sum is the central difference of the one below it (a
// check of the pattern formulas that does not go through the scalar terms).
TEST_P(ZelMathMarshFunctionSimd, DerivativesAreFiniteDifferencesOfTheOrderBelow) {
  SimdSwitch on(true);
  const double h = 2e-5;
  ZelTestRng rng(99);
  int checked = 0;
  for (int p = 0; p < 400 && checked < 3; ++p) {
    const ZelMathVector u = RandomVector(rng, -0.9, 0.9);
    bool far = true;
    for (const ZelMathVector& s : _Data.Sources) far = far && (u - s).GetNorm() > 0.25;
    if (!far) continue;
    ++checked;
    const ZelMathVector x = World(u);
    for (const std::array<int, 3>& d : AllPatterns()) {
      const int n = d[0] + d[1] + d[2];
      // A source of order 1 adds one to the kernel order, whose terms stop at 4.
      if (n == 0 || n > (GetParam().derivatives ? 3 : 4)) continue;
      const int axis = d[0] > 0 ? 0 : (d[1] > 0 ? 1 : 2);
      std::array<int, 3> below = d;
      --below[axis];
      ZelMathVector step(0, 0, 0);
      step[axis] = h;
      ZelMathVector plus, minus, exact;
      ASSERT_EQ(0, _F.EvaluateDerivative(x + step, below[0], below[1], below[2], plus));
      ASSERT_EQ(0, _F.EvaluateDerivative(x - step, below[0], below[1], below[2], minus));
      ASSERT_EQ(0, _F.EvaluateDerivative(x, d[0], d[1], d[2], exact));
      const ZelMathVector fd = (plus - minus) * (1.0 / (2.0 * h));
      // Truncation h^2 f''' / 6 and rounding eps |f| / h, both far below the 1e-6 relative.
      const double scale = std::fmax(1.0, exact.GetNorm());
      ExpectVectorNear(exact, fd, 1e-6 * (1.0 + (plus.GetNorm() + minus.GetNorm()) / scale),
                       PatternName(d).c_str());
    }
  }
  EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ZelMathMarshFunctionSimd, ::testing::ValuesIn(kSimdCases),
                         [](const ::testing::TestParamInfo<SimdCase>& info) {
                           return std::string(info.param.name);
                         });

// The source copy follows the sources: new coefficients through Solution, new positions and
// orders through Points and Derx, and new arrays give the new function's values, not the old.
TEST(ZelMathMarshFunctionSimdSources, ChangedSourcesAreNotReadFromAStaleCopy) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelFunctionData data = RandomData(rng, 40, 2, 1.0);
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  const ZelMathVector x(0.2, 0.1, -0.3);
  const int d[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 2}, {1, 1, 1}};
  auto check = [&](const char* what) {
    for (const auto& o : d) {
      ZelMathVector simd, scalar;
      ASSERT_EQ(0, f->EvaluateDerivative(x, o[0], o[1], o[2], simd));
      {
        SimdSwitch off(false);
        ASSERT_EQ(0, f->EvaluateDerivative(x, o[0], o[1], o[2], scalar));
      }
      ExpectVectorNear(scalar, simd, 1e-13, what);
    }
  };
  SimdSwitch on(true);
  check("first");
  f->Solution(3) = ZelMathVector(50.0, -20.0, 7.0);
  check("new coefficient");
  f->Points(5) = ZelMathVector(0.25, 0.1, -0.3);
  check("new position");
  f->Derx(7) = 1;
  check("new derivative order");
  // New arrays of another size.
  ZelFunctionData other = RandomData(rng, 77, 3, 0.8);
  FillFunction(*f, other);
  check("refilled");
  // A copy evaluates as the original, from its own copy.
  const auto copy = ZelNewFunction(*f);
  for (const auto& o : d) {
    ZelMathVector a, b;
    ASSERT_EQ(0, f->EvaluateDerivative(x, o[0], o[1], o[2], a));
    ASSERT_EQ(0, copy->EvaluateDerivative(x, o[0], o[1], o[2], b));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(a[c], b[c]);
  }
}

// No sources at all, and sources that all carry a derivative order: nothing to vectorise.
TEST(ZelMathMarshFunctionSimdSources, EmptyAndAllDerivativeSources) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  SimdSwitch on(true);
  for (const int n : {0, 9}) {
    ZelFunctionData data = RandomData(rng, n, 2, 1.0, true);
    for (auto& o : data.Ders) o = {0, 1, 0};
    const auto f = ZelNewFunction();
    FillFunction(*f, data);
    const ZelMathVector x(0.1, 0.2, 0.3);
    ZelMathVector simd, scalar;
    ASSERT_EQ(0, f->EvaluateDerivative(x, 0, 0, 1, simd));
    {
      SimdSwitch off(false);
      ASSERT_EQ(0, f->EvaluateDerivative(x, 0, 0, 1, scalar));
    }
    for (int c = 0; c < 3; ++c) EXPECT_EQ(scalar[c], simd[c]) << n;
  }
}

TEST(ZelMathMarshFunctionSimdSources, TheDispatchNamesItsInstructionSet) {
  const std::string name = ZelMathMarshSimdTargetName();
  EXPECT_FALSE(name.empty());
  std::cout << "vectorised sums run on " << name << "\n";
}

}  // namespace
