/*
 * Fatal stops share one helper that prints and aborts, while ZelError keeps its what() text ready:
 * SetPlace rebuilds it, and Throw records the place before raising.
 */
#include "ZelSystem.h"

#include <cstdio>
#include <cstdlib>

#include "ZelMathLists.h"
#include "ZelNuvOutput.h"

const char* ZelGetEnv(const char* name) { return name ? std::getenv(name) : nullptr; }

namespace {
[[noreturn]] void Stop(const char* prefix, const char* message) {
  // abort need not flush stdio buffers, so pending output is pushed out first.
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s\n", prefix, message ? message : "");
  std::fflush(stderr);
  std::abort();
}
}  // namespace

void ZelFatalError(const char* message) { Stop("ZelFatalError: ", message); }

void ZelSysLogAbend(const char* message) { Stop("ZelSysLogAbend: ", message); }

void ZelNuvnull(const char* where) {
  std::string text = "unexpected null pointer";
  if (where) text += std::string(" in ") + where;
  Stop("ZelNuvnull: ", text.c_str());
}

void ZelListIndexFailure() { ZelFatalError("AssertionFailed:iPos > 0 && iPos <= _Size"); }

ZelError::ZelError(unsigned int code, const char* kind) : _Code(code), _Kind(kind ? kind : "") {
  // Builds the text without a place: code 5 with the default kind reads "ZelError code 5".
  SetPlace(nullptr, 0);
}

void ZelError::SetPlace(const char* file, int line) {
  _File = file ? file : "";
  _Line = line;
  _Text = _Kind + " code " + std::to_string(_Code);
  if (!_File.empty()) _Text += " raised in " + _File + " at line " + std::to_string(_Line);
}

void ZelError::Flush() const { ZelNuvOutput::GetOut() << "*** " << _Text << "\n"; }

void ZelError::Throw(ZelError& error, const char* file, int line) {
  error.SetPlace(file, line);
  // A plain throw here would copy only the ZelError part; the virtual Raise throws the derived
  // type.
  error.Raise();
}
