#include "ZelMathMarshErrors.h"

#include <string>

#include "ZelNuvOutput.h"

// Each report is composed whole and handed to the trace output in one write, so that reports
// from several threads never interleave within a line.

int ZelMathErrorMessg(const char* message, int code, const char* file, int line) {
  if (!message) return code;
  std::string text = "****ERROR: ";
  text += message;
  text += " rc = " + std::to_string(code);
  if (file) text += std::string(" in file :") + file;
  if (line > 0) text += " ( " + std::to_string(line) + ")";
  text += "\n";
  ZelNuvOutput::GetOut() << text;
  return code;
}

int ZelMathErrorPtrNULL(const char* file, int line, int code) {
  if (!file) return code;
  ZelNuvOutput::GetOut() << "*** ERROR : ( " + std::to_string(code) + " ) Ptr null found in " +
                                file + " at line " + std::to_string(line) + "\n";
  return code;
}

void ZelMathWarningPtrNULL(const char* file, int line) {
  std::string text = "*** WARNING : Ptr null found in ";
  if (file) text += file;
  text += " at line " + std::to_string(line) + "\n";
  ZelNuvOutput::GetOut() << text;
}
