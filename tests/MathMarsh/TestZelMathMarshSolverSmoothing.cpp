// Smoothing of the value constraints: the smoothed fit against SciPy's RBFInterpolator (a
// fixture written by tests/data/smoothing/make_fixture.py) and against a dense solve of the
// world-unit system (K + diag(s)) c + P d = y, P^T c = 0 built here; its limits (0 changes
// nothing, a large smoothing gives the least-squares polynomial) and its refusals.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestZelMathMarshSolverSupport.h"
#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelTestSupport.h"
#include "ZelRefPtr.h"

using namespace zel_solver_test;

namespace {

using PPCPtr = ZelRefPtr<ZelIMathMarshPPCArray>;

// The static_cast relies on the factory building a ZelMathMarshSolverPriv behind the base pointer;
// the unique_ptr then owns it. Error lines still reach a ZelTraceCapture with SetMute(1), as
// RefusedSettings checks.
std::unique_ptr<ZelMathMarshSolverPriv> NewSolver() {
  ZelMathMarshSolver* s = ZelCreateMathMarshBasicSolver(nullptr);
  auto solver = std::unique_ptr<ZelMathMarshSolverPriv>(static_cast<ZelMathMarshSolverPriv*>(s));
  solver->SetMute(1);
  return solver;
}

// Value constraints carrying p_i to p_i + d_i.
PPCPtr Targets(const std::vector<ZelMathVector>& points, const std::vector<ZelMathVector>& d) {
  // The constraint stores the moved point p_i + d_i, but the fitted function returns the
  // displacement, so the tests compare Evaluate with d_i directly. d needs at least as many
  // entries as points, since it is indexed without a check.
  ZelIMathMarshPPCArray* array = CreateMarshPPCArray(static_cast<int>(points.size()));
  array->AddRef();
  for (std::size_t i = 0; i < points.size(); ++i)
    array->SetConstraint(static_cast<int>(i),
                         ZelMathMarshPinpointConstraint(points[i], points[i] + d[i], 0, 0, 0));
  return PPCPtr::Adopt(array);
}

// One case of the SciPy fixture.
struct FixtureCase {
  // Only the string "cubic" selects r^3 in the test; another name is taken as the linear kernel.
  std::string name, kernel;
  int degree = 0;
  double smoothing = 0.0;
  bool weighted = false;
  // points, displacements and weights run in parallel, one entry per constraint; held and expected
  // run in parallel, one entry per held-out point.
  std::vector<ZelMathVector> points, displacements, held, expected;
  std::vector<double> weights;
};

// A file that cannot be opened gives an empty list, which the caller catches by asserting six
// cases.
std::vector<FixtureCase> ReadFixture() {
  std::ifstream in(std::string(ZEL_TEST_DATA_DIR) + "/smoothing/smoothing_cases.txt");
  std::vector<FixtureCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    // Blank and '#' lines are skipped only between cases; the n + m rows must follow their header
    // without a gap.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream head(line);
    std::string word;
    FixtureCase c;
    int weighted = 0, n = 0, m = 0;
    // The first word of the header is read only to step over it; n counts the constraint rows and
    // m the held-out rows after them.
    head >> word >> c.name >> c.kernel >> c.degree >> c.smoothing >> weighted >> n >> m;
    c.weighted = weighted != 0;
    // The count is tested before getline, so the loop stops without swallowing the header of the
    // next case: with n = 3 and m = 2 it reads five lines and no sixth.
    for (int i = 0; i < n + m && std::getline(in, line); ++i) {
      std::istringstream row(line);
      double x, y, z, a, b, e, w = 0.0;
      row >> x >> y >> z >> a >> b >> e;
      if (i < n) {
        // A constraint row has a seventh number, its weight. It stays 0.0 when the row ends before
        // it, so weights has one entry per constraint even in an unweighted case.
        row >> w;
        c.points.emplace_back(x, y, z);
        c.displacements.emplace_back(a, b, e);
        c.weights.push_back(w);
      } else {
        c.held.emplace_back(x, y, z);
        c.expected.emplace_back(a, b, e);
      }
    }
    cases.push_back(c);
  }
  return cases;
}

