// Large fits by a partition of unity: covering, distribution, the complement's coarse solve,
// border constraints and the box solves on worker threads.
#include "ZelPUMMarshFitter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "ZelIMathMarshLSCArray.h"
#include "ZelMathBox.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshLinearXYZConstraint.h"
#include "ZelMathMarshSolver.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelMathProgressContext.h"
#include "ZelNuvOutput.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelPUMSubSpace.h"
#include "ZelThreadSettings.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMMarshFitter";

namespace {

// Shares of the progress range: covering and distribution, the complement, the boxes.
constexpr double kSetupShare = 0.05;
constexpr double kComplementShare = 0.05;

// What the threads of one fit share: the stop flag, and the caller's progress context behind a
// lock (its callback is the caller's and need not be safe to call from two threads at once).
struct FitControl {
  std::atomic<bool> Stop{false};
  ZelMathProgressContext* Progress = nullptr;
  std::mutex ProgressLock;
  double Done = 0.0;  // fraction of the range reported so far (under ProgressLock)

  // Reports `fraction` (never less than before); true when the fit must stop.
  bool Report(double fraction) {
    std::lock_guard<std::mutex> lock(ProgressLock);
    Done = std::max(Done, std::min(1.0, fraction));
    if (Progress && Progress->SetProgressValue(Done)) Stop = true;
    return Stop.load();
  }
  // Polls the caller's context without waiting for a worker that is reporting.
  bool Poll() {
    if (Stop.load()) return true;
    std::unique_lock<std::mutex> lock(ProgressLock, std::try_to_lock);
    if (lock.owns_lock() && Progress && Progress->SetOneTop()) Stop = true;
    return Stop.load();
  }
};

// The control of the fit whose sub-problem this thread is solving: the local solvers' progress
// callback (a plain function) reaches it through this pointer.
thread_local FitControl* tControl = nullptr;

unsigned char PollControl(int, int) {
  return tControl && tControl->Poll() ? 1 : 0;
}

// One sub-problem: its id, its pinpoint constraints (copies) and its linear XYZ records (list
// index, record index in the caller's lists).
struct SubProblem {
  int Id = 0;
  std::vector<ZelMathMarshPinpointConstraint> Ppc;
  std::vector<std::pair<int, int>> Lxyzc;
  long long Rows = 0;
};

struct Outcome {
  int Code = 0;
  std::string Reason;
  ZelMathMarshSolvingFunction* Function = nullptr;  // one reference held
};

// A counted object released at the end of the scope.
template <class T>
struct Held {
  explicit Held(T* object) : Object(object) {
    if (Object) Object->AddRef();
  }
  ~Held() {
    if (Object) Object->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* Object;
};

ZelMathMarshPinpointConstraint* RecordOf(ZelIMathMarshPPCArray* array, int r) {
  ZelMathMarshPinpointConstraint* c = nullptr;
  if (!array || array->GetConstraint(r, c) != 0) return nullptr;
  return c;
}

bool Finite(const ZelMathVector& v) {
  return std::isfinite(v.GetX()) && std::isfinite(v.GetY()) && std::isfinite(v.GetZ());
}

// A new PPC array holding copies of `constraints`; null when it cannot be had.
ZelIMathMarshPPCArray* ArrayOf(const std::vector<ZelMathMarshPinpointConstraint>& constraints) {
  if (constraints.empty()) return nullptr;
  ZelIMathMarshPPCArray* array = CreateMarshPPCArray(static_cast<int>(constraints.size()));
  if (!array) return nullptr;
  for (std::size_t i = 0; i < constraints.size(); ++i)
    if (array->SetConstraint(static_cast<int>(i), constraints[i]) != 0) {
      array->AddRef();
      array->Release();
      return nullptr;
    }
  return array;
}

// A new LXYZC array with copies of the records (and of their pinpoint constraints): the worker
// shares nothing with the caller's arrays but reads them.
ZelIMathMarshLXYZCArray* RecordsOf(const std::vector<std::pair<int, int>>& records,
                                   const ZelListPtrZelIMathMarshLXYZCArray& list,
                                   std::string& why) {
  ZelIMathMarshLXYZCArray* array = CreateMarshLXYZCArray(static_cast<int>(records.size()));
  if (!array) {
    why = "out of memory";
    return nullptr;
  }
  Held<ZelIMathMarshLXYZCArray> hold(array);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ZelMathMarshLinearXYZConstraint* record = nullptr;
    list[records[i].first]->GetConstraint(records[i].second, record);
    ZelIMathMarshPPCArray* source = record ? record->GetPPCArray() : nullptr;
    std::vector<ZelMathMarshPinpointConstraint> copies;
    const int n = ZelIMathMarshPPCArray::NbPCC(source);
    for (int r = 0; r < n; ++r)
      if (ZelMathMarshPinpointConstraint* c = RecordOf(source, r)) copies.push_back(*c);
    ZelIMathMarshPPCArray* ppc = ArrayOf(copies);
    if (!ppc) {
      why = "a linear XYZ record without pinpoint constraints";
      return nullptr;
    }
    Held<ZelIMathMarshPPCArray> holdPpc(ppc);
    int rc = 1;
    try {
      rc = array->SetConstraint(static_cast<int>(i), ppc, record->GetMatrix());
    } catch (const std::exception&) {
      rc = 1;
    }
    if (rc != 0) {
      why = "a linear XYZ record could not be copied";
      return nullptr;
    }
  }
  array->AddRef();  // the caller's reference, once `hold` lets go
  return array;
}

// Why a solve failed, in words.
std::string Explain(int rc, ZelMathMarshSolver& solver) {
  std::string why = "the local solve failed with code " + std::to_string(rc);
  if (solver.IsAKindOf("ZelMathMarshSolverPriv")) {
    const auto& priv = static_cast<const ZelMathMarshSolverPriv&>(solver);
    if (priv.GetDimension() > priv.GetMaxDimSystem())
      why += ": its system has " + std::to_string(priv.GetDimension()) +
             " equations, more than the solver's limit of " +
             std::to_string(priv.GetMaxDimSystem()) + " (fewer points per box, or a larger limit)";
  }
  if (rc == ZelMathMarsh_SolverKO)
    why += " (the system could not be solved or misses its constraints)";
  return why;
}

// Solves one sub-problem with a solver of its own; with `shareKernel` the settings' kernel
// itself is used (one sub-problem at a time), else a copy of it.
Outcome Solve(const ZelPUMFitSettings& s, const SubProblem& problem,
              const ZelListPtrZelIMathMarshLXYZCArray& lxyzc, FitControl& control,
              bool shareKernel) {
  Outcome out;
  if (problem.Ppc.empty() && problem.Lxyzc.empty()) {
    out.Code = ZelMathMarsh_Failure;
    out.Reason = "no constraint falls in this sub-problem";
    return out;
  }
  Held<ZelIMathMarshPPCArray> ppc(ArrayOf(problem.Ppc));
  Held<ZelIMathMarshLXYZCArray> records(nullptr);
  if (!problem.Lxyzc.empty()) {
    records.Object = RecordsOf(problem.Lxyzc, lxyzc, out.Reason);
    if (!records.Object) {
      out.Code = ZelMathMarsh_InternalFailure;
      return out;
    }
  }
  if (!problem.Ppc.empty() && !ppc.Object) {
    out.Code = ZelMathMarsh_InternalFailure;
    out.Reason = "out of memory";
    return out;
  }
  Held<ZelMathMarshExternFunction> kernel(!s.Kernel     ? nullptr
                                          : shareKernel ? s.Kernel
                                                        : s.Kernel->Clone());
  std::unique_ptr<ZelMathMarshSolver> solver(ZelCreateMathMarshBasicSolver(nullptr));
  ZelMathProgressContext* poll = new (std::nothrow) ZelMathProgressContext(&PollControl, 0, 100);
  if (!solver || !poll || (s.Kernel && !kernel.Object)) {
    if (poll) {
      poll->AddRef();
      poll->Release();
    }
    out.Code = ZelMathMarsh_InternalFailure;
    out.Reason = "out of memory";
    return out;
  }
  Held<ZelMathProgressContext> holdPoll(poll);
  solver->SetMute(s.Mute ? 1 : 0);
  if (solver->IsAKindOf("ZelMathMarshSolverPriv")) {
    auto& priv = static_cast<ZelMathMarshSolverPriv&>(*solver);
    priv.SetScaleMaxDim(s.MaxDimScale);
    priv.SetProgressContext(poll);
    if (s.Smoothing > 0.0) priv.SetSmoothing(s.Smoothing);
  }
  if (s.MultiQuadC > 0.0) solver->SetMultiQuadC(s.MultiQuadC);
  if (ppc.Object) solver->Load(ppc.Object);
  if (records.Object) solver->Load(records.Object);

  FitControl* previous = tControl;
  tControl = &control;
  const int rc = kernel.Object ? solver->SolveTI(kernel.Object, s.RadiusDivisor, s.Confusion)
                               : solver->SolveTI(s.Order, s.Confusion);
  tControl = previous;
  if (solver->IsAKindOf("ZelMathMarshSolverPriv"))
    static_cast<ZelMathMarshSolverPriv&>(*solver).SetProgressContext(nullptr);

  if (control.Stop.load() || rc == ZelMathMarsh_Interrupted) {
    out.Code = ZelMathMarsh_Interrupted;
    out.Reason = "interrupted";
    return out;
  }
  ZelMathMarshFunction* result = rc == 0 && solver->IsDone() ? solver->GetResult() : nullptr;
  if (!result) {
    out.Code = rc != 0 ? rc : ZelMathMarsh_SolverKO;
    out.Reason = Explain(out.Code, *solver);
    return out;
  }
  ZelMathMarshFunction* copy = nullptr;
  result->Clone(copy, false);
  if (!copy || !copy->IsAKindOf("ZelMathMarshSolvingFunction")) {
    if (copy) {
      copy->AddRef();
      copy->Release();
    }
    out.Code = ZelMathMarsh_InternalFailure;
    out.Reason = "the fitted function could not be copied";
    return out;
  }
  copy->AddRef();
  out.Function = static_cast<ZelMathMarshSolvingFunction*>(copy);
  return out;
}

// Checks the settings; reports and returns false for those no fit can be made with.
bool CheckSettings(const ZelPUMFitSettings& s) {
  const char* why = nullptr;
  if (!s.Kernel && (s.Order < 1 || s.Order > 8))
    why = "Order of the local fits outside 1..8";
  else if (!(s.Confusion > 0.0) || !std::isfinite(s.Confusion))
    why = "Confusion tolerance not positive";
  else if (!(s.MaxDimScale > 0.0) || !std::isfinite(s.MaxDimScale))
    why = "Factor of the maximal system dimension not positive";
  else if (!(s.MultiQuadC >= 0.0) || !std::isfinite(s.MultiQuadC))
    why = "Multiquadric parameter negative";
  else if (!(s.Smoothing >= 0.0) || !std::isfinite(s.Smoothing))
    why = "Smoothing negative";
  else if (!(s.MaxPointsPerBox >= 2.0) || !std::isfinite(s.MaxPointsPerBox) ||
           s.MaxPointsPerBox > 2147483647.0)
    why = "Maximum number of points per box below 2";
  else if (!(s.Overlap > 0.0 && s.Overlap <= 0.5))
    why = "Overlapping rate outside ]0, 0.5]";
  else if (!(s.MaxCoveringWidth > 0.0))
    why = "Maximum covering width not positive";
  else if (s.GeometryType != 1 && s.GeometryType != 3)
    why = "Geometry type other than 1 (oriented) or 3 (axis-aligned)";
  else if (s.Threads < 0)
    why = "Negative number of threads";
  if (!why) return true;
  ZelMathErrorMessg(why, ZelMathMarsh_Failure, kFile, __LINE__);
  return false;
}

// Checks every constraint for numbers that are not finite; reports the first one.
bool CheckConstraints(const ZelListPtrZelIMathMarshPPCArray& ppc,
                      const ZelListPtrZelIMathMarshLXYZCArray& lxyzc) {
  auto refuse = [](const std::string& what) {
    ZelMathErrorMessg(what.c_str(), ZelMathMarsh_Failure, kFile, __LINE__);
    return false;
  };
  for (int a = 1; a <= ppc.Size(); ++a) {
    const int n = ZelIMathMarshPPCArray::NbPCC(ppc[a]);
    for (int r = 0; r < n; ++r) {
      const ZelMathMarshPinpointConstraint* c = RecordOf(ppc[a], r);
      if (c && (!Finite(c->Pnt()) || !Finite(c->Value())))
        return refuse("Number that is not finite in PPC array " + std::to_string(a) + ", record " +
                      std::to_string(r) + ": no fit");
    }
  }
  for (int a = 1; a <= lxyzc.Size(); ++a) {
    if (!lxyzc[a]) continue;
    int n = 0;
    lxyzc[a]->GetSize(n);
    for (int r = 0; r < n; ++r) {
      ZelMathMarshLinearXYZConstraint* record = nullptr;
      lxyzc[a]->GetConstraint(r, record);
      if (!record)
        return refuse("Missing linear XYZ record " + std::to_string(r) + " of array " +
                      std::to_string(a) + ": no fit");
      bool finite = true;
      const ZelMathMxNFullMatrix& m = record->GetMatrix();
      for (int i = 0; i < m.GetNbRows(); ++i)
        for (int j = 0; j < m.GetNbColumns(); ++j)
          finite = finite && std::isfinite(m.GetCoef(i, j));
      ZelIMathMarshPPCArray* points = record->GetPPCArray();
      const int k = ZelIMathMarshPPCArray::NbPCC(points);
      for (int j = 0; j < k; ++j) {
        const ZelMathMarshPinpointConstraint* c = RecordOf(points, j);
        finite = finite && (!c || (Finite(c->Pnt()) && Finite(c->Value())));
      }
      if (!finite)
        return refuse("Number that is not finite in linear XYZ array " + std::to_string(a) +
                      ", record " + std::to_string(r) + ": no fit");
    }
  }
  return true;
}

// The bounding box of the points.
ZelMathBox BoundingBox(const std::vector<ZelMathPoint>& points) {
  double b[6] = {points[0].GetX(), points[0].GetX(), points[0].GetY(),
                 points[0].GetY(), points[0].GetZ(), points[0].GetZ()};
  for (const ZelMathPoint& p : points)
    for (int k = 0; k < 3; ++k) {
      b[2 * k] = std::min(b[2 * k], p[k]);
      b[2 * k + 1] = std::max(b[2 * k + 1], p[k]);
    }
  ZelMathBox box;
  box.SetExtremities(b);
  return box;
}

}  // namespace

