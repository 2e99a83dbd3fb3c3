// Evaluation of the partition-of-unity blend and the function that presents it: one local
// function where one sub-space applies, derivatives against finite differences of the blend in
// the overlaps (axis-aligned and oriented coverings), the batched evaluation against the single
// ones, the zero-weight and out-of-domain cases, the operations outside the blend's scope,
// records read back through CreateZelMathMarshFunction, and a damaged geometry reported
// instead of thrown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "TestZelPUMSupport.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelPUMSubBox.h"
#include "ZelPUMSubSpace.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

using ZelPUMTest::OrdersUpTo2;

// Bounds are given in pairs, one pair per axis: x runs from 0 to 2, y and z from 0 to 1.
const ZelMathBox kDomain(0, 2, 0, 1, 0, 1);

// A covering of 300 random points with a local function of its own in every sub-space.
class PUMBlend : public ZelTraceTest, public ::testing::WithParamInterface<short> {
 protected:
  void SetUp() override { Build(GetParam(), 0.2, true); }
  // Builds the geometry, gives every id in problemsId() a local function, the complement's -1
  // included when there is one, and then wraps the geometry in the function under test. The type
  // selects the covering: 3 is axis-aligned, 1 is oriented.
  void Build(short type, double r, bool complement) {
    ZelTestRng rng;
    Geometry = ZelRefPtr<ZelPUMMarshGeometry>::Adopt(CreateZelPUMMarshGeometry(
        60, r, ZelPUMTest::UniformPoints(rng, 300, kDomain), kDomain, complement, type, DBL_MAX));
    ASSERT_NE(nullptr, Geometry);
    for (const int id : Geometry->problemsId()) {
      // Six sources around a centre with a random x, so that neighbouring sub-spaces hold
      // different functions and a wrong mix of them shows up in the values.
      ZelMathMarshFunctionImp* f =
          ZelPUMTest::MakeFunction(rng, 6, ZelMathVector(rng.Uniform(0, 2), 0.5, 0.5));
      // The reference taken here covers the hand-over alone; f must not be used in this loop after
      // the Release below.
      f->AddRef();
      Geometry->setSubFunction(id, f);
      f->Release();
    }
    // The function takes its own reference on the geometry, so both members look at one object and
    // a test can ask Geometry for ids and weights that Function uses.
    Function = ZelMakeRef<ZelPUMMarshFunction>(Geometry.Get());
  }
  // Points of the evaluation domain that `count` sub-spaces contain.
  std::vector<ZelMathVector> PointsIn(std::size_t count, int wanted) const {
    // A generator with its own seed keeps the candidates independent of how many numbers Build has
    // drawn. Calls with different counts go through the same sequence and differ in what they
    // keep.
    ZelTestRng rng(5);
    std::vector<ZelMathVector> points;
    // The number of tries is bounded, so the result may hold fewer points than wanted, or none;
    // callers that depend on a number check it themselves.
    for (int tries = 0; tries < 20000 && static_cast<int>(points.size()) < wanted; ++tries) {
      // Samples reach 0.1 past kDomain on each side, so positions outside the box that the data
      // points fill are tried as well.
      const ZelMathVector p(rng.Uniform(-0.1, 2.1), rng.Uniform(-0.1, 1.1), rng.Uniform(-0.1, 1.1));
      const std::vector<int> ids = Geometry->whichSubProblemsId(p);
      // The size test must come first: with count at least 1 it guards ids[0] against an empty
      // list. The weight limit drops points at the very edge of the first sub-space, where the
      // blend would divide by a weight close to zero when no other applies.
      if (ids.size() == count && Geometry->EvaluateSubWeight(ids[0], p) > 1e-3) points.push_back(p);
    }
    return points;
  }
  ZelRefPtr<ZelPUMMarshGeometry> Geometry;  // the factory's reference, taken over
  ZelRefPtr<ZelPUMMarshFunction> Function;
};

