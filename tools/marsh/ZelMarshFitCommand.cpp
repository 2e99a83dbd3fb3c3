// The fit subcommand: constraints from a CSV table, a fit by the library's solver, the fitted
// function written as a MODEL file.
//
// Units: lengths given on the command line (--radius, --confusion, --multiquad, --tolerance) are
// in the table's units; the solver works in normalised units, in which the constraint cloud has
// radius 1 (centre: the middle of the points' bounding box; radius R: the largest distance of a
// point from it, or 1 / S with --freeze-scale CX,CY,CZ,S). The tool divides them by R.
//
// Size: one system of D equations (one per constraint row, plus the monomials of the
// polynomial part) needs about kBytesPerEquation2 x D^2 bytes (the system matrix and its
// factor). The tool lets one fit take half the memory the system reports available (or what
// --memory says); a larger problem is fitted by a partition of unity, or refused with the
// figures when --single asks for one system.
//
// Quality: the written MODEL meets every constraint within the tolerance. The largest
// constraint error is measured by evaluating the fitted deformation at every row, in the
// table's units (a derivative row of order n counts its error times R^n, a length); a fit above
// the tolerance is a failure and writes nothing.
#include "ZelMarshFitCommand.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ZelIMathMarshPPCArray.h"
#include "ZelMarshArguments.h"
#include "ZelMarshCommands.h"
#include "ZelMarshCsvReader.h"
#include "ZelMarshFitQuality.h"
#include "ZelMarshMessages.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshOutputFile.h"
#include "ZelMarshProgressBar.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelMathMarshSolver.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathProgressContext.h"
#include "ZelPUMMarshFitter.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelSystem.h"
#include "ZelThreadSettings.h"
#ifdef ZEL_MARSH_WITH_MPI
#include "ZelMarshMpiFit.h"
#endif

