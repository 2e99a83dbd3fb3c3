// Roots of a real function of one variable on an interval.
//
// Results are ZelMathDiagnostic values: 0 root found, 1 no function given, 4 bad interval (or,
// for the bisection, no sign change), 7 no convergence.
//
// Relative tolerances come from the default tolerance (ZelGetDefaultTolerance): its relative
// epsilon bounds interval widths, its value epsilon compares function values.
#pragma once

#include "ZelMathDiagnostic.h"
#include "ZelMathFunctionX.h"
#include "ZelMathMarshExport.h"

class ZELMATHMARSH_API ZelMathSolveUtilities {
 public:
  // Safeguarded Newton iteration for a root of F in [lo, hi].
  //
  // Flo and Fhi are F's values at lo and hi; root holds the starting point on entry and the
  // root on return; accuracy is the bound on |F| that counts as a root. Each pass takes a
  // secant step while the bracket allows it, else the Newton step of the previous pass; a
  // candidate that leaves the bracket's inner 96 %, or that keeps jumping from one side of it to
  // the other, is replaced by the midpoint and the search switches to bisection mode. At most 42
  // passes. derivativeFlag is handed to the bisection of the first pass (see SolveDichotomy).
  //
  // 0 when a point with |F| <= accuracy was reached (or F vanishes at an end, which is then
  // the root, without any evaluation); 1 for a null F and 4 for lo > hi, root unchanged; 7 when
  // no pass met the accuracy (root is then the best point of the bisection mode, or the last
  // point). An evaluation of F that fails ends the search like the last pass.
  static ZelMathDiagnostic SolveNewton(const ZelMathFunctionX* F, const ZelMathInterval& interval,
                                       double Flo, double Fhi, const int& derivativeFlag,
                                       double& root, double accuracy);

 protected:
  // Bisection of [a, b], which should bracket a sign change of fa and fb; a, b, fa and fb are
  // narrowed in place. The function bisected is F's value when derivativeFlag is 0, else F's
  // first derivative. Stops when a midpoint gives exactly 0, after mostSteps steps (at least
  // one), or when b - a falls below the interval's relative tolerance. root receives the last
  // midpoint; the result is 0 only when F vanished there exactly, else 7; 4 when fa fb > 0
  // (root = the midpoint, nothing narrowed). A null F is a fatal stop (ZelNuvnull).
  static ZelMathDiagnostic SolveDichotomy(const ZelMathFunctionX* F, double& a, double& b,
                                          double& fa, double& fb, const int& derivativeFlag,
                                          double& root, int mostSteps);
};
