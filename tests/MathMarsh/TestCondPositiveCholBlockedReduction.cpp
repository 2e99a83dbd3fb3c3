// The null-space reduction of a blocked factor large enough that its products are cut into
// several row chunks in both halves of the layout (the chunks shared out between threads)
// against the packed path, which reduces each row by its own kernels, and the solutions against
// a dense solve of the whole saddle-point system.
#include <gtest/gtest.h>

#include <vector>

#include "CondPositiveChol.h"
#include "TestCondPositiveCholSystems.h"
#include "ZelTestSupport.h"
#include "ZelThreadSettings.h"

using namespace zel_chol_test;

namespace {

struct ReductionCase {
  const char* name;
  Kernel kernel;
  int M;
};

class CondPositiveCholBlockedReduction : public ZelTraceTest,
                                         public ::testing::WithParamInterface<ReductionCase> {
 protected:
  void TearDown() override {
    ZelSetNumberOfThreads(-1);
    CondPositiveChol::SetBlockedMinimum(0);
  }
};

}  // namespace

TEST_P(CondPositiveCholBlockedReduction, MatchesThePackedPathAndTheDenseSolve) {
  const ReductionCase& c = GetParam();
  ZelTestRng rng;
  // n = N - M above 1536: the transposed half has columns past 768, whose products above the
  // diagonal triangles span two row chunks.
  const Saddle s = MakeSaddle(MakePoints(rng, 1700, Layout::Cube), c.kernel, c.M);
  const Eigen::MatrixXd b = MakeRhs(rng, s.N, s.M, 3);
  const int n = s.N - s.M;
  const int size = n * (n + 1) / 2;
  auto factorAndSolve = [&](Eigen::VectorXd& factor) {
    CondPositiveChol chol(s.N, s.M, *s.packed, 1e-12, 1e-12, nullptr);
    EXPECT_EQ(chol.IsDone(), 1) << _Trace.Text();
    Eigen::MatrixXd x = Eigen::MatrixXd::Zero(b.rows(), b.cols());
    if (!chol.IsDone()) return x;
    EXPECT_EQ(chol.Solve(b.data(), x.data(), 3), 0);
    factor = Eigen::Map<const Eigen::VectorXd>(chol.GetFactor(), size);
    return x;
  };
  CondPositiveChol::SetBlockedMinimum(1 << 30);
  Eigen::VectorXd packedFactor;
  const Eigen::MatrixXd packedSolution = factorAndSolve(packedFactor);
  CondPositiveChol::SetBlockedMinimum(0);
  const Eigen::MatrixXd dense = s.Dense();
  const Eigen::MatrixXd reference = dense.partialPivLu().solve(b);
  for (int threads : {1, 5}) {
    ZelSetNumberOfThreads(threads);
    Eigen::VectorXd factor;
    const Eigen::MatrixXd x = factorAndSolve(factor);
    ASSERT_EQ(factor.size(), size) << threads;
    // Both sum the same products in other orders: 2.5e-11 measured for the r^3 kernel, whose
    // reduced matrix is the worse conditioned; a wrong or missing product gives O(1).
    EXPECT_LT(RelativeError(factor, packedFactor), 1e-9) << threads;
    EXPECT_LT(RelativeError(x, packedSolution), 1e-9) << threads;
    EXPECT_LT(RelativeError(x, reference), 1e-8) << threads;
  }
  EXPECT_EQ(_Trace.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(Systems, CondPositiveCholBlockedReduction,
                         ::testing::Values(ReductionCase{"MinusR_M4", Kernel::MinusR, 4},
                                           ReductionCase{"RCubed_M10", Kernel::RCubed, 10}),
                         [](const ::testing::TestParamInfo<ReductionCase>& info) {
                           return std::string(info.param.name);
                         });
