// Reduced-basis Cholesky variant: selection of the kept directions, the dimension report,
// degenerate point sets, the purely polynomial case, symmetry masking, the degree rotation, the
// correction of the polynomial part, and the pseudo-inverse of the solver base.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CondPositiveChol2.h"
#include "TestCondPositiveCholSystems.h"
#include "ZelMathProgressContext.h"
#include "ZelTestSupport.h"

using namespace zel_chol_test;

namespace {

constexpr double kPivotMin = 1e-12;
constexpr double kSeuil = 0.002;
const std::string kFileTag = " in file :MathMarsh.m\\src\\CondPositiveChol2 ( ";

Eigen::MatrixXd Solve(ZelMatrixSolver& solver, const Eigen::MatrixXd& b, int* rc = nullptr) {
  Eigen::MatrixXd x = Eigen::MatrixXd::Constant(b.rows(), b.cols(), 777.0);
  const int code = solver.Solve(b.data(), x.data(), static_cast<int>(b.cols()));
  if (rc) *rc = code;
  return x;
}

Eigen::MatrixXd RandomOrthonormal(ZelTestRng& rng, int rows, int columns) {
  Eigen::MatrixXd G(rows, columns);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) G(i, j) = rng.Normal();
  return Eigen::HouseholderQR<Eigen::MatrixXd>(G).householderQ() *
         Eigen::MatrixXd::Identity(rows, columns);
}

// ---- selection of the kept directions ------------------------------------------------------

struct SelectionCase {
  const char* name;
  std::vector<double> sigma;
  int level;
  int minimumKept;
  int kept;
  int significant;
};

TEST(CondPositiveChol2Select, RulesByLevelAndMinimumKept) {
  const SelectionCase cases[] = {
      // thr = 0.02: 0.02 is neither above thr nor above 0.3 x 5.
      {"gap after two, level 2", {10, 5, 0.02, 0.015}, 2, 0, 2, 4},
      {"gap after two, level 0", {10, 5, 0.02, 0.015}, 0, 0, 2, 4},
      // 0.004 > thr = 0.002 but below 2.31 thr and 0.149 L: only level 2 drops it.
      {"close to threshold, level 0", {1, 0.004}, 0, 0, 2, 2},
      {"close to threshold, level 2", {1, 0.004}, 2, 0, 1, 2},
      // A forced direction lowers L, so that 0.00035 > 0.3 L is a candidate; level 3 drops it.
      {"after a forced one, level 0", {1, 0.001, 0.00035}, 0, 2, 3, 3},
      {"after a forced one, level 2", {1, 0.001, 0.00035}, 2, 2, 3, 3},
      {"after a forced one, level 3", {1, 0.001, 0.00035}, 3, 2, 2, 3},
      {"forced but negligible", {1, 1e-21}, 0, 2, 1, 1},
      {"dropped below 1e-6 thr is not significant", {1, 1e-10}, 0, 0, 1, 1},
  };
  for (const SelectionCase& c : cases) {
    std::vector<double> sigma = c.sigma;
    const CondPositiveChol2::Selection s = CondPositiveChol2::SelectDirections(
        sigma.data(), static_cast<int>(sigma.size()), kSeuil, c.level, c.minimumKept);
    EXPECT_EQ(s.kept, c.kept) << c.name;
    EXPECT_EQ(s.significant, c.significant) << c.name;
    EXPECT_ZEL_NEAR(s.threshold, kSeuil * c.sigma[0], 1e-15);
    for (std::size_t k = 0; k < sigma.size(); ++k)
      EXPECT_EQ(sigma[k], static_cast<int>(k) < c.kept ? c.sigma[k] : 0.0) << c.name << " " << k;
  }
}

// ---- systems determined by their points ----------------------------------------------------

struct SaddleCase {
  const char* name;
  Kernel kernel;
  int M;
  int N;
};

class CondPositiveChol2Saddle : public ZelTraceTest,
                                public ::testing::WithParamInterface<std::tuple<SaddleCase, bool>> {
};

