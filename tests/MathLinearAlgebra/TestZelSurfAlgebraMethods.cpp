// Raw-array vector algebra: the vectorised element-wise operations against the plain loop, bit
// for bit, on separate and overlapping arrays; the three dot products; null arrays and n < 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ZelSurfAlgebraMethods.h"
#include "ZelTestSupport.h"

namespace {

using Algebra = ZelSurfAlgebraMethods;

std::uint64_t Bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Values over a wide range of magnitudes and signs, with zeros of both signs and subnormals, so
// that a lane that rounded, flushed or fused differently from the scalar loop would show.
std::vector<double> Values(ZelTestRng& rng, int n) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) {
    switch (rng.Int(0, 9)) {
      case 0:
        v[i] = (i % 2) ? 0.0 : -0.0;
        break;
      case 1:
        v[i] = rng.Uniform(-1, 1) * 1e-310;  // subnormal
        break;
      default:
        v[i] = rng.Uniform(-1, 1) * std::pow(10.0, rng.Int(-20, 20));
    }
  }
  return v;
}

// One element-wise operation: how the library is called on (x, y, n), and the plain loop.
struct ElementWiseOp {
  const char* name;
  std::function<int(const double*, double*, int)> call;
  std::function<void(const double*, double*, int)> loop;
};

const double kScale = -1.7364;

const std::vector<ElementWiseOp>& Ops() {
  static const std::vector<ElementWiseOp> ops = {
      {"AddScaledVector",
       [](const double* x, double* y, int n) { return Algebra::AddScaledVector(x, kScale, y, n); },
       [](const double* x, double* y, int n) {
         for (int i = 0; i < n; ++i) y[i] += kScale * x[i];
       }},
      {"AddVector", [](const double* x, double* y, int n) { return Algebra::AddVector(x, y, n); },
       [](const double* x, double* y, int n) {
         for (int i = 0; i < n; ++i) y[i] += x[i];
       }},
      {"SubstractVector",
       [](const double* x, double* y, int n) { return Algebra::SubstractVector(x, y, n); },
       [](const double* x, double* y, int n) {
         for (int i = 0; i < n; ++i) y[i] -= x[i];
       }},
      // One array: x is the array that is scaled, y is not used.
      {"ScaleVector",
       [](const double*, double* y, int n) { return Algebra::ScaleVector(y, kScale, n); },
       [](const double*, double* y, int n) {
         for (int i = 0; i < n; ++i) y[i] *= kScale;
       }},
  };
  return ops;
}

// Sizes that reach every mix of eight-, four- and one-element steps.
const int kSizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 20, 31, 64, 100, 1001};

void ExpectSameBits(const std::vector<double>& got, const std::vector<double>& want,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(Bits(got[i]), Bits(want[i]))
        << what << " element " << i << ": " << got[i] << " vs " << want[i];
}

class ElementWiseTest : public ::testing::TestWithParam<ElementWiseOp> {};

// Separate arrays, also starting off the 16-byte alignment (offset 1).
TEST_P(ElementWiseTest, SeparateArraysMatchThePlainLoopBitForBit) {
  const ElementWiseOp& op = GetParam();
  ZelTestRng rng;
  for (int n : kSizes) {
    for (int offset = 0; offset < 2; ++offset) {
      const std::vector<double> xs = Values(rng, n + offset);
      const std::vector<double> ys = Values(rng, n + offset);
      std::vector<double> got = ys;
      std::vector<double> want = ys;
      ASSERT_EQ(op.call(xs.data() + offset, got.data() + offset, n), 0);
      op.loop(xs.data() + offset, want.data() + offset, n);
      ExpectSameBits(got, want, std::string(op.name) + " n=" + std::to_string(n));
    }
  }
}

// x and y inside one buffer, y starting `shift` elements after x (negative: before). When they
// overlap, a later element reads an earlier result: only the loop in index order is right.
TEST_P(ElementWiseTest, OverlappingArraysMatchThePlainLoopInIndexOrder) {
  const ElementWiseOp& op = GetParam();
  ZelTestRng rng;
  const int shifts[] = {-9, -8, -5, -2, -1, 0, 1, 2, 3, 4, 7, 8, 9, 16};
  for (int n : {4, 8, 13, 16, 33}) {
    for (int shift : shifts) {
      const int pad = 16;
      const std::vector<double> buffer = Values(rng, n + 2 * pad);
      std::vector<double> got = buffer;
      std::vector<double> want = buffer;
      ASSERT_EQ(op.call(got.data() + pad, got.data() + pad + shift, n), 0);
      op.loop(want.data() + pad, want.data() + pad + shift, n);
      ExpectSameBits(
          got, want,
          std::string(op.name) + " n=" + std::to_string(n) + " shift=" + std::to_string(shift));
    }
  }
}

