// Partition-of-unity fits spread over the processes of an MPI job.
//
// The fit is that of ZelPUMMarshFitter, with its sub-problems solved by every process:
//
//   rank 0   builds the covering over all constraint points, distributes the constraints,
//            solves the complement's coarse problem and makes the border constraints (as the
//            single-process fitter does), then gives the boxes' problems out to the ranks,
//            balanced by their constraint counts (largest first, each to the least loaded rank);
//   each rank solves its share on its own worker threads and sends every fitted local function
//            back as its stream record;
//   rank 0   reads the records, hands the functions to the geometry in increasing id and wraps
//            it in the PUM function: the same function, bit for bit, as a single-process fit of
//            the same constraints (with the same rand() seed on rank 0).
//
//   MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);   // MPI calls: this thread
//   ZelPUMMarshMPIFitter fitter(MPI_COMM_WORLD);                       // collective
//   fitter.GetSettings().MaxPointsPerBox = 1000;                       // the same on every rank
//   int rc = fitter.Fit(ppc, lxyzc, progress);      // collective; arrays read on rank 0 only
//   if (rc == 0 && fitter.GetRank() == 0) fitter.GetResult()->Stream(out);
//   if (rc == ZelPUMMarshMPIFitter::kLostRank) MPI_Abort(MPI_COMM_WORLD, rc);
//
// Every rank returns the same code and holds the same failures (sub-problem id, code, reason):
// a failed sub-problem on any rank, or an interruption through rank 0's progress context,
// stops the solves on every rank after the one under way and ends the fit with that code.
// Every wait is bounded: a rank that sends no word for GetTimeout() seconds while another waits
// for it makes that rank's fit fail with kLostRank and a report naming the rank; the job should
// then be ended with MPI_Abort (messages to the lost rank may still be pending).
//
// What each rank holds: rank 0 the caller's constraint arrays, the geometry, the complement's
// function and the problems it keeps; another rank only the copies of its own problems'
// constraints and their functions until they are sent. Linear XYZ records are solved on rank 0
// (their problems count towards its share). The kernel object of the settings is each rank's
// own (give every rank the same kind); the other settings of the local solves are rank 0's.
//
// MPI is called from the thread that calls Fit only (MPI_THREAD_FUNNELED suffices): while the
// workers solve, that thread polls for messages and sends the progress.
#pragma once

#include <mpi.h>

#include <string>
#include <vector>

#include "ZelPUMMarshFitter.h"

#if defined(ZELMATHMARSHMPI_BUILDING)
#define ZELMATHMARSHMPI_API __attribute__((visibility("default")))
#else
#define ZELMATHMARSHMPI_API
#endif

// What one rank did in the last fit.
struct ZELMATHMARSHMPI_API ZelPUMRankStatistics {
  int Rank = 0;
  int Boxes = 0;              // box problems solved there
  long long Rows = 0;         // their constraints
  int Threads = 0;            // worker threads
  double WaitSeconds = 0.0;   // from the start of the fit to its share (rank 0: the covering,
                              // distribution and complement)
  double SolveSeconds = 0.0;  // its share's solves
  long long BytesReceived = 0;  // problems (ranks > 0) or records (rank 0) received
  long long BytesSent = 0;
  long long PeakResidentBytes = 0;  // the process's peak resident memory so far (0: unknown)
};

class ZELMATHMARSHMPI_API ZelPUMMarshMPIFitter {
 public:
  // The code of a fit that lost a rank (no word from it within the timeout).
  static constexpr int kLostRank = 250;

  // Collective over `comm` (duplicated: the fitter's messages never meet the caller's). MPI
  // must be initialized.
  explicit ZelPUMMarshMPIFitter(MPI_Comm comm);
  ~ZelPUMMarshMPIFitter();
  ZelPUMMarshMPIFitter(const ZelPUMMarshMPIFitter&) = delete;
  ZelPUMMarshMPIFitter& operator=(const ZelPUMMarshMPIFitter&) = delete;

  int GetRank() const { return _Rank; }
  int GetSize() const { return _Size; }

  ZelPUMFitSettings& GetSettings() { return _Settings; }
  const ZelPUMFitSettings& GetSettings() const { return _Settings; }
  // The longest silence of a rank that another waits for, in seconds (> 0; 600 by default).
  // It bounds the other ranks' wait for rank 0's preparation too (covering, distribution and
  // complement: about 10 s per 10^6 constraints on a quiet machine): set it well above that.
  void SetTimeout(double seconds) { _Timeout = seconds > 0.0 ? seconds : _Timeout; }
  double GetTimeout() const { return _Timeout; }

  // Collective: fits the constraints of rank 0's lists (those of the other ranks are not read).
  // The progress context is polled on rank 0 only. Returns the fit's code on every rank.
  int Fit(const ZelListPtrZelIMathMarshPPCArray& ppc,
          const ZelListPtrZelIMathMarshLXYZCArray& lxyzc, ZelMathProgressContext* progress);

  // Rank 0: the fitted function (held by the fitter; AddRef to keep it); null elsewhere and
  // after a failure.
  ZelPUMMarshFunction* GetResult() const { return _Result; }
  const std::vector<ZelPUMFitFailure>& GetFailures() const { return _Failures; }
  // Rank 0: figures of the whole fit (Threads: those of rank 0) and of every rank, by rank.
  const ZelPUMFitStatistics& GetStatistics() const { return _Statistics; }
  const std::vector<ZelPUMRankStatistics>& GetRankStatistics() const { return _Ranks; }
  // What went wrong with the messages of the last fit ("" when nothing did).
  const std::string& GetTransportReport() const { return _Transport; }

 private:
  class Run;
  void DropResult();

  MPI_Comm _Comm = MPI_COMM_NULL;
  int _Rank = 0;
  int _Size = 1;
  double _Timeout = 600.0;
  ZelPUMFitSettings _Settings;
  ZelPUMMarshFunction* _Result = nullptr;  // one reference held
  std::vector<ZelPUMFitFailure> _Failures;
  ZelPUMFitStatistics _Statistics;
  std::vector<ZelPUMRankStatistics> _Ranks;
  std::string _Transport;
};
