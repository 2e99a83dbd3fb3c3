// Kernel evaluation throughput: the Wu kernel psi_(3,2) and a piecewise-polynomial element that
// holds the same polynomial, values and first derivatives, against a hand-written closed form of
// (1 - t)^5 (8 + 40 t + 48 t^2 + 25 t^3 + 5 t^4) timed in the same run. The counter "ratio" is
// kernel time / closed-form time (1 means as fast as the closed form).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElem.h"

namespace {

const double kRadius = 1.0;

std::vector<double> Distances(int n) {
  std::vector<double> rhos(n);
  for (int i = 0; i < n; ++i) rhos[i] = 1.1 * kRadius * (i + 0.5) / n;  // ~9% beyond the support
  return rhos;
}

// The closed form and its derivative, written out.
inline double ClosedForm(double rho, int k) {
  const double t = rho / kRadius;
  if (t >= 1.0) return 0.0;
  const double u = 1.0 - t;
  const double u2 = u * u;
  const double u4 = u2 * u2;
  const double p = 8.0 + t * (40.0 + t * (48.0 + t * (25.0 + t * 5.0)));
  if (k == 0) return u4 * u * p;
  const double dp = 40.0 + t * (96.0 + t * (75.0 + t * 20.0));
  return (u4 * u * dp - 5.0 * u4 * p) / kRadius;
}

// The same polynomial on one interval [0, R] of a degree-9 element, 0 beyond: (1 - t)^5 P(t)
// expanded in t.
ZelMathMarshExternFunction* MakeElement() {
  ZelMathMarshExternSolElem* element = CreateZelMathMarshExternSolElemPWP(9, 2, 0);
  double* knots = GetKnotsZelMathMarshExternSolElemPWP(element);
  double* coefs = GetCoefPolZelMathMarshExternSolElemPWP(element);
  double* shifts = GetShiftPolZelMathMarshExternSolElemPWP(element);
  knots[0] = 0.0;
  knots[1] = kRadius;
  knots[2] = 1e30;
  shifts[0] = shifts[1] = 0.0;
  const double p[5] = {8, 40, 48, 25, 5};
  const double binomial[6] = {1, -5, 10, -10, 5, -1};  // (1 - t)^5
  for (int j = 0; j < 20; ++j) coefs[j] = 0.0;
  for (int a = 0; a <= 5; ++a)
    for (int b = 0; b <= 4; ++b) coefs[a + b] += binomial[a] * p[b];
  element->AddRef();
  return element;
}

template <typename F>
double TimeLoop(const std::vector<double>& rhos, int k, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  double sum = 0.0;
  for (double rho : rhos) sum += f(rho, k);
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RunAgainstClosedForm(benchmark::State& state, ZelMathMarshExternFunction* kernel) {
  const int k = static_cast<int>(state.range(0));
  const std::vector<double> rhos = Distances(static_cast<int>(state.range(1)));
  double kernelTime = 0.0;
  double closedTime = 0.0;
  for (auto _ : state) {
    kernelTime +=
        TimeLoop(rhos, k, [kernel](double rho, int order) { return kernel->Evaluate(rho, order); });
    state.PauseTiming();
    closedTime += TimeLoop(rhos, k, [](double rho, int order) { return ClosedForm(rho, order); });
    state.ResumeTiming();
  }
  const double evaluations = static_cast<double>(state.iterations()) * rhos.size();
  state.SetItemsProcessed(static_cast<int64_t>(evaluations));
  state.counters["kernel_ns"] = 1e9 * kernelTime / evaluations;
  state.counters["closed_ns"] = 1e9 * closedTime / evaluations;
  state.counters["ratio"] = kernelTime / closedTime;
}

void BM_WuKernel(benchmark::State& state) {
  ZelMathMarshExternFunction* kernel = CreateZelMathMarshWuFunction(3, kRadius, 2);
  kernel->AddRef();
  RunAgainstClosedForm(state, kernel);
  kernel->Release();
}

void BM_PiecewiseElement(benchmark::State& state) {
  ZelMathMarshExternFunction* element = MakeElement();
  RunAgainstClosedForm(state, element);
  element->Release();
}

}  // namespace

BENCHMARK(BM_WuKernel)->ArgsProduct({{0, 1}, {4096}})->ArgNames({"k", "n"});
BENCHMARK(BM_PiecewiseElement)->ArgsProduct({{0, 1}, {4096}})->ArgNames({"k", "n"});

BENCHMARK_MAIN();
