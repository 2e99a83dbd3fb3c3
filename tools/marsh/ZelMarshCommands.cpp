// The eval, slice, info and demo subcommands (fit has its own file).
#include "ZelMarshCommands.h"


#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ZelDemo.h"
#include "ZelMarshArguments.h"
#include "ZelMarshCsvReader.h"
#include "ZelMarshFastMode.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshOutputFile.h"
#include "ZelMarshParallelEvaluator.h"
#include "ZelMarshProgressBar.h"
#include "ZelMarshSliceWriter.h"
#include "ZelMarshVtkWriter.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathProgressContext.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshGeometry.h"

namespace {

// The largest grid a VTK file is written for, and the largest picture.
constexpr long long kMaxVtkSamples = 1LL << 24;
constexpr long long kMaxPixels = 1LL << 26;

// A function with one reference, released at the end of the scope.
struct ZelFunctionRelease {
  void operator()(ZelMathMarshFunction* f) const {
    if (f) f->Release();
  }
};
using ZelFunctionHolder = std::unique_ptr<ZelMathMarshFunction, ZelFunctionRelease>;

// A progress context with one reference, released at the end of the scope; the bar is closed.
struct ZelProgressScope {
  explicit ZelProgressScope(ZelMarshProgressMode mode, const char* label) {
    ZelMarshStartProgress(mode, label);
    Context = ZelMarshProgressBar::NewContext();
  }
  ~ZelProgressScope() {
    Context->Release();
    ZelMarshProgressBar::Finish();
  }
  ZelProgressScope(const ZelProgressScope&) = delete;
  ZelProgressScope& operator=(const ZelProgressScope&) = delete;
  ZelMathProgressContext* Context = nullptr;
};

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Vector(const ZelMathVector& v) {
  return "(" + Format("%.17g", v.GetX()) + ", " + Format("%.17g", v.GetY()) + ", " +
         Format("%.17g", v.GetZ()) + ")";
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = text[text.size() - suffix.size() + i];
    if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) return false;
  }
  return true;
}

ZelFunctionHolder LoadModel(const std::string& path, ZelMarshModelHeader& header) {
  std::string error;
  ZelFunctionHolder f(ZelMarshModelFile::Load(path, header, error));
  if (!f) ZelMarshPrintError(error);
  return f;
}

// Reports a failed evaluation; `where` names the point. Returns the exit status.
int EvaluationFailure(const ZelMarshEvalResult& result, const std::string& where) {
  if (result.Code == 110 && result.FailedIndex < 0) {
    ZelMarshPrintError("interrupted; no output written");
    return ZelMarshExit_Interrupted;
  }
  ZelMarshPrintError(where + "evaluation failed (code " + std::to_string(result.Code) + ")");
  return ZelMarshExit_Failure;
}

// ---- eval ---------------------------------------------------------------------------------------

// x + f(x) for the value, the identity added to a first derivative, nothing for higher orders.
void AddIdentity(const ZelMarshDerivative& der, const std::vector<ZelMathVector>& points,
                 std::vector<ZelMathVector>& values) {
  const int total = der.Dx + der.Dy + der.Dz;
  if (total > 1) return;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (total == 0) {
      values[i] += points[i];
    } else {
      const int axis = der.Dx ? 0 : (der.Dy ? 1 : 2);
      values[i][axis] += 1.0;
    }
  }
}

// Appends `value` in the shortest form that reads back as the same double.
void AppendNumber(std::string& out, double value) {
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
}

std::string EvalTable(const std::vector<ZelMathVector>& points,
                      const std::vector<ZelMathVector>& values, const ZelMarshDerivative* der) {
  std::string out = der ? "x,y,z,vx,vy,vz,dx,dy,dz\n" : "x,y,z,vx,vy,vz\n";
  const std::string orders = der ? "," + std::to_string(der->Dx) + "," + std::to_string(der->Dy) +
                                       "," + std::to_string(der->Dz)
                                 : "";
  out.reserve(out.size() + points.size() * (6 * 20 + orders.size() + 1));
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      AppendNumber(out, points[i][k]);
      out += ',';
    }
    for (int k = 0; k < 3; ++k) {
      AppendNumber(out, values[i][k]);
      if (k < 2) out += ',';
    }
    out += orders;
    out += '\n';
  }
  return out;
}