TEST_P(ElementWiseTest, NothingBelowOneElement) {
  const ElementWiseOp& op = GetParam();
  double x[2] = {1, 2};
  double y[2] = {3, 4};
  for (int n : {0, -1, -100}) {
    EXPECT_EQ(op.call(x, y, n), 0);
    EXPECT_EQ(y[0], 3.0);
    EXPECT_EQ(y[1], 4.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, ElementWiseTest, ::testing::ValuesIn(Ops()),
                         [](const ::testing::TestParamInfo<ElementWiseOp>& info) {
                           return info.param.name;
                         });

TEST(SurfAlgebra, ElementWiseOperationsOnKnownValues) {
  const double x[5] = {1, 2, 3, 4, 5};
  double y[5] = {10, 20, 30, 40, 50};
  ASSERT_EQ(Algebra::AddScaledVector(x, 2.0, y, 5), 0);
  EXPECT_EQ(std::vector<double>(y, y + 5), (std::vector<double>{12, 24, 36, 48, 60}));
  ASSERT_EQ(Algebra::SubstractVector(x, y, 5), 0);
  EXPECT_EQ(std::vector<double>(y, y + 5), (std::vector<double>{11, 22, 33, 44, 55}));
  ASSERT_EQ(Algebra::AddVector(x, y, 5), 0);
  EXPECT_EQ(std::vector<double>(y, y + 5), (std::vector<double>{12, 24, 36, 48, 60}));
  ASSERT_EQ(Algebra::ScaleVector(y, 0.5, 5), 0);
  EXPECT_EQ(std::vector<double>(y, y + 5), (std::vector<double>{6, 12, 18, 24, 30}));
}

// ---- null arrays -----------------------------------------------------------------------------

struct NullCase {
  const char* name;
  std::function<int()> call;
};

class NullArrayTest : public ZelTraceTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullArrayTest, ReportsCodeOneWithTheSourceFile) {
  EXPECT_EQ(GetParam().call(), 1);
  EXPECT_TRUE(
      _Trace.Contains("*** ERROR : ( 1 ) Ptr null found in "
                      "MathLinearAlgebra.m\\src\\ZelSurfAlgebraMethods at line"))
      << _Trace.Text();
}

double gArray[4] = {1, 2, 3, 4};
double gResult = 0.0;

INSTANTIATE_TEST_SUITE_P(
    Ops, NullArrayTest,
    ::testing::Values(
        NullCase{"AddScaledX", [] { return Algebra::AddScaledVector(nullptr, 1.0, gArray, 4); }},
        NullCase{"AddScaledY", [] { return Algebra::AddScaledVector(gArray, 1.0, nullptr, 4); }},
        NullCase{"AddX", [] { return Algebra::AddVector(nullptr, gArray, 4); }},
        NullCase{"AddY", [] { return Algebra::AddVector(gArray, nullptr, 0); }},
        NullCase{"SubstractX", [] { return Algebra::SubstractVector(nullptr, gArray, 4); }},
        NullCase{"SubstractY", [] { return Algebra::SubstractVector(gArray, nullptr, 4); }},
        NullCase{"Scale", [] { return Algebra::ScaleVector(nullptr, 2.0, 4); }},
        NullCase{"DotX", [] { return Algebra::VectorDotProduct(nullptr, gArray, 4, gResult); }},
        NullCase{"DotY", [] { return Algebra::VectorDotProduct(gArray, nullptr, 4, gResult); }},
        NullCase{"Dot2X", [] { return Algebra::VectorDotProduct2(nullptr, gArray, 4, gResult); }},
        NullCase{"Dot2Y", [] { return Algebra::VectorDotProduct2(gArray, nullptr, 4, gResult); }},
        NullCase{"NormalisedX",
                 [] { return Algebra::VectorDotProductNormalised(nullptr, gArray, 4, gResult); }},
        NullCase{"NormalisedY",
                 [] { return Algebra::VectorDotProductNormalised(gArray, nullptr, 4, gResult); }}),
    [](const ::testing::TestParamInfo<NullCase>& info) { return info.param.name; });

// ---- dot products ----------------------------------------------------------------------------

using DotFunction = int (*)(const double*, const double*, int, double&);

TEST(SurfAlgebra, DotProductsGiveZeroBelowOneElement) {
  const double x[1] = {3};
  for (DotFunction dot : {&Algebra::VectorDotProduct, &Algebra::VectorDotProduct2,
                          &Algebra::VectorDotProductNormalised}) {
    double r = 42.0;
    EXPECT_EQ(dot(x, x, 0, r), 0);
    EXPECT_EQ(r, 0.0);
    r = 42.0;
    EXPECT_EQ(dot(x, x, -3, r), 0);
    EXPECT_EQ(r, 0.0);
  }
}

// The plain dot product is the running sum in index order, bit for bit.
TEST(SurfAlgebra, PlainDotProductIsTheRunningSumInIndexOrder) {
  ZelTestRng rng;
  for (int n : kSizes) {
    const std::vector<double> x = Values(rng, n);
    const std::vector<double> y = Values(rng, n);
    double want = 0.0;
    for (int i = 0; i < n; ++i) want += x[i] * y[i];
    double r = 0.0;
    ASSERT_EQ(Algebra::VectorDotProduct(x.data(), y.data(), n, r), 0);
    EXPECT_EQ(Bits(r), Bits(want)) << n;
  }
}

TEST(SurfAlgebra, CompensatedSumKeepsTheSmallTerms) {
  std::vector<double> x(11, 1e-16);
  x[0] = 1.0;
  const std::vector<double> ones(11, 1.0);
  double plain = 0.0;
  double compensated = 0.0;
  ASSERT_EQ(Algebra::VectorDotProduct(x.data(), ones.data(), 11, plain), 0);
  ASSERT_EQ(Algebra::VectorDotProduct2(x.data(), ones.data(), 11, compensated), 0);
  EXPECT_EQ(plain, 1.0);
  // 1 + 1e-15, to the nearest double.
  EXPECT_EQ(compensated, 1.0 + 1e-15);
  char text[32];
  std::snprintf(text, sizeof text, "%.16g", compensated);
  EXPECT_STREQ(text, "1.000000000000001");
}

// Random sums against an extended-precision oracle (a compensated long double sum of the same
// double products): compensated summation stays within its bound, 2 eps times the sum of the
// magnitudes plus the final rounding (with margin for the scaling of the normalised one), whatever
// the size.
TEST(SurfAlgebra, CompensatedDotProductsAgainstExtendedPrecision) {
  ZelTestRng rng;
  for (int n : {10, 100, 1000, 5000}) {
    std::vector<double> x(n);
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i) {
      x[i] = rng.Uniform(-1, 1) * std::pow(10.0, rng.Int(-8, 8));
      y[i] = rng.Uniform(0.5, 1.5);
    }
    long double exact = 0.0L;
    long double carry = 0.0L;
    long double magnitude = 0.0L;
    for (int i = 0; i < n; ++i) {
      const long double term = x[i] * y[i];
      const long double t = exact + term;
      carry += std::fabs(exact) >= std::fabs(term) ? (exact - t) + term : (term - t) + exact;
      exact = t;
      magnitude += std::fabs(term);
    }
    exact += carry;
    double r2 = 0.0;
    double rn = 0.0;
    ASSERT_EQ(Algebra::VectorDotProduct2(x.data(), y.data(), n, r2), 0);
    ASSERT_EQ(Algebra::VectorDotProductNormalised(x.data(), y.data(), n, rn), 0);
    const double eps = std::numeric_limits<double>::epsilon();
    // The normalised product rounds each scaled term once more and scales back at the end.
    const double tolerance =
        static_cast<double>(4.0L * eps * magnitude + 3.0L * eps * std::fabs(exact));
    EXPECT_LE(static_cast<double>(std::fabs(r2 - exact)), tolerance) << n;
    EXPECT_LE(static_cast<double>(std::fabs(rn - exact)), tolerance) << n;
  }
}

