// Polyharmonic multipole expansions against the direct sum sum q |x - s|^(2 nu - 1): outer
// expansions in both layouts, inner accumulation against an inner series built from the
// standard library's harmonics, the validity radius, construction messages and bad input, and
// the convergence radii against the measured truncation error.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "ZelEstimErrHarmonique.h"
#include "ZelFMMPolyHarmonicsExpansion.h"
#include "ZelRefPtr.h"
#include "ZelSphericalHarmonics.h"
#include "ZelTestSupport.h"

namespace {

// Fixed point sets for the evaluation spheres (the sources come from the seeded ZelTestRng).
struct PointRng {
  explicit PointRng(unsigned seed) : Engine(seed) {}
  double Uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(Engine);
  }
  std::mt19937_64 Engine;
};

struct Sources {
  std::vector<ZelMathPoint> S;
  std::vector<double> Q;
};

// n sources uniformly in the ball of radius `radius` about `centre`, charges in [-1, 1].
template <class Rng>
Sources RandomBall(Rng& rng, int n, const ZelMathPoint& centre, double radius) {
  Sources out;
  while (static_cast<int>(out.S.size()) < n) {
    const double x = rng.Uniform(-1, 1), y = rng.Uniform(-1, 1), z = rng.Uniform(-1, 1);
    if (x * x + y * y + z * z > 1.0) continue;
    out.S.emplace_back(centre[0] + radius * x, centre[1] + radius * y, centre[2] + radius * z);
    out.Q.push_back(rng.Uniform(-1, 1));
  }
  return out;
}

double Direct(const Sources& s, const ZelMathPoint& x, int nu) {
  double sum = 0.0;
  for (std::size_t i = 0; i < s.S.size(); ++i) {
    const double r = x.DistanceTo(s.S[i]);
    if (r > 0.0) sum += s.Q[i] * std::pow(r, 2 * nu - 1);
  }
  return sum;
}

template <class Rng>
ZelMathPoint OnSphere(Rng& rng, const ZelMathPoint& c, double r) {
  const double z = rng.Uniform(-1, 1), phi = rng.Uniform(-M_PI, M_PI);
  const double s = std::sqrt(1 - z * z);
  return {c[0] + r * s * std::cos(phi), c[1] + r * s * std::sin(phi), c[2] + r * z};
}

// Expansions created by the factories, deleted at the end of the test.
struct Holder {
  explicit Holder(ZelAbstractExpansion* e) : E(static_cast<ZelFMMPolyHarmonicsExpansion*>(e)) {}
  ~Holder() { delete E; }
  ZelFMMPolyHarmonicsExpansion* operator->() const { return E; }
  ZelFMMPolyHarmonicsExpansion* E;
};

class ZelFMMExpansionTest : public ::testing::Test {
 protected:
  ZelAbstractExpansion* Outer(int nu, int p) {
    return ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(2, nu, p, _H.Get());
  }
  // Shared by the expansions (count 1 when built, taken over).
  ZelRefPtr<ZelSphericalHarmonics> _H = ZelMakeRef<ZelSphericalHarmonics>(40);
  ZelTestRng _Rng;
};

// Worst relative error of the symmetric outer expansion on spheres of radius d.
double WorstError(const ZelAbstractExpansion& e, const Sources& s, int nu, double d, PointRng& rng,
                  int orderLimit = -1) {
  double worst = 0.0, scale = 0.0;
  for (int t = 0; t < 40; ++t) {
    const ZelMathPoint x = OnSphere(rng, e.GetOrigin(), d);
    const double direct = Direct(s, x, nu);
    worst = std::max(worst, std::fabs(e.Evaluate(x, orderLimit) - direct));
    scale = std::max(scale, std::fabs(direct));
  }
  return worst / scale;
}

