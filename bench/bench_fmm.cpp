// Fast multipole evaluation against the direct sum of the same potential, in the same run.
//
// Sources: n points uniform in the unit cube with random charges that satisfy the moment
// conditions of an order-2 fit (sum q = 0 and sum q s = 0, by subtracting a linear fit of the
// charges); targets uniform in the same cube. The potential is sum q |x - s|^(2 nu - 1); the
// partition is the one the Marsh functions build (expansion order 11, leaves of
// min(1500, max(150, n / 400)) sources) with the tolerance tol = rel * sum |q|; from 4096
// sources on, with nu = 0 or 1, its points inside the sources' cube are served by local
// expansions over an octree (ZelFMMLocalTree) and the near lists of its leaves.
//
// 1. BM_FastVsDirect/n/nu/e (rel = 10^-e): build_s (tree, expansions, radii), fast_us and
//    direct_us (one target; the direct sum, four pairs at a time with AVX2 as the leaves sum
//    theirs, is timed on a subset of the targets), speedup = direct_us / fast_us; scalar_us and
//    speedup_scalar the same against the sum one pair at a time (what the functions' direct
//    evaluation does); err_rel = max |fast - direct| / sum |q| over the subset.
//    build_s is on the library's threads (ZEL_NUM_THREADS=1 for one), the targets on one.
//    A fourth argument, when not 0, sets the leaf size instead of the functions' rule; a fifth,
//    when not 0, puts the targets on the plane z = 0.37 in raster order (a slice picture).
// 2. BM_FastVsDirect with small n: where fast mode starts to pay (speedup > 1).
// 3. BM_InverseDistanceMillion: nu = 0 (1/r), 10^6 sources and 10^6 targets, rel 1e-6, one
//    thread: fast_us per target over all targets (the goal: no more than 20 us).
// 3b. BM_LocalTreeMillion/leaf: the local-expansion evaluator alone at 10^6 sources, its own
//    leaf rule (0, leaves of 64 for 1/r) and leaves of 500 (fewer translations, longer near
//    lists): build, random and raster-order targets.
// 4. BM_MultiEval/T/m: a fitted-style Marsh function in fast mode (order 2, 10^5 sources) at m
//    random points (10^6, the realistic case with about 1 s of work on one thread; and 10^5)
//    through ZelFMMMultiEval with T threads, against T = 1 in the same run (three alternating
//    rounds, the fastest of each kept): efficiency = t1 / (T tT); load1 is the one-minute load
//    average at the end (other processes share the cores: the figure means little above a few);
//    cpu_over_t1 the CPU time of the T-thread run over t1 (the work added by the threads).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "ZelFMMControl.h"
#include "ZelFMMDirectSum.h"
#include "ZelFMMFunctionWorkshop.h"
#include "ZelFMMLocalTree.h"
#include "ZelFMMMultiEval.h"
#include "ZelFMMParticleCollection.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelNuvOutput.h"
#include "ZelRefPtr.h"
#include "ZelThreadSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Sources {
  std::vector<double> X, Y, Z, Q;
  double SumAbs = 0.0;
};

// Charges with sum q = 0 and sum q s = 0: random values minus their least-squares fit by
// a + b.s (the residual of a fit is orthogonal to 1, x, y and z).
Sources MakeSources(int n, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Sources s;
  for (int i = 0; i < n; ++i) {
    s.X.push_back(u(engine));
    s.Y.push_back(u(engine));
    s.Z.push_back(u(engine));
    s.Q.push_back(2.0 * u(engine) - 1.0);
  }
  // Normal equations of the 4-parameter fit, solved by Gauss elimination.
  double A[4][5] = {};
  for (int i = 0; i < n; ++i) {
    const double b[4] = {1.0, s.X[i], s.Y[i], s.Z[i]};
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) A[r][c] += b[r] * b[c];
      A[r][4] += b[r] * s.Q[i];
    }
  }
  for (int k = 0; k < 4; ++k)
    for (int r = k + 1; r < 4; ++r) {
      const double f = A[r][k] / A[k][k];
      for (int c = k; c < 5; ++c) A[r][c] -= f * A[k][c];
    }
  double a[4];
  for (int k = 3; k >= 0; --k) {
    double v = A[k][4];
    for (int c = k + 1; c < 4; ++c) v -= A[k][c] * a[c];
    a[k] = v / A[k][k];
  }
  for (int i = 0; i < n; ++i) {
    s.Q[i] -= a[0] + a[1] * s.X[i] + a[2] * s.Y[i] + a[3] * s.Z[i];
    s.SumAbs += std::fabs(s.Q[i]);
  }
  return s;
}

