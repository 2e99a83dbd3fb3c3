// The symmetric polyharmonic workshop: recycling of expansions, order changes, interruption
// through the progress context, reference counting, the shared tables, and the outer-to-outer
// translation against direct accumulation and the direct sum.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ZelFMMPolyHarmonicsExpansion.h"
#include "ZelFMMPolyHarmonicsSymWorkshop.h"
#include "ZelMathProgressContext.h"
#include "ZelRefPtr.h"
#include "ZelSphericalHarmonics.h"
#include "ZelTestSupport.h"

namespace {

using Expansion = ZelFMMPolyHarmonicsExpansionSym;

// A new workshop (its count of 1 taken over) and the expansions made from it, deleted before
// the workshop is released.
struct WorkshopHolder {
  WorkshopHolder(int nu, int p)
      : W(ZelRefPtr<ZelFMMPolyHarmonicsSymWorkshop>::Adopt(
            static_cast<ZelFMMPolyHarmonicsSymWorkshop*>(
                ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(nu, p)))) {}
  ~WorkshopHolder() {
    for (ZelAbstractExpansion* e : Owned) delete e;
  }
  Expansion* New(const ZelMathPoint& origin) {
    auto* e = static_cast<Expansion*>(W->ResetExtFunction(nullptr));
    e->SetOrigin(origin);
    Owned.push_back(e);
    return e;
  }
  ZelRefPtr<ZelFMMPolyHarmonicsSymWorkshop> W;
  std::vector<ZelAbstractExpansion*> Owned;
};

struct Cluster {
  std::vector<ZelMathPoint> S;
  std::vector<double> Q;
};

Cluster RandomCube(std::mt19937_64& rng, int n, const ZelMathPoint& c, double half) {
  std::uniform_real_distribution<double> u(-half, half), q(-1.0, 1.0);
  Cluster out;
  for (int i = 0; i < n; ++i) {
    out.S.emplace_back(c[0] + u(rng), c[1] + u(rng), c[2] + u(rng));
    out.Q.push_back(q(rng));
  }
  return out;
}

void AddAll(Expansion* e, const Cluster& c) {
  for (std::size_t i = 0; i < c.S.size(); ++i) e->AddSource(c.S[i], c.Q[i]);
}

double Direct(const Cluster& c, const ZelMathPoint& x, int nu) {
  double sum = 0.0;
  for (std::size_t i = 0; i < c.S.size(); ++i)
    sum += c.Q[i] * std::pow(x.DistanceTo(c.S[i]), 2 * nu - 1);
  return sum;
}

// Largest coefficient and largest difference of two expansions of the same layout.
void CompareCoefficients(const Expansion& a, const Expansion& b, double& scale, double& diff) {
  scale = diff = 0.0;
  for (int j = 0; j <= a.GetNu(); ++j)
    for (int i = 0;
         i < ZelFMMMatrixToolBox::LayerSize(ZelFMMMatrixToolBox::Symmetric, a.GetLayerDegree(j));
         ++i) {
      scale = std::max(scale, std::hypot(a.GetRe(j)[i], a.GetIm(j)[i]));
      diff =
          std::max(diff, std::hypot(a.GetRe(j)[i] - b.GetRe(j)[i], a.GetIm(j)[i] - b.GetIm(j)[i]));
    }
}

class TranslationTest : public ::testing::TestWithParam<int> {};

// A child translated into its parent gives the parent the coefficients that the child's
// sources would have given it directly: translation to order p is exact up to rounding (and
// the single-precision factor of the harmonic tables, 1e-8 relative).
TEST_P(TranslationTest, TwoChildrenTranslatedEqualAllSourcesAddedDirectly) {
  const int nu = GetParam();
  const int p = 10;
  WorkshopHolder w(nu, p);
  std::mt19937_64 rng(11 + nu);
  const ZelMathPoint parentCentre(0.1, 0.0, -0.05);
  const ZelMathPoint centres[2] = {ZelMathPoint(0.35, -0.2, 0.25), ZelMathPoint(-0.3, 0.25, -0.3)};
  Expansion* parent = w.New(parentCentre);
  Expansion* direct = w.New(parentCentre);
  Cluster all;
  double expectedRadius = 0.0;
  for (const ZelMathPoint& c : centres) {
    const Cluster cl = RandomCube(rng, 25, c, 0.2);
    Expansion* child = w.New(c);
    AddAll(child, cl);
    AddAll(direct, cl);
    all.S.insert(all.S.end(), cl.S.begin(), cl.S.end());
    all.Q.insert(all.Q.end(), cl.Q.begin(), cl.Q.end());
    ASSERT_EQ(w.W->TranslateOuterToOuter(child, parent), 0);
    expectedRadius = std::max(expectedRadius, child->GetRadius() + c.DistanceTo(parentCentre));
  }
  EXPECT_EQ(parent->GetRadius(), expectedRadius);
  EXPECT_GE(parent->GetRadius(), direct->GetRadius());
  double scale, diff;
  CompareCoefficients(*direct, *parent, scale, diff);
  EXPECT_LE(diff, 1e-7 * scale) << "nu=" << nu << " scale " << scale;
  // Far away both agree with the direct sum.
  for (const ZelMathPoint& x : {ZelMathPoint(6, 1, -2), ZelMathPoint(-3, -7, 4)}) {
    const double d = Direct(all, x, nu);
    EXPECT_NEAR(parent->Evaluate(x), d, 1e-6 * std::fabs(d)) << nu;
  }
}

TEST_P(TranslationTest, ChildValueFarAwaySurvivesTheTranslation) {
  const int nu = GetParam();
  WorkshopHolder w(nu, 12);
  std::mt19937_64 rng(5);
  const ZelMathPoint c(0.5, 0.4, -0.6);
  const Cluster cl = RandomCube(rng, 30, c, 0.25);
  Expansion* child = w.New(c);
  AddAll(child, cl);
  Expansion* parent = w.New(ZelMathPoint(0, 0, 0));
  ASSERT_EQ(w.W->TranslateOuterToOuter(child, parent), 0);
  EXPECT_GE(parent->GetRadius(), child->GetRadius() + c.DistanceTo(ZelMathPoint(0, 0, 0)));
  EXPECT_EQ(parent->GetChargeSum(), child->GetChargeSum());
  for (double d : {6.0, 12.0}) {
    const ZelMathPoint x(d * 0.48, -d * 0.6, d * 0.64);
    const double value = Direct(cl, x, nu);
    EXPECT_NEAR(parent->Evaluate(x), child->Evaluate(x), 1e-6 * std::fabs(value)) << nu;
    EXPECT_NEAR(parent->Evaluate(x), value, 1e-6 * std::fabs(value)) << nu;
  }
}

TEST_P(TranslationTest, ZeroShiftAddsLayerToLayer) {
  const int nu = GetParam();
  WorkshopHolder w(nu, 9);
  std::mt19937_64 rng(8);
  const ZelMathPoint c(0.2, 0.2, 0.2);
  Expansion* a = w.New(c);
  AddAll(a, RandomCube(rng, 20, c, 0.3));
  Expansion* b = w.New(c);
  AddAll(b, RandomCube(rng, 20, c, 0.3));
  Expansion* sum = w.New(c);
  ASSERT_EQ(w.W->TranslateOuterToOuter(a, sum), 0);
  ASSERT_EQ(w.W->TranslateOuterToOuter(b, sum), 0);
  EXPECT_EQ(sum->GetRadius(), std::max(a->GetRadius(), b->GetRadius()));
  for (int j = 0; j <= nu; ++j)
    for (int i = 0;
         i < ZelFMMMatrixToolBox::LayerSize(ZelFMMMatrixToolBox::Symmetric, a->GetLayerDegree(j));
         ++i) {
      EXPECT_NEAR(sum->GetRe(j)[i], a->GetRe(j)[i] + b->GetRe(j)[i], 1e-15);
      EXPECT_NEAR(sum->GetIm(j)[i], a->GetIm(j)[i] + b->GetIm(j)[i], 1e-15);
    }
}

INSTANTIATE_TEST_SUITE_P(Nu, TranslationTest, ::testing::Values(0, 1, 2));

TEST(ZelFMMWorkshopTranslation, BadInput) {
  WorkshopHolder w(1, 6);
  Expansion* a = w.New(ZelMathPoint(0, 0, 0));
  a->AddSource(ZelMathPoint(0.1, 0, 0), 1.0);
  Expansion* b = w.New(ZelMathPoint(1, 0, 0));
  ZelSphericalHarmonics* h = w.W->GetHarmonics();
  ZelAbstractExpansion* inner = ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(1, 1, 6, h);
  ZelAbstractExpansion* full = ZelAbstractExpansion::CreatePolyHarmonicsExpansion(2, 1, 6, h);
  ZelAbstractExpansion* other = ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(2, 1, 8, h);
  w.Owned.insert(w.Owned.end(), {inner, full, other});
  ZelTraceCapture trace;
  EXPECT_EQ(w.W->TranslateOuterToOuter(nullptr, b), 666);
  EXPECT_EQ(w.W->TranslateOuterToOuter(a, nullptr), 666);
  EXPECT_TRUE(
      trace.Contains("*** ERROR : ( 666 ) Ptr null found in "
                     "MathFastMarsh.m\\src\\ZelFMMPolyHarmonicsSymWorkshop"));
  trace.Take();
  EXPECT_EQ(w.W->TranslateOuterToOuter(inner, b), 100);
  EXPECT_EQ(w.W->TranslateOuterToOuter(a, inner), 100);
  EXPECT_TRUE(trace.Contains("****ERROR: [EE]wrong type of expansion given as argument rc = 100"));
  // Another layout or another order would be read out of its bounds: refused the same way.
  EXPECT_EQ(w.W->TranslateOuterToOuter(full, b), 100);
  EXPECT_EQ(w.W->TranslateOuterToOuter(other, b), 100);
  EXPECT_EQ(w.W->TranslateOuterToOuter(a, other), 100);
  // Nothing changed.
  EXPECT_EQ(b->GetRadius(), 0.0);
  EXPECT_EQ(b->GetRe(0)[0], 0.0);
}

TEST(ZelFMMWorkshop, CreationOrdersAndSharedTables) {
  WorkshopHolder w(2, 3);
  EXPECT_EQ(w.W->GetRefCount(), 1);
  EXPECT_EQ(w.W->GetNu(), 2);
  EXPECT_EQ(w.W->GetOrder(), 4);  // max(p, 2 nu)
  EXPECT_EQ(w.W->GetHarmonics()->GetOrder(), 40);
  std::shared_ptr<const ZelFMMTranslationTables> t =
      ZelFMMPolyHarmonicsSymWorkshop::GetSharedTables();
  EXPECT_GE(t->SqrtSize, 40);
  EXPECT_GE(t->CoefSize, 40);
  // T[n][m] = (-1)^n / sqrt((n-m)! (n+m)!), sqrt table exact.
  for (int n = 0; n <= 12; ++n)
    for (int m = 0; m <= n; ++m) {
      const double expected =
          ((n % 2) ? -1.0 : 1.0) / std::sqrt(std::tgamma(n - m + 1.0) * std::tgamma(n + m + 1.0));
      EXPECT_ZEL_NEAR(t->T(n, m), expected, 1e-13) << n << " " << m;
    }
  EXPECT_EQ(t->Sqrt[9], 3.0);
  // Order changes: the tables grow to twice the order and never shrink.
  EXPECT_EQ(w.W->ChangeOrder(30), 0);
  EXPECT_EQ(w.W->GetOrder(), 30);
  t = ZelFMMPolyHarmonicsSymWorkshop::GetSharedTables();
  EXPECT_GE(t->SqrtSize, 60);
  EXPECT_GE(t->CoefSize, 60);
  w.W->IncreaseOrder();
  EXPECT_EQ(w.W->GetOrder(), 31);
  w.W->ChangeOrder(5);
  w.W->DecreaseOrder();
  EXPECT_EQ(w.W->GetOrder(), 4);
  w.W->DecreaseOrder();
  EXPECT_EQ(w.W->GetOrder(), 4);  // never below 2 nu
  EXPECT_GE(ZelFMMPolyHarmonicsSymWorkshop::GetSharedTables()->SqrtSize, 62);
}

TEST(ZelFMMWorkshop, ResetExtFunctionCreatesAndRecycles) {
  WorkshopHolder w(1, 8);
  ZelAbstractExpansion* e = w.W->ResetExtFunction(nullptr);
  ASSERT_NE(e, nullptr);
  w.Owned.push_back(e);
  EXPECT_TRUE(e->IsAKindOf("ZelFMMPolyHarmonicsExpansionSym"));
  EXPECT_EQ(e->GetType(), ZelAbstractExpansion::Outer);
  EXPECT_EQ(e->GetOrder(), 8);
  auto* sym = static_cast<Expansion*>(e);
  EXPECT_EQ(sym->GetNu(), 1);
  EXPECT_EQ(sym->GetHarmonics(), w.W->GetHarmonics());
  // Same order: zeroed in place, radius back to 0.
  sym->AddSource(ZelMathPoint(0.3, 0.1, 0.0), 2.0);
  sym->ComputeConvergenceRadii(1e-3);
  EXPECT_EQ(w.W->ResetExtFunction(e), e);
  EXPECT_EQ(sym->GetChargeSum(), 0.0);
  EXPECT_EQ(sym->GetRadius(), 0.0);
  EXPECT_EQ(sym->GetRe(0)[0], 0.0);
  EXPECT_EQ(sym->GetConvergenceRadii()[0], 0.0);
  // Another order: the same object at the workshop's order.
  e->ChangeOrder(5);
  EXPECT_EQ(w.W->ResetExtFunction(e), e);
  EXPECT_EQ(e->GetOrder(), 8);
  EXPECT_EQ(w.W->GetCallCount(), 3);
  // The workshop's harmonics are held by it and by every expansion it made.
  EXPECT_EQ(w.W->GetHarmonics()->GetRefCount(), 2);
}

// Callback that asks to stop and counts its calls.
int gCalls = 0;
unsigned char Stop(int, int) {
  ++gCalls;
  return 1;
}

TEST(ZelFMMWorkshop, InterruptionOnTheHundredthCall) {
  WorkshopHolder w(0, 6);
  ZelMathProgressContext* progress = new ZelMathProgressContext(&Stop, 0.0, 100.0);
  progress->AddRef();  // the test's own reference
  w.W->SetProgressContext(progress);
  gCalls = 0;
  ZelAbstractExpansion* e = w.W->ResetExtFunction(nullptr);
  w.Owned.push_back(e);
  for (int call = 2; call <= 99; ++call) ASSERT_EQ(w.W->ResetExtFunction(e), e) << call;
  EXPECT_EQ(gCalls, 0);
  ZelTraceCapture trace;
  EXPECT_EQ(w.W->ResetExtFunction(e), nullptr);
  EXPECT_EQ(gCalls, 1);
  EXPECT_TRUE(
      trace.Contains("****ERROR: Interrupt rc = 110 in file :"
                     "MathFastMarsh.m\\src\\ZelFMMPolyHarmonicsSymWorkshop"));
  // Calls between the polls go on; the next poll stops again.
  EXPECT_EQ(w.W->ResetExtFunction(e), e);
  // Replacing the context releases the held reference; the test's own keeps it alive.
  EXPECT_EQ(progress->AddRef(), 3);
  w.W->SetProgressContext(nullptr);
  EXPECT_EQ(progress->AddRef(), 3);
  progress->Release();
  progress->Release();
  progress->Release();
}

TEST(ZelFMMWorkshop, ReferenceCountingToTheLastRelease) {
  ZelFMMFunctionWorkshop* w = ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(1, 6);
  ZelMathProgressContext* progress = new ZelMathProgressContext(nullptr, 0.0, 1.0);
  progress->AddRef();
  w->SetProgressContext(progress);
  EXPECT_EQ(w->GetRefCount(), 1);
  EXPECT_EQ(w->AddRef(), 2);
  EXPECT_EQ(w->AddRef(), 3);
  EXPECT_EQ(w->Release(), 2);
  EXPECT_EQ(w->Release(), 1);
  EXPECT_EQ(w->GetOrder(), 6);
  EXPECT_EQ(w->Release(), 0);  // deleted: the context it held is released
  EXPECT_EQ(progress->AddRef(), 2);
  progress->Release();
  progress->Release();
}

TEST(ZelFMMWorkshop, NegativeNuIsReported) {
  ZelTraceCapture trace;
  WorkshopHolder w(-2, 5);
  EXPECT_EQ(w.W->GetNu(), 0);
  EXPECT_EQ(w.W->GetOrder(), 5);
  EXPECT_TRUE(trace.Contains("rc = 10"));
}

}  // namespace
