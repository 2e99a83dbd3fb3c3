// Conditionally positive definite Cholesky: the plain factorization and its blocked kernels, the
// null-space method on saddle-point systems, singular moments, reports, progress and
// interruption, the symmetry mask.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CondPositiveChol.h"
#include "CondPositiveCholKernels.h"
#include "TestCondPositiveCholSystems.h"
#include "ZelMathProgressContext.h"
#include "ZelTestSupport.h"
#include "ZelThreadSettings.h"

using namespace zel_chol_test;

namespace {

// Reads just the lower triangle of S, diagonal included, so S has to be symmetric for the packed
// matrix to stand for the same system as the dense reference.
ZelMathNxNFullSymMatrix PackedOf(const Eigen::MatrixXd& S) {
  const int n = static_cast<int>(S.rows());
  ZelMathNxNFullSymMatrix packed(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) packed.SetCoef(i, j, S(i, j));
  return packed;
}

Eigen::MatrixXd RandomSpd(ZelTestRng& rng, int n) {
  Eigen::MatrixXd B(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) B(i, j) = rng.Uniform(-1, 1);
  return B * B.transpose() + n * Eigen::MatrixXd::Identity(n, n);
}

// Symmetric with entries in [-1, 1] off the diagonal and n on it: positive definite by
// diagonal dominance, cheap to build at large n.
Eigen::MatrixXd DominantSpd(ZelTestRng& rng, int n) {
  Eigen::MatrixXd S(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) S(i, j) = S(j, i) = rng.Uniform(-1, 1);
    // The off-diagonal magnitudes of a row sum to at most n - 1, which keeps the eigenvalues
    // between 1 and 2n - 1.
    S(i, i) = n;
  }
  return S;
}

// Solves every column of b (each GetDim() long) at once through the solver.
Eigen::MatrixXd SolveAll(ZelMatrixSolver& solver, const Eigen::MatrixXd& b, int* rc = nullptr) {
  // The solver takes its right-hand sides one after another in memory, which is Eigen's
  // column-major storage. The 777 fill makes entries that Solve leaves unwritten stand out in a
  // comparison; zeros could pass for a result.
  Eigen::MatrixXd x = Eigen::MatrixXd::Constant(b.rows(), b.cols(), 777.0);
  const int code = solver.Solve(b.data(), x.data(), static_cast<int>(b.cols()));
  if (rc) *rc = code;
  return x;
}

// Runs each case with the portable kernels and with the vector kernels.
class CholKernelVariant : public ZelTraceTest, public ::testing::WithParamInterface<bool> {
 protected:
  // ForcePortable hands back the earlier setting. The switch outlives the test object, so TearDown
  // restores it; otherwise the choice of kernels would leak into the tests that run next.
  void SetUp() override { _Previous = ZelCholKernels::ForcePortable(GetParam()); }
  void TearDown() override { ZelCholKernels::ForcePortable(_Previous); }

 private:
  bool _Previous = false;
};

// Becomes the suffix of the test name, where true means that the portable kernels are forced.
std::string VariantName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Portable" : "Vector";
}

// ---- plain Cholesky (M = 0) ------------------------------------------------------------------

class CondPositiveCholPlain : public ZelTraceTest {};

// A = [[4, 2], [2, 3]] has the factor [[2, 0], [1, sqrt 2]], kept as packed rows with inverted
// diagonal: 1/2, 1, 1/sqrt 2. For b = (2, 1), forward substitution gives 2 * 0.5 = 1, then (1 - 1
// * 1) / sqrt 2 = 0; backward substitution gives x1 = 0 and x0 = 1 * 0.5 = 0.5.
TEST_F(CondPositiveCholPlain, TwoByTwoStoresInvertedDiagonal) {
  const ZelMathNxNFullSymMatrix A(2, std::vector<double>{4, 2, 3}.data());
  CondPositiveChol chol(2, 0, A, 1e-10, 0.01, nullptr);
  ASSERT_EQ(chol.IsDone(), 1);
  const double* L = chol.GetFactor();
  EXPECT_ZEL_NEAR(L[0], 0.5, 1e-15);
  EXPECT_ZEL_NEAR(L[1], 1.0, 1e-15);
  EXPECT_ZEL_NEAR(L[2], 1.0 / std::sqrt(2.0), 1e-15);
  const double b[2] = {2, 1};
  double x[2] = {9, 9};
  EXPECT_EQ(chol.Solve(b, x, 1), 0);
  EXPECT_ZEL_NEAR(x[0], 0.5, 1e-15);
  EXPECT_ZEL_NEAR(x[1], 0.0, 1e-15);
  EXPECT_EQ(chol.GetDim(), 2);
  EXPECT_FALSE(chol.IsUnderConstraint());
  EXPECT_EQ(_Trace.Text(), "");
}

// N below 2 or a negative M leaves the solver undone without a trace message. The 3 x 3 matrix has
// at least N rows in each case, so the refusal comes from the counts and not from a matrix that is
// too small.
TEST_F(CondPositiveCholPlain, TooFewUnknownsDoNothing) {
  const ZelMathNxNFullSymMatrix A(3, 1.0);
  const int cases[][2] = {{1, 0}, {0, 0}, {-2, 0}, {3, -1}};
  for (const auto& c : cases) {
    CondPositiveChol chol(c[0], c[1], A, 1e-10, 0.01, nullptr);
    EXPECT_EQ(chol.IsDone(), 0) << c[0] << " " << c[1];
  }
  EXPECT_EQ(_Trace.Text(), "");
}