// m points of the plane z = 0.37 in raster order (a slice picture), 0 < x, y < 1.
std::vector<ZelMathPoint> MakePlaneTargets(int m) {
  const int side = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(m))));
  std::vector<ZelMathPoint> t;
  for (int i = 0; i < m; ++i)
    t.emplace_back(((i % side) + 0.5) / side, ((i / side) % side + 0.5) / side, 0.37);
  return t;
}

std::vector<ZelMathPoint> MakeTargets(int m, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ZelMathPoint> t;
  for (int i = 0; i < m; ++i) t.emplace_back(u(engine), u(engine), u(engine));
  return t;
}

// The anchor at its best: the same vectorised range sum the leaves use, over all sources.
double Direct(const Sources& s, int nu, const ZelMathPoint& x) {
  return ZelFMMRangeSum(s.X.data(), s.Y.data(), s.Z.data(), s.Q.data(), 0,
                        static_cast<int>(s.X.size()), x.GetX(), x.GetY(), x.GetZ(), nu);
}

// The same sum one pair at a time, as the functions' direct evaluation computes it.
double DirectScalar(const Sources& s, int nu, const ZelMathPoint& x) {
  const double px = x.GetX(), py = x.GetY(), pz = x.GetZ();
  double sum = 0.0;
  for (std::size_t i = 0; i < s.X.size(); ++i) {
    const double dx = px - s.X[i], dy = py - s.Y[i], dz = pz - s.Z[i];
    const double r2 = dx * dx + dy * dy + dz * dz;
    if (r2 > 0.0) sum += nu == 0 ? s.Q[i] / std::sqrt(r2) : s.Q[i] * std::sqrt(r2);
  }
  return sum;
}

std::unique_ptr<ZelFMMControl> Build(const Sources& s, int nu, double tol, int leaf = 0) {
  const int n = static_cast<int>(s.X.size());
  auto* c = new ZelFMMParticleCollection(n);
  for (int i = 0; i < n; ++i) c->SetParticle(i, s.X[i], s.Y[i], s.Z[i], s.Q[i]);
  ZelFMMFunctionWorkshop* w = ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(nu, 11);
  if (leaf <= 0) leaf = std::min(1500, std::max(150, n / 400));
  std::unique_ptr<ZelFMMControl> control(
      ZelFMMControl::CreateMultiLevelSpacePartition(c, w, leaf, 0.0, tol, nullptr));
  c->Release();
  w->Release();
  return control;
}

// Silences the partitions' trace lines for the benchmark's lifetime.
struct Quiet {
  ZelNuvNullSink Sink;
  ZelNuvOutputSink* Previous;
  Quiet() : Previous(ZelNuvOutput::SetSink(&Sink)) {}
  ~Quiet() { ZelNuvOutput::SetSink(Previous); }
};

void BM_FastVsDirect(benchmark::State& state) {
  Quiet quiet;
  const int n = static_cast<int>(state.range(0));
  const int nu = static_cast<int>(state.range(1));
  const double rel = std::pow(10.0, -static_cast<double>(state.range(2)));
  // Leaf size: the functions' rule unless a fourth argument gives one.
  const int leaf = state.range(3);
  const Sources s = MakeSources(n, 7);
  // A fifth argument, when not 0, puts the targets on a plane in raster order instead.
  const bool plane = state.range(4) != 0;
  const std::vector<ZelMathPoint> targets = plane ? MakePlaneTargets(4000) : MakeTargets(4000, 11);
  // The direct sum on a subset sized to about 0.3 s.
  const int subset = std::max(4, std::min(4000, static_cast<int>(3e7 / n)));
  double build = 0.0, fast = 0.0, direct = 0.0, scalar = 0.0, worst = 0.0;
  int it = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    std::unique_ptr<ZelFMMControl> control = Build(s, nu, rel * s.SumAbs, leaf);
    const Clock::time_point t1 = Clock::now();
    std::vector<double> values(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) values[i] = control->Evaluate(targets[i]);
    const Clock::time_point t2 = Clock::now();
    for (int i = 0; i < subset; ++i) {
      const double d = Direct(s, nu, targets[i]);
      worst = std::max(worst, std::fabs(d - values[i]));
    }
    const Clock::time_point t3 = Clock::now();
    double sink = 0.0;
    for (int i = 0; i < subset; ++i) sink += DirectScalar(s, nu, targets[i]);
    benchmark::DoNotOptimize(sink);
    const Clock::time_point t4 = Clock::now();
    build += Seconds(t0, t1);
    fast += Seconds(t1, t2) / targets.size();
    direct += Seconds(t2, t3) / subset;
    scalar += Seconds(t3, t4) / subset;
    ++it;
  }
  state.counters["build_s"] = build / it;
  state.counters["fast_us"] = 1e6 * fast / it;
  state.counters["direct_us"] = 1e6 * direct / it;
  state.counters["speedup"] = direct / fast;
  state.counters["scalar_us"] = 1e6 * scalar / it;
  state.counters["speedup_scalar"] = scalar / fast;
  state.counters["err_rel"] = worst / s.SumAbs;
}