// The world-unit smoothed interpolant, solved densely: kernel -r (linear) or r^3 (cubic), the
// polynomials of degree `degree` in coordinates shifted to the first point (the same space).
class WorldOracle {
 public:
  // Builds and solves the whole system at once, so operator() only sums terms. Monomials takes an
  // order, one more than the degree. points must not be empty, as the first is the origin, and
  // smoothing needs one entry per point.
  WorldOracle(const std::vector<ZelMathVector>& points, const std::vector<ZelMathVector>& d,
              int degree, bool cubic, const std::vector<double>& smoothing)
      : _Points(points), _Cubic(cubic), _Monomials(Monomials(degree + 1)), _Origin(points[0]) {
    const int n = static_cast<int>(points.size());
    const int m = static_cast<int>(_Monomials.size());
    // The zero start matters: the lower right m x m block and the last m rows of rhs are never
    // written, and they are what states P^T c = 0.
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n + m, n + m);
    Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(n + m, 3);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) A(i, j) = Phi((points[i] - points[j]).GetNorm());
      // Smoothing enters on the diagonal only, in the same world units as the kernel, so a point
      // with 0 here is interpolated exactly.
      A(i, i) += smoothing[static_cast<std::size_t>(i)];
      for (int k = 0; k < m; ++k)
        A(i, n + k) = A(n + k, i) = Monomial(points[i] - _Origin, _Monomials[k]);
      for (int c = 0; c < 3; ++c) rhs(i, c) = d[static_cast<std::size_t>(i)][c];
    }
    // The zero block makes the matrix indefinite, so a Cholesky solve would not do; LU with full
    // pivoting does not need definiteness. The three columns of rhs, one per coordinate, share the
    // factorisation.
    _X = A.fullPivLu().solve(rhs);
  }
  // The smoothing is left out of the sum, so at constraint i the value is y_i - s_i c_i: the fit
  // misses its target by s_i c_i, and by nothing where s_i is 0.
  ZelMathVector operator()(const ZelMathVector& x) const {
    const int n = static_cast<int>(_Points.size());
    Eigen::Vector3d v = Eigen::Vector3d::Zero();
    for (int i = 0; i < n; ++i) v += _X.row(i).transpose() * Phi((x - _Points[i]).GetNorm());
    for (std::size_t k = 0; k < _Monomials.size(); ++k)
      v += _X.row(n + static_cast<int>(k)).transpose() * Monomial(x - _Origin, _Monomials[k]);
    return {v(0), v(1), v(2)};
  }

 private:
  // The minus sign on r makes the linear kernel conditionally positive definite, as r^3 already
  // is, so a positive number on the diagonal smooths in both cases.
  double Phi(double r) const { return _Cubic ? r * r * r : -r; }
  std::vector<ZelMathVector> _Points;
  bool _Cubic;
  std::vector<std::array<int, 3>> _Monomials;
  // Assembly and evaluation must shift by the same origin, or the polynomial coefficients would
  // belong to another basis.
  ZelMathVector _Origin;
  Eigen::MatrixXd _X;
};

// Largest MaxNorm of the list, used to make tolerances relative to the data; an empty list gives
// 0.
double Size(const std::vector<ZelMathVector>& values) {
  double size = 0.0;
  for (const ZelMathVector& v : values) size = std::max(size, MaxNorm(v));
  return size;
}

}  // namespace

// The six fixture cases (linear kernel with degree 1, cubic with degree 2; small and large
// smoothings; per-point weights with exact constraints among them), on clouds far from the
// origin and not of unit size: the fit equals SciPy's and the dense world-unit solve.
TEST(ZelMathMarshSolverSmoothing, EqualsSciPyAndTheWorldUnitSolve) {
  const std::vector<FixtureCase> cases = ReadFixture();
  ASSERT_EQ(cases.size(), 6u) << "tests/data/smoothing/smoothing_cases.txt";
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZelTraceCapture trace;
    PPCPtr array = Targets(c.points, c.displacements);
    auto solver = NewSolver();
    solver->Load(array.Get());
    ASSERT_EQ(solver->SetSmoothing(c.smoothing), 0);
    if (c.weighted) {
      ASSERT_EQ(solver->SetSmoothingWeights(c.weights.data(), static_cast<int>(c.weights.size())),
                0);
    }
    // The order sets both the polynomial and the kernel exponent 2m - 3: degree 1 gives order 2
    // and r, degree 2 gives order 3 and r^3, which matches the fixture's pairs.
    ASSERT_EQ(solver->SolveTI(c.degree + 1, 1e-9), 0) << trace.Text();
    std::vector<double> s;
    // The smoothing of a point is the product of the common value and its weight: 0.5 with weight
    // 2 gives 1, and weight 0 gives exactly 0, which the == 0.0 test below relies on.
    for (double w : c.weights) s.push_back(c.smoothing * (c.weighted ? w : 1.0));
    const WorldOracle oracle(c.points, c.displacements, c.degree, c.kernel == "cubic", s);
    const double size = Size(c.expected);
    for (std::size_t k = 0; k < c.held.size(); ++k) {
      ZelMathVector v;
      ASSERT_EQ(solver->GetResult()->Evaluate(c.held[k], v), 0);
      EXPECT_LE(MaxNorm(v - c.expected[k]), 1e-8 * size) << "held-out point " << k;
      EXPECT_LE(MaxNorm(v - oracle(c.held[k])), 1e-8 * size) << "held-out point " << k;
    }
    // The constraints of weight 0 stay exact among the smoothed ones.
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      ZelMathVector v;
      solver->GetResult()->Evaluate(c.points[i], v);
      if (s[i] == 0.0) {
        EXPECT_LE(MaxNorm(v - c.displacements[i]), 1e-8 * size) << "exact constraint " << i;
      }
    }
  }
}