// One 2 x 2 matrix that must be refused. The packed values are A00, A10, A11, and the threshold
// applies to the pivot after its square root, not to the sum under it.
struct PlainFailure {
  const char* name;
  std::vector<double> packed;  // 2 x 2
  double threshold;
  const char* message;
};

// Traced cases: {1, 2, 1} gives L10 = 2 and the sum 1 - 2 * 2 = -3. A sum of 1e-10 gives the pivot
// 1e-5, below 1e-3. A zero sum is not negative, so it gets as far as the pivot test, which refuses
// 0 even with a zero threshold. A NaN compares false with everything, so the sum test lets it
// through and the pivot test has to stop it; its message is matched without the value, whose
// spelling depends on the platform.
TEST_F(CondPositiveCholPlain, FailuresAreReported) {
  const double nan = std::nan("");
  const PlainFailure cases[] = {
      {"negative sum",
       {1, 2, 1},
       1e-12,
       "@@@@ CondPositiveChol::Cholesky FAILED (sum<0.) sum = -3\n"},
      {"below threshold",
       {1e-10, 0, 1},
       1e-3,
       "@@@@ CondPositiveChol::Cholesky FAILED (tdiag<pivot_min) tdiag= 1e-05\n"},
      {"zero pivot, zero threshold",
       {1, 0, 0},
       0.0,
       "@@@@ CondPositiveChol::Cholesky FAILED (tdiag<pivot_min) tdiag= 0\n"},
      {"not a number",
       {1, 0, nan},
       1e-12,
       "@@@@ CondPositiveChol::Cholesky FAILED (tdiag<pivot_min) tdiag= "},
  };
  for (const PlainFailure& c : cases) {
    // Take empties the trace, so a message left by the previous case cannot satisfy this one.
    _Trace.Take();
    const ZelMathNxNFullSymMatrix A(2, c.packed.data());
    CondPositiveChol chol(2, 0, A, c.threshold, 0.01, nullptr);
    EXPECT_EQ(chol.IsDone(), 0) << c.name;
    EXPECT_TRUE(_Trace.Contains(c.message)) << c.name << ": " << _Trace.Text();
  }
}

TEST_F(CondPositiveCholPlain, FailureInALaterBlockIsFoundAtItsColumn) {
  ZelTestRng rng;
  const int n = 330;  // beyond the first block of columns
  Eigen::MatrixXd S = RandomSpd(rng, n);
  // Changing one diagonal entry leaves the leading 300 x 300 block positive definite: columns 0 to
  // 299 factor normally and column 300 is the first that can fail.
  S(300, 300) = -1.0;
  const ZelMathNxNFullSymMatrix A = PackedOf(S);
  CondPositiveChol chol(n, 0, A, 1e-12, 0.01, nullptr);
  EXPECT_EQ(chol.IsDone(), 0);
  EXPECT_TRUE(_Trace.Contains("@@@@ CondPositiveChol::Cholesky FAILED (sum<0.) sum = -"));
  // The sum that failed is that of column 300: S(300,300) less the squared row of the factor.
  const Eigen::LLT<Eigen::MatrixXd> leading(S.topLeftCorner(300, 300));
  // Row 300 of the factor is the solution l of L l = S(300, 0..299)', with L the factor of the
  // leading block, so the reference needs no factorization of the whole matrix, which does not
  // exist.
  const Eigen::VectorXd l = leading.matrixL().solve(S.block(300, 0, 1, 300).transpose());
  const double expected = -1.0 - l.squaredNorm();
  const std::string text = _Trace.Text();
  // The search string with its spaces skips the "(sum<0.)" earlier in the message and finds the
  // label of the value; 6 is the length of that label.
  const double printed = std::stod(text.substr(text.find("sum = ") + 6));
  EXPECT_ZEL_NEAR(printed, expected, 1e-5);  // printed with 6 digits
}

class CondPositiveCholPlainKernels : public CholKernelVariant {};

TEST_P(CondPositiveCholPlainKernels, FactorAndSolveMatchDenseCholesky) {
  ZelTestRng rng;
  // Sizes just below, at and just above 64 and 256, together with very small and odd ones, so that
  // full and partly filled steps of the kernels both run.
  for (int n : {2, 3, 17, 63, 64, 65, 255, 256, 257, 300}) {
    const Eigen::MatrixXd S = RandomSpd(rng, n);
    const ZelMathNxNFullSymMatrix A = PackedOf(S);
    CondPositiveChol chol(n, 0, A, 1e-12, 0.01, nullptr);
    ASSERT_EQ(chol.IsDone(), 1) << n;
    const Eigen::MatrixXd Lref = Eigen::LLT<Eigen::MatrixXd>(S).matrixL();
    const double* L = chol.GetFactor();
    double worst = 0.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        // Element (i, j) of the packed rows is at i (i + 1) / 2 + j, for example (2, 1) at 4. The
        // Cholesky factor with positive diagonal is unique, so it can be compared entry by entry
        // once the reference diagonal is inverted.
        const double expected = i == j ? 1.0 / Lref(i, i) : Lref(i, j);
        worst = std::max(worst, std::fabs(L[i * (i + 1) / 2 + j] - expected));
      }
    EXPECT_LT(worst / Lref.cwiseAbs().maxCoeff(), 1e-12) << n;
    const Eigen::MatrixXd b = MakeRhs(rng, n, 0, 2);
    int rc = -1;
    const Eigen::MatrixXd x = SolveAll(chol, b, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_LT(RelativeError(x, S.llt().solve(b)), 1e-12) << n;
  }
  EXPECT_EQ(_Trace.Text(), "");
}