TEST_P(CondPositiveChol2Saddle, MatchesDenseSolveOfTheWholeSystem) {
  const SaddleCase& c = std::get<0>(GetParam());
  const bool withTables = std::get<1>(GetParam());
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, c.N, Layout::Cube), c.kernel, c.M);
  DegreeTables tables(c.M);
  CondPositiveChol2 solver(s.N, s.M, 2, 0, nullptr);
  ASSERT_EQ(solver.Factorize(*s.packed, kPivotMin, kSeuil, withTables ? tables.Tables() : nullptr,
                             tables.Counts(), tables.MaxDegree()),
            0);
  ASSERT_EQ(solver.IsDone(), 1) << _Trace.Text();
  EXPECT_EQ(solver.GetNbKept(), c.M);
  EXPECT_FALSE(solver.IsUnderConstraint());
  EXPECT_EQ(solver.GetDim(), s.N + s.M);
  const Eigen::MatrixXd b = MakeRhs(rng, s.N, s.M, 3);
  int rc = -1;
  const Eigen::MatrixXd x = Solve(solver, b, &rc);
  EXPECT_EQ(rc, 0);
  const Eigen::MatrixXd dense = s.Dense();
  const Eigen::MatrixXd reference = dense.fullPivLu().solve(b);
  // Within what the conditioning allows, and within the fixed bound these systems have always
  // met, which is the tighter one but for the best conditioned of them.
  EXPECT_ZEL_SOLVED(x, reference, dense);
  EXPECT_LT(RelativeError(x, reference), 1e-9);
  EXPECT_EQ(_Trace.Text(), "");
}

const SaddleCase kSaddleCases[] = {
    {"MinusR_M1", Kernel::MinusR, 1, 200},  {"MinusR_M4", Kernel::MinusR, 4, 200},
    {"RCubed_M4", Kernel::RCubed, 4, 200},  {"RCubed_M10", Kernel::RCubed, 10, 300},
    {"MinusR_M10", Kernel::MinusR, 10, 90},
};

INSTANTIATE_TEST_SUITE_P(Systems, CondPositiveChol2Saddle,
                         ::testing::Combine(::testing::ValuesIn(kSaddleCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<SaddleCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Tables" : "_NoTables");
                         });

// ---- degenerate point sets -----------------------------------------------------------------

struct DegenerateCase {
  const char* name;
  Layout layout;
  Kernel kernel;
  int M;
  int N;
  int kept;
};

class CondPositiveChol2Degenerate
    : public ZelTraceTest,
      public ::testing::WithParamInterface<std::tuple<DegenerateCase, bool>> {};

// The polynomial part is not determined: the solver keeps the K determined directions, reports
// the dimension, and gives the radial coefficients and the polynomial's values at the points of
// the minimum-norm dense solution; the polynomial coefficients are that solution's too, since
// they stay in the directions the points determine.
TEST_P(CondPositiveChol2Degenerate, KeepsTheDeterminedDirections) {
  const DegenerateCase& c = std::get<0>(GetParam());
  const bool withTables = std::get<1>(GetParam());
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, c.N, c.layout), c.kernel, c.M);
  DegreeTables tables(c.M);
  CondPositiveChol2 solver(s.N, s.M, 2, 0, nullptr);
  ASSERT_EQ(solver.Factorize(*s.packed, kPivotMin, kSeuil, withTables ? tables.Tables() : nullptr,
                             tables.Counts(), tables.MaxDegree()),
            0);
  ASSERT_EQ(solver.IsDone(), 1) << _Trace.Text();
  EXPECT_EQ(solver.GetNbKept(), c.kept);
  EXPECT_TRUE(solver.IsUnderConstraint());
  EXPECT_EQ(_Trace.Text().find("CondPositiveChol2::CondPositiveChol2 : Non singular dim = " +
                               std::to_string(c.kept) + " / " + std::to_string(c.M) +
                               " ( 0)\nCondPositiveChol2::CondPositiveChol2 LastKeep = "),
            0u)
      << _Trace.Text();

  const Eigen::MatrixXd b = MakeRhs(rng, s.N, s.M, 2);
  const Eigen::MatrixXd x = Solve(solver, b);
  const Eigen::MatrixXd reference = DenseSolve(s.Dense(), b);
  EXPECT_LT(RelativeError(x.topRows(s.N), reference.topRows(s.N)), 1e-9);
  EXPECT_LT(RelativeError(s.P * x.bottomRows(s.M), s.P * reference.bottomRows(s.M)), 1e-9);
  EXPECT_LT(RelativeError(x.bottomRows(s.M), reference.bottomRows(s.M)), 1e-8);
  if (c.layout == Layout::PlaneZ0) {
    // No term in z: 1, z, y, x / 1, z, z2, y, yz, y2, x, xz, xy, x2.
    const std::vector<int> zTerms = c.M == 4 ? std::vector<int>{1} : std::vector<int>{1, 2, 4, 7};
    for (int k : zTerms) EXPECT_LT(x.bottomRows(s.M).row(k).cwiseAbs().maxCoeff(), 1e-12) << k;
  }
}

