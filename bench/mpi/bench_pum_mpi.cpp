// The partition-of-unity fit spread over the ranks of an MPI job (ZelPUMMarshMPIFitter),
// against the single-process fit of the same constraints with the same number of cores in
// the same run. Run it under mpirun; every rank runs every benchmark (they are collective),
// rank 0 reports:
//
//   mpirun -np K bench_pum_mpi            (ZEL_BENCH_POINTS=1000000, ZEL_BENCH_CORES=cores)
//
// n value constraints of a smooth field at uniform random points of a 4 x 4 x 1 domain, boxes
// of fewer than 1000 points, overlap 0.2, built-in kernel of order 3 (those of bench_pum_fit).
// Each rank solves on C / K threads, where C = ZEL_BENCH_CORES; the anchor is the fit of one
// process on C threads while the other ranks sleep.
//
// Counters:
//  - BM_DistributedFit: fit_s, the wall time of the distributed fit; setup_s (covering,
//    distribution, complement, border constraints on rank 0), boxes_s (the boxes on every
//    rank, with the records back); ranks, threads (per rank); rows_balance and time_balance,
//    the largest rank's rows and solve time over the mean; peak0_MB and peak_other_MB, the
//    peak resident memory of rank 0 and the largest of the other ranks (VmHWM, the process's
//    peak so far: the anchor runs after this benchmark); sent0_MB, what rank 0 sent (the
//    problems); received0_MB, what it received (the records).
//  - BM_SingleProcessAnchor: anchor_s, the single-process fit on C threads (the anchor);
//    efficiency = anchor_s / fit_s of the distributed fit just before; same_bits, 1 when the
//    two PUM functions have the same record byte for byte.
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ZelIMathMarshPPCArray.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelPUMMarshFitter.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshMPIFitter.h"

