// The partition-of-unity covering: building the k-d tree covering and the axis-aligned
// geometry over n uniform points (overlapping rate 0.1, no cap on the overlap), and the
// sub-problem query whichSubProblemsId against a brute-force scan of every leaf box in the same
// run.
//
// Counters:
//  - BM_PUMCovering, BM_PUMGeometry: us_per_1000_points, the build time per thousand points;
//  - BM_PUMBuildScaling: build_1e5_s and build_1e6_s, the build times of the covering for 10^5
//    and 10^6 points, exponent = log(t6/t5)/log(10) against nlogn_exponent, the exponent an
//    n log n growth gives over that range (1.079);
//  - BM_PUMQuery: tree_ns and scan_ns, nanoseconds per query of the geometry and of the scan
//    of the leaves (the anchor), and speedup = scan_ns / tree_ns; the answers are checked equal.
//
// Arguments: {n, m}.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ZelNuvOutput.h"
#include "ZelPUMKdTree.h"
#include "ZelPUMKdTreeGeometry.h"
#include "ZelPUMMarshGeometry.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 0.1;
constexpr int kQueries = 100000;
const ZelMathBox kUnit(0.0, 1.0, 0.0, 1.0, 0.0, 1.0);

void Quiet() {
  static ZelNuvNullSink sink;
  ZelNuvOutput::SetSink(&sink);
}

std::vector<ZelMathPoint> Points(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<ZelMathPoint> points;
  points.reserve(n);
  for (int i = 0; i < n; ++i) points.emplace_back(unit(rng), unit(rng), unit(rng));
  return points;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PUMCovering(benchmark::State& state) {
  Quiet();
  const int n = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const std::vector<ZelMathPoint> points = Points(n, 1);
  std::size_t leaves = 0;
  for (auto _ : state) {
    const ZelPUMKdTree tree(m, kRate, points, kUnit, DBL_MAX);
    leaves = tree.GetLeaves().size();
    benchmark::DoNotOptimize(tree.GetRoot());
  }
  state.counters["leaves"] = static_cast<double>(leaves);
  state.counters["us_per_1000_points"] = benchmark::Counter(
      1e9 / n * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PUMGeometry(benchmark::State& state) {
  Quiet();
  const int n = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const std::vector<ZelMathPoint> points = Points(n, 1);
  for (auto _ : state) {
    ZelPUMMarshGeometry* g = CreateZelPUMMarshGeometry(m, kRate, points, kUnit, true, 3, DBL_MAX);
    benchmark::DoNotOptimize(g);
    g->Release();
  }
  state.counters["us_per_1000_points"] = benchmark::Counter(
      1e9 / n * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PUMBuildScaling(benchmark::State& state) {
  Quiet();
  const int m = static_cast<int>(state.range(0));
  const std::vector<ZelMathPoint> small = Points(100000, 2), large = Points(1000000, 3);
  double t5 = 0, t6 = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    { const ZelPUMKdTree tree(m, kRate, small, kUnit, DBL_MAX); }
    t5 += Seconds(start);
    start = Clock::now();
    { const ZelPUMKdTree tree(m, kRate, large, kUnit, DBL_MAX); }
    t6 += Seconds(start);
  }
  state.counters["build_1e5_s"] = t5 / state.iterations();
  state.counters["build_1e6_s"] = t6 / state.iterations();
  state.counters["exponent"] = std::log10(t6 / t5);
  state.counters["nlogn_exponent"] = 1.0 + std::log10(std::log(1e6) / std::log(1e5));
}

void BM_PUMQuery(benchmark::State& state) {
  Quiet();
  const int n = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  ZelPUMMarshGeometry* g =
      CreateZelPUMMarshGeometry(m, kRate, Points(n, 1), kUnit, false, 3, DBL_MAX);
  const auto* geometry = dynamic_cast<const ZelPUMKdTreeGeometry*>(g);
  std::vector<std::pair<int, ZelMathBox>> leaves;
  for (const auto& leaf : geometry->GetTree().GetLeaves()) leaves.emplace_back(leaf);
  const std::vector<ZelMathPoint> queries = Points(kQueries, 4);
  double tree = 0, scan = 0;
  long long found = 0;
  bool same = true;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::vector<std::vector<int>> answers(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q)
      answers[q] = g->whichSubProblemsId(queries[q].AsVector());
    tree += Seconds(start);
    start = Clock::now();
    std::vector<int> ids;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      ids.clear();
      for (const auto& leaf : leaves)
        if (leaf.second.IsContaining(queries[q], 0.0)) ids.push_back(leaf.first);
      found += static_cast<long long>(ids.size());
      std::vector<int> sorted = answers[q];
      std::sort(sorted.begin(), sorted.end());
      same = same && sorted == ids;
    }
    scan += Seconds(start);
  }
  g->Release();
  if (!same) state.SkipWithError("the query and the scan disagree");
  const double per = 1e9 / (static_cast<double>(state.iterations()) * kQueries);
  state.counters["leaves"] = static_cast<double>(leaves.size());
  state.counters["ids_per_query"] = static_cast<double>(found) / (state.iterations() * kQueries);
  state.counters["tree_ns"] = tree * per;
  state.counters["scan_ns"] = scan * per;
  state.counters["speedup"] = scan / tree;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {100000, 1000000})
    for (int m : {1000, 3000}) b->Args({n, m});
}

}  // namespace

BENCHMARK(BM_PUMCovering)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PUMGeometry)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PUMBuildScaling)->Arg(1000)->Arg(3000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PUMQuery)->Apply(Sizes)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
