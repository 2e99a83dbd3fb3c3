// marsh fit under mpirun: the table read by parts on every rank, the partition-of-unity fit
// shared by the ranks, the MODEL and the summary written by rank 0.
#include "ZelMarshMpiFit.h"

#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ZelIMathMarshPPCArray.h"
#include "ZelMarshCsvReader.h"
#include "ZelMarshFitQuality.h"
#include "ZelMarshMessages.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshProgressBar.h"
#include "ZelMarshTableRange.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathProgressContext.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshMPIFitter.h"
#include "ZelThreadSettings.h"

using ZelMarshMessages::Say;

namespace {

// The relative confusion tolerance of every box (each box is normalised by its own radius).
constexpr double kRelativeConfusion = 1e-5;
// Numbers sent per constraint row: point, value, derivative orders, line.
constexpr int kRowNumbers = 10;

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : 0;
}

// The kernel object of the options (null for the built-in kernel); each box is normalised, so
// a compact kernel keeps its support radius of 1 in normalised units.
ZelMathMarshExternFunction* CreateKernel(const ZelMarshFitOptions& o) {
  const short p = static_cast<short>(o.KernelParameter), k = static_cast<short>(o.KernelK);
  if (o.Kernel == "wu") return CreateZelMathMarshWuFunction(p, 1.0, k);
  if (o.Kernel == "wendland") return CreateZelMathMarshWedlandFunction(p, 1.0, k);
  if (o.Kernel == "asymptotic") return CreateZelMathMarshAsymptoticFunction(o.CoreParameter);
  return nullptr;
}

// The options a distributed fit cannot take; "" when there is none.
std::string Refusal(const ZelMarshFitOptions& o) {
  if (!o.Pum || o.Single)
    return "under mpirun, marsh fit fits by a partition of unity only: give --pum";
  if (!o.FreezeScale.empty())
    return "--freeze-scale: not available with a partition of unity (each box has its own scale)";
  for (const char* name : {"radius", "confusion", "multiquad"})
    if (o.WasGiven(name))
      return std::string("--") + name +
             ": not available with a partition of unity (each box has its own scale, so a "
             "length cannot be given once for all of them)";
  return "";
}

