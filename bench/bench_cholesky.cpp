// Factor + solve of the fitting system of a radial-basis fit (polyharmonic kernel on random
// points, M monomials), measured against LAPACK dpotrf + dpotrs of OpenBLAS and Eigen's LLT on
// the same reduced positive definite matrix, in the same run, on one thread and on all cores.
//
// Run it with OpenBLAS choosing its own kernel for the processor:
//   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/<dir>/bench/bench_cholesky
// The context printed first names the core OpenBLAS chose (openblas_core) and says whether either
// variable was still set.
//
// Counters per size and thread count (times in ms for one factor + solve of three right-hand
// sides, as the solver driver does; neither side's release of its storage is timed):
//   ours         CondPositiveChol2: reduced basis, null-space reduction, Cholesky, substitutions
//   ours_chol    CondPositiveChol with M = 0 on the reduced matrix (the factorization alone), in
//                its default layout (blocked, products through the BLAS, from
//                CondPositiveChol::kBlockedMinimum on)
//   ours_packed  the same factorization forced onto the packed layout and its own kernels (one
//                thread whatever the setting): where they win, the blocked layout starts later
//   lapack       dpotrf + dpotrs on a full column-major copy of the reduced matrix (the anchor;
//                the copy, which first touches its pages, is made before the timer starts)
//   lapack_fresh context only: the same with the copy into freshly allocated memory timed, as a
//                solver that keeps its input must make one (our factor's storage is allocated
//                and first touched inside our timers); ratio_fresh = ours / lapack_fresh
//   eigen        Eigen::LLT on the same full matrix (one thread; left out at the largest sizes)
//   ratio        ours / lapack, ratio_chol = ours_chol / lapack, ratio_packed likewise
//   peak_*_MB    heap high-water mark of each method above what existed before it (the input
//              saddle-point matrix is the caller's and not counted; OpenBLAS's own buffer pool
//              is not on the heap and not counted either)
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZelBenchOpenBlas.h"
#include "CondPositiveChol.h"
#include "CondPositiveChol2.h"
#include "ZelMathMarshMonomials.h"
#include "ZelMathMatrix.h"
#include "ZelNuvOutput.h"
#include "ZelThreadSettings.h"

#include "ZelBenchHeap.h"

#if defined(ZEL_HAVE_LAPACK)
extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info);
}
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRightHandSides = 3;

