// Root finding: the safeguarded Newton iteration on a table of functions against their known
// roots, its argument checks and early exits, and the bisection routine.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ZelMathSolveUtilities.h"
#include "ZelTestSupport.h"

namespace {

// A function of one variable given by its value and derivative; counts its evaluations.
class TestFunction : public ZelMathFunctionX {
 public:
  TestFunction(std::function<double(double)> f, std::function<double(double)> df)
      : _F(std::move(f)), _DF(std::move(df)) {}

  ZelMathDiagnostic Evaluate(double t, int option, double* value, double* first,
                             double*) const override {
    ++_Count;
    if (option & 1) {
      if (!value) return ZelMathDiagnostic_NullArgument;
      *value = _F(t);
    }
    if (option & 2) {
      if (!first) return ZelMathDiagnostic_NullArgument;
      *first = _DF(t);
    }
    return ZelMathDiagnostic_OK;
  }
  double Value(double t) const { return _F(t); }
  int Count() const { return _Count; }

 private:
  std::function<double(double)> _F;
  std::function<double(double)> _DF;
  mutable int _Count = 0;
};

// Exposes the bisection routine.
struct Bisection : ZelMathSolveUtilities {
  using ZelMathSolveUtilities::SolveDichotomy;
};

const double kSqrt2 = std::sqrt(2.0);

struct NewtonCase {
  const char* name;
  std::function<double(double)> f;
  std::function<double(double)> df;
  double lo, hi, start, accuracy;
  int result;
  double root;       // the root expected (NaN: any root of F in [lo, hi])
  double tolerance;  // on |root - expected|
};

class NewtonTest : public ::testing::TestWithParam<NewtonCase> {};

TEST_P(NewtonTest, FindsTheKnownRoot) {
  const NewtonCase& c = GetParam();
  const TestFunction F(c.f, c.df);
  const int flag = 0;
  double root = c.start;
  const ZelMathDiagnostic rc = ZelMathSolveUtilities::SolveNewton(
      &F, ZelMathInterval(c.lo, c.hi), c.f(c.lo), c.f(c.hi), flag, root, c.accuracy);
  ASSERT_EQ(rc, c.result) << "root " << root;
  // Bounded work: 42 passes, the uncounted first one and its three bisection steps.
  EXPECT_LE(F.Count(), 46);
  if (c.result == 0) {
    EXPECT_GE(root, c.lo);
    EXPECT_LE(root, c.hi);
    EXPECT_LE(std::fabs(c.f(root)), c.accuracy) << "root " << root;
  }
  if (!std::isnan(c.root)) {
    EXPECT_NEAR(root, c.root, c.tolerance);
  }
}

const double kAny = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Functions, NewtonTest,
    ::testing::Values(
        // Smooth simple roots.
        NewtonCase{"SquareRootOfTwo", [](double t) { return t * t - 2; },
                   [](double t) { return 2 * t; }, 0, 2, 1, 1e-12, 0, kSqrt2, 1e-12},
        NewtonCase{"CosineFixedPoint", [](double t) { return std::cos(t) - t; },
                   [](double t) { return -std::sin(t) - 1; }, 0, 1, 0.5, 1e-14, 0,
                   0.7390851332151607, 1e-14},
        NewtonCase{"Cubic", [](double t) { return t * t * t - 2 * t - 5; },
                   [](double t) { return 3 * t * t - 2; }, 2, 3, 2.5, 1e-12, 0, 2.0945514815423265,
                   1e-13},
        NewtonCase{"Exponential", [](double t) { return std::exp(t) - 10; },
                   [](double t) { return std::exp(t); }, 0, 5, 4, 1e-12, 0, std::log(10.0), 1e-13},
        NewtonCase{"StartOutsideTheMiddle", [](double t) { return std::atan(t - 3); },
                   [](double t) { return 1 / (1 + (t - 3) * (t - 3)); }, -20, 40, -19, 1e-13, 0, 3,
                   1e-12},
        NewtonCase{"DecreasingFunction", [](double t) { return 1 - t * t * t; },
                   [](double t) { return -3 * t * t; }, 0, 4, 3, 1e-12, 0, 1, 1e-12},
        // Roots next to an end of the bracket.
        NewtonCase{"RootNearLowEnd", [](double t) { return t - 1e-9; }, [](double) { return 1.0; },
                   0, 10, 5, 1e-15, 0, 1e-9, 1e-15},
        NewtonCase{"RootNearHighEnd", [](double t) { return std::exp(t) - std::exp(0.999999); },
                   [](double t) { return std::exp(t); }, 0, 1, 0.5, 1e-13, 0, 0.999999, 1e-12},
        // Flat derivative at the root: the accuracy on |F| is met well before the root.
        NewtonCase{"TripleRoot", [](double t) { return std::pow(t - 1, 3); },
                   [](double t) { return 3 * (t - 1) * (t - 1); }, 0, 3, 2, 1e-12, 0, 1, 1e-4},
        NewtonCase{"FlatStart", [](double t) { return t * t - 1; }, [](double t) { return 2 * t; },
                   -0.5, 3, 0, 1e-12, 0, 1, 1e-12},
        NewtonCase{"FlatShoulders", [](double t) { return std::tanh(20 * (t - 0.3)); },
                   [](double t) { return 20 / std::pow(std::cosh(20 * (t - 0.3)), 2); }, -5, 5, 4,
                   1e-12, 0, 0.3, 1e-12},
        // No sign change over the bracket: every point counts as the new low end, so Newton
        // steps reach a double root from its left, while from its right they would leave the
        // shrunken bracket and the search stalls (no convergence, honestly reported).
        NewtonCase{"DoubleRootFromTheLeft", [](double t) { return (t - 1) * (t - 1); },
                   [](double t) { return 2 * (t - 1); }, 0, 3, 0.5, 1e-12, 0, 1, 1e-6},
        NewtonCase{"DoubleRootFromTheRight", [](double t) { return (t - 1) * (t - 1); },
                   [](double t) { return 2 * (t - 1); }, 0, 3, 2.5, 1e-12, 7, kAny, 0},
        NewtonCase{"NoRoot", [](double t) { return t * t + 1; }, [](double t) { return 2 * t; }, -1,
                   2, 0.5, 1e-12, 7, kAny, 0},
        // Newton alone would oscillate or diverge from these starts.
        NewtonCase{"CubeRootDiverges", [](double t) { return std::cbrt(t - 0.3); },
                   [](double t) { return 1 / (3 * std::cbrt((t - 0.3) * (t - 0.3))); }, -1, 2, 0.9,
                   1e-3, 0, 0.3, 1e-9},
        NewtonCase{"ArctangentOvershoots", [](double t) { return std::atan(t); },
                   [](double t) { return 1 / (1 + t * t); }, -1, 30, 25, 1e-13, 0, 0, 1e-13},
        // A lopsided bracket puts the secant next to an end: the midpoint replaces it.
        NewtonCase{"LopsidedSecantBisects", [](double t) { return std::pow(t, 9) - 1e-6; },
                   [](double t) { return 9 * std::pow(t, 8); }, -0.5, 3, 2, 1e-14, 0,
                   std::pow(10.0, -2.0 / 3.0), 1e-15},
        // A derivative half its true size sends every Newton step across the root to the other
        // end of the bracket; the oscillation watch of the later passes breaks the cycle.
        NewtonCase{"PoorDerivativeOscillates", [](double t) { return std::sinh(t - 0.3); },
                   [](double) { return 0.503; }, -1, 2, 0.9, 1e-9, 0, 0.3, 1e-9},
        // The same without reaching the accuracy: the best point of the bisection mode is
        // returned, with no convergence.
        NewtonCase{"PoorDerivativeGivesTheBisectionBest",
                   [](double t) { return std::sinh(t - 0.3); }, [](double) { return 0.503; }, -1, 2,
                   0.9, 1e-12, 7, 0.3, 1e-10},
        // The first secant hits the root of a line, the later passes wander off: the point
        // within the accuracy met on the way is the root.
        NewtonCase{"BestPointOnTheWayIsKept", [](double t) { return t - 0.3; },
                   [](double) { return 0.503; }, -1, 2, 0.9, 1e-12, 0, 0.3, 1e-15},
        NewtonCase{"SineManyRoots", [](double t) { return std::sin(t); },
                   [](double t) { return std::cos(t); }, 1, 10, 4.6, 1e-13, 0, kAny, 0}),
    [](const ::testing::TestParamInfo<NewtonCase>& info) { return info.param.name; });

