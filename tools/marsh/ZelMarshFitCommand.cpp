// The fit subcommand: constraints from a CSV table, a fit by the library's solver, the fitted
// function written as a MODEL file.
#include "ZelMarshFitCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ZelIMathMarshPPCArray.h"
#include "ZelMarshArguments.h"
#include "ZelMarshCommands.h"
#include "ZelMarshCsvReader.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshProgressBar.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelMathMarshSolver.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathProgressContext.h"
#include "ZelNuvOutput.h"
#include "ZelPUMMarshFitter.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelSystem.h"

namespace {

bool IsCompactKernel(const std::string& kernel) {
  return kernel == "wu" || kernel == "wendland";
}

// The Wu pairs (l, k) with a polynomial table, and the Wendland (d, k) whose exponent
// d/2 + 2k + 1 the kernel evaluates (4 to 11).
bool CheckKernelParameters(const ZelMarshFitOptions& o, std::string& error) {
  const int p = o.KernelParameter, k = o.Smoothness;
  if (o.Kernel == "wu") {
    const bool known = (p == 2 && k == 0) || (p == 3 && k >= 0 && k <= 2);
    if (!known) {
      error = "--kernel wu: (l, k) = (" + std::to_string(p) + ", " + std::to_string(k) +
              ") is not available; use (2, 0), (3, 0), (3, 1) or (3, 2)";
      return false;
    }
  } else if (o.Kernel == "wendland") {
    const int e = p / 2 + 2 * k + 1;
    if (p < 1 || k < 0 || k > 2 || e < 4 || e > 11) {
      error = "--kernel wendland: (d, k) = (" + std::to_string(p) + ", " + std::to_string(k) +
              ") is not available; k must be 0..2 and d/2 + 2k + 1 within 4..11";
      return false;
    }
  }
  return true;
}

// Checks the option values that do not depend on the data.
bool CheckFitOptions(const ZelMarshFitOptions& o, std::string& error) {
  const std::string& k = o.Kernel;
  if (k != "builtin" && k != "wu" && k != "wendland" && k != "asymptotic") {
    error = "--kernel: expected builtin, wu, wendland or asymptotic, got '" + k + "'";
    return false;
  }
  if (o.Order < 1 || o.Order > 8) {
    error = "--order: expected 1..8, got " + std::to_string(o.Order);
    return false;
  }
  if (IsCompactKernel(k) && !(o.Radius > 0.0 && std::isfinite(o.Radius))) {
    error = "--radius: a compact kernel needs a positive radius";
    return false;
  }
  if (!CheckKernelParameters(o, error)) return false;
  if (k == "asymptotic" && !(o.CoreParameter > 1.4 && std::isfinite(o.CoreParameter))) {
    error = "--core: the asymptotic kernel needs a > 1.4";
    return false;
  }
  if (!(o.Confusion > 0.0 && std::isfinite(o.Confusion))) {
    error = "--confusion: expected a positive tolerance";
    return false;
  }
  if (!(o.MaxDimScale > 0.0 && std::isfinite(o.MaxDimScale))) {
    error = "--max-dim-scale: expected a positive factor";
    return false;
  }
  if (!(o.MultiQuad >= 0.0 && std::isfinite(o.MultiQuad))) {
    error = "--multiquad: expected c >= 0";
    return false;
  }
  if (!(o.Smoothing >= 0.0 && std::isfinite(o.Smoothing))) {
    error = "--smoothing: expected s >= 0";
    return false;
  }
  if (!(o.MaxPerBox >= 2.0 && o.MaxPerBox <= 1e9)) {
    error = "--max-per-box: expected N >= 2";
    return false;
  }
  if (!(o.Overlap > 0.0 && o.Overlap <= 0.5)) {
    error = "--overlap: expected 0 < R <= 0.5";
    return false;
  }
  if (o.MultiQuad > 0.0 && k != "builtin") {
    error = "--multiquad: only the built-in kernel takes a multiquadric parameter";
    return false;
  }
  std::vector<double> frozen;
  if (!o.FreezeScale.empty() &&
      !ZelMarshArguments::ParseDoubles(o.FreezeScale, 4, "--freeze-scale", frozen, error))
    return false;
  if (!frozen.empty() && !(frozen[3] > 0.0)) {
    error = "--freeze-scale: the scale S of CX,CY,CZ,S must be positive";
    return false;
  }
  return true;
}

// A counted object with one reference taken here and released at the end of the scope.
template <class T>
struct ZelCounted {
  explicit ZelCounted(T* object) : Object(object) {
    if (Object) Object->AddRef();
  }
  ~ZelCounted() {
    if (Object) Object->Release();
  }
  ZelCounted(const ZelCounted&) = delete;
  ZelCounted& operator=(const ZelCounted&) = delete;
  T* Object;
};

ZelMathMarshExternFunction* CreateKernel(const ZelMarshFitOptions& o) {
  const short p = static_cast<short>(o.KernelParameter), k = static_cast<short>(o.Smoothness);
  if (o.Kernel == "wu") return CreateZelMathMarshWuFunction(p, o.Radius, k);
  if (o.Kernel == "wendland") return CreateZelMathMarshWedlandFunction(p, o.Radius, k);
  if (o.Kernel == "asymptotic") return CreateZelMathMarshAsymptoticFunction(o.CoreParameter);
  return nullptr;
}

// The constraints in a PPC array; false with `error` on a refusal of the array.
bool FillArray(ZelIMathMarshPPCArray& array, const std::vector<ZelMarshConstraintRow>& rows,
               const std::string& path, std::string& error) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ZelMarshConstraintRow& r = rows[i];
    const ZelMathMarshPinpointConstraint c(r.Point, r.Value, r.Der[0], r.Der[1], r.Der[2]);
    try {
      if (array.SetConstraint(static_cast<int>(i), c) != 0) {
        error = path + ":" + std::to_string(r.Line) + ": the constraint array refused the line";
        return false;
      }
    } catch (const ZelError& e) {
      error = path + ":" + std::to_string(r.Line) + ": the constraint array refused the line (" +
              e.what() + ")";
      return false;
    }
  }
  return true;
}