double Milliseconds(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The thread count of both sides: 1, or 0 for every core (the library-wide setting for ours,
// openblas_set_num_threads for LAPACK, which the library leaves as it found it).
void UseThreads(int threads) {
  ZelSetNumberOfThreads(threads);
  const int count = threads > 0 ? threads : ZelGetNumberOfCores();
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads")))
    set(count);
}

struct Problem {
  int N = 0;
  int M = 0;
  int n = 0;  // size of the reduced matrix
  std::unique_ptr<ZelMathNxNFullSymMatrix> A;
  std::vector<double> rhs;                           // kRightHandSides x (N + M)
  std::unique_ptr<ZelMathNxNFullSymMatrix> reduced;  // packed
  Eigen::MatrixXd reducedDense;
  Eigen::MatrixXd reducedRhs;
};

// Monomials x^a y^b z^c of degree < order, a outermost, c fastest.
std::vector<double> Monomials(const Eigen::Vector3d& p, int order) {
  std::vector<double> values;
  ZelMathMarshForEachMonomial(order, [&](int a, int b, int c, int) {
    values.push_back(std::pow(p.x(), a) * std::pow(p.y(), b) * std::pow(p.z(), c));
  });
  return values;
}

// The reduced matrix factored by the inner solver of `solver`, formed like the solver forms it:
// the kernel block restricted to the directions with W' lambda = 0 (W the normalised reduced
// columns), eliminated through the inner solver's pivots.
Eigen::MatrixXd ReducedMatrix(const Problem& p, CondPositiveChol2& solver,
                              const Eigen::MatrixXd& Pm, const Eigen::MatrixXd& Ak) {
  const int K = solver.GetNbKept();
  const ZelMathMxNMatrix& V = *solver.GetBasis();
  Eigen::MatrixXd Vk(p.M, K);
  for (int i = 0; i < p.M; ++i)
    for (int k = 0; k < K; ++k) Vk(i, k) = V.GetCoef(i, k);
  Eigen::MatrixXd W = Pm * Vk;
  W.colwise().normalize();
  const auto* inner = static_cast<const CondPositiveChol*>(solver.GetInnerSolver());
  const int n = p.N - K;
  Eigen::VectorXi piv(K), np(n);
  for (int k = 0; k < K; ++k) piv(k) = inner->GetPivots()[k];
  for (int r = 0; r < n; ++r) np(r) = inner->GetNonPivots()[r];
  Eigen::MatrixXd B = W(piv, Eigen::all);
  Eigen::MatrixXd C = W(np, Eigen::all) * B.inverse();
  Eigen::MatrixXd F = Ak(np, piv);
  Eigen::MatrixXd G = Ak(piv, piv);
  Eigen::MatrixXd L = Ak(np, np);
  L -= C * F.transpose();
  L -= F * C.transpose();
  L += C * G * C.transpose();
  return L;
}

Problem& GetProblem(int N, int M) {
  static std::map<std::pair<int, int>, std::unique_ptr<Problem>> cache;
  auto& slot = cache[{N, M}];
  if (slot) return *slot;
  slot.reset(new Problem);
  Problem& p = *slot;
  p.N = N;
  p.M = M;
  const int order = M == 10 ? 3 : (M == 4 ? 2 : 1);
  std::mt19937_64 engine(20261222u + static_cast<unsigned>(N * 16 + M));
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<Eigen::Vector3d> points(static_cast<std::size_t>(N));
  for (auto& q : points) q = Eigen::Vector3d(uniform(engine), uniform(engine), uniform(engine));
  // The library's built-in polyharmonic kernel: -r for order 2, r^3 for order 3.
  auto kernel = [order](double r) { return order == 3 ? r * r * r : -r; };
  Eigen::MatrixXd Ak(N, N), Pm(N, M);
  p.A.reset(new ZelMathNxNFullSymMatrix(N + M, 0.0));
  double* a = p.A->GetFullMatrixCoef();
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j <= i; ++j) {
      const double v = kernel((points[i] - points[j]).norm());
      Ak(i, j) = Ak(j, i) = v;
      a[static_cast<std::size_t>(i) * (i + 1) / 2 + j] = v;
    }
    const std::vector<double> mono = Monomials(points[i], order);
    for (int k = 0; k < M; ++k) {
      Pm(i, k) = mono[static_cast<std::size_t>(k)];
      a[static_cast<std::size_t>(N + k) * (N + k + 1) / 2 + i] = mono[static_cast<std::size_t>(k)];
    }
  }
  p.rhs.resize(static_cast<std::size_t>(kRightHandSides) * (N + M));
  for (double& v : p.rhs) v = uniform(engine);

  ZelNuvNullSink quiet;
  ZelNuvOutputSink* previous = ZelNuvOutput::SetSink(&quiet);
  CondPositiveChol2 solver(N, M, 2, 0, nullptr);
  solver.Factorize(*p.A, 1e-15, 0.002, nullptr, nullptr, 0);
  ZelNuvOutput::SetSink(previous);
  if (!solver.IsDone()) return p;
  p.reducedDense = ReducedMatrix(p, solver, Pm, Ak);
  p.n = static_cast<int>(p.reducedDense.rows());
  p.reduced.reset(new ZelMathNxNFullSymMatrix(p.n, 0.0));
  double* packed = p.reduced->GetFullMatrixCoef();
  for (int i = 0; i < p.n; ++i)
    for (int j = 0; j <= i; ++j)
      packed[static_cast<std::size_t>(i) * (i + 1) / 2 + j] = p.reducedDense(i, j);
  p.reducedRhs = Eigen::MatrixXd::NullaryExpr(
      p.n, kRightHandSides, [&](Eigen::Index, Eigen::Index) { return uniform(engine); });
  return p;
}

double RunOurs(Problem& p, double& peakMB) {
  std::vector<double> x(p.rhs.size());
  HeapWatch watch;
  const auto start = Clock::now();
  auto solver = std::make_unique<CondPositiveChol2>(p.N, p.M, 2, 0, nullptr);
  solver->SetQuiet(true);
  solver->Factorize(*p.A, 1e-15, 0.002, nullptr, nullptr, 0);
  solver->Solve(p.rhs.data(), x.data(), kRightHandSides);
  benchmark::DoNotOptimize(x.data());
  const double ms = Milliseconds(start);
  solver.reset();
  peakMB = watch.PeakMB();
  return ms;
}

double RunOursCholesky(Problem& p, double& peakMB) {
  std::vector<double> b(p.reducedRhs.data(), p.reducedRhs.data() + p.reducedRhs.size());
  std::vector<double> x(b.size());
  HeapWatch watch;
  const auto start = Clock::now();
  auto solver = std::make_unique<CondPositiveChol>(p.n, 0, *p.reduced, 1e-15, 0.01, nullptr);
  solver->Solve(b.data(), x.data(), kRightHandSides);
  benchmark::DoNotOptimize(x.data());
  const double ms = Milliseconds(start);
  solver.reset();
  peakMB = watch.PeakMB();
  return ms;
}

double RunOursPacked(Problem& p, double& peakMB) {
  const int previous = CondPositiveChol::SetBlockedMinimum(1 << 30);
  const double ms = RunOursCholesky(p, peakMB);
  CondPositiveChol::SetBlockedMinimum(previous);
  return ms;
}

