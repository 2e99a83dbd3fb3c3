// What the subcommands share: error lines, the progress bar, model loading, the source box and
// the options several of them take.
#include "ZelMarshCommands.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZelMarshArguments.h"
#include "ZelMarshEvaluation.h"
#include "ZelMarshMessages.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshProgressBar.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelMathProgressContext.h"
#include "ZelThreadSettings.h"

// Closes the progress bar before writing, so the message does not land on the bar's line. Standard
// output is flushed first because it is buffered and standard error is not: text printed earlier
// then still appears ahead of the error when both go to the same place.
void ZelMarshPrintError(const std::string& message) {
  ZelMarshProgressBar::Finish();
  std::fflush(stdout);
  std::fprintf(stderr, "marsh: error: %s\n", message.c_str());
}

void ZelMarshStartProgress(ZelMarshProgressMode mode, const char* label) {
  // Auto tests standard error, where the bar is drawn, not standard output; redirecting the output
  // to a file therefore does not hide the bar. Never matches neither condition.
  const bool show = mode == ZelMarshProgressMode::Always ||
                    (mode == ZelMarshProgressMode::Auto && ::isatty(STDERR_FILENO));
  if (show) ZelMarshProgressBar::Show(label);
}

ZelMarshFunctionHolder ZelMarshLoadModel(const std::string& path, ZelMarshModelHeader& header) {
  std::string error;
  ZelMarshFunctionHolder f =
      ZelMarshFunctionHolder::Adopt(ZelMarshModelFile::Load(path, header, error));
  // The reason is printed here, so a caller that gets null has only to return its failure status.
  if (!f) ZelMarshPrintError(error);
  return f;
}

ZelMarshProgressScope::ZelMarshProgressScope(ZelMarshProgressMode mode, const char* label) {
  ZelMarshStartProgress(mode, label);
  // Made in every mode, even when no bar is shown, so Context() can be passed on without looking
  // at the mode.
  m_Context = ZelMarshProgressBar::NewContext();
}

ZelMarshProgressScope::~ZelMarshProgressScope() {
  m_Context->Release();
  // Finish may run twice, since an error printed inside the scope has already called it, and it
  // also runs when no bar was shown.
  ZelMarshProgressBar::Finish();
}

int ZelMarshEvaluationFailure(const ZelMarshEvalResult& result, const std::string& where) {
  // Code 110 counts as an interruption only without a failed index; with an index of 0 or more it
  // is reported below as an ordinary failure with status 1.
  if (result.Code == 110 && result.FailedIndex < 0) {
    ZelMarshPrintError("interrupted; no output written");
    return ZelMarshExit_Interrupted;
  }
  // No separator is added after `where`, so the caller's text must end with its own.
  ZelMarshPrintError(where + ZelMarshLibraryFailure("evaluation", result.Code) +
                     "; no output written");
  return ZelMarshExit_Failure;
}

bool ZelMarshSourceBox(const ZelMathMarshFunction& f, double bounds[6]) {
  auto* imp = ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&f));
  const int n = f.GetNumberOfSources();
  // A partition-of-unity function gives the sources of all its local functions.
  const bool blend = f.IsAKindOf("ZelPUMMarshFunction");
  // Each getter's result is owned here and freed with delete[]. The static_cast relies on the
  // class name test above, so that test must stay in front of it.
  std::unique_ptr<ZelMathPoint[]> points(
      imp ? imp->GetPoints()
          : blend ? static_cast<const ZelMathMarshSolvingFunction&>(f).GetPoints()
                  : f.GetPointSources());
  // Also guards the read of points[0] below; on false, `bounds` is left untouched. The array must
  // hold at least n points, whichever getter supplied it.
  if (!points || n < 1) return false;
  // Starting from the first point avoids artificial limits: (1,5,0) and (3,2,0) give 1,3,2,5,0,0,
  // and a single source gives a box of zero size.
  for (int a = 0; a < 3; ++a) bounds[2 * a] = bounds[2 * a + 1] = points[0][a];
  for (int i = 1; i < n; ++i)
    for (int a = 0; a < 3; ++a) {
      bounds[2 * a] = std::min(bounds[2 * a], points[i][a]);
      bounds[2 * a + 1] = std::max(bounds[2 * a + 1], points[i][a]);
    }
  return true;
}

int ZelMarshSupportedDerivativeOrder(const ZelMathMarshFunction& f) {
  constexpr int kKernelOrders = 4;
  // The blend of a partition of unity differentiates its weights up to order 2.
  if (f.IsAKindOf("ZelPUMMarshFunction")) return 2;
  const auto* imp = ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&f));
  // Constraints of order 1 leave 4 - 1 = 3 orders to ask for. A function that is not a
  // ZelMathMarshFunctionImp is taken to use none and gets all 4.
  return kKernelOrders - (imp ? imp->GetMaxDerivativeOrder() : 0);
}

