// Coefficient extraction and linear combinations: the basis values a function hands out must
// rebuild its own evaluation.
#include <functional>
#include <set>
#include <string>

#include "TestZelMathMarshFunctionSupport.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathPlane.h"

namespace {

// Checks that the coefficients and basis values a function hands out add up to what its own
// Evaluate returns, and that linear combinations of functions behave like the combination of their
// values. Rebuild does the summing by hand and ValueAt gives the reference, so most basis tests
// compare those two at points from WorldPoints. The fixture keeps the generated data in _Data,
// which has to be filled before WorldPoints is called because the points depend on its centre and
// scale. The refusal tests walk one function through successive states, so the order of their
// steps matters. The metric defined first returns the plain difference, which leaves distances as
// they are.
class PlainMetric : public ZelMathMarshMetric {
 protected:
  int ComputeMetric(const ZelMathPoint& p, const ZelMathPoint& source, ZelMathVector& difference,
                    const Accelerator*, int, bool) override {
    difference = source - p;
    return 0;
  }
};

// sum_i C_i radial[i] (the z component with odd[i] when given) plus the polynomial part from
// GetPolynomialCoef.
ZelMathVector Rebuild(ZelMathMarshFunctionImp& f, const double* x, const double* radial,
                      const double* odd = nullptr) {
  // This ends up pointing at the function's own coefficient array, so it is not deleted here. Only
  // poly is, because GetPolynomialCoef allocates it when its last argument is true.
  ZelMathVector* c = nullptr;
  int nr = 0, np = 0;
  const int total = f.GetFunctionCoef(c, nr, np);
  EXPECT_EQ(nr + np, total);
  double* poly = nullptr;
  EXPECT_EQ(np, f.GetPolynomialCoef(x, 1, poly, true));
  ZelMathVector sum(0, 0, 0);
  for (int i = 0; i < nr; ++i) {
    // The odd basis replaces the radial one for z only; x and y use radial[i] in both modes.
    const double zBasis = odd ? odd[i] : radial[i];
    sum += ZelMathVector(c[i].GetX() * radial[i], c[i].GetY() * radial[i], c[i].GetZ() * zBasis);
  }
  // The radial coefficients come first in the array, so polynomial coefficient j sits at nr + j.
  // With 25 sources and order 2 these are entries 25 to 28.
  for (int j = 0; j < np; ++j) sum += c[nr + j] * poly[j];
  delete[] poly;
  return sum;
}

ZelMathVector ValueAt(const ZelMathMarshFunctionImp& f, const double* x) {
  ZelMathVector v;
  // The check does not stop the test, so on a failed evaluation v is still returned and the
  // comparison in the caller runs on it.
  EXPECT_EQ(0, f.Evaluate(ZelMathVector(x[0], x[1], x[2]), v));
  return v;
}

class ZelMathMarshFunctionCoef : public ZelTraceTest {
 protected:
  // A compact function with derivative sources and a polynomial part of order 2.
  void MakeCompact(ZelMathMarshFunctionImp& f, double radius, short level, bool symmetric,
                   int n = 300) {
    ZelTestRng rng(5);
    // Data are kept in the member, not a local, because WorldPoints and the brute-force support
    // check read the same sources, centre and scale later.
    _Data = RandomData(rng, n, 2, 1.0, true, symmetric);
    _Data.Centre = ZelMathVector(-1.0, 0.5, 0.0);
    _Data.Scale = 1.25;
    _Data.Level = level;
    FillFunction(f, _Data);
    f.SetExternSolEm(CreateZelMathMarshWuFunction(3, radius, 2));
    if (symmetric) {
      ZelMathPlane horizontal;
      // A failed ASSERT leaves only this helper, not the calling test, which would go on with a
      // function that has no symmetry plane.
      ASSERT_EQ(0, f.SetSymPlane(&horizontal));
    }
  }
  std::vector<std::array<double, 3>> WorldPoints(int count, double lo, double hi) {
    ZelTestRng rng(9);
    std::vector<std::array<double, 3>> points;
    for (int p = 0; p < count; ++p) {
      const ZelMathVector u = RandomVector(rng, lo, hi);
      // Inverse of the normalisation u = (x - centre) * scale, so lo and hi are bounds in
      // normalised coordinates. With the MakeCompact data, u = (1, 1, 1) becomes 0.8 + (-1, 0.5,
      // 0) = (-0.2, 1.3, 0.8).
      const ZelMathVector x = u * (1.0 / _Data.Scale) + _Data.Centre;
      points.push_back({x.GetX(), x.GetY(), x.GetZ()});
    }
    return points;
  }
  ZelFunctionData _Data;
};

// ---- Radial basis -----------------------------------------------------------------------------

TEST_F(ZelMathMarshFunctionCoef, RadialBasisRebuildsTheValueOfTheDirectSum) {
  struct Case {
    const char* name;
    int order;
    bool metric;
  } cases[] = {{"order2", 2, false}, {"order3", 3, false}, {"order1_metric", 1, true}};
  for (const Case& k : cases) {
    ZelTestRng rng(3);
    _Data = RandomData(rng, 25, k.order, 0.9, true);
    _Data.Centre = ZelMathVector(3, 2, 1);
    _Data.Scale = 0.5;
    const auto f = ZelNewFunction();
    FillFunction(*f, _Data);
    if (k.metric) f->SetMetric(new PlainMetric());
    // The same pointer goes through every call with allocation on, and the one left after the loop
    // is deleted at the end.
    double* values = nullptr;
    for (const std::array<double, 3>& x : WorldPoints(5, -1.5, 1.5)) {
      int count = -1;
      // Without a compact kernel every source contributes, so the return value and count are both
      // 25. In the box tests the two differ.
      ASSERT_EQ(25, f->GetRadialCoef(x.data(), values, count, nullptr, true)) << k.name;
      EXPECT_EQ(25, count);
      ExpectVectorNear(ValueAt(*f, x.data()), Rebuild(*f, x.data(), values), 1e-12, k.name);
    }
    // The caller's buffer is used as it is without allocation.
    double buffer[25];
    // The function takes the pointer by reference and could replace it, so the array needs a named
    // pointer. Comparing it with buffer afterwards shows that it was left alone. The temporary
    // vector of points lives until the call has returned.
    double* mine = buffer;
    int count = 0;
    ASSERT_EQ(25, f->GetRadialCoef(WorldPoints(1, 0, 0)[0].data(), mine, count, nullptr, false));
    EXPECT_EQ(buffer, mine);
    delete[] values;
  }
}

TEST_F(ZelMathMarshFunctionCoef, RadialBasisThroughTheBoxCache) {
  struct Case {
    const char* name;
    double radius;
    short level;
  } cases[] = {{"level14_new", 0.25, 14}, {"level9_new", 0.2, 9}, {"level8_old", 0.4, 8}};
  for (const Case& k : cases) {
    const auto f = ZelNewFunction();
    MakeCompact(*f, k.radius, k.level, false);
    // The boxes must exist before the loop, otherwise this case would not exercise the cached
    // route it is named after.
    ASSERT_NE(nullptr, f->GetBoxes()) << k.name;
    double* values = nullptr;
    ZelRawCollint indices;
    indices.Append(-7);  // cleared by the call
    for (const std::array<double, 3>& x : WorldPoints(20, -1.1, 1.1)) {
      int count = -1;
      // The return value is the number of sources, 300, while count receives only those inside the
      // support. The array is indexed by source number, not packed, because Rebuild runs over all
      // 300 entries; sources outside the support must therefore add nothing.
      ASSERT_EQ(300, f->GetRadialCoef(x.data(), values, count, &indices, true)) << k.name;
      ExpectVectorNear(ValueAt(*f, x.data()), Rebuild(*f, x.data(), values), 1e-12, k.name);
      // The indices are the sources inside the support, by brute force.
      const ZelMathVector u = (ZelMathVector(x[0], x[1], x[2]) - _Data.Centre) * _Data.Scale;
      // Distances are compared squared and strictly, in normalised coordinates: radius 0.25 means
      // a squared distance below 0.0625, and a source exactly on the boundary is not counted.
      std::set<int> inside;
      for (int i = 0; i < 300; ++i)
        if ((u - _Data.Sources[i]).GetSquareNorm() < k.radius * k.radius) inside.insert(i);
      EXPECT_EQ(static_cast<int>(inside.size()), count) << k.name;
      EXPECT_EQ(count, indices.Size());
      std::set<int> listed;
      // The collection is read from 1 to Size(), while the source numbers in it start at 0. A set
      // would hide repeated entries, but together with the two size checks above, equality of the
      // sets also rules out duplicates.
      for (int p = 1; p <= indices.Size(); ++p) listed.insert(indices[p]);
      EXPECT_EQ(inside, listed) << k.name;
    }
    delete[] values;
  }
}

TEST_F(ZelMathMarshFunctionCoef, RadialBasisRefusals) {
  const auto f = ZelNewFunction();
  MakeCompact(*f, 0.3, 9, false, 20);
  const double x[3] = {0, 0, 0};
  double values[20];
  int count = 0;
  // Without a cache.
  EXPECT_EQ(-666, f->GetRadialCoefByBox(x, values, count, nullptr));
  EXPECT_TRUE(_Trace.Contains("*** ERROR : ( -666 ) Ptr null found in"));
  // Asking for the boxes sets up the cache whose absence caused the refusal above. From here on,
  // -666 can only come from the null point or the null buffer.
  ASSERT_NE(nullptr, f->GetBoxes());
  EXPECT_EQ(-666, f->GetRadialCoefByBox(nullptr, values, count, nullptr));
  EXPECT_EQ(-666, f->GetRadialCoefByBox(x, nullptr, count, nullptr));
  double* none = nullptr;
  // Allocation is off here, so a null buffer cannot be replaced and the call has nowhere to write.
  EXPECT_EQ(-666, f->GetRadialCoef(x, none, count, nullptr, false));
  f->SetHasCache(false);
  _Trace.Take();
  EXPECT_EQ(-1, f->GetRadialCoefByBox(x, values, count, nullptr));
  EXPECT_TRUE(_Trace.Contains("GetRadialCoefByBox Forbidden in No Cache Mode rc = -1"));
  // Cache mode goes back on before the metric is set, so that the 33 below is due to the metric
  // and not to the previous state.
  f->SetHasCache(true);
  f->SetMetric(new PlainMetric());
  EXPECT_EQ(33, f->GetRadialCoefByBox(x, values, count, nullptr));
  const auto g = ZelNewFunction();
  MakeCompact(*g, 0.3, 9, true, 20);
  g->GetBoxes();
  _Trace.Take();
  double* buffer = values;
  // The two entry points refuse a symmetric function with different codes: 1 from GetRadialCoef
  // and -1 from GetRadialCoefByBox.
  EXPECT_EQ(1, g->GetRadialCoef(x, buffer, count, nullptr, false));
  EXPECT_TRUE(_Trace.Contains("****ERROR: Forbidden in Symetric Mode rc = 1"));
  EXPECT_EQ(-1, g->GetRadialCoefByBox(x, values, count, nullptr));
  EXPECT_TRUE(_Trace.Contains("GetRadialCoefByBox Forbidden in Symetric Mode rc = -1"));
}

// ---- Symmetric basis --------------------------------------------------------------------------

TEST_F(ZelMathMarshFunctionCoef, SymmetricBasisRebuildsTheValue) {
  struct Case {
    const char* name;
    double radius;
    short level;
    bool boxes;
  } cases[] = {{"direct", 3.0, 0, false}, {"boxes_level14", 0.3, 14, true}};
  for (const Case& k : cases) {
    const auto f = ZelNewFunction();
    MakeCompact(*f, k.radius, k.level, true, 120);
    // Pins which route each case takes: radius 3.0 at level 0 has no boxes, radius 0.3 at level 14
    // has them.
    EXPECT_EQ(k.boxes, f->GetBoxes() != nullptr);
    double* even = nullptr;
    double* odd = nullptr;
    ZelRawCollint indices;
    // Below the mirror only without boxes.
    for (const std::array<double, 3>& x : WorldPoints(15, k.boxes ? 0.05 : -1.0, 1.0)) {
      int count = -1;
      ASSERT_EQ(120, f->GetSymCoef(x.data(), even, odd, count, &indices, true)) << k.name;
      // The even basis weights the x and y components and the odd basis weights z. Passing only
      // one of them to Rebuild would lose the effect of the mirror on the normal component.
      ExpectVectorNear(ValueAt(*f, x.data()), Rebuild(*f, x.data(), even, odd), 1e-12, k.name);
      if (k.boxes) {
        EXPECT_EQ(count, indices.Size());
        // The small support of 0.3 has to leave some sources out, which shows that the boxes
        // really select.
        EXPECT_LT(count, 120);
      } else {
        EXPECT_EQ(120, count);
      }
    }
    delete[] even;
    delete[] odd;
  }
}

TEST_F(ZelMathMarshFunctionCoef, SymmetricBasisRefusals) {
  double even[40], odd[40];
  // GetSymCoef takes its buffers as pointers it may replace, so the arrays cannot be passed
  // directly; GetSymCoefByBox accepts them as they are.
  double* e = even;
  double* o = odd;
  int count = 0;
  // Both points lie on the vertical line through the centre (-1, 0.5, 0). Scaled by 1.25 they
  // become (0, 0, 0.25) and (0, 0, -0.25), one on each side of the mirror.
  const double above[3] = {-1.0, 0.5, 0.2};
  const double below[3] = {-1.0, 0.5, -0.2};
  const auto plain = ZelNewFunction();
  MakeCompact(*plain, 0.3, 14, false, 40);
  EXPECT_EQ(-1, plain->GetSymCoef(above, e, o, count, nullptr, false));
  EXPECT_TRUE(_Trace.Contains("****ERROR: Forbidden in No Symetric Mode rc = -1"));
  plain->GetBoxes();
  EXPECT_EQ(-1, plain->GetSymCoefByBox(above, even, odd, count, nullptr));
  EXPECT_TRUE(_Trace.Contains("GetSymCoefByBox Forbidden in No Symetric Mode rc = -1"));
  const auto sym = ZelNewFunction();
  MakeCompact(*sym, 0.3, 14, true, 40);
  ASSERT_NE(nullptr, sym->GetBoxes());
  EXPECT_EQ(1, sym->GetSymCoef(below, e, o, count, nullptr, false));
  EXPECT_TRUE(_Trace.Contains("GetSymCoefByBox Not implemented for Z < 0 !! rc = 1"));
  // The point above the mirror is used from here on, so the refusal of negative z can no longer be
  // the cause and the level is what gets tested.
  sym->SetCodeLevel(13);
  EXPECT_EQ(1, sym->GetSymCoef(above, e, o, count, nullptr, false));
  EXPECT_TRUE(_Trace.Contains("GetSymCoefByBox Forbidden if Level < 14 rc = 1"));
  // The level is still 13, so getting 33 instead of 1 shows that the metric is tested before the
  // level.
  sym->SetMetric(new PlainMetric());
  _Trace.Take();
  EXPECT_EQ(33, sym->GetSymCoef(above, e, o, count, nullptr, false));
  EXPECT_TRUE(_Trace.Contains("****ERROR: Not implemented rc = 33"));
}

// ---- Polynomial basis and coefficient array ---------------------------------------------------

TEST(ZelMathMarshFunctionPolynomialCoef, MonomialValuesInOrder) {
  ZelTraceCapture trace;
  ZelFunctionData data;
  data.Order = data.Exponent = 2;
  data.Sources = {ZelMathVector(0, 0, 0)};
  // One source plus the four monomials of order 2.
  data.Coefficients.assign(5, ZelMathVector(1, 1, 1));
  data.Centre = ZelMathVector(1, 2, 3);
  data.Scale = 2.0;
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  const double points[6] = {1, 2, 3, 1.5, 3.0, 2.0};  // the centre, then u = (1, 2, -2)
  double* values = nullptr;
  ASSERT_EQ(4, f->GetPolynomialCoef(points, 2, values, true));
  const double expected[8] = {1, 0, 0, 0, 1, -2, 2, 1};  // 1, z, y, x per point
  // Values are stored point after point, so monomial j of point p is at 4 * p + j. For the second
  // point, u = (1, 2, -2) gives the row 1, -2, 2, 1.
  for (int j = 0; j < 8; ++j) EXPECT_DOUBLE_EQ(expected[j], values[j]) << j;
  ASSERT_EQ(4, f->GetPolynomialCoef(points, 1, values, true));  // the old buffer is freed
  EXPECT_DOUBLE_EQ(1.0, values[0]);
  // Zero points give zero values and leave the buffer valid, as it is still deleted below.
  EXPECT_EQ(0, f->GetPolynomialCoef(points, 0, values, false));
  double* none = nullptr;
  EXPECT_EQ(-666, f->GetPolynomialCoef(points, 1, none, false));
  EXPECT_TRUE(trace.Contains("*** ERROR : ( -666 ) Ptr null found in"));
  delete[] values;
  f->SetOrder(0);
  EXPECT_EQ(0, f->GetPolynomialCoef(points, 2, none, true));
}

TEST(ZelMathMarshFunctionPolynomialCoef, FunctionCoefficientsAreTheFunctionsOwn) {
  ZelTestRng rng;
  // The orders 0 to 3 have 0, 1, 4 and 10 monomials, so the totals are 6, 7, 10 and 16.
  for (int order = 0; order <= 3; ++order) {
    ZelFunctionData data = RandomData(rng, 6, order, 1.0);
    const auto f = ZelNewFunction();
    FillFunction(*f, data);
    ZelMathVector* c = nullptr;
    int nr = -1, np = -1;
    EXPECT_EQ(6 + ZelMathMarshFunctionImp::NumberOfMonomials(order), f->GetFunctionCoef(c, nr, np));
    EXPECT_EQ(6, nr);
    EXPECT_EQ(ZelMathMarshFunctionImp::NumberOfMonomials(order), np);
    // The same address, not a copy: the caller must not delete it, and it stays tied to the
    // function.
    EXPECT_EQ(f->GetSolution(), c);
  }
}

// ---- Linear combinations ----------------------------------------------------------------------

class ZelMathMarshFunctionCombination : public ZelTraceTest {
 protected:
  void SetUp() override {
    ZelTestRng rng(17);
    _Data = RandomData(rng, 9, 2, 1.0, true);
    _Data.Centre = ZelMathVector(0.5, 0.5, 0.5);
    _Data.Scale = 1.5;
    FillFunction(_F, _Data);
    for (int j = 0; j < 3; ++j) {
      ZelFunctionData other = _Data;
      // Only the coefficients change. Sources, source orders, centre and scale stay equal to those
      // of _F, which is what makes the functions combinable.
      for (ZelMathVector& c : other.Coefficients) c = RandomVector(rng, -2.0, 2.0);
      // Creation gives one reference, which TearDown releases.
      _G[j] = new ZelMathMarshFunctionImp();
      FillFunction(*_G[j], other);
    }
  }
  void TearDown() override {
    for (ZelMathMarshFunctionImp* g : _G) g->Release();
  }
  ZelFunctionData _Data;
  // Must stay declared before _F, since members are initialised in declaration order and _F refers
  // to the object held here.
  ZelRefPtr<ZelMathMarshFunctionImp> _Held = ZelNewFunction();
  ZelMathMarshFunctionImp& _F = *_Held;
  ZelMathMarshFunctionImp* _G[3];
};

TEST_F(ZelMathMarshFunctionCombination, CombinesRelativeToThisFunction) {
  ZelMathMarshFunction* functions[3] = {_G[0], _G[1], _G[2]};
  // The weights add up to 1.25, so _F itself enters with 1 - 1.25 = -0.25. A plain weighted sum
  // that forgot this term would fail.
  double weights[3] = {0.5, -1.25, 2.0};
  ZelMathMarshFunction* result = _F.CreateLinearCombinationWith(3, functions, weights);
  ASSERT_NE(nullptr, result);
  // One reference for the caller: AddRef gives 2.
  EXPECT_EQ(2, result->AddRef());
  result->Release();
  // Read by column: the value, the mixed derivative in x and z, and the second derivative in y.
  const int dx[3] = {0, 1, 0}, dy[3] = {0, 0, 2}, dz[3] = {0, 1, 0};
  for (const ZelMathVector& x : {ZelMathVector(0.1, 0.9, 0.3), ZelMathVector(1.2, 0.0, -0.4)}) {
    ZelMathVector r[3], f[3], g[3][3];
    ASSERT_EQ(0, result->EvaluateDerivatives(x, 3, dx, dy, dz, r));
    ASSERT_EQ(0, _F.EvaluateDerivatives(x, 3, dx, dy, dz, f));
    for (int j = 0; j < 3; ++j) ASSERT_EQ(0, _G[j]->EvaluateDerivatives(x, 3, dx, dy, dz, g[j]));
    for (int k = 0; k < 3; ++k) {
      ZelMathVector expected = f[k];
      for (int j = 0; j < 3; ++j) expected += (g[j][k] - f[k]) * weights[j];
      ExpectVectorNear(expected, r[k], 1e-11);
    }
  }
  result->Release();
}

TEST_F(ZelMathMarshFunctionCombination, HalfWayBetweenOneAndThree) {
  ZelFunctionData one = _Data, three = _Data;
  for (ZelMathVector& c : one.Coefficients) c = ZelMathVector(1, 1, 1);
  for (ZelMathVector& c : three.Coefficients) c = ZelMathVector(3, 3, 3);
  const auto f = ZelNewFunction();
  const auto g = ZelNewFunction();
  FillFunction(*f, one);
  FillFunction(*g, three);
  ZelMathMarshFunction* functions[1] = {g.Get()};
  double weights[1] = {0.5};
  ZelMathMarshFunction* result = f->CreateLinearCombinationWith(1, functions, weights);
  ASSERT_NE(nullptr, result);
  const ZelMathMarshFunctionImp* r = ZelMathMarshFunctionImp::DownCast(result);
  for (int i = 0; i < r->GetNumberOfCoefficients(); ++i)
    EXPECT_EQ(ZelMathVector(2, 2, 2), r->GetSolution()[i]);
  result->Release();
}

TEST_F(ZelMathMarshFunctionCombination, IncompatibleFunctionsGiveNull) {
  double weights[1] = {0.5};
  struct Case {
    const char* name;
    std::function<void(ZelMathMarshFunctionImp&)> change;
  } cases[] = {
      {"moved source", [](ZelMathMarshFunctionImp& g) { g.Points(2) = ZelMathVector(9, 9, 9); }},
      {"other order at a source", [](ZelMathMarshFunctionImp& g) { g.Dery(4) = 3; }},
      {"not valid", [](ZelMathMarshFunctionImp& g) { g.ForceFunctionOK(false); }},
      {"other scale", [](ZelMathMarshFunctionImp& g) { g.SetScale(1.4); }},
      {"other order", [](ZelMathMarshFunctionImp& g) { g.SetOrder(1); }},
      {"other count", [](ZelMathMarshFunctionImp& g) { g.SetNumberOfCoefficients(3); }},
  };
  for (const Case& k : cases) {
    // Each case changes a fresh copy of _G[0], which combines without trouble in the test above,
    // so a null result comes from that single change.
    const auto g = ZelNewFunction(*_G[0]);
    k.change(*g);
    ZelMathMarshFunction* functions[1] = {g.Get()};
    EXPECT_EQ(nullptr, _F.CreateLinearCombinationWith(1, functions, weights)) << k.name;
  }
  ZelMathMarshFunction* nullEntry[1] = {nullptr};
  EXPECT_EQ(nullptr, _F.CreateLinearCombinationWith(1, nullEntry, weights));
  ZelMathMarshFunction* functions[1] = {_G[0]};
  EXPECT_EQ(nullptr, _F.CreateLinearCombinationWith(1, nullptr, weights));
  EXPECT_EQ(nullptr, _F.CreateLinearCombinationWith(1, functions, nullptr));
  // Comes last because it leaves _F unusable. Null arrays are accepted when the count is 0, so the
  // null result here is due to _F not being valid.
  _F.ForceFunctionOK(false);
  EXPECT_EQ(nullptr, _F.CreateLinearCombinationWith(0, nullptr, nullptr));
}

TEST_F(ZelMathMarshFunctionCombination, NoFunctionsGiveACopy) {
  ZelMathMarshFunction* copy = _F.CreateLinearCombinationWith(0, nullptr, nullptr);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(2, copy->AddRef());
  copy->Release();
  ZelMathVector a, b;
  ASSERT_EQ(0, copy->Evaluate(ZelMathVector(0.2, 0.4, 0.8), a));
  ASSERT_EQ(0, _F.Evaluate(ZelMathVector(0.2, 0.4, 0.8), b));
  // Exact equality is asked for, since a copy evaluates the same numbers in the same way.
  EXPECT_EQ(b, a);
  copy->Release();
}

}  // namespace