ZelPUMMarshFitter::ZelPUMMarshFitter() = default;

ZelPUMMarshFitter::~ZelPUMMarshFitter() {
  DropResult();
}

void ZelPUMMarshFitter::DropResult() {
  if (_Result) _Result->Release();
  _Result = nullptr;
}

int ZelPUMMarshFitter::ThreadCount(int requested) {
  return requested > 0 ? requested : ZelGetNumberOfThreads();
}

int ZelPUMMarshFitter::Fit(const ZelListPtrZelIMathMarshPPCArray& ppc,
                           const ZelListPtrZelIMathMarshLXYZCArray& lxyzc,
                           ZelMathProgressContext* progress) {
  DropResult();
  _Failures.clear();
  _Statistics = ZelPUMFitStatistics();
  const ZelPUMFitSettings s = _Settings;
  if (!CheckSettings(s) || !CheckConstraints(ppc, lxyzc)) return ZelMathMarsh_Failure;

  // Kernels keep scratch data: every sub-problem gets a copy of the caller's, or, for a kernel
  // that cannot be copied, the sub-problems take it in turn on one thread.
  bool shareKernel = false;
  if (s.Kernel) {
    ZelMathMarshExternFunction* probe = s.Kernel->Clone();
    shareKernel = probe == nullptr;
    if (probe) {
      probe->AddRef();
      probe->Release();
    }
  }

  FitControl control;
  control.Progress = progress;
  auto interrupted = [&]() {
    return ZelMathErrorMessg("Interrupt", ZelMathMarsh_Interrupted, kFile, __LINE__);
  };
  if (control.Report(0.0)) return interrupted();

  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&]() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  // 1. The covering over the bounding box of the constraint points.
  const ZelListPtrZelIMathMarshLSCArray noLsc;
  const std::vector<ZelMathPoint> points =
      ZelPUMMarshFunction::constraintsToPoints(ppc, lxyzc, noLsc);
  if (points.empty())
    return ZelMathErrorMessg("No constraint to fit", ZelMathMarsh_Failure, kFile, __LINE__);
  ZelPUMMarshGeometry* built =
      CreateZelPUMMarshGeometry(s.MaxPointsPerBox, s.Overlap, points, BoundingBox(points), true,
                                s.GeometryType, s.MaxCoveringWidth);
  if (!built)
    return ZelMathErrorMessg("No covering could be built over the constraints (all at one place?)",
                             ZelMathMarsh_Failure, kFile, __LINE__);
  // The fitter's reference: released on every way out, the function takes its own.
  std::unique_ptr<ZelPUMMarshGeometry, void (*)(ZelPUMMarshGeometry*)> geometry(
      built, [](ZelPUMMarshGeometry* g) { g->Release(); });

  // 2. The repartition.
  ZelPUMMarshGeometry::Repartition ppcMap, lxyzcMap, lscMap;
  const int distributed =
      geometry->getConstraintsRepartition(ppc, lxyzc, noLsc, ppcMap, lxyzcMap, lscMap);
  if (distributed != 0) return distributed;
  _Statistics.SetupSeconds = elapsed();
  if (control.Report(kSetupShare)) return interrupted();

  auto problemOf = [&](int id) {
    SubProblem problem;
    problem.Id = id;
    for (const auto& pair : ppcMap[id])
      if (const ZelMathMarshPinpointConstraint* c = RecordOf(ppc[pair.first], pair.second))
        problem.Ppc.push_back(*c);
    for (const auto& pair : lxyzcMap[id]) {
      problem.Lxyzc.push_back(pair);
      ZelMathMarshLinearXYZConstraint* record = nullptr;
      lxyzc[pair.first]->GetConstraint(pair.second, record);
      if (record) problem.Rows += record->GetNbRows();
    }
    problem.Rows += static_cast<long long>(problem.Ppc.size());
    return problem;
  };
  auto fail = [&](int id, const Outcome& outcome) {
    _Failures.push_back({id, outcome.Code, outcome.Reason});
    const std::string text = "Sub-problem " + std::to_string(id) + " not solved: " + outcome.Reason;
    return ZelMathErrorMessg(text.c_str(), outcome.Code, kFile, __LINE__);
  };

  // 3. The complement's coarse problem, then the border constraints that follow its function.
  std::vector<ZelMathMarshPinpointConstraint> border;
  if (geometry->hasComplement()) {
    const int id = geometry->idComplement();
    const SubProblem coarse = problemOf(id);
    _Statistics.Complement = true;
    _Statistics.ComplementConstraints = static_cast<int>(coarse.Ppc.size());
    Outcome outcome = Solve(s, coarse, lxyzc, control, shareKernel);
    if (outcome.Code == ZelMathMarsh_Interrupted) return interrupted();
    if (outcome.Code != 0) return fail(id, outcome);
    geometry->setSubFunction(id, outcome.Function);
    outcome.Function->Release();
    ZelIMathMarshPPCArray* generated = nullptr;
    geometry->generateBorderConstraints(generated);
    Held<ZelIMathMarshPPCArray> hold(generated);
    const int n = ZelIMathMarshPPCArray::NbPCC(generated);
    for (int r = 0; r < n; ++r)
      if (const ZelMathMarshPinpointConstraint* c = RecordOf(generated, r)) border.push_back(*c);
    _Statistics.BorderConstraints = static_cast<int>(border.size());
    if (control.Report(kSetupShare + kComplementShare)) return interrupted();
  }

  _Statistics.ComplementSeconds = elapsed() - _Statistics.SetupSeconds;
  // 4. The boxes' problems, each with the border constraints that fall in it.
  std::vector<SubProblem> problems;
  std::map<int, std::size_t> position;
  for (const int id : geometry->problemsId()) {
    if (geometry->GetSubSpace(id)->IsComplement()) continue;
    position[id] = problems.size();
    problems.push_back(problemOf(id));
  }
  for (const ZelMathMarshPinpointConstraint& c : border)
    for (const int id : geometry->whichSubProblemsId(c.Pnt())) {
      const auto it = position.find(id);
      if (it == position.end()) continue;
      problems[it->second].Ppc.push_back(c);
      problems[it->second].Rows += 1;
    }
  long long totalRows = 0;
  for (const SubProblem& p : problems) {
    totalRows += p.Rows;
    _Statistics.LargestProblem =
        static_cast<int>(std::max<long long>(_Statistics.LargestProblem, p.Rows));
  }
  _Statistics.Boxes = static_cast<int>(problems.size());
  _Statistics.TotalRows = totalRows;

  // 5. The box solves on the workers; each takes the next unsolved problem.
  const int threads = shareKernel
                          ? 1
                          : static_cast<int>(std::min<std::size_t>(
                                static_cast<std::size_t>(ThreadCount(s.Threads)), problems.size()));
  _Statistics.Threads = std::max(1, threads);
  std::vector<Outcome> outcomes(problems.size());
  std::atomic<std::size_t> next{0};
  std::atomic<long long> rowsDone{0};
  const double start = control.Done;
  auto work = [&]() {
    // Every box is solved as one worker's, whichever thread takes it and however many run, so
    // that the fit does not depend on the thread count (and the boxes do not queue for the
    // process-wide BLAS).
    const ZelThreadCountScope worker(1);
    for (;;) {
      if (control.Stop.load()) return;
      const std::size_t i = next++;
      if (i >= problems.size()) return;
      outcomes[i] = Solve(s, problems[i], lxyzc, control, shareKernel);
      if (outcomes[i].Code != 0) {
        control.Stop = true;  // a failed or interrupted box ends the fit
        return;
      }
      const long long done = rowsDone += problems[i].Rows;
      control.Report(start + (1.0 - start) * static_cast<double>(done) /
                                 static_cast<double>(std::max<long long>(1, totalRows)));
    }
  };
  std::vector<std::thread> workers;
  try {
    for (int t = 1; t < threads; ++t) workers.emplace_back(work);
  } catch (const std::exception&) {
    // Fewer workers than asked: the ones started and this thread do the work.
  }
  work();
  for (std::thread& w : workers) w.join();

  _Statistics.BoxSeconds = elapsed() - _Statistics.SetupSeconds - _Statistics.ComplementSeconds;
  // 6. Failures, interruption, or every function handed in in increasing id.
  int code = 0;
  bool stopped = false;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const Outcome& o = outcomes[i];
    if (o.Code == ZelMathMarsh_Interrupted) stopped = true;
    if (o.Code != 0 && o.Code != ZelMathMarsh_Interrupted) {
      const int rc = fail(problems[i].Id, o);
      if (code == 0) code = rc;
    }
  }
  const bool unfinished = next.load() < problems.size() && code == 0;
  if (code == 0 && (stopped || unfinished || control.Stop.load())) code = interrupted();
  if (code == 0) {
    for (std::size_t i = 0; i < problems.size(); ++i)
      geometry->setSubFunction(problems[i].Id, outcomes[i].Function);
  }
  for (Outcome& o : outcomes)
    if (o.Function) o.Function->Release();
  if (code != 0) return code;

  ZelPUMMarshFunction* function = new (std::nothrow) ZelPUMMarshFunction(geometry.get());
  if (!function) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  function->AddRef();
  _Result = function;
  control.Report(1.0);
  return 0;
}
