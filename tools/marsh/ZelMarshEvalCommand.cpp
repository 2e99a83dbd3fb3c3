// The eval subcommand: a MODEL evaluated at the points of a CSV table, written as a CSV table.
#include "ZelMarshEvalCommand.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ZelMarshArguments.h"
#include "ZelMarshCommands.h"
#include "ZelMarshCsvReader.h"
#include "ZelMarshCsvWriter.h"
#include "ZelMarshEvaluation.h"
#include "ZelMarshFastMode.h"
#include "ZelMarshMessages.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshOutputFile.h"
#include "ZelMarshProgressBar.h"
#include "ZelMarshStartup.h"
#include "ZelMathMarshFunction.h"

namespace {

// What the workers do with each block of values as soon as it is evaluated: a non-finite value
// noted (the output is then dropped), the identity added for --position (x + f(x) for the
// value, the identity's column for a first derivative), and the rows handed to the writer when
// the output is written as the values come.
struct ZelEvalBlocks {
  const double* Points = nullptr;
  double* Values = nullptr;
  int IdentityAxis = -2;  // -2 none, -1 the point (a value), else the axis of a first derivative
  ZelMarshCsvBlockWriter* Writer = nullptr;
  std::atomic<bool> WriteFailed{false};
  std::atomic<bool> HasBad{false};  // set before the writer is aborted for it
  std::mutex BadMutex;
  long long FirstBad = -1;

