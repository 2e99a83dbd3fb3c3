// Fits held to their constraints, and the polynomial directions of flat, thin and off-centre
// clouds, against an extended-precision dense oracle of the same saddle-point problem (the one
// SciPy's RBFInterpolator solves with the same kernel and degree).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CondPositiveChol2.h"
#include "TestZelMathMarshFitOracle.h"
#include "TestZelMathMarshSolverSupport.h"
#include "ZelBasicMarshSolverImp.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshConstraintCheck.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathSaddlePoint.h"
#include "ZelTestSupport.h"
#include "ZelRefPtr.h"

using zel_oracle_test::Polyharmonic;
using zel_oracle_test::Real;
using zel_oracle_test::SaddlePointOracle;
using zel_solver_test::MaxNorm;

namespace {

// ---- clouds ----------------------------------------------------------------------------------

// A cloud of `n` constraint points and `held` held-out points drawn in a box, optionally turned
// by `tilt` radians about the x axis through the box's middle (a dipping layer).
struct Cloud {
  ZelMathVector low, high;
  double tilt = 0.0;
  std::vector<ZelMathVector> points, held, displacements;

  // Box coordinates scaled to [0, 1] (before the tilt).
  ZelMathVector Unit(const ZelMathVector& p) const {
    const ZelMathVector q = Untilt(p);
    ZelMathVector t;
    for (int k = 0; k < 3; ++k)
      t[k] = high[k] > low[k] ? (q[k] - low[k]) / (high[k] - low[k]) : 0.0;
    return t;
  }
  // A smooth field: non-polynomial along the long axis, at most quadratic across the thin ones
  // (a layer varies slowly through its thickness).
  ZelMathVector Field(const ZelMathVector& p) const {
    const ZelMathVector t = Unit(p);
    return {std::sin(2.0 * t[0]) + 0.3 * t[1] * t[2] + 0.5 * t[2],
            std::cos(1.5 * t[0]) * (1 + t[1]) - t[2], 0.25 * t[0] * t[0] - 0.1 * t[2] + 0.2 * t[1]};
  }
  ZelMathVector Tilt(const ZelMathVector& p, double angle) const {
    const double cy = 0.5 * (low[1] + high[1]), cz = 0.5 * (low[2] + high[2]);
    const double y = p[1] - cy, z = p[2] - cz, c = std::cos(angle), s = std::sin(angle);
    return {p[0], cy + c * y - s * z, cz + s * y + c * z};
  }
  ZelMathVector Untilt(const ZelMathVector& p) const { return Tilt(p, -tilt); }
};

// Fixed draws, whatever ZEL_TEST_SEED says, for the cases that need one particular cloud (one on
// which the unscaled selection fails, one that is ill-conditioned enough).
class FixedRng {
 public:
  explicit FixedRng(std::uint64_t seed) : _Engine(seed) {}
  double Uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(_Engine);
  }

 private:
  std::mt19937_64 _Engine;
};

template <class Rng>
Cloud MakeCloud(Rng& rng, const ZelMathVector& low, const ZelMathVector& high, int n, int held = 40,
                double tilt = 0.0) {
  Cloud c;
  c.low = low;
  c.high = high;
  c.tilt = tilt;
  for (int i = 0; i < n + held; ++i) {
    ZelMathVector p;
    for (int k = 0; k < 3; ++k) p[k] = rng.Uniform(low[k], high[k]);
    p = c.Tilt(p, tilt);
    (i < n ? c.points : c.held).push_back(p);
  }
  for (const ZelMathVector& p : c.points) c.displacements.push_back(c.Field(p));
  return c;
}

using PPCPtr = ZelRefPtr<ZelIMathMarshPPCArray>;

PPCPtr ValueArray(const Cloud& c) {
  PPCPtr array = PPCPtr::Adopt(CreateMarshPPCArray(static_cast<int>(c.points.size())));
  array->AddRef();
  for (std::size_t i = 0; i < c.points.size(); ++i)
    array->SetConstraint(
        static_cast<int>(i),
        ZelMathMarshPinpointConstraint(c.points[i], c.points[i] + c.displacements[i], 0, 0, 0));
  return array;
}

std::unique_ptr<ZelMathMarshSolverPriv> NewSolver() {
  std::unique_ptr<ZelMathMarshSolverPriv> s(
      static_cast<ZelMathMarshSolverPriv*>(ZelCreateMathMarshBasicSolver(nullptr)));
  s->SetMute(1);
  return s;
}

ZelMathMarshFunctionImp* Fitted(ZelMathMarshSolver& solver) {
  return ZelMathMarshFunctionImp::DownCast(solver.GetResult());
}

