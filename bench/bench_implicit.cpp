// Implicit models of a folded series: n interface points on 10 surfaces z = a sin(k x) + c_i
// over a 100 x 100 square, and m orientations (their true normals).
//
// Counters:
//  - BM_ImplicitFit {n, m}: fit_s, the wall time of the fit (one dense system of about
//    n + 3 m equations, factored on the library-wide thread count); equations.
//  - BM_ImplicitSurfaces {n, m, N}: the 10 surfaces extracted on an N x N x N grid over
//    the data's box on every core (extract_s: sampling and contouring), against the same
//    grid's values evaluated point by point in one thread (the anchor): measured on whole
//    z-slabs of the grid (anchor_slabs of them, at least 2) and scaled to the grid's points,
//    anchor_s; ratio = anchor_s / extract_s; us_per_point of the anchor; triangles; threads.
//
//   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/<dir>/bench/bench_implicit
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZelMathImplicitModel.h"
#include "ZelMathIsoSurface.h"
#include "ZelNuvOutput.h"
#include "ZelThreadSettings.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSurfaces = 10;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Quiet() {
  static ZelNuvNullSink sink;
  ZelNuvOutput::SetSink(&sink);
}

double Height(int s, double x) {
  return 8.0 * std::sin(2.0 * std::acos(-1.0) * x / 100.0) + 5.0 * s;
}

struct Data {
  std::vector<ZelImplicitInterface> Interfaces;
  std::vector<ZelImplicitOrientation> Orientations;
  ZelImplicitSettings Settings;
};

Data Make(int n, int m) {
  Data d;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  for (int s = 0; s < kSurfaces; ++s) d.Settings.Stratigraphy.push_back("s" + std::to_string(s));
  for (int i = 0; i < n; ++i) {
    const int s = i % kSurfaces;
    const double x = u(rng), y = u(rng);
    d.Interfaces.push_back({d.Settings.Stratigraphy[s], ZelMathVector(x, y, Height(s, x))});
  }
  for (int i = 0; i < m; ++i) {
    const int s = i % kSurfaces;
    const double x = u(rng), y = u(rng);
    const double slope =
        8.0 * 2.0 * std::acos(-1.0) / 100.0 * std::cos(2.0 * std::acos(-1.0) * x / 100.0);
    ZelMathVector normal(-slope, 0.0, 1.0);
    d.Orientations.push_back({ZelMathVector(x, y, Height(s, x)), normal / normal.GetNorm()});
  }
  return d;
}

std::unique_ptr<ZelMathImplicitModel> Fit(const Data& d, benchmark::State& state) {
  std::unique_ptr<ZelMathImplicitModel> model;
  std::string reason;
  if (ZelMathImplicitModel::Fit(d.Interfaces, d.Orientations, d.Settings, model, reason) != 0)
    state.SkipWithError(("fit failed: " + reason).c_str());
  return model;
}

void BM_ImplicitFit(benchmark::State& state) {
  Quiet();
  const Data d = Make(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto model = Fit(d, state);
    seconds = Seconds(start);
    benchmark::DoNotOptimize(model.get());
  }
  state.counters["fit_s"] = seconds;
  state.counters["equations"] =
      static_cast<double>(state.range(0) - kSurfaces + 3 * state.range(1) + 1);
  state.counters["threads"] = ZelGetNumberOfThreads();
}

void BM_ImplicitSurfaces(benchmark::State& state) {
  Quiet();
  const Data d = Make(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto model = Fit(d, state);
  if (!model) return;
  double box[6];
  model->GetDataBox(box);
  ZelMathIsoGrid grid;
  for (int a = 0; a < 3; ++a) {
    grid.Bounds[2 * a] = box[2 * a];
    grid.Bounds[2 * a + 1] = box[2 * a + 1];
    grid.Res[a] = static_cast<int>(state.range(2));
  }
  double extract = 0.0;
  long long triangles = 0;
  for (auto _ : state) {
    std::vector<ZelMathTriangleMesh> meshes;
    const auto start = Clock::now();
    if (model->ExtractSurfaces(grid, meshes) != 0) state.SkipWithError("extraction failed");
    extract = Seconds(start);
    triangles = 0;
    for (const ZelMathTriangleMesh& mesh : meshes) triangles += mesh.GetNbTriangles();
  }
  // The anchor: whole z-slabs point by point on this thread, scaled to the grid.
  const int slabs = 2;
  const long long slab = static_cast<long long>(grid.Res[0]) * grid.Res[1];
  double sum = 0.0;
  const auto start = Clock::now();
  for (int k = 0; k < slabs; ++k)
    for (int j = 0; j < grid.Res[1]; ++j)
      for (int i = 0; i < grid.Res[0]; ++i) {
        double v = 0.0;
        model->Evaluate(grid.Point(i, j, (k + 1) * grid.Res[2] / (slabs + 1)), v);
        sum += v;
      }
  benchmark::DoNotOptimize(sum);
  const double perPoint = Seconds(start) / (slabs * slab);
  const double anchor = perPoint * slab * grid.Res[2];
  state.counters["extract_s"] = extract;
  state.counters["anchor_s"] = anchor;
  state.counters["anchor_slabs"] = slabs;
  state.counters["ratio"] = anchor / extract;
  state.counters["us_per_point"] = 1e6 * perPoint;
  state.counters["grid_points"] = static_cast<double>(slab * grid.Res[2]);
  state.counters["triangles"] = static_cast<double>(triangles);
  state.counters["threads"] = ZelGetNumberOfThreads();
}

}  // namespace

BENCHMARK(BM_ImplicitFit)
    ->Args({1000, 100})
    ->Args({10000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ImplicitSurfaces)
    ->Args({1000, 100, 128})
    ->Args({10000, 1000, 128})
    ->Args({10000, 1000, 256})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