TEST_F(ZelFMMExpansionTest, OuterExpansionConvergesToTheDirectSumAsTheOrderGrows) {
  const Sources s = RandomBall(_Rng, 40, ZelMathPoint(0, 0, 0), 1.0);
  const int orders[] = {4, 6, 8, 11, 15};
  for (int nu = 0; nu <= 2; ++nu)
    for (double d : {3.0, 5.0, 10.0}) {
      std::string table;
      double previous = 1.0;
      for (int p : orders) {
        Holder e(Outer(nu, p));
        for (std::size_t i = 0; i < s.S.size(); ++i) e->AddSource(s.S[i], s.Q[i]);
        PointRng rng(7);  // the same points for every order
        const double err = WorstError(*e.E, s, nu, d, rng);
        table += " p=" + std::to_string(p) + ":" + std::to_string(err);
        // The truncation error (R/d)^(p+1) falls with p down to the floor set by the
        // single-precision factor of the Legendre tables (about 1e-11 relative).
        EXPECT_LE(err, previous * 1.05 + 5e-11) << "nu=" << nu << " d=" << d << table;
        EXPECT_LE(err, 30.0 * std::pow(1.0 / d, p + 1) + 5e-11) << "nu=" << nu << " d=" << d;
        previous = err;
      }
      RecordProperty("nu" + std::to_string(nu) + "_d" + std::to_string(int(d)), table);
    }
}

TEST_F(ZelFMMExpansionTest, OneUnitSourceAtTheCentreGivesTheKernel) {
  for (int nu = 0; nu <= 2; ++nu) {
    Holder e(Outer(nu, 2 * nu + 3));
    e->SetOrigin(1.0, 2.0, 3.0);
    e->AddSourceContribution(1.0, 2.0, 3.0, 1.0);
    EXPECT_EQ(e->GetRadius(), 0.0);
    EXPECT_EQ(e->EvalAlpha(0, 0), 1.0);
    for (double r : {0.5, 2.0, 7.0}) {
      const ZelMathPoint x(1.0 + r * 0.6, 2.0 - r * 0.8, 3.0);
      EXPECT_ZEL_NEAR(e->Evaluate(x), std::pow(r, 2 * nu - 1), 1e-13) << "nu=" << nu;
    }
    EXPECT_EQ(e->Evaluate(ZelMathPoint(1.0, 2.0, 3.0)), 0.0);
  }
}

TEST_F(ZelFMMExpansionTest, InsideTheValidityRadiusTheValueIsZero) {
  const Sources s = RandomBall(_Rng, 20, ZelMathPoint(0, 0, 0), 1.0);
  Holder e(Outer(1, 8));
  double farthest = 0.0;
  for (std::size_t i = 0; i < s.S.size(); ++i) {
    e->AddSource(s.S[i], s.Q[i]);
    farthest = std::max(farthest, s.S[i].DistanceTo(ZelMathPoint(0, 0, 0)));
    EXPECT_EQ(e->GetRadius(), farthest);  // grows with each source
  }
  EXPECT_EQ(e->Evaluate(ZelMathPoint(0, 0, farthest * 0.999)), 0.0);
  EXPECT_NE(e->Evaluate(ZelMathPoint(0, 0, farthest)), 0.0);  // r = R is inside the region
  // Closer to the radius the series converges more slowly.
  PointRng a(3), b(3);
  EXPECT_GT(WorstError(*e.E, s, 1, 1.5 * farthest, a), WorstError(*e.E, s, 1, 5.0, b));
}

TEST_F(ZelFMMExpansionTest, OrderLimitTruncatesTheEvaluation) {
  const Sources s = RandomBall(_Rng, 30, ZelMathPoint(0, 0, 0), 1.0);
  Holder e(Outer(1, 12));
  for (std::size_t i = 0; i < s.S.size(); ++i) e->AddSource(s.S[i], s.Q[i]);
  Holder low(Outer(1, 5));
  for (std::size_t i = 0; i < s.S.size(); ++i) low->AddSource(s.S[i], s.Q[i]);
  const ZelMathPoint x(2.0, 3.0, -1.0);
  // Limit k keeps the degrees n <= k of every layer: an order-12 expansion limited to 5 keeps
  // more layer terms than an order-5 one, so compare against the limit, not the smaller order.
  EXPECT_EQ(e->Evaluate(x, 12), e->Evaluate(x));
  EXPECT_EQ(e->Evaluate(x, 40), e->Evaluate(x));
  PointRng a(9), b(9);
  EXPECT_GT(WorstError(*e.E, s, 1, 4.0, a, 3), WorstError(*e.E, s, 1, 4.0, b, 10));
  EXPECT_NEAR(low->Evaluate(x), e->Evaluate(x, 5), 1e-3 * std::fabs(Direct(s, x, 1)));
}

