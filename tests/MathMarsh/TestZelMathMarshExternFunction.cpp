// Radial kernels: Wu and Wendland kernels (tables, evaluation, widening, radius, copies), the
// asymptotic kernel (coefficients, continuity at rho = 1, far-field form) and the derivatives in
// s = rho^2. Radial derivatives are checked against central differences of the order below and
// against an independent expansion of (1 - t)^e P(t).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

// One reference held by the test (the holder's AddRef), released at the end of the scope:
// the kernel goes then, the element too (it goes only at exactly 0).
using KernelPtr = ZelRefPtr<ZelMathMarshExternFunction>;

// Reports quote these paths as they stand, backslashes included and without an extension, so the
// checks below append them to the message text and compare the whole string.
const char* const kWuFile = "MathMarsh.m\\src\\ZelMathMarshExternWuFunction";
const char* const kAsymptoticFile = "MathMarsh.m\\src\\ZelMathMarshExternAsymptoticFunction";
const char* const kFunctionFile = "MathMarsh.m\\src\\ZelMathMarshExternFunction";

// The result points into the kernel that the holder keeps, so it is used only while that holder is
// in scope. It is null for a kernel of another class.
ZelMathMarshExternWuFunction* AsWu(const KernelPtr& kernel) {
  return ZelMathMarshExternWuFunction::DownCast(kernel.Get());
}

// ---- independent model of (1 - t)^e P(t) -------------------------------------------------

// Coefficients of the j-th derivative of the polynomial c (lowest degree first).
std::vector<double> Differentiate(std::vector<double> c, int j) {
  // Each pass replaces c by its first derivative: {1, 5, 9, 5, 1} becomes {5, 18, 15, 4} after one
  // pass and {18, 30, 12} after two.
  for (int n = 0; n < j; ++n) {
    // A constant differentiates to an empty list, which PolyValue sums to 0. Leaving here also
    // keeps the unsigned c.size() - 1 from wrapping on an empty list.
    if (c.size() <= 1) return {};
    std::vector<double> d(c.size() - 1);
    for (std::size_t i = 0; i + 1 < c.size(); ++i) d[i] = (i + 1) * c[i + 1];
    c = d;
  }
  return c;
}

// The sum stops at the shorter of highestDegree and the list, so a degree past the end is harmless
// and -1, which an empty list produces in ModelKernel, gives 0.
double PolyValue(const std::vector<double>& c, int highestDegree, double t) {
  double value = 0.0;
  for (int i = 0; i <= highestDegree && i < static_cast<int>(c.size()); ++i)
    value += c[i] * std::pow(t, i);
  return value;
}

// d^j/dt^j (1 - t)^e = (-1)^j e!/(e - j)! (1 - t)^(e - j), 0 for t >= 1.
double PowerFactorDerivative(int e, int j, double t) {
  // The cut makes the support compact: past t = 1 the power of a negative base would not vanish by
  // itself.
  if (t >= 1.0) return 0.0;
  double falling = 1.0;
  // The falling factorial e (e - 1) ... (e - j + 1); for e = 5 and j = 2 it is 20, the sign is
  // positive and the remaining power is 3.
  for (int i = 0; i < j; ++i) falling *= (e - i);
  return (j % 2 ? -1.0 : 1.0) * falling * std::pow(1.0 - t, e - j);
}

// phi^(k)(rho) of M (1 - t)^e P(t), t = rho / R. With `truncateTo` >= 0 the derivative
// polynomials P^(j), j >= 1, keep only their terms up to that degree.
double ModelKernel(const std::vector<double>& c, int e, double R, double M, double rho, int k,
                   int truncateTo = -1) {
  // Rows of Pascal's triangle for the product rule. They end at order 4, so k must stay in 0 .. 4
  // or the lookup leaves the table.
  static const double kBinomial[5][5] = {
      {1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 2, 1, 0, 0}, {1, 3, 3, 1, 0}, {1, 4, 6, 4, 1}};
  const double t = rho / R;
  double sum = 0.0;
  for (int j = 0; j <= k; ++j) {
    const std::vector<double> d = Differentiate(c, j);
    // The value table (j = 0) is never shortened, only the derivative tables are. An empty
    // derivative gives degree -1 and so contributes nothing.
    const int degree = (j >= 1 && truncateTo >= 0) ? truncateTo : static_cast<int>(d.size()) - 1;
    // Product rule: j derivatives fall on P and the other k - j on the power factor.
    sum += kBinomial[k][j] * PolyValue(d, degree, t) * PowerFactorDerivative(e, k - j, t);
  }
  // The sum is in powers of t; since t = rho / R, each derivative taken in rho brings one more
  // factor 1 / R.
  return M * sum / std::pow(R, k);
}

// l and k are the arguments of the creation call; e and c are the exponent and the coefficients,
// lowest degree first, that the kernel is expected to hold for them.
struct WuCase {
  short l;
  short k;
  int e;
  std::vector<double> c;
};

// These coefficients are written out here and not read from the kernel, which keeps the model
// independent of the tables it checks.
const std::vector<WuCase> kWuCases = {
    {2, 0, 5, {1, 5, 9, 5, 1}},
    {3, 0, 7, {5, 35, 101, 147, 101, 35, 5}},
    {3, 1, 6, {6, 36, 82, 72, 30, 5}},
    {3, 2, 5, {8, 40, 48, 25, 5}},
};

// GoogleTest picks this overload up for its messages; without it a failing case would be shown as
// raw bytes.
void PrintTo(const WuCase& c, std::ostream* os) {
  *os << "Wu(" << c.l << ", " << c.k << ")";
}

// The trace fixture is already a test class, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class WuTableTest : public ZelTraceTest, public ::testing::WithParamInterface<WuCase> {};

