// The stages of a partition-of-unity fit, shared by ZelPUMMarshFitter (one process) and the
// distributed fitter (several processes, one of which holds the geometry):
//
//   Prepare     checks, covering, distribution, the complement's solve, the border constraints
//               and the boxes' problems (the process that holds the geometry);
//   SolveBoxes  a share of the boxes' problems on worker threads (every process);
//   Finish      failures or interruption, else every function handed to the geometry in
//               increasing id and the PUM function made of it (the geometry's process).
//
// Whatever process solves a problem, it is solved by SolveSubProblem on a worker in a thread
// count scope of 1, on the same constraints in the same order: the local functions, hence the
// PUM function, are the same bit for bit.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelPUMMarshFitter.h"

class ZelMathProgressContext;
class ZelMathMarshSolvingFunction;
class ZelPUMMarshFunction;
class ZelPUMMarshGeometry;

namespace ZelPUMFit {

// What the threads of one fit share: the stop flag, and the caller's progress context behind a
// lock (its callback is the caller's and need not be safe to call from two threads at once).
struct ZELMATHMARSH_API Control {
  std::atomic<bool> Stop{false};
  ZelMathProgressContext* Progress = nullptr;
  std::mutex ProgressLock;
  double Done = 0.0;  // fraction of the range reported so far (under ProgressLock)

  // Reports `fraction` (never less than before); true when the fit must stop.
  bool Report(double fraction);
  // Polls the caller's context without waiting for a worker that is reporting.
  bool Poll();
};

// One sub-problem: its id, its pinpoint constraints (copies) and its linear XYZ records (list
// index, record index in the caller's lists).
struct SubProblem {
  int Id = 0;
  std::vector<ZelMathMarshPinpointConstraint> Ppc;
  std::vector<std::pair<int, int>> Lxyzc;
  long long Rows = 0;
};

// What came of a sub-problem: code 0 and its function (one reference held), or the code and
// the reason of its failure. Code 0 without a function: not solved (the fit stopped first).
struct ZELMATHMARSH_API Outcome {
  int Code = 0;
  std::string Reason;
  ZelMathMarshSolvingFunction* Function = nullptr;
  Outcome() = default;
  Outcome(Outcome&& other) noexcept;
  Outcome& operator=(Outcome&& other) noexcept;
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome();
};

// The geometry and the boxes' problems of a fit, as Prepare leaves them.
struct ZELMATHMARSH_API Plan {
  Plan();
  ~Plan();
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ZelPUMMarshGeometry* Geometry = nullptr;  // one reference held
  std::vector<SubProblem> Problems;         // the boxes, in increasing id
  long long TotalRows = 0;
  bool ShareKernel = false;  // the settings' kernel cannot be copied: one solve at a time
  std::chrono::steady_clock::time_point Started;
  double Elapsed() const;
};

// True when every sub-problem may have its own copy of the settings' kernel (or there is none).
ZELMATHMARSH_API bool KernelCanBeCopied(const ZelPUMFitSettings& s);

// Solves one sub-problem with a solver of its own; with `shareKernel` the settings' kernel
// itself is used (one sub-problem at a time), else a copy of it. The linear XYZ records of the
// problem are read in `lxyzc`. Polls `control` during the solve.
ZELMATHMARSH_API Outcome SolveSubProblem(const ZelPUMFitSettings& s, const SubProblem& problem,
                                         const ZelListPtrZelIMathMarshLXYZCArray& lxyzc,
                                         Control& control, bool shareKernel);

// Checks, covering, distribution, the complement and the boxes' problems; 0 with `plan` set,
// else the fit's code (failures appended to `failures`, reports written).
ZELMATHMARSH_API int Prepare(const ZelPUMFitSettings& s,
                             const ZelListPtrZelIMathMarshPPCArray& ppc,
                             const ZelListPtrZelIMathMarshLXYZCArray& lxyzc, Control& control,
                             Plan& plan, ZelPUMFitStatistics& statistics,
                             std::vector<ZelPUMFitFailure>& failures);

// Solves problems[share[k]] for every k on `threads` worker threads (each in a thread count
// scope of 1), writing outcomes[share[k]]. Each finished problem adds its rows to `rowsDone`
// and reports progress start + (1 - start) rowsDone / totalRows to `control`. A failed or
// interrupted problem sets control.Stop, which ends every worker after its current solve.
// Without `idle`, the calling thread is one of the workers; with it, the calling thread calls
// idle() over and over (it should return within a few milliseconds) until every worker ended.
ZELMATHMARSH_API void SolveBoxes(const ZelPUMFitSettings& s, const std::vector<SubProblem>& problems,
                                 const std::vector<std::size_t>& share,
                                 const ZelListPtrZelIMathMarshLXYZCArray& lxyzc, Control& control,
                                 bool shareKernel, int threads, double start, long long totalRows,
                                 std::atomic<long long>& rowsDone, std::vector<Outcome>& outcomes,
                                 const std::function<void()>& idle);

// The worker threads SolveBoxes will use for `problems` problems.
ZELMATHMARSH_API int WorkerCount(const ZelPUMFitSettings& s, bool shareKernel, std::size_t problems);

// Failures (appended in increasing id, each reported), interruption, or every function handed
// to the geometry and the PUM function made of it in `result` (one reference held). Returns
// the fit's code.
ZELMATHMARSH_API int Finish(Plan& plan, std::vector<Outcome>& outcomes, Control& control,
                            std::vector<ZelPUMFitFailure>& failures, ZelPUMMarshFunction*& result);

// Reports "Interrupt" and returns the interruption's code.
ZELMATHMARSH_API int Interrupted();

}  // namespace ZelPUMFit