// What a constraint asks of f itself: the value minus the point for a position, minus the
// identity's column for a first derivative, the value for higher orders.
ZelMathVector TargetOfF(const ZelMarshConstraintRow& r) {
  const int total = r.Der[0] + r.Der[1] + r.Der[2];
  if (total == 0) return r.Value - r.Point;
  ZelMathVector target = r.Value;
  if (total == 1) target[r.Der[0] ? 0 : (r.Der[1] ? 1 : 2)] -= 1.0;
  return target;
}

struct ZelMisfit {
  double Max = 0.0, Rms = 0.0;
  int MaxLine = 0;
  int Failures = 0;
};

// How far the fitted function is from every constraint (merged constraints are fitted in the
// least-squares sense, so they may show here).
ZelMisfit Misfit(const ZelMathMarshFunction& f, const std::vector<ZelMarshConstraintRow>& rows) {
  ZelMisfit m;
  double sum = 0.0;
  for (const ZelMarshConstraintRow& r : rows) {
    ZelMathVector value;
    if (f.EvaluateDerivative(r.Point, r.Der[0], r.Der[1], r.Der[2], value) != 0) {
      ++m.Failures;
      continue;
    }
    const double d = (value - TargetOfF(r)).GetNorm();
    sum += d * d;
    if (d >= m.Max) {
      m.Max = d;
      m.MaxLine = r.Line;
    }
  }
  if (!rows.empty()) m.Rms = std::sqrt(sum / static_cast<double>(rows.size()));
  return m;
}