namespace {

using Clock = std::chrono::steady_clock;

int gRank = 0, gSize = 1, gCores = 1;
long gPoints = 1000000;
double gDistributedSeconds = 0.0;
std::vector<unsigned char> gDistributedRecord;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ZelMathVector Field(const ZelMathVector& p) {
  const double x = p.GetX(), y = p.GetY(), z = p.GetZ();
  return ZelMathVector(0.3 * std::sin(2.0 * x + y) * std::cos(z),
                       0.2 * std::cos(x - 1.5 * y) + 0.1 * z, 0.25 * std::sin(x * y + z));
}

// Rank 0's constraints (the other ranks hold none).
ZelIMathMarshPPCArray* Constraints() {
  static ZelIMathMarshPPCArray* array = [] {
    if (gRank != 0) return static_cast<ZelIMathMarshPPCArray*>(nullptr);
    ZelIMathMarshPPCArray* a = CreateMarshPPCArray(static_cast<int>(gPoints));
    a->AddRef();
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (long i = 0; i < gPoints; ++i) {
      const ZelMathVector p(4 * u(rng), 4 * u(rng), u(rng));
      a->SetConstraint(static_cast<int>(i), ZelMathMarshPinpointConstraint(p, p + Field(p), 0, 0, 0));
    }
    return a;
  }();
  return array;
}

void Configure(ZelPUMFitSettings& s, int threads) {
  s.Order = 3;
  s.MaxPointsPerBox = 1000;
  s.Overlap = 0.2;
  s.Threads = threads;
}

std::vector<unsigned char> Record(const ZelPUMMarshFunction& f) {
  ZelMathMemoryStream stream(1712, false);
  f.Stream(stream);
  return stream.GetBytes();
}

// The other ranks wait for rank 0 without spinning (a blocking barrier would poll and take
// cores from the anchor).
void SleepUntilRankZero() {
  MPI_Request request;
  MPI_Ibarrier(MPI_COMM_WORLD, &request);
  for (int done = 0; !done;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BM_DistributedFit(benchmark::State& state) {
  const int threads = std::max(1, gCores / gSize);
  ZelListPtrZelIMathMarshPPCArray ppc;
  if (gRank == 0) ppc.Append(Constraints());
  for (auto _ : state) {
    ZelPUMMarshMPIFitter fitter(MPI_COMM_WORLD);
    Configure(fitter.GetSettings(), threads);
    std::srand(7);
    MPI_Barrier(MPI_COMM_WORLD);
    const auto start = Clock::now();
    const int rc = fitter.Fit(ppc, ZelListPtrZelIMathMarshLXYZCArray(), nullptr);
    gDistributedSeconds = Seconds(start);
    if (rc != 0) {
      state.SkipWithError("the distributed fit failed");
      break;
    }
    if (gRank != 0) continue;
    gDistributedRecord = Record(*fitter.GetResult());
    const ZelPUMFitStatistics& st = fitter.GetStatistics();
    long long rowsMax = 0, rowsSum = 0, peakOther = 0;
    double solveMax = 0.0, solveSum = 0.0;
    for (const ZelPUMRankStatistics& r : fitter.GetRankStatistics()) {
      rowsMax = std::max(rowsMax, r.Rows);
      rowsSum += r.Rows;
      solveMax = std::max(solveMax, r.SolveSeconds);
      solveSum += r.SolveSeconds;
      if (r.Rank != 0) peakOther = std::max(peakOther, r.PeakResidentBytes);
    }
    const ZelPUMRankStatistics& zero = fitter.GetRankStatistics().front();
    state.counters["fit_s"] = gDistributedSeconds;
    state.counters["setup_s"] = st.SetupSeconds + st.ComplementSeconds;
    state.counters["boxes_s"] = st.BoxSeconds;
    state.counters["ranks"] = gSize;
    state.counters["threads"] = threads;
    state.counters["rows_balance"] = rowsMax / (static_cast<double>(rowsSum) / gSize);
    state.counters["time_balance"] = solveMax / (solveSum / gSize);
    state.counters["peak0_MB"] = zero.PeakResidentBytes / 1e6;
    state.counters["peak_other_MB"] = peakOther / 1e6;
    state.counters["sent0_MB"] = zero.BytesSent / 1e6;
    state.counters["received0_MB"] = zero.BytesReceived / 1e6;
  }
}

void BM_SingleProcessAnchor(benchmark::State& state) {
  for (auto _ : state) {
    if (gRank != 0) {
      SleepUntilRankZero();
      continue;
    }
    ZelListPtrZelIMathMarshPPCArray ppc;
    ppc.Append(Constraints());
    ZelPUMMarshFitter fitter;
    Configure(fitter.GetSettings(), gCores);
    std::srand(7);
    const auto start = Clock::now();
    const int rc = fitter.Fit(ppc, ZelListPtrZelIMathMarshLXYZCArray(), nullptr);
    const double seconds = Seconds(start);
    SleepUntilRankZero();
    if (rc != 0) {
      state.SkipWithError("the single-process fit failed");
      break;
    }
    state.counters["anchor_s"] = seconds;
    state.counters["efficiency"] = gDistributedSeconds > 0.0 ? seconds / gDistributedSeconds : 0.0;
    state.counters["same_bits"] = Record(*fitter.GetResult()) == gDistributedRecord ? 1 : 0;
    state.counters["threads"] = gCores;
  }
}

// Every rank runs the same iterations; only rank 0's reporter prints.
BENCHMARK(BM_DistributedFit)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SingleProcessAnchor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

class SilentReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &gRank);
  MPI_Comm_size(MPI_COMM_WORLD, &gSize);
  if (const char* p = std::getenv("ZEL_BENCH_POINTS")) gPoints = std::max(1000L, std::atol(p));
  gCores = static_cast<int>(std::thread::hardware_concurrency());
  if (const char* c = std::getenv("ZEL_BENCH_CORES")) gCores = std::max(1, std::atoi(c));
  static ZelNuvNullSink quiet;
  ZelNuvOutput::SetSink(&quiet);
  benchmark::Initialize(&argc, argv);
  if (gRank == 0) {
    std::printf("points %ld, ranks %d, cores %d (threads per rank %d)\n", gPoints, gSize, gCores,
                std::max(1, gCores / gSize));
    benchmark::RunSpecifiedBenchmarks();
  } else {
    SilentReporter silent;
    benchmark::RunSpecifiedBenchmarks(&silent);
  }
  MPI_Finalize();
  return 0;
}