double RunLapack(Problem& p, double& peakMB) {
#if defined(ZEL_HAVE_LAPACK)
  HeapWatch watch;
  std::vector<double> a(p.reducedDense.data(), p.reducedDense.data() + p.reducedDense.size());
  std::vector<double> b(p.reducedRhs.data(), p.reducedRhs.data() + p.reducedRhs.size());
  const int n = p.n;
  const int nrhs = kRightHandSides;
  int info = 0;
  const auto start = Clock::now();  // the copies above are not timed
  dpotrf_("L", &n, a.data(), &n, &info);
  dpotrs_("L", &n, &nrhs, a.data(), &n, b.data(), &n, &info);
  benchmark::DoNotOptimize(b.data());
  const double ms = Milliseconds(start);
  peakMB = watch.PeakMB();
  return info == 0 ? ms : -1.0;
#else
  (void)p;
  peakMB = 0.0;
  return -1.0;
#endif
}

// The anchor with the copy of the input into fresh memory timed.
double RunLapackFresh(Problem& p) {
#if defined(ZEL_HAVE_LAPACK)
  const std::size_t count = static_cast<std::size_t>(p.reducedDense.size());
  std::vector<double> b(p.reducedRhs.data(), p.reducedRhs.data() + p.reducedRhs.size());
  const int n = p.n;
  const int nrhs = kRightHandSides;
  int info = 0;
  const auto start = Clock::now();
  std::unique_ptr<double[]> a(new double[count]);  // left unset: the copy first touches it
  std::copy(p.reducedDense.data(), p.reducedDense.data() + count, a.get());
  dpotrf_("L", &n, a.get(), &n, &info);
  dpotrs_("L", &n, &nrhs, a.get(), &n, b.data(), &n, &info);
  benchmark::DoNotOptimize(b.data());
  const double ms = Milliseconds(start);
  return info == 0 ? ms : -1.0;
#else
  (void)p;
  return -1.0;
#endif
}

double RunEigen(Problem& p, double& peakMB) {
  HeapWatch watch;
  const auto start = Clock::now();
  Eigen::LLT<Eigen::MatrixXd> llt(p.reducedDense);
  Eigen::MatrixXd x = llt.solve(p.reducedRhs);
  benchmark::DoNotOptimize(x.data());
  const double ms = Milliseconds(start);
  peakMB = watch.PeakMB();
  return ms;
}

void BM_FactorSolve(benchmark::State& state) {
  Problem& p = GetProblem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (p.n == 0) {
    state.SkipWithError("the solver did not factor the system");
    return;
  }
  const int threads = static_cast<int>(state.range(2));
  const bool withEigen = p.n <= 3000;
  const bool withPacked = p.n <= 6000;
  UseThreads(threads);
  double ours = 0, oursChol = 0, oursPacked = 0, lapack = 0, lapackFresh = 0, eigen = 0;
  double peakOurs = 0, peakChol = 0, peakPacked = 0, peakLapack = 0, peakEigen = 0;
  int runs = 0;
  for (auto _ : state) {
    const double t = RunOurs(p, peakOurs);
    state.SetIterationTime(t / 1000.0);
    ours += t;
    oursChol += RunOursCholesky(p, peakChol);
    if (withPacked) oursPacked += RunOursPacked(p, peakPacked);
    lapack += RunLapack(p, peakLapack);
    lapackFresh += RunLapackFresh(p);
    if (withEigen) eigen += RunEigen(p, peakEigen);
    ++runs;
  }
  UseThreads(-1);
  state.counters["threads"] = threads > 0 ? threads : ZelGetNumberOfCores();
  state.counters["n_reduced"] = p.n;
  state.counters["ours_ms"] = ours / runs;
  state.counters["ours_chol_ms"] = oursChol / runs;
  if (withPacked) state.counters["ours_packed_ms"] = oursPacked / runs;
  state.counters["lapack_ms"] = lapack / runs;
  state.counters["lapack_fresh_ms"] = lapackFresh / runs;
  if (withEigen) state.counters["eigen_ms"] = eigen / runs;
  if (lapack > 0) {
    state.counters["ratio"] = ours / lapack;
    state.counters["ratio_chol"] = oursChol / lapack;
    if (withPacked) state.counters["ratio_packed"] = oursPacked / lapack;
  }
  if (lapackFresh > 0) state.counters["ratio_fresh"] = ours / lapackFresh;
  state.counters["peak_ours_MB"] = peakOurs;
  state.counters["peak_ours_chol_MB"] = peakChol;
  state.counters["peak_lapack_MB"] = peakLapack;
  if (withEigen) state.counters["peak_eigen_MB"] = peakEigen;
}

// Arguments: N, M, threads (1, or 0 for all cores).
BENCHMARK(BM_FactorSolve)
    ->ArgsProduct({{1000, 2900, 6000}, {4, 10}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_FactorSolve)
    ->ArgsProduct({{12000}, {10}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return ZelBenchOpenBlasMain(argc, argv); }