std::string Shortest(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string KernelLabel(const ZelMarshFitOptions& o, const ZelMathMarshFunctionImp* f) {
  if (o.Kernel == "builtin") return "built-in, order " + std::to_string(f ? f->GetOrder() : 0);
  if (o.Kernel == "asymptotic") return "asymptotic, a = " + Shortest(o.CoreParameter);
  const char* first = o.Kernel == "wu" ? "l" : "d";
  return o.Kernel + ", " + first + " = " + std::to_string(o.KernelParameter) +
         ", k = " + std::to_string(o.Smoothness) + ", radius " + Shortest(o.Radius) +
         " (normalised)";
}

// Everything the solver needs before a solve.
void ConfigureSolver(ZelMathMarshSolver& solver, const ZelMarshFitOptions& o,
                     ZelMathProgressContext* progress) {
  solver.SetMute(o.Mute ? 1 : 0);
  if (solver.IsAKindOf("ZelMathMarshSolverPriv")) {
    auto& priv = static_cast<ZelMathMarshSolverPriv&>(solver);
    priv.SetScaleMaxDim(o.MaxDimScale);
    priv.SetProgressContext(progress);
    priv.SetSmoothing(o.Smoothing);
  }
  std::vector<double> frozen;
  std::string ignored;
  if (!o.FreezeScale.empty() &&
      ZelMarshArguments::ParseDoubles(o.FreezeScale, 4, "--freeze-scale", frozen, ignored))
    solver.FreezeScale(ZelMathPoint(frozen[0], frozen[1], frozen[2]), frozen[3]);
  if (o.MultiQuad > 0.0) solver.SetMultiQuadC(o.MultiQuad);
}

// Explains a failed solve; returns the exit status.
int SolveFailure(int rc, ZelMathMarshSolver& solver) {
  if (rc == ZelMathMarsh_Interrupted || ZelMarshProgressBar::IsInterrupted()) {
    ZelMarshPrintError("fit interrupted; no MODEL written");
    return ZelMarshExit_Interrupted;
  }
  std::string hint;
  if (solver.IsAKindOf("ZelMathMarshSolverPriv")) {
    const auto& priv = static_cast<const ZelMathMarshSolverPriv&>(solver);
    if (priv.GetDimension() > priv.GetMaxDimSystem())
      hint = ": the system has " + std::to_string(priv.GetDimension()) +
             " equations, more than the solver's limit of " +
             std::to_string(priv.GetMaxDimSystem()) + " (see --max-dim-scale)";
  }
  ZelMarshPrintError("fit failed (code " + std::to_string(rc) + ")" + hint + "; no MODEL written");
  return ZelMarshExit_Failure;
}

void PrintSummary(const ZelMarshFitOptions& o, ZelMathMarshSolver& solver,
                  const ZelMathMarshFunction& f, std::size_t nbConstraints, const ZelMisfit& m,
                  double seconds) {
  const auto* imp = ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&f));
  std::printf("constraints:   %zu (%s)\n", nbConstraints, o.Constraints.c_str());
  std::printf("sources:       %d\n", f.GetNumberOfSources());
  if (imp) std::printf("coefficients:  %d\n", imp->GetNumberOfCoefficients());
  if (solver.IsAKindOf("ZelMathMarshSolverPriv")) {
    const auto& priv = static_cast<const ZelMathMarshSolverPriv&>(solver);
    std::printf("system:        %d equations (limit %d)\n", priv.GetDimension(),
                priv.GetMaxDimSystem());
  }
  std::printf("kernel:        %s\n", KernelLabel(o, imp).c_str());
  if (o.Smoothing > 0.0)
    std::printf("smoothing:     %g (position constraints are not interpolated)\n", o.Smoothing);
  std::printf("residual:      %.6g\n", solver.GetResidu());
  std::printf("energy:        %.6g\n", solver.GetEnergy());
  std::printf("misfit:        max %.3g (line %d), rms %.3g\n", m.Max, m.MaxLine, m.Rms);
  if (solver.IsUnderConstrained()) std::printf("note:          the system is under-constrained\n");
  std::printf("time:          %.3f s\n", seconds);
}


// ---- Partition of unity -----------------------------------------------------------------------

// The most constraints one system of the solver holds with these options.
int SingleFitLimit(const ZelMarshFitOptions& o) {
  return static_cast<int>(ZelMathMarshSolverPriv::kDefaultMaxDim * o.MaxDimScale);
}

// Explains a failed partition-of-unity fit; returns the exit status.
int PumFailure(int rc, const ZelPUMMarshFitter& fitter) {
  if (rc == ZelMathMarsh_Interrupted || ZelMarshProgressBar::IsInterrupted()) {
    ZelMarshPrintError("fit interrupted; no MODEL written");
    return ZelMarshExit_Interrupted;
  }
  for (const ZelPUMFitFailure& f : fitter.GetFailures())
    std::fprintf(stderr, "marsh: %s %d: %s (code %d)\n", f.Id < 0 ? "complement" : "box", f.Id,
                 f.Reason.c_str(), f.Code);
  ZelMarshPrintError("partition-of-unity fit failed (code " + std::to_string(rc) +
                     "); no MODEL written");
  return ZelMarshExit_Failure;
}

