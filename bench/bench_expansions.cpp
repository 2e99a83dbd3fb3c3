// Polyharmonic multipole expansions against the direct sum over the same sources.
//
// 1. BM_Expansion/p/nu: 2000 sources of random charges in the unit ball. Adding every source
//    to a symmetric outer expansion of order p, then evaluating it at 2000 points at distance
//    3, against the direct sum sum q |x - s|^(2 nu - 1) at the same points (a plain loop over
//    contiguous arrays, the kernel written out for each nu). Counters: add_ns (one source),
//    eval_ns (one evaluation), direct_ns_pair (one source-point pair of the direct sum),
//    break_even = eval_ns / direct_ns_pair (the number of sources above which evaluating an
//    expansion is cheaper than the direct sum over its sources), max_rel_err at distance 3.
// 2. BM_Translation/p/nu: one outer-to-outer translation of a child expansion into its parent,
//    translate_us, and translate_pairs = its cost in source-point pairs of the direct sum.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "ZelFMMPolyHarmonicsExpansion.h"
#include "ZelFMMPolyHarmonicsSymWorkshop.h"
#include "ZelNuvOutput.h"
#include "ZelSphericalHarmonics.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Problem {
  std::vector<double> X, Y, Z, Q;
  std::vector<ZelMathPoint> Points;
};

Problem MakeProblem(int nbSources, int nbPoints, double distance, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Problem p;
  while (static_cast<int>(p.X.size()) < nbSources) {
    const double x = u(engine), y = u(engine), z = u(engine);
    if (x * x + y * y + z * z > 1.0) continue;
    p.X.push_back(x);
    p.Y.push_back(y);
    p.Z.push_back(z);
    p.Q.push_back(u(engine));
  }
  while (static_cast<int>(p.Points.size()) < nbPoints) {
    const double x = u(engine), y = u(engine), z = u(engine);
    const double r = std::sqrt(x * x + y * y + z * z);
    if (r > 1.0 || r < 0.1) continue;
    p.Points.emplace_back(distance * x / r, distance * y / r, distance * z / r);
  }
  return p;
}

template <int Nu>
double DirectSum(const Problem& p, const ZelMathPoint& x) {
  const double px = x.GetX(), py = x.GetY(), pz = x.GetZ();
  double sum = 0.0;
  const std::size_t n = p.X.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = px - p.X[i], dy = py - p.Y[i], dz = pz - p.Z[i];
    const double r2 = dx * dx + dy * dy + dz * dz;
    const double r = std::sqrt(r2);
    if (Nu == 0) sum += p.Q[i] / r;
    if (Nu == 1) sum += p.Q[i] * r;
    if (Nu == 2) sum += p.Q[i] * r * r2;
  }
  return sum;
}

double Direct(int nu, const Problem& p, const ZelMathPoint& x) {
  return nu == 0 ? DirectSum<0>(p, x) : nu == 1 ? DirectSum<1>(p, x) : DirectSum<2>(p, x);
}

void BM_Expansion(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  const int nu = static_cast<int>(state.range(1));
  const Problem prob = MakeProblem(2000, 2000, 3.0, 17);
  ZelSphericalHarmonics* h = new ZelSphericalHarmonics(40);
  ZelAbstractExpansion* e = ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(2, nu, p, h);
  double add = 0.0, eval = 0.0, direct = 0.0, check = 0.0;
  const int directPoints = 200;
  for (auto _ : state) {
    e->ChangeOrder(p);
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < prob.X.size(); ++i)
      e->AddSourceContribution(prob.X[i], prob.Y[i], prob.Z[i], prob.Q[i]);
    add += Seconds(t0, Clock::now()) / prob.X.size();
    // Alternating blocks, so that both sides see the same load and clock.
    double evalTime = 0.0, directTime = 0.0;
    for (int block = 0; block < 10; ++block) {
      const Clock::time_point t1 = Clock::now();
      for (int k = 200 * block; k < 200 * (block + 1); ++k) check += e->Evaluate(prob.Points[k]);
      const Clock::time_point t2 = Clock::now();
      for (int k = 20 * block; k < 20 * (block + 1); ++k) check -= Direct(nu, prob, prob.Points[k]);
      const Clock::time_point t3 = Clock::now();
      evalTime += Seconds(t1, t2);
      directTime += Seconds(t2, t3);
    }
    eval += evalTime / prob.Points.size();
    direct += directTime / (static_cast<double>(directPoints) * prob.X.size());
  }
  double worst = 0.0, scale = 0.0;
  for (int k = 0; k < directPoints; ++k) {
    const double d = Direct(nu, prob, prob.Points[k]);
    worst = std::fmax(worst, std::fabs(e->Evaluate(prob.Points[k]) - d));
    scale = std::fmax(scale, std::fabs(d));
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["add_ns"] = 1e9 * add / it;
  state.counters["eval_ns"] = 1e9 * eval / it;
  state.counters["direct_ns_pair"] = 1e9 * direct / it;
  state.counters["break_even"] = eval / direct;
  state.counters["max_rel_err"] = worst / scale;
  benchmark::DoNotOptimize(check);
  delete e;
  h->Release();
}

void BM_Translation(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  const int nu = static_cast<int>(state.range(1));
  const Problem prob = MakeProblem(200, 50, 3.0, 23);
  ZelFMMFunctionWorkshop* w = ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(nu, p);
  ZelAbstractExpansion* child = w->ResetExtFunction(nullptr);
  ZelAbstractExpansion* parent = w->ResetExtFunction(nullptr);
  child->SetOrigin(0.0, 0.0, 0.0);
  parent->SetOrigin(-0.7, 0.5, -0.4);
  for (std::size_t i = 0; i < prob.X.size(); ++i)
    child->AddSourceContribution(0.3 * prob.X[i], 0.3 * prob.Y[i], 0.3 * prob.Z[i], prob.Q[i]);
  double translate = 0.0, direct = 0.0, check = 0.0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < 20; ++k) w->TranslateOuterToOuter(child, parent);
    const Clock::time_point t1 = Clock::now();
    for (const ZelMathPoint& x : prob.Points) check += Direct(nu, prob, x);
    const Clock::time_point t2 = Clock::now();
    translate += Seconds(t0, t1) / 20;
    direct += Seconds(t1, t2) / (static_cast<double>(prob.Points.size()) * prob.X.size());
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["translate_us"] = 1e6 * translate / it;
  state.counters["translate_pairs"] = translate / direct;
  benchmark::DoNotOptimize(check);
  delete child;
  delete parent;
  w->Release();
}

void Orders(benchmark::internal::Benchmark* b) {
  for (int nu = 0; nu <= 2; ++nu)
    for (int p : {5, 8, 11, 15}) b->Args({p, nu});
}

BENCHMARK(BM_Expansion)->Apply(Orders)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Translation)->Apply(Orders)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ZelNuvNullSink quiet;
  ZelNuvOutput::SetSink(&quiet);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ZelNuvOutput::SetSink(nullptr);
  return 0;
}