TEST_P(WuTableTest, EveryOrderMatchesTheExpandedProduct) {
  const WuCase& wu = GetParam();
  // A radius other than 1 makes a missing or doubled 1 / R^k factor visible.
  const double R = 1.7;
  KernelPtr kernel(CreateZelMathMarshWuFunction(wu.l, R, wu.k));
  ASSERT_NE(kernel, nullptr);
  ZelMathMarshExternWuFunction* w = AsWu(kernel);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->GetExponent(), wu.e);
  EXPECT_EQ(w->GetDegree(), static_cast<short>(wu.c.size() - 1));
  // The last two values lie on the edge of the support and beyond it, where the model is exactly 0
  // and the kernel has to agree at all five orders.
  for (double t : {0.0, 0.13, 0.5, 0.77, 0.99, 1.0, 1.3})
    for (int k = 0; k <= 4; ++k)
      EXPECT_TRUE(ZelNear(kernel->Evaluate(t * R, k), ModelKernel(wu.c, wu.e, R, 1.0, t * R, k),
                          1e-11, 1e-11))
          << "t = " << t << " k = " << k;
  // Evaluating past the support is ordinary use, so it must leave no report behind.
  EXPECT_EQ(_Trace.Text(), "");
}

// The legacy evaluation of code level 0 sums every derivative table only up to degree
// deg - min(k, deg); the value itself is unchanged.
TEST_P(WuTableTest, CodeLevelZeroTruncatesTheDerivativeTables) {
  const WuCase& wu = GetParam();
  const double R = 1.3;
  KernelPtr kernel(CreateZelMathMarshWuFunction(wu.l, R, wu.k));
  kernel->SetCodeLevel(0);
  const int degree = static_cast<int>(wu.c.size()) - 1;
  for (double t : {0.21, 0.64})
    for (int k = 0; k <= 4; ++k) {
      // The cut depends on the order k asked for, not on the j of the single term. For degree 4
      // and k = 3 it is 1, so P', of degree 3, loses its t^2 and t^3 terms.
      const int truncateTo = degree - std::min(k, degree);
      EXPECT_TRUE(ZelNear(kernel->Evaluate(t * R, k),
                          ModelKernel(wu.c, wu.e, R, 1.0, t * R, k, truncateTo), 1e-11, 1e-11))
          << "t = " << t << " k = " << k;
    }
  // Back at level 1 the full tables are used again.
  kernel->SetCodeLevel(1);
  // The same kernel is used again on purpose: a shortened table left over from level 0 would show
  // here. The third order is sensitive to it, whereas the value would not be.
  EXPECT_TRUE(ZelNear(kernel->Evaluate(0.3, 3), ModelKernel(wu.c, wu.e, R, 1.0, 0.3, 3), 1e-11));
}

INSTANTIATE_TEST_SUITE_P(Pairs, WuTableTest, ::testing::ValuesIn(kWuCases));

// ---- finite differences for every family ---------------------------------------------------

struct KernelFamily {
  // Also the suffix of the generated test names, so it has to be unique and made of letters and
  // digits.
  std::string name;
  // A factory and not a kernel: the parameter list is shared by several tests, and each of them
  // builds and releases its own instance.
  std::function<ZelMathMarshExternFunction*()> make;
  // The highest order compared with differences. An order that the kernel only reports as
  // unsupported must stay above it.
  int maxOrder;
  std::vector<double> rhos;  // away from the points where the kernel is not smooth
};

void PrintTo(const KernelFamily& f, std::ostream* os) {
  *os << f.name;
}

std::string FamilyName(const ::testing::TestParamInfo<KernelFamily>& info) {
  return info.param.name;
}

// A piecewise element of degree 6 on [0, 0.5, 1.2, 2], pieces shifted off their knots.
ZelMathMarshExternFunction* MakeElement() {
  // Degree 6 and three pieces; the knots, coefficients and shifts are then filled in place through
  // pointers into the element.
  ZelMathMarshExternSolElem* element = CreateZelMathMarshExternSolElemPWP(6, 3, 2);
  double* knots = GetKnotsZelMathMarshExternSolElemPWP(element);
  double* coefs = GetCoefPolZelMathMarshExternSolElemPWP(element);
  double* shifts = GetShiftPolZelMathMarshExternSolElemPWP(element);
  const double k[] = {0.0, 0.5, 1.2, 2.0};
  // Three pieces need four knots, the outer two being the ends of the element.
  for (int i = 0; i < 4; ++i) knots[i] = k[i];
  for (int l = 0; l < 3; ++l) {
    shifts[l] = 0.1 + 0.4 * l;
    // Seven coefficients per piece, stored piece after piece: piece 2, degree 3 sits at index 17.
    // Nothing makes neighbouring pieces meet at a knot, so the distances tested for this family
    // must keep clear of the knots.
    for (int j = 0; j <= 6; ++j) coefs[l * 7 + j] = std::cos(1.0 + l + 0.7 * j) * (j + 1);
  }
  return element;
}

