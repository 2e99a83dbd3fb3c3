// The subcommands of `marsh` and what they share. Each subcommand lives in its own file,
// ZelMarsh<Name>Command.cpp, with a header declaring its registration function
//
//   void ZelMarshRegister<Name>Command(CLI::App& app, int& status);
//
// which adds the subcommand, its options and a callback that runs it and stores its exit status
// in `status`; ZelMarshMain.cpp calls each registration function once. Each subcommand takes its parsed options, does its work, prints what it did
// on standard output and its errors on standard error (one line, naming the file and line where
// there is one), and returns the process's exit status.
//
// Outputs are written whole or not at all (ZelMarshOutputFile): a failed or interrupted command
// leaves no output file behind and never replaces an existing one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ZelRefPtr.h"

namespace CLI {
class App;
}
class ZelMathMarshFunction;
class ZelMathProgressContext;
struct ZelMarshEvalResult;
struct ZelMarshModelHeader;

// Exit statuses of the tool.
enum ZelMarshExitStatus : int {
  ZelMarshExit_Ok = 0,
  ZelMarshExit_Failure = 1,       // bad input, failed fit or evaluation, unwritable output
  ZelMarshExit_Usage = 2,         // malformed command line
  ZelMarshExit_Interrupted = 130  // stopped by Ctrl-C
};

// How the progress bar is shown: only on a terminal (Auto), always, or never.
enum class ZelMarshProgressMode { Auto, Always, Never };

struct ZelMarshFitOptions {
  std::string Constraints;
  std::string Output;
  int Order = 2;
  bool OrderGiven = false;
  std::string Kernel = "builtin";  // builtin, wu, wendland, asymptotic
  int KernelParameter = 3;         // l for Wu, the space dimension d for Wendland
  int KernelK = 2;                 // k of a Wu or Wendland kernel
  // Lengths in the units of the table (world units); the tool converts them to the solver's
  // normalised units (divided by the radius of the constraint cloud). Not given: the radius of
  // the cloud for the support, 1e-5 of it for the confusion distance.
  double Radius = 0.0;
  double CoreParameter = 2.0;  // a of the asymptotic kernel (no unit)
  double Confusion = 0.0;
  std::string FreezeScale;  // "CX,CY,CZ,S" or empty
  double MaxDimScale = 1.0;
  double MultiQuad = 0.0;
  double Smoothing = 0.0;  // smoothing of the value constraints, the constraints' units
  // The largest constraint error a written fit may have, in the table's units (0: 1e-6 of the
  // constraints' scale, see ZelMarshFitCommand.cpp).
  double Tolerance = 0.0;
  // Bytes one system may take (0: half the memory the system reports available).
  double Memory = 0.0;
  // Partition of unity: forced with Pum, refused with Single, else taken when one system would
  // need more memory than the tool allows itself; at most MaxPerBox points per box, neighbours
  // overlapping by Overlap, the local fits on Threads workers (0: every core).
  bool Pum = false;
  bool Single = false;
  double MaxPerBox = 1000.0;
  double Overlap = 0.2;
  int Threads = 0;
  // Which options were given on the command line (by their long names without "--").
  std::vector<std::string> Given;
  bool WasGiven(const std::string& name) const {
    for (const std::string& g : Given)
      if (g == name) return true;
    return false;
  }
  ZelMarshProgressMode Progress = ZelMarshProgressMode::Auto;
};

struct ZelMarshEvalOptions {
  std::string Model;
  std::string Points;
  std::string Output;
  std::string Derivative;  // "DX,DY,DZ" or empty for the value
  bool Position = false;   // the deformation x + f(x) (and its derivative) instead of f
  int Threads = 0;         // 0: every core
  double Fast = 0.0;       // > 0: fast mode with this tolerance (the values' units)
  ZelMarshProgressMode Progress = ZelMarshProgressMode::Auto;
};

struct ZelMarshSliceOptions {
  std::string Model;
  std::string Output;  // .png picture, .vtk or .vti grid
  std::string Plane;   // "z=0"; empty: through the box centre (PNG), the whole box (VTK)
  std::string Box;     // "XLO,XHI,YLO,YHI,ZLO,ZHI"; empty: around the sources
  std::string Resolution = "512";
  std::string Component = "length";
  std::string Derivative;
  std::string Range;  // "LO,HI" of the colour map; empty: the values' range
  int IsoLines = 0;   // iso-lines of a .png picture (0: none)
  std::string Format;  // png, vti or vtk; empty: from the output's extension (png for "-")
  int Threads = 0;
  double Fast = 0.0;  // > 0: fast mode with this tolerance (the values' units)
  ZelMarshProgressMode Progress = ZelMarshProgressMode::Auto;
};

