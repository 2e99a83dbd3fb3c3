// Derivatives of Marsh functions for every kernel family, checked against finite differences of
// lower orders down to values that are summed independently from phi(rho).
#include <functional>
#include <string>

#include "TestZelMathMarshFunctionSupport.h"
#include "ZelMathMarshExternSolElem.h"

namespace {

// Runs the same checks over a table of kernels and then pins single closed values. For each table
// entry the fixture builds a function with random sources, a shifted centre and a scale, installs
// the kernel if there is one, and draws evaluation points that keep their distance from the
// sources. Values are compared with a sum written out from Phi and PhiPrime, and each derivative
// is then compared with differences of the next lower order, so all orders rest on those values.
// The remaining tests use small hand-made functions to check the monomials, the scaling, the
// behaviour at a source and the calls made to a kernel object.
struct KernelCase {
  const char* Name;
  int Order;     // polynomial order m (and built-in exponent k)
  double C;      // multiquadric parameter
  int MaxOrder;  // highest total derivative order the kernel provides
  double SourceExtent;
  double PointLo, PointHi;  // evaluation points (normalised) in [lo, hi]^3 ...
  double MinDistance;       // ... at least this far from every source
  std::function<ZelMathMarshExternFunction*()> Make;  // null: the built-in kernel
  bool DerivativeSources = false;  // sources of order 0 or 1 (requests then up to MaxOrder)
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const KernelCase& c, std::ostream* os) {
  *os << c.Name;
}

ZelMathMarshExternFunction* MakeElement() {
  // One piece: phi(rho) = 1 - rho^2 + 0.3 rho^3 - 0.05 rho^4 + 0.01 rho^5 + 0.002 rho^6.
  ZelMathMarshExternSolElem* e = CreateZelMathMarshExternSolElemPWP(6, 1, 1);
  // The three getters give access to the arrays inside the element, so writing through them is
  // what defines the kernel.
  double* knots = GetKnotsZelMathMarshExternSolElemPWP(e);
  double* coef = GetCoefPolZelMathMarshExternSolElemPWP(e);
  double* shift = GetShiftPolZelMathMarshExternSolElemPWP(e);
  knots[0] = 0.0;
  // The single piece reaches from 0 to 50, far beyond the distances between the sources and points
  // of this test.
  knots[1] = 50.0;
  const double c[7] = {1.0, 0.0, -1.0, 0.3, -0.05, 0.01, 0.002};
  // The index is the power of rho, so coef[2] = -1 is the rho^2 term.
  for (int j = 0; j < 7; ++j) coef[j] = c[j];
  shift[0] = 0.0;
  return e;
}

// A minimum distance of 0 is given only to the kernels that are smooth at the source, the
// multiquadric one and the Gaussian. Each factory is called once per test, so tests do not share
// kernel objects. The derivative-source entries ask for at most order 3, because a source of order
// 1 raises that to the 4 used elsewhere.
const KernelCase kCases[] = {
    {"builtin_m1", 1, 0.0, 4, 0.5, -0.8, 0.8, 0.3, nullptr},
    {"builtin_m2", 2, 0.0, 4, 0.5, -0.8, 0.8, 0.3, nullptr},
    {"builtin_m3", 3, 0.0, 4, 0.5, -0.8, 0.8, 0.3, nullptr},
    {"builtin_m4", 4, 0.0, 4, 0.5, -0.8, 0.8, 0.3, nullptr},
    {"builtin_m2_multiquadric", 2, 0.3, 4, 0.5, -0.8, 0.8, 0.0, nullptr},
    {"wu_3_2", 0, 0.0, 4, 0.5, -0.6, 0.6, 0.3,
     [] { return CreateZelMathMarshWuFunction(3, 4.0, 2); }},
    {"wu_3_0", 0, 0.0, 4, 0.5, -0.6, 0.6, 0.3,
     [] { return CreateZelMathMarshWuFunction(3, 4.0, 0); }},
    {"wendland_3_2", 0, 0.0, 4, 0.5, -0.6, 0.6, 0.3,
     [] { return CreateZelMathMarshWedlandFunction(3, 4.0, 2); }},
    {"wendland_3_1", 0, 0.0, 4, 0.5, -0.6, 0.6, 0.3,
     [] { return CreateZelMathMarshWedlandFunction(3, 4.0, 1); }},
    // The asymptotic kernel gives radial derivatives up to 2; inside and outside the unit ball.
    {"asymptotic_core", 1, 0.0, 2, 0.2, -0.25, 0.25, 0.12,
     [] { return CreateZelMathMarshAsymptoticFunction(2.0); }},
    {"asymptotic_far", 1, 0.0, 2, 0.2, 1.5, 2.5, 1.2,
     [] { return CreateZelMathMarshAsymptoticFunction(2.0); }},
    {"element", 1, 0.0, 4, 0.5, -0.8, 0.8, 0.3, MakeElement},
    {"gauss", 0, 0.0, 4, 0.5, -0.8, 0.8, 0.0, [] { return new ZelGaussTestKernel(0.7, 2.0); }},
    // Sources of order 1 add one to every kernel order: requests up to 3.
    {"builtin_m3_derivative_sources", 3, 0.0, 3, 0.5, -0.8, 0.8, 0.3, nullptr, true},
    {"wu_3_2_derivative_sources", 0, 0.0, 3, 0.5, -0.6, 0.6, 0.3,
     [] { return CreateZelMathMarshWuFunction(3, 4.0, 2); }, true},
};

class ZelMathMarshFunctionKernels : public ::testing::TestWithParam<KernelCase> {
 protected:
  void SetUp() override {
    const KernelCase& kc = GetParam();
    ZelTestRng rng;
    _Data = RandomData(rng, 7, kc.Order, kc.SourceExtent, kc.DerivativeSources);
    // A centre off the origin and a scale other than 1 make every fixture test pass through the
    // coordinate change and the scale powers.
    _Data.Centre = ZelMathVector(0.3, -0.2, 0.1);
    _Data.Scale = 1.7;
    FillFunction(_F, _Data);
    // An empty factory leaves _Kernel null, and Phi and PhiPrime then use the closed formula of
    // the built-in kernel.
    if (kc.Make) {
      _Kernel = kc.Make();
      _F.SetExternSolEm(_Kernel);
    }
    if (kc.C > 0.0) _F.SetMultiQuadC(kc.C);
    // Points are drawn last, because RandomPoint needs the sources and World needs the centre and
    // scale.
    for (int p = 0; p < 4; ++p) _Points.push_back(World(RandomPoint(rng)));
  }