// ---- slice --------------------------------------------------------------------------------------

// In-plane axes (u, v) of a plane normal to `axis`.
void PlaneAxes(int axis, int& u, int& v) {
  u = axis == 0 ? 1 : 0;
  v = axis == 2 ? 1 : 2;
}

// The bounding box of the function's sources (world coordinates).
bool SourceBox(const ZelMathMarshFunction& f, double bounds[6]) {
  auto* imp = ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&f));
  const int n = f.GetNumberOfSources();
  // A partition-of-unity function gives the sources of all its local functions.
  const bool blend = f.IsAKindOf("ZelPUMMarshFunction");
  std::unique_ptr<ZelMathPoint[]> points(
      imp ? imp->GetPoints()
          : blend ? static_cast<const ZelMathMarshSolvingFunction&>(f).GetPoints()
                  : f.GetPointSources());
  if (!points || n < 1) return false;
  for (int a = 0; a < 3; ++a) bounds[2 * a] = bounds[2 * a + 1] = points[0][a];
  for (int i = 1; i < n; ++i)
    for (int a = 0; a < 3; ++a) {
      bounds[2 * a] = std::min(bounds[2 * a], points[i][a]);
      bounds[2 * a + 1] = std::max(bounds[2 * a + 1], points[i][a]);
    }
  return true;
}

// The source box widened by a tenth of its largest side (by 1 when it is a single point).
bool DefaultBox(const ZelMathMarshFunction& f, double bounds[6], std::string& error) {
  if (!SourceBox(f, bounds)) {
    error = "--box is needed: the model does not give its source points";
    return false;
  }
  double largest = 0.0;
  for (int a = 0; a < 3; ++a) largest = std::max(largest, bounds[2 * a + 1] - bounds[2 * a]);
  const double margin = largest > 0.0 ? 0.1 * largest : 1.0;
  for (int a = 0; a < 3; ++a) {
    bounds[2 * a] -= margin;
    bounds[2 * a + 1] += margin;
  }
  return true;
}

double Scalar(const ZelMathVector& v, int component) {
  return component < 3 ? v[component] : v.GetNorm();
}

std::vector<double> Scalars(const std::vector<ZelMathVector>& values, int component) {
  std::vector<double> s(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) s[i] = Scalar(values[i], component);
  return s;
}

struct ZelSliceJob {
  ZelMarshSliceOptions Options;
  ZelMarshDerivative Der;
  bool HasPlane = false;
  ZelMarshPlane Plane;
  double Bounds[6] = {0, 0, 0, 0, 0, 0};
  ZelMarshResolution Res;
  int Component = 3;
  bool HasRange = false;
  double Lo = 0.0, Hi = 1.0;
};

bool ParseSliceOptions(const ZelMarshSliceOptions& o, bool vtk, ZelSliceJob& job,
                       std::string& error) {
  job.Options = o;
  if (!o.Derivative.empty() && !ZelMarshArguments::ParseDerivative(o.Derivative, job.Der, error))
    return false;
  job.HasPlane = !o.Plane.empty();
  if (job.HasPlane && !ZelMarshArguments::ParsePlane(o.Plane, job.Plane, error)) return false;
  if (!o.Box.empty() && !ZelMarshArguments::ParseBox(o.Box, job.Bounds, error)) return false;
  const int maxCount = vtk && !job.HasPlane ? 3 : 2;
  if (!ZelMarshArguments::ParseResolution(o.Resolution, maxCount, job.Res, error)) return false;
  if (!ZelMarshArguments::ParseComponent(o.Component, job.Component, error)) return false;
  job.HasRange = !o.Range.empty();
  if (job.HasRange && !ZelMarshArguments::ParseRange(o.Range, job.Lo, job.Hi, error)) return false;
  return true;
}

