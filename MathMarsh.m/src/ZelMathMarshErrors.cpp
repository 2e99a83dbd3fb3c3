#include "ZelMathMarshErrors.h"

#include "ZelNuvOutput.h"

int ZelMathErrorMessg(const char* message, int code, const char* file, int line) {
  if (!message) return code;
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  out << "****ERROR: " << message << " rc = " << code;
  if (file) out << " in file :" << file;
  if (line > 0) out << " ( " << line << ")";
  out << "\n";
  return code;
}

int ZelMathErrorPtrNULL(const char* file, int line, int code) {
  if (!file) return code;
  ZelNuvOutput::GetOut() << "*** ERROR : ( " << code << " ) Ptr null found in " << file
                         << " at line " << line << "\n";
  return code;
}

void ZelMathWarningPtrNULL(const char* file, int line) {
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  out << "*** WARNING : Ptr null found in ";
  if (file) out << file;
  out << " at line " << line << "\n";
}
