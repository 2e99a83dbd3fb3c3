// The slice subcommand: a PNG picture of one component of the field on a plane, or a VTK grid
// of the field on a plane or in a box.
#include "ZelMarshSliceCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ZelMarshArguments.h"
#include "ZelMarshCommands.h"
#include "ZelMarshEvaluation.h"
#include "ZelMarshFastMode.h"
#include "ZelMarshImplicitCommand.h"
#include "ZelMarshImplicitModelFile.h"
#include "ZelMarshMessages.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshOutputFile.h"
#include "ZelMarshProgressBar.h"
#include "ZelMarshSliceWriter.h"
#include "ZelMarshVtkWriter.h"
#include "ZelMathMarshFunction.h"

namespace {

// The largest grid a VTK file is written for, and the largest picture.
constexpr long long kMaxVtkSamples = 1LL << 24;
constexpr long long kMaxPixels = 1LL << 26;

// In-plane axes (u, v) of a plane normal to `axis`.
void PlaneAxes(int axis, int& u, int& v) {
  // The pairs are (y, z) for a plane normal to x, (x, z) for y and (x, y) for z. So u is below v
  // in each case, and a picture puts the earlier letter across and the later one up.
  u = axis == 0 ? 1 : 0;
  v = axis == 2 ? 1 : 2;
}

// The source box widened by a tenth of its largest side (by 1 when it is a single point).
bool DefaultBox(const ZelMathMarshFunction& f, double bounds[6], std::string& error) {
  // Serves function models when --box is empty. A model without source points gives no box to
  // derive, so the user has to supply one; ZelMarshRunSlice reports that as a usage error.
  if (!ZelMarshSourceBox(f, bounds)) {
    error = "--box is needed: the model does not give its source points";
    return false;
  }
  ZelMarshWidenDefaultBox(bounds);
  return true;
}

// Components 0, 1 and 2 are x, y and z; 3 is the vector's length. The `names` array in WriteVtk is
// indexed by the same numbers, so the two must change together.
double Scalar(const ZelMathVector& v, int component) {
  return component < 3 ? v[component] : v.GetNorm();
}

std::vector<double> Scalars(const std::vector<ZelMathVector>& values, int component) {
  std::vector<double> s(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) s[i] = Scalar(values[i], component);
  return s;
}

// The parsed form of the command line, shared by the three writers. Bounds holds a low and a high
// value per axis (x at 0 and 1, y at 2 and 3, z at 4 and 5) and stays zero until --box is parsed
// or DefaultBox fills it. Lo and Hi count as the user's choice when HasRange is set; otherwise
// WritePng overwrites them with the range of the values.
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

// Turns the option texts into a job without needing the model, so that a typing mistake is
// reported before a large file is loaded. It stops at the first text that does not parse, leaving
// the job partly filled; the caller then drops it.
bool ParseSliceOptions(const ZelMarshSliceOptions& o, bool vtk, ZelSliceJob& job,
                       std::string& error) {
  job.Options = o;
  if (!o.Derivative.empty() && !ZelMarshArguments::ParseDerivative(o.Derivative, job.Der, error))
    return false;
  job.HasPlane = !o.Plane.empty();
  if (job.HasPlane && !ZelMarshArguments::ParsePlane(o.Plane, job.Plane, error)) return false;
  if (!o.Box.empty() && !ZelMarshArguments::ParseBox(o.Box, job.Bounds, error)) return false;
  // Three sizes make sense for a grid that fills a box. A grid on a plane and a picture have two
  // directions to sample.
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
  // Entries are indexed by position in `axes`, not by world axis: for the plane y=V, extent[1] is
  // the z side.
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
      // A box whose sides are all zero has no proportions to follow; the ratio 1 avoids a division
      // by zero and gives each axis the full count.
      const double ratio = longest > 0.0 ? extent[i] / longest : 1.0;
      // With --res 100 and sides 10, 5 and 0.01, the ratios 1, 0.5 and 0.001 round to 100, 50 and
      // 0 samples, and the floor turns the last into 2, so that a thin side still has a sample at
      // both ends.
      samples[i] = std::max(2, static_cast<int>(std::lround(job.Res.Size[0] * ratio)));
      samples[i] = std::min(samples[i], job.Res.Size[0]);
      // A single size of 1 overrides the floor of two: the grid has one sample per axis, which
      // MakeVtkGrid puts at the middle of the side.
      if (job.Res.Size[0] < 2) samples[i] = 1;
    } else {
      // Reached when several sizes are given but not as many as the axes, for instance 100x50 for
      // a grid in a box, which needs one or three.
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
  // Each axis starts as a single layer at the middle of the box with unit spacing. The loop over
  // the sampled axes below replaces this; for a plane, the normal axis keeps its count of 1 and
  // its spacing.
  for (int a = 0; a < 3; ++a) {
    grid.Count[a] = 1;
    origin[a] = 0.5 * (job.Bounds[2 * a] + job.Bounds[2 * a + 1]);
    spacing[a] = 1.0;
  }
  // The plane's own position replaces the box centre, and it is not required to lie inside the
  // box.
  if (job.HasPlane) origin[job.Plane.Axis] = job.Plane.Value;
  for (int i = 0; i < count; ++i) {
    const int a = axes[i];
    const double lo = job.Bounds[2 * a], hi = job.Bounds[2 * a + 1];
    grid.Count[a] = samples[i];
    origin[a] = samples[i] > 1 ? lo : 0.5 * (lo + hi);
    // Samples sit on both faces of the box, hence the division by one less than the count: 11
    // samples from 0 to 10 are 1 apart. The test for more than one sample also keeps the divisor
    // from being zero.
    if (samples[i] > 1 && hi > lo) spacing[a] = (hi - lo) / (samples[i] - 1);
  }
  grid.Origin = ZelMathVector(origin[0], origin[1], origin[2]);
  grid.Spacing = ZelMathVector(spacing[0], spacing[1], spacing[2]);
  // Tested before WriteVtk builds its list of points, so an excessive --res costs no memory. The
  // limit itself is accepted: 256 x 256 x 256 is exactly 16777216 samples and passes, 257 cubed
  // does not.
  if (grid.Size() > kMaxVtkSamples) {
    error = "--res: " + std::to_string(grid.Size()) +
            " samples are too many for a VTK file (at most " + std::to_string(kMaxVtkSamples) + ")";
    return false;
  }
  return true;
}

// A picture or grid with a non-finite value is refused: the first such sample is named.
bool CheckFinite(const std::vector<ZelMathVector>& points, const std::vector<ZelMathVector>& values,
                 const char* what) {
  // A negative index means that all values are finite. Otherwise it indexes `points` as well,
  // since both vectors hold one entry per sample in the same order.
  const long long bad = ZelMarshFirstNonFinite(values);
  if (bad < 0) return true;
  ZelMarshPrintError(std::string(what) + " " + std::to_string(bad) + ": " +
                     ZelMarshNonFiniteText(points[bad], values, bad) + "; no output written");
  return false;
}

// The values at `points`, evaluated under the "slice" progress bar; `what` names a point in the
// reports ("sample", "pixel"). ZelMarshExit_Ok, or the exit code of the failure after its
// report.
int EvaluatePoints(const ZelMathMarshFunction& f, const ZelSliceJob& job,
                   const std::vector<ZelMathVector>& points, const std::string& what,
                   std::vector<ZelMathVector>& values) {
  ZelMarshEvalResult result;
  {
    // The inner block ends the progress scope before an error is printed below, so the bar's
    // object is gone by the time a report reaches the terminal.
    ZelMarshProgressScope progress(job.Options.Progress, "slice");
    // The interrupt flag is handed over directly, besides the progress context, so Ctrl-C can be
    // noticed even when no progress is shown.
    result = ZelMarshEvaluate(f, points, job.Der, values, job.Options.Threads,
                              &ZelMarshProgressBar::InterruptFlag(), progress.Context());
  }
  if (result.Code != 0)
    return ZelMarshEvaluationFailure(result, what + " " + std::to_string(result.FailedIndex) + ": ");
  // Runs after a complete evaluation: following a failure or an interruption, part of `values` may
  // not have been computed, and checking it would say nothing useful.
  if (!CheckFinite(points, values, what.c_str())) return ZelMarshExit_Failure;
  return ZelMarshExit_Ok;
}

// Becomes the name of the vector array in the grid: orders 1, 0, 2 give "derivative_102".
std::string FieldName(const ZelMarshDerivative& der) {
  if (der.IsValue()) return "displacement";
  return "derivative_" + std::to_string(der.Dx) + std::to_string(der.Dy) + std::to_string(der.Dz);
}

// Builds the grid, evaluates it, formats the whole file in memory and then writes it in one call,
// so a failed or interrupted evaluation leaves an existing output untouched.
int WriteVtk(const ZelMathMarshFunction& f, const ZelSliceJob& job) {
  std::string error;
  ZelMarshGrid grid;
  if (!MakeVtkGrid(job, grid, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  std::vector<ZelMathVector> points;
  points.reserve(static_cast<std::size_t>(grid.Size()));
  // x varies fastest, then y, then z, which is the order VTK image data expects. The values are
  // written in the order of these points, so swapping the loops would scramble the field without
  // any error.
  for (int k = 0; k < grid.Count[2]; ++k)
    for (int j = 0; j < grid.Count[1]; ++j)
      for (int i = 0; i < grid.Count[0]; ++i) points.push_back(grid.Point(i, j, k));
  std::vector<ZelMathVector> values;
  const int evaluated = EvaluatePoints(f, job, points, "sample", values);
  if (evaluated != ZelMarshExit_Ok) return evaluated;
  const char* const names[4] = {"x", "y", "z", "length"};
  // .vti: the XML image format with binary arrays; .vtk: the legacy text format.
  const bool xml = job.Options.Format == "vti";
  // Both writers take the same arguments, so the format just selects the function. The grid
  // carries the full vectors, with the chosen component beside them as a scalar field.
  const std::string text =
      (xml ? ZelMarshVtkWriter::ImageXml : ZelMarshVtkWriter::Image)(
          grid, values, FieldName(job.Der), Scalars(values, job.Component), names[job.Component],
          "marsh field of " + job.Options.Model);
  if (!ZelMarshOutputFile::WriteWhole(job.Options.Output, text, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  ZelMarshMessages::Say("wrote %s: grid %d x %d x %d, %lld samples\n", job.Options.Output.c_str(),
              grid.Count[0], grid.Count[1], grid.Count[2], grid.Size());
  return ZelMarshExit_Ok;
}

// Picture size from --res: N gives N x N, WxH gives W x H.
void PictureSize(const ZelMarshResolution& res, int& width, int& height) {
  width = res.Size[0];
  height = res.Count >= 2 ? res.Size[1] : res.Size[0];
}

// Takes the job by non-const reference because it fills in what the user left out: the plane here,
// and the colour range once the values are known.
int WritePng(const ZelMathMarshFunction& f, ZelSliceJob& job) {
  if (!job.HasPlane) {
    job.Plane.Axis = 2;
    job.Plane.Value = 0.5 * (job.Bounds[4] + job.Bounds[5]);
  }
  int u = 0, v = 1;
  PlaneAxes(job.Plane.Axis, u, v);
  const double uLo = job.Bounds[2 * u], uHi = job.Bounds[2 * u + 1];
  const double vLo = job.Bounds[2 * v], vHi = job.Bounds[2 * v + 1];
  // Written as negated comparisons so that NaN bounds are refused too. Past this point both sides
  // are positive, which the aspect ratio given to the layout relies on.
  if (!(uHi > uLo) || !(vHi > vLo)) {
    ZelMarshPrintError("--box: the box is flat in the plane of the slice");
    return ZelMarshExit_Usage;
  }
  int width = 0, height = 0;
  PictureSize(job.Res, width, height);
  // The width is widened before the multiplication, because the product of two large int sizes
  // could overflow and slip under the limit. A picture of 8192 x 8192 is exactly at the limit and
  // is accepted.
  if (static_cast<long long>(width) * height > kMaxPixels) {
    ZelMarshPrintError("--res: the picture is too large");
    return ZelMarshExit_Usage;
  }
  // The plot is the part of the picture that shows the field. Just its pixels are evaluated, so
  // PlotWidth and PlotHeight, not the picture's size, set the number of points.
  const ZelMarshSliceLayout layout =
      ZelMarshSliceLayout::Compute(width, height, (uHi - uLo) / (vHi - vLo));
  std::vector<ZelMathVector> points;
  points.reserve(static_cast<std::size_t>(layout.PlotWidth) * layout.PlotHeight);
  for (int j = 0; j < layout.PlotHeight; ++j)
    for (int i = 0; i < layout.PlotWidth; ++i) {
      ZelMathVector p;
      p[job.Plane.Axis] = job.Plane.Value;
      // Samples are taken at pixel centres: 5 pixels across 0 to 10 give 1, 3, 5, 7 and 9, so the
      // edges of the plot match the edges of the box.
      p[u] = uLo + (uHi - uLo) * (i + 0.5) / layout.PlotWidth;
      // Image rows run from the top down, so row 0 takes the highest v and the vertical axis
      // points up in the picture.
      p[v] = vHi - (vHi - vLo) * (j + 0.5) / layout.PlotHeight;
      points.push_back(p);
    }
  std::vector<ZelMathVector> values;
  const int evaluated = EvaluatePoints(f, job, points, "pixel", values);
  if (evaluated != ZelMarshExit_Ok) return evaluated;
  const std::vector<double> field = Scalars(values, job.Component);
  if (!job.HasRange) ZelMarshSliceWriter::ValueRange(field, job.Lo, job.Hi);
  // Axes in world coordinates, a title naming the model, the plane and the component.
  ZelMarshSliceDecor decor;
  decor.ULo = uLo;
  decor.UHi = uHi;
  decor.VLo = vLo;
  decor.VHi = vHi;
  // Axis numbers become letters by offset from 'x': 0, 1 and 2 give x, y and z.
  decor.AxisU = static_cast<char>('x' + u);
  decor.AxisV = static_cast<char>('x' + v);
  decor.IsoLines = job.Options.IsoLines;
  // The title shows the model's file name without its directories: "data/fault.m" on the plane z=2
  // begins "fault.m: z = ".
  const std::size_t slash = job.Options.Model.find_last_of('/');
  decor.Title = (slash == std::string::npos ? job.Options.Model
                                            : job.Options.Model.substr(slash + 1)) +
                ": " + char('x' + job.Plane.Axis) + " = " + ZelMarshSliceWriter::LabelText(job.Plane.Value) +
                ", " + job.Options.Component +
                (job.Der.IsValue() ? std::string()
                                   : " of the derivative " + std::to_string(job.Der.Dx) + "," +
                                         std::to_string(job.Der.Dy) + "," +
                                         std::to_string(job.Der.Dz));
  std::vector<unsigned char> rgb, png;
  ZelMarshSliceWriter::Render(layout, field, job.Lo, job.Hi, rgb, &decor);
  std::string error;
  // Takes the full picture size, since Render has drawn the axes and title around the plot in the
  // same buffer.
  if (!ZelMarshSliceWriter::EncodePng(width, height, rgb, png)) {
    ZelMarshPrintError(job.Options.Output + ": PNG encoding failed");
    return ZelMarshExit_Failure;
  }
  if (!ZelMarshOutputFile::WriteWhole(job.Options.Output, png, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  ZelMarshMessages::Say("wrote %s: %d x %d pixels, plane %c = %g, %s from %g to %g\n",
              job.Options.Output.c_str(), width, height, char('x' + job.Plane.Axis),
              job.Plane.Value, job.Options.Component.c_str(), job.Lo, job.Hi);
  return ZelMarshExit_Ok;
}

// An implicit MODEL (of `marsh implicit`) drawn on a plane: its field in colour and the traces of
// its surfaces in black, the picture `marsh surfaces --section` draws. The options that choose a
// component, a derivative, a colour range or fast mode serve function MODEL files only.
int SliceImplicit(const ZelSliceJob& job, bool vtk) {
  const ZelMarshSliceOptions& o = job.Options;
  if (vtk) {
    ZelMarshPrintError("slice: an implicit model is drawn as a .png section with its surfaces' "
                       "traces; write its surfaces with marsh surfaces");
    return ZelMarshExit_Usage;
  }
  // Refuses these options rather than ignoring them, so the user is not left with a picture that
  // lacks what was asked. Each is compared with its neutral value, so an explicit --component
  // length passes.
  if (!o.Derivative.empty() || o.Fast != 0.0 || !o.Range.empty() || o.IsoLines != 0 ||
      o.Component != "length") {
    ZelMarshPrintError("slice: --der, --fast, --range, --iso and --component serve function "
                       "MODEL files; the section of an implicit model shows its field and the "
                       "surfaces' traces");
    return ZelMarshExit_Usage;
  }
  if (job.Res.Count != 1) {
    ZelMarshPrintError("--res: one size, the width of the section in pixels");
    return ZelMarshExit_Usage;
  }
  std::string error;
  std::unique_ptr<ZelMathImplicitModel> model = ZelMarshLoadImplicitModel(o.Model, error);
  if (!model) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  // The choice rests on the option's text, because job.Bounds is all zeros when --box is absent:
  // this path leaves ZelMarshRunSlice before DefaultBox is called.
  double box[6];
  if (o.Box.empty()) {
    ZelMarshImplicitDefaultBox(*model, box);
  } else {
    std::copy(job.Bounds, job.Bounds + 6, box);
  }
  ZelMarshPlane plane = job.Plane;
  if (!job.HasPlane) {
    plane.Axis = 2;
    plane.Value = 0.5 * (box[4] + box[5]);
  }
  std::vector<unsigned char> png;
  // The order matters: the output is written if the drawing succeeded, and either failure leaves
  // its reason in the same `error`.
  if (!ZelMarshDrawImplicitSection(*model, plane, box, job.Res.Size[0], o.Threads, png, error) ||
      !ZelMarshOutputFile::WriteWhole(o.Output, png, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  ZelMarshMessages::Say("wrote %s: section %c = %g of %d surfaces\n", o.Output.c_str(),
                        char('x' + plane.Axis), plane.Value, model->GetNbSurfaces());
  return ZelMarshExit_Ok;
}

}  // namespace

int ZelMarshRunSlice(const ZelMarshSliceOptions& o) {
  // The format: --format, else the output's extension; standard output takes a picture.
  const bool toStdout = ZelMarshOutputFile::IsStandardStream(o.Output);
  std::string format = o.Format;
  // An extension that matches none of the three leaves the format empty, and the test below then
  // reports it with the wording for -o instead of the one for --format.
  if (format.empty())
    for (const char* known : {"png", "vti", "vtk"})
      if (ZelMarshEndsWith(o.Output, std::string(".") + known)) format = known;
  if (format.empty() && toStdout) format = "png";
  if (format != "png" && format != "vti" && format != "vtk") {
    ZelMarshPrintError(o.Format.empty()
                           ? "-o: the output must be a .png picture, a .vtk or a .vti grid, got '" +
                                 o.Output + "' (or give --format)"
                           : "--format: expected png, vti or vtk, got '" + o.Format + "'");
    return ZelMarshExit_Usage;
  }
  // True for both grid formats; WriteVtk tells .vti from .vtk later through job.Options.Format.
  const bool vtk = format != "png";
  // Standard output carries the file's bytes here, and a summary line mixed into them would
  // corrupt it.
  if (toStdout) ZelMarshMessages::SetSummaryToStandardError(true);
  if (o.IsoLines < 0 || o.IsoLines > ZelMarshSliceWriter::kMaxIsoLines || (vtk && o.IsoLines)) {
    ZelMarshPrintError(vtk ? "--iso: a grid holds the values themselves; iso-lines serve .png "
                             "pictures"
                           : "--iso: expected 0.." +
                                 std::to_string(ZelMarshSliceWriter::kMaxIsoLines) + " lines");
    return ZelMarshExit_Usage;
  }
  std::string checked;
  // Done before the model is loaded, so a bad output path does not cost a long computation.
  // Listing the model as an input stops the command from overwriting the file it is about to read.
  if (!ZelMarshOutputFile::CheckTarget(o.Output, {o.Model}, checked)) {
    ZelMarshPrintError(checked);
    return ZelMarshExit_Failure;
  }
  ZelMarshApplyThreads(o.Threads);
  ZelSliceJob job;
  std::string error;
  if (vtk && !o.Range.empty()) {
    ZelMarshPrintError("--range: a .vtk grid holds the values themselves, it has no colour map; "
                       "leave --range out (it serves .png pictures)");
    return ZelMarshExit_Usage;
  }
  if (!ParseSliceOptions(o, vtk, job, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  // Must follow ParseSliceOptions, which copies the raw options into the job and would overwrite
  // the resolved format with the possibly empty --format.
  job.Options.Format = format;
  // A model on standard input is not probed for its type and goes on as a function model.
  if (!ZelMarshOutputFile::IsStandardStream(o.Model) && ZelMarshIsImplicitModelFile(o.Model))
    return SliceImplicit(job, vtk);
  ZelMarshModelHeader header;
  ZelMarshFunctionHolder f = ZelMarshLoadModel(o.Model, header);
  if (!f) return ZelMarshExit_Failure;
  // The orders were parsed earlier, but whether this model can give that derivative is known once
  // it is loaded.
  if (!ZelMarshCheckDerivative(*f, job.Der, o.Model, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  // Zero means that fast mode was not asked for. The switch changes the loaded function itself, so
  // it has to come before the evaluation.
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

// Declares the options and ties them to ZelMarshRunSlice. `status` is captured by reference and
// written when the callback runs, so the caller's variable must outlive the parsing of the command
// line.
void ZelMarshRegisterSliceCommand(CLI::App& app, int& status) {
  // Shared ownership keeps the options alive after this function returns: CLI11 stores references
  // to the fields during parsing, and the callback's copy of the pointer holds the object for as
  // long as the subcommand exists.
  auto o = std::make_shared<ZelMarshSliceOptions>();
  CLI::App* slice = app.add_subcommand(
      "slice", "picture (.png) of the field on a plane, or a VTK grid (.vtk) of it");
  slice->add_option("model", o->Model,
                    "MODEL file; an implicit model (of marsh implicit) gives a .png section "
                    "with the traces of its surfaces")
      ->required();
  slice->add_option("-o,--output", o->Output,
                    "slice.png (a picture with axes in world coordinates), grid.vti (VTK XML "
                    "image, binary) or grid.vtk (legacy VTK, text)")
      ->required();
  slice->add_option("--plane", o->Plane, "x=V, y=V or z=V (default: z through the box centre)");
  slice->add_option("--box", o->Box,
                    "XLO,XHI,YLO,YHI,ZLO,ZHI (default: the sources' box, widened by 10%)");
  slice->add_option("--res", o->Resolution,
                    "picture size N (N x N) or WxH; VTK: samples along the longest side, or "
                    "WxH[xD]");
  slice->add_option("--component", o->Component, "x, y, z or length: the scalar of the picture, and the scalar field beside the vectors of a "
                    "VTK grid");
  slice->add_option("--der", o->Derivative, "DX,DY,DZ: a partial derivative instead of the value");
  slice->add_option("--range", o->Range, "LO,HI of the colour map of a .png (default: the values' range)");
  slice->add_option("--format", o->Format,
                    "png, vti or vtk (default: from the output's extension; png for -o -)");
  slice->add_option("--iso", o->IsoLines,
                    "N iso-lines on a .png, splitting the colour range into N + 1 equal bands "
                    "(default 0: none)");
  ZelMarshAddThreadsOption(slice, o->Threads);
  ZelMarshAddFastOption(slice, o->Fast);
  ZelMarshAddProgressOption(slice, o->Progress);
  ZelMarshAddMessageOptions(slice);
  slice->callback([o, &status] { status = ZelMarshRunSlice(*o); });
}
