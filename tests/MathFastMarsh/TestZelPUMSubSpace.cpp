// The partition-of-unity sub-spaces: each weight against its formula evaluated here, the
// derivatives up to order 2 against finite differences in world coordinates (rotated boxes
// included), containment, sizes, the local function's handling, display, border points and the
// stream records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "TestZelPUMSupport.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"
#include "ZelPUMDomainComplement.h"
#include "ZelPUMDomainComplementBB.h"
#include "ZelPUMSubBoundingBox.h"
#include "ZelPUMSubBox.h"
#include "ZelPUMSubSpace.h"
#include "ZelPUMWeightBox.h"
#include "ZelTestSupport.h"

namespace {

using ZelPUMTest::FiniteDifference;
using ZelPUMTest::OrdersUpTo2;

// phi(t) = (max(0, 1 - t^4))^4.
double Phi(double t) {
  // The clamp matters because the fourth power of a negative number is positive: without it,
  // points with |t| > 1 would get a weight again. At t = 0.5, u = 1 - 0.0625 = 0.9375 and the
  // result is about 0.7725.
  const double u = std::max(0.0, 1.0 - std::pow(t, 4));
  return std::pow(u, 4);
}

// Own coordinates of p in `box`, computed from its axes.
ZelMathVector Own(const ZelMathOBB& box, const ZelMathVector& p) {
  // The dot products are distances along the box axes only while those axes are unit vectors; the
  // callers compare them directly with half sizes.
  const ZelMathVector d = p - box.GetCenter().AsVector();
  return ZelMathVector(d * box.GetAxis(0), d * box.GetAxis(1), d * box.GetAxis(2));
}

// Compares every derivative of total order up to 2 with central differences of the weight.
void CheckDerivatives(const ZelPUMSubSpace& s, const ZelMathVector& p, double h, double tol) {
  // Wraps the weight as a plain function of position, so the reference values use nothing but
  // Weight and stay independent of the analytic derivative code.
  auto weight = [&s](const ZelMathVector& q) { return s.Weight(q); };
  std::vector<int> ix, iy, iz;
  for (const auto& o : OrdersUpTo2()) {
    const double analytic = s.WeightDerivative(p, o[0], o[1], o[2]);
    const double numeric = FiniteDifference(weight, p, o[0], o[1], o[2], h);
    // The tolerance is absolute near zero and relative for large values: with tol = 1e-5 and a
    // numeric value of 3 the allowed gap is 4e-5.
    EXPECT_NEAR(numeric, analytic, tol * (1.0 + std::fabs(numeric)))
        << "order " << o[0] << o[1] << o[2] << " at " << p.GetX() << ", " << p.GetY() << ", "
        << p.GetZ();
    // The orders are collected in three parallel arrays, entry i of each forming one derivative,
    // as the batch call below takes them.
    ix.push_back(o[0]);
    iy.push_back(o[1]);
    iz.push_back(o[2]);
  }
  // Several orders at once give the same values.
  const std::vector<double> all =
      s.WeightDerivatives(p, static_cast<int>(ix.size()), ix.data(), iy.data(), iz.data());
  // Stops before all[i] could read past a short result. A failed ASSERT leaves only this helper,
  // so the calling test carries on with its next point.
  ASSERT_EQ(ix.size(), all.size());
  for (std::size_t i = 0; i < ix.size(); ++i)
    EXPECT_DOUBLE_EQ(s.WeightDerivative(p, ix[i], iy[i], iz[i]), all[i]);
}

// Half sizes of the rotated boxes. All three differ, so a mix-up of axes changes the results.
const double kHalf[3] = {1.5, 0.75, 2.0};

// ---- Weights ----------------------------------------------------------------------------------

TEST(ZelPUMSubBox, WeightFollowsTheTensorFormula) {
  ZelTraceCapture trace;
  const ZelPUMSubBox box(4, ZelMathPoint(-1, 0, 2), ZelMathPoint(2, 1.5, 6));
  // Centre and half sizes worked out by hand from the corners: along x, (-1 + 2) / 2 = 0.5 and (2
  // + 1) / 2 = 1.5.
  const double c[3] = {0.5, 0.75, 4.0}, h[3] = {1.5, 0.75, 2.0};
  ZelTestRng rng;
  for (int i = 0; i < 200; ++i) {
    // Each range reaches beyond the box on both sides, so the samples cover the zero weight
    // outside as well as the positive weight inside.
    const ZelMathVector p(rng.Uniform(-2, 3), rng.Uniform(-0.5, 2), rng.Uniform(1, 7));
    const double expected =
        Phi((p[0] - c[0]) / h[0]) * Phi((p[1] - c[1]) / h[1]) * Phi((p[2] - c[2]) / h[2]);
    EXPECT_NEAR(expected, box.Weight(p), 1e-15);
    EXPECT_EQ(box.GetBox().IsContaining(ZelMathPoint(p[0], p[1], p[2])), box.IsContaining(p));
  }
  const ZelMathVector centre(0.5, 0.75, 4.0);
  EXPECT_EQ(1.0, box.Weight(centre));
  EXPECT_EQ(0.0, box.Weight(ZelMathVector(-1, 0.75, 4.0)));   // on a face
  EXPECT_EQ(0.0, box.Weight(ZelMathVector(0.5, 1.5, 4.0)));
  EXPECT_EQ(0.0, box.Weight(ZelMathVector(0.5, 0.75, 6.5)));  // outside
  // Halfway from the centre to the x face, t = 0.75 / 1.5 = 0.5 and t^4 = 0.0625; the other two
  // factors are 1 because y and z are at the centre.
  EXPECT_DOUBLE_EQ(std::pow(1 - 0.0625, 4), box.Weight(ZelMathVector(0.5 + 0.75, 0.75, 4.0)));
  // The slope of Phi is -16 t^3 u^3 with u = 1 - t^4, so it vanishes both at the centre (t = 0)
  // and on a face (u = 0). The weight therefore joins the zero outside without a kink.
  EXPECT_EQ(0.0, box.WeightDerivative(centre, 1, 0, 0));
  EXPECT_EQ(0.0, box.WeightDerivative(ZelMathVector(2, 0.75, 4.0), 1, 0, 0));
  // The axis-aligned box averages its three edge lengths, here 8.5 / 3.
  EXPECT_DOUBLE_EQ((3.0 + 1.5 + 4.0) / 3.0, box.MeanSize());
  EXPECT_FALSE(box.IsComplement());
  // The points stay at least 0.1 away from the faces, far more than the difference step of 1e-5,
  // so a stencil does not straddle the edge of the support.
  for (int i = 0; i < 20; ++i)
    CheckDerivatives(box, ZelMathVector(rng.Uniform(-0.9, 1.9), rng.Uniform(0.1, 1.4),
                                        rng.Uniform(2.1, 5.9)),
                     1e-5, 1e-5);
}

TEST(ZelPUMWeightBox, OrdersAboveTwoAndMismatchedSizesAreTraced) {
  ZelTraceCapture trace;
  const ZelPUMWeightBox w(0, 0, 0, 1, 1, 1);
  const double q[3] = {0.2, 0.1, -0.3};
  EXPECT_EQ(0.0, w.Derivative(q, 3, 0, 0));
  // Take also empties the capture, so each exact comparison sees only the message of the call just
  // before it.
  EXPECT_EQ("EvaluateDerivative with ix > 2\n", trace.Take());
  EXPECT_EQ(0.0, w.Derivative(q, 0, 0, 5));
  EXPECT_EQ("EvaluateDerivative with iz > 2\n", trace.Take());
  // Lists of 2, 1 and 2 orders cannot be paired up: the call still returns two entries, both zero,
  // and reports once.
  const std::vector<double> mixed = w.Derivatives(q, {0, 1}, {0}, {0, 0});
  EXPECT_EQ((std::vector<double>{0.0, 0.0}), mixed);
  EXPECT_EQ("ix, iy and iz are not of the same sizes\n", trace.Take());
  // A bad order spoils only its own entry. Entry 1 asks for order 3 in y and becomes 0, while
  // entries 0 and 2 are computed as usual.
  const std::vector<double> some = w.Derivatives(q, {0, 0, 1}, {0, 3, 1}, {0, 0, 0});
  EXPECT_DOUBLE_EQ(w.Weight(q), some[0]);
  EXPECT_EQ(0.0, some[1]);
  EXPECT_DOUBLE_EQ(w.Derivative(q, 1, 1, 0), some[2]);
  EXPECT_EQ("EvaluateDerivative with iy[i] > 2\n", trace.Take());
}

TEST(ZelPUMSubBoundingBox, RotatedWeightAndWorldDerivatives) {
  ZelTraceCapture trace;
  const ZelMathOBB obb = ZelPUMTest::RotatedBox(0.4, -0.7, 1.1, kHalf, ZelMathPoint(1, -2, 0.5));
  const ZelPUMSubBoundingBox box(9, obb);
  ZelTestRng rng;
  for (int i = 0; i < 200; ++i) {
    const ZelMathVector p(rng.Uniform(-2, 4), rng.Uniform(-5, 1), rng.Uniform(-2.5, 3.5));
    // The expected weight goes through own coordinates found by Own, not through the box's own
    // conversion, so an error in that conversion would show.
    const ZelMathVector q = Own(obb, p);
    const double expected = Phi(q[0] / kHalf[0]) * Phi(q[1] / kHalf[1]) * Phi(q[2] / kHalf[2]);
    EXPECT_NEAR(expected, box.Weight(p), 1e-14);
    // The bounds are inclusive: a point exactly on a face counts as contained although its weight
    // is 0.
    const bool inside = std::fabs(q[0]) <= kHalf[0] && std::fabs(q[1]) <= kHalf[1] &&
                        std::fabs(q[2]) <= kHalf[2];
    EXPECT_EQ(inside, box.IsContaining(p));
  }
  EXPECT_NEAR(1.0, box.Weight(ZelMathVector(1, -2, 0.5)), 1e-15);
  // The oriented box uses the cube root of its volume, here that of 18, about 2.62. The
  // axis-aligned kind would give 8.5 / 3, about 2.83, for the same edges, so the two sizes are not
  // interchangeable.
  EXPECT_NEAR(std::cbrt(8 * kHalf[0] * kHalf[1] * kHalf[2]), box.MeanSize(), 1e-14);
  for (int i = 0; i < 20; ++i) {
    // Drawn in the box's own frame, where keeping clear of the faces is simple, then mapped to
    // world coordinates because the derivatives are taken along the world axes.
    const ZelMathVector q(rng.Uniform(-1.4, 1.4), rng.Uniform(-0.7, 0.7), rng.Uniform(-1.9, 1.9));
    CheckDerivatives(box, obb.UVWtoXYZ(q), 1e-5, 1e-5);
  }
  // Reports of the orders the chain rule does not cover.
  const ZelMathVector p(1.2, -1.9, 0.4);
  trace.Take();
  // Two distinct failure values: a total order of 3 gives -1, while a negative order whose total
  // is still allowed (2 - 1 + 0 = 1) gives 0. A caller cannot tell the latter from a true zero
  // except by the trace.
  EXPECT_EQ(-1.0, box.WeightDerivative(p, 1, 1, 1));
  EXPECT_TRUE(trace.Take().find("Derivative of such order is not implemented") != std::string::npos);
  EXPECT_EQ(0.0, box.WeightDerivative(p, 2, -1, 0));
  EXPECT_TRUE(trace.Take().find("Problem on derivation order") != std::string::npos);
  // In the batch call the third-order entry comes out as 0, not -1, and the first-order entry
  // after it is unaffected.
  const int ix[2] = {3, 1}, iy[2] = {0, 0}, iz[2] = {0, 0};
  const std::vector<double> v = box.WeightDerivatives(p, 2, ix, iy, iz);
  EXPECT_EQ(0.0, v[0]);
  EXPECT_DOUBLE_EQ(box.WeightDerivative(p, 1, 0, 0), v[1]);
}

TEST(ZelPUMDomainComplement, WeightIsZeroInsideAndRisesThroughTheBand) {
  ZelTraceCapture trace;
  const double delta = 0.5;
  const ZelPUMDomainComplement comp(-1, ZelMathBox(0, 2, 0, 1, 0, 3), delta);
  auto expected = [&](const ZelMathVector& p) {
    const double lo[3] = {0, 0, 0}, hi[3] = {2, 1, 3};
    double product = 1;
    for (int a = 0; a < 3; ++a) {
      // Signed distance past the slab along this axis: positive above hi, negative below lo, zero
      // between them. At most one of the two terms is nonzero.
      const double s = std::max(0.0, p[a] - hi[a]) - std::max(0.0, lo[a] - p[a]);
      // Each factor runs from 1 inside the slab to 2 at delta or more beyond it, so the product
      // lies between 1 and 8 and the weight between 0 and 7/8.
      product *= 2 - Phi(s / delta);
    }
    return (product - 1) / 8;
  };
  ZelTestRng rng;
  // The samples reach 1 beyond every face, twice delta, and so fall inside the box, in the band
  // and past it.
  for (int i = 0; i < 300; ++i) {
    const ZelMathVector p(rng.Uniform(-1, 3), rng.Uniform(-1, 2), rng.Uniform(-1, 4));
    EXPECT_NEAR(expected(p), comp.Weight(p), 1e-15);
    EXPECT_DOUBLE_EQ(comp.Weight(p), comp.WeightDerivative(p, 0, 0, 0));
  }
  EXPECT_EQ(0.0, comp.Weight(ZelMathVector(1, 0.5, 1.5)));
  EXPECT_FALSE(comp.IsContaining(ZelMathVector(1, 0.5, 1.5)));
  EXPECT_TRUE(comp.IsContaining(ZelMathVector(2.1, 0.5, 1.5)));
  // Half of delta past one face: Phi(0.5) is about 0.7725, the x factor about 1.2275 and the
  // weight about 0.0284.
  EXPECT_DOUBLE_EQ((1 - Phi(0.5)) / 8, comp.Weight(ZelMathVector(2 + delta / 2, 0.5, 1.5)));
  EXPECT_DOUBLE_EQ(1.0 / 8, comp.Weight(ZelMathVector(2 + delta, 0.5, 1.5)));
  // All three coordinates are more than delta outside, so the product is 2 * 2 * 2 and the weight
  // (8 - 1) / 8. This is the largest value; the complement's weight never reaches 1.
  EXPECT_DOUBLE_EQ(7.0 / 8, comp.Weight(ZelMathVector(5, -3, 9)));
  EXPECT_EQ(0.0, comp.MeanSize());
  EXPECT_TRUE(comp.IsComplement());
  // Beyond delta past one face (inside the other slabs) every derivative vanishes.
  for (const auto& o : OrdersUpTo2()) {
    // Order zero is the weight itself, which is 1/8 at this point and not 0.
    if (o[0] + o[1] + o[2] == 0) continue;
    EXPECT_EQ(0.0, comp.WeightDerivative(ZelMathVector(2 + 2 * delta, 0.5, 1.5), o[0], o[1], o[2]));
  }
  // Derivatives against differences: in the band beyond one face, across corners, and in a
  // corner region beyond the band along x while inside the band along y, where the weight
  // still varies with y.
  const ZelMathVector points[] = {{2.2, 0.5, 1.5},  {-0.3, 0.4, 1.0}, {2.2, 1.3, 1.5},
                                  {-0.2, -0.3, 3.2}, {3.0, 1.2, 1.5},  {3.0, -0.25, 3.3}};
  for (const ZelMathVector& p : points) CheckDerivatives(comp, p, 1e-5, 1e-5);
  // Here the x factor is constant at 2 but the y factor still rises, giving a slope of about 0.47.
  // Returning zero as soon as one coordinate passes the band would be wrong at corners.
  EXPECT_GT(std::fabs(comp.WeightDerivative(ZelMathVector(3.0, 1.2, 1.5), 0, 1, 0)), 1e-3);
  trace.Take();
  EXPECT_EQ(0.0, comp.WeightDerivative(ZelMathVector(2.2, 0.5, 1.5), 3, 0, 0));
  EXPECT_TRUE(trace.Contains("too high order for derivation"));
}

TEST(ZelPUMDomainComplementBB, WeightOfTheDistanceToTheBoxAndDerivatives) {
  ZelTraceCapture trace;
  const double delta = 0.8;
  const ZelMathOBB obb = ZelPUMTest::RotatedBox(-0.3, 0.9, 0.2, kHalf, ZelMathPoint(0, 1, -1));
  const ZelPUMDomainComplementBB comp(-1, obb, delta);
  ZelTestRng rng;
  for (int i = 0; i < 300; ++i) {
    const ZelMathVector p(rng.Uniform(-4, 4), rng.Uniform(-3, 5), rng.Uniform(-5, 3));
    const ZelMathVector q = Own(obb, p);
    double d2 = 0;
    for (int k = 0; k < 3; ++k) {
      // Only the excess beyond the half size counts on each axis, so the sum is the squared
      // distance to the nearest point of the box and is 0 inside it.
      const double out = std::max(0.0, std::fabs(q[k]) - kHalf[k]);
      d2 += out * out;
    }
    const double rho = d2 / (delta * delta);
    // The cut at rho = 1 is needed because (1 - rho)^2 grows again beyond it and would pull the
    // weight back down.
    EXPECT_NEAR(rho >= 1 ? 1.0 : 1 - (1 - rho) * (1 - rho), comp.Weight(p), 1e-13);
    // Containment is strict here: a point on the surface of the box does not belong to the
    // complement.
    EXPECT_EQ(d2 > 0, comp.IsContaining(p));
  }
  // delta/2 from a face: rho = 0.25; beyond delta: 1; inside: 0.
  EXPECT_NEAR(1 - 0.75 * 0.75, comp.Weight(obb.UVWtoXYZ(ZelMathVector(kHalf[0] + delta / 2, 0, 0))),
              1e-14);
  // Slightly more than delta, so that rounding in the frame change cannot bring the point back
  // into the band and spoil the exact comparison.
  EXPECT_EQ(1.0, comp.Weight(obb.UVWtoXYZ(ZelMathVector(0, -kHalf[1] - 1.01 * delta, 0))));
  EXPECT_EQ(0.0, comp.Weight(obb.UVWtoXYZ(ZelMathVector(0.3, 0.2, -0.1))));
  // Inside the band, away from the planes where the second derivatives jump.
  const ZelMathVector band[] = {{kHalf[0] + 0.3, 0.1, -0.4},
                                {kHalf[0] + 0.2, kHalf[1] + 0.3, 0.5},
                                {-kHalf[0] - 0.25, -kHalf[1] - 0.2, kHalf[2] + 0.3},
                                {0.2, 0.1, -kHalf[2] - 0.5}};
  // The squared distances of these points are 0.09, 0.13, 0.1925 and 0.25, all below delta
  // squared, 0.64. They cover one, two and three axes outside at once.
  for (const ZelMathVector& q : band) CheckDerivatives(comp, obb.UVWtoXYZ(q), 1e-5, 1e-5);
  trace.Take();
  // This complement answers -1 to a total order of 3, where the axis-aligned complement above
  // answers 0.
  EXPECT_EQ(-1.0, comp.WeightDerivative(ZelMathVector(5, 5, 5), 0, 3, 0));
  EXPECT_TRUE(trace.Take().find("too high order for derivation") != std::string::npos);
  EXPECT_EQ(0.0, comp.WeightDerivative(ZelMathVector(5, 5, 5), -1, 2, 0));
  EXPECT_TRUE(trace.Take().find("Problem on derivation order") != std::string::npos);
}

// ---- The local function -----------------------------------------------------------------------

// A function whose copies are not solving functions.
class NotSolvingCopies : public ZelMathMarshFunctionImp {
 public:
  // Succeeds and hands out a new object, so the caller can detect the wrong kind only by asking
  // the copy itself.
  int Clone(ZelMathMarshFunction*& out, bool) const override {
    out = new NotSolving();
    return 0;
  }
  class NotSolving : public ZelMathMarshFunctionImp {
   public:
    // True for this one name only: asked by name, the copy denies being any more specific kind.
    bool IsAKindOf(const char* name) const override {
      return std::strcmp(name, "ZelMarshFunction") == 0;
    }
  };
};

TEST(ZelPUMSubSpace, KeepsItsOwnCopyOfTheFunction) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = ZelPUMTest::MakeFunction(rng, 6, ZelMathVector(0.5, 0.5, 0.5));
  // The test's own reference keeps the function alive through the direct evaluations, which must
  // be done before the Release below.
  f->AddRef();
  ZelPUMSubBox box(3, ZelMathPoint(0, 0, 0), ZelMathPoint(1, 1, 1));
  box.SetSolvingFunction(f);
  ASSERT_TRUE(box.HasFunction());
  EXPECT_NE(static_cast<ZelMathMarshSolvingFunction*>(f), box.GetFunction());
  const ZelMathVector p(0.3, 0.6, 0.2);
  ZelMathVector direct, derivative;
  f->Evaluate(p, direct);
  f->EvaluateDerivative(p, 0, 1, 1, derivative);
  f->Release();  // the caller's function goes; the sub-space's copy stays
  EXPECT_EQ(direct, box.EvaluateFunction(p));
  EXPECT_EQ(derivative, box.EvaluateFunctionDerivative(p, 0, 1, 1));
  const int dx[2] = {0, 0}, dy[2] = {0, 1}, dz[2] = {0, 1};
  ZelMathVector values[2];
  EXPECT_EQ(0, box.EvaluateFunctionDerivatives(p, 2, dx, dy, dz, values));
  for (int c = 0; c < 3; ++c) {
    // The batch may round differently from the single evaluations, which are compared exactly
    // above; hence the tolerance.
    EXPECT_TRUE(ZelNear(direct[c], values[0][c], 1e-12, 1e-14));
    EXPECT_TRUE(ZelNear(derivative[c], values[1][c], 1e-12, 1e-14));
  }
  // A copy of the sub-space holds a copy of its own.
  ZelPUMSubSpace* copy = nullptr;
  // Clone passes ownership of the new sub-space to the caller, which deletes it below.
  box.Clone(copy);
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(box.GetFunction(), copy->GetFunction());
  EXPECT_EQ(direct, copy->EvaluateFunction(p));
  delete copy;
  box.SetHasCache(false);
  EXPECT_FALSE(box.hasCache());
  box.SetHasCache(true);
  EXPECT_TRUE(box.hasCache());
  // null: no function and no report.
  trace.Take();
  // Setting null drops the function held so far. Evaluation then gives zero vectors instead of
  // failing.
  box.SetSolvingFunction(nullptr);
  EXPECT_FALSE(box.HasFunction());
  EXPECT_EQ("", trace.Text());
  EXPECT_EQ(ZelMathVector(0, 0, 0), box.EvaluateFunction(p));
  // The array still holds the derivatives from the earlier call, so a zero afterwards shows that
  // the entries are written even without a function.
  EXPECT_EQ(0, box.EvaluateFunctionDerivatives(p, 2, dx, dy, dz, values));
  EXPECT_EQ(ZelMathVector(0, 0, 0), values[1]);
  box.SetPolynomialPartOnly(true);
  EXPECT_TRUE(trace.Take().find("Don't have rbf of subspace yet") != std::string::npos);
  // A function whose copy is not a solving function is refused.
  NotSolvingCopies odd;
  // The argument lives on the stack, so the sub-space must not take ownership of it. The refusal
  // leaves the box without a function.
  box.SetSolvingFunction(&odd);
  EXPECT_FALSE(box.HasFunction());
  EXPECT_TRUE(trace.Contains("Impossible to set solving function"));
}