const DegenerateCase kDegenerateCases[] = {
    {"Plane_M4", Layout::PlaneZ0, Kernel::MinusR, 4, 60, 3},
    {"Plane_M10", Layout::PlaneZ0, Kernel::RCubed, 10, 60, 6},
    {"LineX_M4", Layout::LineX, Kernel::MinusR, 4, 40, 2},
    {"LineX_M10", Layout::LineX, Kernel::MinusR, 10, 40, 3},
    {"Diagonal_M10", Layout::LineDiagonal, Kernel::MinusR, 10, 40, 3},
};

INSTANTIATE_TEST_SUITE_P(
    PointSets, CondPositiveChol2Degenerate,
    ::testing::Combine(::testing::ValuesIn(kDegenerateCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<DegenerateCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_Tables" : "_NoTables");
    });

class CondPositiveChol2Cases : public ZelTraceTest {};

// As many determined directions as points: the fit is purely polynomial.
TEST_F(CondPositiveChol2Cases, AsManyDirectionsAsPointsInterpolatesWithThePolynomial) {
  struct Case {
    const char* name;
    std::vector<Eigen::Vector3d> points;
  };
  const Case cases[] = {
      {"four points, four monomials", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.2, 0.3, 1}}},
      {"three points, four monomials", {{0, 0, 0}, {1, 0.5, 0}, {0, 1, 0.3}}},
  };
  for (const Case& c : cases) {
    _Trace.Take();
    const Saddle s = MakeSaddle(c.points, Kernel::MinusR, 4);
    CondPositiveChol2 solver(s.N, s.M, 2, 0, nullptr);
    ASSERT_EQ(solver.Factorize(*s.packed, kPivotMin, kSeuil, nullptr, nullptr, 0), 0);
    ASSERT_EQ(solver.IsDone(), 1) << c.name;
    EXPECT_EQ(solver.GetNbKept(), s.N);
    EXPECT_TRUE(_Trace.Contains("CondPositiveChol2::CondPositiveChol2 :NewP == N !! \n"));
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(s.N + s.M, 1);
    for (int i = 0; i < s.N; ++i) b(i) = 0.5 + i;
    const Eigen::MatrixXd x = Solve(solver, b);
    EXPECT_TRUE((x.topRows(s.N).array() == 0.0).all()) << c.name;
    const Eigen::VectorXd c4 = x.bottomRows(s.M);
    EXPECT_LT((s.P * c4 - b.topRows(s.N)).cwiseAbs().maxCoeff(), 1e-12) << c.name;
    // The coefficients are the smallest that interpolate.
    const Eigen::VectorXd smallest =
        s.P.completeOrthogonalDecomposition().solve(Eigen::VectorXd(b.topRows(s.N)));
    EXPECT_LT((c4 - smallest).cwiseAbs().maxCoeff(), 1e-12) << c.name;
  }
}

TEST_F(CondPositiveChol2Cases, WithoutPolynomialItIsThePlainCholesky) {
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, 50, Layout::Cube), Kernel::MinusR, 0);
  Eigen::MatrixXd A = s.A + 100 * Eigen::MatrixXd::Identity(50, 50);
  ZelMathNxNFullSymMatrix packed(50, 0.0);
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j <= i; ++j) packed.SetCoef(i, j, A(i, j));
  CondPositiveChol2 solver(50, 0, 2, 0, nullptr);
  ASSERT_EQ(solver.Factorize(packed, kPivotMin, kSeuil, nullptr, nullptr, 0), 0);
  ASSERT_EQ(solver.IsDone(), 1);
  CondPositiveChol plain(50, 0, packed, kPivotMin, 0.01, nullptr);
  const Eigen::MatrixXd b = MakeRhs(rng, 50, 0, 2);
  EXPECT_EQ(Solve(solver, b), Solve(plain, b));
  EXPECT_FALSE(solver.IsUnderConstraint());

  // Not positive definite: the inner solver fails and goes.
  CondPositiveChol2 failing(50, 0, 2, 0, nullptr);
  EXPECT_EQ(failing.Factorize(*s.packed, kPivotMin, kSeuil, nullptr, nullptr, 0), 0);
  EXPECT_EQ(failing.IsDone(), 0);
  EXPECT_TRUE(_Trace.Contains("CondPositiveChol2::CondPositiveChol2 : echec \n"));
  double x[50];
  EXPECT_EQ(failing.Solve(b.data(), x, 1), 1);
}

