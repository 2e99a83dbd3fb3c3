// The k-d tree against nanoflann on the same points in the same run: build time, throughput of
// 10-nearest-neighbour queries and of radius queries (counts and full answers), on uniform and
// clustered point sets, for the plain and the rearranged tree.
//
// Counters: zel_s and anchor_s are the seconds per iteration of each side; for the build,
// build_ratio = zel / anchor (lower is better); for queries, qps_ratio = zel queries per second
// / anchor queries per second (higher is better).
//
// Like with like: where ours counts (r_count), nanoflann counts too, through a result set that
// only counts (no vector of matches); where ours returns the matches, nanoflann fills its
// vector. Copies of the points: the plain tree and nanoflann both read the caller's array (each
// keeps its own index array); the rearranged tree keeps one copy of the points in tree order,
// made during its build (and timed with it). Counters zel_point_copies and
// anchor_point_copies (0 or 1) say so on every line.
//
// Arguments: {point set (0 uniform, 1 clustered), rearranged (0 or 1)}. ZEL_BENCH_KDTREE_N sets
// the number of points (default 1000000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ZelK3DTree.h"

#ifdef ZEL_HAVE_NANOFLANN
#include <nanoflann.hpp>
#endif

namespace {

using PointArray = ZelK3DTree::PointArray;
using Clock = std::chrono::steady_clock;

constexpr int kNearest = 10;
constexpr int kQueries = 100000;
constexpr int kRadiusQueries = 20000;
constexpr int kBlock = 2000;  // queries per timed block

int PointCount() {
  const char* env = std::getenv("ZEL_BENCH_KDTREE_N");
  const int n = env ? std::atoi(env) : 1000000;
  return n > 0 ? n : 1000000;
}

// Uniform in the unit cube, or 1000 Gaussian clusters of widely varying spread.
PointArray MakePoints(int kind, int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  PointArray pts(n);
  if (kind == 0) {
    for (auto& p : pts) p = {unit(rng), unit(rng), unit(rng)};
    return pts;
  }
  const int clusters = 1000;
  std::vector<std::array<double, 4>> centres(clusters);
  for (auto& c : centres) c = {unit(rng), unit(rng), unit(rng), 0.001 + 0.02 * unit(rng)};
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, clusters - 1);
  for (auto& p : pts) {
    const auto& c = centres[pick(rng)];
    p = {c[0] + c[3] * normal(rng), c[1] + c[3] * normal(rng), c[2] + c[3] * normal(rng)};
  }
  return pts;
}

// Queries near the points: a random point moved by a small random offset.
PointArray MakeQueries(const PointArray& pts, int count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, pts.size() - 1);
  std::uniform_real_distribution<double> jitter(-0.005, 0.005);
  PointArray q(count);
  for (auto& p : q) {
    const auto& s = pts[pick(rng)];
    p = {s[0] + jitter(rng), s[1] + jitter(rng), s[2] + jitter(rng)};
  }
  return q;
}

const PointArray& Points(int kind) {
  static std::map<int, PointArray> cache;
  auto it = cache.find(kind);
  if (it == cache.end()) it = cache.emplace(kind, MakePoints(kind, PointCount(), 17 + kind)).first;
  return it->second;
}

const PointArray& Queries(int kind) {
  static std::map<int, PointArray> cache;
  auto it = cache.find(kind);
  if (it == cache.end()) it = cache.emplace(kind, MakeQueries(Points(kind), kQueries, 99)).first;
  return it->second;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The tree is built once per argument set; the "rearranging" line is written then only.
const ZelK3DTree& Tree(int kind, bool rearranged) {
  static std::map<int, std::unique_ptr<ZelK3DTree>> cache;
  const int key = 2 * kind + (rearranged ? 1 : 0);
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache.emplace(key, std::make_unique<ZelK3DTree>(Points(kind), rearranged)).first;
  }
  return *it->second;
}

// Squared radius holding about `expected` points of the uniform set (the same radius is used
// on the clustered set, where counts vary much more).
double Radius2(double expected) {
  const double r = std::cbrt(expected / (PointCount() * 4.0 / 3.0 * M_PI));
  return r * r;
}