// Sample counts along the axes in `axes` (`count` of them) for the box: the numbers given, or
// one number for the longest side and the others in proportion (at least 2 each).
bool GridCounts(const ZelSliceJob& job, const int* axes, int count, int* samples,
                std::string& error) {
  double extent[3];
  double longest = 0.0;
  for (int i = 0; i < count; ++i) {
    extent[i] = job.Bounds[2 * axes[i] + 1] - job.Bounds[2 * axes[i]];
    longest = std::max(longest, extent[i]);
  }
  for (int i = 0; i < count; ++i) {
    if (job.Res.Count == count) {
      samples[i] = job.Res.Size[i];
    } else if (job.Res.Count == 1) {
      const double ratio = longest > 0.0 ? extent[i] / longest : 1.0;
      samples[i] = std::max(2, static_cast<int>(std::lround(job.Res.Size[0] * ratio)));
      samples[i] = std::min(samples[i], job.Res.Size[0]);
      if (job.Res.Size[0] < 2) samples[i] = 1;
    } else {
      error = "--res: give one size or " + std::to_string(count) + " sizes joined by 'x'";
      return false;
    }
  }
  return true;
}

bool MakeVtkGrid(const ZelSliceJob& job, ZelMarshGrid& grid, std::string& error) {
  int axes[3] = {0, 1, 2};
  int count = 3;
  if (job.HasPlane) {
    PlaneAxes(job.Plane.Axis, axes[0], axes[1]);
    count = 2;
  }
  int samples[3] = {1, 1, 1};
  if (!GridCounts(job, axes, count, samples, error)) return false;
  double origin[3], spacing[3];
  for (int a = 0; a < 3; ++a) {
    grid.Count[a] = 1;
    origin[a] = 0.5 * (job.Bounds[2 * a] + job.Bounds[2 * a + 1]);
    spacing[a] = 1.0;
  }
  if (job.HasPlane) origin[job.Plane.Axis] = job.Plane.Value;
  for (int i = 0; i < count; ++i) {
    const int a = axes[i];
    const double lo = job.Bounds[2 * a], hi = job.Bounds[2 * a + 1];
    grid.Count[a] = samples[i];
    origin[a] = samples[i] > 1 ? lo : 0.5 * (lo + hi);
    if (samples[i] > 1 && hi > lo) spacing[a] = (hi - lo) / (samples[i] - 1);
  }
  grid.Origin = ZelMathVector(origin[0], origin[1], origin[2]);
  grid.Spacing = ZelMathVector(spacing[0], spacing[1], spacing[2]);
  if (grid.Size() > kMaxVtkSamples) {
    error = "--res: " + std::to_string(grid.Size()) +
            " samples are too many for a VTK file (at most " + std::to_string(kMaxVtkSamples) + ")";
    return false;
  }
  return true;
}

std::string FieldName(const ZelMarshDerivative& der) {
  if (der.IsValue()) return "displacement";
  return "derivative_" + std::to_string(der.Dx) + std::to_string(der.Dy) + std::to_string(der.Dz);
}