// Directions with singular values 10, 5, 0.02 and 0.015 (level 2, seuil 0.002): the first two
// stay. A positive definite kernel keeps the reduced system factorable for any polynomial block.
TEST_F(CondPositiveChol2Cases, DimensionReportAndMappingBack) {
  ZelTestRng rng;
  const int N = 30;
  const int M = 4;
  const std::vector<Eigen::Vector3d> points = MakePoints(rng, N, Layout::Cube);
  const Eigen::MatrixXd A = MakeSaddle(points, Kernel::Gaussian, 0).A;
  const Eigen::MatrixXd U = RandomOrthonormal(rng, N, M);
  const Eigen::MatrixXd V = RandomOrthonormal(rng, M, M);
  const Eigen::MatrixXd P = U * Eigen::Vector4d(10, 5, 0.02, 0.015).asDiagonal() * V.transpose();
  ZelMathNxNFullSymMatrix packed(N + M, 0.0);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j <= i; ++j) packed.SetCoef(i, j, A(i, j));
    for (int k = 0; k < M; ++k) packed.SetCoef(N + k, i, P(i, k));
  }
  CondPositiveChol2 solver(N, M, 2, 0, nullptr);
  ASSERT_EQ(solver.Factorize(packed, kPivotMin, kSeuil, nullptr, nullptr, 0), 0);
  ASSERT_EQ(solver.IsDone(), 1) << _Trace.Text();
  EXPECT_EQ(_Trace.Text(),
            "CondPositiveChol2::CondPositiveChol2 : Non singular dim = 2 / 4 ( 0)\n"
            "CondPositiveChol2::CondPositiveChol2 LastKeep = 5  FirstRemove = 0.02  FirstRemove "
            "/ SSM =1 _trueP = 4\n\n");
  EXPECT_EQ(solver.GetNbSignificant(), 4);

  // Oracle: the system bordered by the two kept directions only.
  const Eigen::MatrixXd Pk = P * V.leftCols(2);
  Eigen::MatrixXd S = Eigen::MatrixXd::Zero(N + 2, N + 2);
  S.topLeftCorner(N, N) = A;
  S.topRightCorner(N, 2) = Pk;
  S.bottomLeftCorner(2, N) = Pk.transpose();
  Eigen::MatrixXd b = MakeRhs(rng, N, M, 1);
  Eigen::VectorXd bk = Eigen::VectorXd::Zero(N + 2);
  bk.head(N) = b.topRows(N);
  const Eigen::VectorXd reference = S.fullPivLu().solve(bk);
  const Eigen::MatrixXd x = Solve(solver, b);
  EXPECT_LT(RelativeError(x.topRows(N), reference.head(N)), 1e-10);
  // The coefficients lie in the kept directions and reproduce the bordered solution.
  const Eigen::VectorXd c = x.bottomRows(M);
  // The solution in the kept directions solves the bordered system within what its conditioning
  // allows; the fixed bounds hold each part to the accuracy it has always had.
  const Eigen::VectorXd kept = V.transpose().topRows(2) * c;
  EXPECT_ZEL_SOLVED((Eigen::VectorXd(N + 2) << x.topRows(N), kept).finished(), reference, S);
  EXPECT_LT(
      RelativeError(V.transpose() * c, (Eigen::Vector4d() << reference.tail(2), 0, 0).finished()),
      1e-9);

  // Quiet: no report.
  _Trace.Take();
  CondPositiveChol2 quiet(N, M, 2, 0, nullptr);
  quiet.SetQuiet(true);
  quiet.Factorize(packed, kPivotMin, kSeuil, nullptr, nullptr, 0);
  EXPECT_EQ(quiet.IsDone(), 1);
  EXPECT_EQ(_Trace.Text(), "");
}

