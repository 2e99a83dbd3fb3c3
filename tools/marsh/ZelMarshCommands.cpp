// What the subcommands share: error lines, the progress bar, model loading, the source box and
// the options several of them take.
#include "ZelMarshCommands.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "ZelMarshModelFile.h"
#include "ZelMarshParallelEvaluator.h"
#include "ZelMarshProgressBar.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelMathProgressContext.h"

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

void ZelMarshFunctionRelease::operator()(ZelMathMarshFunction* f) const {
  if (f) f->Release();
}

ZelMarshFunctionHolder ZelMarshLoadModel(const std::string& path, ZelMarshModelHeader& header) {
  std::string error;
  ZelMarshFunctionHolder f(ZelMarshModelFile::Load(path, header, error));
  if (!f) ZelMarshPrintError(error);
  return f;
}

ZelMarshProgressScope::ZelMarshProgressScope(ZelMarshProgressMode mode, const char* label) {
  ZelMarshStartProgress(mode, label);
  m_Context = ZelMarshProgressBar::NewContext();
}

ZelMarshProgressScope::~ZelMarshProgressScope() {
  m_Context->Release();
  ZelMarshProgressBar::Finish();
}

int ZelMarshEvaluationFailure(const ZelMarshEvalResult& result, const std::string& where) {
  if (result.Code == 110 && result.FailedIndex < 0) {
    ZelMarshPrintError("interrupted; no output written");
    return ZelMarshExit_Interrupted;
  }
  ZelMarshPrintError(where + "evaluation failed (code " + std::to_string(result.Code) + ")");
  return ZelMarshExit_Failure;
}

bool ZelMarshSourceBox(const ZelMathMarshFunction& f, double bounds[6]) {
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

std::string ZelMarshFormat(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool ZelMarshEndsWith(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = text[text.size() - suffix.size() + i];
    if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) return false;
  }
  return true;
}

namespace {

const std::map<std::string, ZelMarshProgressMode> kProgressModes = {
    {"auto", ZelMarshProgressMode::Auto},
    {"always", ZelMarshProgressMode::Always},
    {"never", ZelMarshProgressMode::Never}};

}  // namespace

// --progress MODE; the text is turned into `mode` when the command runs.
void ZelMarshAddProgressOption(CLI::App* command, ZelMarshProgressMode& mode) {
  command
      ->add_option_function<std::string>(
          "--progress", [&mode](const std::string& text) { mode = kProgressModes.at(text); },
          "progress bar on standard error: auto (on a terminal), always or never")
      ->type_name("MODE")
      ->check(CLI::IsMember({"auto", "always", "never"}));
}

void ZelMarshAddThreadsOption(CLI::App* command, int& threads) {
  command->add_option("--threads", threads, "worker threads (0: ZEL_NUM_THREADS if set, else every core)")
      ->type_name("N")
      ->check(CLI::Range(0, 1024));
}

void ZelMarshAddFastOption(CLI::App* command, double& tolerance) {
  command
      ->add_option("--fast", tolerance,
                   "fast (multipole) evaluation of the value with this error tolerance, in the "
                   "values' units")
      ->type_name("TOL");
}
