// The parts of a dense fit that run on the library-wide thread count besides the BLAS: the
// symmetric product of the residual, the value kernel block of the assembly (polled and
// interrupted as by one thread) and the reduced-basis solver's batched right-hand sides. Each
// gives the same numbers for every thread count, and the right ones against a dense oracle.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "CondPositiveChol.h"
#include "CondPositiveChol2.h"
#include "CondPositiveCholKernels.h"
#include "TestCondPositiveCholSystems.h"
#include "TestZelBasic2MarshCSTConditionerSupport.h"
#include "ZelTestSupport.h"
#include "ZelThreadSettings.h"

namespace {

using zel_chol_test::Kernel;
using zel_chol_test::Layout;

// Restores the library-wide thread count however the test ends.
struct ThreadCount {
  explicit ThreadCount(int n) { ZelSetNumberOfThreads(n); }
  ~ThreadCount() { ZelSetNumberOfThreads(-1); }
};

// ---- the symmetric product of the residual -------------------------------------------------

// Sizes around the slab rules: one slab below 512 rows, more from there, the most (8) from 2048.
TEST(ZelMathMarshDenseFitThreads, SymmetricProductMatchesTheDenseProductOnEveryThreadCount) {
  ZelTestRng rng;
  for (int n : {1, 7, 511, 512, 769, 2100}) {
    Eigen::MatrixXd A(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) A(i, j) = A(j, i) = rng.Uniform(-1.0, 1.0);
    std::vector<double> packed;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) packed.push_back(A(i, j));
    Eigen::VectorXd x(n);
    for (int i = 0; i < n; ++i) x(i) = rng.Uniform(-1.0, 1.0);
    const Eigen::VectorXd expected = A * x;
    std::vector<double> alone(static_cast<std::size_t>(n), 777.0);
    ASSERT_TRUE(ZelCholKernels::SymmetricProduct(packed.data(), n, x.data(), alone.data(), 1));
    double worst = 0.0;
    for (int i = 0; i < n; ++i) worst = std::max(worst, std::fabs(alone[i] - expected(i)));
    EXPECT_LT(worst, 1e-13 * n) << n;
    for (int threads : {2, 3, 8, 16}) {
      std::vector<double> y(static_cast<std::size_t>(n), 777.0);
      ASSERT_TRUE(ZelCholKernels::SymmetricProduct(packed.data(), n, x.data(), y.data(), threads));
      EXPECT_EQ(y, alone) << n << " on " << threads;
    }
    // In place: x is read in full before y is written.
    std::vector<double> inPlace(x.data(), x.data() + n);
    ASSERT_TRUE(ZelCholKernels::SymmetricProduct(packed.data(), n, inPlace.data(), inPlace.data(), 4));
    EXPECT_EQ(inPlace, alone) << n;
  }
}

// ---- the value kernel block of the assembly --------------------------------------------------

class DenseFitAssemblyThreads : public ZelTraceTest {
 protected:
  // The assembled system of p value constraints at random points, on `threads` threads, with a
  // context that stops at its `stopAt`-th poll (0: never); rc is FillMatrix's.
  std::vector<double> Assemble(int p, int threads, int stopAt, int* rc, int* polls) {
    ZelTestRng rng;
    ZelFittedFunction f(3);
    ZelConstraintSet set;
    std::vector<ZelMathMarshPinpointConstraint> cs;
    for (int i = 0; i < p; ++i)
      cs.push_back(Target({rng.Uniform(), rng.Uniform(), rng.Uniform()},
                          {rng.Uniform(), rng.Uniform(), rng.Uniform()}));
    set.AddPPC(cs);
    ZelMathProgressContext* progress = ZelStoppingProgress::Make(0);
    auto cond = BuildConditioner(f.Get(), set, 1e-9, nullptr, progress);
    EXPECT_TRUE(cond->IsOK());
    const int dim = PrepareFunction(*cond, *f.Get());
    ZelStoppingProgress::Calls = 0;
    ZelStoppingProgress::StopAt = stopAt;
    ZelMathNxNFullSymMatrix k(dim, 0.0);
    {
      const ThreadCount count(threads);
      *rc = cond->FillMatrix(&k, nullptr);
    }
    *polls = ZelStoppingProgress::Calls;
    cond.reset();
    progress->Release();
    const double* a = k.GetFullMatrixCoef();
    return std::vector<double>(a, a + static_cast<std::size_t>(dim) * (dim + 1) / 2);
  }
};

TEST_F(DenseFitAssemblyThreads, SameBlockAndPollsOnEveryThreadCount) {
  const int p = 700;  // polls every 140 rows: several threads share the rows between two polls
  int rcOne = -1, pollsOne = 0;
  const std::vector<double> one = Assemble(p, 1, 0, &rcOne, &pollsOne);
  ASSERT_EQ(rcOne, 0);
  EXPECT_EQ(pollsOne, 5);  // before rows 0, 140, 280, 420 and 560
  for (int threads : {3, 8}) {
    int rc = -1, polls = 0;
    EXPECT_EQ(Assemble(p, threads, 0, &rc, &polls), one) << threads;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(polls, pollsOne) << threads;
  }
}