// ---- symmetry ------------------------------------------------------------------------------

struct SymmetryCase {
  int symmetryType;
  int M;
  std::vector<int> kept;  // the monomials the symmetry leaves
};

TEST_F(CondPositiveChol2Cases, SymmetryLeavesOutTheMaskedMonomials) {
  const SymmetryCase cases[] = {
      {1, 4, {1}},                     // z
      {2, 4, {0, 2, 3}},               // 1, y, x
      {2, 10, {0, 2, 3, 5, 6, 8, 9}},  // the even powers of z
  };
  for (const SymmetryCase& c : cases) {
    _Trace.Take();
    ZelTestRng rng;
    const Saddle s = MakeSaddle(MakePoints(rng, 80, Layout::Cube), Kernel::Gaussian, c.M);
    CondPositiveChol2 solver(s.N, s.M, 2, c.symmetryType, nullptr);
    ASSERT_EQ(solver.Factorize(*s.packed, kPivotMin, kSeuil, nullptr, nullptr, 0), 0);
    ASSERT_EQ(solver.IsDone(), 1) << _Trace.Text();
    EXPECT_EQ(solver.GetNbKept(), static_cast<int>(c.kept.size()));
    EXPECT_TRUE(solver.IsUnderConstraint());
    // Oracle: the system with the kept monomials only.
    const int K = static_cast<int>(c.kept.size());
    Eigen::MatrixXd Pk(s.N, K);
    for (int k = 0; k < K; ++k) Pk.col(k) = s.P.col(c.kept[static_cast<std::size_t>(k)]);
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(s.N + K, s.N + K);
    S.topLeftCorner(s.N, s.N) = s.A;
    S.topRightCorner(s.N, K) = Pk;
    S.bottomLeftCorner(K, s.N) = Pk.transpose();
    const Eigen::MatrixXd b = MakeRhs(rng, s.N, s.M, 1);
    Eigen::VectorXd bk = Eigen::VectorXd::Zero(s.N + K);
    bk.head(s.N) = b.topRows(s.N);
    const Eigen::VectorXd reference = S.fullPivLu().solve(bk);
    const Eigen::MatrixXd x = Solve(solver, b);
    Eigen::VectorXd keptSolution(s.N + K);
    keptSolution.head(s.N) = x.topRows(s.N);
    for (int k = 0; k < K; ++k)
      keptSolution(s.N + k) = x(s.N + c.kept[static_cast<std::size_t>(k)], 0);
    // Within what the conditioning of the reduced system allows (2.5e-9 to 4e-9 relative here),
    // and within the tighter fixed bounds these systems have always met.
    EXPECT_ZEL_SOLVED(keptSolution, reference, S) << c.symmetryType << " " << c.M;
    EXPECT_LT(RelativeError(x.topRows(s.N), reference.head(s.N)), 1e-9);
    Eigen::VectorXd expected = Eigen::VectorXd::Zero(s.M);
    for (int k = 0; k < K; ++k) expected(c.kept[static_cast<std::size_t>(k)]) = reference(s.N + k);
    EXPECT_LT(RelativeError(x.bottomRows(s.M), expected), 1e-9) << c.symmetryType << " " << c.M;
  }
}

// ---- correction of the polynomial part -----------------------------------------------------