// The largest difference between the fit and the oracle at the constraints and at the held-out
// points, relative to the largest displacement.
struct Errors {
  double atConstraints = 0.0;
  double heldOut = 0.0;
};

Errors Compare(const ZelMathMarshFunction& f, const Cloud& c, const SaddlePointOracle& oracle) {
  double size = 0.0;
  for (const ZelMathVector& d : c.displacements) size = std::max(size, MaxNorm(d));
  Errors e;
  for (std::size_t i = 0; i < c.points.size(); ++i) {
    ZelMathVector v;
    EXPECT_EQ(f.Evaluate(c.points[i], v), 0);
    e.atConstraints = std::max(e.atConstraints, MaxNorm(v - c.displacements[i]) / size);
  }
  for (const ZelMathVector& x : c.held) {
    ZelMathVector v;
    EXPECT_EQ(f.Evaluate(x, v), 0);
    e.heldOut = std::max(e.heldOut, MaxNorm(v - oracle(x)) / size);
  }
  return e;
}

SaddlePointOracle OracleOf(const ZelMathMarshFunctionImp& f, const Cloud& c, int order,
                           zel_oracle_test::Kernel kernel) {
  ZelMathVector centre;
  f.GetCenter(centre);
  return SaddlePointOracle(c.points, c.displacements, order, std::move(kernel), centre,
                           f.GetScale());
}

// ---- flat, thin and off-centre clouds: every direction the points determine is kept ------------

struct CloudCase {
  const char* name;
  int order;  // of the built-in kernel: 2 is -r with degree 1, 3 is r^3 with degree 2
  ZelMathVector low, high;
  double tilt;
  double frozenScale;  // > 0: FreezeScale(frozenCentre, frozenScale) before the solve
  ZelMathVector frozenCentre;
  int nbPoints;
  double tolerance;  // relative, at the constraints and at the held-out points
};

class ZelMathMarshThinClouds : public ::testing::TestWithParam<CloudCase> {};

TEST_P(ZelMathMarshThinClouds, FitEqualsTheDenseOracle) {
  const CloudCase& c = GetParam();
  ZelTraceCapture trace;
  ZelTestRng rng(7);
  const Cloud cloud = MakeCloud(rng, c.low, c.high, c.nbPoints, 40, c.tilt);
  PPCPtr array = ValueArray(cloud);
  auto solver = NewSolver();
  ASSERT_EQ(solver->Load(array.Get()), 0);
  if (c.frozenScale > 0.0)
    solver->FreezeScale(ZelMathPoint(c.frozenCentre[0], c.frozenCentre[1], c.frozenCentre[2]),
                        c.frozenScale);
  ASSERT_EQ(solver->SolveTI(c.order, 1e-9), 0) << trace.Text();
  // The factorisation, with every direction: no rescue, no fallback, nothing undetermined.
  const ZelBasicMarshSolverImp* driver = solver->GetSolverDriver();
  ASSERT_NE(driver->GetFactorisation(), nullptr) << trace.Text();
  EXPECT_EQ(driver->GetFallback(), nullptr);
  EXPECT_EQ(driver->GetFactorisation()->GetNbKept(), c.order == 2 ? 4 : 10);
  EXPECT_FALSE(solver->IsUnderConstrained());
  EXPECT_LE(driver->GetCheckedResidual(), c.tolerance);
  EXPECT_GE(driver->GetCheckedResidual(), 0.0);

  ZelMathMarshFunctionImp* f = Fitted(*solver);
  const SaddlePointOracle oracle = OracleOf(*f, cloud, c.order, Polyharmonic(c.order));
  ASSERT_EQ(oracle.Rank(), c.order == 2 ? 4 : 10);
  const Errors e = Compare(*f, cloud, oracle);
  EXPECT_LE(e.atConstraints, c.tolerance);
  EXPECT_LE(e.heldOut, c.tolerance);

  // A second solve hands the kept count of the first to the factorisation: the same fit, bit
  // for bit.
  const bool standardised = driver->GetFactorisation()->IsStandardised();
  std::vector<ZelMathVector> first(f->GetSolution(),
                                   f->GetSolution() + f->GetNumberOfCoefficients());
  ASSERT_EQ(solver->SolveTI(c.order, 1e-9), 0) << trace.Text();
  EXPECT_EQ(driver->GetFactorisation()->GetNbKept(), c.order == 2 ? 4 : 10);
  EXPECT_EQ(driver->GetFactorisation()->IsStandardised(), standardised);
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(f->GetSolution()[i], first[i]) << i;
}

const double kPi = 3.14159265358979323846;

