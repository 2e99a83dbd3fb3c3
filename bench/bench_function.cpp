// Evaluation of Marsh functions.
//
// 1. Direct evaluation with the built-in polyharmonic kernel (order 2: -rho, order 3: rho^3) of
//    a function of 2900 sources, value and gradient (four derivatives per call), at 100 000
//    points, against a plain loop over contiguous arrays computing the same sums in the same
//    run. Counters: ns_pair (library, per source-point pair), anchor_ns_pair, ratio =
//    library / anchor (goal <= 1.3).
// 2. Box-cache evaluation of a compact function (Wu kernel, 20 000 sources, about 50 sources in
//    each neighbourhood) against the direct sum of the same function. Counters: box_us and
//    direct_us per point, speedup = direct / box (goal >= 20), sources_per_ball.
//
// ZEL_BENCH_FUNCTION_POINTS overrides the number of points of the direct benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "ZelBenchSources.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelNuvOutput.h"
#include "ZelRefPtr.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int DirectPoints() {
  const char* env = std::getenv("ZEL_BENCH_FUNCTION_POINTS");
  return env ? std::atoi(env) : 100000;
}

// Sources, coefficients and points in [-1, 1]^3, as contiguous arrays for the anchor loop.
struct Problem : ZelBenchSources {
  std::vector<ZelMathVector> Points;
};

Problem MakeProblem(int nbSources, int nbPoints, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Problem p;
  ZelBenchDrawSources(engine, u, nbSources, p);
  for (int k = 0; k < nbPoints; ++k) p.Points.emplace_back(u(engine), u(engine), u(engine));
  return p;
}

// A function of the problem's sources (centre 0, scale 1), order m, zero polynomial part.
void Fill(ZelMathMarshFunctionImp& f, const Problem& p, int order) {
  ZelBenchSetSources(f, p, order);
  f.SetScale(1.0);
  f.ForceFunctionOK(true);
}

// The anchor: value and gradient of sum_i C_i s rho^e by hand, e = 1 (s = -1) or e = 3.
template <int Order>
void AnchorEvaluate(const Problem& p, const ZelMathVector& x, double out[12]) {
  double v[3] = {0, 0, 0}, gx[3] = {0, 0, 0}, gy[3] = {0, 0, 0}, gz[3] = {0, 0, 0};
  const int n = static_cast<int>(p.X.size());
  const double px = x.GetX(), py = x.GetY(), pz = x.GetZ();
  for (int i = 0; i < n; ++i) {
    const double dx = px - p.X[i], dy = py - p.Y[i], dz = pz - p.Z[i];
    const double r2 = dx * dx + dy * dy + dz * dz;
    if (r2 < 1e-24) continue;
    const double r = std::sqrt(r2);
    double phi, dphi;  // phi and (1/rho) dphi/drho
    if (Order == 2) {
      phi = -r;
      dphi = -1.0 / r;
    } else {
      phi = r2 * r;
      dphi = 3.0 * r;
    }
    const double c[3] = {p.CX[i], p.CY[i], p.CZ[i]};
    for (int k = 0; k < 3; ++k) {
      v[k] += c[k] * phi;
      gx[k] += c[k] * dphi * dx;
      gy[k] += c[k] * dphi * dy;
      gz[k] += c[k] * dphi * dz;
    }
  }
  for (int k = 0; k < 3; ++k) {
    out[k] = v[k];
    out[3 + k] = gx[k];
    out[6 + k] = gy[k];
    out[9 + k] = gz[k];
  }
}

