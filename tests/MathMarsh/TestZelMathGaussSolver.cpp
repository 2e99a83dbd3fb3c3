// LU solver with scaled partial pivoting: pivot choice, failures, argument checks, and
// solutions against Eigen's LU on random well- and ill-conditioned matrices.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <vector>

#include "ZelMathGaussSolver.h"
#include "ZelTestSupport.h"

namespace {

using Dense = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

ZelMathNxNFullMatrix ToZel(const Dense& a) {
  return ZelMathNxNFullMatrix(static_cast<int>(a.rows()), a.data());
}

ZelMathNxNFullMatrix FromRows(int n, std::vector<double> rows) {
  return ZelMathNxNFullMatrix(n, rows.data());
}

// P A as the recorded exchanges give it: step j swapped rows j and permutation[j].
Dense PermuteRows(Dense a, const int* permutation) {
  for (int j = 0; j < a.rows(); ++j)
    if (permutation[j] != j) a.row(j).swap(a.row(permutation[j]));
  return a;
}

// L U rebuilt from the packed factors (unit lower below the diagonal, upper on and above).
Dense Rebuild(const ZelMathNxNFullMatrix& lu) {
  const int n = lu.GetDim();
  Dense l = Dense::Identity(n, n);
  Dense u = Dense::Zero(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) (j < i ? l(i, j) : u(i, j)) = lu.GetCoef(i, j);
  return l * u;
}

// ---- small cases with a known outcome -------------------------------------------------------

TEST(GaussSolver, ExchangeMatrixNeedsOneSwap) {
  ZelMathGaussSolver solver(FromRows(2, {0, 1, 1, 0}), 1e-12);
  ASSERT_EQ(solver.IsDone(), 1);
  EXPECT_EQ(solver.GetDim(), 2);
  EXPECT_EQ(solver.GetPermutation()[0], 1);
  EXPECT_EQ(solver.GetPermutation()[1], 1);
  const double b[2] = {2, 3};
  double x[2] = {0, 0};
  EXPECT_EQ(solver.Solve(b, x, 1), 1);
  EXPECT_EQ(x[0], 3.0);
  EXPECT_EQ(x[1], 2.0);
}

struct PivotCase {
  const char* name;
  int n;
  std::vector<double> rows;
  std::vector<int> permutation;
};

class GaussPivotTest : public ::testing::TestWithParam<PivotCase> {};

// The pivot is the largest magnitude relative to its row's largest coefficient, the later row
// on a tie; the factors must rebuild the permuted matrix.
TEST_P(GaussPivotTest, ChoosesTheScaledPivotAndFactorsThePermutedMatrix) {
  const PivotCase& c = GetParam();
  const ZelMathNxNFullMatrix a = FromRows(c.n, c.rows);
  ZelMathGaussSolver solver(a, 1e-14);
  ASSERT_EQ(solver.IsDone(), 1);
  for (int j = 0; j < c.n; ++j) EXPECT_EQ(solver.GetPermutation()[j], c.permutation[j]) << j;
  const Dense dense = Eigen::Map<const Dense>(c.rows.data(), c.n, c.n);
  const Dense pa = PermuteRows(dense, solver.GetPermutation());
  EXPECT_LE((Rebuild(*solver.GetLU()) - pa).norm(), 1e-14 * pa.norm());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GaussPivotTest,
    ::testing::Values(
        // Unscaled, 10 > 1 would keep row 0; scaled, 10/1e6 < 1/1 brings up row 1.
        PivotCase{"ScalingDecides", 2, {10, 1e6, 1, 1}, {1, 1}},
        // Without scaling row 0 would win as well; here it does.
        PivotCase{"LargestScaledFirst", 2, {4, 1, 1, 3}, {0, 1}},
        PivotCase{"TieGoesToTheLaterRow", 2, {1, 0, 1, 1}, {1, 1}},
        // Row 0 moves to row 2 at the first step and must take its own scale (1/1000) along:
        // with the scale of the row that was there (1/4) it would win the second step.
        PivotCase{"MovedRowKeepsItsScale", 3, {1, 1, 1000, 1, 2, 10, 4, 1, 0}, {2, 1, 2}},
        PivotCase{"ThreeByThree", 3, {1, 2, 3, 4, 5, 6, 7, 8, 10}, {2, 2, 2}},
        PivotCase{"Identity", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2}}),
    [](const ::testing::TestParamInfo<PivotCase>& info) { return info.param.name; });

struct FailureCase {
  const char* name;
  int n;
  std::vector<double> rows;
  double tolerance;
  int done;
};

class GaussFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GaussFailureTest, DoneOnlyWhenRowsAndPivotsClearTheTolerance) {
  const FailureCase& c = GetParam();
  ZelMathGaussSolver solver(FromRows(c.n, c.rows), c.tolerance);
  EXPECT_EQ(solver.IsDone(), c.done);
  EXPECT_EQ(solver.GetDim(), c.n);
  // A solver that is not done solves nothing and leaves x as it was.
  std::vector<double> b(c.n, 1.0);
  std::vector<double> x(c.n, -7.0);
  EXPECT_EQ(solver.Solve(b.data(), x.data(), 1), c.done);
  if (!c.done) {
    for (double v : x) EXPECT_EQ(v, -7.0);
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, GaussFailureTest,
    ::testing::Values(
        // A zero row fails at the scaling step, whatever the tolerance.
        FailureCase{"ZeroRowZeroTolerance", 2, {1, 2, 0, 0}, 0.0, 0},
        FailureCase{"ZeroRowNegativeTolerance", 2, {1, 2, 0, 0}, -1.0, 0},
        FailureCase{"ZeroRowUsualTolerance", 3, {1, 2, 3, 0, 0, 0, 4, 5, 6}, 1e-12, 0},
        // Rows all below the tolerance count as zero rows.
        FailureCase{"RowBelowTolerance", 2, {1e-8, 1e-9, 0, 1}, 1e-6, 0},
        FailureCase{"RowAboveTolerance", 2, {1e-8, 1e-9, 0, 1}, 1e-10, 1},
        // Dependent rows: the second pivot vanishes after elimination.
        FailureCase{"SingularPivot", 2, {1, 2, 2, 4}, 0.0, 0},
        FailureCase{"SingularPivotNegativeTolerance", 2, {1, 2, 2, 4}, -1.0, 0},
        FailureCase{"SmallPivotBelowTolerance", 2, {1, 1, 1, 1 + 1e-9}, 1e-8, 0},
        FailureCase{"SmallPivotAboveTolerance", 2, {1, 1, 1, 1 + 1e-9}, 1e-11, 1},
        FailureCase{"NaNCoefficient", 2, {1, kNaN, 0, 1}, 1e-12, 0},
        FailureCase{"InfiniteCoefficient", 2, {1, 0, kInf, 1}, 1e-12, 0},
        FailureCase{"OneByOne", 1, {5}, 1e-12, 1}, FailureCase{"OneByOneZero", 1, {0}, 0.0, 0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(GaussSolver, EmptyMatrixIsADoneSolverOfDimensionZero) {
  ZelMathGaussSolver solver(ZelMathNxNFullMatrix(), 1e-12);
  EXPECT_EQ(solver.IsDone(), 1);
  EXPECT_EQ(solver.GetDim(), 0);
  double b = 1.0;
  double x = 2.0;
  EXPECT_EQ(solver.Solve(&b, &x, 1), 1);
  EXPECT_EQ(x, 2.0);
}

TEST(GaussSolver, SolveRefusesBadArgumentsAndLeavesXUntouched) {
  ZelMathGaussSolver solver(FromRows(2, {2, 1, 1, 3}), 1e-12);
  ASSERT_EQ(solver.IsDone(), 1);
  const double b[4] = {1, 2, 3, 4};
  struct Call {
    const double* b;
    bool nullX;
    int nbRightHandSides;
  };
  const Call calls[] = {
      {nullptr, false, 1}, {b, true, 1}, {b, false, 2}, {b, false, 0}, {b, false, -1}};
  for (const Call& c : calls) {
    double x[4] = {9, 9, 9, 9};
    EXPECT_EQ(solver.Solve(c.b, c.nullX ? nullptr : x, c.nbRightHandSides), 0);
    for (double v : x) EXPECT_EQ(v, 9.0);
  }
}

TEST(GaussSolver, ZeroRightHandSideGivesExactZeros) {
  ZelTestRng rng;
  const int n = 7;
  const Dense a = Dense::NullaryExpr(n, n, [&] { return rng.Uniform(-1, 1); });
  ZelMathGaussSolver solver(ToZel(a), 1e-14);
  ASSERT_EQ(solver.IsDone(), 1);
  const std::vector<double> b(n, 0.0);
  std::vector<double> x(n, 5.0);
  EXPECT_EQ(solver.Solve(b.data(), x.data(), 1), 1);
  for (double v : x) EXPECT_EQ(v, 0.0);
}

// Right-hand sides with leading zeros (before and after the exchanges) take the short forward
// substitution; each unit vector must give the matching column of the inverse.
TEST(GaussSolver, UnitRightHandSidesGiveTheColumnsOfTheInverse) {
  ZelTestRng rng;
  const int n = 9;
  const Dense a = Dense::NullaryExpr(n, n, [&] { return rng.Uniform(-1, 1); });
  ZelMathGaussSolver solver(ToZel(a), 1e-14);
  ASSERT_EQ(solver.IsDone(), 1);
  const Dense inverse = a.fullPivLu().inverse();
  for (int k = 0; k < n; ++k) {
    std::vector<double> b(n, 0.0);
    b[k] = 1.0;
    std::vector<double> x(n, 0.0);
    ASSERT_EQ(solver.Solve(b.data(), x.data(), 1), 1);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(ZelNear(x[i], inverse(i, k), 1e-11, 1e-12)) << i << k;
  }
}

TEST(GaussSolver, SolvesInPlace) {
  ZelMathGaussSolver solver(FromRows(3, {4, 1, 0, 1, 4, 1, 0, 1, 4}), 1e-12);
  ASSERT_EQ(solver.IsDone(), 1);
  double bx[3] = {5, 6, 5};  // A (1, 1, 1)
  EXPECT_EQ(solver.Solve(bx, bx, 1), 1);
  for (double v : bx) EXPECT_TRUE(ZelNear(v, 1.0, 1e-15, 1e-15));
}

TEST(GaussSolver, FactorsACopyOfTheMatrix) {
  ZelMathNxNFullMatrix a = FromRows(2, {0, 1, 1, 0});
  ZelMathGaussSolver solver(a, 1e-12);
  a.SetCoef(0, 0, 100.0);  // the solver does not see later changes
  const double b[2] = {2, 3};
  double x[2];
  ASSERT_EQ(solver.Solve(b, x, 1), 1);
  EXPECT_EQ(x[0], 3.0);
  EXPECT_EQ(x[1], 2.0);
}

// ---- against Eigen's LU on random matrices ---------------------------------------------------

struct RandomCase {
  const char* name;
  int n;
  double logCondition;  // log10 of the condition number; 0 for a plain random matrix
  double rowSpread;     // log10 range of row scalings (implicit scaling must cope)
};

class GaussRandomTest : public ::testing::TestWithParam<RandomCase> {};

// A with singular values from 1 down to 10^-logCondition (random orthogonal factors), rows
// then scaled by random powers of ten.
Dense MakeMatrix(const RandomCase& c, ZelTestRng& rng) {
  const int n = c.n;
  Dense a = Dense::NullaryExpr(n, n, [&] { return rng.Normal(); });
  if (c.logCondition > 0) {
    const Dense q1 = Eigen::HouseholderQR<Dense>(a).householderQ();
    const Dense g = Dense::NullaryExpr(n, n, [&] { return rng.Normal(); });
    const Dense q2 = Eigen::HouseholderQR<Dense>(g).householderQ();
    Eigen::VectorXd sigma(n);
    for (int i = 0; i < n; ++i) sigma(i) = std::pow(10.0, -c.logCondition * i / std::max(1, n - 1));
    a = q1 * sigma.asDiagonal() * q2.transpose();
  }
  for (int i = 0; i < n; ++i) a.row(i) *= std::pow(10.0, rng.Uniform(-c.rowSpread, c.rowSpread));
  return a;
}

TEST_P(GaussRandomTest, AgreesWithEigenLU) {
  const RandomCase& c = GetParam();
  ZelTestRng rng(20261222 + c.n);
  for (int trial = 0; trial < 3; ++trial) {
    const Dense a = MakeMatrix(c, rng);
    const Eigen::VectorXd b = Eigen::VectorXd::NullaryExpr(c.n, [&] { return rng.Normal(); });
    ZelMathGaussSolver solver(ToZel(a), 0.0);
    ASSERT_EQ(solver.IsDone(), 1) << "trial " << trial;
    Eigen::VectorXd x(c.n);
    ASSERT_EQ(solver.Solve(b.data(), x.data(), 1), 1);

    const double eps = std::numeric_limits<double>::epsilon();
    // Backward stability: small residual relative to |A| |x| (row scaling is undone by
    // measuring each row against its own magnitude).
    const Eigen::VectorXd residual = a * x - b;
    for (int i = 0; i < c.n; ++i) {
      const double rowScale = a.row(i).cwiseAbs().dot(x.cwiseAbs()) + std::fabs(b(i));
      EXPECT_LE(std::fabs(residual(i)), 20.0 * c.n * eps * rowScale) << "row " << i;
    }
    // Forward error against Eigen's full-pivoting LU, within what the conditioning allows.
    // Row scaling does not change how sensitive x is, so the reference solves the
    // row-equilibrated system D A x = D b, whose condition number is the one that counts.
    const Eigen::VectorXd d = a.rowwise().norm().cwiseInverse();
    const Dense equilibrated = d.asDiagonal() * a;
    const Eigen::VectorXd reference = equilibrated.fullPivLu().solve(d.asDiagonal() * b);
    EXPECT_ZEL_SOLVED(x, reference, equilibrated) << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, GaussRandomTest,
    ::testing::Values(RandomCase{"n1", 1, 0, 0}, RandomCase{"n2", 2, 0, 0},
                      RandomCase{"n5", 5, 0, 0}, RandomCase{"n17", 17, 0, 0},
                      RandomCase{"n60", 60, 0, 0}, RandomCase{"n12RowsScaled", 12, 0, 6},
                      RandomCase{"n10Cond1e6", 10, 6, 0}, RandomCase{"n25Cond1e10", 25, 10, 0},
                      RandomCase{"n8Cond1e12RowsScaled", 8, 12, 3}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return info.param.name; });

}  // namespace