INSTANTIATE_TEST_SUITE_P(
    Clouds, ZelMathMarshThinClouds,
    ::testing::Values(
        // Elongated clouds and clouds far from the frozen centre, order 3.
        CloudCase{"Long1000", 3, {0, 0, 0}, {1000, 1, 1}, 0, 0, {}, 100, 1e-9},
        CloudCase{"Long100", 3, {0, 0, 0}, {100, 0.1, 0.1}, 0, 0, {}, 100, 1e-9},
        CloudCase{"FrozenOffCentre", 3, {-1, -1, -1}, {1, 1, 1}, 0, 5, {1.5, -0.5, 3}, 100, 1e-9},
        CloudCase{"FrozenFar", 3, {-1, -1, -1}, {1, 1, 1}, 0, 1, {10, 10, 10}, 100, 1e-9},
        // Horizons of aspect ratio 1:10 to 1:10^4, linear (order 2) and cubic (order 3).
        CloudCase{"Horizon10Linear", 2, {0, 0, 0}, {500, 500, 50}, 0, 0, {}, 300, 1e-8},
        CloudCase{"Horizon100Linear", 2, {0, 0, 0}, {500, 500, 5}, 0, 0, {}, 300, 1e-8},
        CloudCase{"Horizon1000Linear", 2, {0, 0, 0}, {500, 500, 0.5}, 0, 0, {}, 300, 1e-8},
        CloudCase{"Horizon10000Linear", 2, {0, 0, 0}, {500, 500, 0.05}, 0, 0, {}, 300, 1e-8},
        CloudCase{"Horizon10Cubic", 3, {0, 0, 0}, {500, 500, 50}, 0, 0, {}, 300, 1e-8},
        CloudCase{"Horizon100Cubic", 3, {0, 0, 0}, {500, 500, 5}, 0, 0, {}, 300, 1e-8},
        CloudCase{"Horizon1000Cubic", 3, {0, 0, 0}, {500, 500, 0.5}, 0, 0, {}, 300, 1e-8},
        CloudCase{"Horizon10000Cubic", 3, {0, 0, 0}, {500, 500, 0.05}, 0, 0, {}, 300, 1e-8},
        // A dipping layer: thin along no axis.
        CloudCase{"Dipping1000Linear", 2, {0, 0, 0}, {500, 500, 0.5}, kPi / 7, 0, {}, 300, 1e-8},
        CloudCase{"Dipping1000Cubic", 3, {0, 0, 0}, {500, 500, 0.5}, kPi / 7, 0, {}, 300, 1e-8}),
    [](const ::testing::TestParamInfo<CloudCase>& info) { return info.param.name; });

// ---- the directions the points determine -------------------------------------------------------

// The monomial rows of value constraints at the points u (the library's monomial order).
ZelMathMxNMatrix MonomialRows(const std::vector<ZelMathVector>& u, int order) {
  const auto monomials = zel_solver_test::Monomials(order);
  ZelMathMxNMatrix P(static_cast<int>(u.size()), static_cast<int>(monomials.size()), 0.0);
  for (std::size_t i = 0; i < u.size(); ++i)
    for (std::size_t m = 0; m < monomials.size(); ++m)
      P.SetCoef(static_cast<int>(i), static_cast<int>(m),
                zel_solver_test::Monomial(u[i], monomials[m]));
  return P;
}

struct DirectionCase {
  const char* name;
  int order;
  int expectedRank;
  // Points in the unit ball of the normalised coordinates.
  std::vector<ZelMathVector> (*points)(ZelTestRng&);
};

std::vector<ZelMathVector> Spread(ZelTestRng& rng) {
  std::vector<ZelMathVector> u;
  for (int i = 0; i < 60; ++i)
    u.emplace_back(rng.Uniform(-0.5, 0.5), rng.Uniform(-0.5, 0.5), rng.Uniform(-0.5, 0.5));
  return u;
}
std::vector<ZelMathVector> Thin(ZelTestRng& rng) {  // 1 : 10^4, off the origin
  std::vector<ZelMathVector> u;
  for (int i = 0; i < 60; ++i)
    u.emplace_back(rng.Uniform(-0.5, 0.5), 3 + rng.Uniform(-0.5, 0.5), rng.Uniform(-5e-5, 5e-5));
  return u;
}
std::vector<ZelMathVector> Plane(ZelTestRng& rng) {  // exactly z = 0.25
  std::vector<ZelMathVector> u;
  for (int i = 0; i < 60; ++i) u.emplace_back(rng.Uniform(-0.5, 0.5), rng.Uniform(-0.5, 0.5), 0.25);
  return u;
}
std::vector<ZelMathVector> TiltedPlane(ZelTestRng& rng) {  // x + 2y - 3z = 0.1 to rounding
  std::vector<ZelMathVector> u;
  for (int i = 0; i < 60; ++i) {
    const double x = rng.Uniform(-0.5, 0.5), y = rng.Uniform(-0.5, 0.5);
    u.emplace_back(x, y, (x + 2 * y - 0.1) / 3);
  }
  return u;
}
std::vector<ZelMathVector> Line(ZelTestRng& rng) {
  std::vector<ZelMathVector> u;
  for (int i = 0; i < 40; ++i) {
    const double t = rng.Uniform(-0.3, 0.3);
    u.emplace_back(0.1 + t, -0.2 + 2 * t, 0.3 - t);
  }
  return u;
}
std::vector<ZelMathVector> Sphere(ZelTestRng& rng) {  // a quadric: x^2 + y^2 + z^2 = 0.25
  std::vector<ZelMathVector> u;
  for (int i = 0; i < 80; ++i) {
    ZelMathVector v(rng.Normal(), rng.Normal(), rng.Normal());
    u.push_back(v * (0.5 / v.GetNorm()));
  }
  return u;
}
std::vector<ZelMathVector> Few(ZelTestRng& rng) {  // fewer points than monomials
  std::vector<ZelMathVector> u = Spread(rng);
  u.resize(6);
  return u;
}