std::vector<KernelFamily> Families() {
  // All of them lie far enough inside (0, 1.5) for a difference step on either side to stay in the
  // support.
  const std::vector<double> inside = {0.05, 0.31, 0.62, 0.93, 1.24, 1.41};  // R = 1.5
  std::vector<KernelFamily> families;
  for (const WuCase& wu : kWuCases) {
    const short l = wu.l, k = wu.k;
    // l and k are captured by value because the lambda runs long after this loop has ended.
    families.push_back({"Wu" + std::to_string(l) + std::to_string(k),
                        [l, k] { return CreateZelMathMarshWuFunction(l, 1.5, k); }, 4, inside});
  }
  for (short d : {3, 5})
    for (short k : {1, 2})
      families.push_back({"Wendland" + std::to_string(d) + std::to_string(k),
                          [d, k] { return CreateZelMathMarshWedlandFunction(d, 1.5, k); }, 4,
                          inside});
  families.push_back({"WuWidened",
                      [] {
                        ZelMathMarshExternFunction* kernel =
                            CreateZelMathMarshWuFunction(3, 1.0, 2);
                        // With R0 = 1 and c = 0.6 the support grows to sqrt(1.36), about 1.166.
                        // The distance 1.1 in the list below is therefore covered only if the
                        // widening took effect.
                        ZelMathMarshExternWuFunction::DownCast(kernel)->SetMultiQuadC(0.6);
                        return kernel;
                      },
                      4,
                      {0.07, 0.4, 0.8, 1.1}});
  // This kernel reports orders above 2, hence the limit. The distances 0.98 and 1.02 stand on
  // either side of rho = 1, where its two pieces meet.
  families.push_back({"Asymptotic",
                      [] { return CreateZelMathMarshAsymptoticFunction(2.0); },
                      2,
                      {0.02, 0.3, 0.7, 0.98, 1.02, 1.6, 4.0}});
  // 2.4 lies past the last knot, so the element is also checked outside its pieces.
  families.push_back({"Element", MakeElement, 4, {0.05, 0.3, 0.7, 1.0, 1.5, 1.9, 2.4}});
  return families;
}

class KernelDerivativeTest : public ZelTraceTest,
                             public ::testing::WithParamInterface<KernelFamily> {};

// The orders form a chain: order 1 is checked against the value, order 2 against order 1, and so
// on. An error in the value itself is left to the tests that compare with known numbers.
TEST_P(KernelDerivativeTest, EachOrderIsTheCentralDifferenceOfTheOrderBelow) {
  KernelPtr kernel(GetParam().make());
  ASSERT_NE(kernel, nullptr);
  // A compromise: the error of a central difference falls with h^2 while rounding grows like 1 /
  // h. At 1e-5 both stay well under the 1e-6 tolerance.
  const double h = 1e-5;
  for (double rho : GetParam().rhos)
    for (int k = 1; k <= GetParam().maxOrder; ++k) {
      const double fd =
          (kernel->Evaluate(rho + h, k - 1) - kernel->Evaluate(rho - h, k - 1)) / (2.0 * h);
      EXPECT_TRUE(ZelNear(kernel->Evaluate(rho, k), fd, 1e-6, 1e-6))
          << "rho = " << rho << " k = " << k;
    }
  // The trace is searched for errors and not required to be empty, because the asymptotic kernel
  // writes its coefficients there when it is created.
  EXPECT_FALSE(_Trace.Contains("ERROR"));
}