void PrintPumSummary(const ZelMarshFitOptions& o, const ZelPUMMarshFitter& fitter,
                     const ZelMathMarshFunction& f, std::size_t nbConstraints, const ZelMisfit& m,
                     double seconds) {
  const ZelPUMFitStatistics& s = fitter.GetStatistics();
  std::printf("constraints:   %zu (%s)\n", nbConstraints, o.Constraints.c_str());
  std::printf("partition:     %d boxes of fewer than %g points, overlap %g%s\n", s.Boxes,
              o.MaxPerBox, o.Overlap, s.Complement ? ", a complement around the domain" : "");
  if (s.Complement)
    std::printf("complement:    %d constraints, %d border constraints\n",
                s.ComplementConstraints, s.BorderConstraints);
  std::printf("largest box:   %d equations (limit %d)\n", s.LargestProblem, SingleFitLimit(o));
  std::printf("sources:       %d\n", f.GetNumberOfSources());
  if (o.Kernel == "builtin")
    std::printf("kernel:        built-in, order %d in every box\n", o.Order);
  else
    std::printf("kernel:        %s\n", KernelLabel(o, nullptr).c_str());
  if (o.Smoothing > 0.0)
    std::printf("smoothing:     %g (position constraints are not interpolated)\n", o.Smoothing);
  std::printf("misfit:        max %.3g (line %d), rms %.3g\n", m.Max, m.MaxLine, m.Rms);
  std::printf("threads:       %d\n", s.Threads);
  std::printf("time:          %.3f s (covering %.3f s, complement %.3f s, boxes %.3f s)\n", seconds,
              s.SetupSeconds, s.ComplementSeconds, s.BoxSeconds);
}

// The fit by a partition of unity of the constraints of `array`.
int RunPumFit(const ZelMarshFitOptions& o, const std::vector<ZelMarshConstraintRow>& rows,
              ZelIMathMarshPPCArray* array, ZelMathMarshExternFunction* kernel,
              std::chrono::steady_clock::time_point start) {
  if (!o.FreezeScale.empty()) {
    ZelMarshPrintError("--freeze-scale: not available with a partition of unity (each box has "
                       "its own scale)");
    return ZelMarshExit_Usage;
  }
  ZelPUMMarshFitter fitter;
  ZelPUMFitSettings& s = fitter.GetSettings();
  s.Order = o.Order;
  s.Confusion = o.Confusion;
  s.Kernel = kernel;
  s.MaxDimScale = o.MaxDimScale;
  s.MultiQuadC = o.MultiQuad;
  s.Smoothing = o.Smoothing;
  s.MaxPointsPerBox = o.MaxPerBox;
  s.Overlap = o.Overlap;
  s.Threads = o.Threads;
  s.Mute = true;  // the informative traces of thousands of local solves
  ZelListPtrZelIMathMarshPPCArray ppc;
  ppc.Append(array);
  int rc = 0;
  {
    // --mute silences the trace output of the thousands of local solves (their failures come
    // back from the fitter and are printed below).
    ZelNuvNullSink quiet;
    ZelNuvOutputSink* previous = o.Mute ? ZelNuvOutput::SetSink(&quiet) : nullptr;
    ZelMarshStartProgress(o.Progress, "fit");
    ZelMathProgressContext* progress = ZelMarshProgressBar::NewContext();
    rc = fitter.Fit(ppc, ZelListPtrZelIMathMarshLXYZCArray(), progress);
    if (o.Mute) ZelNuvOutput::SetSink(previous);
    progress->Release();
    ZelMarshProgressBar::Finish();
  }
  if (rc != 0 || !fitter.GetResult() || ZelMarshProgressBar::IsInterrupted())
    return PumFailure(rc != 0 ? rc : ZelMathMarsh_Interrupted, fitter);
  const ZelMathMarshFunction& f = *fitter.GetResult();
  const ZelMisfit misfit = Misfit(f, rows);
  long long bytes = 0;
  std::string error;
  if (!ZelMarshModelFile::Save(f, o.Output, error, &bytes)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintPumSummary(o, fitter, f, rows.size(), misfit, seconds);
  std::printf("wrote %s (%lld bytes)\n", o.Output.c_str(), bytes);
  return ZelMarshExit_Ok;
}

}  // namespace

