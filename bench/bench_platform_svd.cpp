// The platform SVD (ZelMathMxNMatrix::SVD) against Eigen's own decompositions of the same
// matrices in the same run: JacobiSVD with the same outputs (thin U, full V), which the
// platform delegates to, so the ratio measures the cost of the row-major storage, the checks
// and the reshaping; and BDCSVD (divide and conquer), the other algorithm Eigen offers.
//
// Counters: zel_s, jacobi_s and bdc_s are the seconds per decomposition of each side;
// jacobi_ratio = zel / jacobi and bdc_ratio = zel / bdc (lower is better for us).
//
// Arguments: {rows, columns}. The matrices are Gaussian with a fixed seed.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ZelMathMatrix.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The same Gaussian matrix, row by row for the platform and as an Eigen matrix for the anchors.
struct Input {
  std::vector<double> rowMajor;
  Eigen::MatrixXd dense;
};

Input MakeInput(int m, int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Input input{std::vector<double>(static_cast<std::size_t>(m) * n), Eigen::MatrixXd(m, n)};
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) input.dense(i, j) = input.rowMajor[i * n + j] = normal(rng);
  return input;
}

void BM_PlatformSVD(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const Input input = MakeInput(m, n, 1234 + m * 7 + n);
  const ZelMathMxNMatrix a(m, n, input.rowMajor.data());
  const unsigned options = Eigen::ComputeThinU | Eigen::ComputeFullV;

  double zel = 0.0, jacobi = 0.0, bdc = 0.0, largestGap = 0.0;
  for (auto _ : state) {
    // The three sides run back to back in every iteration, so that a change of machine load
    // weighs on all of them alike.
    ZelMathMxNMatrix u, w, v;
    const auto t0 = Clock::now();
    const ZelMathDiagnostic status = a.SVD(u, w, v);
    const auto t1 = Clock::now();
    Eigen::JacobiSVD<Eigen::MatrixXd> jacobiSvd(input.dense, options);
    const auto t2 = Clock::now();
    Eigen::BDCSVD<Eigen::MatrixXd> bdcSvd(input.dense, options);
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(u.GetFullMatrixCoef());
    benchmark::DoNotOptimize(jacobiSvd.singularValues().data());
    benchmark::DoNotOptimize(bdcSvd.singularValues().data());
    zel += Seconds(t0, t1);
    jacobi += Seconds(t1, t2);
    bdc += Seconds(t2, t3);
    state.SetIterationTime(Seconds(t0, t1));
    if (status != ZelMathDiagnostic_OK) {
      state.SkipWithError("the platform SVD failed");
      break;
    }
    for (int k = 0; k < std::min(m, n); ++k) {
      largestGap = std::max(largestGap, std::fabs(w.GetCoef(k, 0) - bdcSvd.singularValues()(k)));
    }
  }
  // All sides find the same singular values.
  if (largestGap > 1e-10) state.SkipWithError("singular values differ from the anchor's");

  const double count = static_cast<double>(state.iterations());
  state.counters["zel_s"] = zel / count;
  state.counters["jacobi_s"] = jacobi / count;
  state.counters["bdc_s"] = bdc / count;
  if (jacobi > 0.0) state.counters["jacobi_ratio"] = zel / jacobi;
  if (bdc > 0.0) state.counters["bdc_ratio"] = zel / bdc;
  state.SetLabel(std::to_string(m) + "x" + std::to_string(n));
}

BENCHMARK(BM_PlatformSVD)
    ->Args({10, 3})
    ->Args({100, 10})
    ->Args({300, 30})
    ->Args({30, 300})
    ->Args({2900, 56})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