// Points on a diagonal line leave seven null directions; weights on the monomials (as the
// driver's energy matrix) move the coefficients inside them to the least weighted ones that
// keep the polynomial's values at the points.
TEST_F(CondPositiveChol2Cases, CorrectionGivesTheLeastWeightedCoefficients) {
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, 40, Layout::LineDiagonal), Kernel::MinusR, 10);
  const std::vector<double> weights = {0.001, 1, 1000, 1, 2000, 1000, 1, 2000, 2000, 1000};
  ZelMathMxNMatrix E(10, 10, 0.0);
  Eigen::MatrixXd Ed = Eigen::MatrixXd::Zero(10, 10);
  for (int k = 0; k < 10; ++k) {
    E.SetCoef(k, k, weights[static_cast<std::size_t>(k)]);
    Ed(k, k) = weights[static_cast<std::size_t>(k)];
  }
  DegreeTables tables(10);
  CondPositiveChol2 solver(s.N, s.M, 2, 0, nullptr);
  EXPECT_EQ(solver.SetMatrix(&E), 0);
  ASSERT_EQ(solver.Factorize(*s.packed, kPivotMin, kSeuil, tables.Tables(), tables.Counts(),
                             tables.MaxDegree()),
            0);
  ASSERT_EQ(solver.IsDone(), 1);
  const Eigen::MatrixXd b = MakeRhs(rng, s.N, s.M, 1);
  const Eigen::MatrixXd x = Solve(solver, b);
  const Eigen::MatrixXd reference = DenseSolve(s.Dense(), b);
  EXPECT_LT(RelativeError(x.topRows(s.N), reference.topRows(s.N)), 1e-9);
  const Eigen::VectorXd c = x.bottomRows(10);
  EXPECT_LT(RelativeError(s.P * c, s.P * reference.bottomRows(10)), 1e-9);
  // Least weighted: the weighted coefficients are orthogonal to the weighted null directions.
  const std::vector<double> v =
      ZelRightSingularVectorsOf(s.P.data(), static_cast<int>(s.P.rows()), 10);
  const Eigen::MatrixXd D = Eigen::Map<const Eigen::MatrixXd>(v.data(), 10, 10).rightCols(7);
  const Eigen::VectorXd normal = (Ed * D).transpose() * (Ed * c);
  EXPECT_LT(normal.cwiseAbs().maxCoeff(), 1e-9 * (Ed * c).norm() * Ed.norm());
  // It differs from the minimum-norm coefficients that the solve gives without weights.
  EXPECT_GT((c - reference.bottomRows(10)).cwiseAbs().maxCoeff(), 1e-6);
}

// ---- configuration and argument errors -----------------------------------------------------

TEST_F(CondPositiveChol2Cases, ConfigurationErrorsAreReported) {
  CondPositiveChol2 solver(20, 4, 2, 0, nullptr);
  EXPECT_EQ(solver.SetDimension(5), 1);
  EXPECT_TRUE(_Trace.Contains("****ERROR: Pb of dimension! rc = 1" + kFileTag));
  EXPECT_EQ(solver.SetDimension(4), 0);
  EXPECT_EQ(solver.GetMinimumKept(), 4);
  const ZelMathMxNMatrix E(4, 4, 1.0);
  EXPECT_EQ(solver.SetMatrix(nullptr), 0);
  EXPECT_EQ(solver.SetMatrix(&E), 0);
  _Trace.Take();
  EXPECT_EQ(solver.SetMatrix(&E), 1);
  EXPECT_TRUE(_Trace.Contains("****ERROR:  Re Set INterdit  rc = 1" + kFileTag));
}

TEST_F(CondPositiveChol2Cases, FactorizeArgumentErrorsAreReported) {
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, 20, Layout::Cube), Kernel::MinusR, 4);
  struct Case {
    int N, M;
    double pivotMin;
    const char* message;
  };
  const Case cases[] = {
      {0, 4, kPivotMin, "N is null !!"},
      {20, -1, kPivotMin, "P is null !!"},
      {20, 4, 0.0, "Wrong pivot_min !!"},
      {19, 4, kPivotMin, "Wrong matrix size !!"},
  };
  for (const Case& c : cases) {
    _Trace.Take();
    CondPositiveChol2 solver(c.N, c.M, 2, 0, nullptr);
    EXPECT_EQ(solver.Factorize(*s.packed, c.pivotMin, kSeuil, nullptr, nullptr, 0), 1);
    EXPECT_EQ(solver.IsDone(), 0);
    EXPECT_TRUE(_Trace.Contains(std::string("****ERROR: ") + c.message + " rc = 1" + kFileTag))
        << _Trace.Text();
  }
  // Degree tables without counts, when a rotation is due (points on a plane).
  _Trace.Take();
  const Saddle plane = MakeSaddle(MakePoints(rng, 20, Layout::PlaneZ0), Kernel::MinusR, 4);
  DegreeTables tables(4);
  CondPositiveChol2 solver(20, 4, 2, 0, nullptr);
  EXPECT_EQ(solver.Factorize(*plane.packed, kPivotMin, kSeuil, tables.Tables(), nullptr, 2), 2);
  EXPECT_TRUE(_Trace.Contains("****ERROR:  ??? rc = 2" + kFileTag));
  EXPECT_EQ(solver.IsDone(), 0);
  // Tables that list a monomial number outside 0 to M - 1.
  int wrong[] = {0, 1, 2, 7};
  int* wrongTables[] = {wrong, wrong + 1};
  int counts[] = {1, 3};
  EXPECT_EQ(solver.Factorize(*plane.packed, kPivotMin, kSeuil, wrongTables, counts, 2), 2);
  EXPECT_EQ(solver.IsDone(), 0);

  CondPositiveChol2 done(20, 4, 2, 0, nullptr);
  ASSERT_EQ(done.Factorize(*s.packed, kPivotMin, kSeuil, nullptr, nullptr, 0), 0);
  double x[24];
  _Trace.Take();
  EXPECT_EQ(done.Solve(nullptr, x, 1), 666);
  EXPECT_TRUE(
      _Trace.Contains("*** ERROR : ( 666 ) Ptr null found in MathMarsh.m\\src\\CondPositiveChol2"));
}

