// The matrix and one-variable-function services of the platform in one include: dense, square
// and packed symmetric matrices with their decompositions, one-variable functions, intervals
// and the diagnostic values the numerical services return.
#pragma once

#include "ZelMathDiagnostic.h"
#include "ZelMathFunctionX.h"
#include "ZelMathMatrix.h"