void BM_InverseDistanceMillion(benchmark::State& state) {
  Quiet quiet;
  const int n = 1000000;
  const Sources s = MakeSources(n, 7);
  const std::vector<ZelMathPoint> targets = MakeTargets(n, 13);
  double build = 0.0, fast = 0.0, direct = 0.0, worst = 0.0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    std::unique_ptr<ZelFMMControl> control = Build(s, 0, 1e-6 * s.SumAbs);
    const Clock::time_point t1 = Clock::now();
    double sink = 0.0;
    std::vector<double> first(20);
    for (int i = 0; i < n; ++i) {
      const double v = control->Evaluate(targets[i]);
      if (i < 20) first[i] = v;
      sink += v;
    }
    benchmark::DoNotOptimize(sink);
    const Clock::time_point t2 = Clock::now();
    for (int i = 0; i < 20; ++i)
      worst = std::max(worst, std::fabs(Direct(s, 0, targets[i]) - first[i]));
    const Clock::time_point t3 = Clock::now();
    build = Seconds(t0, t1);
    fast = Seconds(t1, t2) / n;
    direct = Seconds(t2, t3) / 20;
  }
  state.counters["build_s"] = build;
  state.counters["fast_us"] = 1e6 * fast;
  state.counters["direct_us"] = 1e6 * direct;
  state.counters["speedup"] = direct / fast;
  state.counters["err_rel"] = worst / s.SumAbs;
}

// The local-expansion evaluator alone over 10^6 sources (nu = 0, rel 1e-6) with leaves of at
// most `leaf` sources (0: its own rule): build, and per target over 10^5 random targets and
// 10^5 targets on a plane in raster order, against the direct sum on 20 of them.
void BM_LocalTreeMillion(benchmark::State& state) {
  const int n = 1000000, m = 100000;
  const int leaf = static_cast<int>(state.range(0));
  static const Sources s = MakeSources(n, 7);
  const std::vector<ZelMathPoint> random = MakeTargets(m, 13), plane = MakePlaneTargets(m);
  double build = 0.0, fastRandom = 0.0, fastPlane = 0.0, direct = 0.0, worst = 0.0;
  for (auto _ : state) {
    ZelFMMLocalTree tree;
    const Clock::time_point t0 = Clock::now();
    tree.Build(s.X.data(), s.Y.data(), s.Z.data(), s.Q.data(), n, 0, 1e-6 * s.SumAbs, 0, leaf);
    const Clock::time_point t1 = Clock::now();
    std::vector<double> values(m);
    for (int i = 0; i < m; ++i) tree.Evaluate(random[i].GetX(), random[i].GetY(), random[i].GetZ(), values[i]);
    const Clock::time_point t2 = Clock::now();
    double sink = 0.0;
    for (int i = 0; i < m; ++i) {
      double v = 0.0;
      tree.Evaluate(plane[i].GetX(), plane[i].GetY(), plane[i].GetZ(), v);
      sink += v;
    }
    benchmark::DoNotOptimize(sink);
    const Clock::time_point t3 = Clock::now();
    for (int i = 0; i < 20; ++i)
      worst = std::max(worst, std::fabs(Direct(s, 0, random[i]) - values[i]));
    const Clock::time_point t4 = Clock::now();
    build = Seconds(t0, t1);
    fastRandom = Seconds(t1, t2) / m;
    fastPlane = Seconds(t2, t3) / m;
    direct = Seconds(t3, t4) / 20;
    state.counters["leaves"] = tree.GetLeafCount();
    state.counters["m2l"] = static_cast<double>(tree.GetM2LCount());
    state.counters["near"] = tree.GetMeanNearSources();
  }
  state.counters["build_s"] = build;
  state.counters["random_us"] = 1e6 * fastRandom;
  state.counters["plane_us"] = 1e6 * fastPlane;
  state.counters["direct_us"] = 1e6 * direct;
  state.counters["speedup_random"] = direct / fastRandom;
  state.counters["speedup_plane"] = direct / fastPlane;
  state.counters["err_rel"] = worst / s.SumAbs;
}