TEST(SolveNewton, RootAtAnEndReturnsAtOnceWithoutEvaluating) {
  const TestFunction F([](double t) { return t * (t - 3); }, [](double t) { return 2 * t - 3; });
  const int flag = 0;
  struct End {
    double lo, hi, expected;
  };
  for (const End& e : {End{0, 2, 0}, End{1, 3, 3}, End{0, 3, 0}}) {
    double root = 1.5;
    EXPECT_EQ(ZelMathSolveUtilities::SolveNewton(&F, ZelMathInterval(e.lo, e.hi), F.Value(e.lo),
                                                 F.Value(e.hi), flag, root, 1e-12),
              ZelMathDiagnostic_OK);
    EXPECT_EQ(root, e.expected);
  }
  EXPECT_EQ(F.Count(), 0);
}

TEST(SolveNewton, RefusesAMissingFunctionAndAReversedInterval) {
  const TestFunction F([](double t) { return t; }, [](double) { return 1.0; });
  const int flag = 0;
  double root = 0.25;
  EXPECT_EQ(
      ZelMathSolveUtilities::SolveNewton(nullptr, ZelMathInterval(-1, 1), -1, 1, flag, root, 1e-12),
      ZelMathDiagnostic_NullArgument);
  EXPECT_EQ(root, 0.25);
  EXPECT_EQ(
      ZelMathSolveUtilities::SolveNewton(&F, ZelMathInterval(1, -1), 1, -1, flag, root, 1e-12),
      ZelMathDiagnostic_BadInterval);
  EXPECT_EQ(root, 0.25);
  EXPECT_EQ(F.Count(), 0);
}