// Bool() runs the suite twice, with false for the vector kernels and true for the portable ones.
INSTANTIATE_TEST_SUITE_P(Kernels, CondPositiveCholPlainKernels, ::testing::Bool(), VariantName);

// From kBlockedMinimum on the factor lives in the blocked layout and its products run through
// the BLAS: sizes on both sides of the threshold, odd and even (the two halves differ), and
// panels that do not fill the last block.
TEST_F(CondPositiveCholPlain, BlockedFactorMatchesDenseCholesky) {
  ZelTestRng rng;
  const int b = CondPositiveChol::kBlockedMinimum;
  for (int n : {b - 1, b, b + 1, 2 * b + 3, 1000}) {
    const Eigen::MatrixXd S = RandomSpd(rng, n);
    CondPositiveChol chol(n, 0, PackedOf(S), 1e-12, 0.01, nullptr);
    ASSERT_EQ(chol.IsDone(), 1) << n;
    const Eigen::MatrixXd Lref = Eigen::LLT<Eigen::MatrixXd>(S).matrixL();
    // GetFactor has to deliver packed rows with inverted diagonal for a blocked factor too: the
    // loop below indexes it just as for a small one.
    const double* L = chol.GetFactor();
    ASSERT_NE(L, nullptr);
    double worst = 0.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        const double expected = i == j ? 1.0 / Lref(i, i) : Lref(i, j);
        worst = std::max(worst, std::fabs(L[i * (i + 1) / 2 + j] - expected));
      }
    EXPECT_LT(worst / Lref.cwiseAbs().maxCoeff(), 1e-12) << n;
    const Eigen::MatrixXd rhs = MakeRhs(rng, n, 0, 5);
    int rc = -1;
    const Eigen::MatrixXd x = SolveAll(chol, rhs, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_LT(RelativeError(x, S.llt().solve(rhs)), 1e-12) << n;
  }
  EXPECT_EQ(_Trace.Text(), "");
}

// A failing column in the second half of a blocked factor (the transposed one) is found there.
TEST_F(CondPositiveCholPlain, BlockedFailureIsFoundAtItsColumn) {
  ZelTestRng rng;
  const int n = 700;
  Eigen::MatrixXd S = RandomSpd(rng, n);
  // Column 600 lies beyond the middle, 350, and the 600 columns before it still belong to a
  // positive definite block.
  S(600, 600) = -1.0;
  CondPositiveChol chol(n, 0, PackedOf(S), 1e-12, 0.01, nullptr);
  EXPECT_EQ(chol.IsDone(), 0);
  const Eigen::LLT<Eigen::MatrixXd> leading(S.topLeftCorner(600, 600));
  const Eigen::VectorXd l = leading.matrixL().solve(S.block(600, 0, 1, 600).transpose());
  const std::string text = _Trace.Text();
  // Asserted before the number is parsed, because std::stod throws when the text holds no number.
  ASSERT_NE(text.find("@@@@ CondPositiveChol::Cholesky FAILED (sum<0.) sum = -"),
            std::string::npos);
  EXPECT_ZEL_NEAR(std::stod(text.substr(text.find("sum = ") + 6)), -1.0 - l.squaredNorm(), 1e-5);
}

// The BLAS may split its products and choose its kernels differently for another thread count,
// so the factor and the solutions may differ by rounding between thread counts: by far less than
// their own error against a dense solve (bounds of the documented 1e-11 relative on the factor and
// 1e-10 on the solutions of this system).
TEST_F(CondPositiveCholPlain, BlockedResultOnOneAndSeveralThreadsDiffersByRoundingOnly) {
  ZelTestRng rng;
  const int n = 1100;
  const Saddle s = MakeSaddle(MakePoints(rng, n, Layout::Cube), Kernel::RCubed, 10);
  const Eigen::MatrixXd rhs = MakeRhs(rng, s.N, s.M, 3);
  const Eigen::MatrixXd reference = s.Dense().fullPivLu().solve(rhs);
  // The null-space method factors a matrix of order N - M, here 1100 - 10 = 1090, so the packed
  // factor has 1090 * 1091 / 2 = 594595 entries. Mapping the size of the whole system would read
  // past its end.
  const int size = (s.N - s.M) * (s.N - s.M + 1) / 2;
  std::vector<Eigen::MatrixXd> solutions;
  std::vector<Eigen::VectorXd> factors;
  for (int threads : {1, 4, 0}) {
    ZelSetNumberOfThreads(threads);
    CondPositiveChol chol(s.N, s.M, *s.packed, 1e-12, 1e-12, nullptr);
    ASSERT_EQ(chol.IsDone(), 1) << threads;
    solutions.push_back(SolveAll(chol, rhs));
    // The map only views the solver's memory. Storing it as a VectorXd copies the values, which
    // must outlive the solver destroyed at the end of this pass.
    factors.push_back(Eigen::Map<const Eigen::VectorXd>(chol.GetFactor(), size));
  }
  ZelSetNumberOfThreads(-1);
  // The run on one thread, at index 0, is the baseline for the others. The dense reference is
  // compared with that run alone, under a wider bound, since it also carries the error of the
  // method.
  for (std::size_t k = 1; k < solutions.size(); ++k) {
    EXPECT_LT(RelativeError(factors[k], factors[0]), 1e-11) << k;  // 5e-13 measured
    EXPECT_LT(RelativeError(solutions[k], solutions[0]), 1e-10) << k;
  }
  EXPECT_LT(RelativeError(solutions[0], reference), 1e-9);
}