#ifdef ZEL_HAVE_NANOFLANN
struct Cloud {
  const PointArray& pts;
  std::size_t kdtree_get_point_count() const { return pts.size(); }
  double kdtree_get_pt(std::size_t idx, std::size_t dim) const { return pts[idx][dim]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};
// Counts the points within the radius (strictly, as nanoflann's own radius result set) and keeps
// nothing else.
struct CountingResultSet {
  using DistanceType = double;
  using IndexType = std::uint32_t;
  double radius;
  std::size_t count = 0;
  void init() { count = 0; }
  std::size_t size() const { return count; }
  bool full() const { return true; }
  bool addPoint(double dist, std::uint32_t) {
    if (dist < radius) ++count;
    return true;
  }
  double worstDist() const { return radius; }
};

using NanoTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>,
                                                     Cloud, 3, std::uint32_t>;

// Same bucket size as ours: leaves of at most 13 points.
const nanoflann::KDTreeSingleIndexAdaptorParams kNanoParams(13);

NanoTree& Nano(int kind) {
  static std::map<int, std::unique_ptr<Cloud>> clouds;
  static std::map<int, std::unique_ptr<NanoTree>> trees;
  auto it = trees.find(kind);
  if (it == trees.end()) {
    clouds[kind] = std::make_unique<Cloud>(Cloud{Points(kind)});
    it = trees.emplace(kind, std::make_unique<NanoTree>(3, *clouds[kind], kNanoParams)).first;
  }
  return *it->second;
}
#endif

void SetLabel(benchmark::State& state) {
  state.SetLabel(std::string(state.range(0) ? "clustered" : "uniform") +
                 (state.range(1) ? "/rearranged" : "/plain") +
                 " N=" + std::to_string(PointCount()));
}

void Report(benchmark::State& state, double zel, double anchor, bool throughput) {
  const double n = static_cast<double>(state.iterations());
  state.counters["zel_point_copies"] = state.range(1) != 0 ? 1 : 0;
  state.counters["anchor_point_copies"] = 0;
  state.counters["zel_s"] = zel / n;
  state.counters["anchor_s"] = anchor / n;
  if (anchor > 0.0) {
    if (throughput) {
      state.counters["qps_ratio"] = anchor / zel;
    } else {
      state.counters["build_ratio"] = zel / anchor;
    }
  }
}

void BM_KdTreeBuild(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool rearranged = state.range(1) != 0;
  const PointArray& pts = Points(kind);
  double zel = 0.0;
  double anchor = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      ZelK3DTree tree(pts, rearranged);
      benchmark::DoNotOptimize(tree.GetRoot());
    }
    auto t1 = Clock::now();
    zel += Seconds(t0, t1);
#ifdef ZEL_HAVE_NANOFLANN
    {
      Cloud cloud{pts};
      auto t2 = Clock::now();
      NanoTree tree(3, cloud, kNanoParams);
      benchmark::DoNotOptimize(&tree);
      auto t3 = Clock::now();
      anchor += Seconds(t2, t3);
    }
#endif
    state.SetIterationTime(Seconds(t0, t1));
  }
  Report(state, zel, anchor, false);
  SetLabel(state);
}

void BM_KdTreeNearest10(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const ZelK3DTree& tree = Tree(kind, state.range(1) != 0);
  const PointArray& queries = Queries(kind);
#ifdef ZEL_HAVE_NANOFLANN
  NanoTree& nano = Nano(kind);
#endif
  ZelK3DTreeResultVector result;
  std::vector<double> qv(3);
  double zel = 0.0;
  double anchor = 0.0;
  double zelSum = 0.0;
  double anchorSum = 0.0;
  for (auto _ : state) {
    zelSum = anchorSum = 0.0;
    double iteration = 0.0;
    // Blocks of queries alternate between the two sides, so that a change of machine load
    // weighs on both alike.
    for (std::size_t b = 0; b < queries.size(); b += kBlock) {
      const std::size_t e = std::min(queries.size(), b + kBlock);
      auto t0 = Clock::now();
      for (std::size_t i = b; i < e; ++i) {
        qv[0] = queries[i][0];
        qv[1] = queries[i][1];
        qv[2] = queries[i][2];
        tree.n_nearest(qv, kNearest, result);
        zelSum += result.max_value();
      }
      auto t1 = Clock::now();
      iteration += Seconds(t0, t1);
#ifdef ZEL_HAVE_NANOFLANN
      std::uint32_t idx[kNearest];
      double dist[kNearest];
      auto t2 = Clock::now();
      for (std::size_t i = b; i < e; ++i) {
        nano.knnSearch(queries[i].data(), kNearest, idx, dist);
        anchorSum += dist[kNearest - 1];
      }
      auto t3 = Clock::now();
      anchor += Seconds(t2, t3);
#endif
    }
    zel += iteration;
    state.SetIterationTime(iteration);
  }
#ifdef ZEL_HAVE_NANOFLANN
  // Both sides find the same 10th distances.
  if (std::fabs(zelSum - anchorSum) > 1e-9 * std::fabs(anchorSum)) {
    state.SkipWithError("the 10th-neighbour distances differ from the anchor's");
  }
#endif
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(queries.size()));
  Report(state, zel, anchor, true);
  SetLabel(state);
}