// ---- Display and border points ----------------------------------------------------------------

TEST(ZelPUMSubSpace, DisplayLabelsAndColours) {
  ZelPUMTest::RecordingFactory factory;
  const double half[3] = {1, 1, 1};
  const ZelMathOBB obb = ZelPUMTest::RotatedBox(0, 0, 0, half, ZelMathPoint());
  ZelPUMSubBox(5, ZelMathPoint(), ZelMathPoint(1, 1, 1)).Display(&factory);
  ZelPUMSubBox(1000, ZelMathPoint(), ZelMathPoint(1, 1, 1)).Display(&factory);
  ZelPUMSubBoundingBox(5, obb).Display(&factory);
  ZelPUMDomainComplement(-1, ZelMathBox(0, 1, 0, 1, 0, 1), 1).Display(&factory);
  ZelPUMDomainComplementBB(-1, obb, 1).Display(&factory);
  ZelPUMDomainComplementBB(100, obb, 1).Display(&factory);
  // A null factory is accepted and draws nothing: this is the seventh Display call, and six
  // drawings are expected.
  ZelPUMSubBox(5, ZelMathPoint(), ZelMathPoint(1, 1, 1)).Display(nullptr);
  ASSERT_EQ(6u, factory.Drawings.size());
  struct Expected { bool Oriented; int R, G, B; const char* Name; };
  // For the boxes v is 9 times the id, and the colours are its base-16 digits, lowest first: 45 =
  // 2 * 16 + 13 gives 13, 2, 0 and 808 = 3 * 256 + 2 * 16 + 8 gives 8, 2, 3. Id -1 gives -9
  // because the remainder keeps the sign and -9 / 16 truncates to 0.
  const Expected expected[6] = {
      {false, 13, 2, 0, "Partition cube of id 5"},           // v = 45
      {false, 8, 2, 3, "Partition cube of id 1000"},         // v = 9000 mod 4096 = 808
      {true, 13, 2, 0, "Partition cube of id 5"},
      {false, -9, 0, 0, "Partition complement of id -1"},
      {true, -6, 0, 0, "Partition complement of id -1"},
      {true, 6, 13, 5, "Partition complement of id 100"}};  // v = 1500, w = 9 * 166 / 16 = 93
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(expected[i].Oriented, factory.Drawings[i].Oriented) << i;
    EXPECT_EQ(expected[i].R, factory.Drawings[i].R) << i;
    EXPECT_EQ(expected[i].G, factory.Drawings[i].G) << i;
    EXPECT_EQ(expected[i].B, factory.Drawings[i].B) << i;
    EXPECT_EQ(expected[i].Name, factory.Drawings[i].Name) << i;
  }
}