namespace {

using ZelMarshMessages::Say;

// Bytes one system of D equations takes, over D^2: the dense system matrix (8 D^2) and the
// factor the blocked factorization fills in its place, measured at 1.03 x 8 D^2 at the peak;
// the rest covers the right-hand sides and the conditioner.
constexpr double kBytesPerEquation2 = 8.5;
// The share of the available memory one fit may take.
constexpr double kMemoryShare = 0.5;
// The default tolerance on the constraint error, relative to the constraints' scale.
constexpr double kRelativeTolerance = 1e-6;
// The default confusion distance, relative to the cloud radius.
constexpr double kRelativeConfusion = 1e-5;

bool IsCompactKernel(const std::string& kernel) {
  return kernel == "wu" || kernel == "wendland";
}

// The Wu pairs (l, k) with a polynomial table, and the Wendland (d, k) whose exponent
// d/2 + 2k + 1 the kernel evaluates (4 to 11).
bool CheckKernelParameters(const ZelMarshFitOptions& o, std::string& error) {
  const int p = o.KernelParameter, k = o.KernelK;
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

// Options given for a kernel that does not take them: refused rather than silently ignored.
bool CheckKernelOptions(const ZelMarshFitOptions& o, std::string& error) {
  const std::string& k = o.Kernel;
  const std::string which = k == "builtin" ? "the built-in kernel" : "the " + k + " kernel";
  if (o.WasGiven("order") && k != "builtin") {
    error = "--order: " + which + " sets its own order; leave --order out";
    return false;
  }
  for (const char* name : {"radius", "kernel-param", "kernel-k"})
    if (o.WasGiven(name) && !IsCompactKernel(k)) {
      error = std::string("--") + name + ": only a Wu or Wendland kernel takes it, not " + which;
      return false;
    }
  if (o.WasGiven("core") && k != "asymptotic") {
    error = "--core: only the asymptotic kernel takes it, not " + which;
    return false;
  }
  if (o.MultiQuad > 0.0 && k != "builtin") {
    error = "--multiquad: only the built-in kernel takes a multiquadric parameter";
    return false;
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
  if (!CheckKernelOptions(o, error)) return false;
  if (o.WasGiven("radius") && !(o.Radius > 0.0 && std::isfinite(o.Radius))) {
    error = "--radius: a compact kernel needs a positive radius";
    return false;
  }
  if (!CheckKernelParameters(o, error)) return false;
  if (k == "asymptotic" && !(o.CoreParameter > 1.4 && std::isfinite(o.CoreParameter))) {
    error = "--core: the asymptotic kernel needs a > 1.4";
    return false;
  }
  if (o.WasGiven("confusion") && !(o.Confusion > 0.0 && std::isfinite(o.Confusion))) {
    error = "--confusion: expected a positive distance";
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
  if (!(o.Tolerance >= 0.0 && std::isfinite(o.Tolerance))) {
    error = "--tolerance: expected a distance >= 0";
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
  if (o.Pum && o.Single) {
    error = "--pum and --single: choose one";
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

// The radius R of the constraint cloud as the solver computes it (world units): 1 / S when the
// scale is frozen, else the largest distance from the middle of the points' bounding box.
double CloudRadius(const ZelMarshFitOptions& o, const std::vector<ZelMarshConstraintRow>& rows) {
  std::vector<double> frozen;
  std::string ignored;
  if (!o.FreezeScale.empty() &&
      ZelMarshArguments::ParseDoubles(o.FreezeScale, 4, "--freeze-scale", frozen, ignored))
    return 1.0 / frozen[3];
  if (rows.empty()) return 1.0;
  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a) lo[a] = hi[a] = rows[0].Point[a];
  for (const ZelMarshConstraintRow& r : rows)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], r.Point[a]);
      hi[a] = std::max(hi[a], r.Point[a]);
    }
  const ZelMathVector centre(0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2]));
  double r2 = 0.0;
  for (const ZelMarshConstraintRow& r : rows) {
    const ZelMathVector d = r.Point - centre;
    r2 = std::max(r2, d * d);
  }
  return r2 > 0.0 ? std::sqrt(r2) : 1.0;
}

// The option values in the solver's normalised units.
struct ZelNormalised {
  double CloudRadius = 1.0;  // R, world units
  double Radius = 1.0;       // support radius of a compact kernel
  double Confusion = kRelativeConfusion;
  double MultiQuad = 0.0;
};

ZelNormalised Normalise(const ZelMarshFitOptions& o, double cloudRadius) {
  ZelNormalised n;
  n.CloudRadius = cloudRadius;
  if (o.WasGiven("radius")) n.Radius = o.Radius / cloudRadius;
  if (o.WasGiven("confusion")) n.Confusion = o.Confusion / cloudRadius;
  n.MultiQuad = o.MultiQuad / cloudRadius;
  return n;
}

ZelMathMarshExternFunction* CreateKernel(const ZelMarshFitOptions& o, double radius) {
  const short p = static_cast<short>(o.KernelParameter), k = static_cast<short>(o.KernelK);
  if (o.Kernel == "wu") return CreateZelMathMarshWuFunction(p, radius, k);
  if (o.Kernel == "wendland") return CreateZelMathMarshWedlandFunction(p, radius, k);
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

int TotalOrder(const ZelMarshConstraintRow& r) { return r.Der[0] + r.Der[1] + r.Der[2]; }

int HighestOrder(const std::vector<ZelMarshConstraintRow>& rows) {
  int highest = 0;
  for (const ZelMarshConstraintRow& r : rows) highest = std::max(highest, TotalOrder(r));
  return highest;
}

// What a constraint asks of f itself: the value minus the point for a position, minus the
// identity's column for a first derivative, the value for higher orders.
ZelMathVector TargetOfF(const ZelMarshConstraintRow& r) {
  const int total = TotalOrder(r);
  if (total == 0) return r.Value - r.Point;
  ZelMathVector target = r.Value;
  if (total == 1) target[r.Der[0] ? 0 : (r.Der[1] ? 1 : 2)] -= 1.0;
  return target;
}

// The constraint error of a fit, in the table's units (derivative rows of order n times R^n).
struct ZelMisfit {
  double Max = 0.0, Rms = 0.0;
  int MaxLine = 0;
  int Checked = 0;
  int Failures = 0;     // rows whose evaluation failed
  int FirstFailure = 0;  // the line of the first of them
  bool NonFinite = false;
  double Seconds = 0.0;  // the time the measure took
};

// How far the fitted function is from every constraint (merged constraints are fitted in the
// least-squares sense, so they may show here). Smoothed value rows are not interpolated and
// are left out.
// The measure runs on the calling thread: about 1 % of a single fit and up to 15 % of a fit by
// a partition of unity (docs/PERFORMANCE.md); worker threads would need clones of the function,
// which for a partition of unity cost about as much as they save.
ZelMisfit Misfit(const ZelMathMarshFunction& f, const std::vector<ZelMarshConstraintRow>& rows,
                 double cloudRadius, bool smoothed) {
  const auto start = std::chrono::steady_clock::now();
  ZelMisfit m;
  double sum = 0.0;
  for (const ZelMarshConstraintRow& r : rows) {
    const int n = TotalOrder(r);
    if (smoothed && n == 0) continue;
    ZelMathVector value;
    if (f.EvaluateDerivative(r.Point, r.Der[0], r.Der[1], r.Der[2], value) != 0) {
      if (m.Failures++ == 0) m.FirstFailure = r.Line;
      continue;
    }
    const double d = (value - TargetOfF(r)).GetNorm() * std::pow(cloudRadius, n);
    ++m.Checked;
    if (!std::isfinite(d)) {
      if (!m.NonFinite) m.MaxLine = r.Line;
      m.NonFinite = true;
      m.Max = HUGE_VAL;
      continue;
    }
    sum += d * d;
    if (d >= m.Max && !m.NonFinite) {
      m.Max = d;
      m.MaxLine = r.Line;
    }
  }
  if (m.Checked > 0) m.Rms = std::sqrt(sum / m.Checked);
  m.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return m;
}

// The tolerance: given, or kRelativeTolerance of the constraints' scale (the largest target of
// f, derivative targets of order n times R^n, at least 1e-3 R).
double Tolerance(const ZelMarshFitOptions& o, const std::vector<ZelMarshConstraintRow>& rows,
                 double cloudRadius) {
  if (o.Tolerance > 0.0) return o.Tolerance;
  double scale = 1e-3 * cloudRadius;
  for (const ZelMarshConstraintRow& r : rows)
    scale = std::max(scale, TargetOfF(r).GetNorm() * std::pow(cloudRadius, TotalOrder(r)));
  return kRelativeTolerance * scale;
}

std::string Shortest(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// "1.5 GB", "800 MB", "12 kB".
std::string Bytes(double bytes) {
  const char* units[] = {"bytes", "kB", "MB", "GB", "TB"};
  int u = 0;
  while (bytes >= 1000.0 && u < 4) {
    bytes /= 1000.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.3g %s", bytes, units[u]);
  return text;
}

// ---- Size ---------------------------------------------------------------------------------------

// The memory the system reports available (MemAvailable of /proc/meminfo, else the free
// physical pages), in bytes; 0 when unknown.
double AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kilobytes = 0.0;
  std::string unit;
  while (meminfo >> key >> kilobytes >> unit)
    if (key == "MemAvailable:") return kilobytes * 1024.0;
  const long pages = ::sysconf(_SC_AVPHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<double>(pages) * size : 0.0;
}

// How the fit is made: one system, or a partition of unity, and why.
struct ZelFitPlan {
  int Equations = 0;      // of one system
  double Needed = 0.0;    // bytes one system needs
  double Allowed = 0.0;   // bytes a fit may take (0: no memory figure)
  int Limit = 0;          // the most equations one system may have
  bool LimitFromScale = false;  // --max-dim-scale gave the limit
  bool Pum = false;
  std::string Why;        // the note that says why the partition of unity is taken
};

// The order the library fits with the built-in kernel: the one asked for, raised to the highest
// derivative order of the constraints + 2 (+ 1 with a multiquadric parameter).
int EffectiveOrder(const ZelMarshFitOptions& o, const std::vector<ZelMarshConstraintRow>& rows) {
  const int least = HighestOrder(rows) + (o.MultiQuad > 0.0 ? 1 : 2);
  return std::max(o.Order, least);
}

ZelFitPlan Plan(const ZelMarshFitOptions& o, const std::vector<ZelMarshConstraintRow>& rows,
                const ZelMathMarshExternFunction* kernel) {
  ZelFitPlan plan;
  const int order = kernel ? kernel->GetOrder() : EffectiveOrder(o, rows);
  plan.Equations =
      static_cast<int>(rows.size()) + ZelMathMarshFunctionImp::NumberOfMonomials(order);
  plan.Needed = kBytesPerEquation2 * double(plan.Equations) * double(plan.Equations);
  if (o.WasGiven("max-dim-scale")) {
    plan.LimitFromScale = true;
    plan.Limit = static_cast<int>(ZelMathMarshSolverPriv::kDefaultMaxDim * o.MaxDimScale);
  } else {
    plan.Allowed = o.Memory > 0.0 ? o.Memory : kMemoryShare * AvailableMemory();
    const double limit = plan.Allowed > 0.0 ? std::sqrt(plan.Allowed / kBytesPerEquation2)
                                            : double(ZelMathMarshSolverPriv::kDefaultMaxDim);
    plan.Limit = static_cast<int>(std::min(limit, 1e9));
  }
  if (o.Pum) {
    plan.Pum = true;
  } else if (plan.Equations > plan.Limit && !o.Single) {
    plan.Pum = true;
    if (plan.LimitFromScale)
      plan.Why = std::to_string(plan.Equations) +
                 " equations are more than one system of the solver holds (" +
                 std::to_string(plan.Limit) + ", --max-dim-scale): fitting by a partition of unity";
    else
      plan.Why = "one system of " + std::to_string(plan.Equations) + " equations would need " +
                 Bytes(plan.Needed) + ", more than the " + Bytes(plan.Allowed) +
                 " a fit may take (--memory): fitting by a partition of unity";
  }
  return plan;
}

// --single with a system above the limit: the figures, and what to do.
std::string TooLarge(const ZelFitPlan& plan) {
  if (plan.LimitFromScale)
    return "--single: one system of " + std::to_string(plan.Equations) +
           " equations is more than the limit of " + std::to_string(plan.Limit) +
           " (--max-dim-scale); leave out --single to fit by a partition of unity";
  return "--single: one system of " + std::to_string(plan.Equations) + " equations needs " +
         Bytes(plan.Needed) + ", more than the " + Bytes(plan.Allowed) +
         " a fit may take (half the available memory, or --memory); leave out --single to fit "
         "by a partition of unity";
}

// ---- One system ---------------------------------------------------------------------------------

std::string KernelLabel(const ZelMarshFitOptions& o, const ZelNormalised& n) {
  if (o.Kernel == "builtin") return "built-in polyharmonic";
  if (o.Kernel == "asymptotic") return "asymptotic, a = " + Shortest(o.CoreParameter);
  const char* first = o.Kernel == "wu" ? "l" : "d";
  return o.Kernel + ", " + first + " = " + std::to_string(o.KernelParameter) +
         ", k = " + std::to_string(o.KernelK) + ", radius " + Shortest(n.Radius * n.CloudRadius) +
         " (" + Shortest(n.Radius) + " normalised)";
}

// Everything the solver needs before a solve.
void ConfigureSolver(ZelMathMarshSolver& solver, const ZelMarshFitOptions& o,
                     const ZelNormalised& n, const ZelFitPlan& plan,
                     ZelMathProgressContext* progress) {
  // The library's traces reach the tool's sink, which shows them only with --verbose and keeps
  // the last ones to explain a failure.
  solver.SetMute(0);
  if (solver.IsAKindOf("ZelMathMarshSolverPriv")) {
    auto& priv = static_cast<ZelMathMarshSolverPriv&>(solver);
    const double scale = plan.LimitFromScale
                             ? o.MaxDimScale
                             : std::max(1.0, double(plan.Limit) + 1.0) /
                                   ZelMathMarshSolverPriv::kDefaultMaxDim;
    priv.SetScaleMaxDim(scale);
    priv.SetProgressContext(progress);
    priv.SetSmoothing(o.Smoothing);
  }
  std::vector<double> frozen;
  std::string ignored;
  if (!o.FreezeScale.empty() &&
      ZelMarshArguments::ParseDoubles(o.FreezeScale, 4, "--freeze-scale", frozen, ignored))
    solver.FreezeScale(ZelMathPoint(frozen[0], frozen[1], frozen[2]), frozen[3]);
  if (n.MultiQuad > 0.0) solver.SetMultiQuadC(n.MultiQuad);
}

// Explains a failed solve; returns the exit status.
int SolveFailure(int rc, ZelMathMarshSolver& solver) {
  if (rc == ZelMathMarsh_Interrupted || ZelMarshProgressBar::IsInterrupted()) {
    ZelMarshPrintError("fit interrupted; no MODEL written");
    return ZelMarshExit_Interrupted;
  }
  if (rc == 0) rc = ZelMathMarsh_SolverKO;  // not done without a code
  std::string hint;
  if (solver.IsAKindOf("ZelMathMarshSolverPriv")) {
    const auto& priv = static_cast<const ZelMathMarshSolverPriv&>(solver);
    if (priv.GetDimension() > priv.GetMaxDimSystem())
      hint = " (the system has " + std::to_string(priv.GetDimension()) +
             " equations, more than the solver's limit of " +
             std::to_string(priv.GetMaxDimSystem()) + "; see --max-dim-scale and --pum)";
  }
  ZelMarshPrintError(ZelMarshLibraryFailure("fit", rc) + hint + "; no MODEL written");
  return ZelMarshExit_Failure;
}

void PrintError(const ZelMisfit& m, double tolerance, bool smoothed) {
  Say("constraint error: max %.3g (line %d), rms %.3g, tolerance %.3g (the table's units%s; "
      "measured in %.3f s)\n",
      m.Max, m.MaxLine, m.Rms, tolerance, smoothed ? "; smoothed value rows not counted" : "",
      m.Seconds);
}

// The fit misses its constraints: a failure. Returns the exit status.
int MisfitFailure(const ZelMarshFitOptions& o, const ZelMisfit& m, double tolerance) {
  if (m.Failures > 0) {
    ZelMarshPrintError(o.Constraints + ":" + std::to_string(m.FirstFailure) +
                       ": the fitted function cannot be evaluated there (" +
                       std::to_string(m.Failures) + " rows); no MODEL written");
    return ZelMarshExit_Failure;
  }
  ZelMarshPrintError(
      "the fit misses its constraints: error " + Shortest(m.Max) + " at " + o.Constraints + ":" +
      std::to_string(m.MaxLine) + " is above the tolerance " + Shortest(tolerance) +
      "; no MODEL written; try: look for constraints that contradict each other (close points, "
      "different targets: closer than --confusion they are merged), --smoothing, or a larger "
      "--tolerance");
  return ZelMarshExit_Failure;
}

// The summary of a fit by one system.
void PrintSummary(const ZelMarshFitOptions& o, const std::vector<ZelMarshConstraintRow>& rows,
                  ZelMathMarshSolver& solver, const ZelMathMarshFunction& f,
                  const ZelNormalised& n, const ZelFitPlan& plan, double seconds) {
  const auto* imp = ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&f));
  Say("constraints:   %zu (%s)\n", rows.size(), o.Constraints.c_str());
  Say("sources:       %d\n", f.GetNumberOfSources());
  if (imp) Say("coefficients:  %d\n", imp->GetNumberOfCoefficients());
  if (solver.IsAKindOf("ZelMathMarshSolverPriv")) {
    const auto& priv = static_cast<const ZelMathMarshSolverPriv&>(solver);
    Say("system:        %d equations (limit %d%s)\n", priv.GetDimension(), plan.Limit,
        plan.LimitFromScale ? ", --max-dim-scale"
                            : (", " + Bytes(plan.Needed) + " of " + Bytes(plan.Allowed)).c_str());
  }
  Say("kernel:        %s\n", KernelLabel(o, n).c_str());
  if (imp && o.Kernel == "builtin") {
    const int order = imp->GetOrder();
    if (order != o.Order)
      Say("order:         %d (raised from %d by the library: the constraints of derivative order "
          "%d need at least %d)\n",
          order, o.Order, HighestOrder(rows), order);
    else
      Say("order:         %d\n", order);
  }
  Say("cloud radius:  %g (lengths given to the tool are divided by it)\n", n.CloudRadius);
  if (o.Smoothing > 0.0)
    Say("smoothing:     %g (position constraints are not interpolated)\n", o.Smoothing);
  Say("residual:      %.6g\n", solver.GetResidu());
  Say("energy:        %.6g\n", solver.GetEnergy());
  if (solver.IsUnderConstrained()) Say("note:          the system is under-constrained\n");
  Say("threads:       %d\n", ZelGetNumberOfThreads());
  Say("time:          %.3f s\n", seconds);
}

// ---- Partition of unity -------------------------------------------------------------------------

// Explains a failed partition-of-unity fit in one line: the first failed sub-problem, how many
// others failed, the code. Returns the exit status.
int PumFailure(int rc, const ZelPUMMarshFitter& fitter) {
  if (rc == ZelMathMarsh_Interrupted || ZelMarshProgressBar::IsInterrupted()) {
    ZelMarshPrintError("fit interrupted; no MODEL written");
    return ZelMarshExit_Interrupted;
  }
  const std::vector<ZelPUMFitFailure>& failures = fitter.GetFailures();
  std::string what = "partition-of-unity fit";
  int code = rc;
  if (!failures.empty()) {
    const ZelPUMFitFailure& f = failures.front();
    what = (f.Id < 0 ? std::string("partition-of-unity fit: the complement's fit")
                     : "partition-of-unity fit: the fit of box " + std::to_string(f.Id));
    if (failures.size() > 1) what += " (and " + std::to_string(failures.size() - 1) + " more)";
    code = f.Code != 0 ? f.Code : rc;
    const ZelMarshCodeText& hint = ZelMarshCodeHint(code);
    ZelMarshPrintError(what + " failed: " + f.Reason + " (code " + std::to_string(code) + ": " +
                       hint.Meaning + "); try: " + hint.Try + "; no MODEL written");
    return ZelMarshExit_Failure;
  }
  ZelMarshPrintError(ZelMarshLibraryFailure(what, code) + "; no MODEL written");
  return ZelMarshExit_Failure;
}

void PrintPumSummary(const ZelMarshFitOptions& o, const ZelPUMMarshFitter& fitter,
                     const ZelMathMarshFunction& f, const std::vector<ZelMarshConstraintRow>& rows,
                     int limit, double seconds) {
  const std::size_t nbConstraints = rows.size();
  const ZelPUMFitStatistics& s = fitter.GetStatistics();
  Say("constraints:   %zu (%s)\n", nbConstraints, o.Constraints.c_str());
  Say("partition:     %d boxes of fewer than %g points, overlap %g%s\n", s.Boxes, o.MaxPerBox,
      o.Overlap, s.Complement ? ", a complement around the domain" : "");
  if (s.Complement)
    Say("complement:    %d constraints, %d border constraints\n", s.ComplementConstraints,
        s.BorderConstraints);
  Say("largest box:   %d equations (limit %d)\n", s.LargestProblem, limit);
  Say("sources:       %d\n", f.GetNumberOfSources());
  const int order = EffectiveOrder(o, rows);
  if (o.Kernel == "builtin" && order != o.Order)
    Say("kernel:        built-in polyharmonic, order %d (raised to %d by the library in the boxes "
        "holding constraints of derivative order %d)\n",
        o.Order, order, HighestOrder(rows));
  else if (o.Kernel == "builtin")
    Say("kernel:        built-in polyharmonic, order %d in every box\n", order);
  else
    Say("kernel:        %s\n", o.Kernel.c_str());
  if (o.Smoothing > 0.0)
    Say("smoothing:     %g (position constraints are not interpolated)\n", o.Smoothing);
  Say("threads:       %d\n", s.Threads);
  Say("time:          %.3f s (covering %.3f s, complement %.3f s, boxes %.3f s)\n", seconds,
      s.SetupSeconds, s.ComplementSeconds, s.BoxSeconds);
}

// The fit by a partition of unity of the constraints of `array`.
int RunPumFit(const ZelMarshFitOptions& o, const std::vector<ZelMarshConstraintRow>& rows,
              ZelIMathMarshPPCArray* array, ZelMathMarshExternFunction* kernel,
              const ZelFitPlan& plan, double cloudRadius,
              std::chrono::steady_clock::time_point start, const ZelMarshModelOptions& model) {
  if (!o.FreezeScale.empty()) {
    ZelMarshPrintError("--freeze-scale: not available with a partition of unity (each box has "
                       "its own scale)");
    return ZelMarshExit_Usage;
  }
  // Each box is normalised by its own radius: one length in world units would be a different
  // normalised length in every box.
  for (const char* name : {"radius", "confusion", "multiquad"})
    if (o.WasGiven(name)) {
      ZelMarshPrintError(std::string("--") + name +
                         ": not available with a partition of unity (each box has its own "
                         "scale, so a length cannot be given once for all of them)" +
                         (o.Pum ? "" : "; the partition was taken because " + plan.Why));
      return ZelMarshExit_Usage;
    }
  ZelPUMMarshFitter fitter;
  ZelPUMFitSettings& s = fitter.GetSettings();
  s.Order = o.Order;
  s.Confusion = kRelativeConfusion;
  s.Kernel = kernel;
  s.MaxDimScale = plan.LimitFromScale ? o.MaxDimScale : 1.0;
  s.Smoothing = o.Smoothing;
  s.MaxPointsPerBox = o.MaxPerBox;
  s.Overlap = o.Overlap;
  s.Threads = o.Threads;
  s.Mute = !ZelMarshMessages::IsVerbose();
  ZelListPtrZelIMathMarshPPCArray ppc;
  ppc.Append(array);
  int rc = 0;
  {
    ZelMarshMessages::ClearLibraryLines();
    ZelMarshStartProgress(o.Progress, "fit");
    ZelMathProgressContext* progress = ZelMarshProgressBar::NewContext();
    rc = fitter.Fit(ppc, ZelListPtrZelIMathMarshLXYZCArray(), progress);
    progress->Release();
    ZelMarshProgressBar::Finish();
  }
  if (rc != 0 || !fitter.GetResult() || ZelMarshProgressBar::IsInterrupted())
    return PumFailure(rc != 0 ? rc : ZelMathMarsh_Interrupted, fitter);
  const ZelMathMarshFunction& f = *fitter.GetResult();
  const bool smoothed = o.Smoothing > 0.0;
  const ZelMisfit misfit = Misfit(f, rows, cloudRadius, smoothed);
  const double tolerance = Tolerance(o, rows, cloudRadius);
  if (misfit.Failures > 0 || misfit.Max > tolerance) return MisfitFailure(o, misfit, tolerance);
  long long bytes = 0;
  std::string error;
  if (!ZelMarshModelFile::Save(f, o.Output, error, &bytes, model)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintPumSummary(o, fitter, f, rows, plan.LimitFromScale ? plan.Limit
                                                                 : ZelMathMarshSolverPriv::kDefaultMaxDim,
                  seconds);
  PrintError(misfit, tolerance, smoothed);
  Say("wrote %s (%lld bytes)\n", o.Output.c_str(), bytes);
  return ZelMarshExit_Ok;
}

}  // namespace

int ZelMarshRunFit(const ZelMarshFitOptions& o) {
  const auto start = std::chrono::steady_clock::now();
  ZelMarshApplyThreads(o.Threads);
  std::string error;
  if (!CheckFitOptions(o, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  // Before the fit: the MODEL must not replace the constraints, and its place must be writable.
  if (!ZelMarshOutputFile::CheckTarget(o.Output, {o.Constraints}, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  if (ZelMarshOutputFile::IsStandardStream(o.Output)) ZelMarshMessages::SetSummaryToStandardError(true);
#ifdef ZEL_MARSH_WITH_MPI
  // Launched by mpirun: the ranks read the table by parts and share the boxes of the fit.
  if (ZelMarshMpiLaunched()) return ZelMarshRunMpiFit(o, start);
#endif
  std::vector<ZelMarshConstraintRow> rows;
  ZelMarshTableInfo table;
  if (!ZelMarshCsvReader::ReadConstraints(o.Constraints, rows, error, &table)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  // A scalar field (a `value` column) is fitted as three equal components; its MODEL says so.
  ZelMarshModelOptions model;
  model.ScalarField = table.Kind == ZelMarshFieldKind::Scalar;
  const double cloudRadius = CloudRadius(o, rows);
  const ZelNormalised n = Normalise(o, cloudRadius);
  ZelCounted<ZelIMathMarshPPCArray> array(CreateMarshPPCArray(static_cast<int>(rows.size())));
  ZelCounted<ZelMathMarshExternFunction> kernel(CreateKernel(o, n.Radius));
  if (!array.Object || (o.Kernel != "builtin" && !kernel.Object)) {
    ZelMarshPrintError("fit: out of memory");
    return ZelMarshExit_Failure;
  }
  if (!FillArray(*array.Object, rows, o.Constraints, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  const ZelFitPlan plan = Plan(o, rows, kernel.Object);
  if (!plan.Pum && plan.Equations > plan.Limit) {
    ZelMarshPrintError(TooLarge(plan));
    return ZelMarshExit_Usage;
  }
  if (plan.Pum) {
    if (!plan.Why.empty()) Say("note:          %s\n", plan.Why.c_str());
    return RunPumFit(o, rows, array.Object, kernel.Object, plan, cloudRadius, start, model);
  }
  std::unique_ptr<ZelMathMarshSolver> solver(ZelCreateMathMarshBasicSolver(nullptr));
  if (!solver) {
    ZelMarshPrintError("fit: the solver could not be created");
    return ZelMarshExit_Failure;
  }
  int rc = 0;
  {
    ZelMarshMessages::ClearLibraryLines();
    ZelMarshStartProgress(o.Progress, "fit");
    ZelMathProgressContext* progress = ZelMarshProgressBar::NewContext();
    ConfigureSolver(*solver, o, n, plan, progress);
    solver->Load(array.Object);
    rc = kernel.Object ? solver->SolveTI(kernel.Object, 0.0, n.Confusion)
                       : solver->SolveTI(o.Order, n.Confusion);
    if (solver->IsAKindOf("ZelMathMarshSolverPriv"))
      static_cast<ZelMathMarshSolverPriv&>(*solver).SetProgressContext(nullptr);
    progress->Release();
    ZelMarshProgressBar::Finish();
  }
  if (rc != 0 || !solver->IsDone() || ZelMarshProgressBar::IsInterrupted())
    return SolveFailure(rc, *solver);
  const ZelMathMarshFunction* f = solver->GetResult();
  const bool smoothed = o.Smoothing > 0.0;
  const ZelMisfit misfit = Misfit(*f, rows, cloudRadius, smoothed);
  const double tolerance = Tolerance(o, rows, cloudRadius);
  if (misfit.Failures > 0 || misfit.Max > tolerance) return MisfitFailure(o, misfit, tolerance);
  long long bytes = 0;
  if (!ZelMarshModelFile::Save(*f, o.Output, error, &bytes, model)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintSummary(o, rows, *solver, *f, n, plan, seconds);
  PrintError(misfit, tolerance, smoothed);
  Say("wrote %s (%lld bytes)\n", o.Output.c_str(), bytes);
  return ZelMarshExit_Ok;
}

namespace {

// Parses "8G", "512M", "2e9" as bytes (K, M, G, T are powers of 1024).
bool ParseMemory(const std::string& text, double& bytes) {
  if (text.empty()) return false;
  double factor = 1.0;
  std::string number = text;
  const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
  const std::string units = "KMGT";
  const std::size_t u = units.find(last);
  if (u != std::string::npos) {
    factor = std::pow(1024.0, double(u + 1));
    number.pop_back();
  }
  std::vector<double> value;
  std::string ignored;
  if (!ZelMarshArguments::ParseDoubles(number, 1, "--memory", value, ignored)) return false;
  bytes = value[0] * factor;
  return bytes > 0.0;
}

}  // namespace

void ZelMarshRegisterFitCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<ZelMarshFitOptions>();
  CLI::App* fit = app.add_subcommand("fit", "fit a deformation to the constraints of a CSV table");
  fit->add_option("constraints", o->Constraints,
                  "CSV table: x,y,z and px,py,pz (target positions), ux,uy,uz (displacements) "
                  "or value (a scalar field), optionally dx,dy,dz (derivative orders); - for "
                  "standard input")
      ->required();
  fit->add_option("-o,--output", o->Output, "MODEL file to write (- for standard output)")
      ->required();
  fit->footer(ZelMarshCsvReader::kColumnHelp);
  fit->add_option("--order", o->Order,
                  "order of the polynomial part of the built-in kernel (1..8); the library "
                  "raises it to the highest derivative order of the constraints + 2");
  fit->add_option("--kernel", o->Kernel, "builtin, wu, wendland or asymptotic");
  fit->add_option("--kernel-param", o->KernelParameter,
                  "first parameter of a Wu kernel (l) or a Wendland kernel (space dimension d)");
  fit->add_option("--kernel-k", o->KernelK,
                  "second parameter k of a Wu or Wendland kernel (its smoothness class)");
  fit->add_option("--radius", o->Radius,
                  "support radius of a Wu or Wendland kernel, in the table's units (default: the "
                  "radius of the constraint cloud)")
      ->type_name("LENGTH")
      ->default_str("");
  fit->add_option("--core", o->CoreParameter, "core parameter a of the asymptotic kernel (> 1.4)");
  fit->add_option("--confusion", o->Confusion,
                  "distance in the table's units under which constraints are merged (default: "
                  "1e-5 of the cloud radius)")
      ->type_name("LENGTH")
      ->default_str("");
  fit->add_option("--freeze-scale", o->FreezeScale,
                  "CX,CY,CZ,S: use this centre and scale instead of computing them");
  fit->add_option("--memory", [o](const CLI::results_t& r) { return ParseMemory(r[0], o->Memory); },
                  "memory one system may take, e.g. 4G (default: half of what the system has "
                  "available); a larger fit is made by a partition of unity")
      ->type_name("BYTES");
  fit->add_option("--max-dim-scale", o->MaxDimScale,
                  "the largest system is this factor times 2900 equations (default: the limit "
                  "comes from --memory)")
      ->default_str("");
  fit->add_option("--multiquad", o->MultiQuad,
                  "multiquadric parameter c of the built-in kernel, in the table's units (0: "
                  "none)")
      ->type_name("LENGTH");
  fit->add_option("--smoothing", o->Smoothing,
                  "smoothing s >= 0 of the position constraints, in the units of the table: the "
                  "fit meets f(x_i) + s c_i = y_i instead of f(x_i) = y_i (0: interpolate)");
  fit->add_option("--tolerance", o->Tolerance,
                  "the largest constraint error a written fit may have, in the table's units "
                  "(0: 1e-6 of the constraints' scale)")
      ->type_name("LENGTH");
  fit->add_flag("--pum", o->Pum,
                "fit by a partition of unity (taken anyway when one system would need more "
                "memory than --memory)");
  fit->add_flag("--single", o->Single, "one system, never a partition of unity");
  fit->add_option("--max-per-box", o->MaxPerBox,
                  "partition of unity: fewer constraint points than this per box (>= 2)")
      ->type_name("N");
  fit->add_option("--overlap", o->Overlap,
                  "partition of unity: overlapping rate of neighbouring boxes (0 < R <= 0.5)")
      ->type_name("R");
  ZelMarshAddThreadsOption(fit, o->Threads);
  ZelMarshAddProgressOption(fit, o->Progress);
  ZelMarshAddMessageOptions(fit);
  // Kept so that older command lines still run: the library's lines show only with --verbose.
  fit->add_flag("--mute", "no effect: the library's lines show only with --verbose")->group("");
  // Renamed: -k was the kernel's k, easily taken for --smoothing.
  fit->add_option_function<std::string>(
         "-k,--smoothness",
         [](const std::string&) {
           throw CLI::ValidationError("--smoothness",
                                      "renamed --kernel-k (the k of a Wu or Wendland kernel); "
                                      "--smoothing smooths the fit");
         },
         "renamed --kernel-k")
      ->group("");
  fit->callback([o, fit, &status] {
    o->Given.clear();
    for (const char* name : {"order", "radius", "kernel-param", "kernel-k", "core", "confusion",
                             "max-dim-scale", "multiquad", "memory"})
      if (fit->count(std::string("--") + name) > 0) o->Given.push_back(name);
    o->OrderGiven = o->WasGiven("order");
    status = ZelMarshRunFit(*o);
  });
}

int ZelMarshCheckFitQuality(const ZelMarshFitOptions& o, const ZelMathMarshFunction& f,
                            const std::vector<ZelMarshConstraintRow>& rows,
                            ZelMarshFitQuality& quality) {
  const double cloudRadius = CloudRadius(o, rows);
  quality.Smoothed = o.Smoothing > 0.0;
  const ZelMisfit misfit = Misfit(f, rows, cloudRadius, quality.Smoothed);
  quality.Tolerance = Tolerance(o, rows, cloudRadius);
  quality.Max = misfit.Max;
  quality.Rms = misfit.Rms;
  quality.MaxLine = misfit.MaxLine;
  quality.Seconds = misfit.Seconds;
  if (misfit.Failures > 0 || misfit.Max > quality.Tolerance)
    return MisfitFailure(o, misfit, quality.Tolerance);
  return ZelMarshExit_Ok;
}

void ZelMarshSayFitQuality(const ZelMarshFitQuality& quality) {
  ZelMisfit m;
  m.Max = quality.Max;
  m.Rms = quality.Rms;
  m.MaxLine = quality.MaxLine;
  m.Seconds = quality.Seconds;
  PrintError(m, quality.Tolerance, quality.Smoothed);
}