int WriteVtk(const ZelMathMarshFunction& f, const ZelSliceJob& job) {
  std::string error;
  ZelMarshGrid grid;
  if (!MakeVtkGrid(job, grid, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  std::vector<ZelMathVector> points;
  points.reserve(static_cast<std::size_t>(grid.Size()));
  for (int k = 0; k < grid.Count[2]; ++k)
    for (int j = 0; j < grid.Count[1]; ++j)
      for (int i = 0; i < grid.Count[0]; ++i) points.push_back(grid.Point(i, j, k));
  std::vector<ZelMathVector> values;
  ZelMarshEvalResult result;
  {
    ZelProgressScope progress(job.Options.Progress, "slice");
    result = ZelMarshParallelEvaluator::Evaluate(f, points, job.Der, values, job.Options.Threads,
                                                 &ZelMarshProgressBar::InterruptFlag(),
                                                 progress.Context);
  }
  if (result.Code != 0)
    return EvaluationFailure(result, "sample " + std::to_string(result.FailedIndex) + ": ");
  const char* const names[4] = {"x", "y", "z", "length"};
  const std::string text =
      ZelMarshVtkWriter::Image(grid, values, FieldName(job.Der), Scalars(values, job.Component),
                               names[job.Component], "marsh field of " + job.Options.Model);
  if (!ZelMarshOutputFile::WriteWhole(job.Options.Output, text, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  std::printf("wrote %s: grid %d x %d x %d, %lld samples\n", job.Options.Output.c_str(),
              grid.Count[0], grid.Count[1], grid.Count[2], grid.Size());
  return ZelMarshExit_Ok;
}

// Picture size from --res: N gives N x N, WxH gives W x H.
void PictureSize(const ZelMarshResolution& res, int& width, int& height) {
  width = res.Size[0];
  height = res.Count >= 2 ? res.Size[1] : res.Size[0];
}

int WritePng(const ZelMathMarshFunction& f, ZelSliceJob& job) {
  if (!job.HasPlane) {
    job.Plane.Axis = 2;
    job.Plane.Value = 0.5 * (job.Bounds[4] + job.Bounds[5]);
  }
  int u = 0, v = 1;
  PlaneAxes(job.Plane.Axis, u, v);
  const double uLo = job.Bounds[2 * u], uHi = job.Bounds[2 * u + 1];
  const double vLo = job.Bounds[2 * v], vHi = job.Bounds[2 * v + 1];
  if (!(uHi > uLo) || !(vHi > vLo)) {
    ZelMarshPrintError("--box: the box is flat in the plane of the slice");
    return ZelMarshExit_Usage;
  }
  int width = 0, height = 0;
  PictureSize(job.Res, width, height);
  if (static_cast<long long>(width) * height > kMaxPixels) {
    ZelMarshPrintError("--res: the picture is too large");
    return ZelMarshExit_Usage;
  }
  const ZelMarshSliceLayout layout =
      ZelMarshSliceLayout::Compute(width, height, (uHi - uLo) / (vHi - vLo));
  std::vector<ZelMathVector> points;
  points.reserve(static_cast<std::size_t>(layout.PlotWidth) * layout.PlotHeight);
  for (int j = 0; j < layout.PlotHeight; ++j)
    for (int i = 0; i < layout.PlotWidth; ++i) {
      ZelMathVector p;
      p[job.Plane.Axis] = job.Plane.Value;
      p[u] = uLo + (uHi - uLo) * (i + 0.5) / layout.PlotWidth;
      p[v] = vHi - (vHi - vLo) * (j + 0.5) / layout.PlotHeight;
      points.push_back(p);
    }
  std::vector<ZelMathVector> values;
  ZelMarshEvalResult result;
  {
    ZelProgressScope progress(job.Options.Progress, "slice");
    result = ZelMarshParallelEvaluator::Evaluate(f, points, job.Der, values, job.Options.Threads,
                                                 &ZelMarshProgressBar::InterruptFlag(),
                                                 progress.Context);
  }
  if (result.Code != 0)
    return EvaluationFailure(result, "pixel " + std::to_string(result.FailedIndex) + ": ");
  const std::vector<double> field = Scalars(values, job.Component);
  if (!job.HasRange) ZelMarshSliceWriter::ValueRange(field, job.Lo, job.Hi);
  std::vector<unsigned char> rgb, png;
  ZelMarshSliceWriter::Render(layout, field, job.Lo, job.Hi, rgb);
  std::string error;
  if (!ZelMarshSliceWriter::EncodePng(width, height, rgb, png)) {
    ZelMarshPrintError(job.Options.Output + ": PNG encoding failed");
    return ZelMarshExit_Failure;
  }
  if (!ZelMarshOutputFile::WriteWhole(job.Options.Output, png, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  std::printf("wrote %s: %d x %d pixels, plane %c = %g, %s from %g to %g\n",
              job.Options.Output.c_str(), width, height, char('x' + job.Plane.Axis),
              job.Plane.Value, job.Options.Component.c_str(), job.Lo, job.Hi);
  return ZelMarshExit_Ok;
}

// ---- info ---------------------------------------------------------------------------------------

std::string BuiltinKernelText(const ZelMathMarshFunctionImp& f) {
  const int k = f.GetKernelExponent();
  const int e = 2 * k - 3;
  const char* sign = f.GetOrder() % 2 == 0 ? "-" : "";
  return "built-in polyharmonic, phi(rho) = " + std::string(sign) + "rho^" + std::to_string(e) +
         " (exponent k = " + std::to_string(k) + ")";
}

std::string KernelText(const ZelMathMarshFunctionImp& f) {
  if (const ZelMathMarshExternSolElem* element = f.GetSolElem()) {
    if (element->IsAKindOf("ZelMathMarshExternSolElemPWP")) {
      const auto* pwp = static_cast<const ZelMathMarshExternSolElemPWP*>(element);
      return "piecewise-polynomial element, " + std::to_string(pwp->GetNbIntervals()) +
             " intervals of degree " + std::to_string(pwp->GetDegree());
    }
    return "solution element";
  }
  ZelMathMarshExternFunction* kernel = f.GetExternRadial();
  if (!kernel) return BuiltinKernelText(f);
  if (ZelMathMarshExternWuFunction* wu = ZelMathMarshExternWuFunction::DownCast(kernel)) {
    const bool wendland = wu->GetKind() == ZelMathMarshExternWuFunction::KindWendland;
    std::string text = wendland ? "Wendland, d = " : "Wu, l = ";
    text += std::to_string(wu->GetFirstParameter()) +
            ", k = " + std::to_string(wu->GetSmoothness()) + ", radius " +
            Format("%g", wu->GetRadius()) + " (normalised)";
    if (wu->GetMultiQuadC() > 0.0)
      text += ", widened from " + Format("%g", wu->GetBaseRadius()) +
              " by c = " + Format("%g", wu->GetMultiQuadC());
    return text;
  }
  if (kernel->IsAKindOf("ZelMathMarshExternAsymptoticFunction")) {
    const auto* asym = static_cast<const ZelMathMarshExternAsymptoticFunction*>(kernel);
    return "asymptotic, a = " + Format("%g", std::sqrt(std::max(0.0, asym->GetA2())));
  }
  return "kernel object of an unknown kind";
}

void PrintSourceBox(const ZelMathMarshFunction& f) {
  double b[6];
  if (!SourceBox(f, b)) return;
  std::printf("source box:    x %g .. %g, y %g .. %g, z %g .. %g\n", b[0], b[1], b[2], b[3], b[4],
              b[5]);
}

void PrintImpInfo(const ZelMathMarshFunctionImp& f) {
  const int m = f.GetOrder();
  const int monomials = ZelMathMarshFunctionImp::NumberOfMonomials(m);
  ZelMathVector centre;
  f.GetCenter(centre);
  std::printf("valid:         %s\n", f.IsValid() ? "yes" : "no");
  std::printf("sources:       %d\n", f.GetNumberOfSources());
  std::printf("coefficients:  %d (%d radial, %d polynomial)\n", f.GetNumberOfCoefficients(),
              f.GetNumberOfSources(), monomials);
  std::printf("order:         %d (%d monomials)\n", m, monomials);
  std::printf("kernel:        %s\n", KernelText(f).c_str());
  std::printf("scale:         %.17g\n", f.GetScale());
  std::printf("centre:        %s\n", Vector(centre).c_str());
  if (f.IsCompact())
    std::printf("compact:       yes, support radius %g (%g normalised)\n", f.GetRadius(false),
                f.GetRadius(true));
  else
    std::printf("compact:       no\n");
  std::printf("symmetric:     %s\n", f.HasSymPlane() ? "yes, about z' = 0" : "no");
  std::printf("derivatives:   highest constraint order %d\n", f.GetMaxDerivativeOrder());
  std::printf("code level:    %d\n", static_cast<int>(f.GetCodeLevel()));
  if (f.GetMultiQuadC() > 0.0) std::printf("multiquadric:  c = %g\n", f.GetMultiQuadC());
  double tolerance = 0.0;
  if (f.GetFastEvalMode(tolerance)) std::printf("fast mode:     on, tolerance %g\n", tolerance);
}

// A partition-of-unity function: its covering and its local functions.
void PrintPumInfo(const ZelPUMMarshFunction& f) {
  const ZelPUMMarshGeometry* g = f.GetGeometry();
  const bool complement = g && g->hasComplement();
  const int boxes = g ? static_cast<int>(g->problemsId().size()) - (complement ? 1 : 0) : 0;
  std::printf("partition:     %d boxes%s\n", boxes, complement ? " and a complement" : "");
  std::printf("sources:       %d (all local functions)\n", f.GetNumberOfSources());
}

}  // namespace

void ZelMarshPrintError(const std::string& message) {
  ZelMarshProgressBar::Finish();
  std::fflush(stdout);
  std::fprintf(stderr, "marsh: error: %s\n", message.c_str());
}

void ZelMarshStartProgress(ZelMarshProgressMode mode, const char* label) {
  const bool show = mode == ZelMarshProgressMode::Always ||
                    (mode == ZelMarshProgressMode::Auto && ::isatty(STDERR_FILENO));
  if (show) ZelMarshProgressBar::Show(label);
}

int ZelMarshRunEval(const ZelMarshEvalOptions& o) {
  std::string error;
  ZelMarshDerivative der;
  if (!o.Derivative.empty() && !ZelMarshArguments::ParseDerivative(o.Derivative, der, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  ZelMarshModelHeader header;
  ZelFunctionHolder f = LoadModel(o.Model, header);
  if (!f) return ZelMarshExit_Failure;
  if (o.Fast != 0.0 && !ZelMarshSwitchFastMode(*f, o.Fast, o.Model, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  std::vector<ZelMarshPointRow> rows;
  if (!ZelMarshCsvReader::ReadPoints(o.Points, rows, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  std::vector<ZelMathVector> points(rows.size()), values;
  for (std::size_t i = 0; i < rows.size(); ++i) points[i] = rows[i].Point;
  ZelMarshEvalResult result;
  {
    ZelProgressScope progress(o.Progress, "eval");
    result = ZelMarshParallelEvaluator::Evaluate(*f, points, der, values, o.Threads,
                                                 &ZelMarshProgressBar::InterruptFlag(),
                                                 progress.Context);
  }
  if (result.Code != 0) {
    const std::string where =
        result.FailedIndex >= 0
            ? o.Points + ":" + std::to_string(rows[result.FailedIndex].Line) + ": "
            : std::string();
    return EvaluationFailure(result, where);
  }
  if (o.Position) AddIdentity(der, points, values);
  const std::string table = EvalTable(points, values, der.IsValue() ? nullptr : &der);
  // "-" is standard output: the table is complete before its first byte is written.
  const bool toStdout = o.Output == "-";
  if (toStdout) {
    if (std::fwrite(table.data(), 1, table.size(), stdout) != table.size() ||
        std::fflush(stdout) != 0) {
      ZelMarshPrintError("standard output: write failed");
      return ZelMarshExit_Failure;
    }
  } else if (!ZelMarshOutputFile::WriteWhole(o.Output, table, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  std::fprintf(toStdout ? stderr : stdout, "wrote %s: %zu points, %d thread%s\n",
               toStdout ? "standard output" : o.Output.c_str(), points.size(), result.Threads,
               result.Threads > 1 ? "s" : "");
  return ZelMarshExit_Ok;
}

int ZelMarshRunSlice(const ZelMarshSliceOptions& o) {
  const bool vtk = EndsWith(o.Output, ".vtk");
  if (!vtk && !EndsWith(o.Output, ".png")) {
    ZelMarshPrintError("-o: the output must be a .png picture or a .vtk grid, got '" + o.Output +
                       "'");
    return ZelMarshExit_Usage;
  }
  ZelSliceJob job;
  std::string error;
  if (!ParseSliceOptions(o, vtk, job, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  ZelMarshModelHeader header;
  ZelFunctionHolder f = LoadModel(o.Model, header);
  if (!f) return ZelMarshExit_Failure;
  if (o.Fast != 0.0 && !ZelMarshSwitchFastMode(*f, o.Fast, o.Model, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  if (o.Box.empty() && !DefaultBox(*f, job.Bounds, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  return vtk ? WriteVtk(*f, job) : WritePng(*f, job);
}

int ZelMarshRunInfo(const ZelMarshInfoOptions& o) {
  ZelMarshModelHeader header;
  ZelFunctionHolder f = LoadModel(o.Model, header);
  if (!f) return ZelMarshExit_Failure;
  std::printf("file:          %s (%lld bytes, stream version %d%s)\n", o.Model.c_str(),
              header.FileSize, header.StreamVersion, header.StreamFlag ? ", flag set" : "");
  const bool blend = f->IsAKindOf("ZelPUMMarshFunction");
  if (blend)  // the record has no level of its own: its geometry and local functions follow
    std::printf("kind:          %s (partition of unity)\n", header.Tag.c_str());
  else
    std::printf("kind:          %s (record level %d)\n", header.Tag.c_str(), header.RecordLevel);
  if (const auto* imp = ZelMathMarshFunctionImp::DownCast(f.get())) {
    PrintImpInfo(*imp);
  } else if (f->IsAKindOf("ZelPUMMarshFunction")) {
    PrintPumInfo(static_cast<const ZelPUMMarshFunction&>(*f));
  } else {
    ZelMathVector centre;
    f->GetCenter(centre);
    std::printf("sources:       %d\n", f->GetNumberOfSources());
    std::printf("centre:        %s\n", Vector(centre).c_str());
  }
  if (!blend)
    std::printf("isotropic:     %s\n", f->IsIsotrope() ? "yes (three equal components)" : "no");
  PrintSourceBox(*f);
  bool flag = false;
  const bool streamable = f->IsStreamable(ZelMarshModelFile::kStreamVersion, flag);
  if (streamable && blend)
    std::printf("streamable:    yes, at stream version %d\n", ZelMarshModelFile::kStreamVersion);
  else if (streamable)
    std::printf("streamable:    yes, record level %d at stream version %d\n",
                ZelMathMarshFunctionImp::GetMaxLevelOfStream(ZelMarshModelFile::kStreamVersion),
                ZelMarshModelFile::kStreamVersion);
  else
    std::printf("streamable:    no\n");
  return ZelMarshExit_Ok;
}

int ZelMarshRunDemo(const std::string& directory) {
  // The embedded default of the fitting demo, then a picture of its displacement length on the
  // plane through the middle of the sources.
  const std::string model = directory + "/marsh-demo.model";
  const std::string picture = directory + "/marsh-demo.png";
  ZelDemoOptions options;
  if (ZelRunFittingDemo(options, model.c_str()) != 0) return ZelMarshExit_Failure;
  ZelMarshSliceOptions slice;
  slice.Model = model;
  slice.Output = picture;
  slice.Progress = ZelMarshProgressMode::Never;
  const int status = ZelMarshRunSlice(slice);
  if (status == ZelMarshExit_Ok) std::printf("model in %s, slice in %s\n", model.c_str(), picture.c_str());
  return status;
}