// A worker of a parallel part (ZelThreadCountScope) factors with the packed kernels whatever the
// size, so what it computes does not depend on how many workers run: bit for bit the factor and
// solutions of the packed path, and never the blocked one's.
TEST_F(CondPositiveCholPlain, WorkerThreadTakesThePackedPath) {
  ZelTestRng rng;
  const int n = 2 * CondPositiveChol::kBlockedMinimum;
  const Eigen::MatrixXd S = RandomSpd(rng, n);
  const Eigen::MatrixXd rhs = MakeRhs(rng, n, 0, 2);
  const int size = n * (n + 1) / 2;
  // Results go out through reference parameters because ASSERT_EQ can only be used in a function
  // that returns void.
  auto factorAndSolve = [&](Eigen::VectorXd& factor, Eigen::MatrixXd& x) {
    CondPositiveChol chol(n, 0, PackedOf(S), 1e-12, 0.01, nullptr);
    ASSERT_EQ(chol.IsDone(), 1);
    factor = Eigen::Map<const Eigen::VectorXd>(chol.GetFactor(), size);
    x = SolveAll(chol, rhs);
  };
  Eigen::VectorXd packedFactor, blockedFactor, workerFactor;
  Eigen::MatrixXd packedX, blockedX, workerX;
  // A threshold of n + 1 puts this size on the packed path. The old value has to be back before
  // the next call, which is meant to take the blocked path.
  const int previous = CondPositiveChol::SetBlockedMinimum(n + 1);
  factorAndSolve(packedFactor, packedX);
  CondPositiveChol::SetBlockedMinimum(previous);
  factorAndSolve(blockedFactor, blockedX);
  {
    // The thread counts as a worker for as long as this object lives; the inner braces end that
    // before the check that follows them.
    const ZelThreadCountScope worker(1);
    EXPECT_TRUE(ZelIsWorkerThread());
    factorAndSolve(workerFactor, workerX);
  }
  EXPECT_FALSE(ZelIsWorkerThread());
  // Exact comparison, without tolerance: the worker has to perform the same operations in the same
  // order as the packed run.
  EXPECT_TRUE(workerFactor == packedFactor);
  EXPECT_TRUE(workerX == packedX);
  // Guards the meaning of the two equalities above: if both paths gave the same bits, those would
  // not show which path the worker took.
  EXPECT_FALSE(blockedFactor == packedFactor);  // the blocked path rounds otherwise
  EXPECT_LT(RelativeError(workerX, blockedX), 1e-10);
}

TEST(CondPositiveCholKernelsDispatch, PortableCanBeForced) {
  const bool previous = ZelCholKernels::ForcePortable(true);
  EXPECT_FALSE(ZelCholKernels::UsesVectorKernels());
  ZelCholKernels::ForcePortable(previous);
}

// ---- saddle-point systems (M > 0) ------------------------------------------------------------

struct SaddleCase {
  // N counts the constraints and M the monomials of the polynomial part, so the whole system has N
  // + M unknowns. The name becomes part of the test name.
  const char* name;
  Kernel kernel;
  int M;
  int N;
};

class CondPositiveCholSaddle : public ZelTraceTest,
                               public ::testing::WithParamInterface<std::tuple<SaddleCase, bool>> {
 protected:
  // The second element of the parameter chooses the portable kernels, as in CholKernelVariant.
  void SetUp() override { _Previous = ZelCholKernels::ForcePortable(std::get<1>(GetParam())); }
  void TearDown() override { ZelCholKernels::ForcePortable(_Previous); }

 private:
  bool _Previous = false;
};