bool ZelMarshCheckDerivative(const ZelMathMarshFunction& f, const ZelMarshDerivative& der,
                             const std::string& model, std::string& error) {
  // The sum of the three orders is what counts: 2,1,1 is order 4 and is refused when 3 are
  // supported, though no single order exceeds 3.
  const int total = der.Dx + der.Dy + der.Dz;
  const int supported = ZelMarshSupportedDerivativeOrder(f);
  if (total <= supported) return true;
  // Recovers the orders taken by the constraints, so this 4 must stay equal to kKernelOrders. It
  // is used only in the kernel's message.
  const int used = 4 - supported;
  // The kernel text closes the parenthesis itself, before its last clause; the partition-of-unity
  // text leaves it open, and the end of `error` closes it.
  const std::string why =
      f.IsAKindOf("ZelPUMMarshFunction")
          ? "a partition of unity blends derivatives up to order 2"
          : "its kernel's derivatives stop at order 4" +
                (used > 0 ? ", and its derivative constraints use " + std::to_string(used)
                          : std::string()) +
                "); the library would give zeros";
  error = "--der " + std::to_string(der.Dx) + "," + std::to_string(der.Dy) + "," +
          std::to_string(der.Dz) + ": total order " + std::to_string(total) +
          " is more than " + model + " supports (" + std::to_string(supported) + ": " + why +
          (f.IsAKindOf("ZelPUMMarshFunction") ? ")" : "");
  return false;
}

// One NaN or infinite component is enough to select a value; an empty vector gives -1.
long long ZelMarshFirstNonFinite(const std::vector<ZelMathVector>& values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i][0]) || !std::isfinite(values[i][1]) ||
        !std::isfinite(values[i][2]))
      return static_cast<long long>(i);
  return -1;
}

// `index` must be a valid position, normally the result of ZelMarshFirstNonFinite; -1 must not be
// passed.
std::string ZelMarshNonFiniteText(const ZelMathVector& point,
                                  const std::vector<ZelMathVector>& values, long long index) {
  long long count = 0;
  // Counting starts at `index` and includes it, hence the count - 1 below: bad values at 4, 7 and
  // 9 give a count of 3 and "and 2 more values after it".
  for (std::size_t i = static_cast<std::size_t>(index); i < values.size(); ++i)
    if (!std::isfinite(values[i][0]) || !std::isfinite(values[i][1]) ||
        !std::isfinite(values[i][2]))
      ++count;
  // Shortest forms that read back as the same doubles; "nan" without a sign.
  const auto number = [](double x) {
    if (std::isnan(x)) return std::string("nan");
    char text[32];
    // to_chars writes no terminating zero, so the string is built from r.ptr. The shortest form of
    // a double takes at most 24 characters and fits.
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, x);
    return std::string(text, r.ptr);
  };
  const ZelMathVector& v = values[static_cast<std::size_t>(index)];
  std::string text = "the value at (" + number(point[0]) + ", " + number(point[1]) + ", " +
                     number(point[2]) + ") is not finite (" + number(v[0]) + ", " +
                     number(v[1]) + ", " + number(v[2]) + ")";
  if (count > 1) text += ", and " + std::to_string(count - 1) + " more values after it";
  return text;
}

// `format` must consume exactly one double; a result longer than 63 characters is cut.
std::string ZelMarshFormat(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool ZelMarshEndsWith(const std::string& text, const std::string& suffix) {
  // Keeps the unsigned subtraction below from wrapping. An empty suffix matches any text.
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = text[text.size() - suffix.size() + i];
    // Only the text is lowered, so a suffix with capitals would never match. The cast is needed
    // because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) return false;
  }
  return true;
}

namespace {

// The keys must match the IsMember list of --progress, since at() throws for a name that is not
// here.
const std::map<std::string, ZelMarshProgressMode> kProgressModes = {
    {"auto", ZelMarshProgressMode::Auto},
    {"always", ZelMarshProgressMode::Always},
    {"never", ZelMarshProgressMode::Never}};

}  // namespace

// The callbacks act on the message settings directly during parsing, so the commands' option
// structs carry no field for them.
void ZelMarshAddMessageOptions(CLI::App* command) {
  command->add_flag_function(
      "--verbose", [](std::int64_t) { ZelMarshMessages::SetVerbose(true); },
      "show the library's trace lines on standard error");
  command->add_flag_function(
      "--quiet", [](std::int64_t) { ZelMarshMessages::SetQuiet(true); },
      "print nothing but errors");
}

void ZelMarshApplyThreads(int threads) {
  // Zero and negative counts leave the current setting alone.
  if (threads > 0) ZelSetNumberOfThreads(threads);
}

// --progress MODE; the text is turned into `mode` when the command runs.
void ZelMarshAddProgressOption(CLI::App* command, ZelMarshProgressMode& mode) {
  // The callback keeps a reference to `mode`, which must outlive the parsing. default_str only
  // changes the help text; without the option, `mode` keeps the value its owner gave it.
  command
      ->add_option_function<std::string>(
          "--progress", [&mode](const std::string& text) { mode = kProgressModes.at(text); },
          "progress bar on standard error: auto (on a terminal), always or never")
      ->type_name("MODE")
      ->default_str("auto")
      ->check(CLI::IsMember({"auto", "always", "never"}));
}

void ZelMarshAddThreadsOption(CLI::App* command, int& threads) {
  // The range includes both ends, so 0 passes, while -1 or 1025 is refused during parsing, before
  // ZelMarshApplyThreads sees it.
  command
      ->add_option("--threads", threads,
                   "threads of the whole computation, the library's included (0: "
                   "ZEL_NUM_THREADS if set, else one per core)")
      ->type_name("N")
      ->check(CLI::Range(0, 1024));
}

void ZelMarshAddFastOption(CLI::App* command, double& tolerance) {
  // Without the option `tolerance` keeps its initial value; the option structs start it at 0,
  // which leaves fast mode off.
  command
      ->add_option("--fast", tolerance,
                   "fast (multipole) evaluation of the value with this error tolerance, in the "
                   "values' units")
      ->type_name("TOL");
}
