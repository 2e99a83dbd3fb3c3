// Spherical harmonics and the associated Legendre tables against the C++17 special functions
// (std::assoc_legendre, std::sph_legendre), the conjugate rule, the edge values and the
// reference counting of the shared harmonics.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ZelFMMLegendrePolyCollection.h"
#include "ZelRefPtr.h"
#include "ZelSphericalHarmonics.h"
#include "ZelTestSupport.h"

namespace {

// sqrt((n - m)! / (n + m)!)
double Normalisation(int n, int m) {
  double ratio = 1.0;
  for (int i = n - m + 1; i <= n + m; ++i) ratio /= i;
  return std::sqrt(ratio);
}

// The normalised associated function from the standard library: (-1)^m c_m P_n^m, where
// std::assoc_legendre leaves out the Condon-Shortley phase.
double ReferenceAssociated(int n, int m, double x) {
  const double sign = (m % 2 == 0) ? 1.0 : -1.0;
  return sign * Normalisation(n, m) * std::assoc_legendre(n, m, x);
}

// Harmonics are shared objects (count 1 when built); the tests hold their own reference.
ZelRefPtr<ZelSphericalHarmonics> NewHarmonics(int order) {
  return ZelMakeRef<ZelSphericalHarmonics>(order);
}

const double kPoints[] = {-1.0, -0.999, -0.87, -0.5, -0.123, 0.0, 0.3, 0.5, 0.77, 0.98, 1.0};

// The polynomial tables lose accuracy in the monomial basis as the degree grows: the rounding
// of one value is bounded by the sum of |coefficients| times a few epsilons, and the
// single-precision factor of the recurrence adds a relative 1e-7 per degree at most.
double Tolerance(const ZelSphericalHarmonics& h, int n, int m) {
  return h.GetHarmonicBound(n, m) * (64 * 2.2e-16 + 1e-7 * (n + 1)) + 1e-14;
}

TEST(ZelSphericalHarmonics, AssociatedFunctionsMatchTheStandardLibraryUpToDegree40) {
  const auto h = NewHarmonics(40);
  ASSERT_EQ(h->GetOrder(), 40);
  double worst = 0.0;
  for (int n = 0; n <= 40; ++n)
    for (int m = 0; m <= n; ++m)
      for (double x : kPoints) {
        const double expected = ReferenceAssociated(n, m, x);
        const double got = h->GetAssociated(n, m, x);
        ASSERT_NEAR(got, expected, Tolerance(*h, n, m)) << "n=" << n << " m=" << m << " x=" << x;
        worst = std::max(worst, std::fabs(got - expected));
      }
  // Low degrees are exact to rounding but for the single-precision factor.
  for (int n = 0; n <= 10; ++n)
    for (int m = 0; m <= n; ++m)
      for (double x : kPoints)
        EXPECT_NEAR(h->GetAssociated(n, m, x), ReferenceAssociated(n, m, x), 5e-7)
            << "n=" << n << " m=" << m;
  RecordProperty("worst_abs_error", std::to_string(worst));
}

TEST(ZelSphericalHarmonics, HarmonicsMatchSphLegendreWithThePhaseAndTheConjugateRule) {
  const auto h = NewHarmonics(40);
  const double thetas[] = {0.0, 0.2, 1.0, M_PI / 2, 2.5, M_PI};
  const double phis[] = {-2.0, 0.0, 0.7, 3.0};
  for (int n = 0; n <= 40; n += 3)
    for (int m = 0; m <= n; ++m)
      for (double theta : thetas)
        for (double phi : phis) {
          // std::sph_legendre = sqrt((2n+1) / 4 pi) P~nm(cos theta), with the phase (-1)^m.
          const double p = std::sph_legendre(n, m, theta) / std::sqrt((2 * n + 1) / (4 * M_PI));
          const double tol = Tolerance(*h, n, m);
          double re = 7.0, im = 7.0;
          ASSERT_EQ(h->GetHarmonic(n, m, std::cos(theta), phi, re, im), 0);
          EXPECT_NEAR(re, p * std::cos(m * phi), tol) << "n=" << n << " m=" << m;
          EXPECT_NEAR(im, p * std::sin(m * phi), tol) << "n=" << n << " m=" << m;
          // Negative order: the conjugate, with no further sign.
          double reNeg = 7.0, imNeg = 7.0;
          ASSERT_EQ(h->GetHarmonic(n, -m, std::cos(theta), phi, reNeg, imNeg), 0);
          EXPECT_NEAR(reNeg, re, 1e-14 + 1e-14 * std::fabs(re));
          EXPECT_NEAR(imNeg, -im, 1e-14 + 1e-14 * std::fabs(im));
        }
}

TEST(ZelSphericalHarmonics, EdgeValues) {
  const auto h = NewHarmonics(12);
  double re, im;
  // Y0^0 = 1 everywhere.
  for (double x : kPoints)
    for (double phi : {-1.0, 0.0, 2.0}) {
      ASSERT_EQ(h->GetHarmonic(0, 0, x, phi, re, im), 0);
      EXPECT_EQ(re, 1.0);
      EXPECT_EQ(im, 0.0);
    }
  // Y1^1 = -(sin theta / sqrt 2) e^(i phi), Y1^-1 its conjugate.
  for (double theta : {0.0, 0.4, 1.5, 3.0, M_PI})
    for (double phi : {-0.5, 0.0, 1.2}) {
      const double s = std::sin(theta) / std::sqrt(2.0);
      h->GetHarmonic(1, 1, std::cos(theta), phi, re, im);
      EXPECT_NEAR(re, -s * std::cos(phi), 1e-15);
      EXPECT_NEAR(im, -s * std::sin(phi), 1e-15);
      h->GetHarmonic(1, -1, std::cos(theta), phi, re, im);
      EXPECT_NEAR(re, -s * std::cos(phi), 1e-15);
      EXPECT_NEAR(im, s * std::sin(phi), 1e-15);
    }
  // P~nm(+-1) = 0 for m >= 1: exactly for odd m (the sqrt(1 - x^2) factor), to rounding of the
  // expanded (1 - x^2)^(m/2) for even m.
  for (int n = 1; n <= 12; ++n)
    for (int m = 1; m <= n; ++m)
      for (double x : {-1.0, 1.0}) {
        const double v = h->GetAssociated(n, m, x);
        if (m % 2 == 1)
          EXPECT_EQ(v, 0.0) << "n=" << n << " m=" << m;
        else
          EXPECT_NEAR(v, 0.0, 16 * 2.2e-16 * h->GetHarmonicBound(n, m))
              << "n=" << n << " m=" << m;
      }
}

TEST(ZelSphericalHarmonics, BoundDominatesTheFunctionOnTheInterval) {
  const auto h = NewHarmonics(30);
  for (int n = 0; n <= 30; ++n)
    for (int m = 0; m <= n; ++m) {
      const double bound = h->GetHarmonicBound(n, m);
      EXPECT_EQ(bound, h->GetHarmonicBound(n, -m));
      for (int i = 0; i <= 200; ++i) {
        const double x = -1.0 + i / 100.0;
        EXPECT_LE(std::fabs(ReferenceAssociated(n, m, x)), bound * (1 + 1e-6)) << n << " " << m;
      }
    }
}

TEST(ZelFMMLegendrePolyCollection, BonnetRecurrenceKeepsTheSinglePrecisionFactor) {
  ZelFMMLegendrePolyCollection c(6, true);
  ASSERT_EQ(c.GetOrder(), 6);
  // P3 = (5x^3 - 3x) / 2 with a = 2 - 1/3 formed in single precision: the stored coefficients
  // are those of the tables written so far, not the exact 2.5 and -1.5.
  const double a3 = static_cast<double>(2.0f - 1.0f / 3.0f);
  const double* p3 = c.GetPoly(3)->GetLegendre();
  EXPECT_EQ(p3[1], a3 * 1.5);
  EXPECT_EQ(p3[0], a3 * -0.5 + (1.0 - a3));
  EXPECT_NE(p3[1], 2.5);
  EXPECT_NEAR(p3[1], 2.5, 1e-7);
  // Pn(1) = 1 survives (a + b = 1 in double).
  for (int n = 0; n <= 6; ++n) {
    const ZelFMMLegendrePoly* p = c.GetPoly(n);
    ASSERT_EQ(p->GetLegendreSize(), n / 2 + 1);
    double sum = 0.0;
    for (int i = 0; i < p->GetLegendreSize(); ++i) sum += p->GetLegendre()[i];
    EXPECT_NEAR(sum, 1.0, 1e-14) << n;
  }
}

TEST(ZelFMMLegendrePolyCollection, OrdersZeroMinusOneAndBelow) {
  ZelFMMLegendrePolyCollection zero(0, true);
  EXPECT_EQ(zero.GetOrder(), 0);
  ASSERT_NE(zero.GetPoly(0), nullptr);
  EXPECT_EQ(zero.GetPoly(1), nullptr);
  EXPECT_EQ(zero.EvalAssociated(0, 0, 0.3), 1.0);
  ZelFMMLegendrePolyCollection empty(-1, true);
  EXPECT_EQ(empty.GetOrder(), -1);
  EXPECT_EQ(empty.GetPoly(0), nullptr);
  ZelFMMLegendrePolyCollection below(-5, true);
  EXPECT_EQ(below.GetOrder(), -1);
  EXPECT_EQ(below.GetPoly(0), nullptr);
  // A rebuild replaces the content.
  below.Build(3, false);
  EXPECT_EQ(below.GetOrder(), 3);
  // Without normalisation P~nm = (-1)^m (1 - x^2)^(m/2) d^m Pn: P~22(0.5) = 3 (1 - 0.25).
  EXPECT_NEAR(below.EvalAssociated(2, 2, 0.5), 2.25, 1e-6);
}

TEST(ZelSphericalHarmonics, WithoutTablesReportsAndLeavesTheOutputs) {
  ZelTraceCapture trace;
  const auto h = NewHarmonics(4);
  EXPECT_EQ(h->GetOrder(), 4);
  h->SetOrder(-3);
  EXPECT_EQ(h->GetOrder(), -1);
  double re = 5.0, im = 6.0;
  EXPECT_EQ(h->GetHarmonic(0, 0, 0.5, 0.1, re, im), 666);
  EXPECT_EQ(re, 5.0);
  EXPECT_EQ(im, 6.0);
  EXPECT_TRUE(trace.Contains(
      "*** ERROR : ( 666 ) Ptr null found in MathFastMarsh.m\\src\\ZelSphericalHarmonics"));
  EXPECT_EQ(h->GetHarmonicBound(0, 0), 0.0);
  // SetOrder gives the tables back, for every holder.
  h->SetOrder(8);
  EXPECT_EQ(h->GetOrder(), 8);
  EXPECT_EQ(h->GetHarmonic(8, -3, 0.5, 0.1, re, im), 0);
  ZelSphericalHarmonics* byDefault = new ZelSphericalHarmonics();
  EXPECT_EQ(byDefault->GetOrder(), 1);
  byDefault->Release();
}

TEST(ZelSphericalHarmonics, ReleaseDeletesAtTheLastOfThreeHolders) {
  ZelSphericalHarmonics* h = new ZelSphericalHarmonics(3);
  EXPECT_EQ(h->GetRefCount(), 1);
  EXPECT_EQ(h->AddRef(), 2);
  EXPECT_EQ(h->AddRef(), 3);
  EXPECT_EQ(h->Release(), 2);
  EXPECT_EQ(h->Release(), 1);
  EXPECT_EQ(h->GetOrder(), 3);  // still alive
  EXPECT_EQ(h->Release(), 0);   // deleted (the sanitizer build checks nothing leaks)
}

}  // namespace