TEST_P(CondPositiveCholSaddle, MatchesDenseSolveOfTheWholeSystem) {
  const SaddleCase& c = std::get<0>(GetParam());
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, c.N, Layout::Cube), c.kernel, c.M);
  CondPositiveChol chol(s.N, s.M, *s.packed, 1e-12, 1e-12, nullptr);
  ASSERT_EQ(chol.IsDone(), 1) << _Trace.Text();
  EXPECT_EQ(chol.GetDim(), s.N + s.M);
  EXPECT_EQ(chol.IsSingularMoment(), 0);

  const Eigen::MatrixXd b = MakeRhs(rng, s.N, s.M, 3);
  int rc = -1;
  const Eigen::MatrixXd x = SolveAll(chol, b, &rc);
  EXPECT_EQ(rc, 0);
  const Eigen::MatrixXd dense = s.Dense();
  // The zero block in the corner makes the whole matrix indefinite, so the reference comes from an
  // LU with full pivoting; a dense Cholesky would not apply.
  const Eigen::MatrixXd reference = dense.fullPivLu().solve(b);
  // Within what the conditioning allows, and within the fixed bound these systems have always
  // met, which is the tighter one but for the best conditioned of them.
  EXPECT_ZEL_SOLVED(x, reference, dense);
  EXPECT_LT(RelativeError(x, reference), 1e-9);
  // The moment conditions hold: P' lambda = 0.
  const Eigen::MatrixXd moments = s.P.transpose() * x.topRows(s.N);
  // The bound scales with the largest lambda, because the moments are sums of such terms that
  // cancel and leave rounding of that size.
  EXPECT_LT(moments.cwiseAbs().maxCoeff(), 1e-10 * x.topRows(s.N).cwiseAbs().maxCoeff());

  // The same system handed over as kernel block and polynomial rows gives the same solution.
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows =
      s.P.transpose();
  // Row-major storage of the transposed P lays out the N values of the first monomial, then those
  // of the second, and so on. Passing the data of P itself, or of a column-major transpose, would
  // mix up monomials and points.
  CondPositiveChol split(s.N, s.M, s.packed->GetFullMatrixCoef(), rows.data(), 1e-12, 1e-12,
                         nullptr);
  ASSERT_EQ(split.IsDone(), 1);
  // Equal to the last bit: both constructors must lead to the same arithmetic, not merely to close
  // results.
  EXPECT_EQ(SolveAll(split, b), x);
  EXPECT_EQ(_Trace.Text(), "");
}

// M = 1, 4 and 10 are the constant, linear and quadratic polynomials in three dimensions. The
// kernel -r is conditionally positive definite once the constant is present, r cubed from the
// linear part on, so there is no r cubed case with M = 1.
const SaddleCase kSaddleCases[] = {
    {"MinusR_M1", Kernel::MinusR, 1, 300},  {"MinusR_M4", Kernel::MinusR, 4, 300},
    {"RCubed_M4", Kernel::RCubed, 4, 300},  {"RCubed_M10", Kernel::RCubed, 10, 300},
    {"MinusR_M10", Kernel::MinusR, 10, 90},
};

// Five systems times two kernel settings give ten tests, named for example MinusR_M1_Portable.
INSTANTIATE_TEST_SUITE_P(Systems, CondPositiveCholSaddle,
                         ::testing::Combine(::testing::ValuesIn(kSaddleCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<SaddleCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Portable" : "_Vector");
                         });

class CondPositiveCholNullSpace : public ZelTraceTest {};

// The single monomial is the constant, so the three rows of P are all 1 and nothing but their
// order can decide. Index 0 becomes the pivot and the others keep their order. The zero in the
// last row of b makes the three weights sum to zero.
TEST_F(CondPositiveCholNullSpace, TiedRowsTakeTheFirstConstraintAsPivot) {
  const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}};
  const Saddle s = MakeSaddle(points, Kernel::MinusR, 1);
  CondPositiveChol chol(3, 1, *s.packed, 1e-12, 1e-12, nullptr);
  ASSERT_EQ(chol.IsDone(), 1);
  EXPECT_EQ(chol.GetPivots()[0], 0);
  EXPECT_EQ(chol.GetNonPivots()[0], 1);
  EXPECT_EQ(chol.GetNonPivots()[1], 2);
  Eigen::MatrixXd b(4, 1);
  b << 1, -2, 0.5, 0;
  const Eigen::MatrixXd x = SolveAll(chol, b);
  EXPECT_NEAR(x(0) + x(1) + x(2), 0.0, 1e-14);
  EXPECT_LT(RelativeError(x, s.Dense().fullPivLu().solve(b)), 1e-13);
}

// A point layout on which the M monomials are linearly dependent, although N is far larger than M.
struct SingularCase {
  const char* name;
  Layout layout;
  int N;
  int M;
};

// Points that do not determine the polynomial part: the preparation stops with a singular
// moment, whose printed value is -1 (residual exactly 0 or a pivot taken twice) or a residual
// below pivotMin squared.
TEST_F(CondPositiveCholNullSpace, UndeterminedPolynomialIsASingularMoment) {
  // Chosen large, so that its square, 1e-12, lies above the rounding left in a residual that would
  // be zero in exact arithmetic. In the plane z = 0 the terms with z vanish: 3 of the 4 linear
  // monomials remain and 6 of the 10 quadratic ones. On a line just 2 of the 4 linear ones are
  // independent.
  const double pivotMin = 1e-6;
  const SingularCase cases[] = {
      {"plane, linear", Layout::PlaneZ0, 40, 4},
      {"plane, quadratic", Layout::PlaneZ0, 40, 10},
      {"line, linear", Layout::LineX, 40, 4},
      {"diagonal line, linear", Layout::LineDiagonal, 40, 4},
  };
  for (const SingularCase& c : cases) {
    _Trace.Take();
    ZelTestRng rng;
    const Saddle s = MakeSaddle(MakePoints(rng, c.N, c.layout), Kernel::MinusR, c.M);
    CondPositiveChol chol(s.N, s.M, *s.packed, pivotMin, 1e-12, nullptr);
    EXPECT_EQ(chol.IsDone(), 0) << c.name;
    EXPECT_EQ(chol.IsSingularMoment(), 1) << c.name;
    EXPECT_TRUE(chol.IsUnderConstraint()) << c.name;
    const std::string text = _Trace.Text();
    const std::string head = "CondPositiveChol : Singular moment = ";
    ASSERT_NE(text.find(head), std::string::npos) << c.name << ": " << text;
    const double value = std::stod(text.substr(text.find(head) + head.size()));
    EXPECT_TRUE(value == -1.0 || (value >= 0.0 && value < pivotMin * pivotMin)) << value;
  }
}

