// Large fits by a partition of unity: covering, distribution, the complement's coarse solve,
// border constraints and the box solves on worker threads.
#include "ZelPUMMarshFitter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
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
#include "ZelPUMFitStages.h"
#include "ZelNuvOutput.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelPUMSubSpace.h"
#include "ZelThreadSettings.h"

// Fits one function to a large set of constraints by solving many small overlapping problems and
// blending their results. Fit runs three stages in order: Prepare checks the input and fills a
// Plan with the geometry and the boxes' problems, SolveBoxes turns the problems into Outcomes on
// several threads, and Finish hands the functions to the geometry and wraps it as the result. The
// threads share one Control, whose Stop flag carries a cancellation or a failure to the others.
// Solvers receive copies of the constraints, and objects are reference counted, so most of the
// cleanup code is about who holds a reference.
static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMMarshFitter";

namespace {

// Shares of the progress range: covering and distribution, the complement, the boxes.
constexpr double kSetupShare = 0.05;
// Spent only when the geometry has a complement: the boxes then start at 0.05 + 0.05 = 0.1 of the
// range, otherwise at 0.05.
constexpr double kComplementShare = 0.05;

// The control of the fit whose sub-problem this thread is solving: the local solvers' progress
// callback (a plain function) reaches it through this pointer.
thread_local ZelPUMFit::Control* tControl = nullptr;

// The solver calls this without a context argument, so the control comes from the thread's own
// pointer. A thread with no fit in progress has a null pointer and gets 0, which lets the solve go
// on.
unsigned char PollControl(int, int) {
  return tControl && tControl->Poll() ? 1 : 0;
}

using ZelPUMFit::Outcome;
using ZelPUMFit::SubProblem;

// A counted object released at the end of the scope.
template <class T>
struct Held {
  // Takes a reference of its own. An object that already carries one for the holder must be
  // assigned to Object directly instead, as Solve does with the array from RecordsOf, or one
  // reference would be left over.
  explicit Held(T* object) : Object(object) {
    if (Object) Object->AddRef();
  }
  ~Held() {
    if (Object) Object->Release();
  }
  // A copied holder would release the same object a second time without having added a reference.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* Object;
};

// Gives null both for a missing array and for a record that cannot be fetched, so callers test the
// result and skip such a record. r counts from 0.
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
  // Null stands for an empty list as well as for a failed allocation. Solve tells them apart by
  // looking at whether the problem had pinpoint constraints.
  if (constraints.empty()) return nullptr;
  ZelIMathMarshPPCArray* array = CreateMarshPPCArray(static_cast<int>(constraints.size()));
  if (!array) return nullptr;
  for (std::size_t i = 0; i < constraints.size(); ++i)
    if (array->SetConstraint(static_cast<int>(i), constraints[i]) != 0) {
      // The new array has no holder yet, so a bare Release would have no reference to give back;
      // taking one and dropping it destroys the array.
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
  // Frees the partly filled array on the early returns below.
  Held<ZelIMathMarshLXYZCArray> hold(array);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ZelMathMarshLinearXYZConstraint* record = nullptr;
    list[records[i].first]->GetConstraint(records[i].second, record);
    ZelIMathMarshPPCArray* source = record ? record->GetPPCArray() : nullptr;
    std::vector<ZelMathMarshPinpointConstraint> copies;
    const int n = ZelIMathMarshPPCArray::NbPCC(source);
    for (int r = 0; r < n; ++r)
      if (ZelMathMarshPinpointConstraint* c = RecordOf(source, r)) copies.push_back(*c);
    // A missing record leaves no copies, so ArrayOf returns null and the function leaves here; the
    // matrix below is therefore read only from a record that exists.
    ZelIMathMarshPPCArray* ppc = ArrayOf(copies);
    if (!ppc) {
      why = "a linear XYZ record without pinpoint constraints";
      return nullptr;
    }
    Held<ZelIMathMarshPPCArray> holdPpc(ppc);
    int rc = 1;
    // An exception from the copy is turned into a failure code, so it is reported as this
    // sub-problem's reason and does not escape from a worker thread here.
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
    // The cast is valid only after the kind test above, and the dimension getters exist only on
    // that class. The text about the limit is added when the dimension exceeds it, for example
    // 1200 equations against a limit of 1000; at exactly 1000 it is left out.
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
              const ZelListPtrZelIMathMarshLXYZCArray& lxyzc, ZelPUMFit::Control& control,
              bool shareKernel) {
  Outcome out;
  // A problem without constraints is a failure and not a zero function, so an empty box or an
  // empty complement ends the whole fit. Border constraints were added to the boxes beforehand and
  // count here.
  if (problem.Ppc.empty() && problem.Lxyzc.empty()) {
    out.Code = ZelMathMarsh_Failure;
    out.Reason = "no constraint falls in this sub-problem";
    return out;
  }
  Held<ZelIMathMarshPPCArray> ppc(ArrayOf(problem.Ppc));
  Held<ZelIMathMarshLXYZCArray> records(nullptr);
  if (!problem.Lxyzc.empty()) {
    // RecordsOf returns the array with a reference already taken for the caller, so it is stored
    // without another AddRef and the holder's destructor gives that reference back.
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
  // Declared before the solver, like the two arrays, so that they are destroyed after it and it
  // does not outlive what it was loaded with. For a shared kernel the holder's AddRef and Release
  // cancel out and the caller's object survives.
  Held<ZelMathMarshExternFunction> kernel(!s.Kernel     ? nullptr
                                          : shareKernel ? s.Kernel
                                                        : s.Kernel->Clone());
  std::unique_ptr<ZelMathMarshSolver> solver(ZelCreateMathMarshBasicSolver(nullptr));
  ZelMathProgressContext* poll = new (std::nothrow) ZelMathProgressContext(&PollControl, 0, 100);
  if (!solver || !poll || (s.Kernel && !kernel.Object)) {
    // If only the solver or the kernel copy is missing, the context exists but has no holder yet,
    // so it has to be destroyed by hand.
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

  // The pointer is set for the duration of the solve and then put back, so that PollControl
  // reaches this fit's control and no pointer to it stays behind on the thread after the fit has
  // ended.
  ZelPUMFit::Control* previous = tControl;
  tControl = &control;
  const int rc = kernel.Object ? solver->SolveTI(kernel.Object, s.RadiusDivisor, s.Confusion)
                               : solver->SolveTI(s.Order, s.Confusion);
  tControl = previous;
  // holdPoll is declared after the solver and so is destroyed first; detaching the context here
  // keeps the solver from holding a pointer to it at that moment.
  if (solver->IsAKindOf("ZelMathMarshSolverPriv"))
    static_cast<ZelMathMarshSolverPriv&>(*solver).SetProgressContext(nullptr);

  // Tested before the result is looked at: once Stop is set, even a solve that has just succeeded
  // is dropped as interrupted. When one box fails, its neighbours therefore end as interrupted and
  // Finish can single out the real failure.
  if (control.Stop.load() || rc == ZelMathMarsh_Interrupted) {
    out.Code = ZelMathMarsh_Interrupted;
    out.Reason = "interrupted";
    return out;
  }
  ZelMathMarshFunction* result = rc == 0 && solver->IsDone() ? solver->GetResult() : nullptr;
  if (!result) {
    // A return code of 0 without a usable result becomes a failure code, because Finish reads code
    // 0 with no function as a problem that was not reached.
    out.Code = rc != 0 ? rc : ZelMathMarsh_SolverKO;
    out.Reason = Explain(out.Code, *solver);
    return out;
  }
  // The result comes from the solver, which is destroyed when this function returns, so the
  // outcome carries a clone with its own reference. The kind test below has to pass before the
  // downcast to the solving function.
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
  // The range tests are mostly written as a negated condition so that NaN, for which every
  // comparison is false, is refused too: !(NaN > 0.0) is true. An infinite covering width passes.
  // Order is tested only without a kernel, since SolveTI is not given it otherwise. The first test
  // that fails supplies the message.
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
  // Arrays in the lists are numbered from 1 and records within an array from 0; the messages use
  // the same numbering.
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
      // Gathered over the matrix and the pinpoint constraints, so one bad number anywhere refuses
      // the record. A pinpoint constraint that cannot be fetched is passed over here, whereas a
      // missing linear record is refused above.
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
  // Needs at least one point, which Prepare makes sure of. The layout is minimum then maximum for
  // x, y and z: the points (1, 2, 3) and (4, 0, 3) give 1, 4, 0, 2, 3, 3, a box that is flat in z.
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

// ---- The stages ------------------------------------------------------------------------------

namespace ZelPUMFit {

// The lock serializes calls to the progress object from several workers. Done only grows and is
// capped at 1, so a worker that computed its fraction earlier but reports later cannot move the
// bar back. Returns true when the fit has to stop, whoever asked for it.
bool Control::Report(double fraction) {
  std::lock_guard<std::mutex> lock(ProgressLock);
  Done = std::max(Done, std::min(1.0, fraction));
  if (Progress && Progress->SetProgressValue(Done)) Stop = true;
  return Stop.load();
}

bool Control::Poll() {
  if (Stop.load()) return true;
  // A solver polls often, so it does not wait for the lock: if another thread is talking to the
  // progress object, this poll just returns the current Stop flag.
  std::unique_lock<std::mutex> lock(ProgressLock, std::try_to_lock);
  if (lock.owns_lock() && Progress && Progress->SetOneTop()) Stop = true;
  return Stop.load();
}

Outcome::Outcome(Outcome&& other) noexcept
    : Code(other.Code), Reason(std::move(other.Reason)), Function(other.Function) {
  // The reference moves with the pointer; were it left in the source, both destructors would
  // release the same function.
  other.Function = nullptr;
}

Outcome& Outcome::operator=(Outcome&& other) noexcept {
  // Without this test a self-assignment would release the function and then clear the pointer to
  // it.
  if (this != &other) {
    if (Function) Function->Release();
    Code = other.Code;
    Reason = std::move(other.Reason);
    Function = other.Function;
    other.Function = nullptr;
  }
  return *this;
}

Outcome::~Outcome() {
  if (Function) Function->Release();
}

Plan::Plan() : Started(std::chrono::steady_clock::now()) {}

Plan::~Plan() {
  if (Geometry) Geometry->Release();
}

double Plan::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
}

int Interrupted() {
  return ZelMathErrorMessg("Interrupt", ZelMathMarsh_Interrupted, kFile, __LINE__);
}

bool KernelCanBeCopied(const ZelPUMFitSettings& s) {
  if (!s.Kernel) return true;
  // The only way to learn whether a kernel can be copied is to try; the trial copy is destroyed at
  // once.
  ZelMathMarshExternFunction* probe = s.Kernel->Clone();
  if (!probe) return false;
  probe->AddRef();
  probe->Release();
  return true;
}

Outcome SolveSubProblem(const ZelPUMFitSettings& s, const SubProblem& problem,
                        const ZelListPtrZelIMathMarshLXYZCArray& lxyzc, Control& control,
                        bool shareKernel) {
  return Solve(s, problem, lxyzc, control, shareKernel);
}

int Prepare(const ZelPUMFitSettings& s, const ZelListPtrZelIMathMarshPPCArray& ppc,
            const ZelListPtrZelIMathMarshLXYZCArray& lxyzc, Control& control, Plan& plan,
            ZelPUMFitStatistics& statistics, std::vector<ZelPUMFitFailure>& failures) {
  if (!CheckSettings(s) || !CheckConstraints(ppc, lxyzc)) return ZelMathMarsh_Failure;

  // Kernels keep scratch data: every sub-problem gets a copy of the caller's, or, for a kernel
  // that cannot be copied, the sub-problems take it in turn on one thread.
  const bool shareKernel = !KernelCanBeCopied(s);
  plan.ShareKernel = shareKernel;

  // Gives a user who has already cancelled the chance to stop before the covering is built.
  if (control.Report(0.0)) return Interrupted();

  plan.Started = std::chrono::steady_clock::now();
  // The covering over the bounding box of the constraint points.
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
  // The plan's reference: released with the plan, the function takes its own.
  plan.Geometry = built;
  ZelPUMMarshGeometry* geometry = built;

  // The repartition.
  ZelPUMMarshGeometry::Repartition ppcMap, lxyzcMap, lscMap;
  const int distributed =
      geometry->getConstraintsRepartition(ppc, lxyzc, noLsc, ppcMap, lxyzcMap, lscMap);
  if (distributed != 0) return distributed;
  statistics.SetupSeconds = plan.Elapsed();
  if (control.Report(kSetupShare)) return Interrupted();

  // Pinpoint constraints are copied, linear records are kept as (array, record) pairs and copied
  // later by the worker. Rows counts one for each pinpoint constraint and the matrix rows of each
  // linear record: 40 pinpoint constraints and one record of 2 rows give 42. It weighs the
  // progress and feeds the statistics.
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
    failures.push_back({id, outcome.Code, outcome.Reason});
    const std::string text = "Sub-problem " + std::to_string(id) + " not solved: " + outcome.Reason;
    return ZelMathErrorMessg(text.c_str(), outcome.Code, kFile, __LINE__);
  };

  // The complement's coarse problem, then the border constraints that follow its function.
  std::vector<ZelMathMarshPinpointConstraint> border;
  if (geometry->hasComplement()) {
    const int id = geometry->idComplement();
    const SubProblem coarse = problemOf(id);
    statistics.Complement = true;
    statistics.ComplementConstraints = static_cast<int>(coarse.Ppc.size());
    Outcome outcome;
    {
      // Solved as the boxes are, on one worker's kernels: the complement's function, on which
      // every box's border constraints depend, must not change with the process's thread count
      // (the BLAS sums in an order of its own for each count).
      const ZelThreadCountScope worker(1);
      outcome = Solve(s, coarse, lxyzc, control, shareKernel);
    }
    if (outcome.Code == ZelMathMarsh_Interrupted) return Interrupted();
    if (outcome.Code != 0) return fail(id, outcome);
    // Must come before the border constraints are generated. The outcome drops its own reference
    // at the end of this block, so the geometry has to hold one of its own.
    geometry->setSubFunction(id, outcome.Function);
    ZelIMathMarshPPCArray* generated = nullptr;
    geometry->generateBorderConstraints(generated);
    Held<ZelIMathMarshPPCArray> hold(generated);
    const int n = ZelIMathMarshPPCArray::NbPCC(generated);
    for (int r = 0; r < n; ++r)
      if (const ZelMathMarshPinpointConstraint* c = RecordOf(generated, r)) border.push_back(*c);
    statistics.BorderConstraints = static_cast<int>(border.size());
    if (control.Report(kSetupShare + kComplementShare)) return Interrupted();
  }

  statistics.ComplementSeconds = plan.Elapsed() - statistics.SetupSeconds;
  // The boxes' problems, each with the border constraints that fall in it.
  std::vector<SubProblem>& problems = plan.Problems;
  // Maps a sub-space id to its index in the problem list. The complement gets no entry, so its id,
  // which the lookup of a border point can also return, is skipped below. A point where two boxes
  // overlap is added to both and counts as a row in both.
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
    statistics.LargestProblem =
        static_cast<int>(std::max<long long>(statistics.LargestProblem, p.Rows));
  }
  statistics.Boxes = static_cast<int>(problems.size());
  statistics.TotalRows = totalRows;
  plan.TotalRows = totalRows;
  return 0;
}

int WorkerCount(const ZelPUMFitSettings& s, bool shareKernel, std::size_t problems) {
  if (shareKernel) return 1;
  // No more workers than problems, and at least one: 8 requested threads with 3 boxes give 3, and
  // with no box 1.
  return std::max(1, static_cast<int>(std::min<std::size_t>(
                         static_cast<std::size_t>(ZelPUMMarshFitter::ThreadCount(s.Threads)),
                         problems)));
}

void SolveBoxes(const ZelPUMFitSettings& s, const std::vector<SubProblem>& problems,
                const std::vector<std::size_t>& share,
                const ZelListPtrZelIMathMarshLXYZCArray& lxyzc, Control& control,
                bool shareKernel, int threads, double start, long long totalRows,
                std::atomic<long long>& rowsDone, std::vector<Outcome>& outcomes,
                const std::function<void()>& idle) {
  // The box solves on the workers; each takes the next unsolved problem of the share.
  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    // Every box is solved as one worker's, whichever thread takes it and however many run, so
    // that the fit does not depend on the thread count (and the boxes do not queue for the
    // process-wide BLAS).
    const ZelThreadCountScope worker(1);
    for (;;) {
      if (control.Stop.load()) return;
      // The atomic increment gives each position of the share to one worker. As long as the share
      // holds no index twice, each outcome slot has a single writer and needs no lock.
      const std::size_t k = next++;
      if (k >= share.size()) return;
      const std::size_t i = share[k];
      outcomes[i] = Solve(s, problems[i], lxyzc, control, shareKernel);
      if (outcomes[i].Code != 0) {
        control.Stop = true;  // a failed or interrupted box ends the fit
        return;
      }
      // The rows are added and the new total read in one atomic step. With a start of 0.1 and half
      // of the rows done, the report is 0.1 + 0.9 * 0.5 = 0.55. The maximum with 1 avoids a
      // division by zero.
      const long long done = rowsDone += problems[i].Rows;
      control.Report(start + (1.0 - start) * static_cast<double>(done) /
                                 static_cast<double>(std::max<long long>(1, totalRows)));
    }
  };
  std::atomic<int> running{0};
  std::vector<std::thread> workers;
  // Without an idle callback the calling thread works too, so it starts one thread fewer. With
  // one, all the threads are started and the caller is kept free to run the callback until they
  // finish.
  const int spawned = idle ? threads : threads - 1;
  try {
    for (int t = 0; t < spawned; ++t) {
      ++running;
      workers.emplace_back([&]() {
        work();
        --running;
      });
    }
  } catch (const std::exception&) {
    // Fewer workers than asked: the ones started (and this thread) do the work.
    --running;  // counted, never started
  }
  // If no thread could be started, the caller does the work itself even when it was given an idle
  // callback; otherwise the problems would stay unsolved.
  if (!idle || workers.empty()) {
    work();
  } else {
    while (running.load() > 0) idle();
  }
  for (std::thread& w : workers) w.join();
}

int Finish(Plan& plan, std::vector<Outcome>& outcomes, Control& control,
           std::vector<ZelPUMFitFailure>& failures, ZelPUMMarshFunction*& result) {
  result = nullptr;
  std::vector<SubProblem>& problems = plan.Problems;
  // Failures, interruption, or every function handed in in increasing id.
  int code = 0;
  // Stopped marks a solve that was interrupted, unfinished a problem that no worker took before
  // the stop: its outcome still has code 0 but no function. Real failures are all reported and the
  // first one's code is returned; an interruption counts only when there is none.
  bool stopped = false, unfinished = false;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const Outcome& o = outcomes[i];
    if (o.Code == ZelMathMarsh_Interrupted) stopped = true;
    if (o.Code == 0 && !o.Function) unfinished = true;
    if (o.Code != 0 && o.Code != ZelMathMarsh_Interrupted) {
      failures.push_back({problems[i].Id, o.Code, o.Reason});
      const std::string text =
          "Sub-problem " + std::to_string(problems[i].Id) + " not solved: " + o.Reason;
      const int rc = ZelMathErrorMessg(text.c_str(), o.Code, kFile, __LINE__);
      if (code == 0) code = rc;
    }
  }
  if (code == 0 && (stopped || unfinished || control.Stop.load())) code = Interrupted();
  // All or nothing: the geometry gets the boxes' functions only when all of them exist.
  if (code == 0) {
    for (std::size_t i = 0; i < problems.size(); ++i)
      plan.Geometry->setSubFunction(problems[i].Id, outcomes[i].Function);
  }
  // Done on success and on failure alike. After a success the geometry's own references keep the
  // functions alive; clearing the pointer keeps the outcome's destructor from releasing again.
  for (Outcome& o : outcomes)
    if (o.Function) {
      o.Function->Release();
      o.Function = nullptr;
    }
  if (code != 0) return code;

