// The eval subcommand: a MODEL evaluated at the points of a CSV table, written as a CSV table.
#include "ZelMarshEvalCommand.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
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
#include "ZelMathMarshFunction.h"

namespace {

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

}  // namespace

int ZelMarshRunEval(const ZelMarshEvalOptions& o) {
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
  std::vector<ZelMarshPointRow> rows;
  if (!ZelMarshCsvReader::ReadPoints(o.Points, rows, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  std::vector<ZelMathVector> points(rows.size()), values;
  for (std::size_t i = 0; i < rows.size(); ++i) points[i] = rows[i].Point;
  ZelMarshEvalResult result;
  {
    ZelMarshProgressScope progress(o.Progress, "eval");
    result = ZelMarshEvaluate(*f, points, der, values, o.Threads,
                              &ZelMarshProgressBar::InterruptFlag(), progress.Context());
  }
  if (result.Code != 0) {
    const std::string where =
        result.FailedIndex >= 0
            ? o.Points + ":" + std::to_string(rows[result.FailedIndex].Line) + ": "
            : std::string();
    return ZelMarshEvaluationFailure(result, where);
  }
  const long long bad = ZelMarshFirstNonFinite(values);
  if (bad >= 0) {
    ZelMarshPrintError(o.Points + ":" + std::to_string(rows[bad].Line) + ": " +
                       ZelMarshNonFiniteText(points[bad], values, bad) + "; no output written");
    return ZelMarshExit_Failure;
  }
  if (o.Position) AddIdentity(der, points, values);
  // Formatted in parallel chunks; "-" is standard output, written once every value is known.
  const int orders[3] = {der.Dx, der.Dy, der.Dz};
  const bool toStdout = ZelMarshOutputFile::IsStandardStream(o.Output);
  ZelMarshOutputFile out(o.Output);
  if (!out.Open(error) ||
      !ZelMarshCsvWriter::Write(out, kind, points, values, der.IsValue() ? nullptr : orders,
                                error, o.Threads) ||
      !out.Commit(error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  if (!ZelMarshMessages::IsQuiet())
    std::fprintf(toStdout ? stderr : stdout, "wrote %s: %zu points, %d thread%s\n",
                 toStdout ? "standard output" : o.Output.c_str(), points.size(), result.Threads,
                 result.Threads > 1 ? "s" : "");
  return ZelMarshExit_Ok;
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
  eval->add_option("--der", o->Derivative, "DX,DY,DZ: a partial derivative instead of the value (total order at most 4 minus the highest derivative order of the model's constraints)");
  eval->add_flag("--position", o->Position,
                 "the deformed position x + f(x) (its derivative) instead of f");
  ZelMarshAddThreadsOption(eval, o->Threads);
  ZelMarshAddFastOption(eval, o->Fast);
  ZelMarshAddProgressOption(eval, o->Progress);
  ZelMarshAddMessageOptions(eval);
  eval->callback([o, &status] { status = ZelMarshRunEval(*o); });
}