TEST_F(CondPositiveCholNullSpace, ExactlyZeroResidualPrintsMinusOne) {
  // Three constraints at x = 0 with the monomials 1 and x: the rows are all (1, 0).
  ZelMathNxNFullSymMatrix A(5, 0.0);
  for (int i = 0; i < 3; ++i) {
    A.SetCoef(i, i, 1.0);
    // Row 3 of the system holds the monomial 1. Row 4, for x, keeps its zeros, so once the first
    // pivot has removed the constant the residuals are 0 without any rounding.
    A.SetCoef(3, i, 1.0);
  }
  CondPositiveChol chol(3, 2, A, 1e-12, 1e-12, nullptr);
  EXPECT_EQ(chol.IsDone(), 0);
  EXPECT_EQ(chol.IsSingularMoment(), 1);
  EXPECT_EQ(_Trace.Text(), "CondPositiveChol : Singular moment = -1\n");
}

// The pivots pass their own threshold of 1e-12, so the preparation gets as far as the second
// check, where the smallest singular value is held against the fifth argument. At 1e6 that check
// must fail for these points.
TEST_F(CondPositiveCholNullSpace, SmallSingularValueAtThePivotsIsASingularMoment) {
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, 30, Layout::Cube), Kernel::MinusR, 4);
  CondPositiveChol chol(s.N, s.M, *s.packed, 1e-12, 1e6, nullptr);
  EXPECT_EQ(chol.IsDone(), 0);
  EXPECT_EQ(chol.IsSingularMoment(), 1);
  const std::string head = "CondPositiveChol::CondPositiveCho : seuil_SV = ";
  const std::string text = _Trace.Text();
  ASSERT_EQ(text.find(head), 0u) << text;
  // The value is the smallest singular value of the monomials at the chosen pivots.
  Eigen::MatrixXd B(4, 4);
  // The pivots can still be read after the failure. Their order does not matter here, since
  // exchanging rows leaves the singular values unchanged.
  for (int k = 0; k < 4; ++k) B.row(k) = s.P.row(chol.GetPivots()[k]);
  const double sigma = ZelSingularValues(B)[3];
  EXPECT_ZEL_NEAR(std::stod(text.substr(head.size())), sigma, 1e-5);
}

// Each solver breaks a single rule: 3 <= 4; pivotMin = 0; 11 + 4 = 15 for a matrix of size 16; N =
// 20 for that same size. A zero pivotMin is refused here because M > 0; with M = 0 it is accepted
// and used as the pivot threshold.
TEST_F(CondPositiveCholNullSpace, UnusableArgumentsDoNothingSilently) {
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, 3, Layout::Cube), Kernel::MinusR, 4);
  const Saddle t = MakeSaddle(MakePoints(rng, 12, Layout::Cube), Kernel::MinusR, 4);
  CondPositiveChol fewer(3, 4, *s.packed, 1e-12, 1e-12, nullptr);         // N <= M
  CondPositiveChol noPivotMin(12, 4, *t.packed, 0.0, 1e-12, nullptr);     // pivotMin <= 0
  CondPositiveChol wrongSize(11, 4, *t.packed, 1e-12, 1e-12, nullptr);    // size != N + M
  CondPositiveChol smallMatrix(20, 0, *t.packed, 1e-12, 1e-12, nullptr);  // A smaller than N
  for (CondPositiveChol* chol : {&fewer, &noPivotMin, &wrongSize, &smallMatrix}) {
    EXPECT_EQ(chol->IsDone(), 0);
    EXPECT_EQ(chol->IsSingularMoment(), 0);
  }
  EXPECT_EQ(_Trace.Text(), "");
}

// ---- Solve reports ---------------------------------------------------------------------------

TEST_F(CondPositiveCholPlain, SolveRefusesWithoutFactorOrArrays) {
  const ZelMathNxNFullSymMatrix bad(2, std::vector<double>{1, 2, 1}.data());
  CondPositiveChol failed(2, 0, bad, 1e-12, 0.01, nullptr);
  // Drops the report of the failed factorization, so that the next Take returns what Solve itself
  // writes.
  _Trace.Take();
  double b[2] = {1, 1};
  double x[2] = {0, 0};
  EXPECT_EQ(failed.Solve(b, x, 1), 1);
  // The number printed follows the state of the factor: 0 when there is none, 1 below, where the
  // factor exists and an array is null.
  EXPECT_EQ(_Trace.Take(), "  CondPositiveChol::Solve 0\n");

  const ZelMathNxNFullSymMatrix good(2, std::vector<double>{4, 2, 3}.data());
  CondPositiveChol chol(2, 0, good, 1e-12, 0.01, nullptr);
  EXPECT_EQ(chol.Solve(nullptr, x, 1), 1);
  EXPECT_EQ(chol.Solve(b, nullptr, 1), 1);
  EXPECT_EQ(_Trace.Take(), "  CondPositiveChol::Solve 1\n  CondPositiveChol::Solve 1\n");
  // b and x may be the same array.
  EXPECT_EQ(chol.Solve(b, b, 1), 0);
  EXPECT_ZEL_NEAR(b[0], 0.125, 1e-15);  // [[4, 2], [2, 3]]^-1 (1, 1) = (1, 2) / 8
  EXPECT_ZEL_NEAR(b[1], 0.25, 1e-15);
}

