// Large fits by the partition of unity (ZelPUMMarshFitter) of n value constraints of a smooth
// field in a 4 x 4 x 1 domain, against a global fit of the same constraints in the same run.
//
// Counters:
//  - BM_PUMFit {n, threads (0: all cores), m}: fit_s, the wall time of the fit; peak_MB, the
//    heap above what existed before it; boxes and largest (the most rows of one box problem);
//    max_err_rel, the largest error at 2000 held-out points over the range of the field;
//    threads, the workers used; setup_s, complement_s, boxes_s, the three stages of the fit
//    (covering and distribution on one thread, the complement's solve and the border
//    constraints, the box solves on the workers).
//  - BM_PUMVersusGlobal {n, m}: the global fit of the same n constraints (the anchor, one dense
//    system with the solver's limit raised to hold it) against the PUM fit on one thread and on
//    all cores: global_s, pum1_s, pumall_s, ratio1 = pum1_s / global_s, ratioall, the errors of
//    both at the held-out points (global_err_rel, pum_err_rel) and their largest difference
//    (apart_rel), all over the field's range; global_peak_MB, pum_peak_MB.
//  - BM_PUMEvaluation {n, m}: evaluation per point of the PUM function (pum_us) against one of
//    its local functions, a plain Marsh function of about m sources (local_us), at points of
//    that box; ratio = pum_us / local_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ZelBenchHeap.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshSolver.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelNuvOutput.h"
#include "ZelPUMMarshFitter.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelPUMSubSpace.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHeldOut = 2000;
const double kLow[3] = {0, 0, 0}, kHigh[3] = {4, 4, 1};

