// A whole fit through the solver front end (conditioner, assembly, reduced-basis factorisation
// and the solve of the three components) against a plain dense Eigen LU solve of the same
// saddle-point system, in the same run; and the cost of SolveTIAgain (new values, kept
// factorisation) against the full solve.
//
// Problems: N value constraints at random points of the unit cube, a smooth displacement field,
// the built-in polyharmonic kernel of order 2 (-r) or 3 (r^3) with M = 4 or 10 monomials.
//
// Counters per problem (times in ms):
//   fit_ms      SolveTI: conditioner, matrix, factorisation, three solutions, residual, energy
//   again_ms    SolveTIAgain(1) after new values of the same constraints
//   anchor_ms   the saddle-point matrix filled in full (N + M)^2 and solved by Eigen's
//               PartialPivLU for the three right-hand sides
//   ratio       fit_ms / anchor_ms;   again_ratio  again_ms / fit_ms
//   fit_peak_MB heap high-water mark of the fit above what existed before it
//   dense_MB    8 N^2 bytes, the size of one dense N x N matrix of doubles
//   peak_ratio  fit_peak_MB / dense_MB
//   max_diff    largest difference between the two fits' displacements at 200 test points
//   threads     the library-wide thread count of the fit (argument 1, or 0 for every core); the
//               anchor runs on one thread either way
// Run with OpenBLAS choosing its own kernel (the factorization's products run through it):
//   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/<dir>/bench/bench_solver
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <Eigen/Dense>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "ZelBenchOpenBlas.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMonomials.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelNuvOutput.h"
#include "ZelThreadSettings.h"

#include "ZelBenchHeap.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

Eigen::Vector3d Field(const Eigen::Vector3d& p) {
  return {0.3 * std::sin(3 * p.x()) + 0.1 * p.y() * p.z(), 0.2 * std::cos(2 * p.y()) * p.x(),
          0.25 * p.x() * p.x() - 0.1 * p.z()};
}

std::vector<double> Monomials(const Eigen::Vector3d& u, int order) {
  std::vector<double> values;
  ZelMathMarshForEachMonomial(order, [&](int a, int b, int c, int) {
    values.push_back(std::pow(u.x(), a) * std::pow(u.y(), b) * std::pow(u.z(), c));
  });
  return values;
}

struct Problem {
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector3d> tests;
};

Problem MakeProblem(int n) {
  Problem p;
  std::mt19937_64 engine(20261222u + static_cast<unsigned>(n));
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int i = 0; i < n; ++i)
    p.points.emplace_back(uniform(engine), uniform(engine), uniform(engine));
  for (int i = 0; i < 200; ++i)
    p.tests.emplace_back(0.1 + 0.8 * uniform(engine), 0.1 + 0.8 * uniform(engine),
                         0.1 + 0.8 * uniform(engine));
  return p;
}

ZelMathVector ToVector(const Eigen::Vector3d& v) {
  return {v.x(), v.y(), v.z()};
}

// The anchor: the same saddle-point system in the fitted function's normalised coordinates,
// filled in full and solved by LU; returns the coefficients (N + M) x 3.
Eigen::MatrixXd AnchorSolve(const Problem& p, int order, const Eigen::Vector3d& centre,
                            double scale) {
  const int n = static_cast<int>(p.points.size());
  const int m = order * (order + 1) * (order + 2) / 6;
  std::vector<Eigen::Vector3d> u;
  for (const auto& q : p.points) u.push_back((q - centre) * scale);
  Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n + m, n + m);
  Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(n + m, 3);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double r = (u[i] - u[j]).norm();
      K(i, j) = order == 3 ? r * r * r : -r;
    }
    const std::vector<double> mono = Monomials(u[i], order);
    for (int k = 0; k < m; ++k) K(i, n + k) = K(n + k, i) = mono[static_cast<std::size_t>(k)];
    rhs.row(i) = Field(p.points[i]).transpose();
  }
  return K.partialPivLu().solve(rhs);
}

Eigen::Vector3d AnchorEvaluate(const Eigen::MatrixXd& c, const Problem& p, int order,
                               const Eigen::Vector3d& x, const Eigen::Vector3d& centre,
                               double scale) {
  const int n = static_cast<int>(p.points.size());
  const Eigen::Vector3d u = (x - centre) * scale;
  Eigen::Vector3d v = Eigen::Vector3d::Zero();
  for (int i = 0; i < n; ++i) {
    const double r = (u - (p.points[i] - centre) * scale).norm();
    v += c.row(i).transpose() * (order == 3 ? r * r * r : -r);
  }
  const std::vector<double> mono = Monomials(u, order);
  for (std::size_t k = 0; k < mono.size(); ++k)
    v += c.row(n + static_cast<int>(k)).transpose() * mono[k];
  return v;
}