class ZelMathMarshDeterminedDirections : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(ZelMathMarshDeterminedDirections, RankAndBasis) {
  const DirectionCase& c = GetParam();
  ZelTestRng rng(19);
  const std::vector<ZelMathVector> u = c.points(rng);
  const ZelMathMxNMatrix P = MonomialRows(u, c.order);
  ZelMathMxNMatrix basis;
  ASSERT_EQ(CondPositiveChol2::DeterminedDirections(P, basis), c.expectedRank);
  ASSERT_EQ(basis.GetNbColumns(), c.expectedRank);
  // P basis has well-conditioned columns: the determined directions are usable as they are.
  ZelMathMxNMatrix W, U, V;
  ASSERT_EQ(P.Multiply(basis, W), ZelMathDiagnostic_OK);
  std::vector<double> sigma(static_cast<std::size_t>(c.expectedRank));
  ASSERT_EQ(W.SVD(U, sigma.data(), V), ZelMathDiagnostic_OK);
  EXPECT_GT(sigma.back(), 1e-6 * sigma.front());
  // The same points moved, stretched and turned determine the same number of directions.
  std::vector<ZelMathVector> moved;
  for (const ZelMathVector& p : u)
    moved.emplace_back(0.3 + 0.2 * p[0] - 0.1 * p[1], -0.7 + 0.1 * p[0] + 0.2 * p[1], 5.0 * p[2]);
  ZelMathMxNMatrix other;
  EXPECT_EQ(CondPositiveChol2::DeterminedDirections(MonomialRows(moved, c.order), other),
            c.expectedRank);
}

INSTANTIATE_TEST_SUITE_P(Clouds, ZelMathMarshDeterminedDirections,
                         ::testing::Values(DirectionCase{"SpreadOrder3", 3, 10, Spread},
                                           DirectionCase{"SpreadOrder4", 4, 20, Spread},
                                           DirectionCase{"ThinOffOriginOrder3", 3, 10, Thin},
                                           DirectionCase{"PlaneOrder2", 2, 3, Plane},
                                           DirectionCase{"PlaneOrder3", 3, 6, Plane},
                                           DirectionCase{"TiltedPlaneOrder3", 3, 6, TiltedPlane},
                                           DirectionCase{"LineOrder3", 3, 3, Line},
                                           DirectionCase{"SphereOrder3", 3, 9, Sphere},
                                           DirectionCase{"FewPointsOrder3", 3, 6, Few}),
                         [](const ::testing::TestParamInfo<DirectionCase>& info) {
                           return info.param.name;
                         });

TEST(ZelMathMarshDeterminedDirections, NotMonomialRowsAreLeftToTheSelection) {
  // No row is a value constraint's (constant column not 1), or M is no monomial count.
  ZelMathMxNMatrix basis;
  EXPECT_EQ(CondPositiveChol2::DeterminedDirections(ZelMathMxNMatrix(8, 4, 0.5), basis), -1);
  EXPECT_EQ(CondPositiveChol2::DeterminedDirections(ZelMathMxNMatrix(8, 5, 1.0), basis), -1);
}

// Exactly degenerate clouds keep the reduced basis of the unscaled selection.
TEST(ZelMathMarshDeterminedDirections, DegenerateCloudsKeepTheReducedBasis) {
  ZelTraceCapture trace;
  ZelTestRng rng(23);
  for (auto points : {Plane, Line}) {
    Cloud cloud;
    cloud.points = points(rng);
    for (const ZelMathVector& p : cloud.points) cloud.displacements.push_back(p * 0.1);
    PPCPtr array = ValueArray(cloud);
    auto solver = NewSolver();
    solver->Load(array.Get());
    ASSERT_EQ(solver->SolveTI(2, 1e-9), 0) << trace.Text();
    const CondPositiveChol2* factorisation = solver->GetSolverDriver()->GetFactorisation();
    ASSERT_NE(factorisation, nullptr);
    EXPECT_FALSE(factorisation->IsStandardised());
    EXPECT_LT(factorisation->GetNbKept(), 4);
    EXPECT_TRUE(solver->IsUnderConstrained());
  }
}