// A Marsh function of order 2 (kernel -r) over the sources, in fast mode.
struct FastFunction {
  ZelRefPtr<ZelMathMarshFunctionImp> Held = ZelMakeRef<ZelMathMarshFunctionImp>();
  ZelMathMarshFunctionImp& F = *Held;
  explicit FastFunction(const Sources& s) {
    const int n = static_cast<int>(s.X.size());
    F.SetOrder(2);
    F.SetKernelExponent(2);
    F.SetNumberOfSources(n);
    F.SetNumberOfCoefficients(n + 4);
    F.ResetPointAndDer();
    F.ResetSolution();
    for (int i = 0; i < n; ++i) {
      F.Points(i) = ZelMathVector(s.X[i], s.Y[i], s.Z[i]);
      F.Solution(i) = ZelMathVector(s.Q[i], 0.0, 0.0);
    }
    for (int j = 0; j < 4; ++j) F.Solution(n + j) = ZelMathVector(0.1 * j, 0.0, 0.0);
    F.SetMute(true);
    F.ForceFunctionOK(true);
    F.SetFastEvalMode(true, 1e-6 * s.SumAbs, nullptr);
  }
};

// User and system time of the whole process.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void BM_MultiEval(benchmark::State& state) {
  Quiet quiet;
  static const Sources s = MakeSources(100000, 7);
  static FastFunction f(s);
  const int T = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  std::vector<ZelMathVector> points;
  for (const ZelMathPoint& p : MakeTargets(m, 17))
    points.emplace_back(p.GetX(), p.GetY(), p.GetZ());
  std::vector<double> values(m);
  // Alternating runs, the fastest of each kept: the machine's other load moves single runs.
  double one = 1e300, many = 1e300, cpuMany = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      ZelFMMMultiEval eval(&f.F, points.data(), values.data(), m);
      eval.SetNumberOfThreads(1);
      const Clock::time_point t0 = Clock::now();
      eval.Run();
      const Clock::time_point t1 = Clock::now();
      const double cpu0 = ProcessCpuSeconds();
      eval.SetNumberOfThreads(T);
      eval.Run();
      const double cpu1 = ProcessCpuSeconds();
      const Clock::time_point t2 = Clock::now();
      one = std::min(one, Seconds(t0, t1));
      many = std::min(many, Seconds(t1, t2));
      cpuMany = std::min(cpuMany, cpu1 - cpu0);
    }
  }
  state.counters["t1_s"] = one;
  state.counters["tT_s"] = many;
  state.counters["efficiency"] = one / (T * many);
  // The CPU time of the T threads against t1: near 1 when the threads do no more work than
  // one thread (the loss is then waiting for a core), above 1 for contention or waiting spins.
  state.counters["cpu_over_t1"] = cpuMany / one;
  double load[1] = {0.0};
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const int n : {10000, 100000, 1000000})
    for (const int nu : {0, 1})
      for (const int e : {6, 9}) b->Args({n, nu, e, 0, 0});
  for (const int n : {1000, 2000, 4000, 8000}) b->Args({n, 1, 6, 0, 0});
  // Leaves smaller than the functions' rule gives at 10^6 sources.
  for (const int leaf : {150, 400}) b->Args({1000000, 0, 6, leaf, 0});
  // Targets on a plane in raster order (a slice): neighbouring targets share their near lists
  // in the caches.
  for (const int n : {100000, 1000000})
    for (const int nu : {0, 1}) b->Args({n, nu, 6, 0, 1});
}

void Threads(benchmark::internal::Benchmark* b) {
  for (const int m : {1000000, 100000}) {
    for (int T = 2; T < ZelGetNumberOfCores(); T *= 2) b->Args({T, m});
    b->Args({ZelGetNumberOfCores(), m});
  }
}

}  // namespace

BENCHMARK(BM_FastVsDirect)->Apply(Sizes)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_InverseDistanceMillion)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LocalTreeMillion)->Arg(0)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MultiEval)->Apply(Threads)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
