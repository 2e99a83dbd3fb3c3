// The cost of holding a fit to its constraints (the driver's VerifyFit on a fit that meets
// them: the scale of the targets over every constraint row, and a sample of the constraints
// evaluated through the fitted function) against the fit itself (SolveTI, which includes the
// check), in the same run.
//
// Problems: N value constraints at random points of the unit cube, a smooth displacement field,
// the built-in polyharmonic kernel of order 2 (-r) or 3 (r^3).
//
// Counters per problem (times in ms):
//   fit_ms     SolveTI: conditioner, matrix, factorisation, three solutions, residual, energy,
//              and the check
//   check_ms   one VerifyFit of that fit (the median of `kRepeats` calls)
//   ratio      check_ms / fit_ms (goal: at most 0.03)
//   sampled    the constraints evaluated through the function
// and BM_Fallback below: what the fallback costs when a fit misses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "ZelBasicMarshSolverImp.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshConstraintCheck.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelNuvOutput.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 15;

double Milliseconds(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

ZelMathVector Field(const ZelMathVector& p) {
  return {0.3 * std::sin(3 * p.GetX()) + 0.1 * p.GetY() * p.GetZ(),
          0.2 * std::cos(2 * p.GetY()) * p.GetX(), 0.25 * p.GetX() * p.GetX() - 0.1 * p.GetZ()};
}

void BM_ConstraintCheck(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int order = static_cast<int>(state.range(1));
  std::mt19937_64 engine(20261222u + static_cast<unsigned>(n));
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  ZelIMathMarshPPCArray* array = CreateMarshPPCArray(n);
  array->AddRef();
  for (int i = 0; i < n; ++i) {
    const ZelMathVector q(uniform(engine), uniform(engine), uniform(engine));
    array->SetConstraint(i, ZelMathMarshPinpointConstraint(q, q + Field(q), 0, 0, 0));
  }
  ZelNuvNullSink quiet;
  ZelNuvOutputSink* previous = ZelNuvOutput::SetSink(&quiet);
  double fit = 0, check = 0;
  int runs = 0;
  for (auto _ : state) {
    std::unique_ptr<ZelMathMarshSolverPriv> solver(
        static_cast<ZelMathMarshSolverPriv*>(ZelCreateMathMarshBasicSolver(nullptr)));
    solver->SetMute(1);
    solver->SetScaleMaxDim(3.0);  // room for N = 6000
    solver->Load(array);
    auto start = Clock::now();
    const int rc = solver->SolveTI(order, 1e-9);
    const double t = Milliseconds(start);
    if (rc != 0 || solver->GetSolverDriver()->GetFallback()) {
      state.SkipWithError("the fit failed or needed the fallback");
      break;
    }
    state.SetIterationTime(t / 1000.0);
    fit += t;
    // The driver belongs to the solver; a fit that meets its constraints is checked again as it
    // is (VerifyFit then changes nothing but the residual, already raised).
    ZelBasicMarshSolverImp* driver = const_cast<ZelBasicMarshSolverImp*>(solver->GetSolverDriver());
    std::vector<double> times;
    for (int r = 0; r < kRepeats; ++r) {
      start = Clock::now();
      if (driver->VerifyFit() != 0) state.SkipWithError("the check failed");
      times.push_back(Milliseconds(start));
    }
    std::nth_element(times.begin(), times.begin() + kRepeats / 2, times.end());
    check += times[kRepeats / 2];
    ++runs;
  }
  ZelNuvOutput::SetSink(previous);
  array->Release();
  if (runs == 0) return;
  state.counters["fit_ms"] = fit / runs;
  state.counters["check_ms"] = check / runs;
  state.counters["ratio"] = check / fit;
  state.counters["sampled"] = ZelMathMarshConstraintCheck::kSampleSize + 3;
}

// What the fallback costs when a fit misses: an ordinary fit of N points in the cube, then one
// of its coefficients is spoilt and VerifyFit runs (the check fails, the fallback factors the
// system, solves the three components, writes them and checks again).
//   fit_ms       SolveTI of the cube
//   fallback_ms  that VerifyFit;   ratio  fallback_ms / fit_ms
void BM_Fallback(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937_64 engine(20261225u + static_cast<unsigned>(n));
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  ZelIMathMarshPPCArray* array = CreateMarshPPCArray(n);
  array->AddRef();
  for (int i = 0; i < n; ++i) {
    const ZelMathVector c(uniform(engine), uniform(engine), uniform(engine));
    array->SetConstraint(i, ZelMathMarshPinpointConstraint(c, c + Field(c), 0, 0, 0));
  }
  ZelNuvNullSink quiet;
  ZelNuvOutputSink* previous = ZelNuvOutput::SetSink(&quiet);
  double fit = 0, fallback = 0;
  int runs = 0;
  for (auto _ : state) {
    std::unique_ptr<ZelMathMarshSolverPriv> solver(
        static_cast<ZelMathMarshSolverPriv*>(ZelCreateMathMarshBasicSolver(nullptr)));
    solver->SetMute(1);
    solver->SetScaleMaxDim(3.0);
    solver->Load(array);
    auto start = Clock::now();
    if (solver->SolveTI(3, 1e-9) != 0) {
      state.SkipWithError("the fit failed");
      break;
    }
    const double t = Milliseconds(start);
    ZelMathMarshFunctionImp* f = ZelMathMarshFunctionImp::DownCast(solver->GetResult());
    f->Solution(n / 2) += ZelMathVector(0.01, 0.0, 0.0);
    ZelBasicMarshSolverImp* driver = const_cast<ZelBasicMarshSolverImp*>(solver->GetSolverDriver());
    start = Clock::now();
    const int rc = driver->VerifyFit();
    const double u = Milliseconds(start);
    if (rc != 0 || !driver->GetFallback()) {
      state.SkipWithError("the fallback was not taken or failed");
      break;
    }
    state.SetIterationTime(u / 1000.0);
    fit += t;
    fallback += u;
    ++runs;
  }
  ZelNuvOutput::SetSink(previous);
  array->Release();
  if (runs == 0) return;
  state.counters["fit_ms"] = fit / runs;
  state.counters["fallback_ms"] = fallback / runs;
  state.counters["ratio"] = fallback / fit;
}

}  // namespace

BENCHMARK(BM_Fallback)
    ->Arg(1000)
    ->Arg(2900)
    ->Arg(6000)
    ->ArgName("N")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_ConstraintCheck)
    ->ArgsProduct({{1000, 2900, 6000}, {2, 3}})
    ->ArgNames({"N", "order"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

BENCHMARK_MAIN();