// With a single weight w the blend is w * f / w, which is f itself. Its derivatives must therefore
// be those of f as well, which holds only if the terms with derivatives of w cancel out.
TEST_P(PUMBlend, OneSubSpaceGivesItsLocalFunction) {
  const std::vector<ZelMathVector> points = PointsIn(1, 10);
  ASSERT_FALSE(points.empty());
  for (const ZelMathVector& p : points) {
    const int id = Geometry->whichSubProblemsId(p)[0];
    for (const auto& o : OrdersUpTo2()) {
      ZelMathVector blended, local;
      ASSERT_EQ(0, Function->EvaluateDerivative(p, o[0], o[1], o[2], blended));
      ASSERT_EQ(0, Function->EvaluateSubFunctionDeriv(id, p, o[0], o[1], o[2], local));
      for (int k = 0; k < 3; ++k) EXPECT_ZEL_NEAR(blended[k], local[k], 1e-12);
    }
  }
  EXPECT_FALSE(_Trace.Contains("Problem on function derivative"));
}

// Checks two things at the same points: single derivatives against finite differences of the
// blend's values, and the batched call against the single calls.
TEST_P(PUMBlend, DerivativesAreThoseOfTheBlend) {
  const std::vector<ZelMathVector> points = PointsIn(2, 8);
  // Places where exactly three sub-spaces meet may be scarce, so their number is not asserted; the
  // two-fold overlaps must supply at least four points.
  std::vector<ZelMathVector> more = PointsIn(3, 4);
  ASSERT_GE(points.size(), 4u);
  more.insert(more.end(), points.begin(), points.end());
  const std::vector<std::array<int, 3>> orders = OrdersUpTo2();
  // The batched call takes its orders as three parallel arrays: entry i of dx, dy and dz together
  // describe derivative i, and batch[i] receives it.
  std::vector<int> dx, dy, dz;
  for (const auto& o : orders) {
    dx.push_back(o[0]);
    dy.push_back(o[1]);
    dz.push_back(o[2]);
  }
  for (const ZelMathVector& p : more) {
    std::vector<ZelMathVector> batch(orders.size());
    ASSERT_EQ(0, Function->EvaluateDerivatives(p, static_cast<int>(orders.size()), dx.data(),
                                               dy.data(), dz.data(), batch.data()));
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const auto& o = orders[i];
      ZelMathVector d;
      ASSERT_EQ(0, Function->EvaluateDerivative(p, o[0], o[1], o[2], d));
      const int total = o[0] + o[1] + o[2];
      for (int k = 0; k < 3; ++k) {
        // Uses plain values of the blend, so the finite difference does not depend on the
        // derivative code it is compared with.
        auto component = [&](const ZelMathVector& x) {
          ZelMathVector v;
          Function->Evaluate(x, v);
          return v[k];
        };
        // A second difference divides by h squared: rounding near 1e-16 grows to about 1e-8 with h
        // = 1e-4, but would reach 1e-4 with h = 1e-6. First differences divide by h once and can
        // afford the smaller step.
        const double h = total == 2 ? 1e-4 : 1e-6;
        const double fd = ZelPUMTest::FiniteDifference(component, p, o[0], o[1], o[2], h);
        // The tolerance is absolute for small derivatives and relative for large ones: a second
        // derivative of 50 may differ by 1e-4 * 51 = 5.1e-3.
        EXPECT_NEAR(fd, d[k], (total == 2 ? 1e-4 : 1e-7) * (1 + std::fabs(d[k])))
            << "order " << o[0] << o[1] << o[2] << " component " << k;
        EXPECT_ZEL_NEAR(batch[i][k], d[k], 1e-12);
      }
    }
  }
}

