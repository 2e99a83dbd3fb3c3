// Raw-array vector algebra against anchors in the same run: the element-wise operations against
// the plain loop, the three dot products against Eigen's dot product, on arrays of 10^3 and
// 10^6 doubles.
//
// Each iteration times the library's operation and its anchor one after the other on the same
// arrays. Counters: zel_ns and anchor_ns are nanoseconds per element of each side; ratio =
// zel / anchor (lower is better; 1 is parity).
#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <chrono>
#include <functional>
#include <random>
#include <vector>

#include "ZelSurfAlgebraMethods.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<double> RandomArray(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& d : v) d = u(rng);
  return v;
}

// The plain loops the element-wise operations must equal.
__attribute__((noinline)) void PlainAddScaled(const double* x, double s, double* y, int n) {
  for (int i = 0; i < n; ++i) y[i] += s * x[i];
}
__attribute__((noinline)) void PlainAdd(const double* x, double* y, int n) {
  for (int i = 0; i < n; ++i) y[i] += x[i];
}
__attribute__((noinline)) void PlainSubstract(const double* x, double* y, int n) {
  for (int i = 0; i < n; ++i) y[i] -= x[i];
}
__attribute__((noinline)) void PlainScale(double* x, double s, int n) {
  for (int i = 0; i < n; ++i) x[i] *= s;
}
__attribute__((noinline)) double EigenDot(const double* x, const double* y, int n) {
  return Eigen::Map<const Eigen::VectorXd>(x, n).dot(Eigen::Map<const Eigen::VectorXd>(y, n));
}

// Runs `zel` and `anchor` alternately, each on the same arrays, and reports both and the ratio.
void Compare(benchmark::State& state, const std::function<void(double*, double*, int)>& zel,
             const std::function<void(double*, double*, int)>& anchor) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x = RandomArray(n, 1);
  std::vector<double> y = RandomArray(n, 2);
  // Short arrays repeat inside one timed block so that the clock's resolution does not count.
  const int repeat = n < 100000 ? 1000 : 1;
  double zelSeconds = 0.0;
  double anchorSeconds = 0.0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (int r = 0; r < repeat; ++r) {
      zel(x.data(), y.data(), n);
      benchmark::ClobberMemory();
    }
    Clock::time_point t1 = Clock::now();
    for (int r = 0; r < repeat; ++r) {
      anchor(x.data(), y.data(), n);
      benchmark::ClobberMemory();
    }
    Clock::time_point t2 = Clock::now();
    zelSeconds += std::chrono::duration<double>(t1 - t0).count();
    anchorSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double elements = static_cast<double>(state.iterations()) * repeat * n;
  state.counters["zel_ns"] = 1e9 * zelSeconds / elements;
  state.counters["anchor_ns"] = 1e9 * anchorSeconds / elements;
  state.counters["ratio"] = zelSeconds / anchorSeconds;
}

// Scales of +-1 keep the arrays bounded however often the operation repeats.
void BM_AddScaledVector(benchmark::State& state) {
  double s = 1.0;
  Compare(
      state,
      [&](double* x, double* y, int n) {
        s = -s;
        ZelSurfAlgebraMethods::AddScaledVector(x, s, y, n);
      },
      [&](double* x, double* y, int n) {
        s = -s;
        PlainAddScaled(x, s, y, n);
      });
}

// AddVector then SubstractVector, which keeps y bounded; both sides do the same pair.
void BM_AddSubstractVector(benchmark::State& state) {
  Compare(
      state,
      [&](double* x, double* y, int n) {
        ZelSurfAlgebraMethods::AddVector(x, y, n);
        ZelSurfAlgebraMethods::SubstractVector(x, y, n);
      },
      [&](double* x, double* y, int n) {
        PlainAdd(x, y, n);
        PlainSubstract(x, y, n);
      });
}

void BM_ScaleVector(benchmark::State& state) {
  bool up = true;
  Compare(
      state,
      [&](double* x, double*, int n) {
        ZelSurfAlgebraMethods::ScaleVector(x, up ? 2.0 : 0.5, n);
        up = !up;
      },
      [&](double* x, double*, int n) {
        PlainScale(x, up ? 2.0 : 0.5, n);
        up = !up;
      });
}

template <int (*Dot)(const double*, const double*, int, double&)>
void BM_Dot(benchmark::State& state) {
  double sink = 0.0;
  Compare(
      state,
      [&](double* x, double* y, int n) {
        double r = 0.0;
        Dot(x, y, n, r);
        sink += r;
      },
      [&](double* x, double* y, int n) { sink += EigenDot(x, y, n); });
  benchmark::DoNotOptimize(sink);
}

}  // namespace

BENCHMARK(BM_AddScaledVector)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_AddSubstractVector)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_ScaleVector)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_Dot<&ZelSurfAlgebraMethods::VectorDotProduct>)
    ->Name("BM_VectorDotProduct")
    ->Arg(1000)
    ->Arg(1000000);
BENCHMARK(BM_Dot<&ZelSurfAlgebraMethods::VectorDotProduct2>)
    ->Name("BM_VectorDotProduct2")
    ->Arg(1000)
    ->Arg(1000000);
BENCHMARK(BM_Dot<&ZelSurfAlgebraMethods::VectorDotProductNormalised>)
    ->Name("BM_VectorDotProductNormalised")
    ->Arg(1000)
    ->Arg(1000000);

BENCHMARK_MAIN();