  void NoteBad(long long index) {
    std::lock_guard<std::mutex> lock(BadMutex);
    if (FirstBad < 0 || index < FirstBad) FirstBad = index;
    HasBad.store(true);
  }
};

bool IsFinite(const double* v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

bool BlockDone(void* context, std::size_t first, std::size_t last) {
  auto& b = *static_cast<ZelEvalBlocks*>(context);
  long long bad = -1;
  for (std::size_t i = first; i < last; ++i) {
    double* v = b.Values + 3 * i;
    // A non-finite value is kept as it came, for the message.
    if (!IsFinite(v)) {
      if (bad < 0) bad = static_cast<long long>(i);
      continue;
    }
    if (b.IdentityAxis == -1) {
      for (int k = 0; k < 3; ++k) v[k] += b.Points[3 * i + k];
    } else if (b.IdentityAxis >= 0) {
      v[b.IdentityAxis] += 1.0;
    }
  }
  if (bad >= 0) {
    // Every point is still evaluated, so that the message counts the non-finite values.
    b.NoteBad(bad);
    if (b.Writer) b.Writer->Abort();
    return false;
  }
  // After a non-finite value nothing is written any more, but the evaluation goes on.
  if (!b.Writer || b.HasBad.load() || b.Writer->Put(first, last) || b.HasBad.load()) return false;
  // A write failed: nothing more to do.
  b.WriteFailed.store(true);
  return true;
}

// The message for the first non-finite value, as the values stand.
std::string NonFiniteText(const ZelMarshPointArrays& points, const double* values,
                          long long index) {
  std::vector<ZelMathVector> v(points.Count);
  for (std::size_t i = 0; i < points.Count; ++i)
    v[i] = ZelMathVector(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
  const double* x = points.Coordinates.get() + 3 * index;
  return ZelMarshNonFiniteText(ZelMathVector(x[0], x[1], x[2]), v, index);
}

// The phases of the command and their seconds, on standard error when ZEL_MARSH_TIMING asks
// for them (see ZelMarshStartup.h): "marsh eval timing: model 0.002 s, read 0.015 s, ...".
class ZelEvalTiming {
 public:
  using Clock = std::chrono::steady_clock;
  ZelEvalTiming() : _On(ZelMarshStartup::TimingRequested()), _Start(Clock::now()), _Last(_Start) {}
  bool IsOn() const { return _On; }
  // The time since the previous mark, as `phase`.
  void Mark(const char* phase) {
    if (!_On) return;
    const Clock::time_point now = Clock::now();
    Add(phase, std::chrono::duration<double>(now - _Last).count());
    _Last = now;
  }
  // A time measured elsewhere (part of the phase marked next).
  void Add(const char* phase, double seconds) {
    if (!_On) return;
    char text[64];
    std::snprintf(text, sizeof text, "%s%s %.4f s", _Text.empty() ? "" : ", ", phase, seconds);
    _Text += text;
  }
  void Report() {
    if (!_On) return;
    Mark("free");
    std::fprintf(stderr, "marsh eval timing: %s; total %.4f s\n", _Text.c_str(),
                 std::chrono::duration<double>(Clock::now() - _Start).count());
  }

 private:
  bool _On;
  Clock::time_point _Start, _Last;
  std::string _Text;
};

int RunEval(const ZelMarshEvalOptions& o, ZelEvalTiming& timing) {
  ZelMarshApplyThreads(o.Threads);
  std::string error;
  ZelMarshDerivative der;
  if (!o.Derivative.empty() && !ZelMarshArguments::ParseDerivative(o.Derivative, der, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  // The output is checked before any work: not one of the inputs, and writable.
  if (!ZelMarshOutputFile::CheckTarget(o.Output, {o.Model, o.Points}, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  if (o.Model == "-" && o.Points == "-") {
    ZelMarshPrintError("the MODEL and the points cannot both come from standard input");
    return ZelMarshExit_Usage;
  }
  ZelMarshModelHeader header;
  ZelMarshFunctionHolder f = ZelMarshLoadModel(o.Model, header);
  if (!f) return ZelMarshExit_Failure;
  // A scalar field prints one value column; it has no deformed position.
  if (header.ScalarField && o.Position) {
    ZelMarshPrintError("--position: " + o.Model +
                       " is a scalar field, which has no position; leave --position out");
    return ZelMarshExit_Usage;
  }
  const ZelMarshFieldKind kind = header.ScalarField ? ZelMarshFieldKind::Scalar
                                 : o.Position       ? ZelMarshFieldKind::Position
                                                    : ZelMarshFieldKind::Displacement;
  if (!ZelMarshCheckDerivative(*f, der, o.Model, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Usage;
  }
  if (o.Fast != 0.0 && !ZelMarshSwitchFastMode(*f, o.Fast, o.Model, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  ZelMarshPointArrays points;
  timing.Mark("model");
  if (!ZelMarshCsvReader::ReadPointArrays(o.Points, points, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  timing.Mark("read");
  const std::size_t n = points.Count;
  // Left uninitialised: the workers write every value, each page first touched by its worker.
  std::unique_ptr<double[]> values(new double[3 * n]);
  const int orders[3] = {der.Dx, der.Dy, der.Dz};
  ZelMarshCsvRows rows;
  rows.Kind = kind;
  rows.Points = points.Coordinates.get();
  rows.Values = values.get();
  rows.Count = n;
  rows.Orders = der.IsValue() ? nullptr : orders;

  // A file that is staged and renamed (or copied) at the end takes the rows as they are
  // evaluated, formatted by the workers and written in order meanwhile; standard output, a
  // device or a pipe gets nothing before every value is known and checked.
  ZelMarshOutputFile::Kind target = ZelMarshOutputFile::Kind::Replace;
  if (!ZelMarshOutputFile::ClassifyTarget(o.Output, target, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  bool streamed =
      target == ZelMarshOutputFile::Kind::Replace || target == ZelMarshOutputFile::Kind::CopyIn;
  const bool toStdout = ZelMarshOutputFile::IsStandardStream(o.Output);
  ZelMarshOutputFile out(o.Output);
  std::unique_ptr<ZelMarshCsvBlockWriter> writer;
  ZelEvalBlocks blocks;
  blocks.Points = points.Coordinates.get();
  blocks.Values = values.get();
  const int total = der.Dx + der.Dy + der.Dz;
  if (o.Position && total == 0) blocks.IdentityAxis = -1;
  if (o.Position && total == 1) blocks.IdentityAxis = der.Dx ? 0 : (der.Dy ? 1 : 2);
  if (streamed) {
    if (!out.Open(error)) {
      ZelMarshPrintError(error);
      return ZelMarshExit_Failure;
    }
    // The target may have become something else since it was classified.
    if (out.GetKind() == ZelMarshOutputFile::Kind::Replace ||
        out.GetKind() == ZelMarshOutputFile::Kind::CopyIn) {
      // Room for 32 blocks a worker ahead of the writing (about 8000 rows, some milliseconds
      // of work): a worker holding the next block that loses its core for a while does not
      // stop the others at once. About 1.5 MB of text a worker at most, reused.
      writer.reset(new ZelMarshCsvBlockWriter(out, rows, kZelMarshEvaluationBlock,
                                              32 * ZelMarshEvaluationThreads(n, o.Threads) + 64));
      if (!writer->Begin(error)) {
        ZelMarshPrintError(error);
        return ZelMarshExit_Failure;
      }
      blocks.Writer = writer.get();
    } else {
      out.Abandon();
      streamed = false;
    }
  }
  ZelMarshEvalResult result;
  {
    ZelMarshProgressScope progress(o.Progress, "eval");
    result = ZelMarshEvaluateArrays(*f, n, points.Coordinates.get(), der, values.get(), o.Threads,
                                    &ZelMarshProgressBar::InterruptFlag(), progress.Context(),
                                    &BlockDone, &blocks);
  }
  timing.Mark(streamed ? "evaluate and write" : "evaluate");
  // A failed evaluation first, then a failed write (which stopped the evaluation), then a
  // non-finite value (every point evaluated then).
  if (result.Code != 0 && (result.FailedIndex >= 0 || !blocks.WriteFailed.load())) {
    const std::string where =
        result.FailedIndex >= 0
            ? o.Points + ":" + std::to_string(points.Lines[result.FailedIndex]) + ": "
            : std::string();
    return ZelMarshEvaluationFailure(result, where);
  }
  if (blocks.WriteFailed.load()) {
    writer->Finish(error);
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  if (blocks.FirstBad >= 0) {
    ZelMarshPrintError(o.Points + ":" + std::to_string(points.Lines[blocks.FirstBad]) + ": " +
                       NonFiniteText(points, values.get(), blocks.FirstBad) +
                       "; no output written");
    return ZelMarshExit_Failure;
  }
  const bool written =
      streamed ? writer->Finish(error)
               : out.Open(error) && ZelMarshCsvWriter::Write(out, rows, error, o.Threads);
  if (written) timing.Mark(streamed ? "finish" : "write");
  // The points (and the table's text), the values and the writer's text are of no more use:
  // they are freed on a thread of their own while the file goes to disk and takes its name
  // (tens of megabytes, whose unmapping would otherwise follow the commit).
  std::thread freeing;
  if (written) {
    auto release = [coordinates = std::move(points.Coordinates), lines = std::move(points.Lines),
                    text = std::move(points.Text), values = std::move(values),
                    writer = std::move(writer)]() mutable {
      writer.reset();
      values.reset();
      lines.reset();
      coordinates.reset();
      text.reset();
    };
    try {
      freeing = std::thread(std::move(release));
    } catch (const std::system_error&) {
      // Freed here by the lambda's end, as they would have been at the return.
    }
  }
  const bool committed = written && out.Commit(error);
  if (freeing.joinable()) freeing.join();
  if (!committed) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  timing.Add("fsync", out.GetSyncSeconds());
  timing.Add("rename", out.GetRenameSeconds());
  timing.Mark("commit");
  if (!ZelMarshMessages::IsQuiet())
    std::fprintf(toStdout ? stderr : stdout, "wrote %s: %zu points, %d thread%s\n",
                 toStdout ? "standard output" : o.Output.c_str(), n, result.Threads,
                 result.Threads > 1 ? "s" : "");
  return ZelMarshExit_Ok;
}

}  // namespace

int ZelMarshRunEval(const ZelMarshEvalOptions& o) {
  ZelEvalTiming timing;
  const int status = RunEval(o, timing);
  // The points, the values and the text buffers are freed by RunEval's return.
  timing.Report();
  return status;
}

void ZelMarshRegisterEvalCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<ZelMarshEvalOptions>();
  CLI::App* eval = app.add_subcommand("eval", "evaluate a MODEL at the points of a CSV table");
  eval->add_option("model", o->Model, "MODEL file")->required();
  eval->add_option("points", o->Points,
                   "CSV table with x,y,z (or a constraint table); - for standard input")
      ->required();
  eval->add_option("-o,--output", o->Output,
                   "CSV file to write (- for standard output): x,y,z,ux,uy,uz (displacement), "
                   "x,y,z,px,py,pz with --position, x,y,z,value for a scalar field; then "
                   "dx,dy,dz with --der")
      ->required();
  eval->footer(ZelMarshCsvReader::kColumnHelp);
  eval->add_option("--der", o->Derivative,
                   "DX,DY,DZ: a partial derivative instead of the value (total order at most 4 "
                   "minus the highest derivative order of the model's constraints)");
  eval->add_flag("--position", o->Position,
                 "the deformed position x + f(x) (its derivative) instead of f");
  ZelMarshAddThreadsOption(eval, o->Threads);
  ZelMarshAddFastOption(eval, o->Fast);
  ZelMarshAddProgressOption(eval, o->Progress);
  ZelMarshAddMessageOptions(eval);
  eval->callback([o, &status] { status = ZelMarshRunEval(*o); });
}
