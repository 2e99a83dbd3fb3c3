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
  int Smoothness = 2;              // k
  double Radius = 1.0;             // support radius of a compact kernel, normalised units
  double CoreParameter = 2.0;      // a of the asymptotic kernel
  double Confusion = 1e-5;
  std::string FreezeScale;  // "CX,CY,CZ,S" or empty
  double MaxDimScale = 1.0;
  double MultiQuad = 0.0;
  double Smoothing = 0.0;  // smoothing of the value constraints, the constraints' units
  // Partition of unity: forced with Pum, else taken when the constraints exceed what one
  // system of the solver holds; at most MaxPerBox points per box, neighbours overlapping by
  // Overlap, the local fits on Threads workers (0: every core).
  bool Pum = false;
  double MaxPerBox = 1000.0;
  double Overlap = 0.2;
  int Threads = 0;
  bool Mute = false;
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
  std::string Output;  // .png picture or .vtk grid
  std::string Plane;   // "z=0"; empty: through the box centre (PNG), the whole box (VTK)
  std::string Box;     // "XLO,XHI,YLO,YHI,ZLO,ZHI"; empty: around the sources
  std::string Resolution = "512";
  std::string Component = "length";
  std::string Derivative;
  std::string Range;  // "LO,HI" of the colour map; empty: the values' range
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
struct ZelMarshFunctionRelease {
  void operator()(ZelMathMarshFunction* f) const;
};
using ZelMarshFunctionHolder = std::unique_ptr<ZelMathMarshFunction, ZelMarshFunctionRelease>;

// Reads a MODEL file; null after printing the reason when it cannot be read.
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

// printf-style formatting of one number.
std::string ZelMarshFormat(const char* format, double value);

// Whether `text` ends with `suffix` (lower case), ignoring the case of `text`.
bool ZelMarshEndsWith(const std::string& text, const std::string& suffix);

// Options several subcommands take.
void ZelMarshAddProgressOption(CLI::App* command, ZelMarshProgressMode& mode);
void ZelMarshAddThreadsOption(CLI::App* command, int& threads);
void ZelMarshAddFastOption(CLI::App* command, double& tolerance);