TEST_F(ZelFMMExpansionTest, FullLayoutHoldsTheSymmetricCoefficientsAndTheirConjugates) {
  const Sources s = RandomBall(_Rng, 15, ZelMathPoint(0.1, 0.2, 0.3), 1.0);
  for (int nu = 0; nu <= 2; ++nu) {
    Holder full(ZelAbstractExpansion::CreatePolyHarmonicsExpansion(2, nu, 9, _H.Get()));
    Holder sym(Outer(nu, 9));
    full->SetOrigin(0.1, 0.2, 0.3);
    sym->SetOrigin(0.1, 0.2, 0.3);
    for (std::size_t i = 0; i < s.S.size(); ++i) {
      full->AddSource(s.S[i], s.Q[i]);
      sym->AddSource(s.S[i], s.Q[i]);
    }
    EXPECT_EQ(full->GetRadius(), sym->GetRadius());
    EXPECT_EQ(full->GetChargeSum(), sym->GetChargeSum());
    for (int j = 0; j <= nu; ++j)
      for (int n = 0; n <= 9 - 2 * j; ++n)
        for (int m = 0; m <= n; ++m) {
          const int f = ZelFMMMatrixToolBox::FullIndex(2, nu, 9, j, n, m);
          const int fm = ZelFMMMatrixToolBox::FullIndex(2, nu, 9, j, n, -m);
          const int y = ZelFMMMatrixToolBox::SymIndex(2, nu, 9, j, n, m);
          EXPECT_NEAR(full->GetRe(j)[f], sym->GetRe(j)[y], 1e-14);
          EXPECT_NEAR(full->GetIm(j)[f], sym->GetIm(j)[y], 1e-14);
          EXPECT_NEAR(full->GetRe(j)[fm], sym->GetRe(j)[y], 1e-14);
          EXPECT_NEAR(full->GetIm(j)[fm], -sym->GetIm(j)[y], 1e-14);
        }
    ZelTraceCapture trace;
    EXPECT_EQ(full->Evaluate(ZelMathPoint(5, 5, 5)), 0.0);
    EXPECT_TRUE(
        trace.Contains("****ERROR: Not Implemented rc = 0 in file :"
                       "MathFastMarsh.m\\src\\ZelFMMPolyHarmonicsExpansion"));
  }
}

// The inner series sum_j sum_n r^(n + 2(nu-j)) sum_m L[j][n][m] Yn^m(x^), with Yn^m from
// std::sph_legendre: the expansion's coefficients summed this way give the direct sum inside
// the smallest source distance.
double InnerSeries(const ZelFMMPolyHarmonicsExpansion& e, const ZelMathPoint& x) {
  const ZelMathVector d = x - e.GetOrigin();
  const double r = d.GetNorm(), theta = std::acos(d.GetZ() / r),
               phi = std::atan2(d.GetY(), d.GetX());
  const int nu = e.GetNu();
  double sum = 0.0;
  for (int j = 0; j <= nu; ++j)
    for (int n = 0; n <= e.GetLayerDegree(j); ++n)
      for (int m = -n; m <= n; ++m) {
        const int am = m < 0 ? -m : m;
        const double p = std::sph_legendre(n, am, theta) / std::sqrt((2 * n + 1) / (4 * M_PI));
        const std::complex<double> y = p * std::polar(1.0, m * phi);
        const int pos = ZelFMMMatrixToolBox::FullIndex(1, nu, e.GetOrder(), j, n, m);
        const std::complex<double> L(e.GetRe(j)[pos], e.GetIm(j)[pos]);
        sum += std::real(L * y) * std::pow(r, n + 2 * (nu - j));
      }
  return sum;
}