void Quiet() {
  static ZelNuvNullSink sink;
  ZelNuvOutput::SetSink(&sink);
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ZelMathVector Field(const ZelMathVector& p) {
  const double x = p.GetX(), y = p.GetY(), z = p.GetZ();
  return ZelMathVector(0.3 * std::sin(2.0 * x + y) * std::cos(z),
                       0.2 * std::cos(x - 1.5 * y) + 0.1 * z, 0.25 * std::sin(x * y + z));
}

// The range of the field's components over the domain, sampled.
double FieldRange() {
  static double range = [] {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double lo = 1e300, hi = -1e300;
    for (int i = 0; i < 200000; ++i) {
      const ZelMathVector p(4 * u(rng), 4 * u(rng), u(rng));
      const ZelMathVector v = Field(p);
      for (int k = 0; k < 3; ++k) {
        lo = std::min(lo, v[k]);
        hi = std::max(hi, v[k]);
      }
    }
    return hi - lo;
  }();
  return range;
}

std::vector<ZelMathVector> RandomPoints(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ZelMathVector> points(static_cast<std::size_t>(n));
  for (ZelMathVector& p : points)
    for (int k = 0; k < 3; ++k) p[k] = kLow[k] + (kHigh[k] - kLow[k]) * u(rng);
  return points;
}

// The constraint array of n points (built once per n, kept for the whole run).
ZelIMathMarshPPCArray* Constraints(int n) {
  static std::map<int, ZelIMathMarshPPCArray*> arrays;
  ZelIMathMarshPPCArray*& array = arrays[n];
  if (array) return array;
  const std::vector<ZelMathVector> points = RandomPoints(n, 20261225u + static_cast<unsigned>(n));
  array = CreateMarshPPCArray(n);
  array->AddRef();
  for (int i = 0; i < n; ++i) {
    const ZelMathVector& p = points[static_cast<std::size_t>(i)];
    array->SetConstraint(i, ZelMathMarshPinpointConstraint(p, p + Field(p), 0, 0, 0));
  }
  return array;
}

const std::vector<ZelMathVector>& HeldOut() {
  static const std::vector<ZelMathVector> points = RandomPoints(kHeldOut, 77);
  return points;
}

// The largest error at the held-out points over the field's range.
double Error(const ZelMathMarshFunction& f) {
  double worst = 0.0;
  for (const ZelMathVector& p : HeldOut()) {
    ZelMathVector v;
    if (f.Evaluate(p, v) != 0) return INFINITY;
    worst = std::max(worst, (v - Field(p)).GetNorm());
  }
  return worst / FieldRange();
}

struct PUMRun {
  int Code = -1;
  double Seconds = 0, PeakMB = 0;
  ZelPUMFitStatistics Statistics;
  ZelPUMMarshFunction* Function = nullptr;  // one reference held
  ~PUMRun() {
    if (Function) Function->Release();
  }
};

std::unique_ptr<PUMRun> FitPUM(int n, int threads, double m) {
  ZelIMathMarshPPCArray* array = Constraints(n);
  ZelListPtrZelIMathMarshPPCArray list;
  list.Append(array);
  auto run = std::make_unique<PUMRun>();
  HeapWatch heap;
  ZelPUMMarshFitter fitter;
  fitter.GetSettings().MaxPointsPerBox = m;
  fitter.GetSettings().Threads = threads;
  std::srand(1);
  const auto start = Clock::now();
  run->Code = fitter.Fit(list, ZelListPtrZelIMathMarshLXYZCArray(), nullptr);
  run->Seconds = Seconds(start);
  run->PeakMB = heap.PeakMB();
  run->Statistics = fitter.GetStatistics();
  run->Function = fitter.GetResult();
  if (run->Function) run->Function->AddRef();
  return run;
}

void BM_PUMFit(benchmark::State& state) {
  Quiet();
  const int n = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  const double m = static_cast<double>(state.range(2));
  Constraints(n);
  std::unique_ptr<PUMRun> run;
  for (auto _ : state) run = FitPUM(n, threads, m);
  if (run->Code != 0) {
    state.SkipWithError("the PUM fit failed");
    return;
  }
  state.counters["fit_s"] = run->Seconds;
  state.counters["peak_MB"] = run->PeakMB;
  state.counters["boxes"] = run->Statistics.Boxes;
  state.counters["largest"] = run->Statistics.LargestProblem;
  state.counters["threads"] = run->Statistics.Threads;
  state.counters["setup_s"] = run->Statistics.SetupSeconds;
  state.counters["complement_s"] = run->Statistics.ComplementSeconds;
  state.counters["boxes_s"] = run->Statistics.BoxSeconds;
  state.counters["max_err_rel"] = Error(*run->Function);
}

void BM_PUMVersusGlobal(benchmark::State& state) {
  Quiet();
  const int n = static_cast<int>(state.range(0));
  const double m = static_cast<double>(state.range(1));
  ZelIMathMarshPPCArray* array = Constraints(n);
  for (auto _ : state) {
    // The anchor: one dense system of every constraint.
    std::unique_ptr<ZelMathMarshSolver> solver(ZelCreateMathMarshBasicSolver(nullptr));
    solver->SetMute(1);
    static_cast<ZelMathMarshSolverPriv&>(*solver).SetScaleMaxDim(
        (n + 100.0) / ZelMathMarshSolverPriv::kDefaultMaxDim);
    solver->Load(array);
    double globalPeak = 0;
    const auto start = Clock::now();
    int rc = 0;
    {
      HeapWatch heap;
      rc = solver->SolveTI(3, 1e-6);
      globalPeak = heap.PeakMB();
    }
    const double globalSeconds = Seconds(start);
    if (rc != 0) {
      state.SkipWithError("the global fit failed");
      return;
    }
    const std::unique_ptr<PUMRun> one = FitPUM(n, 1, m), all = FitPUM(n, 0, m);
    if (one->Code != 0 || all->Code != 0) {
      state.SkipWithError("the PUM fit failed");
      return;
    }
    const ZelMathMarshFunction& global = *solver->GetResult();
    double apart = 0;
    for (const ZelMathVector& p : HeldOut()) {
      ZelMathVector a, b;
      global.Evaluate(p, a);
      all->Function->Evaluate(p, b);
      apart = std::max(apart, (a - b).GetNorm());
    }
    state.counters["global_s"] = globalSeconds;
    state.counters["pum1_s"] = one->Seconds;
    state.counters["pumall_s"] = all->Seconds;
    state.counters["ratio1"] = one->Seconds / globalSeconds;
    state.counters["ratioall"] = all->Seconds / globalSeconds;
    state.counters["global_err_rel"] = Error(global);
    state.counters["pum_err_rel"] = Error(*all->Function);
    state.counters["apart_rel"] = apart / FieldRange();
    state.counters["global_peak_MB"] = globalPeak;
    state.counters["pum_peak_MB"] = one->PeakMB;
  }
}

void BM_PUMEvaluation(benchmark::State& state) {
  Quiet();
  const int n = static_cast<int>(state.range(0));
  const double m = static_cast<double>(state.range(1));
  const std::unique_ptr<PUMRun> run = FitPUM(n, 0, m);
  if (run->Code != 0) {
    state.SkipWithError("the PUM fit failed");
    return;
  }
  // A box in the middle of the domain and its local function.
  const ZelPUMMarshGeometry& g = *run->Function->GetGeometry();
  const ZelMathVector middle(2, 2, 0.5);
  const int id = g.whichSubProblemsId(middle).front();
  const ZelMathMarshSolvingFunction& local = *g.GetSubSpace(id)->GetFunction();
  std::vector<ZelMathVector> points;
  for (const ZelMathVector& p : RandomPoints(200000, 5)) {
    const std::vector<int> ids = g.whichSubProblemsId(p);
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) points.push_back(p);
    if (points.size() >= 2000) break;
  }
  double pumSeconds = 0, localSeconds = 0, sink = 0;
  long long evaluations = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const ZelMathVector& p : points) {
      ZelMathVector v;
      run->Function->Evaluate(p, v);
      sink += v.GetX();
    }
    pumSeconds += Seconds(start);
    start = Clock::now();
    for (const ZelMathVector& p : points) {
      ZelMathVector v;
      local.Evaluate(p, v);
      sink += v.GetX();
    }
    localSeconds += Seconds(start);
    evaluations += static_cast<long long>(points.size());
  }
  benchmark::DoNotOptimize(sink);
  state.counters["pum_us"] = 1e6 * pumSeconds / static_cast<double>(evaluations);
  state.counters["local_us"] = 1e6 * localSeconds / static_cast<double>(evaluations);
  state.counters["ratio"] = pumSeconds / localSeconds;
  state.counters["local_sources"] = local.GetNumberOfSources();
}

}  // namespace

BENCHMARK(BM_PUMFit)
    ->Args({100000, 1, 1000})
    ->Args({100000, 0, 1000})
    ->Args({1000000, 1, 1000})
    ->Args({1000000, 2, 1000})
    ->Args({1000000, 0, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_PUMVersusGlobal)
    ->Args({20000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_PUMEvaluation)->Args({100000, 1000})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