// ---- progress and interruption ---------------------------------------------------------------

// Records the callback's values; answers "stop" from call number `stopAt` on (0: never).
struct ProgressRecorder {
  // The callback is a plain function without a user pointer, so its record has to be static. It is
  // shared by all contexts: NewContext clears it, and a second context in use at the same time
  // would mix its values in.
  static std::vector<int> values;
  static int stopAt;
  static unsigned char Callback(int value, int) {
    values.push_back(value);
    // From the stopAt-th call on the answer stays "stop", so a caller that ignored the first one
    // would be told again, and the count of values would show it.
    return stopAt > 0 && static_cast<int>(values.size()) >= stopAt;
  }
  static ZelMathProgressContext* NewContext(int stop) {
    values.clear();
    stopAt = stop;
    return new ZelMathProgressContext(&Callback, 0.0, 100.0);
  }
};
std::vector<int> ProgressRecorder::values;
int ProgressRecorder::stopAt = 0;

class CondPositiveCholProgress : public ZelTraceTest {};

TEST_F(CondPositiveCholProgress, FactorizationReportsEvery200Columns) {
  ZelTestRng rng;
  ZelMathProgressContext* context = ProgressRecorder::NewContext(0);
  // The test's own reference keeps the context alive after the solver is gone, which the count at
  // the end needs.
  context->AddRef();
  const ZelMathNxNFullSymMatrix A = PackedOf(DominantSpd(rng, 1000));
  {
    CondPositiveChol chol(1000, 0, A, 1e-12, 0.01, context);
    ASSERT_EQ(chol.IsDone(), 1);
    // Columns 200, 400, 600, 800 and 1000 out of 1000 give these percentages.
    EXPECT_EQ(ProgressRecorder::values, (std::vector<int>{20, 40, 60, 80, 100}));
    // The solver holds a reference while it lives.
    EXPECT_EQ(context->AddRef(), 3);
    context->Release();
    std::vector<double> b(1000, 1.0);
    EXPECT_EQ(chol.Solve(b.data(), b.data(), 1), 0);
    // The five values of the factorization plus one for each of the two substitutions.
    EXPECT_EQ(ProgressRecorder::values.size(), 7u);  // forward and backward substitution
    EXPECT_EQ(ProgressRecorder::values.back(), 100);
  }
  // The solver has given its reference back: the test's one and this one make 2. The two releases
  // that follow drop both.
  EXPECT_EQ(context->AddRef(), 2);
  context->Release();
  context->Release();
  EXPECT_EQ(_Trace.Text(), "");
}

// The case stops at callback number stopAt. M = 0 takes the plain matrix, otherwise the saddle
// system is used.
struct InterruptCase {
  const char* name;
  int M;
  int stopAt;
  std::vector<const char*> messages;
  bool factorInterrupted;  // "Interrupt" also with code 0
};

TEST_F(CondPositiveCholProgress, InterruptionStopsTheFactorization) {
  const std::string interrupt110 =
      "****ERROR: Interrupt rc = 110 in file :MathMarsh.m\\src\\CondPositiveChol ( ";
  const std::string interrupt0 =
      "****ERROR: Interrupt rc = 0 in file :MathMarsh.m\\src\\CondPositiveChol ( ";
  // With 450 columns the plain factorization reports at 200 and 400, hence two places to stop.
  // With M = 4 six reports come before the Cholesky of the reduced matrix, so number 7 is the
  // first from inside it, and only there does the CholeskyFactor message appear.
  const InterruptCase cases[] = {
      {"plain, first report", 0, 1, {}, true},
      {"plain, second report", 0, 2, {}, true},
      {"null space, after the pivots", 4, 1, {}, false},
      {"null space, after the reduced matrix", 4, 6, {}, false},
      {"null space, inside the Cholesky",
       4,
       7,
       {"****ERROR: @@@ Error in CholeskyFactor rc = 2\n"},
       true},
  };
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, 450, Layout::Cube), Kernel::MinusR, 4);
  const ZelMathNxNFullSymMatrix spd = PackedOf(DominantSpd(rng, 450));
  for (const InterruptCase& c : cases) {
    _Trace.Take();
    ZelMathProgressContext* context = ProgressRecorder::NewContext(c.stopAt);
    {
      CondPositiveChol chol(c.M == 0 ? 450 : s.N, c.M, c.M == 0 ? spd : *s.packed, 1e-12, 1e-12,
                            context);
      EXPECT_EQ(chol.IsDone(), 0) << c.name;
      // An interruption must not look like a singular moment, which would tell the caller that the
      // points are at fault.
      EXPECT_EQ(chol.IsSingularMoment(), 0) << c.name;
    }
    // As many calls as the stopping number: nothing is reported after the answer "stop".
    EXPECT_EQ(static_cast<int>(ProgressRecorder::values.size()), c.stopAt) << c.name;
    const std::string text = _Trace.Text();
    EXPECT_EQ(text.find(interrupt110), 0u) << c.name << ": " << text;
    EXPECT_EQ(text.find(interrupt0) != std::string::npos, c.factorInterrupted) << c.name;
    for (const char* m : c.messages) EXPECT_NE(text.find(m), std::string::npos) << c.name;
  }
}