TEST_F(ZelFMMExpansionTest, InnerExpansionAccumulatesTheLocalSeries) {
  // Sources on a shell 3..4 around the origin; the inner series converges within radius 3.
  Sources s;
  ZelTestRng& rng = _Rng;
  for (int i = 0; i < 25; ++i) {
    s.S.push_back(OnSphere(rng, ZelMathPoint(0, 0, 0), rng.Uniform(3.0, 4.0)));
    s.Q.push_back(rng.Uniform(-1, 1));
  }
  for (int nu = 0; nu <= 2; ++nu) {
    Holder inner(ZelAbstractExpansion::CreatePolyHarmonicsExpansion(1, nu, 14, _H.Get()));
    EXPECT_EQ(inner->GetRadius(), 100000.0);
    double nearest = 1e9;
    for (std::size_t i = 0; i < s.S.size(); ++i) {
      inner->AddSource(s.S[i], s.Q[i]);
      nearest = std::min(nearest, s.S[i].DistanceTo(ZelMathPoint(0, 0, 0)));
    }
    EXPECT_EQ(inner->GetRadius(), nearest);
    for (int t = 0; t < 10; ++t) {
      const ZelMathPoint x = OnSphere(rng, ZelMathPoint(0, 0, 0), 0.5);
      const double direct = Direct(s, x, nu);
      EXPECT_NEAR(InnerSeries(*inner.E, x), direct, 1e-6 * (1 + std::fabs(direct))) << nu;
      // Inner expansions do not evaluate (the full layout says so on the trace).
      ZelTraceCapture quiet;
      EXPECT_EQ(inner->Evaluate(x), 0.0);
    }
    // A source at the origin has no inner series: ignored, charge sum kept; the region of
    // validity shrinks to nothing.
    const double charge = inner->GetChargeSum();
    const double re0 = inner->GetRe(nu)[0];
    inner->AddSource(ZelMathPoint(0, 0, 0), 5.0);
    EXPECT_EQ(inner->GetChargeSum(), charge);
    EXPECT_EQ(inner->GetRe(nu)[0], re0);
    EXPECT_EQ(inner->GetRadius(), 0.0);
  }
  // The symmetric inner expansion only tracks its radius and charge sum.
  Holder sym(ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(1, 1, 6, _H.Get()));
  sym->AddSource(ZelMathPoint(0, 0, 2), -3.0);
  sym->AddSource(ZelMathPoint(0, 1, 0), 1.0);
  EXPECT_EQ(sym->GetRadius(), 1.0);
  EXPECT_EQ(sym->GetChargeSum(), 4.0);
  for (int j = 0; j <= 1; ++j)
    for (int i = 0;
         i < ZelFMMMatrixToolBox::LayerSize(ZelFMMMatrixToolBox::Symmetric, sym->GetLayerDegree(j));
         ++i)
      EXPECT_EQ(sym->GetRe(j)[i], 0.0);
}

