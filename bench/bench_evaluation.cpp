// Direct evaluation with the built-in kernel (order 2: phi = -rho), vectorised sums.
//
// 1. BM_VectorisedSums/<n>/<gradient>: a function of n sources at 2000 points (gradient 0: the
//    value; 1: value and gradient, four requests per call; 2: the six second derivatives,
//    without anchor) against a plain loop over contiguous arrays computing the same sums,
//    compiled for the processor of the run with its reductions vectorised
//    (ZelBenchEvaluationAnchor.cpp), and against the library's scalar sums (the switch).
//    Counters: ns_pair (per source-point pair), anchor_ns_pair, ratio = library / anchor (goal
//    <= 1.5), scalar_ratio = scalar / vectorised; the label names the instruction set.
// 2. BM_EvaluatePoints/<threads>: ZelMathMarshEvaluatePoints of 2000 sources at 200 000 points,
//    value and gradient, on `threads` threads (0: every core) against one thread in the same
//    run. Counters: seconds, one_thread_seconds, speedup, efficiency = speedup / threads
//    (goal >= 0.7 on 15 cores).
// 3. BM_CallCost/<n>: values of a function of n = 16 or 64 sources at 200 000 points against
//    the plain loop over the same n: what a call costs beyond its sum. Counters: ns_call,
//    anchor_ns_call, fixed_ns = ns_call - anchor_ns_call.
// 4. BM_KernelSums/<case>: the vectorised sums of the kernel objects, the box cache, symmetric
//    mode and a metric at 2000 points against the scalar sums (the switch) and, where one
//    exists, a plain loop of the same sum compiled for the processor of the run. Cases: 0 Wu
//    (psi_3,2, support 0.6) values, direct sum, 4000 sources (anchor: the kernel's plain loop);
//    1 Wu (support 0.08) value and gradient through the box cache, 50 000 sources; 2 asymptotic
//    kernel values, 2000 sources; 3 piecewise-polynomial element (degree 5, 5 intervals) values,
//    2000 sources; 4 built-in kernel in symmetric mode, values, 2000 sources (anchor: the plain
//    loop over the sources and their mirror images); 5 built-in kernel with a metric, values,
//    2000 sources. Counters: ns_call, scalar_ratio = scalar / vectorised, ratio = library /
//    anchor where there is an anchor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ZelBenchSources.h"
#include "ZelMathMarshEvaluatePoints.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathMarshSimdSums.h"
#include "ZelMathPlane.h"
#include "ZelRefPtr.h"
#include "ZelThreadSettings.h"

void ZelBenchAnchorValue(std::size_t n, const double* x, const double* y, const double* z,
                         const double* cx, const double* cy, const double* cz, const double* p,
                         double* out);
void ZelBenchAnchorValueGradient(std::size_t n, const double* x, const double* y,
                                 const double* z, const double* cx, const double* cy,
                                 const double* cz, const double* p, double* out);
void ZelBenchAnchorWuValue(std::size_t n, const double* x, const double* y, const double* z,
                           const double* cx, const double* cy, const double* cz, const double* p,
                           double radius, int exponent, int degree, const double* c,
                           double* out);

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Problem : ZelBenchSources {
  std::vector<double> Points;  // x, y, z of each point
  ZelRefPtr<ZelMathMarshFunctionImp> Held = ZelMakeRef<ZelMathMarshFunctionImp>();
  ZelMathMarshFunctionImp& F = *Held;
};

// n sources and coefficients in [-1, 1]^3, order 2, centre 0, scale 1, no polynomial part.
void MakeProblem(Problem& p, int n, int nbPoints) {
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  ZelBenchDrawSources(engine, u, n, p);
  for (int k = 0; k < 3 * nbPoints; ++k) p.Points.push_back(u(engine));
  ZelMathMarshFunctionImp& f = p.F;
  ZelBenchSetSources(f, p, 2);
  for (int j = n; j < f.GetNumberOfCoefficients(); ++j) f.Solution(j) = ZelMathVector(0, 0, 0);
  f.SetRadialPartOnly(true);
  f.ForceFunctionOK(true);
}