struct NormalisedCase {
  const char* name;
  std::vector<double> x;
  std::vector<double> y;
  double expected;
};

class NormalisedDotTest : public ::testing::TestWithParam<NormalisedCase> {};

// The result is the dot product itself, not the cosine.
TEST_P(NormalisedDotTest, GivesTheDotProduct) {
  const NormalisedCase& c = GetParam();
  double r = -1.0;
  ASSERT_EQ(
      Algebra::VectorDotProductNormalised(c.x.data(), c.y.data(), static_cast<int>(c.x.size()), r),
      0);
  EXPECT_TRUE(ZelNear(r, c.expected, 1e-15, 1e-300)) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalisedDotTest,
    ::testing::Values(NormalisedCase{"ThreeFour", {3, 4}, {3, 4}, 25.0},
                      NormalisedCase{"Orthogonal", {1, 0, 0}, {0, 5, 0}, 0.0},
                      NormalisedCase{"Opposite", {1, 2, 2}, {-2, -4, -4}, -18.0},
                      // A zero vector: its norm is raised to the resolution, no division by 0.
                      NormalisedCase{"ZeroVector", {0, 0, 0}, {1, 2, 3}, 0.0},
                      NormalisedCase{"BothZero", {0, 0}, {0, 0}, 0.0},
                      // Large values: the scaled terms stay near unit size.
                      NormalisedCase{"Large", {1e150, 2e150}, {3e150, 4e150}, 1.1e301},
                      NormalisedCase{"Small", {1e-5, 2e-5}, {3e-5, 4e-5}, 1.1e-9}),
    [](const ::testing::TestParamInfo<NormalisedCase>& info) { return info.param.name; });

}  // namespace