TEST_F(ZelFMMExpansionTest, ConstructionMessagesAndBadInput) {
  {  // nu < 0: code 10 and nu = 0.
    ZelTraceCapture trace;
    Holder e(Outer(-1, 5));
    EXPECT_EQ(e->GetNu(), 0);
    EXPECT_TRUE(
        trace.Contains("****ERROR: Error negative value received for Nu in PolyHarm "
                       "constructor rc = 10 in file :"
                       "MathFastMarsh.m\\src\\ZelFMMPolyHarmonicsExpansion"));
  }
  {  // p < 2 nu: raised, with both messages.
    ZelTraceCapture trace;
    testing::internal::CaptureStdout();
    Holder e(Outer(2, 3));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(e->GetOrder(), 4);
    EXPECT_TRUE(trace.Contains(
        "order of development must be set at least to 2times the degree of the multipole\n"));
    EXPECT_EQ(out, "");  // every message on the trace output
    EXPECT_TRUE(
        trace.Contains("Error : In ZelFMMPolyHarmonicsExpansion::ChangeOrder ;developpement "
                       "Order cant be negative/n"));
    // The same on an order change.
    trace.Take();
    testing::internal::CaptureStdout();
    e->ChangeOrder(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(trace.Contains("developpement Order cant be"));
    EXPECT_EQ(e->GetOrder(), 4);
  }
  {  // Harmonics too small are enlarged to 2p; none given makes a private set.
    ZelSphericalHarmonics* small = new ZelSphericalHarmonics(4);
    ZelTraceCapture trace;
    testing::internal::CaptureStdout();
    Holder e(ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(2, 0, 7, small));
    Holder f(ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(2, 0, 7, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string out = trace.Text();
    EXPECT_NE(out.find("changing order max for harmonic collection to 14\norder max modified "
                       "to 14\n"),
              std::string::npos);
    EXPECT_NE(out.find("risc of duplication of spherical harmonics object\n"), std::string::npos);
    EXPECT_EQ(small->GetOrder(), 14);
    EXPECT_EQ(small->GetRefCount(), 2);
    EXPECT_EQ(f->GetHarmonics()->GetOrder(), 40);
    small->Release();
  }
  {  // EvalAlpha with negative arguments.
    Holder e(Outer(1, 4));
    ZelTraceCapture trace;
    testing::internal::CaptureStdout();
    EXPECT_EQ(e->EvalAlpha(-1, 3), -1.0);
    EXPECT_EQ(e->EvalAlpha(0, -2), -1.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string out = trace.Text();
    EXPECT_NE(out.find("\n[EE]EvalAlpha wrong arguments: k=-1 n=3\n"), std::string::npos);
    EXPECT_NE(out.find("\n[EE]EvalAlpha wrong arguments: k=0 n=-2\n"), std::string::npos);
    EXPECT_EQ(e->EvalAlpha(2, 3), 0.0);  // C(nu, k) = 0
  }
  // Types other than inner and outer are refused.
  {
    ZelTraceCapture trace;
    EXPECT_EQ(ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(3, 0, 4, _H.Get()), nullptr);
  }
}

TEST_F(ZelFMMExpansionTest, KindsAndOrderChange) {
  Holder sym(Outer(1, 6));
  Holder full(ZelAbstractExpansion::CreatePolyHarmonicsExpansion(2, 1, 6, _H.Get()));
  EXPECT_TRUE(sym->IsAKindOf("ZelAbstractExpansion"));
  EXPECT_TRUE(sym->IsAKindOf("ZelFMMPolyHarmonicsExpansion"));
  EXPECT_TRUE(sym->IsAKindOf("ZelFMMPolyHarmonicsExpansionSym"));
  EXPECT_TRUE(full->IsAKindOf("ZelFMMPolyHarmonicsExpansion"));
  EXPECT_FALSE(full->IsAKindOf("ZelFMMPolyHarmonicsExpansionSym"));
  EXPECT_FALSE(sym->IsAKindOf("zelabstractexpansion"));
  EXPECT_FALSE(sym->IsAKindOf(nullptr));
  sym->AddSource(ZelMathPoint(0.5, 0, 0), 1.0);
  EXPECT_EQ(sym->ChangeOrder(10), 0);
  EXPECT_EQ(sym->GetOrder(), 10);
  EXPECT_EQ(sym->GetChargeSum(), 0.0);
  EXPECT_EQ(sym->GetRadius(), 0.0);
  EXPECT_EQ(sym->GetConvergenceRadiusCount(), 7);
  EXPECT_EQ(sym->GetLayerDegree(1), 8);
  EXPECT_EQ(sym->GetRe(0)[0], 0.0);
  EXPECT_EQ(sym->GetAlphaTable(1, 8), sym->EvalAlpha(1, 10));
}

TEST_F(ZelFMMExpansionTest, ConvergenceRadiiMeetTheToleranceAgainstTheDirectSum) {
  const Sources s = RandomBall(_Rng, 40, ZelMathPoint(0.2, -0.1, 0.3), 0.5);
  for (int nu = 0; nu <= 2; ++nu)
    for (double tol : {1e-3, 1e-6}) {
      Holder e(Outer(nu, 11));
      e->SetOrigin(0.2, -0.1, 0.3);
      for (std::size_t i = 0; i < s.S.size(); ++i) e->AddSource(s.S[i], s.Q[i]);
      ASSERT_EQ(e->ComputeConvergenceRadii(tol), 0);
      ASSERT_EQ(e->GetConvergenceRadiusCount(), 8);
      int finite = 0;
      double previous = 1e300;
      for (int k = 1; k <= 8; ++k) {
        const double radius = e->GetConvergenceRadii()[k - 1];
        if (radius >= 1e21) continue;
        ++finite;
        EXPECT_GE(radius, 1.01 * e->GetRadius());
        EXPECT_LE(radius, previous * (1 + 1e-9)) << "higher orders converge sooner";
        previous = radius;
        for (double factor : {1.0, 1.7}) {
          PointRng rng(k);
          for (int t = 0; t < 30; ++t) {
            const ZelMathPoint x = OnSphere(rng, e->GetOrigin(), radius * factor);
            EXPECT_LE(std::fabs(e->Evaluate(x, k) - Direct(s, x, nu)), tol)
                << "nu=" << nu << " tol=" << tol << " k=" << k << " r=" << radius;
          }
        }
      }
      EXPECT_GE(finite, 4) << "nu=" << nu << " tol=" << tol;
    }
  // A tolerance above the whole error estimate: every degree suffices from 1.01 R on, and the
  // values there meet it.
  {
    Holder e(Outer(1, 9));
    for (std::size_t i = 0; i < s.S.size(); ++i) e->AddSource(s.S[i], s.Q[i]);
    const double tol = 50.0;
    ASSERT_EQ(e->ComputeConvergenceRadii(tol), 0);
    for (int k = 1; k <= 6; ++k) {
      EXPECT_DOUBLE_EQ(e->GetConvergenceRadii()[k - 1], 1.01 * e->GetRadius()) << k;
      PointRng rng(k);
      for (int t = 0; t < 10; ++t) {
        const ZelMathPoint x = OnSphere(rng, e->GetOrigin(), 1.01 * e->GetRadius());
        EXPECT_LE(std::fabs(e->Evaluate(x, k) - Direct(s, x, 1)), tol);
      }
    }
  }
  // Orders up to 3 have no radii.
  Holder small(Outer(0, 3));
  small->AddSource(ZelMathPoint(0.1, 0, 0), 1.0);
  EXPECT_EQ(small->ComputeConvergenceRadii(1e-3), 0);
  EXPECT_EQ(small->GetConvergenceRadiusCount(), 0);
}

TEST(ZelEstimErrHarmonique, DerivativesMatchFiniteDifferences) {
  ZelSphericalHarmonics* h = new ZelSphericalHarmonics(40);
  ZelTestRng rng;
  const Sources s = RandomBall(rng, 10, ZelMathPoint(0, 0, 0), 1.0);
  Holder e(ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(2, 2, 10, h));
  for (std::size_t i = 0; i < s.S.size(); ++i) e->AddSource(s.S[i], s.Q[i]);
  const ZelEstimErrHarmonique g(*e.E, 2, 1e-4);
  EXPECT_STREQ(g.GetClassName(), "ZelEstimErrHarmonique");
  EXPECT_GT(g.GetTermCount(), 0);
  for (double r : {1.5, 3.0, 8.0}) {
    double v, d1, d2, vp, vm;
    ASSERT_EQ(g.Evaluate(r, 7, &v, &d1, &d2), 0);
    const double hstep = 1e-5 * r;
    g.EvaluateValue(r + hstep, vp);
    g.EvaluateValue(r - hstep, vm);
    EXPECT_NEAR(d1, (vp - vm) / (2 * hstep), 1e-6 * (1 + std::fabs(d1)));
    EXPECT_NEAR(d2, (vp - 2 * v + vm) / (hstep * hstep), 1e-3 * (1 + std::fabs(d2)));
  }
  double v;
  EXPECT_EQ(g.Evaluate(1.0, 1, nullptr, nullptr, nullptr), ZelMathDiagnostic_NullArgument);
  EXPECT_EQ(g.Evaluate(1.0, 8, &v, nullptr, nullptr), ZelMathDiagnostic_BadOption);
  h->Release();
}

}  // namespace
