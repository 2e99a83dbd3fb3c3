// Return codes and the report helpers of the library.
//
// Every operation returns 0 on success and one of the codes below on failure, and reports the
// failure on the trace output (ZelNuvOutput::GetOut()) through one of the three helpers.
#pragma once

#include "ZelMathMarshExport.h"

enum ZelMathMarshReturnCode : int {
  ZelMathMarsh_OK = 0,
  ZelMathMarsh_Failure = 1,            // bad or missing stream header, missing data or argument,
                                       // operation forbidden in the current state
  ZelMathMarsh_BadArgument = 2,        // too many derivatives requested, bad number or radius
  ZelMathMarsh_NotReady = 3,           // object not ready
  ZelMathMarsh_NotImplemented = 33,    // not implemented or incompatible with the current mode
  ZelMathMarsh_Interrupted = 110,      // interrupted through the progress context
  ZelMathMarsh_SolverKO = 200,         // a fit failed (" Solver Is KO"): the system could not
                                       // be solved, or the fit misses its constraints also after
                                       // the fallback ("Constraints not met by the fit"), or the
                                       // kernel is not positive definite on the constraints
  ZelMathMarsh_InternalFailure = 666,  // missing object, failed allocation, invalid parameter
  ZelMathMarsh_MeshNotImplemented = 777,
  ZelMathMarsh_CoefForbidden = -1      // coefficient extraction forbidden in the current mode
};

// Writes "****ERROR: <message> rc = <code>[ in file :<file>][ ( <line>)]\n" and returns the code.
// A null message writes nothing. The file part is left out for a null file, the line part for a
// line of 0 or less.
ZELMATHMARSH_API int ZelMathErrorMessg(const char* message, int code, const char* file, int line);

// Writes "*** ERROR : ( <code> ) Ptr null found in <file> at line <line>\n" and returns the
// code; a null file writes nothing. Reports a missing object or buffer.
ZELMATHMARSH_API int ZelMathErrorPtrNULL(const char* file, int line, int code);

// Always writes "*** WARNING : Ptr null found in [<file>] at line <line>\n". Used where the
// library goes on after noticing a missing or unreadable item.
ZELMATHMARSH_API void ZelMathWarningPtrNULL(const char* file, int line);