void BM_Fit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int order = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const Problem p = MakeProblem(n);
  ZelNuvNullSink quiet;
  ZelNuvOutputSink* previous = ZelNuvOutput::SetSink(&quiet);

  ZelIMathMarshPPCArray* array = CreateMarshPPCArray(n);
  array->AddRef();
  for (int i = 0; i < n; ++i) {
    const ZelMathVector q = ToVector(p.points[static_cast<std::size_t>(i)]);
    array->SetConstraint(
        i, ZelMathMarshPinpointConstraint(
               q, q + ToVector(Field(p.points[static_cast<std::size_t>(i)])), 0, 0, 0));
  }
  double fit = 0, again = 0, anchor = 0, peak = 0, maxDiff = 0;
  int runs = 0;
  for (auto _ : state) {
    std::unique_ptr<ZelMathMarshSolverPriv> solver(
        static_cast<ZelMathMarshSolverPriv*>(ZelCreateMathMarshBasicSolver(nullptr)));
    solver->SetMute(1);
    solver->SetScaleMaxDim(3.0);  // room for N = 6000
    solver->Load(array);
    ZelSetNumberOfThreads(threads);
    HeapWatch watch;
    auto start = Clock::now();
    const int rc = solver->SolveTI(order, 1e-9);
    const double t = Milliseconds(start);
    peak = watch.PeakMB();
    if (rc != 0) {
      ZelSetNumberOfThreads(-1);
      state.SkipWithError("the fit failed");
      break;
    }
    state.SetIterationTime(t / 1000.0);
    fit += t;

    // New values of the same constraints, solved with the kept factorisation.
    for (int i = 0; i < n; ++i) {
      const ZelMathVector q = ToVector(p.points[static_cast<std::size_t>(i)]);
      array->SetValue(i, q + ToVector(Field(p.points[static_cast<std::size_t>(i)])) * 1.5);
    }
    start = Clock::now();
    solver->SolveTIAgain(1);
    again += Milliseconds(start);
    for (int i = 0; i < n; ++i) {
      const ZelMathVector q = ToVector(p.points[static_cast<std::size_t>(i)]);
      array->SetValue(i, q + ToVector(Field(p.points[static_cast<std::size_t>(i)])));
    }
    solver->SolveTIAgain(1);

    ZelSetNumberOfThreads(-1);
    ZelMathMarshFunctionImp* f = ZelMathMarshFunctionImp::DownCast(solver->GetResult());
    ZelMathVector c;
    f->GetCenter(c);
    const Eigen::Vector3d centre(c.GetX(), c.GetY(), c.GetZ());
    start = Clock::now();
    const Eigen::MatrixXd coefficients = AnchorSolve(p, order, centre, f->GetScale());
    anchor += Milliseconds(start);
    for (const auto& x : p.tests) {
      ZelMathVector v;
      f->Evaluate(ToVector(x), v);
      const Eigen::Vector3d w = AnchorEvaluate(coefficients, p, order, x, centre, f->GetScale());
      maxDiff = std::max(maxDiff,
                         (Eigen::Vector3d(v.GetX(), v.GetY(), v.GetZ()) - w).cwiseAbs().maxCoeff());
    }
    ++runs;
  }
  ZelNuvOutput::SetSink(previous);
  array->Release();
  if (runs == 0) return;
  const double dense = 8.0 * n * static_cast<double>(n) / (1024.0 * 1024.0);
  state.counters["fit_ms"] = fit / runs;
  state.counters["again_ms"] = again / runs;
  state.counters["anchor_ms"] = anchor / runs;
  state.counters["ratio"] = fit / anchor;
  state.counters["again_ratio"] = again / fit;
  state.counters["fit_peak_MB"] = peak;
  state.counters["dense_MB"] = dense;
  state.counters["peak_ratio"] = peak / dense;
  state.counters["max_diff"] = maxDiff;
  state.counters["threads"] = threads > 0 ? threads : ZelGetNumberOfCores();
}

}  // namespace

BENCHMARK(BM_Fit)
    ->ArgsProduct({{1000, 2900, 6000}, {2, 3}, {1, 0}})
    ->ArgNames({"N", "order", "threads"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return ZelBenchOpenBlasMain(argc, argv); }