int ZelMarshRunFit(const ZelMarshFitOptions& o) {
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  if (!CheckFitOptions(o, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  if (o.OrderGiven && o.Kernel != "builtin")
    std::fprintf(stderr, "marsh: note: --order is ignored: the %s kernel sets the order\n",
                 o.Kernel.c_str());
  std::vector<ZelMarshConstraintRow> rows;
  if (!ZelMarshCsvReader::ReadConstraints(o.Constraints, rows, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  ZelCounted<ZelIMathMarshPPCArray> array(CreateMarshPPCArray(static_cast<int>(rows.size())));
  ZelCounted<ZelMathMarshExternFunction> kernel(CreateKernel(o));
  if (!array.Object || (o.Kernel != "builtin" && !kernel.Object)) {
    ZelMarshPrintError("fit: out of memory");
    return ZelMarshExit_Failure;
  }
  if (!FillArray(*array.Object, rows, o.Constraints, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  if (o.Pum || static_cast<long long>(rows.size()) > SingleFitLimit(o)) {
    if (!o.Pum)
      std::printf("note:          %zu constraints are more than one system of the solver holds "
                  "(%d): fitting by a partition of unity\n",
                  rows.size(), SingleFitLimit(o));
    return RunPumFit(o, rows, array.Object, kernel.Object, start);
  }
  std::unique_ptr<ZelMathMarshSolver> solver(ZelCreateMathMarshBasicSolver(nullptr));
  if (!solver) {
    ZelMarshPrintError("fit: the solver could not be created");
    return ZelMarshExit_Failure;
  }
  int rc = 0;
  {
    ZelMarshStartProgress(o.Progress, "fit");
    ZelMathProgressContext* progress = ZelMarshProgressBar::NewContext();
    ConfigureSolver(*solver, o, progress);
    solver->Load(array.Object);
    rc = kernel.Object ? solver->SolveTI(kernel.Object, 0.0, o.Confusion)
                       : solver->SolveTI(o.Order, o.Confusion);
    if (solver->IsAKindOf("ZelMathMarshSolverPriv"))
      static_cast<ZelMathMarshSolverPriv&>(*solver).SetProgressContext(nullptr);
    progress->Release();
    ZelMarshProgressBar::Finish();
  }
  if (rc != 0 || !solver->IsDone() || ZelMarshProgressBar::IsInterrupted())
    return SolveFailure(rc, *solver);
  const ZelMathMarshFunction* f = solver->GetResult();
  const ZelMisfit misfit = Misfit(*f, rows);
  long long bytes = 0;
  if (!ZelMarshModelFile::Save(*f, o.Output, error, &bytes)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintSummary(o, *solver, *f, rows.size(), misfit, seconds);
  std::printf("wrote %s (%lld bytes)\n", o.Output.c_str(), bytes);
  return ZelMarshExit_Ok;
}

void ZelMarshRegisterFitCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<ZelMarshFitOptions>();
  CLI::App* fit = app.add_subcommand("fit", "fit a deformation to the constraints of a CSV table");
  fit->add_option("constraints", o->Constraints,
                  "CSV table x,y,z,vx,vy,vz[,dx,dy,dz] (a header line is allowed)")
      ->required();
  fit->add_option("-o,--output", o->Output, "MODEL file to write")->required();
  fit->add_option("--order", o->Order, "order of the polynomial part of the built-in kernel (1..8)");
  fit->add_option("--kernel", o->Kernel, "builtin, wu, wendland or asymptotic");
  fit->add_option("--kernel-param", o->KernelParameter,
                  "first kernel parameter: l of a Wu kernel, space dimension d of a Wendland one");
  fit->add_option("-k,--smoothness", o->Smoothness, "smoothness k of a Wu or Wendland kernel");
  fit->add_option("--radius", o->Radius,
                  "support radius of a Wu or Wendland kernel, in the fit's normalised units");
  fit->add_option("--core", o->CoreParameter, "core parameter a of the asymptotic kernel (> 1.4)");
  fit->add_option("--confusion", o->Confusion,
                  "distance (normalised) under which constraints are merged");
  fit->add_option("--freeze-scale", o->FreezeScale,
                  "CX,CY,CZ,S: use this centre and scale instead of computing them");
  fit->add_option("--max-dim-scale", o->MaxDimScale,
                  "factor on the largest system the solver accepts (2900 equations)");
  fit->add_option("--multiquad", o->MultiQuad, "multiquadric parameter c (0: none)");
  fit->add_option("--smoothing", o->Smoothing,
                  "smoothing s >= 0 of the position constraints, in the units of the table: the "
                  "fit meets f(x_i) + s c_i = y_i instead of f(x_i) = y_i (0: interpolate)");
  fit->add_flag("--pum", o->Pum,
                "fit by a partition of unity (taken anyway when the constraints exceed what one "
                "system of the solver holds)");
  fit->add_option("--max-per-box", o->MaxPerBox,
                  "partition of unity: fewer constraint points than this per box (>= 2)")
      ->type_name("N");
  fit->add_option("--overlap", o->Overlap,
                  "partition of unity: overlapping rate of neighbouring boxes (0 < R <= 0.5)")
      ->type_name("R");
  ZelMarshAddThreadsOption(fit, o->Threads);
  fit->add_flag("--mute", o->Mute, "silence the solver's informative traces");
  ZelMarshAddProgressOption(fit, o->Progress);
  fit->callback([o, fit, &status] {
    o->OrderGiven = fit->count("--order") > 0;
    status = ZelMarshRunFit(*o);
  });
}