// ---- the check and the fallback ------------------------------------------------------------

// Exactly flat and thin: the unscaled selection keeps too few directions, the reduced system is
// indefinite, the factorisation fails and the rescue inverse misses the constraints. The check
// sees it and the fallback fits the points with the directions they determine.
class ZelMathMarshFitFallback : public ::testing::TestWithParam<int> {};

TEST_P(ZelMathMarshFitFallback, FlatThinCloudIsFittedByTheFallback) {
  const int order = GetParam();
  // The strip is thin in its plane too: order 4 is held to what its conditioning allows.
  const double tolerance = order == 3 ? 1e-8 : 1e-7;
  ZelTraceCapture trace;
  FixedRng rng(3);
  Cloud cloud = MakeCloud(rng, {0, 0, 0.5}, {1000, 1, 0.5}, 80, 30);
  PPCPtr array = ValueArray(cloud);
  auto solver = NewSolver();
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(order, 1e-9), 0) << trace.Text();
  EXPECT_TRUE(trace.Contains("SolveTI2 : Echec d'algo Chol\n"));
  EXPECT_TRUE(
      trace.Contains("ZelBasicMarshSolverImp::VerifyFit : constraints missed, relative "
                     "residual = "));
  const ZelBasicMarshSolverImp* driver = solver->GetSolverDriver();
  const ZelMathMarshSaddleFallback* fallback = driver->GetFallback();
  ASSERT_NE(fallback, nullptr);
  // On a plane a polynomial of degree d - 1 has (d (d + 1) / 2) free coefficients.
  EXPECT_EQ(fallback->GetRank(), order * (order + 1) / 2);
  EXPECT_TRUE(solver->IsUnderConstrained());
  EXPECT_LE(driver->GetCheckedResidual(), 1e-8);
  // The residual the caller reads is that of the fit it gets.
  double size = 0.0;
  for (const ZelMathVector& d : cloud.displacements) size = std::max(size, MaxNorm(d));
  EXPECT_LE(solver->GetResidu(), 1e-8 * size);

  const SaddlePointOracle oracle = OracleOf(*Fitted(*solver), cloud, order, Polyharmonic(order));
  ASSERT_EQ(oracle.Rank(), fallback->GetRank());
  Errors e = Compare(*solver->GetResult(), cloud, oracle);
  EXPECT_LE(e.atConstraints, tolerance);
  EXPECT_LE(e.heldOut, tolerance);

  // New values: the fallback solves them, measured or not.
  for (unsigned char measure : {1, 0}) {
    SCOPED_TRACE(measure ? "measured" : "update only");
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
      cloud.displacements[i] = cloud.displacements[i] * (measure ? 2.0 : -0.5);
      array->SetValue(static_cast<int>(i), cloud.points[i] + cloud.displacements[i]);
    }
    ASSERT_EQ(solver->SolveTIAgain(measure), 0) << trace.Text();
    EXPECT_EQ(driver->GetFallback(), fallback);
    if (!measure) {
      EXPECT_EQ(solver->GetResidu(), 0.0);
    }
    const SaddlePointOracle again = OracleOf(*Fitted(*solver), cloud, order, Polyharmonic(order));
    e = Compare(*solver->GetResult(), cloud, again);
    EXPECT_LE(e.atConstraints, tolerance);
    EXPECT_LE(e.heldOut, tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, ZelMathMarshFitFallback, ::testing::Values(3, 4));

// A kernel whose factorisation fails on a dense cloud (the Wu kernels are compactly supported
// and may be indefinite on the points) is either fitted correctly or refused: a fit that is
// returned equals the dense solution of the same system.
struct KernelCase {
  const char* name;
  short l, k;
  double radius;
  int nbPoints;
  bool factorisationFails;  // the reduced-basis Cholesky meets a negative pivot
};

class ZelMathMarshIndefiniteKernels : public ::testing::TestWithParam<KernelCase> {};