// phi(sqrt(s)) differentiated in s, against central differences in s.
TEST_P(KernelDerivativeTest, RootSquareDerivativesMatchDifferencesInS) {
  KernelPtr kernel(GetParam().make());
  // Derivatives in s stop at order 3; a fourth is answered with a report.
  const int maxOrder = std::min(3, GetParam().maxOrder);
  for (double rho : GetParam().rhos) {
    if (rho < 0.2) continue;  // keep s - h well away from 0
    const double s = rho * rho;
    // The step follows the size of s, which runs from 0.09 to 16 here, so the relative step is the
    // same at short and long distances.
    const double h = 1e-5 * s;
    // s is a rounded square and its root may miss rho by the last bit, so the comparison allows a
    // few units in the last place.
    EXPECT_DOUBLE_EQ(kernel->EvaluateRootSquareDerivative(s, 0), kernel->Evaluate(rho, 0));
    for (int k = 1; k <= maxOrder; ++k) {
      const double fd = (kernel->EvaluateRootSquareDerivative(s + h, k - 1) -
                         kernel->EvaluateRootSquareDerivative(s - h, k - 1)) /
                        (2.0 * h);
      EXPECT_TRUE(ZelNear(kernel->EvaluateRootSquareDerivative(s, k), fd, 1e-6, 1e-6))
          << "rho = " << rho << " k = " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, KernelDerivativeTest, ::testing::ValuesIn(Families()),
                         FamilyName);

// An empty fixture: it only gives the tests without parameters the trace capture.
class ExternKernelTest : public ZelTraceTest {};

// ---- Wu and Wendland: documented values and reports ----------------------------------------

TEST_F(ExternKernelTest, Wu32OfRadiusTwoValuesAndSupport) {
  KernelPtr kernel(CreateZelMathMarshWuFunction(3, 2.0, 2));
  // At the centre the power factor is 1 and what remains is the constant term of P, 8.
  EXPECT_DOUBLE_EQ(kernel->Evaluate(0.0, 0), 8.0);
  // t = 0.5: 0.5^5 times 8 + 20 + 12 + 3.125 + 0.3125 = 43.4375, that is 1.357421875.
  EXPECT_DOUBLE_EQ(kernel->Evaluate(1.0, 0), 1.357421875);
  // The edge itself counts as outside, and the zeros are exact, not merely small.
  for (double rho : {2.0, 2.5, 40.0})
    for (int k = 0; k <= 4; ++k) EXPECT_EQ(kernel->Evaluate(rho, k), 0.0) << rho << " " << k;
  EXPECT_DOUBLE_EQ(kernel->GetRadius(), 2.0);
  EXPECT_DOUBLE_EQ(kernel->GetR2Max(), 4.0);
  EXPECT_EQ(_Trace.Text(), "");
}

TEST_F(ExternKernelTest, WendlandThreeDimensionalValues) {
  KernelPtr k1(CreateZelMathMarshWedlandFunction(3, 1.0, 1));
  // (1 - 0.5)^4 (1 + 4 * 0.5) = 0.0625 * 3.
  EXPECT_DOUBLE_EQ(k1->Evaluate(0.5, 0), 0.1875);
  // The slope at the centre is -4 + 4: the two product rule terms cancel, which in floating point
  // may leave a rounding remainder.
  EXPECT_NEAR(k1->Evaluate(0.0, 1), 0.0, 1e-15);
  KernelPtr k2(CreateZelMathMarshWedlandFunction(3, 1.0, 2));
  const double t = 0.4;
  EXPECT_NEAR(k2->Evaluate(t, 0), std::pow(1 - t, 6) * (1 + 6 * t + 35 * t * t / 3), 1e-15);
  // The array belongs to k2 and is read lowest degree first, so c[2] is the coefficient of t^2.
  const double* c = AsWu(k2)->GetPolynomialCoefficients();
  ASSERT_NE(c, nullptr);
  EXPECT_DOUBLE_EQ(c[2], 35.0 / 3.0);
  // Even dimensions round d/2 toward zero: d = 2 and d = 3 give the same kernel.
  KernelPtr k2d(CreateZelMathMarshWedlandFunction(2, 1.0, 2));
  EXPECT_DOUBLE_EQ(k2d->Evaluate(t, 0), k2->Evaluate(t, 0));
}

TEST_F(ExternKernelTest, WendlandWithExponentOutsideFourToElevenReports) {
  // The smoothness 0 is accepted at creation and the exponent is kept; it is the first evaluation
  // inside the support that reports.
  KernelPtr kernel(CreateZelMathMarshWedlandFunction(3, 1.0, 0));  // e = 2
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(AsWu(kernel)->GetExponent(), 2);
  EXPECT_EQ(_Trace.Text(), "");
  EXPECT_EQ(kernel->Evaluate(0.5, 0), 0.0);
  EXPECT_TRUE(_Trace.Contains("****ERROR: Case NOT Implemented !! rc = 1 in file :" +
                              std::string(kWuFile)));
  // Beyond the support the factor is 0 and nothing is reported.
  _Trace.Take();
  // The trace has just been emptied, so the check that follows sees only what this call writes.
  EXPECT_EQ(kernel->Evaluate(1.5, 0), 0.0);
  EXPECT_EQ(_Trace.Text(), "");
}

// first is l for a Wu kernel and d for a Wendland one; the flag decides which creation function
// receives the pair.
struct UnsupportedCase {
  short first;
  short k;
  bool wendland;
};

void PrintTo(const UnsupportedCase& c, std::ostream* os) {
  *os << (c.wendland ? "Wendland(" : "Wu(") << c.first << ", " << c.k << ")";
}

class UnsupportedKernelTest : public ZelTraceTest,
                              public ::testing::WithParamInterface<UnsupportedCase> {};

// Creation does not fail with null here: it reports and hands back a kernel without coefficients,
// which every later call has to cope with.
TEST_P(UnsupportedKernelTest, ReportsAndEvaluatesToZero) {
  const UnsupportedCase& c = GetParam();
  KernelPtr kernel(c.wendland ? CreateZelMathMarshWedlandFunction(c.first, 1.0, c.k)
                              : CreateZelMathMarshWuFunction(c.first, 1.0, c.k));
  ASSERT_NE(kernel, nullptr);
  // The wording is the same for a negative k and for a Wu pair without a table, such as (1, 0), so
  // the text alone does not tell which argument was refused.
  EXPECT_TRUE(_Trace.Contains("****ERROR: case not implemented with k>2 rc = 33 in file :" +
                              std::string(kWuFile)));
  EXPECT_EQ(AsWu(kernel)->GetPolynomialCoefficients(), nullptr);
  // Drops the creation report, so the null pointer message expected below must come from the
  // evaluations.
  _Trace.Take();
  for (int k = 0; k <= 4; ++k) EXPECT_EQ(kernel->Evaluate(0.3, k), 0.0);
  EXPECT_TRUE(_Trace.Contains("*** ERROR : ( 666 ) Ptr null found in " + std::string(kWuFile)));
  // A copy and a widening stay harmless.
  KernelPtr copy(kernel->Clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Evaluate(0.3, 0), 0.0);
  // The return code is 0 even though the widening is refused; only the trace and the unchanged
  // radius tell a caller so.
  EXPECT_EQ(AsWu(kernel)->SetMultiQuadC(0.5), 0);
  EXPECT_TRUE(_Trace.Contains("Wrong parameters rc = 1"));
  EXPECT_DOUBLE_EQ(kernel->GetRadius(), 1.0);
}

// Both kinds are tried with k just above and just below the range 0 .. 2. The other Wu pairs have
// k in range but no table for that combination.
INSTANTIATE_TEST_SUITE_P(
    Pairs, UnsupportedKernelTest,
    ::testing::Values(UnsupportedCase{1, 0, false}, UnsupportedCase{2, 1, false},
                      UnsupportedCase{3, 3, false}, UnsupportedCase{4, 2, false},
                      UnsupportedCase{3, -1, false}, UnsupportedCase{3, 3, true},
                      UnsupportedCase{3, -1, true}));

TEST_F(ExternKernelTest, DerivativeOrdersOutsideZeroToFourReport) {
  KernelPtr kernel(CreateZelMathMarshWuFunction(3, 1.0, 2));
  // The nearest order on each side of 0 .. 4 and one further out. The trace is emptied after each,
  // so every order has to report for itself.
  for (int k : {5, 9, -1}) {
    EXPECT_EQ(kernel->Evaluate(0.3, k), 0.0);
    EXPECT_TRUE(_Trace.Contains("****ERROR: Ordre de derivation incorrecte rc = 2 in file :" +
                                std::string(kWuFile)));
    _Trace.Take();
  }
  // Orders above the degree but within 4 are exact zeros of P's part, not errors.
  KernelPtr low(CreateZelMathMarshWedlandFunction(3, 1.0, 1));
  // P = 1 + 4t has degree 1, yet the fourth derivative survives through the power factor: at t =
  // 0.3 the terms are 24 * 2.2 = 52.8 and 4 * 4 * (-16.8) = -268.8, together -216.
  EXPECT_NE(low->Evaluate(0.3, 4), 0.0);
  EXPECT_EQ(_Trace.Text(), "");
}

TEST_F(ExternKernelTest, NonPositiveRadiusUsesTheDistanceItself) {
  // With radius 1, t equals rho and the 1 / R^k factors are 1, which is just what a radius of 0 or
  // less has to fall back to.
  KernelPtr unit(CreateZelMathMarshWuFunction(3, 1.0, 2));
  for (double radius : {0.0, -2.0}) {
    KernelPtr kernel(CreateZelMathMarshWuFunction(3, radius, 2));
    for (int k = 0; k <= 4; ++k)
      EXPECT_DOUBLE_EQ(kernel->Evaluate(0.4, k), unit->Evaluate(0.4, k)) << radius << " " << k;
  }
}

// ---- radius, widening, copies --------------------------------------------------------------

TEST_F(ExternKernelTest, WideningGrowsTheSupportAndLowersTheAmplitude) {
  KernelPtr kernel(CreateZelMathMarshWuFunction(3, 1.0, 2));
  ZelMathMarshExternWuFunction* wu = AsWu(kernel);
  // Read before the widening, since zeta is defined from the kernel in its original width.
  const double phi02 = kernel->Evaluate(0.2, 0);
  // P(0.2) = 8 + 8 + 1.92 + 0.2 + 0.008 = 18.128. The product is about 5.94, above 1, so its
  // logarithm and zeta are positive and the widening is accepted.
  EXPECT_NEAR(phi02, std::pow(0.8, 5) * 18.128, 1e-12);
  EXPECT_EQ(wu->SetMultiQuadC(1.0), 0);
  EXPECT_DOUBLE_EQ(wu->GetZeta(), std::log(phi02) / 0.2);
  EXPECT_DOUBLE_EQ(kernel->GetRadius(), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(kernel->GetR2Max(), 2.0);
  // The amplitude falls as the cube of the growth in radius: R = sqrt(2) against R0 = 1 gives
  // 2^(-3/2), about 0.354.
  EXPECT_NEAR(wu->GetAmplitude(), std::pow(2.0, -1.5), 1e-15);
  // The original radius and c are kept next to the effective radius; a later widening or reset
  // depends on them.
  EXPECT_DOUBLE_EQ(wu->GetBaseRadius(), 1.0);
  EXPECT_DOUBLE_EQ(wu->GetMultiQuadC(), 1.0);
  // The widened kernel is M times a kernel of radius R.
  KernelPtr reference(CreateZelMathMarshWuFunction(3, std::sqrt(2.0), 2));
  // 1.2 lies outside the original support but inside the widened one, and 1.5 outside both.
  for (double rho : {0.0, 0.5, 1.2, 1.5})
    for (int k = 0; k <= 4; ++k)
      EXPECT_TRUE(ZelNear(kernel->Evaluate(rho, k),
                          wu->GetAmplitude() * reference->Evaluate(rho, k), 1e-13, 1e-15));
  // A second widening starts again from R0 and keeps the first zeta.
  const double zeta = wu->GetZeta();
  // Widening the already widened kernel would give sqrt(2 + 4), about 2.45; starting from R0 = 1
  // gives sqrt(5), about 2.24.
  EXPECT_EQ(wu->SetMultiQuadC(2.0), 0);
  EXPECT_DOUBLE_EQ(kernel->GetRadius(), std::sqrt(5.0));
  EXPECT_NEAR(wu->GetAmplitude(), std::pow(5.0, -1.5), 1e-15);
  EXPECT_EQ(wu->GetZeta(), zeta);
  EXPECT_EQ(_Trace.Text(), "");
}

struct WrongWidening {
  const char* name;
  double radius;
  double c;
};

void PrintTo(const WrongWidening& c, std::ostream* os) {
  *os << c.name;
}

class WrongWideningTest : public ZelTraceTest,
                          public ::testing::WithParamInterface<WrongWidening> {};

// Either a c or a base radius that is not positive is refused. The call still returns 0, so the
// report and the untouched radius and amplitude are what is tested.
TEST_P(WrongWideningTest, ReportsAndKeepsRadiusAndAmplitude) {
  KernelPtr kernel(CreateZelMathMarshWuFunction(3, GetParam().radius, 2));
  ZelMathMarshExternWuFunction* wu = AsWu(kernel);
  EXPECT_EQ(wu->SetMultiQuadC(GetParam().c), 0);
  EXPECT_TRUE(
      _Trace.Contains("****ERROR: Wrong parameters rc = 1 in file :" + std::string(kWuFile)));
  EXPECT_EQ(kernel->GetRadius(), GetParam().radius);
  EXPECT_EQ(wu->GetAmplitude(), 1.0);
  // A NaN is never equal to itself, so EXPECT_EQ could not pass for the NaN case.
  EXPECT_TRUE(ZelNear(wu->GetMultiQuadC(), GetParam().c));  // stored all the same
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongWideningTest,
                         ::testing::Values(WrongWidening{"ZeroC", 1.0, 0.0},
                                           WrongWidening{"NegativeC", 1.0, -0.5},
                                           WrongWidening{"ZeroRadius", 0.0, 0.5},
                                           WrongWidening{"NegativeRadius", -1.0, 0.5},
                                           WrongWidening{"NaN", 1.0, std::nan("")}),
                         [](const auto& info) { return std::string(info.param.name); });

// zeta = ln(phi(0.2 R0)) / (0.2 R0) <= 0 when the kernel is at most 1 there.
TEST_F(ExternKernelTest, WideningRefusedWhenZetaIsNotPositive) {
  // phi(0.2) = 0.8^4 * 1.8, about 0.737, so zeta is about -1.52.
  KernelPtr kernel(CreateZelMathMarshWedlandFunction(3, 1.0, 1));  // phi <= 1
  ZelMathMarshExternWuFunction* wu = AsWu(kernel);
  EXPECT_EQ(wu->SetMultiQuadC(0.5), 0);
  // The refused zeta is stored all the same and can be read back.
  EXPECT_LT(wu->GetZeta(), 0.0);
  EXPECT_TRUE(_Trace.Contains("Wrong parameters rc = 1"));
  EXPECT_EQ(kernel->GetRadius(), 1.0);
}

TEST_F(ExternKernelTest, SetCompactRadiusStartsUnwidened) {
  KernelPtr kernel(CreateZelMathMarshWuFunction(3, 1.0, 2));
  ZelMathMarshExternWuFunction* wu = AsWu(kernel);
  kernel->Evaluate(0.3, 4);  // builds the derivative tables
  // Leaves an enlarged radius and a reduced amplitude behind, so the reset below has something to
  // undo.
  wu->SetMultiQuadC(1.0);
  EXPECT_EQ(wu->SetCompactRadius(0.5), 0);
  EXPECT_EQ(kernel->GetRadius(), 0.5);
  EXPECT_EQ(wu->GetBaseRadius(), 0.5);
  EXPECT_EQ(wu->GetMultiQuadC(), 0.0);
  EXPECT_EQ(wu->GetAmplitude(), 1.0);
  // Built directly at the new radius: an amplitude or a table left from the old state would make
  // the two differ.
  KernelPtr fresh(CreateZelMathMarshWuFunction(3, 0.5, 2));
  // Copied after the reset, so the copy must not bring the earlier widening back.
  KernelPtr copy(kernel->Clone());
  for (double rho : {0.0, 0.1, 0.3, 0.49, 0.6})
    for (int k = 0; k <= 4; ++k) {
      EXPECT_DOUBLE_EQ(kernel->Evaluate(rho, k), fresh->Evaluate(rho, k));
      EXPECT_DOUBLE_EQ(copy->Evaluate(rho, k), fresh->Evaluate(rho, k));
    }
}

TEST_F(ExternKernelTest, CloneKeepsParametersLevelAndWidening) {
  KernelPtr kernel(CreateZelMathMarshWedlandFunction(5, 0.8, 2));
  ZelMathMarshExternWuFunction* wu = AsWu(kernel);
  // Moved away from the default level 1, so a copy that merely took the default would be noticed.
  kernel->SetCodeLevel(0);
  wu->SetMultiQuadC(0.3);
  KernelPtr copy(kernel->Clone());
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy.Get(), kernel.Get());
  ZelMathMarshExternWuFunction* cw = AsWu(copy);
  ASSERT_NE(cw, nullptr);
  EXPECT_EQ(cw->GetKind(), ZelMathMarshExternWuFunction::KindWendland);
  EXPECT_EQ(cw->GetFirstParameter(), 5);
  EXPECT_EQ(cw->GetSmoothness(), 2);
  EXPECT_EQ(cw->GetCodeLevel(), 0);
  EXPECT_EQ(cw->GetBaseRadius(), 0.8);
  EXPECT_EQ(cw->GetMultiQuadC(), 0.3);
  EXPECT_EQ(cw->GetRadius(), kernel->GetRadius());
  EXPECT_EQ(cw->GetAmplitude(), wu->GetAmplitude());
  EXPECT_EQ(cw->GetRefCount(), 1);  // 0 when built, plus the holder's reference
  // Exact equality, because the same parameters and code level must lead to the same arithmetic.
  for (double rho : {0.0, 0.2, 0.7, 0.85})
    for (int k = 0; k <= 4; ++k) EXPECT_EQ(copy->Evaluate(rho, k), kernel->Evaluate(rho, k));
}

// ---- asymptotic kernel -----------------------------------------------------------------------

TEST_F(ExternKernelTest, AsymptoticCoefficientsAndTheirTrace) {
  KernelPtr kernel(CreateZelMathMarshAsymptoticFunction(2.0));
  ASSERT_NE(kernel, nullptr);
  // An unchecked cast, valid only because the kernel was created as this class two lines above.
  auto* asym = static_cast<ZelMathMarshExternAsymptoticFunction*>(kernel.Get());
  // x is A2 + 1 for the parameter 2. Gamma is then 5^2.5 and beta is 5^2.5 / 5^1.5 + 1 = 6.
  const double x = 5.0;
  EXPECT_NEAR(asym->GetGamma(), 55.9017, 1e-4);
  EXPECT_DOUBLE_EQ(asym->GetGamma(), std::pow(x, 2.5));
  EXPECT_DOUBLE_EQ(asym->GetAlpha(), -asym->GetGamma() / 2.0);
  EXPECT_DOUBLE_EQ(asym->GetBeta(), asym->GetGamma() / std::pow(x, 1.5) + 1.0);
  EXPECT_DOUBLE_EQ(asym->GetA2(), 4.0);
  // The whole text is compared, so the order of the coefficients, the leading blanks and the line
  // ends are part of what is fixed.
  EXPECT_EQ(_Trace.Text(), " _Alpha = " + ZelFormatDouble(asym->GetAlpha()) +
                               "\n _Beta = " + ZelFormatDouble(asym->GetBeta()) +
                               "\n _Gamma = " + ZelFormatDouble(asym->GetGamma()) +
                               "\n _CfA = " + ZelFormatDouble(asym->GetCfA()) + "\n");
}

class AsymptoticContinuityTest : public ZelTraceTest,
                                 public ::testing::WithParamInterface<double> {};

TEST_P(AsymptoticContinuityTest, ValueAndTwoDerivativesMeetAtOne) {
  KernelPtr kernel(CreateZelMathMarshAsymptoticFunction(GetParam()));
  ASSERT_NE(kernel, nullptr);
  // The largest double below 1 still takes the inner piece, while 1.0 itself already takes the
  // outer one.
  const double below = std::nextafter(1.0, 0.0);
  // The outer piece at 1: 1 - CfA, -1, 2.
  const double outer[3] = {1.0 - kernel->GetCoefMonom(0), -1.0, 2.0};
  // The outer piece is 1 / rho - CfA, with derivatives -1 / rho^2 and 2 / rho^3. A kernel with a
  // jump in one of the two would fail only at that k.
  for (int k = 0; k <= 2; ++k) {
    EXPECT_DOUBLE_EQ(kernel->Evaluate(1.0, k), outer[k]);
    // The inner piece reaches the same numbers by cancelling much larger terms, gamma alone being
    // about 56 for the parameter 2, so it needs a looser tolerance.
    EXPECT_TRUE(ZelNear(kernel->Evaluate(below, k), outer[k], 1e-9, 1e-9)) << "k = " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(CoreParameters, AsymptoticContinuityTest,
                         ::testing::Values(1.5, 2.0, 3.0, 10.0));

TEST_F(ExternKernelTest, AsymptoticFarFieldAndFixedAnswers) {
  KernelPtr kernel(CreateZelMathMarshAsymptoticFunction(2.0));
  EXPECT_TRUE(kernel->HaveMultiMonomialdefinition());
  EXPECT_EQ(kernel->GetMinRForMultinomial(), 1.0);
  // The index is the power of rho: -1 selects the coefficient of 1 / rho and 0 the constant. Other
  // powers answer 0.
  EXPECT_EQ(kernel->GetCoefMonom(-1), -1.0);
  EXPECT_EQ(kernel->GetCoefMonom(0),
            static_cast<ZelMathMarshExternAsymptoticFunction*>(kernel.Get())->GetCfA());
  EXPECT_EQ(kernel->GetCoefMonom(1), 0.0);
  EXPECT_EQ(kernel->GetCoefMonom(-2), 0.0);
  for (double rho : {1.0, 1.7, 25.0})
    EXPECT_DOUBLE_EQ(kernel->Evaluate(rho, 0),
                     -(kernel->GetCoefMonom(0) + kernel->GetCoefMonom(-1) / rho));
  EXPECT_EQ(kernel->GetOrder(), 1);
  // Neither call describes a real cutoff. Both answer 1e36, so the squared radius is not the
  // square of the radius here as it is for a Wu kernel.
  EXPECT_EQ(kernel->GetR2Max(), 1e36);
  EXPECT_EQ(kernel->GetRadius(), 1e36);
  // The request is ignored: this kernel never has a cache, just as a Wu kernel always has one.
  kernel->SetHasCache(true);
  EXPECT_FALSE(kernel->HasCache());
  bool flag = true;
  EXPECT_TRUE(kernel->IsStreamable(1712, flag));
}

TEST_F(ExternKernelTest, AsymptoticOrdersAboveTwoReport) {
  KernelPtr kernel(CreateZelMathMarshAsymptoticFunction(2.0));
  // Creation writes the coefficients to the trace; they are dropped before the reports are
  // examined.
  _Trace.Take();
  // One distance in each piece, since both have to refuse the third order.
  for (double rho : {0.5, 2.0}) {
    EXPECT_EQ(kernel->Evaluate(rho, 3), 0.0);
    EXPECT_TRUE(_Trace.Contains("****ERROR: not yet Implemented rc = 33 in file :" +
                                std::string(kAsymptoticFile)));
    _Trace.Take();
  }
}

TEST_F(ExternKernelTest, AsymptoticCreationRefusesSmallOrInvalidParameters) {
  // The NaN deserves its own case because an ordered comparison with it is false, so a plain lower
  // bound test would let it through.
  for (double a : {1.4, 1.0, -3.0, std::nan(""), HUGE_VAL}) {
    EXPECT_EQ(CreateZelMathMarshAsymptoticFunction(a), nullptr) << a;
    EXPECT_TRUE(_Trace.Contains("****ERROR: invalid parameter rc = 666 in file :" +
                                std::string(kFunctionFile)));
    _Trace.Take();
  }
}

TEST_F(ExternKernelTest, AsymptoticBelowRootTwoKeepsZeroCoefficients) {
  // 1.41 passes the creation check, which refuses 1.4, but its square 1.9881 is still below 2, so
  // the kernel exists without usable coefficients.
  KernelPtr kernel(CreateZelMathMarshAsymptoticFunction(1.41));
  ASSERT_NE(kernel, nullptr);
  EXPECT_TRUE(_Trace.Contains("****ERROR: not yet Implemented rc = 33 in file :" +
                              std::string(kAsymptoticFile)));
  EXPECT_FALSE(_Trace.Contains("_Alpha"));
  auto* asym = static_cast<ZelMathMarshExternAsymptoticFunction*>(kernel.Get());
  EXPECT_EQ(asym->GetA2(), 0.0);
  EXPECT_EQ(asym->GetCfA(), 0.0);
  for (double rho : {0.0, 0.5}) EXPECT_EQ(kernel->Evaluate(rho, 0), 0.0);
  // The outer piece needs no inner coefficients: with CfA = 0 it is simply 1 / rho.
  EXPECT_DOUBLE_EQ(kernel->Evaluate(2.0, 0), 0.5);
}

TEST_F(ExternKernelTest, AsymptoticCloneIsRefused) {
  KernelPtr kernel(CreateZelMathMarshAsymptoticFunction(2.0));
  _Trace.Take();
  // Code that copies kernels through the base class must therefore be ready for a null result.
  EXPECT_EQ(kernel->Clone(), nullptr);
  // rfind with position 0 can match only at the start, which makes this a prefix test; whatever
  // follows the opening parenthesis is left unchecked.
  EXPECT_EQ(_Trace.Text().rfind("****ERROR: Not yet Implemented rc = 666 in file :" +
                                    std::string(kAsymptoticFile) + " ( ",
                                0),
            0u);
}

// ---- derivatives in s = rho^2 ----------------------------------------------------------------

TEST_F(ExternKernelTest, RootSquareDerivativeValuesAndLimits) {
  KernelPtr kernel(CreateZelMathMarshWuFunction(3, 3.0, 2));
  // Chain rule: the derivative in s is phi'(rho) / (2 rho), and at s = 4 that is phi'(2) / 4.
  EXPECT_DOUBLE_EQ(kernel->EvaluateRootSquareDerivative(4.0, 1), kernel->Evaluate(2.0, 1) / 4.0);
  // Zero is answered even for k = 0 at s = 0, although phi(0) is 8: the result is not continuous
  // there, and callers needing the centre must use Evaluate.
  for (double s : {0.0, -1.0})
    for (int k = 0; k <= 3; ++k) EXPECT_EQ(kernel->EvaluateRootSquareDerivative(s, k), 0.0);
  EXPECT_EQ(_Trace.Text(), "");
  // The first unsupported order reports with a bare line, without the return code and file that
  // the other reports carry.
  EXPECT_EQ(kernel->EvaluateRootSquareDerivative(1.0, 4), 0.0);
  EXPECT_EQ(_Trace.Take(), "Not implemented\n");
}

// ---- identity, counts, fixed answers -------------------------------------------------------

struct IdentityCase {
  const char* name;
  std::function<ZelMathMarshExternFunction*()> make;
  // The names that must be answered with true; any other name in the common list must be answered
  // with false.
  std::vector<std::string> yes;
};

TEST_F(ExternKernelTest, IsAKindOfAnswersExactlyTheClassNames) {
  // Besides the concrete classes the list holds the base class name, which no kernel here admits
  // to, a lower case spelling, an empty name and an unrelated one.
  const std::vector<std::string> all = {"ZelMathMarshExternWuFunction",
                                        "ZelMathMarshExternAsymptoticFunction",
                                        "ZelMathMarshExternSolElem",
                                        "ZelMathMarshExternSolElemPWP",
                                        "ZelMathMarshExternFunction",
                                        "zelmathmarshexternwufunction",
                                        "",
                                        "ZelMarshFunction"};
  const std::vector<IdentityCase> cases = {
      {"Wu",
       [] { return CreateZelMathMarshWuFunction(3, 1.0, 2); },
       {"ZelMathMarshExternWuFunction"}},
      {"Wendland",
       [] { return CreateZelMathMarshWedlandFunction(3, 1.0, 2); },
       {"ZelMathMarshExternWuFunction"}},
      {"Asymptotic",
       [] { return CreateZelMathMarshAsymptoticFunction(2.0); },
       {"ZelMathMarshExternAsymptoticFunction"}},
      {"Element",
       [] { return CreateZelMathMarshExternSolElemPWP(1, 1, 1); },
       {"ZelMathMarshExternSolElem", "ZelMathMarshExternSolElemPWP"}},
  };
  for (const IdentityCase& c : cases) {
    KernelPtr kernel(c.make());
    for (const std::string& name : all) {
      const bool expected = std::find(c.yes.begin(), c.yes.end(), name) != c.yes.end();
      EXPECT_EQ(kernel->IsAKindOf(name.c_str()), expected) << c.name << " / " << name;
    }
    // A null name has to be answered with false, not dereferenced.
    EXPECT_FALSE(kernel->IsAKindOf(nullptr));
  }
}

TEST_F(ExternKernelTest, WuFixedAnswers) {
  KernelPtr kernel(CreateZelMathMarshWuFunction(3, 1.0, 2));
  EXPECT_EQ(kernel->GetOrder(), 0);
  EXPECT_TRUE(kernel->HasCache());
  kernel->SetHasCache(false);
  EXPECT_TRUE(kernel->HasCache());
  EXPECT_FALSE(kernel->HaveMultiMonomialdefinition());
  // The fixed answer of a kernel without a far-field form, so the distance means something only
  // after HaveMultiMonomialdefinition has said true.
  EXPECT_EQ(kernel->GetMinRForMultinomial(), -666.0);
  EXPECT_EQ(kernel->GetCoefMonom(0), 0.0);
  bool flag = false;
  EXPECT_TRUE(kernel->IsStreamable(1686, flag));
  EXPECT_EQ(AsWu(kernel)->GetCodeLevel(), 1);
  EXPECT_EQ(ZelMathMarshExternWuFunction::DownCast(nullptr), nullptr);
  KernelPtr asym(CreateZelMathMarshAsymptoticFunction(2.0));
  EXPECT_EQ(ZelMathMarshExternWuFunction::DownCast(asym.Get()), nullptr);
}

// Counts start at 0; Release destroys at 0 or below (ASan reports a use after free or a leak if
// the rule is broken).
TEST_F(ExternKernelTest, KernelReferenceCounts) {
  const std::vector<std::function<ZelMathMarshExternFunction*()>> makers = {
      [] { return CreateZelMathMarshWuFunction(3, 1.0, 2); },
      [] { return CreateZelMathMarshAsymptoticFunction(2.0); }};
  // Raw pointers are used here because a holder would add its own reference to the counts being
  // checked. The pointer is dead once Release has returned 0.
  for (const auto& make : makers) {
    ZelMathMarshExternFunction* kernel = make();
    EXPECT_EQ(kernel->AddRef(), 1);
    EXPECT_EQ(kernel->AddRef(), 2);
    EXPECT_EQ(kernel->Release(), 1);
    EXPECT_DOUBLE_EQ(kernel->Evaluate(2.0, 1), kernel->Evaluate(2.0, 1));  // still alive
    EXPECT_EQ(kernel->Release(), 0);                                       // destroyed
    make()->Release();  // a fresh kernel goes with its first Release
  }
}

}  // namespace
