// Conditioner: assembly of the kernel block (FillMatrixA, the p^2 / 2 kernel evaluations of the
// packed lower triangle) for 2900 pinpoint constraints of value, with the built-in kernel of
// orders 2 (-rho) and 3 (rho^3) and with a compact Wu kernel, against a plain hand-written loop
// that fills the same packed triangle with the kernel written out (the Wu kernel's radial
// function called directly) in the same run.
//
// Counters: library_ms, anchor_ms (per assembly), ratio = library / anchor, max_diff (largest
// difference between the two triangles, checked outside the timing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelNuvOutput.h"
#include "ZelRefPtr.h"

namespace {

constexpr int kNbConstraints = 2900;
constexpr double kWuRadius = 0.5;  // normalised units

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

enum KernelKind { kBuiltin2 = 0, kBuiltin3 = 1, kWu = 2 };

// One fitting problem: the function, the constraints, the conditioner with its centres written.
struct Problem {
  ZelRefPtr<ZelMathMarshFunctionImp> F;
  ZelIMathMarshPPCArray* Array = nullptr;
  ZelListPtrZelIMathMarshPPCArray PPC;
  ZelListPtrZelIMathMarshLXYZCArray LXYZC;
  ZelListPtrZelIMathMarshLSCArray LSC;
  std::unique_ptr<ZelBasic2MarshCSTConditioner> Cond;
  ZelMathMarshExternFunction* Kernel = nullptr;
  int Dim = 0;

  explicit Problem(KernelKind kind) {
    const int order = kind == kBuiltin2 ? 2 : 3;
    F = ZelMakeRef<ZelMathMarshFunctionImp>(nullptr);
    F->SetOrder(order);
    F->SetKernelExponent(order);
    F->SetCodeLevel(14);
    F->SetMute(true);
    if (kind == kWu) {
      Kernel = CreateZelMathMarshWuFunction(3, kWuRadius, 1);
      Kernel->AddRef();
      F->SetExternSolEm(Kernel);
    }
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Array = CreateMarshPPCArray(kNbConstraints);
    Array->AddRef();
    for (int i = 0; i < kNbConstraints; ++i) {
      const ZelMathVector p(u(g), u(g), u(g));
      Array->SetConstraint(i, ZelMathMarshPinpointConstraint(p, p, 0, 0, 0));
    }
    PPC.Append(Array);
    Cond = std::make_unique<ZelBasic2MarshCSTConditioner>(F.Get(), 1.0, 1e-6, &PPC, &LXYZC, &LSC,
                                                          nullptr, true, nullptr);
    int p, m, centres, unknowns;
    Cond->GetSizes(p, m, centres, unknowns, Dim);
    F->SetNumberOfSources(centres);
    F->SetNumberOfCoefficients(unknowns);
    F->ResetPointAndDer();
    Cond->FillPointsAndDer();
  }
  ~Problem() {
    Cond.reset();
    F.Reset();
    Array->Release();
    if (Kernel) Kernel->Release();
  }
};

// The anchor: the packed lower triangle of the kernel values, written out.
void PlainLoop(const Problem& pb, KernelKind kind, double* packed) {
  const ZelMathVector* u = pb.F->GetSources();
  const int p = pb.Cond->GetNbCookedPPC();
  const double r2max = kWuRadius * kWuRadius;
  for (int i = 0; i < p; ++i) {
    double* row = packed + static_cast<std::size_t>(i) * (i + 1) / 2;
    const double xi = u[i].GetX(), yi = u[i].GetY(), zi = u[i].GetZ();
    for (int j = 0; j <= i; ++j) {
      const double dx = xi - u[j].GetX(), dy = yi - u[j].GetY(), dz = zi - u[j].GetZ();
      const double rho2 = dx * dx + dy * dy + dz * dz;
      double v = 0.0;
      if (kind == kWu) {
        if (rho2 <= r2max) v = pb.Kernel->Evaluate(std::sqrt(rho2), 0);
      } else if (rho2 >= 1e-24) {
        const double rho = std::sqrt(rho2);
        v = kind == kBuiltin2 ? -rho : rho2 * rho;
      }
      row[j] = v;
    }
  }
}

void BM_ConditionerKernelBlock(benchmark::State& state) {
  const KernelKind kind = static_cast<KernelKind>(state.range(0));
  Problem pb(kind);
  ZelMathNxNFullSymMatrix k(pb.Dim, 0.0);
  std::vector<double> anchor(k.GetNbCoefs(), 0.0);
  double library = 0.0, plain = 0.0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    pb.Cond->FillMatrixA(&k, nullptr, 0, 0);
    const Clock::time_point t1 = Clock::now();
    PlainLoop(pb, kind, anchor.data());
    const Clock::time_point t2 = Clock::now();
    benchmark::DoNotOptimize(k.GetFullMatrixCoef());
    benchmark::DoNotOptimize(anchor.data());
    library += Seconds(t0, t1);
    plain += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
  }
  // The two triangles agree.
  const int p = pb.Cond->GetNbCookedPPC();
  double diff = 0.0;
  for (std::size_t q = 0; q < static_cast<std::size_t>(p) * (p + 1) / 2; ++q)
    diff = std::fmax(diff, std::fabs(k.GetFullMatrixCoef()[q] - anchor[q]));
  const double n = static_cast<double>(state.iterations());
  state.counters["constraints"] = p;
  state.counters["library_ms"] = 1e3 * library / n;
  state.counters["anchor_ms"] = 1e3 * plain / n;
  state.counters["ratio"] = library / plain;
  state.counters["max_diff"] = diff;
}
BENCHMARK(BM_ConditionerKernelBlock)
    ->ArgName("kernel")
    ->Arg(kBuiltin2)
    ->Arg(kBuiltin3)
    ->Arg(kWu)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ZelNuvNullSink quiet;
  ZelNuvOutput::SetSink(&quiet);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