void BM_VectorisedSums(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool gradient = state.range(1) == 1;
  const bool second = state.range(1) == 2;
  const int nbPoints = 2000;
  Problem p;
  MakeProblem(p, n, nbPoints);
  const int gx[4] = {0, 1, 0, 0}, gy[4] = {0, 0, 1, 0}, gz[4] = {0, 0, 0, 1};
  const int hx[6] = {2, 1, 1, 0, 0, 0}, hy[6] = {0, 1, 0, 2, 1, 0}, hz[6] = {0, 0, 1, 0, 1, 2};
  const int* dx = second ? hx : gx;
  const int* dy = second ? hy : gy;
  const int* dz = second ? hz : gz;
  const int count = second ? 6 : (gradient ? 4 : 1);
  double library = 0.0, anchor = 0.0, scalar = 0.0, check = 0.0;
  for (auto _ : state) {
    ZelMathVector v[6];
    double out[12];
    for (int round = 0; round < 3; ++round) {
      ZelMathMarshSetSimdSums(true);
      const auto t0 = Clock::now();
      for (int k = 0; k < nbPoints; ++k) {
        const double* x = &p.Points[3 * k];
        p.F.EvaluateDerivatives(ZelMathVector(x[0], x[1], x[2]), count, dx, dy, dz, v);
        check += v[0].GetX();
      }
      const auto t1 = Clock::now();
      for (int k = 0; k < nbPoints && !second; ++k) {
        const double* x = &p.Points[3 * k];
        if (gradient)
          ZelBenchAnchorValueGradient(n, p.X.data(), p.Y.data(), p.Z.data(), p.CX.data(),
                                      p.CY.data(), p.CZ.data(), x, out);
        else
          ZelBenchAnchorValue(n, p.X.data(), p.Y.data(), p.Z.data(), p.CX.data(), p.CY.data(),
                              p.CZ.data(), x, out);
        check -= out[0];
      }
      const auto t2 = Clock::now();
      ZelMathMarshSetSimdSums(false);
      for (int k = 0; k < nbPoints; ++k) {
        const double* x = &p.Points[3 * k];
        p.F.EvaluateDerivatives(ZelMathVector(x[0], x[1], x[2]), count, dx, dy, dz, v);
      }
      const auto t3 = Clock::now();
      ZelMathMarshSetSimdSums(true);
      // The best of the rounds of each.
      const double l = Seconds(t0, t1), a = Seconds(t1, t2), s = Seconds(t2, t3);
      library = round == 0 ? l : std::min(library, l);
      anchor = round == 0 ? a : std::min(anchor, a);
      scalar = round == 0 ? s : std::min(scalar, s);
    }
  }
  benchmark::DoNotOptimize(check);
  const double pairs = static_cast<double>(n) * nbPoints;
  state.counters["ns_pair"] = 1e9 * library / pairs;
  if (!second) {
    state.counters["anchor_ns_pair"] = 1e9 * anchor / pairs;
    state.counters["ratio"] = library / anchor;
  }
  state.counters["scalar_ratio"] = scalar / library;
  // Library minus anchor, summed over the points: a check that both compute the same sums.
  if (!second) state.counters["abs_check"] = std::fabs(check) / nbPoints;
  state.SetLabel(ZelMathMarshSimdTargetName());
}
BENCHMARK(BM_VectorisedSums)
    ->ArgsProduct({{1000, 10000}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_EvaluatePoints(benchmark::State& state) {
  const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : ZelGetNumberOfCores();
  const int nbPoints = 200000;
  Problem p;
  MakeProblem(p, 2000, nbPoints);
  const int dx[4] = {0, 1, 0, 0}, dy[4] = {0, 0, 1, 0}, dz[4] = {0, 0, 0, 1};
  std::vector<double> values(12 * static_cast<std::size_t>(nbPoints));
  double many = 0.0, one = 0.0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const auto t0 = Clock::now();
      ZelMathMarshEvaluatePoints(p.F, nbPoints, p.Points.data(), 4, dx, dy, dz, values.data(), 1);
      const auto t1 = Clock::now();
      ZelMathMarshEvaluatePoints(p.F, nbPoints, p.Points.data(), 4, dx, dy, dz, values.data(),
                                 threads);
      const auto t2 = Clock::now();
      one = round == 0 ? Seconds(t0, t1) : std::min(one, Seconds(t0, t1));
      many = round == 0 ? Seconds(t1, t2) : std::min(many, Seconds(t1, t2));
    }
  }
  state.counters["threads"] = threads;
  state.counters["seconds"] = many;
  state.counters["one_thread_seconds"] = one;
  state.counters["speedup"] = one / many;
  state.counters["efficiency"] = one / many / threads;
}
BENCHMARK(BM_EvaluatePoints)->Arg(4)->Arg(8)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CallCost(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int nbPoints = 200000;
  Problem p;
  MakeProblem(p, n, nbPoints);
  ZelMathMarshSetSimdSums(true);
  double library = 0.0, anchor = 0.0, check = 0.0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      ZelMathVector v;
      double out[3];
      const auto t0 = Clock::now();
      for (int k = 0; k < nbPoints; ++k) {
        const double* x = &p.Points[3 * k];
        p.F.Evaluate(ZelMathVector(x[0], x[1], x[2]), v);
        check += v.GetX();
      }
      const auto t1 = Clock::now();
      for (int k = 0; k < nbPoints; ++k) {
        ZelBenchAnchorValue(n, p.X.data(), p.Y.data(), p.Z.data(), p.CX.data(), p.CY.data(),
                            p.CZ.data(), &p.Points[3 * k], out);
        check -= out[0];
      }
      const auto t2 = Clock::now();
      library = round == 0 ? Seconds(t0, t1) : std::min(library, Seconds(t0, t1));
      anchor = round == 0 ? Seconds(t1, t2) : std::min(anchor, Seconds(t1, t2));
    }
  }
  benchmark::DoNotOptimize(check);
  state.counters["ns_call"] = 1e9 * library / nbPoints;
  state.counters["anchor_ns_call"] = 1e9 * anchor / nbPoints;
  state.counters["fixed_ns"] = 1e9 * (library - anchor) / nbPoints;
  state.SetLabel(ZelMathMarshSimdTargetName());
}
BENCHMARK(BM_CallCost)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// difference = A (source - p) with a fixed A.
class BenchMetric : public ZelMathMarshMetric {
 protected:
  int ComputeMetric(const ZelMathPoint& p, const ZelMathPoint& s, ZelMathVector& difference,
                    const Accelerator*, int, bool) override {
    const double x = s.GetX() - p.GetX(), y = s.GetY() - p.GetY(), z = s.GetZ() - p.GetZ();
    difference.SetCoord(1.2 * x, 0.8 * y + 0.1 * z, z + 0.3 * x);
    return 0;
  }
};