  ZelMathVector RandomPoint(ZelTestRng& rng) const {
    const KernelCase& kc = GetParam();
    // Draws again until a point is far enough from all sources. The loop has no other exit, so a
    // new case must leave room for such a point between PointLo and PointHi.
    for (;;) {
      const ZelMathVector u = RandomVector(rng, kc.PointLo, kc.PointHi);
      bool far = true;
      for (const ZelMathVector& s : _Data.Sources) far = far && (u - s).GetNorm() >= kc.MinDistance;
      if (far) return u;
    }
  }
  ZelMathVector World(const ZelMathVector& u) const {
    return u * (1.0 / _Data.Scale) + _Data.Centre;
  }

  double Phi(double rho) const {
    const KernelCase& kc = GetParam();
    if (_Kernel) return _Kernel->Evaluate(rho, 0);
    const double r = std::sqrt(rho * rho + kc.C * kc.C);
    const double s = (kc.Order % 2 != 0) ? 1.0 : -1.0;
    // The built-in kernel is r^(2m-3), positive for odd m and negative for even m: 1/r for m = 1,
    // -r for m = 2, r^3 for m = 3. C is folded into r before the power is taken.
    return s * std::pow(r, 2.0 * kc.Order - 3.0);
  }

  // d phi / d rho.
  double PhiPrime(double rho) const {
    const KernelCase& kc = GetParam();
    if (_Kernel) return _Kernel->Evaluate(rho, 1);
    const double r2 = rho * rho + kc.C * kc.C;
    const double s = (kc.Order % 2 != 0) ? 1.0 : -1.0;
    const double e = 2.0 * kc.Order - 3.0;
    // Chain rule on (rho^2 + C^2)^(e/2), where the factor 2 from rho^2 cancels the half. For m =
    // 2, C = 0 and rho = 5 this is -1 * 25^(-0.5) * 5 = -1, the slope of -rho.
    return s * e * std::pow(r2, 0.5 * e - 1.0) * rho;
  }