TEST_P(ZelMathMarshIndefiniteKernels, FittedCorrectlyOrRefused) {
  const KernelCase& c = GetParam();
  ZelTraceCapture trace;
  ZelTestRng rng(29);
  const Cloud cloud = MakeCloud(rng, {-1, -1, -1}, {1, 1, 1}, c.nbPoints, 30);
  PPCPtr array = ValueArray(cloud);
  ZelMathMarshExternFunction* kernel = CreateZelMathMarshWuFunction(c.l, c.radius, c.k);
  kernel->AddRef();
  {
    auto solver = NewSolver();
    solver->Load(array.Get());
    const int rc = solver->SolveTI(kernel, 0.0, 1e-9);
    EXPECT_EQ(trace.Contains("SolveTI2 : Echec d'algo Chol"), c.factorisationFails);
    if (rc == 0) {
      ASSERT_TRUE(solver->IsDone());
      const double r2 = kernel->GetR2Max();
      const SaddlePointOracle oracle =
          OracleOf(*Fitted(*solver), cloud, kernel->GetOrder(), [kernel, r2](Real r) {
            return r * r > r2 ? Real(0) : Real(kernel->Evaluate(static_cast<double>(r), 0));
          });
      const Errors e = Compare(*solver->GetResult(), cloud, oracle);
      EXPECT_LE(e.atConstraints, 1e-8);
      EXPECT_LE(e.heldOut, 1e-8);
    } else {
      EXPECT_EQ(rc, 200) << trace.Text();
      EXPECT_FALSE(solver->IsDone());
      EXPECT_TRUE(trace.Contains(" Solver Is KO"));
    }
  }
  kernel->Release();
}

INSTANTIATE_TEST_SUITE_P(Kernels, ZelMathMarshIndefiniteKernels,
                         ::testing::Values(KernelCase{"Wu20Dense", 2, 0, 0.9, 500, true},
                                           KernelCase{"Wu30Dense", 3, 0, 0.9, 300, false},
                                           KernelCase{"Wu30Wide", 3, 0, 5.0, 300, false}),
                         [](const ::testing::TestParamInfo<KernelCase>& info) {
                           return info.param.name;
                         });

// A fit whose coefficients were spoilt after the solve fails the check through the function
// (the system residual cannot see it) and is solved again by the fallback; with a kernel block
// that is not positive definite the fallback refuses and the solve fails.
class ZelMathMarshCheckedFit : public ZelTraceTest {
 protected:
  void SetUp() override {
    ZelTestRng rng(37);
    _Cloud = MakeCloud(rng, {-1, -1, -1}, {1, 1, 1}, 80, 20);
    _Array = ValueArray(_Cloud);
    _Solver = NewSolver();
    _Solver->Load(_Array.Get());
    ASSERT_EQ(_Solver->SolveTI(3, 1e-9), 0);
    ASSERT_EQ(Driver().GetFallback(), nullptr);
    ASSERT_LE(Driver().GetCheckedResidual(), 1e-12);
    // The driver belongs to the solver; the test reaches it to replay the check.
    _Driver = const_cast<ZelBasicMarshSolverImp*>(_Solver->GetSolverDriver());
    // Spoil one kernel coefficient and one polynomial coefficient.
    ZelMathMarshFunctionImp* f = Fitted(*_Solver);
    f->Solution(7) += ZelMathVector(0.01, 0, 0);
    f->Solution(f->GetNumberOfCoefficients() - 1) += ZelMathVector(0, 0, 1e-3);
  }
  const ZelBasicMarshSolverImp& Driver() const { return *_Solver->GetSolverDriver(); }

  Cloud _Cloud;
  PPCPtr _Array;
  std::unique_ptr<ZelMathMarshSolverPriv> _Solver;
  ZelBasicMarshSolverImp* _Driver = nullptr;
};

TEST_F(ZelMathMarshCheckedFit, SpoiltCoefficientsAreSeenAndSolvedAgain) {
  ASSERT_EQ(_Driver->VerifyFit(), 0) << _Trace.Text();
  EXPECT_TRUE(_Trace.Contains("VerifyFit : constraints missed"));
  ASSERT_NE(Driver().GetFallback(), nullptr);
  EXPECT_TRUE(Driver().IsDone());
  EXPECT_LE(Driver().GetCheckedResidual(), 1e-12);
  const SaddlePointOracle oracle = OracleOf(*Fitted(*_Solver), _Cloud, 3, Polyharmonic(3));
  const Errors e = Compare(*_Solver->GetResult(), _Cloud, oracle);
  EXPECT_LE(e.atConstraints, 1e-12);
  EXPECT_LE(e.heldOut, 1e-12);
}