// A piecewise-polynomial element of degree 5 on 5 intervals, random pieces.
ZelMathMarshExternFunction* BenchElement() {
  ZelMathMarshExternSolElem* e = CreateZelMathMarshExternSolElemPWP(5, 5, 1);
  double* k = GetKnotsZelMathMarshExternSolElemPWP(e);
  double* c = GetCoefPolZelMathMarshExternSolElemPWP(e);
  double* s = GetShiftPolZelMathMarshExternSolElemPWP(e);
  const double knots[6] = {0.0, 0.3, 0.7, 1.2, 2.0, 4.0};
  std::mt19937_64 engine(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int l = 0; l <= 5; ++l) k[l] = knots[l];
  for (int l = 0; l < 5; ++l) s[l] = knots[l];
  for (int j = 0; j < 30; ++j) c[j] = u(engine);
  return e;
}

void BM_KernelSums(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int n = which == 0 ? 4000 : (which == 1 ? 50000 : 2000);
  const int nbPoints = 2000;
  Problem p;
  MakeProblem(p, n, nbPoints);
  ZelMathMarshFunctionImp& f = p.F;
  // The Wu kernel psi_3,2: (1 - t)^5 (8 + 40 t + 48 t^2 + 25 t^3 + 5 t^4).
  const double wu[5] = {8, 40, 48, 25, 5};
  const double radius = 0.6;
  if (which == 0 || which == 1) {
    if (which == 1) f.SetCodeLevel(9);
    f.SetExternSolEm(CreateZelMathMarshWuFunction(3, which == 0 ? radius : 0.08, 2));
  } else if (which == 2) {
    f.SetExternSolEm(CreateZelMathMarshAsymptoticFunction(1.6));
  } else if (which == 3) {
    f.SetExternSolEm(BenchElement());
  } else if (which == 4) {
    // Sources above the mirror.
    for (int i = 0; i < n; ++i) {
      p.Z[i] = std::fabs(p.Z[i]);
      f.Points(i) = ZelMathVector(p.X[i], p.Y[i], p.Z[i]);
    }
    ZelMathPlane horizontal;
    f.SetSymPlane(&horizontal);
  } else {
    f.SetMetric(new BenchMetric);
  }
  f.GetBoxes();
  // The anchor's sources: for symmetric mode each source and its mirror image (x, y, -z) with
  // the coefficient (cx, cy, -cz).
  ZelBenchSources a = p;
  if (which == 4)
    for (int i = 0; i < n; ++i) {
      a.X.push_back(p.X[i]);
      a.Y.push_back(p.Y[i]);
      a.Z.push_back(-p.Z[i]);
      a.CX.push_back(p.CX[i]);
      a.CY.push_back(p.CY[i]);
      a.CZ.push_back(-p.CZ[i]);
    }
  const bool withAnchor = which == 0 || which == 4;
  const int count = which == 1 ? 4 : 1;
  const int dx[4] = {0, 1, 0, 0}, dy[4] = {0, 0, 1, 0}, dz[4] = {0, 0, 0, 1};
  double library = 0.0, anchor = 0.0, scalar = 0.0, check = 0.0;
  for (auto _ : state) {
    ZelMathVector v[4];
    double out[3];
    for (int round = 0; round < 3; ++round) {
      ZelMathMarshSetSimdSums(true);
      const auto t0 = Clock::now();
      for (int k = 0; k < nbPoints; ++k) {
        const double* x = &p.Points[3 * k];
        f.EvaluateDerivatives(ZelMathVector(x[0], x[1], x[2]), count, dx, dy, dz, v);
        check += v[0].GetX();
      }
      const auto t1 = Clock::now();
      for (int k = 0; k < nbPoints && withAnchor; ++k) {
        const double* x = &p.Points[3 * k];
        if (which == 0)
          ZelBenchAnchorWuValue(n, a.X.data(), a.Y.data(), a.Z.data(), a.CX.data(), a.CY.data(),
                                a.CZ.data(), x, radius, 5, 4, wu, out);
        else
          ZelBenchAnchorValue(a.X.size(), a.X.data(), a.Y.data(), a.Z.data(), a.CX.data(),
                              a.CY.data(), a.CZ.data(), x, out);
        check -= out[0];
      }
      const auto t2 = Clock::now();
      ZelMathMarshSetSimdSums(false);
      for (int k = 0; k < nbPoints; ++k) {
        const double* x = &p.Points[3 * k];
        f.EvaluateDerivatives(ZelMathVector(x[0], x[1], x[2]), count, dx, dy, dz, v);
      }
      const auto t3 = Clock::now();
      ZelMathMarshSetSimdSums(true);
      const double l = Seconds(t0, t1), an = Seconds(t1, t2), sc = Seconds(t2, t3);
      library = round == 0 ? l : std::min(library, l);
      anchor = round == 0 ? an : std::min(anchor, an);
      scalar = round == 0 ? sc : std::min(scalar, sc);
    }
  }
  benchmark::DoNotOptimize(check);
  state.counters["ns_call"] = 1e9 * library / nbPoints;
  state.counters["scalar_ratio"] = scalar / library;
  if (withAnchor) {
    state.counters["ratio"] = library / anchor;
    // Library minus anchor, summed over the points: both compute the same sums.
    state.counters["abs_check"] = std::fabs(check) / nbPoints;
  }
  static const char* const kNames[] = {"wu_direct",    "wu_boxes_gradient", "asymptotic",
                                       "element",      "builtin_symmetric", "builtin_metric"};
  state.SetLabel(std::string(kNames[which]) + " " + ZelMathMarshSimdTargetName());
}
BENCHMARK(BM_KernelSums)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