unsigned char StopAtOnce(int, int) {
  return 1;
}

TEST_F(CondPositiveChol2Cases, InterruptionEndsTheFactorization) {
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, 30, Layout::Cube), Kernel::MinusR, 4);
  ZelMathProgressContext* context = new ZelMathProgressContext(&StopAtOnce, 0.0, 100.0);
  context->AddRef();
  {
    CondPositiveChol2 solver(s.N, s.M, 2, 0, context);
    EXPECT_EQ(solver.Factorize(*s.packed, kPivotMin, kSeuil, nullptr, nullptr, 0), 110);
    EXPECT_EQ(solver.IsDone(), 0);
    EXPECT_TRUE(_Trace.Contains("****ERROR: Interrupt rc = 110"));
  }
  EXPECT_EQ(context->AddRef(), 2);  // the solver let its reference go
  context->Release();
  context->Release();
}

// ---- degree rotation -----------------------------------------------------------------------

TEST(CondPositiveChol2Rotation, FirstDirectionsUseTheGroupOnly) {
  ZelTestRng rng;
  // Five monomials by rows (two of the group, three of higher degree), three directions;
  // column 0 is left alone (r = 1).
  Eigen::MatrixXd B0(5, 3);
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 3; ++k) B0(i, k) = rng.Uniform(-1, 1);
  struct Case {
    int firstRow, count;
    double t2;
    int q;
  };
  const Case cases[] = {{0, 2, 1e-8, 2}, {0, 1, 1e-8, 1}, {0, 2, 1e3, 0}, {1, 0, 1e-8, 0}};
  for (const Case& c : cases) {
    ZelMathMxNMatrix B(5, 3, 0.0);
    for (int i = 0; i < 5; ++i)
      for (int k = 0; k < 3; ++k) B.SetCoef(i, k, B0(i, k));
    EXPECT_EQ(CondPositiveChol2::RemoveHighDegreeMonomial(B, 1, c.firstRow, c.count, c.t2), c.q);
    Eigen::MatrixXd B1(5, 3);
    for (int i = 0; i < 5; ++i)
      for (int k = 0; k < 3; ++k) B1(i, k) = B.GetCoef(i, k);
    EXPECT_EQ(B1.col(0), B0.col(0));
    if (c.count == 0) continue;
    // Columns 1 and 2 turned by the right singular vectors of the group's rows.
    const Eigen::MatrixXd group = B0.block(c.firstRow, 1, c.count, 2);
    const std::vector<double> sigma = ZelSingularValues(group);
    for (int k = 0; k < 2; ++k) {
      const double expected = k < static_cast<int>(sigma.size()) ? sigma[k] : 0.0;
      EXPECT_NEAR(B1.block(c.firstRow, 1 + k, c.count, 1).norm(), expected, 1e-12);
    }
    // Rows of higher degree lose the first q turned columns; the turn keeps the row lengths of
    // the other rows.
    for (int i = 0; i < 5; ++i) {
      if (i >= c.firstRow + c.count) {
        for (int k = 0; k < c.q; ++k) EXPECT_EQ(B1(i, 1 + k), 0.0);
      } else {
        EXPECT_NEAR(B1.row(i).tail(2).norm(), B0.row(i).tail(2).norm(), 1e-12);
      }
    }
  }
  ZelMathMxNMatrix B(5, 3, 1.0);
  EXPECT_EQ(CondPositiveChol2::RemoveHighDegreeMonomial(B, 3, 0, 2, 1e-8), -1);
  EXPECT_EQ(CondPositiveChol2::RemoveHighDegreeMonomial(B, 0, 4, 2, 1e-8), -1);
}