TEST_F(ZelMathMarshCheckedFit, AKernelBlockThatIsNotPositiveIsRefused) {
  // -K: negative on the moment conditions, so no Cholesky factor of the projected block.
  auto* K = const_cast<ZelMathNxNFullSymMatrix*>(Driver().GetSystemMatrix());
  const int N = K->GetDim() - 10;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j <= i; ++j) K->SetCoef(i, j, -K->GetCoef(i, j));
  EXPECT_EQ(_Driver->VerifyFit(), 200);
  EXPECT_FALSE(Driver().IsDone());
  EXPECT_EQ(Driver().GetFallback(), nullptr);
  EXPECT_TRUE(_Trace.Contains(
      "ZelBasicMarshSolverImp::VerifyFit : the kernel is not positive definite on these "
      "constraints\n"));
  EXPECT_TRUE(_Trace.Contains("VerifyFit : the fit misses its constraints, relative residual = "));
  EXPECT_TRUE(_Trace.Contains("****ERROR: Constraints not met by the fit rc = 200"));
  EXPECT_GT(Driver().GetCheckedResidual(), 1e-8);
}

// A dense cloud in a thin slab makes a system too ill-conditioned for 1e-8 in double precision;
// its fit misses by what its own coefficients round to, and passes as such.
TEST(ZelMathMarshCheckedRounding, AnIllConditionedFitPassesAtItsRoundingLimit) {
  ZelTraceCapture trace;
  FixedRng rng(47);
  // Its rounding errors come within a factor of about 2 of the rounding tolerance whatever the
  // factorization's order of operations and thread count (misses of 3e-6 to 5e-6 measured).
  Cloud cloud = MakeCloud(rng, {0, 0, 0}, {1000, 1.5, 1.5}, 1000, 0);
  // A field that bends through the thickness: the kernel part must resolve the thin direction.
  for (std::size_t i = 0; i < cloud.points.size(); ++i) {
    const ZelMathVector t = cloud.Unit(cloud.points[i]);
    cloud.displacements[i] = {std::sin(3 * t[0]) * std::cos(4 * t[1]), std::sin(4 * t[2]), 0.0};
  }
  PPCPtr array = ValueArray(cloud);
  auto solver = NewSolver();
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(3, 1e-9), 0) << trace.Text();
  const ZelBasicMarshSolverImp* driver = solver->GetSolverDriver();
  EXPECT_EQ(driver->GetFallback(), nullptr);
  EXPECT_GT(driver->GetCheckedResidual(), ZelMathMarshConstraintCheck::kTolerance);
  EXPECT_LE(driver->GetCheckedResidual(), ZelMathMarshConstraintCheck::kRoundingTolerance);
  EXPECT_TRUE(trace.Contains("VerifyFit : constraints met to "));
  EXPECT_TRUE(trace.Contains(" only, the rounding limit of this ill-conditioned system\n"));
  // The floor is that of the coefficients: a fit spoilt by more is not explained by it.
  ZelMathNxNFullSymMatrix A(2, 0.0);
  A.SetCoef(0, 0, 4.0);
  A.SetCoef(1, 0, -2.0);
  A.SetCoef(1, 1, 3.0);
  const double x[6] = {1.0, -1.0, 2.0, 0.5, -3.0, 0.0};
  // Rows i < 2, components X (1, -1), Y (2, 0.5), Z (-3, 0): the largest sum is 4 * 3 = 12.
  EXPECT_DOUBLE_EQ(ZelMathMarshConstraintCheck::RoundingFloor(A, x, 2, 2), 12.0 * DBL_EPSILON);
  ZelMathMarshFitReport report;
  report.scale = 1.0;
  report.systemResidual = 5e-6;
  ZelMathMarshConstraintCheck::AcceptRounding(report, A, x, 2, 2);
  EXPECT_FALSE(report.met);
  EXPECT_FALSE(report.roundingExplained);
  EXPECT_GT(report.roundingFloor, 0.0);
  // Coefficients of 1e12 round to 12e12 eps, about 2.7e-3: a miss of 5e-6 is theirs and within
  // the rounding tolerance, one of 5e-4 is theirs but too large.
  double big[6];
  for (int k = 0; k < 6; ++k) big[k] = x[k] * 1e12;
  for (double miss : {5e-6, 5e-4}) {
    ZelMathMarshFitReport r;
    r.scale = 1.0;
    r.systemResidual = miss;
    ZelMathMarshConstraintCheck::AcceptRounding(r, A, big, 2, 2);
    EXPECT_TRUE(r.roundingExplained);
    EXPECT_EQ(r.met, miss < 1e-5);
    EXPECT_EQ(r.roundingLimited, miss < 1e-5);
  }
}

// Update mode asks for no measurement: nothing is checked.
TEST_F(ZelMathMarshCheckedFit, UpdateModeIsNotChecked) {
  _Driver->SetUpdate(true);
  EXPECT_EQ(_Driver->VerifyFit(), 0);
  EXPECT_EQ(Driver().GetFallback(), nullptr);
  _Driver->SetUpdate(false);
}