// A function that cannot give its derivative: the search stops without a root.
TEST(SolveNewton, FailedEvaluationEndsTheSearch) {
  class NoDerivative : public ZelMathFunctionX {
   public:
    ZelMathDiagnostic Evaluate(double, int option, double* value, double*, double*) const override {
      if (option != 1) return ZelMathDiagnostic_BadOption;
      *value = 1.0;
      return ZelMathDiagnostic_OK;
    }
  } F;
  const int flag = 0;
  double root = 0.5;
  EXPECT_EQ(ZelMathSolveUtilities::SolveNewton(&F, ZelMathInterval(0, 1), -1, 1, flag, root, 1e-12),
            ZelMathDiagnostic_NoConvergence);
}

// ---- bisection -------------------------------------------------------------------------------

TEST(SolveDichotomy, StopsAtAMidpointWhereTheFunctionVanishes) {
  struct Case {
    double rootOfF;
    int evaluations;
  };
  // 0.5 is the first midpoint of [0, 1], 0.25 the second, 0.625 the third.
  for (const Case& c : {Case{0.5, 1}, Case{0.25, 2}, Case{0.625, 3}}) {
    const TestFunction F([&](double t) { return t - c.rootOfF; }, [](double) { return 1.0; });
    double a = 0, b = 1, fa = -c.rootOfF, fb = 1 - c.rootOfF, root = -1;
    const int flag = 0;
    EXPECT_EQ(Bisection::SolveDichotomy(&F, a, b, fa, fb, flag, root, 100), ZelMathDiagnostic_OK);
    EXPECT_EQ(root, c.rootOfF);
    EXPECT_EQ(F.Count(), c.evaluations);
  }
}

TEST(SolveDichotomy, NarrowsTheBracketForTheStepsAllowed) {
  const TestFunction F([](double t) { return t * t - 2; }, [](double t) { return 2 * t; });
  const int flag = 0;
  for (int steps : {1, 3, 10}) {
    double a = 0, b = 2, fa = -2, fb = 2, root = 0;
    EXPECT_EQ(Bisection::SolveDichotomy(&F, a, b, fa, fb, flag, root, steps),
              ZelMathDiagnostic_NoConvergence);
    EXPECT_DOUBLE_EQ(b - a, 2.0 / (1 << steps));
    EXPECT_LE(a, kSqrt2);
    EXPECT_GE(b, kSqrt2);
    EXPECT_EQ(fa, a * a - 2);
    EXPECT_EQ(fb, b * b - 2);
    EXPECT_TRUE(root == a || root == b);  // the last midpoint became an end
  }
  // Enough steps: the bracket shrinks to the interval tolerance around the root.
  double a = 0, b = 2, fa = -2, fb = 2, root = 0;
  EXPECT_EQ(Bisection::SolveDichotomy(&F, a, b, fa, fb, flag, root, 1000),
            ZelMathDiagnostic_NoConvergence);
  EXPECT_LT(b - a, 1e-11);
  EXPECT_NEAR(root, kSqrt2, 1e-11);
  EXPECT_LT(F.Count(), 1000);
}

TEST(SolveDichotomy, NoSignChangeGivesTheMidpointAndNothingElse) {
  const TestFunction F([](double t) { return t * t + 1; }, [](double t) { return 2 * t; });
  double a = -1, b = 3, fa = 2, fb = 10, root = 0;
  const int flag = 0;
  EXPECT_EQ(Bisection::SolveDichotomy(&F, a, b, fa, fb, flag, root, 10),
            ZelMathDiagnostic_BadInterval);
  EXPECT_EQ(root, 1.0);
  EXPECT_EQ(a, -1.0);
  EXPECT_EQ(b, 3.0);
  EXPECT_EQ(F.Count(), 0);
}

// With the derivative flag the routine bisects F's first derivative (a stationary point).
TEST(SolveDichotomy, DerivativeFlagBisectsTheDerivative) {
  const TestFunction F([](double t) { return (t - 0.75) * (t - 0.75); },
                       [](double t) { return 2 * (t - 0.75); });
  double a = 0, b = 1, fa = -1.5, fb = 0.5, root = 0;
  const int flag = 1;
  EXPECT_EQ(Bisection::SolveDichotomy(&F, a, b, fa, fb, flag, root, 100), ZelMathDiagnostic_OK);
  EXPECT_EQ(root, 0.75);
}

TEST(SolveDichotomyDeathTest, MissingFunctionStops) {
  double a = 0, b = 1, fa = -1, fb = 1, root = 0;
  const int flag = 0;
  EXPECT_DEATH(Bisection::SolveDichotomy(nullptr, a, b, fa, fb, flag, root, 3), "ZelNuvnull");
}

}  // namespace