template <int Order>
void BM_DirectValueAndGradient(benchmark::State& state) {
  const int nbSources = 2900;
  const Problem p = MakeProblem(nbSources, DirectPoints(), 2024);
  const auto f = ZelMakeRef<ZelMathMarshFunctionImp>();
  Fill(*f, p, Order);
  const int dx[4] = {0, 1, 0, 0}, dy[4] = {0, 0, 1, 0}, dz[4] = {0, 0, 0, 1};
  double library = 0.0, anchor = 0.0, check = 0.0, maxDiff = 0.0;
  // The two sides alternate by blocks of points, so that both see the same machine load.
  const std::size_t block = 500;
  for (auto _ : state) {
    for (std::size_t first = 0; first < p.Points.size(); first += block) {
      const std::size_t last = std::min(first + block, p.Points.size());
      const Clock::time_point t0 = Clock::now();
      for (std::size_t k = first; k < last; ++k) {
        ZelMathVector values[4];
        f->EvaluateDerivatives(p.Points[k], 4, dx, dy, dz, values);
        check += values[0].GetX() + values[1].GetY();
        benchmark::DoNotOptimize(values);
      }
      const Clock::time_point t1 = Clock::now();
      for (std::size_t k = first; k < last; ++k) {
        double out[12];
        AnchorEvaluate<Order>(p, p.Points[k], out);
        check -= out[0] + out[6];
        benchmark::DoNotOptimize(out);
      }
      const Clock::time_point t2 = Clock::now();
      library += Seconds(t0, t1);
      anchor += Seconds(t1, t2);
    }
  }
  // The two computed the same sums.
  for (int k = 0; k < 50; ++k) {
    ZelMathVector values[4];
    double out[12];
    f->EvaluateDerivatives(p.Points[k], 4, dx, dy, dz, values);
    AnchorEvaluate<Order>(p, p.Points[k], out);
    for (int d = 0; d < 4; ++d)
      for (int c = 0; c < 3; ++c)
        maxDiff = std::fmax(
            maxDiff, std::fabs(values[d][c] - out[3 * d + c]) / (1.0 + std::fabs(out[3 * d + c])));
  }
  const double pairs = static_cast<double>(nbSources) * p.Points.size() * state.iterations();
  state.counters["ns_pair"] = 1e9 * library / pairs;
  state.counters["anchor_ns_pair"] = 1e9 * anchor / pairs;
  state.counters["ratio"] = library / anchor;
  state.counters["max_rel_diff"] = maxDiff;
  benchmark::DoNotOptimize(check);
}

BENCHMARK_TEMPLATE(BM_DirectValueAndGradient, 2)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_TEMPLATE(BM_DirectValueAndGradient, 3)->Iterations(1)->Unit(benchmark::kSecond);

// Box cache against the direct sum: `level` 9 takes the new (sorted) layout, 8 the old one.
void BM_BoxCache(benchmark::State& state) {
  const int nbSources = 20000;
  const short level = static_cast<short>(state.range(0));
  const Problem p = MakeProblem(nbSources, 4000, 77);
  // About 50 sources inside a ball of radius r: n (4/3) pi r^3 / 8 = 55 in the open, fewer
  // near the faces of the cube.
  const double radius = std::cbrt(55.0 * 8.0 / (nbSources * 4.0 / 3.0 * M_PI));
  const auto boxed = ZelMakeRef<ZelMathMarshFunctionImp>();
  const auto direct = ZelMakeRef<ZelMathMarshFunctionImp>();
  Fill(*boxed, p, 0);
  Fill(*direct, p, 0);
  ZelMathMarshExternFunction* k1 = CreateZelMathMarshWuFunction(3, radius, 2);
  ZelMathMarshExternFunction* k2 = CreateZelMathMarshWuFunction(3, radius, 2);
  boxed->SetExternSolEm(k1);
  direct->SetExternSolEm(k2);
  boxed->SetCodeLevel(level);
  if (!boxed->GetBoxes()) state.SkipWithError("no box cache");
  double box = 0.0, sum = 0.0, check = 0.0, maxDiff = 0.0;
  const int directPoints = 400;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (const ZelMathVector& x : p.Points) {
      ZelMathVector v;
      boxed->Evaluate(x, v);
      check += v.GetX();
    }
    const Clock::time_point t1 = Clock::now();
    for (int k = 0; k < directPoints; ++k) {
      ZelMathVector v;
      direct->Evaluate(p.Points[k], v);
      check -= v.GetX();
    }
    const Clock::time_point t2 = Clock::now();
    box += Seconds(t0, t1) / p.Points.size();
    sum += Seconds(t1, t2) / directPoints;
  }
  long long inside = 0;
  for (int k = 0; k < directPoints; ++k) {
    ZelMathVector a, b;
    boxed->Evaluate(p.Points[k], a);
    direct->Evaluate(p.Points[k], b);
    maxDiff = std::fmax(maxDiff, (a - b).GetNorm() / (1.0 + b.GetNorm()));
    for (int i = 0; i < nbSources; ++i)
      inside +=
          (p.Points[k] - ZelMathVector(p.X[i], p.Y[i], p.Z[i])).GetSquareNorm() < radius * radius;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["box_us"] = 1e6 * box / iterations;
  state.counters["direct_us"] = 1e6 * sum / iterations;
  state.counters["speedup"] = sum / box;
  state.counters["sources_per_ball"] = static_cast<double>(inside) / directPoints;
  state.counters["new_layout"] = boxed->IsNewBoxEvaluation();
  state.counters["max_rel_diff"] = maxDiff;
  benchmark::DoNotOptimize(check);
}

BENCHMARK(BM_BoxCache)->Arg(9)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);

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