// ---- pseudo-inverse ------------------------------------------------------------------------

ZelMathMxNMatrix ToMatrix(const Eigen::MatrixXd& m) {
  ZelMathMxNMatrix out(static_cast<int>(m.rows()), static_cast<int>(m.cols()), 0.0);
  for (int i = 0; i < m.rows(); ++i)
    for (int j = 0; j < m.cols(); ++j) out.SetCoef(i, j, m(i, j));
  return out;
}

Eigen::MatrixXd FromMatrix(const ZelMathMxNMatrix& m) {
  Eigen::MatrixXd out(m.GetNbRows(), m.GetNbColumns());
  for (int i = 0; i < out.rows(); ++i)
    for (int j = 0; j < out.cols(); ++j) out(i, j) = m.GetCoef(i, j);
  return out;
}

struct PseudoInverseCase {
  const char* name;
  std::vector<double> sigma;
  double tolerance;
  std::vector<double> inverted;  // the expected 1/sigma, 0 for a cut value
  const char* message;
};

class ZelMatrixSolverPseudoInverse : public ZelTraceTest {};

TEST_F(ZelMatrixSolverPseudoInverse, CutsTheValuesAfterAGap) {
  const PseudoInverseCase cases[] = {
      {"full rank", {2, 1, 0.5}, 1e-7, {0.5, 1, 2}, nullptr},
      {"a gap", {1, 0.5, 1e-9}, 1e-7, {1, 2, 0}, " First w[i] eliminate = 1e-09\n"},
      {"everything after a cut",
       {1, 1e-8, 0.9e-8},
       1e-7,
       {1, 0, 0},
       " First w[i] eliminate = 1e-08\n"},
      {"small without gap", {1, 1.2e-7, 0.9e-7}, 1e-7, {1, 1 / 1.2e-7, 1 / 0.9e-7}, nullptr},
      {"no tolerance, negligible value", {1, 1e-15}, 0.0, {1, 0}, nullptr},
  };
  ZelTestRng rng;
  for (const PseudoInverseCase& c : cases) {
    _Trace.Take();
    const int n = static_cast<int>(c.sigma.size());
    const Eigen::MatrixXd U = RandomOrthonormal(rng, n + 2, n);
    const Eigen::MatrixXd V = RandomOrthonormal(rng, n, n);
    const Eigen::VectorXd sigma = Eigen::Map<const Eigen::VectorXd>(c.sigma.data(), n);
    const Eigen::VectorXd inverted = Eigen::Map<const Eigen::VectorXd>(c.inverted.data(), n);
    const ZelMathMxNMatrix Q = ToMatrix(U * sigma.asDiagonal() * V.transpose());
    ZelMathMxNMatrix result;
    EXPECT_EQ(ZelMatrixSolver::PseudoInverse(Q, result, c.tolerance), 0) << c.name;
    const Eigen::MatrixXd expected = V * inverted.asDiagonal() * U.transpose();
    EXPECT_LT(RelativeError(FromMatrix(result), expected), 1e-8) << c.name;
    EXPECT_EQ(_Trace.Text(), c.message ? c.message : "") << c.name;
  }
  ZelMathMxNMatrix result(1, 1, 5.0);
  EXPECT_EQ(ZelMatrixSolver::PseudoInverse(ZelMathMxNMatrix(), result), 1);
  EXPECT_TRUE(_Trace.Contains(
      "****ERROR:  Echec de SVD! rc = 1 in file :MathMarsh.m\\src\\ZelMatrixSolver"));
  EXPECT_EQ(result.GetCoef(0, 0), 5.0);
}

}  // namespace