TEST_F(CondPositiveCholProgress, InterruptedSolveReturns110) {
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, 60, Layout::Cube), Kernel::MinusR, 4);
  ZelMathProgressContext* context = ProgressRecorder::NewContext(0);
  CondPositiveChol chol(s.N, s.M, *s.packed, 1e-12, 1e-12, context);
  ASSERT_EQ(chol.IsDone(), 1);
  // The factorization ran to its end with stopAt at 0. Setting it to one more than the calls made
  // so far turns the first report of the solve into the interruption.
  ProgressRecorder::stopAt = static_cast<int>(ProgressRecorder::values.size()) + 1;
  const Eigen::MatrixXd b = MakeRhs(rng, s.N, s.M, 2);
  int rc = 0;
  SolveAll(chol, b, &rc);
  EXPECT_EQ(rc, 110);
  EXPECT_TRUE(_Trace.Contains("****ERROR: Interrupt rc = 110"));
}

// ---- mask and polynomial vectors -------------------------------------------------------------

class MaskProbe : public CondPositiveChol {
 public:
  // Builds a solver from the symmetry type alone, without matrix or factor, which is enough for
  // BuildMask; the using declaration below makes that method callable from the test.
  explicit MaskProbe(int symmetryType) : CondPositiveChol(symmetryType, nullptr) {}
  using CondPositiveChol::BuildMask;
};

struct MaskCase {
  int symmetryType;
  int nbMonomials;
  std::vector<int> expected;
  int rc;
};

// The ten monomials are ordered 1, z, z2, y, yz, y2, x, xz, xy, x2. Type 1 lists those even in z,
// type 2 those odd in z, type 0 none. With three components the index is component * count +
// monomial: for 12 = 3 * 4, y has the indices 2, 6 and 10. A count of 7 fits no polynomial and
// gives code 33.
TEST_F(CondPositiveCholPlain, BuildMaskListsTheMonomialsOfTheOtherParity) {
  const MaskCase cases[] = {
      {1, 10, {0, 2, 3, 5, 6, 8, 9}, 0},  // 1, z2, y, y2, x, xy, x2
      {2, 10, {1, 4, 7}, 0},              // z, yz, xz
      {0, 10, {}, 0},
      {1, 0, {}, 0},
      {1, 1, {0}, 0},
      {2, 1, {}, 0},
      {1, 4, {0, 2, 3}, 0},
      {2, 4, {1}, 0},
      {1, 3, {0, 1, 2}, 0},                       // the constant of three components
      {1, 12, {0, 4, 8, 2, 6, 10, 3, 7, 11}, 0},  // 1, y, x of each component
      {2, 20, {1, 3, 5, 8, 11, 14, 17}, 0},
      {2, 60, {1, 21, 41, 3, 23, 43, 5, 25, 45, 8, 28, 48, 11, 31, 51, 14, 34, 54, 17, 37, 57}, 0},
      {1, 7, {}, 33},
  };
  for (const MaskCase& c : cases) {
    _Trace.Take();
    MaskProbe probe(c.symmetryType);
    EXPECT_EQ(probe.BuildMask(c.nbMonomials), c.rc);
    std::vector<int> mask;
    // The mask is indexed from 1, while the monomial numbers it holds start at 0.
    for (int p = 1; p <= probe.GetMask().Size(); ++p) mask.push_back(probe.GetMask()[p]);
    EXPECT_EQ(mask, c.expected) << c.symmetryType << " " << c.nbMonomials;
    EXPECT_EQ(_Trace.Contains("****ERROR: Error in BuildMask rc = 33"), c.rc == 33);
  }
}

TEST_F(CondPositiveCholPlain, PolynomialVectorHelpersWorkOnMEntries) {
  ZelTestRng rng;
  const Saddle s = MakeSaddle(MakePoints(rng, 8, Layout::Cube), Kernel::MinusR, 4);
  CondPositiveChol chol(s.N, 4, *s.packed, 1e-12, 1e-12, nullptr);
  // The solver has M = 4, so the fifth entry, 99, shows whether a helper writes past the
  // polynomial part.
  double p[5] = {1, 2, 3, 4, 99};
  const double q[5] = {1, 1, 2, 2, 99};
  chol.PAddProd(p, q, 2.0);
  // p + 2 q over four entries: 1 + 2, 2 + 2, 3 + 4, 4 + 4. These values and the halves below are
  // exact in binary, so equality needs no tolerance.
  EXPECT_EQ(std::vector<double>(p, p + 5), (std::vector<double>{3, 4, 7, 8, 99}));
  chol.PMultiply(p, 0.5);
  EXPECT_EQ(std::vector<double>(p, p + 5), (std::vector<double>{1.5, 2, 3.5, 4, 99}));
  EXPECT_EQ(chol.PScal(p, q), 1.5 + 2 + 7 + 8);
  chol.PAssign(p, q);
  EXPECT_EQ(std::vector<double>(p, p + 5), (std::vector<double>{1, 1, 2, 2, 99}));
  // Null vectors must be tolerated: the first three calls just have to return, and the scalar
  // product gives 0.
  chol.PAddProd(nullptr, q, 1.0);
  chol.PMultiply(nullptr, 1.0);
  chol.PAssign(p, nullptr);
  EXPECT_EQ(chol.PScal(p, nullptr), 0.0);
}

}  // namespace