// A mean with non-negative weights cannot leave the interval between the two local values, so the
// bounds are checked first, with 1e-12 of slack for rounding, and the exact mean after that.
TEST_P(PUMBlend, TwoSubSpacesBlendBetweenTheirFunctions) {
  for (const ZelMathVector& p : PointsIn(2, 10)) {
    const std::vector<int> ids = Geometry->whichSubProblemsId(p);
    ZelMathVector value, g, h;
    ASSERT_EQ(0, Function->Evaluate(p, value));
    Function->EvaluateSubFunctionDeriv(ids[0], p, 0, 0, 0, g);
    Function->EvaluateSubFunctionDeriv(ids[1], p, 0, 0, 0, h);
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(value[k], std::min(g[k], h[k]) - 1e-12);
      EXPECT_LE(value[k], std::max(g[k], h[k]) + 1e-12);
    }
    // The mean by the two weights, computed here.
    const double wg = Function->EvaluateSubWeight(ids[0], p),
                 wh = Function->EvaluateSubWeight(ids[1], p);
    // For example, weights 0.3 and 0.1 with local values 1 and 2 give (0.3 + 0.2) / 0.4 = 1.25,
    // nearer to the function with the larger weight.
    const ZelMathVector mean = (wg * g + wh * h) / (wg + wh);
    for (int k = 0; k < 3; ++k) EXPECT_ZEL_NEAR(value[k], mean[k], 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(AxisAlignedAndOriented, PUMBlend, ::testing::Values(short(3), short(1)));

// A geometry of the given boxes (world corners), all of whose containing boxes apply at a
// point, and optionally an id that has no sub-space, as a damaged covering would give.
class BoxGeometry : public ZelPUMMarshGeometry {
 public:
  // A box's id is its position in the list, counted from 0. A negative bogusId means that no false
  // id is added.
  BoxGeometry(const std::vector<ZelMathBox>& boxes, int bogusId) : _Bogus(bogusId) {
    for (std::size_t i = 0; i < boxes.size(); ++i)
      Store(new ZelPUMSubBox(static_cast<int>(i), boxes[i].GetLow(), boxes[i].GetHigh()));
  }
  // The false id is appended at any point asked for, even outside the boxes, so each blend over
  // this geometry runs into it.
  std::vector<int> whichSubProblemsId(const ZelMathVector& p) const override {
    std::vector<int> ids = ZelPUMMarshGeometry::whichSubProblemsId(p);
    if (_Bogus >= 0) ids.push_back(_Bogus);
    return ids;
  }
  // The copy is a new object whose first reference belongs to the caller.
  void Clone(ZelPUMMarshGeometry*& out) const override { out = new BoxGeometry(*this); }
  double BorderDepth() const override { return 0.1; }
  ZelMathPoint RandomPoint() const override { return ZelMathPoint(0.5, 0.5, 0.5); }
  // The domain is fixed and does not follow the boxes given: with the single box up to x = 1, a
  // point at x = 1.5 is in the domain but in no box.
  bool IsInDomain(const ZelMathPoint& p) const override {
    return ZelMathBox(0, 2, 0, 1, 0, 1).IsContaining(p, 0.0);
  }
  int MaxPointsPerBox() const override { return 10; }

 private:
  int _Bogus;
};

// Reuses Build and PointsIn, but lets each test choose its own covering or do without one. SetUp
// has to be overridden with an empty body because the inherited one calls GetParam(), which has no
// value in a TEST_F.
class PUMEdges : public PUMBlend {
 protected:
  void SetUp() override {}
};

TEST_F(PUMEdges, OrdersAboveTwoAreRefused) {
  Build(3, 0.2, true);
  const ZelMathVector p(1, 0.5, 0.5);
  ZelMathVector v(7, 7, 7);
  // The limit applies to the total order: 1 + 1 + 1 = 3 is refused although no single axis goes
  // above 2.
  EXPECT_EQ(1, Function->EvaluateDerivative(p, 1, 1, 1, v));
  EXPECT_TRUE(_Trace.Contains("Derivative of too high level to calculate"));
  // The first entry is a plain value and the second a third derivative in z; one order out of
  // range makes the whole batch fail.
  const int dx[2] = {0, 0}, dy[2] = {0, 0}, dz[2] = {0, 3};
  ZelMathVector values[2];
  EXPECT_EQ(1, Function->EvaluateDerivatives(p, 2, dx, dy, dz, values));
  EXPECT_TRUE(_Trace.Contains("Derivative order not possible for PUM function"));
  // A batch of zero derivatives is refused as well, not treated as a success with nothing to do.
  EXPECT_EQ(1, Function->EvaluateDerivatives(p, 0, dx, dy, dz, values));
}

TEST_F(PUMEdges, SharedFaceWithoutOverlapHasNoWeight) {
  // Two boxes sharing the face x = 1, as the leaves of a covering without overlap do; both
  // weights vanish there exactly.
  ZelPUMMarshGeometry* faces =
      new BoxGeometry({ZelMathBox(0, 1, 0, 1, 0, 1), ZelMathBox(1, 2, 0, 1, 0, 1)}, -1);
  ZelTestRng rng;
  // Both boxes get a local function, so the failure below comes from the weights and not from a
  // missing function.
  for (int id : {0, 1}) {
    ZelMathMarshFunctionImp* local = ZelPUMTest::MakeFunction(rng, 4, ZelMathVector(1, 0.5, 0.5));
    local->AddRef();
    faces->setSubFunction(id, local);
    local->Release();
  }
  // The function holds its own reference, so after the Release below it alone keeps the geometry
  // alive.
  ZelPUMMarshFunction* f = new ZelPUMMarshFunction(faces);
  faces->Release();
  f->AddRef();
  const ZelMathVector onFace(1.0, 0.25, 0.5);
  // Containment includes the faces, so both boxes are listed here even though neither has any
  // weight.
  ASSERT_EQ((std::vector<int>{0, 1}), f->whichSubProblemsId(onFace));
  ZelMathVector value;
  EXPECT_EQ(1, f->Evaluate(onFace, value));
  EXPECT_TRUE(_Trace.Contains("Weights summing to 0 : impossible to evaluate"));
  EXPECT_EQ(1, f->EvaluateDerivative(onFace, 1, 0, 0, value));
  EXPECT_EQ(1, f->EvaluateDerivative(onFace, 0, 2, 0, value));
  const int dx[2] = {0, 1}, dy[2] = {0, 0}, dz[2] = {0, 0};
  // Preset to 5 so that the zeros found afterwards must have been written by the call. Here the
  // batch differs from the single calls: it returns 0 with zero vectors and a trace, where they
  // return 1.
  ZelMathVector values[2] = {ZelMathVector(5, 5, 5), ZelMathVector(5, 5, 5)};
  EXPECT_EQ(0, f->EvaluateDerivatives(onFace, 2, dx, dy, dz, values));
  EXPECT_EQ(ZelMathVector(0, 0, 0), values[0]);
  EXPECT_EQ(ZelMathVector(0, 0, 0), values[1]);
  EXPECT_TRUE(_Trace.Contains("We try to evaluate a point in domain with weights summing to 0"));
  EXPECT_TRUE(_Trace.Contains("We try to evaluate in domain with weights summing to 0"));
  f->Release();
}

TEST_F(PUMEdges, NothingAppliesBeyondTheDomainWithoutComplement) {
  Build(3, 0.2, false);
  ZelMathVector value;
  // Beyond the evaluation domain, without complement: nothing applies, 0 and the zero vector.
  _Trace.Take();
  value = ZelMathVector(1, 1, 1);
  // At rate 0.2 the covering reaches 0.2 * 2 = 0.4 past the box, to x = 2.4, so x = 5 is far
  // outside. An empty list of sub-spaces is an ordinary result: success, a zero vector in place of
  // the preset ones, and no trace.
  EXPECT_EQ(0, Function->Evaluate(ZelMathVector(5, 0.5, 0.5), value));
  EXPECT_EQ(ZelMathVector(0, 0, 0), value);
  EXPECT_EQ(0, Function->EvaluateDerivative(ZelMathVector(5, 0.5, 0.5), 0, 2, 0, value));
  EXPECT_EQ("", _Trace.Text());
}

TEST_F(PUMEdges, ComplementGovernsBeyondTheBand) {
  Build(3, 0.2, true);
  // Far outside only the complement applies (its weight is capped at 1/8 there); the blend and
  // its derivatives are its function's, the batched evaluation included.
  const ZelMathVector far(9, -4, 0.5);
  ASSERT_EQ(std::vector<int>{-1}, Geometry->whichSubProblemsId(far));
  // Read by column, the orders are the value, the first derivative in x and the mixed second
  // derivative in y and z.
  const int dx[3] = {0, 1, 0}, dy[3] = {0, 0, 1}, dz[3] = {0, 0, 1};
  ZelMathVector batch[3];
  // The cap on the weight must drop out: with w = 1/8 the blend is (f / 8) / (1 / 8) = f.
  ASSERT_EQ(0, Function->EvaluateDerivatives(far, 3, dx, dy, dz, batch));
  for (int i = 0; i < 3; ++i) {
    ZelMathVector local;
    Function->EvaluateSubFunctionDeriv(-1, far, dx[i], dy[i], dz[i], local);
    for (int k = 0; k < 3; ++k) EXPECT_ZEL_NEAR(batch[i][k], local[k], 1e-12);
  }
}

TEST_F(PUMEdges, IdentityCloneAndCopies) {
  Build(3, 0.2, true);
  struct Case {
    const char* Name;
    bool Expected;
  };
  // Names are compared whole and with their case; the list also holds a class name that is
  // expected to answer false.
  for (const Case& c :
       {Case{"ZelPUMMarshFunction", true}, Case{"ZelMathMarshSolvingFunction", true},
        Case{"ZelMarshFunction", true}, Case{"ZelMathMarshFunctionImp", false},
        Case{"zelmarshfunction", false}, Case{"", false}})
    EXPECT_EQ(c.Expected, Function->IsAKindOf(c.Name)) << c.Name;
  EXPECT_FALSE(Function->IsAKindOf(nullptr));

  // A clone evaluates the same and owns its own geometry: changing it leaves this one alone.
  ZelMathMarshFunction* out = nullptr;
  ASSERT_EQ(0, Function->Clone(out, true));
  auto* clone = static_cast<ZelPUMMarshFunction*>(out);
  // A clone arrives with count 0, so the caller has to take the first reference before using it
  // and give it back at the end.
  EXPECT_EQ(0, clone->GetRefCount());
  clone->AddRef();
  EXPECT_NE(Geometry.Get(), clone->GetGeometry());
  const ZelMathVector p(1.0, 0.5, 0.5);
  ZelMathVector a, b;
  Function->Evaluate(p, a);
  clone->Evaluate(p, b);
  EXPECT_EQ(a, b);
  // Without local functions the sub-spaces contribute nothing, so the clone falls to zero while
  // the original must keep its value.
  for (const int id : clone->problemsId()) clone->setSubFunction(id, nullptr);
  clone->Evaluate(p, b);
  EXPECT_EQ(ZelMathVector(0, 0, 0), b);
  Function->Evaluate(p, b);
  EXPECT_EQ(a, b);

  // Copy assignment: the old geometry released, a copy of the source's held.
  const int before = Geometry->GetRefCount();
  *clone = *Function;
  // Assignment copies the geometry instead of sharing it, so the source's count stays the same.
  EXPECT_EQ(before, Geometry->GetRefCount());
  clone->Evaluate(p, b);
  EXPECT_EQ(a, b);
  clone->Release();

  // Init: no geometry, count 0; the geometry loses this function's reference.
  ZelPUMMarshFunction* other = new ZelPUMMarshFunction(Geometry.Get());
  // Construction from a pointer shares the geometry, unlike Clone and assignment, and so adds one
  // reference.
  EXPECT_EQ(before + 1, Geometry->GetRefCount());
  other->Init();
  EXPECT_EQ(before, Geometry->GetRefCount());
  EXPECT_EQ(nullptr, other->GetGeometry());
  other->Release();
}

TEST_F(PUMEdges, WithoutGeometryAndOutsideTheBlendsScope) {
  ZelPUMMarshFunction* f = new ZelPUMMarshFunction(static_cast<ZelPUMMarshGeometry*>(nullptr));
  f->AddRef();
  ZelMathVector v;
  // 666 is the status for a call that could not reach a usable geometry, as opposed to 1 for a
  // refused request. Queries that return a list or a pointer answer empty or null instead.
  EXPECT_EQ(666, f->Evaluate(v, v));
  EXPECT_TRUE(_Trace.Contains("No geometry for evaluation"));
  EXPECT_EQ(666, f->EvaluateDerivative(v, 1, 0, 0, v));
  EXPECT_EQ(666, f->GetNumberOfSources());
  EXPECT_EQ(666.0, f->EvaluateSubWeight(0, v));
  bool flag = false;
  // Still streamable without a geometry: the record then consists of the type tag alone.
  EXPECT_TRUE(f->IsStreamable(0, flag));
  EXPECT_FALSE(f->HasCache());
  EXPECT_EQ(nullptr, f->GetPoints());
  EXPECT_TRUE(f->problemsId().empty());
  EXPECT_TRUE(f->whichSubProblemsId(v).empty());
  // These setters have no status to return, so the trace checked below is the one sign that
  // nothing was set.
  f->setSubFunction(0, nullptr);
  f->SetHasCache(true);
  f->SetPolynomialPartOnly(true);
  for (const char* text : {"No geometry for number of sources", "No geometry for GetPoints",
                           "No geometry for problemsId", "No geometry for whichSubProblemsId",
                           "No geometry for setSubFunction", "No geometry for cache",
                           "No geometry for setting polypart only"})
    EXPECT_TRUE(_Trace.Contains(text)) << text;

  // The operations that have no meaning for a blend: their trace and failure value.
  _Trace.Take();
  double t = 0;
  ZelMathVector* coefficients = nullptr;
  int a = 0, b = 0;
  double* values = nullptr;
  // The failure value follows the return type: 1 for a status, null for a pointer, false for a
  // yes-or-no question and -1 for a measure.
  EXPECT_EQ(1, f->EvalMesh(0, nullptr, nullptr));
  EXPECT_EQ(nullptr, f->CreateLinearCombinationWith(0, nullptr, nullptr));
  EXPECT_EQ(nullptr, f->GetPointSources());
  EXPECT_FALSE(f->IsIsotrope());
  EXPECT_EQ(1, f->SetFastEvalMode(true, 1e-6, nullptr));
  EXPECT_FALSE(f->GetFastEvalMode(t));
  EXPECT_FALSE(f->IsFastModeAvailable());
  EXPECT_FALSE(f->IsCompact());
  EXPECT_FALSE(f->HasSymPlane());
  EXPECT_EQ(1, f->GetFunctionCoef(coefficients, a, b));
  EXPECT_EQ(1, f->GetRadialCoef(nullptr, values, a, nullptr, false));
  EXPECT_EQ(1, f->GetSymCoef(nullptr, values, values, a, nullptr, false));
  EXPECT_EQ(1, f->GetRadialCoefByBox(nullptr, nullptr, a, nullptr));
  EXPECT_EQ(1, f->GetPolynomialCoef(nullptr, 0, values, false));
  EXPECT_EQ(nullptr, f->GetBoxes());
  EXPECT_EQ(-1.0, f->GetScale());
  EXPECT_EQ(-1.0, f->GetMultiQuadC());
  EXPECT_EQ(1, f->SetMultiQuadC(1.0));
  EXPECT_EQ(-1.0, f->GetMaxMultiQuad(1e-3));
  EXPECT_EQ(-1.0, f->GetRadius(true));
  // GetCenter returns through its argument, which must keep what the caller had put there.
  ZelMathVector centre(3, 4, 5);
  f->GetCenter(centre);
  EXPECT_EQ(ZelMathVector(3, 4, 5), centre);
  for (const char* text :
       {"EvalMesh not implemented",           "CreateLinearCombinationWith not implemented",
        "GetPointSources not implemented",    "IsIsotrope not implemented",
        "SetFastEvalMode not implemented",    "GetFastEvalMode not implemented",
        "IsFastModeAvailable implemented",    "IsCompact not implemented",
        "HasSymPlane not implemented",        "GetFunctionCoef not implemented",
        "GetRadialCoef not implemented",      "GetSymCoef not implemented",
        "GetRadialCoefByBox not implemented", "GetPolynomialCoef not implemented",
        "GetBoxes not implemented",           "GetScale not implemented",
        "GetMultiQuadC not implemented",      "SetMultiQuadC not implemented",
        "GetMaxMultiQuad not implemented",    "GetRadius not implemented",
        "GetCenter not implemented"})
    EXPECT_TRUE(_Trace.Contains(text)) << text;
  f->Release();
}

TEST_F(PUMEdges, RecordsReadBackThroughTheFunctionFactory) {
  Build(3, 0.2, true);
  ZelMathMemoryStream stream(1712, false);
  ASSERT_EQ(0, Function->Stream(stream));
  // The bytes are kept before the stream is rewound and read; they serve for the comparison after
  // rewriting and as the source of the truncated records.
  const std::vector<unsigned char> data = ZelPUMTest::DataOf(stream);
  stream.Reset();
  ZelMathMarshFunction* read = CreateZelMathMarshFunction(stream);
  ASSERT_NE(nullptr, read);
  ASSERT_TRUE(read->IsAKindOf("ZelPUMMarshFunction"));
  read->AddRef();
  ZelTestRng rng(2);
  // The sample box goes 0.5 past the domain, beyond the 0.4 of the covering, so the complement is
  // compared both on its own and in the blend.
  for (const ZelMathPoint& q :
       ZelPUMTest::UniformPoints(rng, 30, ZelMathBox(-0.5, 2.5, -0.5, 1.5, -0.5, 1.5))) {
    ZelMathVector a, b;
    // Status and values must agree exactly, with no tolerance, since the record has to restore the
    // same doubles.
    EXPECT_EQ(Function->EvaluateDerivative(q.AsVector(), 0, 1, 1, a),
              read->EvaluateDerivative(q.AsVector(), 0, 1, 1, b));
    EXPECT_EQ(a, b);
  }
  ZelMathMemoryStream again(1712, false);
  ASSERT_EQ(0, read->Stream(again));
  // Equal bytes also cover stored data that the sampled derivatives would not reveal.
  EXPECT_EQ(data, ZelPUMTest::DataOf(again));
  read->Release();

  // A record cut short anywhere gives null, never a crash.
  for (std::size_t size :
       {std::size_t(0), std::size_t(10), std::size_t(30), data.size() / 2, data.size() - 1}) {
    ZelMathMemoryStream cut = ZelPUMTest::Truncated(data, size);
    EXPECT_EQ(nullptr, CreateZelMathMarshFunction(cut)) << size;
  }
  // The reader itself: a wrong tag, no tag.
  ZelMathMemoryStream wrong(1712, false);
  // One extra letter after the right name shows that the tag must match as a whole and not just at
  // its start.
  wrong.WriteString("ZelPUMMarshFunctionX", "");
  wrong.Reset();
  ZelPUMMarshFunction* bad = new ZelPUMMarshFunction(wrong);
  // A constructor cannot return null, so a failed read is kept as a flag on the object, which then
  // holds no geometry.
  EXPECT_TRUE(bad->IsReadFailed());
  EXPECT_EQ(nullptr, bad->GetGeometry());
  EXPECT_TRUE(_Trace.Contains("bad header"));
  bad->AddRef();
  bad->Release();
  // A function without geometry writes its tag alone.
  ZelPUMMarshFunction* empty = new ZelPUMMarshFunction(static_cast<ZelPUMMarshGeometry*>(nullptr));
  empty->AddRef();
  ZelMathMemoryStream tagOnly(1712, false);
  EXPECT_EQ(0, empty->Stream(tagOnly));
  tagOnly.Reset();
  // Writing without a geometry succeeds, but the tag with nothing after it is not accepted as a
  // function.
  EXPECT_EQ(nullptr, CreateZelMathMarshFunction(tagOnly));
  empty->Release();
}

TEST_F(PUMEdges, IdsWithoutSubSpaceAreReportedByTheFunction) {
  // At the point p the geometry lists ids 0 and 7, and 7 has no sub-space behind it. The geometry
  // itself throws for it; the function wrapping it must turn the same failures into 666 and a
  // trace.
  ZelPUMMarshGeometry* damaged = new BoxGeometry({ZelMathBox(0, 1, 0, 1, 0, 1)}, 7);
  const ZelMathVector p(0.5, 0.5, 0.5);
  ZelMathVector v;
  EXPECT_THROW(damaged->Evaluate(p, v), std::out_of_range);
  EXPECT_THROW(damaged->EvaluateSubWeight(7, p), std::out_of_range);
  EXPECT_THROW(damaged->setSubFunction(7, nullptr), std::out_of_range);
  ZelPUMMarshFunction* f = new ZelPUMMarshFunction(damaged);
  damaged->Release();
  f->AddRef();
  const int dx[2] = {0, 1}, dy[2] = {0, 0}, dz[2] = {0, 0};
  ZelMathVector values[2];
  EXPECT_EQ(666, f->Evaluate(p, v));
  EXPECT_EQ(666, f->EvaluateDerivative(p, 1, 0, 0, v));
  // Values, first and second derivatives and the batch are each tried, so that an exception
  // escaping from one of them would fail the test.
  EXPECT_EQ(666, f->EvaluateDerivative(p, 1, 1, 0, v));
  EXPECT_EQ(666, f->EvaluateDerivatives(p, 2, dx, dy, dz, values));
  EXPECT_EQ(666.0, f->EvaluateSubWeight(7, p));
  EXPECT_EQ(666, f->EvaluateSubFunctionDeriv(7, p, 0, 0, 0, v));
  f->setSubFunction(7, nullptr);
  EXPECT_TRUE(_Trace.Contains("invalid map<K, T> key"));
  f->Release();
}

}  // namespace
