// The stack subcommand: a multi-resolution model, the sum of several MODEL files.
//
//   marsh stack COARSE.model FINE.model [...] -o SUM.model
//
// The models are read whole and checked as every command reads them; the sum holds them as its
// parts, in the order given (its queries that need one set of sources, and `slice`'s default
// box, answer for the last one). The output is a scalar field when every input is one.
#include "ZelMarshStackCommand.h"

#include <CLI/CLI.hpp>
#include <limits>
#include <memory>
#include <vector>

#include "ZelMarshCommands.h"
#include "ZelMarshMessages.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshOutputFile.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionMultiResImp.h"

int ZelMarshRunStack(const ZelMarshStackOptions& o) {
  if (o.Models.empty()) {
    ZelMarshPrintError("stack: at least one MODEL file is needed");
    return ZelMarshExit_Usage;
  }
  // The record counts its parts in a 16-bit field.
  if (o.Models.size() > static_cast<std::size_t>(std::numeric_limits<short>::max())) {
    ZelMarshPrintError("stack: at most 32767 MODEL files can be summed");
    return ZelMarshExit_Usage;
  }
  // Before any reading: the sum must not replace one of its parts, and its place must be
  // writable. On standard output the summary goes to standard error.
  std::string error;
  if (!ZelMarshOutputFile::CheckTarget(o.Output, o.Models, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  const bool toStdout = ZelMarshOutputFile::IsStandardStream(o.Output);
  if (toStdout) ZelMarshMessages::SetSummaryToStandardError(true);
  std::vector<ZelMarshFunctionHolder> parts;
  bool scalar = true;
  for (const std::string& path : o.Models) {
    ZelMarshModelHeader header;
    ZelMarshFunctionHolder f = ZelMarshLoadModel(path, header);
    if (!f) return ZelMarshExit_Failure;
    scalar = scalar && header.ScalarField;
    parts.push_back(std::move(f));
  }
  // The sum takes over the one reference each holder had.
  std::vector<ZelMathMarshFunction*> raw;
  for (ZelMarshFunctionHolder& f : parts) raw.push_back(f.Detach());
  const auto sum =
      ZelMakeRef<ZelMathMarshFunctionMultiResImp>(raw.data(), static_cast<int>(raw.size()));
  long long bytes = 0;
  ZelMarshModelOptions options;
  options.ScalarField = scalar;
  if (!ZelMarshModelFile::Save(*sum, o.Output, error, &bytes, options)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  const int sources = sum->GetNumberOfSources();
  ZelMarshMessages::Say("stacked %d models into %s (%lld bytes; %d sources in the last part)\n",
                        static_cast<int>(raw.size()),
                        toStdout ? "standard output" : o.Output.c_str(), bytes, sources);
  return ZelMarshExit_Ok;
}

void ZelMarshRegisterStackCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<ZelMarshStackOptions>();
  CLI::App* stack = app.add_subcommand(
      "stack",
      "sum MODEL files into one multi-resolution MODEL file (values and derivatives are the "
      "sums of the models', in the order given; info, eval and slice read it)");
  stack->add_option("models", o->Models, "MODEL files, coarsest first")->required();
  stack->add_option("-o,--output", o->Output, "the MODEL file written (- for standard output)")
      ->required();
  ZelMarshAddMessageOptions(stack);
  stack->callback([o, &status] { status = ZelMarshRunStack(*o); });
}