// Stopped at its third poll (row 280), a threaded assembly has written rows 0 to 279 and none
// from 280 on, as a sequential one.
TEST_F(DenseFitAssemblyThreads, InterruptionLeavesTheRowsFromItsPollUntouched) {
  const int p = 700;
  int rc = -1, polls = 0;
  const std::vector<double> k = Assemble(p, 8, 3, &rc, &polls);
  EXPECT_EQ(rc, 110);
  EXPECT_EQ(polls, 3);
  for (int i = 1; i < p; ++i) {
    const double first = k[static_cast<std::size_t>(i) * (i + 1) / 2];  // entry (i, 0)
    EXPECT_EQ(first != 0.0, i < 280) << i;
  }
}

// ---- the filling and null-space reduction of a blocked factor --------------------------------

// 1500 unknowns: the factor is filled by two threads (one per 2^20 entries of n^2) and the
// reduction's triangles are shared by four. Only the BLAS may round differently on another
// thread count (on one thread under ThreadSanitizer: then bit for bit).
TEST(ZelMathMarshDenseFitThreads, BlockedReductionOnOneAndFourThreads) {
  ZelTestRng rng;
  const zel_chol_test::Saddle s = zel_chol_test::MakeSaddle(
      zel_chol_test::MakePoints(rng, 1500, Layout::Cube), Kernel::RCubed, 10);
  const Eigen::MatrixXd rhs = zel_chol_test::MakeRhs(rng, s.N, s.M, 3);
  const int n = s.N - s.M;
  const std::size_t size = static_cast<std::size_t>(n) * (n + 1) / 2;
  std::vector<std::vector<double>> factors;
  std::vector<Eigen::MatrixXd> solutions;
  for (int threads : {1, 4}) {
    const ThreadCount count(threads);
    CondPositiveChol chol(s.N, s.M, *s.packed, 1e-12, 1e-12, nullptr);
    ASSERT_EQ(chol.IsDone(), 1) << threads;
    const double* L = chol.GetFactor();
    ASSERT_NE(L, nullptr);
    factors.emplace_back(L, L + size);
    Eigen::MatrixXd x = Eigen::MatrixXd::Constant(s.N + s.M, 3, 777.0);
    ASSERT_EQ(chol.Solve(rhs.data(), x.data(), 3), 0);
    solutions.push_back(x);
  }
  double worst = 0.0, largest = 0.0;
  for (std::size_t i = 0; i < size; ++i) {
    worst = std::max(worst, std::fabs(factors[1][i] - factors[0][i]));
    largest = std::max(largest, std::fabs(factors[0][i]));
  }
  EXPECT_LE(worst, 1e-11 * largest);
  EXPECT_LT(zel_chol_test::RelativeError(solutions[1], solutions[0]), 1e-10);
  // Both solve the whole system: a backward error at rounding level.
  const Eigen::MatrixXd S = s.Dense();
  for (const Eigen::MatrixXd& x : solutions)
    EXPECT_LT((S * x - rhs).norm() / (S.norm() * x.norm()), 1e-13);
}

// ---- batched right-hand sides of the reduced-basis solver -------------------------------------

// Points on a plane keep K < M directions, so that the inner system's vectors (N + K) are shorter
// than the caller's (N + M); on both layouts of the factor, the batch gives each vector's
// solution alone (bit for bit on the packed layout, whose substitutions treat each vector as
// alone; to rounding on the blocked one, whose matrix products differ from the one-vector forms)
// and the dense minimum-norm solution.
TEST(ZelMathMarshDenseFitThreads, BatchedRightHandSidesSolveAsEachAlone) {
  for (int N : {120, CondPositiveChol::kBlockedMinimum + 90}) {
    ZelTestRng rng;
    const zel_chol_test::Saddle s =
        zel_chol_test::MakeSaddle(zel_chol_test::MakePoints(rng, N, Layout::PlaneZ0),
                                  Kernel::RCubed, 10);
    const ThreadCount count(4);
    CondPositiveChol2 solver(s.N, s.M, 2, 0, nullptr);
    ASSERT_EQ(solver.Factorize(*s.packed, 1e-12, 0.002, nullptr, nullptr, 0), 0);
    ASSERT_EQ(solver.IsDone(), 1);
    ASSERT_LT(solver.GetNbKept(), s.M);
    const int R = 6;  // more than one batch
    const Eigen::MatrixXd b = zel_chol_test::MakeRhs(rng, s.N, s.M, R);
    Eigen::MatrixXd together = Eigen::MatrixXd::Constant(s.N + s.M, R, 777.0);
    ASSERT_EQ(solver.Solve(b.data(), together.data(), R), 0);
    Eigen::MatrixXd alone = Eigen::MatrixXd::Constant(s.N + s.M, R, 777.0);
    for (int r = 0; r < R; ++r) ASSERT_EQ(solver.Solve(b.col(r).data(), alone.col(r).data(), 1), 0);
    if (N < CondPositiveChol::kBlockedMinimum)
      EXPECT_EQ(together, alone);
    else
      EXPECT_LT(zel_chol_test::RelativeError(together, alone), 1e-12);
    // The planar r^3 system of 600 points is ill-conditioned: 5e-9 measured against the dense
    // solve, whose own error is of that order.
    const Eigen::MatrixXd reference = zel_chol_test::DenseSolve(s.Dense(), b);
    EXPECT_LT(zel_chol_test::RelativeError(together.topRows(s.N), reference.topRows(s.N)), 1e-7)
        << N;
    EXPECT_LT(zel_chol_test::RelativeError(s.P * together.bottomRows(s.M),
                                           s.P * reference.bottomRows(s.M)),
              1e-7)
        << N;
  }
}

}  // namespace
