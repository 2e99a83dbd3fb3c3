// A multi-resolution function of three parts against the three parts evaluated one after the
// other and added by hand, in the same run.
//
// Parts: radial-basis functions of the built-in kernel, order 2, with n, n / 4 and n / 16
// random sources (a coarse-to-fine stack has its parts of different sizes), each with its own
// centre and scale. Targets: 2000 random points.
//
// BM_MultiResVsSeparate/n/what (what 0: values through Evaluate; 1: the gradient through
// EvaluateDerivatives with three derivatives): sum_us and separate_us per point, the fastest of
// seven alternating rounds each, and ratio = sum_us / separate_us (the goal: at most 1.05).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelMathMarshGlobals.h"
#include "ZelRefPtr.h"

namespace {

using Clock = std::chrono::steady_clock;

// A valid order-2 function of n random sources, count 0.
ZelMathMarshFunctionImp* RandomPart(std::mt19937_64& engine, int n, double scale,
                                    const ZelMathVector& centre) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto* f = new ZelMathMarshFunctionImp();
  const int nbCoef = n + ZelMathMarshFunctionImp::NumberOfMonomials(2);
  f->SetOrder(2);
  f->SetKernelExponent(2);
  f->SetNumberOfSources(n);
  f->SetNumberOfCoefficients(nbCoef);
  f->ResetPointAndDer();
  f->ResetSolution();
  for (int i = 0; i < n; ++i) {
    f->Points(i) = ZelMathVector(u(engine), u(engine), u(engine));
    f->Derx(i) = f->Dery(i) = f->Derz(i) = 0;
  }
  for (int j = 0; j < nbCoef; ++j) f->Solution(j) = ZelMathVector(u(engine), u(engine), u(engine));
  f->SetCenter(centre);
  f->SetScale(scale);
  f->SetMute(true);
  f->ForceFunctionOK(true);
  return f;
}

template <class F>
double MicrosecondsPerPoint(F&& run, std::size_t points) {
  const Clock::time_point start = Clock::now();
  run();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(points);
}

void BM_MultiResVsSeparate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool gradient = state.range(1) == 1;
  std::mt19937_64 engine(20261225);
  ZelMathMarshFunction* parts[3] = {RandomPart(engine, n, 1.0, ZelMathVector(0, 0, 0)),
                                    RandomPart(engine, n / 4, 1.3, ZelMathVector(0.1, 0, 0)),
                                    RandomPart(engine, n / 16, 0.8, ZelMathVector(0, 0.2, 0))};
  // The sum takes over the parts' references; the parts stay alive as long as it does.
  const auto sum = ZelMakeRef<ZelMathMarshFunctionMultiResImp>(parts, 3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<ZelMathVector> xs(2000);
  for (ZelMathVector& x : xs) x = ZelMathVector(u(engine), u(engine), u(engine));

  double check = 0.0;
  auto bySum = [&] {
    for (const ZelMathVector& x : xs) {
      if (gradient) {
        ZelMathVector g[3];
        sum->EvaluateDerivatives(x, 3, GradientDerx, GradientDery, GradientDerz, g);
        check += g[0][0];
      } else {
        ZelMathVector v;
        sum->Evaluate(x, v);
        check += v[0];
      }
    }
  };
  auto separately = [&] {
    for (const ZelMathVector& x : xs) {
      if (gradient) {
        ZelMathVector total[3], g[3];
        for (ZelMathMarshFunction* part : parts) {
          part->EvaluateDerivatives(x, 3, GradientDerx, GradientDery, GradientDerz, g);
          for (int k = 0; k < 3; ++k) total[k] += g[k];
        }
        check += total[0][0];
      } else {
        ZelMathVector total(0.0, 0.0, 0.0), v;
        for (ZelMathMarshFunction* part : parts) {
          part->Evaluate(x, v);
          total += v;
        }
        check += total[0];
      }
    }
  };
  double bestSum = 1e300, bestSeparate = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      bestSeparate = std::min(bestSeparate, MicrosecondsPerPoint(separately, xs.size()));
      bestSum = std::min(bestSum, MicrosecondsPerPoint(bySum, xs.size()));
    }
  }
  benchmark::DoNotOptimize(check);
  state.counters["sum_us"] = bestSum;
  state.counters["separate_us"] = bestSeparate;
  state.counters["ratio"] = bestSum / bestSeparate;
}

BENCHMARK(BM_MultiResVsSeparate)
    ->ArgsProduct({{160, 1600, 16000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
