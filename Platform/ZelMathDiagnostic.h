// Result of the numerical services of the platform (matrices, one-variable functions and the
// root finders written against them). 0 is success; every other value names one failure.
#pragma once

enum ZelMathDiagnostic : int {
  ZelMathDiagnostic_OK = 0,             // done
  ZelMathDiagnostic_NullArgument = 1,   // a required pointer or function is missing
  ZelMathDiagnostic_SizeMismatch = 2,   // operand shapes do not agree, or an output matrix
                                        // cannot take the shape of the result (a square type)
  ZelMathDiagnostic_Singular = 3,       // the matrix is not invertible
  ZelMathDiagnostic_BadInterval = 4,    // interval given high below low, or no sign change
  ZelMathDiagnostic_NotFinite = 5,      // an input coefficient is infinite or NaN
  ZelMathDiagnostic_BadOption = 6,      // an option value outside the documented ones
  ZelMathDiagnostic_NoConvergence = 7,  // an iteration ended without meeting its accuracy
  ZelMathDiagnostic_NoMemory = 8,       // working storage could not be allocated
};