struct ZelMarshInfoOptions {
  std::string Model;
};

int ZelMarshRunFit(const ZelMarshFitOptions& options);
int ZelMarshRunEval(const ZelMarshEvalOptions& options);
int ZelMarshRunSlice(const ZelMarshSliceOptions& options);
int ZelMarshRunInfo(const ZelMarshInfoOptions& options);
// Runs the fitting demo and writes marsh-demo.model and marsh-demo.png into `directory`.
int ZelMarshRunDemo(const std::string& directory);

// ---- Shared by the commands ----------------------------------------------------------------------

void ZelMarshPrintError(const std::string& message);
// Shows the progress bar labelled `label` when the mode asks for it.
void ZelMarshStartProgress(ZelMarshProgressMode mode, const char* label);

// A function with one reference, released at the end of the scope.
using ZelMarshFunctionHolder = ZelRefPtr<ZelMathMarshFunction>;

// Reads a MODEL file; null after printing the reason when it cannot be read. The holder takes
// over the reader's new function (no AddRef).
ZelMarshFunctionHolder ZelMarshLoadModel(const std::string& path, ZelMarshModelHeader& header);

// A progress context with one reference for the length of a scope, the bar shown as `mode`
// asks; the bar is closed at the end of the scope.
class ZelMarshProgressScope {
 public:
  ZelMarshProgressScope(ZelMarshProgressMode mode, const char* label);
  ~ZelMarshProgressScope();
  ZelMarshProgressScope(const ZelMarshProgressScope&) = delete;
  ZelMarshProgressScope& operator=(const ZelMarshProgressScope&) = delete;
  ZelMathProgressContext* Context() const { return m_Context; }

 private:
  ZelMathProgressContext* m_Context = nullptr;
};

// Reports a failed evaluation; `where` names the point. Returns the exit status.
int ZelMarshEvaluationFailure(const ZelMarshEvalResult& result, const std::string& where);

// The bounding box (xlo, xhi, ylo, yhi, zlo, zhi) of the function's sources in world
// coordinates; false when the function does not give them.
bool ZelMarshSourceBox(const ZelMathMarshFunction& f, double bounds[6]);

// The radial terms of a model take kernel derivatives up to total order 4 (their own
// derivative order, from the constraint they came from, plus the one asked for); beyond, the
// library gives zeros. False, with `error` naming the option and the reason, when `der` asks
// more than `f` supports.
struct ZelMarshDerivative;
bool ZelMarshCheckDerivative(const ZelMathMarshFunction& f, const ZelMarshDerivative& der,
                             const std::string& model, std::string& error);
int ZelMarshSupportedDerivativeOrder(const ZelMathMarshFunction& f);

// The index of the first value with a non-finite component, or -1.
class ZelMathVector;
long long ZelMarshFirstNonFinite(const std::vector<ZelMathVector>& values);
// "the value at (x, y, z) is not finite (nan, 1, 2)".
std::string ZelMarshNonFiniteText(const ZelMathVector& point,
                                  const std::vector<ZelMathVector>& values, long long index);

// printf-style formatting of one number.
std::string ZelMarshFormat(const char* format, double value);

// Whether `text` ends with `suffix` (lower case), ignoring the case of `text`.
bool ZelMarshEndsWith(const std::string& text, const std::string& suffix);

// Options several subcommands take. Every subcommand takes the message options: --verbose (the
// library's trace lines on standard error) and --quiet (errors only).
void ZelMarshAddMessageOptions(CLI::App* command);
void ZelMarshAddProgressOption(CLI::App* command, ZelMarshProgressMode& mode);
void ZelMarshAddThreadsOption(CLI::App* command, int& threads);
// --threads N > 0 becomes the library-wide thread count (ZelThreadSettings.h), which every
// parallel part of the library reads (the dense factorization, the partition-of-unity fit, the
// evaluation); 0 keeps ZEL_NUM_THREADS or one per core.
void ZelMarshApplyThreads(int threads);
void ZelMarshAddFastOption(CLI::App* command, double& tolerance);