TEST(ZelPUMSubSpace, BorderPointsOnFacesWhollyInTheComplement) {
  ZelTraceCapture trace;
  const ZelPUMDomainComplement comp(-1, ZelMathBox(0, 10, 0, 10, 0, 10), 1.0);
  // Only the x-low face lies wholly outside the complement's box: a 2 x 2 grid of pairs.
  const ZelPUMSubBox box(7, ZelMathPoint(-1, 2, 2), ZelMathPoint(1, 4, 4));
  const std::vector<ZelMathPoint> points = box.BorderPoints(&comp, 8, 1.0, 1.0);
  // Points come in pairs: one on the face, then its partner moved inwards by 0.8, here from x = -1
  // to x = -0.2. Within the grid z varies fastest.
  const std::vector<ZelMathPoint> expected = {
      {-1, 2, 2}, {-0.2, 2, 2}, {-1, 2, 4}, {-0.2, 2, 4},
      {-1, 4, 2}, {-0.2, 4, 2}, {-1, 4, 4}, {-0.2, 4, 4}};
  ASSERT_EQ(expected.size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_NEAR(0.0, points[i].DistanceTo(expected[i]), 1e-15) << i;
  // A corner box: its three high faces touch the complement's box at (0, 0, 0) and yield
  // nothing; its low faces do.
  const ZelPUMSubBox corner(8, ZelMathPoint(-2, -2, -2), ZelMathPoint(0, 0, 0));
  const std::vector<ZelMathPoint> cornerPoints = corner.BorderPoints(&comp, 8, 0.5, 0.5);
  ASSERT_FALSE(cornerPoints.empty());
  // Steps by two because even entries are face points and odd ones their inner partners.
  for (std::size_t i = 0; i < cornerPoints.size(); i += 2) {
    const ZelMathPoint& face = cornerPoints[i];
    EXPECT_TRUE(face.GetX() == -2 || face.GetY() == -2 || face.GetZ() == -2);
    // The partner lies at 0.8 times the distance passed in: 0.8 * 0.5 = 0.4 here, 0.8 * 1.0 in the
    // other cases.
    EXPECT_NEAR(0.4, face.DistanceTo(cornerPoints[i + 1]), 1e-15);
  }
  // The oriented box gives the same pairs in its own frame.
  const double half[3] = {1, 1, 1};
  // No corner is farther than sqrt(3) from the centre at x = -5, so the whole box stays below x =
  // -3.2 and clear of the complement's box, whatever the rotation.
  const ZelMathOBB obb = ZelPUMTest::RotatedBox(0.3, 0.2, 0.1, half, ZelMathPoint(-5, 5, 5));
  const ZelPUMSubBoundingBox oriented(9, obb);
  const std::vector<ZelMathPoint> all = oriented.BorderPoints(&comp, 8, 1.0, 1.0);
  ASSERT_EQ(6u * 8u, all.size());  // every face lies outside; 2 x 2 pairs each
  for (std::size_t i = 0; i < all.size(); i += 2) {
    const ZelMathPoint q = obb.XYZtoUVW(all[i]);
    const double top = std::max({std::fabs(q[0]), std::fabs(q[1]), std::fabs(q[2])});
    // On a face of a box with half sizes 1, the largest own coordinate is 1 in magnitude.
    EXPECT_NEAR(1.0, top, 1e-12);
    EXPECT_NEAR(0.8, all[i].DistanceTo(all[i + 1]), 1e-12);
  }
  trace.Take();
  // A complement is no bounded box with faces to sample, so it returns an empty list and reports.
  EXPECT_TRUE(comp.BorderPoints(&comp, 8, 1.0, 1.0).empty());
  EXPECT_TRUE(trace.Contains("Forbidden for complement space"));
}

// ---- Stream records ---------------------------------------------------------------------------

std::vector<std::unique_ptr<ZelPUMSubSpace>> AllKinds(bool withFunction) {
  ZelTestRng rng;
  const ZelMathOBB obb = ZelPUMTest::RotatedBox(0.4, -0.7, 1.1, kHalf, ZelMathPoint(1, -2, 0.5));
  std::vector<std::unique_ptr<ZelPUMSubSpace>> all;
  all.emplace_back(new ZelPUMSubBox(12, ZelMathPoint(-1, 0, 2), ZelMathPoint(2, 1.5, 6)));
  all.emplace_back(new ZelPUMSubBoundingBox(13, obb));
  // 0.37, like 0.41 below, has no exact binary form, so any loss of precision in a record would
  // show in the exact comparisons.
  all.emplace_back(new ZelPUMDomainComplement(-1, ZelMathBox(0, 2, 0, 1, 0, 3), 0.37));
  all.emplace_back(new ZelPUMDomainComplementBB(-1, obb, 0.41));
  if (withFunction) {
    ZelMathMarshFunctionImp* f = ZelPUMTest::MakeFunction(rng, 5, ZelMathVector(1, 1, 1));
    f->AddRef();
    // One function serves all four, since each sub-space keeps a copy; after the Release only
    // those copies are needed.
    for (auto& s : all) s->SetSolvingFunction(f);
    f->Release();
  }
  return all;
}

TEST(ZelPUMSubSpaceRecord, RoundTripsRewriteTheSameBytes) {
  ZelTraceCapture trace;
  for (const bool withFunction : {false, true}) {
    for (const auto& s : AllKinds(withFunction)) {
      ASSERT_TRUE(s->isStreamable());
      ZelMathMemoryStream out(1712, false);
      ASSERT_EQ(0, s->Stream(out));
      // Back to the start, so that reading begins at the header just written.
      out.Reset();
      std::unique_ptr<ZelPUMSubSpace> back(ZelPUMSubSpace::CreateSubSpace(out));
      ASSERT_NE(nullptr, back);
      // The reader must consume exactly what was written; otherwise whatever follows in a longer
      // stream would be read from the wrong place.
      EXPECT_EQ(0, out.GetRemainingBytes());
      const ZelPUMSubSpace& written = *s;
      const ZelPUMSubSpace& read = *back;
      // The header alone decides which class is created, so the dynamic types are compared through
      // references to the objects.
      EXPECT_EQ(typeid(written), typeid(read));
      EXPECT_EQ(s->id(), back->id());
      EXPECT_EQ(withFunction, back->HasFunction());
      const ZelMathVector p(1.3, -0.2, 2.1);
      EXPECT_EQ(s->Weight(p), back->Weight(p));
      EXPECT_EQ(s->EvaluateFunction(p), back->EvaluateFunction(p));
      ZelMathMemoryStream again(1712, false);
      ASSERT_EQ(0, back->Stream(again));
      // Writing the copy again also catches fields that the comparisons above do not look at.
      EXPECT_EQ(ZelPUMTest::DataOf(out), ZelPUMTest::DataOf(again));
    }
  }
}

TEST(ZelPUMSubSpaceRecord, DamagedRecordsGiveNullWithAReport) {
  ZelTraceCapture trace;
  for (const auto& s : AllKinds(true)) {
    ZelMathMemoryStream out(1712, false);
    ASSERT_EQ(0, s->Stream(out));
    const std::vector<unsigned char> data = ZelPUMTest::DataOf(out);
    // Tries every proper prefix, from an empty stream to one byte short; the full length is left
    // out because it is a valid record.
    for (std::size_t size = 0; size < data.size(); ++size) {
      ZelMathMemoryStream cut = ZelPUMTest::Truncated(data, size);
      // Emptied on each pass, so the report found below belongs to this cut.
      trace.Take();
      EXPECT_EQ(nullptr, ZelPUMSubSpace::CreateSubSpace(cut)) << size;
      EXPECT_TRUE(trace.Contains("ERROR")) << size;
    }
  }
  ZelMathMemoryStream wrong(1712, false);
  // The name begins with that of a real kind, so a header compared only by its prefix would be
  // accepted here.
  wrong.WriteString("ZelPUMSubBoxes", "");
  wrong.Reset();
  trace.Take();
  EXPECT_EQ(nullptr, ZelPUMSubSpace::CreateSubSpace(wrong));
  EXPECT_TRUE(trace.Contains("bad header"));
  ZelMathMemoryStream none(1712, false);
  none.WriteString(nullptr, "");
  none.Reset();
  EXPECT_EQ(nullptr, ZelPUMSubSpace::CreateSubSpace(none));
  EXPECT_TRUE(trace.Contains("no header"));
  // A bound that is not finite.
  ZelMathMemoryStream nan(1712, false);
  nan.WriteString("ZelPUMSubBox", "");
  nan.WriteLong(3, "");
  nan.WriteBoolean(false, "");
  // Only the double at index 7 is not a number; the others are finite.
  for (int i = 0; i < 12; ++i) nan.WriteDouble(i == 7 ? std::nan("") : 1.0, "");
  nan.Reset();
  trace.Take();
  EXPECT_EQ(nullptr, ZelPUMSubSpace::CreateSubSpace(nan));
  EXPECT_TRUE(trace.Contains("damaged record"));
  // The base class has no record.
  struct Bare : ZelPUMSubBox {
    Bare() : ZelPUMSubBox(0, ZelMathPoint(), ZelMathPoint(1, 1, 1)) {}
    // Calls the base version explicitly, bypassing the record writer of the box. It must return 1
    // and leave the stream empty.
    int Stream(ZelMathStream& s) const override { return ZelPUMSubSpace::Stream(s); }
  } bare;
  ZelMathMemoryStream target(1712, false);
  EXPECT_EQ(1, bare.Stream(target));
  EXPECT_TRUE(trace.Contains("Not Implemented!!"));
  EXPECT_EQ(0, target.GetSize());
}

TEST(ZelPUMSubSpaceRecord, MissingFunctionsAsEachKindReportsThem) {
  ZelTraceCapture trace;
  for (const auto& s : AllKinds(false)) {
    ZelMathMemoryStream out(1712, false);
    s->Stream(out);
    out.Reset();
    // Drops whatever was reported while writing, so that only the reader's messages are compared.
    trace.Take();
    std::unique_ptr<ZelPUMSubSpace> back(ZelPUMSubSpace::CreateSubSpace(out));
    // A missing function is no reason to reject the record: the sub-space is still created, and
    // the kinds differ only in what they report.
    ASSERT_NE(nullptr, back);
    const std::string text = trace.Take();
    if (dynamic_cast<ZelPUMSubBox*>(s.get())) {
      EXPECT_EQ("", text);
    } else if (dynamic_cast<ZelPUMSubBoundingBox*>(s.get())) {
      EXPECT_EQ("Unexpected\n", text);
    } else {
      // Reached by both complement kinds; the text is searched rather than compared whole, so
      // other messages may surround it.
      EXPECT_NE(std::string::npos, text.find("Rbf is not a solving function"));
    }
  }
}

}  // namespace