// The model in world units for the other kernels: a multiquadric built-in kernel is, on world
// distances, s_m (r^2 + (c R)^2)^((2m - 3) / 2); a kernel object acts as phi_o(r / R). The fit
// equals the dense solve of (K + s I) c + P d = y with those kernels (R the inverse scale).
TEST(ZelMathMarshSolverSmoothing, WorldUnitsOfTheOtherKernels) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 50, 5.0, 9.0, 0.1);
  std::vector<ZelMathVector> d;
  for (const ZelMathVector& p : points) d.push_back(Field(p * 0.5));
  const double smoothing = 0.3;
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "multiquadric order 2" : "Wu (3, 1)");
    PPCPtr array = Targets(points, d);
    auto solver = NewSolver();
    solver->Load(array.Get());
    solver->SetSmoothing(smoothing);
    // Stays null for the multiquadric variant; phi and the clean-up use it to tell the two
    // variants apart.
    ZelMathMarshExternFunction* wu = nullptr;
    int rc = 0;
    const double c = 0.4;
    if (variant == 0) {
      solver->SetMultiQuadC(c);
      rc = solver->SolveTI(2, 1e-9);
    } else {
      wu = CreateZelMathMarshWuFunction(3, 1.5, 1);
      wu->AddRef();
      rc = solver->SolveTI(wu, 0.0, 1e-9);
    }
    ASSERT_EQ(rc, 0) << trace.Text();
    // Scale and order are read back after the solve. The kernel-object call takes no polynomial
    // order from the test, so the dense system must use the one the solver reports.
    const double R = solver->GetConditionner()->InvScale();
    const int order = solver->GetOrder();
    auto phi = [&](double r) {
      // GetR2Max bounds the squared scaled distance, while Evaluate takes the scaled distance
      // itself: with R = 2 and r = 3, 2.25 is compared and the kernel is evaluated at 1.5. Past
      // the bound the kernel counts as 0.
      if (wu) return r * r / (R * R) > wu->GetR2Max() ? 0.0 : wu->Evaluate(r / R, 0);
      // c applies to scaled distances, so it becomes c R in world units: with R = 2 the value at r
      // = 0 is -0.8.
      return -std::sqrt(r * r + c * c * R * R);  // s_2 = -1, exponent 1
    };
    const int n = static_cast<int>(points.size());
    const auto monomials = Monomials(order);
    const int m = static_cast<int>(monomials.size());
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n + m, n + m);
    Eigen::MatrixXd y = Eigen::MatrixXd::Zero(n + m, 3);
    // The middle of the 5 to 9 box. A shift does not change the polynomial space, and small
    // coordinates keep the dense system well conditioned.
    const ZelMathVector origin(7, 7, 7);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) A(i, j) = phi((points[i] - points[j]).GetNorm());
      A(i, i) += smoothing;
      for (int k = 0; k < m; ++k)
        A(i, n + k) = A(n + k, i) = Monomial(points[i] - origin, monomials[k]);
      for (int k = 0; k < 3; ++k) y(i, k) = d[i][k];
    }
    const Eigen::MatrixXd x = A.fullPivLu().solve(y);
    const double size = Size(d);
    for (int probe = 0; probe < 15; ++probe) {
      const ZelMathVector q(rng.Uniform(5, 9), rng.Uniform(5, 9), rng.Uniform(5, 9));
      Eigen::Vector3d e = Eigen::Vector3d::Zero();
      for (int i = 0; i < n; ++i) e += x.row(i).transpose() * phi((q - points[i]).GetNorm());
      for (int k = 0; k < m; ++k)
        e += x.row(n + k).transpose() * Monomial(q - origin, monomials[k]);
      ZelMathVector v;
      ASSERT_EQ(solver->GetResult()->Evaluate(q, v), 0);
      EXPECT_LE(MaxNorm(v - ZelMathVector(e(0), e(1), e(2))), 1e-8 * size) << "probe " << probe;
    }
    // The solver is reset while the test still holds its reference, so the kernel is alive during
    // Init.
    solver->Init();
    if (wu) wu->Release();
  }
}