// Radius queries of about range(2) points (on the uniform set): counts, or full answers.
template <bool Count>
void BM_KdTreeRadius(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const ZelK3DTree& tree = Tree(kind, state.range(1) != 0);
  const PointArray& queries = Queries(kind);
  const double r2 = Radius2(static_cast<double>(state.range(2)));
#ifdef ZEL_HAVE_NANOFLANN
  NanoTree& nano = Nano(kind);
  std::vector<std::pair<std::uint32_t, double>> matches;
  nanoflann::SearchParams unsorted(32, 0.0f, false);
#endif
  ZelK3DTreeResultVector result;
  std::vector<double> qv(3);
  double zel = 0.0;
  double anchor = 0.0;
  std::int64_t zelTotal = 0;
  std::int64_t anchorTotal = 0;
  for (auto _ : state) {
    zelTotal = anchorTotal = 0;
    double iteration = 0.0;
    for (int b = 0; b < kRadiusQueries; b += kBlock) {
      const int e = std::min(kRadiusQueries, b + kBlock);
      auto t0 = Clock::now();
      for (int i = b; i < e; ++i) {
        qv[0] = queries[i][0];
        qv[1] = queries[i][1];
        qv[2] = queries[i][2];
        if (Count) {
          zelTotal += tree.r_count(qv, r2);
        } else {
          tree.r_nearest(qv, r2, result);
          zelTotal += static_cast<std::int64_t>(result.size());
        }
      }
      auto t1 = Clock::now();
      iteration += Seconds(t0, t1);
#ifdef ZEL_HAVE_NANOFLANN
      auto t2 = Clock::now();
      for (int i = b; i < e; ++i) {
        if (Count) {
          CountingResultSet counter{r2};
          nano.findNeighbors(counter, queries[i].data(), unsorted);
          anchorTotal += static_cast<std::int64_t>(counter.count);
        } else {
          anchorTotal += static_cast<std::int64_t>(
              nano.radiusSearch(queries[i].data(), r2, matches, unsorted));
        }
      }
      auto t3 = Clock::now();
      anchor += Seconds(t2, t3);
#endif
    }
    zel += iteration;
    state.SetIterationTime(iteration);
  }
#ifdef ZEL_HAVE_NANOFLANN
  if (zelTotal != anchorTotal) state.SkipWithError("the radius answers differ from the anchor's");
#endif
  state.counters["mean_found"] = static_cast<double>(zelTotal) / kRadiusQueries;
  state.SetItemsProcessed(state.iterations() * kRadiusQueries);
  Report(state, zel, anchor, true);
  SetLabel(state);
}

void SetArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clustered", "rearranged"});
  for (int kind : {0, 1})
    for (int rearranged : {0, 1}) b->Args({kind, rearranged});
}

void SetRadiusArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clustered", "rearranged", "expected"});
  for (int kind : {0, 1})
    for (int rearranged : {0, 1})
      for (int expected : {30, 1000}) b->Args({kind, rearranged, expected});
}

BENCHMARK(BM_KdTreeBuild)->Apply(SetArgs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KdTreeNearest10)->Apply(SetArgs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KdTreeRadius, true)
    ->Name("BM_KdTreeRadiusCount")
    ->Apply(SetRadiusArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KdTreeRadius, false)
    ->Name("BM_KdTreeRadiusNearest")
    ->Apply(SetRadiusArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
