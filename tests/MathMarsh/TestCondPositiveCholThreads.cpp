// Solvers of the conditionally positive definite Cholesky family used from several threads at
// once, one solver per thread (as callers solving local problems in parallel do): each gives
// the result it gives alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "CondPositiveChol.h"
#include "CondPositiveChol2.h"
#include "TestCondPositiveCholSystems.h"
#include "ZelTestSupport.h"
#include "ZelThreadSettings.h"

using namespace zel_chol_test;

namespace {

Eigen::MatrixXd FactorAndSolve(const Saddle& s, const Eigen::MatrixXd& b) {
  CondPositiveChol2 solver(s.N, s.M, 2, 0, nullptr);
  solver.SetQuiet(true);
  solver.Factorize(*s.packed, 1e-12, 0.002, nullptr, nullptr, 0);
  Eigen::MatrixXd x = Eigen::MatrixXd::Zero(b.rows(), b.cols());
  if (solver.IsDone()) solver.Solve(b.data(), x.data(), static_cast<int>(b.cols()));
  return x;
}

TEST(CondPositiveCholThreads, OneSolverPerThreadGivesTheSingleThreadResult) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  constexpr int kThreads = 4;
  std::vector<Saddle> systems;
  std::vector<Eigen::MatrixXd> rhs;
  std::vector<Eigen::MatrixXd> alone;
  for (int t = 0; t < kThreads; ++t) {
    const Layout layout = t % 2 ? Layout::PlaneZ0 : Layout::Cube;
    systems.push_back(MakeSaddle(MakePoints(rng, 120 + 40 * t, layout), Kernel::MinusR, 4));
    rhs.push_back(MakeRhs(rng, systems.back().N, 4, 2));
    alone.push_back(FactorAndSolve(systems.back(), rhs.back()));
  }
  std::vector<Eigen::MatrixXd> together(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { together[t] = FactorAndSolve(systems[t], rhs[t]); });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GT(alone[t].cwiseAbs().maxCoeff(), 0.0) << t;
    EXPECT_EQ(together[t], alone[t]) << t;
  }
}

// Systems large enough for the blocked factorization, whose products run on the BLAS's own
// threads (four here): two solvers in two threads at once take turns with the BLAS and give the
// results they give alone.
TEST(CondPositiveCholThreads, BlockedSolversInTwoThreadsGiveTheirResultsAlone) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelSetNumberOfThreads(4);
  constexpr int kThreads = 2;
  std::vector<Saddle> systems;
  std::vector<Eigen::MatrixXd> rhs;
  std::vector<Eigen::MatrixXd> alone;
  for (int t = 0; t < kThreads; ++t) {
    systems.push_back(
        MakeSaddle(MakePoints(rng, CondPositiveChol::kBlockedMinimum + 100 + 50 * t, Layout::Cube),
                   Kernel::RCubed, 10));
    rhs.push_back(MakeRhs(rng, systems.back().N, 10, 2));
    alone.push_back(FactorAndSolve(systems.back(), rhs.back()));
  }
  std::vector<Eigen::MatrixXd> together(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { together[t] = FactorAndSolve(systems[t], rhs[t]); });
  for (std::thread& thread : threads) thread.join();
  ZelSetNumberOfThreads(-1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_LT(RelativeError(alone[t], systems[t].Dense().fullPivLu().solve(rhs[t])), 1e-9) << t;
    EXPECT_EQ(together[t], alone[t]) << t;
  }
}

}  // namespace