// A smoothing of 0, with or without weights, leaves every coefficient bit for bit.
TEST(ZelMathMarshSolverSmoothing, ZeroChangesNothing) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 60, -3.0, 5.0, 0.1);
  std::vector<ZelMathVector> d;
  for (const ZelMathVector& p : points) d.push_back(Field(p));
  PPCPtr array = Targets(points, d);
  std::vector<std::vector<ZelMathVector>> coefficients;
  const std::vector<double> weights(points.size(), 3.0);
  // Variant 0 never touches the smoothing and is the reference; variant 1 sets 0, and variant 2
  // adds weights of 3 to it.
  for (int variant = 0; variant < 3; ++variant) {
    auto solver = NewSolver();
    solver->Load(array.Get());
    if (variant >= 1) {
      ASSERT_EQ(solver->SetSmoothing(0.0), 0);
    }
    if (variant == 2) {
      ASSERT_EQ(solver->SetSmoothingWeights(weights.data(), static_cast<int>(weights.size())), 0);
    }
    ASSERT_EQ(solver->SolveTI(3, 1e-9), 0) << trace.Text();
    const ZelMathMarshFunctionImp* f = ZelMathMarshFunctionImp::DownCast(solver->GetResult());
    // Copied out because the solver is destroyed at the end of each pass.
    coefficients.emplace_back(f->GetSolution(), f->GetSolution() + f->GetNumberOfCoefficients());
    EXPECT_FALSE(solver->GetConditionner()->HasSmoothing());
  }
  for (int variant = 1; variant < 3; ++variant) {
    // The sizes must agree first, since memcmp reads the length of the reference from both arrays.
    // Comparing bytes also tells 0.0 from -0.0, which == would not.
    ASSERT_EQ(coefficients[variant].size(), coefficients[0].size());
    EXPECT_EQ(std::memcmp(coefficients[variant].data(), coefficients[0].data(),
                          coefficients[0].size() * sizeof(ZelMathVector)),
              0)
        << "variant " << variant;
  }
}

// A large smoothing leaves nothing to the kernel: the fit tends to the least-squares
// polynomial of the order, here against Eigen's least-squares solve.
TEST(ZelMathMarshSolverSmoothing, LargeSmoothingGivesTheLeastSquaresPolynomial) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 80, 10.0, 30.0, 0.2);
  std::vector<ZelMathVector> d;
  for (const ZelMathVector& p : points) d.push_back(Field(p * 0.2) * 10.0);
  for (int order : {2, 3}) {
    SCOPED_TRACE(order);
    PPCPtr array = Targets(points, d);
    auto solver = NewSolver();
    solver->Load(array.Get());
    // With s this large the system gives c close to (y - P d) / s, which fades away, and P^T c = 0
    // becomes P^T (y - P d) = 0, the normal equations of least squares.
    ASSERT_EQ(solver->SetSmoothing(1e14), 0);
    ASSERT_EQ(solver->SolveTI(order, 1e-9), 0) << trace.Text();
    const auto monomials = Monomials(order);
    Eigen::MatrixXd P(points.size(), monomials.size());
    Eigen::MatrixXd y(points.size(), 3);
    for (std::size_t i = 0; i < points.size(); ++i) {
      for (std::size_t k = 0; k < monomials.size(); ++k)
        P(i, k) = Monomial((points[i] - ZelMathVector(20, 20, 20)) * 0.1, monomials[k]);
      for (int c = 0; c < 3; ++c) y(i, c) = d[i][c];
    }
    const Eigen::MatrixXd a = P.colPivHouseholderQr().solve(y);
    const double size = Size(d);
    // Every seventh point is enough: indices 0 to 77, twelve of the 80.
    for (std::size_t i = 0; i < points.size(); i += 7) {
      ZelMathVector v;
      solver->GetResult()->Evaluate(points[i], v);
      Eigen::Vector3d q = Eigen::Vector3d::Zero();
      for (std::size_t k = 0; k < monomials.size(); ++k)
        q += a.row(k).transpose() *
             Monomial((points[i] - ZelMathVector(20, 20, 20)) * 0.1, monomials[k]);
      EXPECT_LE(MaxNorm(v - ZelMathVector(q(0), q(1), q(2))), 1e-6 * size) << "point " << i;
    }
  }
}

