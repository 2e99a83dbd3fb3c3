// Pixellisation: radius queries at the resolution radius and filtering, on 10^6 points of a
// thin slab (the shape of a sampled surface), against a k-d tree radius search on the same
// points in the same run. Counters: queries (or points) per second and the ratio to the anchor.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ZelMarshPixellisation.h"
#include "ZelNuvOutput.h"

#ifdef ZEL_HAVE_NANOFLANN
#include <nanoflann.hpp>
#endif

namespace {

constexpr int kNbPoints = 1000000;
constexpr int kNbQueries = 20000;
// Serves as the pixel resolution, the search radius and the filter distance. The slab holds 10^6
// points in a volume of 0.01, so a ball of this radius (about 3.35e-8) contains about 3.4 points,
// fewer near the faces.
constexpr double kResolution = 0.002;

// The same points in two layouts: points[i] is xyz[3 * i] to xyz[3 * i + 2], so an index found by
// either side means the same point.
struct Data {
  std::vector<ZelMathPoint> points;
  std::vector<double> xyz;
  std::vector<ZelMathPoint> queries;
};

// Built on the first call and shared by every benchmark. Each one calls it before its timed loop,
// so the generation is not measured.
const Data& GetData() {
  static const Data data = [] {
    Data d;
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < kNbPoints; ++i) {
      const ZelMathPoint p(u(g), u(g), 0.01 * u(g));
      d.points.push_back(p);
      d.xyz.insert(d.xyz.end(), {p.GetX(), p.GetY(), p.GetZ()});
    }
    for (int i = 0; i < kNbQueries; ++i) d.queries.push_back(ZelMathPoint(u(g), u(g), 0.01 * u(g)));
    return d;
  }();
  return data;
}

void BM_PixellisationRadiusQueries(benchmark::State& state) {
  const Data& d = GetData();
  ZelMarshPixellisation pix(kResolution, 1e-6);
  int first;
  pix.AddTableOfPointsInPartition(kNbPoints, d.xyz.data(), first);
  pix.ExistePointInPartition(d.queries[0], kResolution);  // the lazy build, outside the timing
  long long found = 0;
  for (auto _ : state) {
    for (const ZelMathPoint& q : d.queries) {
      // The query's state lives in pix: GetIterator starts a query and Next hands out one index
      // per call while it returns 0, so each query is drained before the next starts.
      pix.GetIterator(q, kResolution);
      int index;
      while (pix.Next(index) == 0) ++found;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kNbQueries);
  // The count is per iteration; the library multiplies it by the iterations and divides by the
  // time. At 50 ms per iteration, 20000 queries give 400000 per second.
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(kNbQueries), benchmark::Counter::kIsIterationInvariantRate);
  int nx, ny;
  pix.GetGridSize(nx, ny);
  state.counters["pixels"] = nx * ny;
}
BENCHMARK(BM_PixellisationRadiusQueries)->Unit(benchmark::kMillisecond);

void BM_PixellisationFiltrage(benchmark::State& state) {
  const Data& d = GetData();
  int kept = 0;
  for (auto _ : state) {
    // A new partition for each iteration, so that no run filters against points kept by the
    // previous one; its construction is part of the time.
    ZelMarshPixellisation pix(kResolution, 1e-6);
    unsigned char* mask = nullptr;
    pix.Filtrage(kNbPoints, d.points.data(), kResolution, mask);
    kept = pix.GetSizeOfPartition();
    // The array returned through mask belongs to the caller; without this each iteration would
    // leak one.
    delete[] mask;
  }
  state.counters["kept"] = kept;
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(kNbPoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PixellisationFiltrage)->Unit(benchmark::kMillisecond);

#ifdef ZEL_HAVE_NANOFLANN
// Gives nanoflann access to the packed coordinates without copying them; the vector must outlive
// the tree.
struct Cloud {
  const std::vector<double>* xyz;
  std::size_t kdtree_get_point_count() const { return xyz->size() / 3; }
  double kdtree_get_pt(std::size_t i, std::size_t k) const { return (*xyz)[3 * i + k]; }
  template <class B>
  bool kdtree_get_bbox(B&) const {
    // False makes nanoflann compute the bounding box itself from the points.
    return false;
  }
};
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 3>;

void BM_AnchorKdTreeRadiusQueries(benchmark::State& state) {
  const Data& d = GetData();
  Cloud cloud{&d.xyz};
  Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  std::vector<std::pair<unsigned int, double>> hits;
  // Exact search (eps 0) with unsorted hits, so the anchor pays for no ordering.
  nanoflann::SearchParams params(32, 0.0f, false);
  long long found = 0;
  for (auto _ : state) {
    for (const ZelMathPoint& q : d.queries) {
      const double c[3] = {q.GetX(), q.GetY(), q.GetZ()};
      // The squared radius, as the L2 metric compares squared distances.
      found += static_cast<long long>(tree.radiusSearch(c, kResolution * kResolution, hits, params));
    }
  }
  benchmark::DoNotOptimize(found);
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(kNbQueries), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AnchorKdTreeRadiusQueries)->Unit(benchmark::kMillisecond);

// Filtering with the anchor: greedy minimal-distance filter on a k-d tree of all points
// (queries against the kept ones are emulated with a kept flag per point).
void BM_AnchorKdTreeFilter(benchmark::State& state) {
  const Data& d = GetData();
  Cloud cloud{&d.xyz};
  int kept = 0;
  for (auto _ : state) {
    // Built inside the timed loop, as Filtrage also starts from the bare points.
    Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    std::vector<char> isKept(kNbPoints, 0);
    std::vector<std::pair<unsigned int, double>> hits;
    nanoflann::SearchParams params(32, 0.0f, false);
    kept = 0;
    // Index order decides who stays. With points at 0, 0.0015 and 0.003 on a line, the first is
    // kept, the second dropped, and the third kept because its only close neighbour was dropped.
    for (int i = 0; i < kNbPoints; ++i) {
      tree.radiusSearch(&d.xyz[3 * i], kResolution * kResolution, hits, params);
      bool near = false;
      // Point i finds itself at distance 0, but its flag is still 0, so it does not reject itself.
      // A later duplicate of a kept point is dropped.
      for (const auto& h : hits) near = near || (isKept[h.first] && h.second < kResolution * kResolution);
      if (!near) {
        isKept[i] = 1;
        ++kept;
      }
    }
  }
  state.counters["kept"] = kept;
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(kNbPoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AnchorKdTreeFilter)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  // Declared in main because SetSink takes its address: it has to outlive the benchmark runs.
  ZelNuvNullSink quiet;
  ZelNuvOutput::SetSink(&quiet);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