// With a pre-function the targets are what is left after it: a fit of the rest passes.
TEST(ZelMathMarshCheckedPreFunction, TheTargetsAreThoseLeftByThePreFunction) {
  ZelTraceCapture trace;
  ZelTestRng rng(41);
  const Cloud first = MakeCloud(rng, {-1, -1, -1}, {1, 1, 1}, 40, 0);
  PPCPtr firstArray = ValueArray(first);
  auto pre = NewSolver();
  pre->Load(firstArray.Get());
  ASSERT_EQ(pre->SolveTI(2, 1e-9), 0);
  Cloud second = MakeCloud(rng, {-1, -1, -1}, {1, 1, 1}, 50, 0);
  PPCPtr secondArray = ValueArray(second);
  auto solver = NewSolver();
  solver->Load(secondArray.Get());
  solver->SetPreFunc(pre->GetResult());
  ASSERT_EQ(solver->SolveTI(3, 1e-9), 0) << trace.Text();
  EXPECT_EQ(solver->GetSolverDriver()->GetFallback(), nullptr);
  EXPECT_LE(solver->GetSolverDriver()->GetCheckedResidual(), 1e-12);
  for (std::size_t i = 0; i < second.points.size(); ++i) {
    ZelMathVector g, f;
    pre->GetResult()->Evaluate(second.points[i], g);
    solver->GetResult()->Evaluate(second.points[i], f);
    EXPECT_LE(MaxNorm(g + f - second.displacements[i]), 1e-10);
  }
}

// ---- the platform's saddle-point solve -----------------------------------------------------

TEST(ZelMathSaddlePoint, SolvesAndRevealsIndefiniteness) {
  ZelTestRng rng(43);
  const int N = 30, r = 4;
  std::vector<ZelMathVector> u;
  for (int i = 0; i < N; ++i)
    u.emplace_back(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
  const ZelMathMxNMatrix W = MonomialRows(u, 2);
  for (double sign : {1.0, -1.0}) {
    // -r is conditionally positive definite of order 1; its negative is not.
    ZelMathNxNFullSymMatrix K(N, 0.0);
    Eigen::MatrixXd dense(N + r, N + r);
    dense.setZero();
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j <= i; ++j) {
        K.SetCoef(i, j, -sign * (u[i] - u[j]).GetNorm());
        dense(i, j) = dense(j, i) = K.GetCoef(i, j);
      }
      for (int k = 0; k < r; ++k) dense(i, N + k) = dense(N + k, i) = W.GetCoef(i, k);
    }
    ZelMathSaddlePoint solver;
    const ZelMathDiagnostic rc = solver.Factor(K.GetFullMatrixCoef(), N, W);
    if (sign < 0) {
      EXPECT_EQ(rc, ZelMathDiagnostic_Singular);
      EXPECT_FALSE(solver.IsPositiveDefinite());
      EXPECT_FALSE(solver.IsFactored());
      continue;
    }
    ASSERT_EQ(rc, ZelMathDiagnostic_OK);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(N + r);
    for (int i = 0; i < N; ++i) b[i] = rng.Uniform(-1, 1);
    const Eigen::VectorXd reference = dense.fullPivLu().solve(b);
    std::vector<double> lambda(N), y(r);
    ASSERT_EQ(solver.Solve(b.data(), lambda.data(), y.data()), ZelMathDiagnostic_OK);
    Eigen::VectorXd x(N + r);
    x << Eigen::Map<const Eigen::VectorXd>(lambda.data(), N),
        Eigen::Map<const Eigen::VectorXd>(y.data(), r);
    // Within what the conditioning allows, and entry by entry within the fixed bound.
    EXPECT_ZEL_SOLVED(x, reference, dense);
    for (int i = 0; i < N; ++i) EXPECT_NEAR(lambda[i], reference[i], 1e-10);
    for (int k = 0; k < r; ++k) EXPECT_NEAR(y[k], reference[N + k], 1e-10);
  }
  // A rank-deficient W is refused as such.
  ZelMathMxNMatrix twice(N, 2, 1.0);
  ZelMathSaddlePoint solver;
  ZelMathNxNFullSymMatrix K(N, 1.0);
  EXPECT_EQ(solver.Factor(K.GetFullMatrixCoef(), N, twice), ZelMathDiagnostic_Singular);
  EXPECT_TRUE(solver.IsPositiveDefinite());
  EXPECT_EQ(solver.Factor(K.GetFullMatrixCoef(), N, ZelMathMxNMatrix(N + 1, 1, 1.0)),
            ZelMathDiagnostic_SizeMismatch);
  std::vector<double> x(N);
  EXPECT_EQ(solver.Solve(x.data(), x.data(), x.data()), ZelMathDiagnostic_NullArgument);
}

}  // namespace