// True on every rank when `ok` holds on every rank; the lowest rank where it does not prints
// `error`.
bool AllOk(bool ok, int rank, const std::string& error) {
  int failing = ok ? INT_MAX : rank;
  MPI_Allreduce(MPI_IN_PLACE, &failing, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (failing == rank && !ok) ZelMarshPrintError(error);
  return failing == INT_MAX;
}

struct ReadFigures {
  double Seconds = 0.0;
  long long Largest = 0;  // most rows read by one rank
};

// Every rank reads its part of the table; rank 0 gets all the rows, in the file's order.
bool ReadTable(const std::string& path, int rank, int size,
               std::vector<ZelMarshConstraintRow>& rows, ReadFigures& figures, bool& scalar) {
  const auto started = std::chrono::steady_clock::now();
  std::string text, error;
  bool prefixed = false;
  long long newlines = 0, before = 0;
  bool ok = ZelMarshTableRange::Read(path, rank, size, text, prefixed, newlines, error);
  MPI_Exscan(&newlines, &before, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  if (rank == 0) before = 0;
  std::vector<ZelMarshConstraintRow> mine;
  ZelMarshTableInfo info;
  if (ok) ok = ZelMarshTableRange::Parse(path, text, prefixed, before, mine, error, 0, &info);
  text = std::string();
  if (!AllOk(ok, rank, error)) return false;
  // Every part is read under the file's header: a part with data lines knows the kind.
  int kindHere = mine.empty() ? 0 : (info.Kind == ZelMarshFieldKind::Scalar ? 2 : 1), kind = 0;
  MPI_Allreduce(&kindHere, &kind, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  scalar = kind == 2;

  std::vector<double> packed;
  packed.reserve(mine.size() * kRowNumbers);
  for (const ZelMarshConstraintRow& r : mine) {
    for (int k = 0; k < 3; ++k) packed.push_back(r.Point[k]);
    for (int k = 0; k < 3; ++k) packed.push_back(r.Value[k]);
    for (int k = 0; k < 3; ++k) packed.push_back(r.Der[k]);
    packed.push_back(r.Line);
  }
  // Rows of kRowNumbers doubles as one MPI type: the counts are rows, up to 2^31 - 1 in all.
  const long long rowsHere = static_cast<long long>(mine.size());
  mine = std::vector<ZelMarshConstraintRow>();
  long long rowsAll = 0;
  MPI_Allreduce(&rowsHere, &rowsAll, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  if (rowsAll > INT_MAX) {
    if (rank == 0)
      ZelMarshPrintError(path + ": more than 2^31 - 1 constraints: no fit");
    return false;
  }
  MPI_Datatype rowType;
  MPI_Type_contiguous(kRowNumbers, MPI_DOUBLE, &rowType);
  MPI_Type_commit(&rowType);
  int count = static_cast<int>(rowsHere);
  std::vector<int> counts(static_cast<std::size_t>(size)), offsets(static_cast<std::size_t>(size));
  MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  long long total = 0;
  if (rank == 0)
    for (int r = 0; r < size; ++r) {
      offsets[r] = static_cast<int>(total);
      total += counts[r];
      figures.Largest = std::max<long long>(figures.Largest, counts[r]);
    }
  std::vector<double> all(rank == 0 ? static_cast<std::size_t>(total) * kRowNumbers : 0);
  MPI_Gatherv(packed.data(), count, rowType, all.data(), counts.data(), offsets.data(), rowType,
              0, MPI_COMM_WORLD);
  MPI_Type_free(&rowType);
  packed = std::vector<double>();
  rows.clear();
  if (rank == 0) {
    rows.resize(all.size() / kRowNumbers);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double* v = &all[i * kRowNumbers];
      ZelMarshConstraintRow& r = rows[i];
      r.Point = ZelMathVector(v[0], v[1], v[2]);
      r.Value = ZelMathVector(v[3], v[4], v[5]);
      for (int k = 0; k < 3; ++k) r.Der[k] = static_cast<int>(v[6 + k]);
      r.Line = static_cast<int>(v[9]);
    }
  }
  figures.Seconds = Since(started);
  int empty = rank == 0 && rows.empty() ? 1 : 0;
  MPI_Bcast(&empty, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (empty) {
    if (rank == 0) ZelMarshPrintError(path + ": no data lines");
    return false;
  }
  return true;
}

// Rank 0's PPC array of the rows; null with a report when it cannot be had.
ZelIMathMarshPPCArray* ArrayOf(const std::vector<ZelMarshConstraintRow>& rows,
                               const std::string& path) {
  ZelIMathMarshPPCArray* array = CreateMarshPPCArray(static_cast<int>(rows.size()));
  if (!array) {
    ZelMarshPrintError("fit: out of memory");
    return nullptr;
  }
  array->AddRef();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ZelMarshConstraintRow& r = rows[i];
    if (array->SetConstraint(static_cast<int>(i), ZelMathMarshPinpointConstraint(
                                                      r.Point, r.Value, r.Der[0], r.Der[1],
                                                      r.Der[2])) != 0) {
      ZelMarshPrintError(path + ":" + std::to_string(r.Line) +
                         ": the constraint array refused the line");
      array->Release();
      return nullptr;
    }
  }
  return array;
}

void PrintRanks(const ZelPUMMarshMPIFitter& fitter) {
  const std::vector<ZelPUMRankStatistics>& ranks = fitter.GetRankStatistics();
  if (ranks.empty()) return;
  Say("rank  boxes       rows  threads   wait s  solve s   sent MB   recv MB   peak MB\n");
  long long rowsMax = 0, rowsSum = 0;
  double solveMax = 0.0, solveSum = 0.0;
  for (const ZelPUMRankStatistics& r : ranks) {
    Say("%4d %6d %10lld %8d %8.3f %8.3f %9.1f %9.1f %9.1f\n", r.Rank, r.Boxes, r.Rows, r.Threads,
        r.WaitSeconds, r.SolveSeconds, r.BytesSent / 1e6, r.BytesReceived / 1e6,
        r.PeakResidentBytes / 1e6);
    rowsMax = std::max(rowsMax, r.Rows);
    rowsSum += r.Rows;
    solveMax = std::max(solveMax, r.SolveSeconds);
    solveSum += r.SolveSeconds;
  }
  const double n = static_cast<double>(ranks.size());
  Say("balance:       rows max/mean %.3f, solve time max/mean %.3f\n",
      rowsSum > 0 ? rowsMax / (rowsSum / n) : 1.0, solveSum > 0.0 ? solveMax / (solveSum / n) : 1.0);
}

int Failure(int rc, const ZelPUMMarshMPIFitter& fitter, int rank) {
  if (rc == ZelMathMarsh_Interrupted) {
    if (rank == 0) ZelMarshPrintError("fit interrupted; no MODEL written");
    return ZelMarshExit_Interrupted;
  }
  if (rank == 0) {
    for (const ZelPUMFitFailure& f : fitter.GetFailures())
      std::fprintf(stderr, "marsh: %s %d: %s (code %d)\n",
                   f.Id == -1 ? "complement" : (f.Id < -1 ? "rank" : "box"), f.Id,
                   f.Reason.c_str(), f.Code);
    ZelMarshPrintError("partition-of-unity fit over " + std::to_string(fitter.GetSize()) +
                       " ranks failed (code " + std::to_string(rc) + "); no MODEL written");
  }
  return ZelMarshExit_Failure;
}

int Run(const ZelMarshFitOptions& o, std::chrono::steady_clock::time_point start, int rank,
        int size) {
  const std::string refusal = Refusal(o);
  if (!refusal.empty()) {
    if (rank == 0) ZelMarshPrintError(refusal);
    return ZelMarshExit_Usage;
  }
  std::vector<ZelMarshConstraintRow> rows;
  ReadFigures read;
  bool scalar = false;  // a `value` column: the MODEL records a scalar field
  if (!ReadTable(o.Constraints, rank, size, rows, read, scalar)) return ZelMarshExit_Failure;

  // Ranks x threads = cores of the node, unless the threads are given.
  int threads = o.Threads;
  if (threads <= 0 && EnvInt("ZEL_NUM_THREADS") <= 0) {
    const int local = std::max(1, EnvInt("OMPI_COMM_WORLD_LOCAL_SIZE"));
    threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / local);
  }
  ZelMathMarshExternFunction* kernel = CreateKernel(o);
  if (kernel) kernel->AddRef();
  ZelIMathMarshPPCArray* array = rank == 0 ? ArrayOf(rows, o.Constraints) : nullptr;
  const bool ready = (o.Kernel == "builtin" || kernel) && (rank != 0 || array);
  if (!AllOk(ready, rank, "fit: out of memory")) {
    if (kernel) kernel->Release();
    if (array) array->Release();
    return ZelMarshExit_Failure;
  }

  ZelPUMMarshMPIFitter fitter(MPI_COMM_WORLD);
  ZelPUMFitSettings& s = fitter.GetSettings();
  s.Order = o.Order;
  s.Confusion = kRelativeConfusion;
  s.Kernel = kernel;
  s.MaxDimScale = o.MaxDimScale;
  s.Smoothing = o.Smoothing;
  s.MaxPointsPerBox = o.MaxPerBox;
  s.Overlap = o.Overlap;
  s.Threads = threads;
  s.Mute = !ZelMarshMessages::IsVerbose();
  // The other ranks wait for rank 0's preparation (about 10 s per 10^6 constraints): ten
  // times that, 600 s at least, unless ZEL_MPI_TIMEOUT says otherwise.
  long long constraints = static_cast<long long>(rows.size());
  MPI_Bcast(&constraints, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  fitter.SetTimeout(std::max(600.0, 1e-4 * static_cast<double>(constraints)));
  if (const int timeout = EnvInt("ZEL_MPI_TIMEOUT")) fitter.SetTimeout(timeout);
  ZelListPtrZelIMathMarshPPCArray ppc;
  if (array) ppc.Append(array);
  int rc = 0;
  ZelMarshMessages::ClearLibraryLines();
  if (rank == 0) {
    ZelMarshStartProgress(o.Progress, "fit");
    ZelMathProgressContext* progress = ZelMarshProgressBar::NewContext();
    rc = fitter.Fit(ppc, ZelListPtrZelIMathMarshLXYZCArray(), progress);
    progress->Release();
    ZelMarshProgressBar::Finish();
  } else {
    rc = fitter.Fit(ppc, ZelListPtrZelIMathMarshLXYZCArray(), nullptr);
  }
  if (kernel) kernel->Release();
  if (rc == ZelPUMMarshMPIFitter::kLostRank) {
    ZelMarshPrintError(fitter.GetTransportReport());
    std::fflush(stderr);
    MPI_Abort(MPI_COMM_WORLD, ZelMarshExit_Failure);
  }
  int status = ZelMarshExit_Ok;
  if (rc != 0 || (rank == 0 && !fitter.GetResult())) {
    status = Failure(rc != 0 ? rc : ZelMathMarsh_InternalFailure, fitter, rank);
  } else if (rank == 0) {
    const ZelPUMMarshFunction& f = *fitter.GetResult();
    // As a fit by one process: a MODEL above the tolerance is not written.
    ZelMarshFitQuality quality;
    status = ZelMarshCheckFitQuality(o, f, rows, quality);
    long long bytes = 0;
    std::string error;
    ZelMarshModelOptions model;
    model.ScalarField = scalar;
    if (status != ZelMarshExit_Ok) {
      // refused, with the reason printed
    } else if (!ZelMarshModelFile::Save(f, o.Output, error, &bytes, model)) {
      ZelMarshPrintError(error);
      status = ZelMarshExit_Failure;
    } else {
      const ZelPUMFitStatistics& st = fitter.GetStatistics();
      Say("constraints:   %zu (%s), read by %d ranks in %.3f s (at most %lld lines each)\n",
          rows.size(), o.Constraints.c_str(), size, read.Seconds, read.Largest);
      Say("partition:     %d boxes of fewer than %g points, overlap %g%s\n", st.Boxes, o.MaxPerBox,
          o.Overlap, st.Complement ? ", a complement around the domain" : "");
      if (st.Complement)
        Say("complement:    %d constraints, %d border constraints\n", st.ComplementConstraints,
            st.BorderConstraints);
      Say("largest box:   %d equations (limit %d)\n", st.LargestProblem,
          static_cast<int>(ZelMathMarshSolverPriv::kDefaultMaxDim * o.MaxDimScale));
      Say("sources:       %d\n", f.GetNumberOfSources());
      Say("ranks:         %d, threads per rank %d\n", size, threads);
      PrintRanks(fitter);
      Say("time:          %.3f s (covering %.3f s, complement %.3f s, boxes %.3f s)\n",
          Since(start), st.SetupSeconds, st.ComplementSeconds, st.BoxSeconds);
      ZelMarshSayFitQuality(quality);
      Say("wrote %s (%lld bytes)\n", o.Output.c_str(), bytes);
    }
  }
  if (array) array->Release();
  // Every rank ends with rank 0's status (a MODEL that could not be written fails them all).
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return status;
}

}  // namespace

bool ZelMarshMpiLaunched() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK"})
    if (const char* v = std::getenv(name))
      if (*v) return true;
  return false;
}

int ZelMarshRunMpiFit(const ZelMarshFitOptions& o, std::chrono::steady_clock::time_point start) {
  int provided = 0;
  if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    ZelMarshPrintError("fit: MPI could not be initialized");
    return ZelMarshExit_Failure;
  }
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int status = Run(o, start, rank, size);
  MPI_Finalize();
  return status;
}
