// Direct evaluation with the built-in kernel (order 2: phi = -rho), vectorised sums.
//
// 1. BM_VectorisedSums/<n>/<gradient>: a function of n sources at 2000 points (gradient 0: the
//    value; 1: value and gradient, four requests per call; 2: the six second derivatives,
//    without anchor) against a plain loop over contiguous arrays computing the same sums,
//    compiled for the processor of the run with its reductions vectorised
//    (ZelBenchEvaluationAnchor.cpp), and against the library's scalar sums (the switch).
//    Counters: ns_pair (per source-point pair), anchor_ns_pair, ratio = library / anchor (goal
//    <= 1.5), scalar_ratio = scalar / vectorised; the label names the instruction set.
// 2. BM_EvaluatePoints/<threads>: ZelMathMarshEvaluatePoints of 2000 sources at 200 000 points,
//    value and gradient, on `threads` threads (0: every core) against one thread in the same
//    run. Counters: seconds, one_thread_seconds, speedup, efficiency = speedup / threads
//    (goal >= 0.7 on 15 cores).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "ZelBenchSources.h"
#include "ZelMathMarshEvaluatePoints.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSimdSums.h"
#include "ZelRefPtr.h"
#include "ZelThreadSettings.h"

void ZelBenchAnchorValue(std::size_t n, const double* x, const double* y, const double* z,
                         const double* cx, const double* cy, const double* cz, const double* p,
                         double* out);
void ZelBenchAnchorValueGradient(std::size_t n, const double* x, const double* y,
                                 const double* z, const double* cx, const double* cy,
                                 const double* cz, const double* p, double* out);

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Problem : ZelBenchSources {
  std::vector<double> Points;  // x, y, z of each point
  ZelRefPtr<ZelMathMarshFunctionImp> Held = ZelMakeRef<ZelMathMarshFunctionImp>();
  ZelMathMarshFunctionImp& F = *Held;
};

// n sources and coefficients in [-1, 1]^3, order 2, centre 0, scale 1, no polynomial part.
void MakeProblem(Problem& p, int n, int nbPoints) {
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  ZelBenchDrawSources(engine, u, n, p);
  for (int k = 0; k < 3 * nbPoints; ++k) p.Points.push_back(u(engine));
  ZelMathMarshFunctionImp& f = p.F;
  ZelBenchSetSources(f, p, 2);
  for (int j = n; j < f.GetNumberOfCoefficients(); ++j) f.Solution(j) = ZelMathVector(0, 0, 0);
  f.SetRadialPartOnly(true);
  f.ForceFunctionOK(true);
}

void BM_VectorisedSums(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool gradient = state.range(1) == 1;
  const bool second = state.range(1) == 2;
  const int nbPoints = 2000;
  Problem p;
  MakeProblem(p, n, nbPoints);
  const int gx[4] = {0, 1, 0, 0}, gy[4] = {0, 0, 1, 0}, gz[4] = {0, 0, 0, 1};
  const int hx[6] = {2, 1, 1, 0, 0, 0}, hy[6] = {0, 1, 0, 2, 1, 0}, hz[6] = {0, 0, 1, 0, 1, 2};
  const int* dx = second ? hx : gx;
  const int* dy = second ? hy : gy;
  const int* dz = second ? hz : gz;
  const int count = second ? 6 : (gradient ? 4 : 1);
  double library = 0.0, anchor = 0.0, scalar = 0.0, check = 0.0;
  for (auto _ : state) {
    ZelMathVector v[6];
    double out[12];
    for (int round = 0; round < 3; ++round) {
      ZelMathMarshSetSimdSums(true);
      const auto t0 = Clock::now();
      for (int k = 0; k < nbPoints; ++k) {
        const double* x = &p.Points[3 * k];
        p.F.EvaluateDerivatives(ZelMathVector(x[0], x[1], x[2]), count, dx, dy, dz, v);
        check += v[0].GetX();
      }
      const auto t1 = Clock::now();
      for (int k = 0; k < nbPoints && !second; ++k) {
        const double* x = &p.Points[3 * k];
        if (gradient)
          ZelBenchAnchorValueGradient(n, p.X.data(), p.Y.data(), p.Z.data(), p.CX.data(),
                                      p.CY.data(), p.CZ.data(), x, out);
        else
          ZelBenchAnchorValue(n, p.X.data(), p.Y.data(), p.Z.data(), p.CX.data(), p.CY.data(),
                              p.CZ.data(), x, out);
        check -= out[0];
      }
      const auto t2 = Clock::now();
      ZelMathMarshSetSimdSums(false);
      for (int k = 0; k < nbPoints; ++k) {
        const double* x = &p.Points[3 * k];
        p.F.EvaluateDerivatives(ZelMathVector(x[0], x[1], x[2]), count, dx, dy, dz, v);
      }
      const auto t3 = Clock::now();
      ZelMathMarshSetSimdSums(true);
      // The best of the rounds of each.
      const double l = Seconds(t0, t1), a = Seconds(t1, t2), s = Seconds(t2, t3);
      library = round == 0 ? l : std::min(library, l);
      anchor = round == 0 ? a : std::min(anchor, a);
      scalar = round == 0 ? s : std::min(scalar, s);
    }
  }
  benchmark::DoNotOptimize(check);
  const double pairs = static_cast<double>(n) * nbPoints;
  state.counters["ns_pair"] = 1e9 * library / pairs;
  if (!second) {
    state.counters["anchor_ns_pair"] = 1e9 * anchor / pairs;
    state.counters["ratio"] = library / anchor;
  }
  state.counters["scalar_ratio"] = scalar / library;
  // Library minus anchor, summed over the points: a check that both compute the same sums.
  if (!second) state.counters["abs_check"] = std::fabs(check) / nbPoints;
  state.SetLabel(ZelMathMarshSimdTargetName());
}
BENCHMARK(BM_VectorisedSums)
    ->ArgsProduct({{1000, 10000}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_EvaluatePoints(benchmark::State& state) {
  const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : ZelGetNumberOfCores();
  const int nbPoints = 200000;
  Problem p;
  MakeProblem(p, 2000, nbPoints);
  const int dx[4] = {0, 1, 0, 0}, dy[4] = {0, 0, 1, 0}, dz[4] = {0, 0, 0, 1};
  std::vector<double> values(12 * static_cast<std::size_t>(nbPoints));
  double many = 0.0, one = 0.0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const auto t0 = Clock::now();
      ZelMathMarshEvaluatePoints(p.F, nbPoints, p.Points.data(), 4, dx, dy, dz, values.data(), 1);
      const auto t1 = Clock::now();
      ZelMathMarshEvaluatePoints(p.F, nbPoints, p.Points.data(), 4, dx, dy, dz, values.data(),
                                 threads);
      const auto t2 = Clock::now();
      one = round == 0 ? Seconds(t0, t1) : std::min(one, Seconds(t0, t1));
      many = round == 0 ? Seconds(t1, t2) : std::min(many, Seconds(t1, t2));
    }
  }
  state.counters["threads"] = threads;
  state.counters["seconds"] = many;
  state.counters["one_thread_seconds"] = one;
  state.counters["speedup"] = one / many;
  state.counters["efficiency"] = one / many / threads;
}
BENCHMARK(BM_EvaluatePoints)->Arg(4)->Arg(8)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