// Derivative constraints stay exact in a smoothed fit; a new smoothing reaches a solve again,
// which then equals a fresh solve with it.
TEST(ZelMathMarshSolverSmoothing, DerivativesStayExactAndASolveAgainFollows) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 40, -1.0, 1.0, 0.1);
  std::vector<ZelMathVector> d;
  for (const ZelMathVector& p : points) d.push_back(Field(p));
  PPCPtr values = Targets(points, d);
  PPCPtr slopes = PPCPtr::Adopt(CreateMarshPPCArray(4));
  for (int j = 0; j < 4; ++j) {
    // Shifted by 0.03 in x, so a slope constraint does not share the place of the value constraint
    // it is taken from.
    const ZelMathVector p = points[static_cast<std::size_t>(j)] + ZelMathVector(0.03, 0.0, 0.0);
    slopes->SetConstraint(j, ZelMathMarshPinpointConstraint(
                                 p, FieldGradient(p, 0) + ZelMathVector(1, 0, 0), 1, 0, 0));
  }
  slopes->AddRef();
  // Loads both arrays in the same order for each solver, so the solve again and the fresh solve
  // differ only in how they reached their smoothing.
  auto fit = [&](double smoothing, ZelMathMarshSolverPriv& solver) {
    solver.Load(values.Get());
    solver.Load(slopes.Get());
    solver.SetSmoothing(smoothing);
    return solver.SolveTI(3, 1e-9);
  };
  auto solver = NewSolver();
  ASSERT_EQ(fit(0.01, *solver), 0) << trace.Text();
  for (int j = 0; j < 4; ++j) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    slopes->GetConstraint(j, c);
    ZelMathVector g;
    ASSERT_EQ(solver->GetResult()->EvaluateDerivative(c->Pnt(), 1, 0, 0, g), 0);
    // Constraint values describe the moved point x + f(x), whose x derivative is (1, 0, 0) plus
    // that of f. The solver returns the derivative of f alone, so the unit vector is added back
    // before comparing.
    EXPECT_LE(MaxNorm(g + ZelMathVector(1, 0, 0) - c->Value()), 1e-8) << "slope " << j;
  }
  // Only the smoothing changes here; the arrays are not loaded again, so SolveTIAgain has to pick
  // up the new diagonal by itself.
  ASSERT_EQ(solver->SetSmoothing(0.5), 0);
  ASSERT_EQ(solver->SolveTIAgain(1), 0) << trace.Text();
  auto fresh = NewSolver();
  ASSERT_EQ(fit(0.5, *fresh), 0);
  for (int k = 0; k < 10; ++k) {
    const ZelMathVector x(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
    ZelMathVector a, b;
    solver->GetResult()->Evaluate(x, a);
    fresh->GetResult()->Evaluate(x, b);
    EXPECT_LE(MaxNorm(a - b), 1e-10) << "point " << k;
  }
}

TEST(ZelMathMarshSolverSmoothing, RefusedSettings) {
  ZelTraceCapture trace;
  auto solver = NewSolver();
  EXPECT_EQ(solver->SetSmoothing(-1.0), 2);
  EXPECT_EQ(solver->SetSmoothing(std::nan("")), 2);
  // A refused value is not stored: the smoothing is still 0.
  EXPECT_EQ(solver->GetSmoothing(), 0.0);
  // Records are counted from 0, so the message names weight 1 for the -0.5.
  const double bad[3] = {1.0, -0.5, 1.0};
  EXPECT_EQ(solver->SetSmoothingWeights(bad, 3), 2);
  EXPECT_TRUE(trace.Contains("****ERROR: Smoothing weight 1 refused"));
  // Weights that do not match the pinpoint constraints loaded refuse the solve.
  PPCPtr array(Targets({ZelMathVector(0, 0, 0), ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0),
                        ZelMathVector(0, 0, 1), ZelMathVector(1, 1, 1)},
                       std::vector<ZelMathVector>(5, ZelMathVector(0.1, 0, 0))));
  solver->Load(array.Get());
  const double two[2] = {1.0, 1.0};
  // A wrong count is accepted here and found only by the solve, when the loaded constraints are
  // counted: 2 weights against 5 constraints.
  ASSERT_EQ(solver->SetSmoothingWeights(two, 2), 0);
  trace.Take();
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 2);
  EXPECT_TRUE(trace.Contains(
      "****ERROR: Smoothing weights refused: 2 weights for 5 pinpoint constraints rc = 2"));
  // A null array with count 0 withdraws the weights, and the same solver then solves without being
  // loaded again.
  EXPECT_EQ(solver->SetSmoothingWeights(nullptr, 0), 0);
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 0);
}