  ZelPUMMarshFunction* function = new (std::nothrow) ZelPUMMarshFunction(plan.Geometry);
  if (!function) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  // This reference passes to the caller through result; the fitter gives it back in DropResult.
  function->AddRef();
  result = function;
  control.Report(1.0);
  return 0;
}

}  // namespace ZelPUMFit

// ---- The fitter ------------------------------------------------------------------------------

ZelPUMMarshFitter::ZelPUMMarshFitter() = default;

ZelPUMMarshFitter::~ZelPUMMarshFitter() {
  DropResult();
}

void ZelPUMMarshFitter::DropResult() {
  if (_Result) _Result->Release();
  // Cleared because Fit can return early after dropping the old result, and the destructor would
  // then release it again.
  _Result = nullptr;
}

int ZelPUMMarshFitter::ThreadCount(int requested) {
  return requested > 0 ? requested : ZelGetNumberOfThreads();
}

int ZelPUMMarshFitter::Fit(const ZelListPtrZelIMathMarshPPCArray& ppc,
                           const ZelListPtrZelIMathMarshLXYZCArray& lxyzc,
                           ZelMathProgressContext* progress) {
  // Result, failures and statistics of an earlier fit go first, so a fit that fails leaves no
  // stale result. The settings are copied, and all the stages work from that one copy.
  DropResult();
  _Failures.clear();
  _Statistics = ZelPUMFitStatistics();
  const ZelPUMFitSettings s = _Settings;
  ZelPUMFit::Control control;
  control.Progress = progress;
  ZelPUMFit::Plan plan;
  const int prepared = ZelPUMFit::Prepare(s, ppc, lxyzc, control, plan, _Statistics, _Failures);
  if (prepared != 0) return prepared;

  const std::vector<ZelPUMFit::SubProblem>& problems = plan.Problems;
  const int threads = ZelPUMFit::WorkerCount(s, plan.ShareKernel, problems.size());
  _Statistics.Threads = threads;
  std::vector<std::size_t> all(problems.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  // Sized before the workers start, so the slots do not move while threads write to them.
  std::vector<Outcome> outcomes(problems.size());
  std::atomic<long long> rowsDone{0};
  // The boxes' progress starts from what Prepare last reported, 0.05 or 0.1. The null callback
  // makes this thread one of the workers, so the call returns when all of them are done.
  ZelPUMFit::SolveBoxes(s, problems, all, lxyzc, control, plan.ShareKernel, threads, control.Done,
                        plan.TotalRows, rowsDone, outcomes, nullptr);
  // Elapsed time runs from the start of the covering, so the earlier stages are taken off: 12
  // seconds elapsed, 1 of setup and 2 for the complement leave 9.
  _Statistics.BoxSeconds = plan.Elapsed() - _Statistics.SetupSeconds - _Statistics.ComplementSeconds;
  return ZelPUMFit::Finish(plan, outcomes, control, _Failures, _Result);
}