  ZelMathVector Derivative(const ZelMathVector& x, const std::array<int, 3>& d) {
    ZelMathVector v;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(0, _F.EvaluateDerivative(x, d[0], d[1], d[2], v));
    return v;
  }

  ZelTraceCapture _Trace;
  ZelFunctionData _Data;
  // Declared before _F, which is bound to the object held here during initialisation.
  ZelRefPtr<ZelMathMarshFunctionImp> _Held = ZelNewFunction();
  ZelMathMarshFunctionImp& _F = *_Held;
  ZelMathMarshExternFunction* _Kernel = nullptr;  // held by _F
  std::vector<ZelMathVector> _Points;
};

// A source of order 0 adds C phi(rho), one of order e_a adds C phi'(rho) d_a / rho.
TEST_P(ZelMathMarshFunctionKernels, ValuesAreTheSumOfKernelTermsAndPolynomial) {
  for (const ZelMathVector& x : _Points) {
    ZelMathVector v;
    ASSERT_EQ(0, _F.Evaluate(x, v));
    const ZelMathVector u = Normalised(_Data, x);
    // The polynomial and the distances are both taken in normalised coordinates. A plain value
    // carries no power of the scale.
    ZelMathVector expected = PolynomialOracle(_Data, u);
    for (int i = 0; i < _Data.NbSources(); ++i) {
      const ZelMathVector d = u - _Data.Sources[i];
      const double rho = d.GetNorm();
      const std::array<short, 3> a = _Data.Der(i);
      // -1 marks a source of order 0; otherwise this is the one axis along which the source is
      // differentiated. Only orders 0 and 1 occur here, so the first nonzero entry is enough.
      // Dividing by rho below is possible because the derivative-source cases keep points at least
      // 0.3 away.
      const int axis = a[0] ? 0 : (a[1] ? 1 : (a[2] ? 2 : -1));
      expected += _Data.Coefficients[i] * (axis < 0 ? Phi(rho) : PhiPrime(rho) * d[axis] / rho);
    }
    ExpectVectorNear(expected, v, 1e-12);
  }
}

// Each pattern of total order n is the central difference, along one of its axes, of the
// pattern of order n - 1: the chain ties every derivative to the values.
TEST_P(ZelMathMarshFunctionKernels, EveryDerivativePatternMatchesFiniteDifferences) {
  // The step is in world coordinates, as are the points. The error of a central difference shrinks
  // with h^2, about 1e-8 here, while the division by 2h magnifies rounding errors, so a much
  // smaller step would not help.
  const double h = 1e-4;
  for (const std::array<int, 3>& pattern : DerivativePatterns(GetParam().MaxOrder)) {
    for (int axis = 0; axis < 3; ++axis) {
      if (pattern[axis] == 0) continue;
      std::array<int, 3> lower = pattern;
      // Pattern (2,1,0) is checked twice: along x against (1,1,0) and along y against (2,0,0).
      // Axes that the pattern does not use are skipped, as there is no lower order to start from.
      --lower[axis];
      for (const ZelMathVector& x : _Points) {
        ZelMathVector step(0.0, 0.0, 0.0);
        step[axis] = h;
        const ZelMathVector plus = Derivative(x + step, lower);
        const ZelMathVector minus = Derivative(x - step, lower);
        const ZelMathVector exact = Derivative(x, pattern);
        for (int c = 0; c < 3; ++c) {
          const double fd = (plus[c] - minus[c]) / (2.0 * h);
          // The size of the lower derivative enters too, because subtracting two large and nearly
          // equal values loses digits even when the result is small.
          const double tol = 1e-5 * (1.0 + std::fabs(exact[c]) + std::fabs(plus[c]));
          EXPECT_NEAR(exact[c], fd, tol)
              << GetParam().Name << " pattern (" << pattern[0] << pattern[1] << pattern[2]
              << ") axis " << axis << " component " << c;
        }
      }
    }
  }
  // No request up to MaxOrder may leave an error message, even if its numbers agree.
  EXPECT_FALSE(_Trace.Contains("ERROR")) << _Trace.Text();
}

// Several derivatives in one call give the same results as one call each, up to rounding (the
// kernel cache and the shared powers of rho only save work).
TEST_P(ZelMathMarshFunctionKernels, BatchedDerivativesEqualSingleCalls) {
  // Read by column: the value, the three first derivatives, then the second derivative in x and
  // the mixed one in x and y.
  const int dx[6] = {0, 1, 0, 0, 2, 1};
  const int dy[6] = {0, 0, 1, 0, 0, 1};
  const int dz[6] = {0, 0, 0, 1, 0, 0};
  for (const ZelMathVector& x : _Points) {
    ZelMathVector batch[6];
    ASSERT_EQ(0, _F.EvaluateDerivatives(x, 6, dx, dy, dz, batch));
    for (int k = 0; k < 6; ++k) {
      const ZelMathVector single = Derivative(x, {dx[k], dy[k], dz[k]});
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(single[c], batch[k][c], 1e-13 * (1.0 + std::fabs(single[c])));
    }
  }
}

// A source of derivative order a evaluated at order b is the kernel derivative a + b.
TEST_P(ZelMathMarshFunctionKernels, DerivativeSourcesAddTheirOrders) {
  const KernelCase& kc = GetParam();
  const ZelMathVector source(0.1, -0.05, 0.2);
  ZelFunctionData data;
  data.Order = data.Exponent = kc.Order;
  data.Sources = {source};
  // The polynomial coefficients must be zero. The two functions are evaluated at different orders,
  // beta and alpha + beta, and the polynomial does not depend on the source order, so it would
  // spoil the comparison.
  data.Coefficients.assign(1 + ZelMathMarshFunctionImp::NumberOfMonomials(kc.Order),
                           ZelMathVector(0, 0, 0));
  data.Coefficients[0] = ZelMathVector(1.0, -2.0, 0.5);
  const auto plain = ZelNewFunction();
  FillFunction(*plain, data);
  // The kernel is now used by the fixture's function and by this one, and again by each copy made
  // below.
  if (_Kernel) plain->SetExternSolEm(_Kernel);
  if (kc.C > 0.0) plain->SetMultiQuadC(kc.C);
  std::vector<std::array<int, 3>> patterns = DerivativePatterns(kc.MaxOrder);
  // The zero pattern is added so that a plain source and a plain value also take part.
  patterns.insert(patterns.begin(), std::array<int, 3>{0, 0, 0});
  // Keeps x off the source for every kernel: with a minimum distance of 0 the offset is (0.15,
  // 0.1, -0.2), about 0.27 long.
  const ZelMathVector x = source + ZelMathVector(kc.MinDistance + 0.15, 0.1, -0.2);
  for (const std::array<int, 3>& alpha : patterns) {
    if (alpha[0] + alpha[1] + alpha[2] > 2) continue;
    // Copied after the kernel and C were set on the original, so the two functions differ only in
    // the order of their source.
    const auto withOrder = ZelNewFunction(*plain);
    withOrder->Derx(0) = static_cast<short>(alpha[0]);
    withOrder->Dery(0) = static_cast<short>(alpha[1]);
    withOrder->Derz(0) = static_cast<short>(alpha[2]);
    for (const std::array<int, 3>& beta : patterns) {
      const std::array<int, 3> sum = {alpha[0] + beta[0], alpha[1] + beta[1], alpha[2] + beta[2]};
      // The kernel sees the sum of both orders. With alpha = (1,1,0) and beta = (1,0,0) the
      // comparison is with (2,1,0), and sums beyond MaxOrder are left out.
      if (sum[0] + sum[1] + sum[2] > kc.MaxOrder) continue;
      ZelMathVector a, b;
      ASSERT_EQ(0, withOrder->EvaluateDerivative(x, beta[0], beta[1], beta[2], a));
      ASSERT_EQ(0, plain->EvaluateDerivative(x, sum[0], sum[1], sum[2], b));
      for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(b[c], a[c]) << kc.Name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ZelMathMarshFunctionKernels, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KernelCase>& info) {
                           // The name becomes part of the test name, so entries in kCases need
                           // unique names made of letters, digits and underscores.
                           return std::string(info.param.Name);
                         });

// ---- Closed values of the built-in kernel -----------------------------------------------------

TEST(ZelMathMarshFunctionBuiltin, OrderTwoSourceAtOriginGivesMinusDistance) {
  ZelFunctionData data;
  data.Sources = {ZelMathVector(0.0, 0.0, 0.0)};
  data.Coefficients = {ZelMathVector(1, 1, 1), {}, {}, {}, {}};
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  ZelMathVector v, g;
  ASSERT_EQ(0, f->Evaluate(ZelMathVector(3, 4, 0), v));
  ASSERT_EQ(0, f->EvaluateDerivative(ZelMathVector(3, 4, 0), 1, 0, 0, g));
  for (int c = 0; c < 3; ++c) {
    // The kernel of order 2 is -rho: the point (3, 4, 0) is 5 away, and the x derivative is -3/5.
    EXPECT_DOUBLE_EQ(-5.0, v[c]);
    EXPECT_DOUBLE_EQ(-0.6, g[c]);
  }
}

TEST(ZelMathMarshFunctionBuiltin, PolynomialFollowsTheMonomialOrder) {
  ZelFunctionData data;
  data.Order = data.Exponent = 3;
  // This source has a zero coefficient, so only the polynomial is left in the result.
  data.Sources = {ZelMathVector(5, 5, 5)};
  data.Coefficients = {ZelMathVector(0, 0, 0)};
  // Coefficient j equals its index, so a swapped pair of monomials changes the sum.
  for (int j = 0; j < 10; ++j) data.Coefficients.push_back(ZelMathVector(j, 0, 0));
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  ZelMathVector v;
  ASSERT_EQ(0, f->Evaluate(ZelMathVector(1, 2, 3), v));
  // The order is 1, z, z^2, y, yz, y^2, x, xz, xy, x^2. At (1, 2, 3) the weighted terms are 0 + 3
  // + 18 + 6 + 24 + 20 + 6 + 21 + 16 + 9 = 123.
  EXPECT_DOUBLE_EQ(123.0, v.GetX());
  // Exact monomial derivatives: d/dx of 6x + 7xz + 8xy + 9x^2 at (1, 2, 3) is 6 + 21 + 16 + 18.
  ASSERT_EQ(0, f->EvaluateDerivative(ZelMathVector(1, 2, 3), 1, 0, 0, v));
  EXPECT_DOUBLE_EQ(61.0, v.GetX());
  ASSERT_EQ(0, f->EvaluateDerivative(ZelMathVector(1, 2, 3), 1, 0, 1, v));
  // Only 7xz depends on both x and z, so its coefficient is all that remains.
  EXPECT_DOUBLE_EQ(7.0, v.GetX());
}

TEST(ZelMathMarshFunctionBuiltin, PolmIsExact) {
  const ZelMathVector u(1.5, -2.0, 0.5);
  struct Case {
    int a, b, c, dx, dy, dz;
    double expected;
  } cases[] = {
      {3, 0, 0, 0, 0, 0, 3.375}, {3, 0, 0, 1, 0, 0, 3 * 2.25}, {3, 0, 0, 2, 0, 0, 6 * 1.5},
      {3, 0, 0, 3, 0, 0, 6.0},   {3, 0, 0, 4, 0, 0, 0.0},      {1, 2, 1, 1, 1, 0, 2 * -2.0 * 0.5},
      {0, 0, 2, 0, 0, 2, 2.0},   {1, 1, 1, 0, 2, 0, 0.0},      {2, 1, 0, 0, 0, 0, 2.25 * -2.0},
  };
  // The first three numbers are the powers and the last three the derivative orders. For x y^2 z
  // differentiated once in x and once in y the result is 2yz = 2 * -2 * 0.5 = -2, and
  // differentiating more often than the power gives 0.
  for (const Case& k : cases)
    EXPECT_DOUBLE_EQ(k.expected, ZelMathMarshFunctionImp::Polm(u, k.a, k.b, k.c, k.dx, k.dy, k.dz));
  const short der[3] = {1, 0, 0};
  EXPECT_DOUBLE_EQ(3.0, ZelMathMarshFunctionImp::Polm(u, 2, 0, 0, der));
  // A null order array means no derivative, so this is 1.5^2; with {1, 0, 0} above it is 2 * 1.5.
  EXPECT_DOUBLE_EQ(2.25, ZelMathMarshFunctionImp::Polm(u, 2, 0, 0, nullptr));
}

// World coordinates: x' = (x - centre) scale and derivatives of order k scaled by scale^k.
TEST(ZelMathMarshFunctionBuiltin, NormalisedCoordinatesAndScalePowers) {
  ZelTestRng rng;
  ZelFunctionData data = RandomData(rng, 6, 3, 0.8);
  const auto normalised = ZelNewFunction();
  FillFunction(*normalised, data);
  // The first function is already filled, so changing data now affects only the second one. Both
  // share the same sources and coefficients.
  data.Centre = ZelMathVector(1, 1, 1);
  data.Scale = 2.0;
  const auto scaled = ZelNewFunction();
  FillFunction(*scaled, data);
  for (int p = 0; p < 5; ++p) {
    const ZelMathVector x = RandomVector(rng, 0.0, 2.0);
    const ZelMathVector u = (x - ZelMathVector(1, 1, 1)) * 2.0;
    for (const std::array<int, 3>& d : DerivativePatterns(4)) {
      ZelMathVector a, b;
      ASSERT_EQ(0, scaled->EvaluateDerivative(x, d[0], d[1], d[2], a));
      ASSERT_EQ(0, normalised->EvaluateDerivative(u, d[0], d[1], d[2], b));
      // One factor of the scale per differentiation: pattern (2,1,0) gives 2^3 = 8.
      const double factor = std::pow(2.0, d[0] + d[1] + d[2]);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(factor * b[c], a[c], 1e-10 * (1 + std::fabs(a[c])));
    }
    ZelMathVector a, b;
    ASSERT_EQ(0, scaled->Evaluate(x, a));
    ASSERT_EQ(0, normalised->Evaluate(u, b));
    ExpectVectorNear(b, a, 1e-13);
  }
}

// With c^2 = 0 a source at the evaluation point contributes nothing, whatever the derivative.
TEST(ZelMathMarshFunctionBuiltin, SourceAtThePointContributesNothing) {
  for (int m = 1; m <= 3; ++m) {
    ZelFunctionData data;
    data.Order = data.Exponent = m;
    data.Sources = {ZelMathVector(0.2, 0.3, 0.4)};
    data.Coefficients.assign(1 + ZelMathMarshFunctionImp::NumberOfMonomials(m), ZelMathVector());
    data.Coefficients[0] = ZelMathVector(1, 2, 3);
    const auto f = ZelNewFunction();
    FillFunction(*f, data);
    std::vector<std::array<int, 3>> patterns = DerivativePatterns(6);
    patterns.push_back({0, 0, 0});
    for (const std::array<int, 3>& d : patterns) {
      // Starts from a nonzero vector, so a call that returned without writing the result would be
      // noticed.
      ZelMathVector v(9, 9, 9);
      ASSERT_EQ(0, f->EvaluateDerivative(ZelMathVector(0.2, 0.3, 0.4), d[0], d[1], d[2], v));
      EXPECT_EQ(0.0, v.GetNorm()) << "m " << m;
    }
  }
}

TEST(ZelMathMarshFunctionBuiltin, DerivativesAboveOrderFourOfTheKernelAreZero) {
  ZelFunctionData data;
  data.Order = data.Exponent = 1;
  data.Sources = {ZelMathVector(0, 0, 0)};
  data.Coefficients = {ZelMathVector(1, 1, 1), ZelMathVector(0, 0, 0)};
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  ZelMathVector v;
  // The kernel 1/rho does have a fifth derivative, -120 at distance 1. The zero is therefore a
  // limit set by the function and not a mathematical result, and the call still reports success.
  ASSERT_EQ(0, f->EvaluateDerivative(ZelMathVector(1, 0, 0), 5, 0, 0, v));
  EXPECT_EQ(0.0, v.GetNorm());
  // Above order 7 the zero vector, also for the polynomial part.
  ASSERT_EQ(0, f->EvaluateDerivative(ZelMathVector(1, 0, 0), 8, 0, 0, v));
  EXPECT_EQ(0.0, v.GetNorm());
  // The sum of these orders does not fit into a 32-bit int, and the answer must still be the zero
  // vector.
  ASSERT_EQ(0, f->EvaluateDerivative(ZelMathVector(1, 0, 0), 2147483647, 2147483647, 0, v));
  EXPECT_EQ(0.0, v.GetNorm());
}

// ---- Kernel objects: centre limits and the kernel cache ---------------------------------------

TEST(ZelMathMarshFunctionKernelObject, LimitsAtTheSource) {
  ZelTraceCapture trace;
  ZelGaussTestKernel* kernel = new ZelGaussTestKernel(1.0, 1.0);
  ZelFunctionData data;
  data.Order = 0;
  data.Sources = {ZelMathVector(0.5, 0.5, 0.5)};
  data.Coefficients = {ZelMathVector(1, 1, 1)};
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  f->SetExternSolEm(kernel);
  // phi = exp(-rho^2): phi(0) = 1, phi''(0) = -2, phi''''(0) = 12; the partial derivatives of
  // exp(-x^2 - y^2 - z^2) at 0 are these limits.
  struct Case {
    int dx, dy, dz;
    double expected;
  } cases[] = {{0, 0, 0, 1.0}, {1, 0, 0, 0.0}, {2, 0, 0, -2.0}, {1, 1, 0, 0.0},  {0, 1, 1, 0.0},
               {3, 0, 0, 0.0}, {2, 1, 0, 0.0}, {1, 1, 1, 0.0},  {4, 0, 0, 12.0}, {2, 2, 0, 4.0},
               {0, 2, 2, 4.0}, {3, 1, 0, 0.0}, {2, 1, 1, 0.0},  {0, 0, 4, 12.0}, {5, 0, 0, 0.0}};
  // The point is the source itself, where rho = 0 and dividing by it is impossible. The Gaussian
  // is a product over the axes, so (2,2,0) gives -2 * -2 = 4, a third of the 12 for (4,0,0), and
  // an odd order along any axis gives 0.
  for (const Case& k : cases) {
    ZelMathVector v;
    ASSERT_EQ(0, f->EvaluateDerivative(ZelMathVector(0.5, 0.5, 0.5), k.dx, k.dy, k.dz, v));
    EXPECT_NEAR(k.expected, v.GetX(), 1e-12) << k.dx << k.dy << k.dz;
  }
}

TEST(ZelMathMarshFunctionKernelObject, ValueAndGradientCostOneCallPerRadialOrder) {
  ZelGaussTestKernel* kernel = new ZelGaussTestKernel(1.0, 1.0);
  ZelTestRng rng;
  ZelFunctionData data = RandomData(rng, 5, 0, 0.5);
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  f->SetExternSolEm(kernel);
  ZelMathVector values[4];
  const int dx[4] = {0, 1, 0, 0}, dy[4] = {0, 0, 1, 0}, dz[4] = {0, 0, 0, 1};
  ASSERT_EQ(0, f->EvaluateDerivatives(ZelMathVector(1.5, 0.2, 0.1), 4, dx, dy, dz, values));
  // Five sources cost five calls for the value and five for the first radial derivative, which
  // serves all three gradient components. Without sharing, the gradient alone would take 15.
  EXPECT_EQ(5, kernel->Calls[0]);
  EXPECT_EQ(5, kernel->Calls[1]);
  EXPECT_EQ(0, kernel->Calls[2]);
}

// A kernel object asked for a derivative without cache mode has no term to give: the message
// is written and the evaluation fails; values still work.
TEST(ZelMathMarshFunctionKernelObject, DerivativeWithoutCacheModeFailsTheEvaluation) {
  ZelTraceCapture trace;
  ZelGaussTestKernel* kernel = new ZelGaussTestKernel(1.0, 1.0);
  ZelTestRng rng;
  ZelFunctionData data = RandomData(rng, 3, 0, 0.5);
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  f->SetExternSolEm(kernel);
  f->SetHasCache(false);
  ZelMathVector v;
  EXPECT_EQ(0, f->Evaluate(ZelMathVector(1, 1, 1), v));
  // Checked before the derivative is requested, because that call writes this same message into
  // the trace.
  EXPECT_FALSE(trace.Contains("EvalBox Forbidden in no cache Mode"));
  EXPECT_EQ(1, f->EvaluateDerivative(ZelMathVector(1, 1, 1), 1, 0, 0, v));
  EXPECT_TRUE(trace.Contains("EvalBox Forbidden in no cache Mode rc = 1"));
  EXPECT_TRUE(trace.Contains("MathMarsh.m\\src\\ZelMathMarshFunctionImp"));
  // Back in cache mode the same call succeeds.
  f->SetHasCache(true);
  EXPECT_EQ(0, f->EvaluateDerivative(ZelMathVector(1, 1, 1), 1, 0, 0, v));
}

// With the asymptotic-like test kernel, c^2 enters rho from code level 13 on; with a Wu kernel
// never (it widens itself).
TEST(ZelMathMarshFunctionKernelObject, MultiquadricParameterByCodeLevel) {
  ZelTraceCapture trace;
  ZelGaussTestKernel* kernel = new ZelGaussTestKernel(1.0, 1.0);
  ZelFunctionData data;
  data.Order = 0;
  data.Sources = {ZelMathVector(0, 0, 0)};
  data.Coefficients = {ZelMathVector(1, 1, 1)};
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  f->SetExternSolEm(kernel);
  // The call reports 1 and writes a message, yet the parameter is stored, as the getter below
  // confirms.
  EXPECT_EQ(1, f->SetMultiQuadC(0.1));
  EXPECT_TRUE(trace.Contains(" Not Implemented! rc = 1"));
  EXPECT_DOUBLE_EQ(0.1, f->GetMultiQuadC());
  ZelMathVector v;
  struct Case {
    short level;
    double rho;
  } cases[] = {{13, std::sqrt(0.36 + 0.01)}, {12, 0.6}, {20, std::sqrt(0.37)}};
  // With one source, LastRho is the distance passed for that source. At 0.6 it stays 0.6 on level
  // 12 and becomes sqrt(0.37), about 0.608, from level 13 on. The levels go down and up again, so
  // a change has to take effect on a function that has already been evaluated.
  for (const Case& k : cases) {
    f->SetCodeLevel(k.level);
    ASSERT_EQ(0, f->Evaluate(ZelMathVector(0.6, 0, 0), v));
    EXPECT_NEAR(k.rho, kernel->LastRho, 1e-15) << k.level;
  }
}

TEST(ZelMathMarshFunctionKernelObject, CompactKernelIgnoresSourcesBeyondItsSupport) {
  ZelFunctionData data;
  data.Order = 0;
  data.Sources = {ZelMathVector(0.6, 0, 0), ZelMathVector(0, 0.4, 0)};
  data.Coefficients = {ZelMathVector(1, 1, 1), ZelMathVector(10, 10, 10)};
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  // A radius of 0.5 gives the squared limit 0.25 checked below. Seen from the origin, the source
  // at 0.6 is outside and the one at 0.4 inside, so only the coefficient 10 may show in the value.
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 0.5, 2);
  f->SetExternSolEm(wu);
  EXPECT_DOUBLE_EQ(0.25, f->GetR2Max());
  ZelMathVector v;
  ASSERT_EQ(0, f->Evaluate(ZelMathVector(0, 0, 0), v));
  EXPECT_EQ(nullptr, f->GetBoxes());
  EXPECT_NEAR(10.0 * wu->Evaluate(0.4, 0), v.GetX(), 1e-14);
  // Without this, a kernel returning 0 at 0.4 would also satisfy the comparison above.
  EXPECT_GT(v.GetX(), 0.0);
}

}  // namespace
