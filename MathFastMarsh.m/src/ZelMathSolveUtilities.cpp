// Safeguarded Newton iteration and bisection.
//
// SolveNewton keeps a bracket [lo, hi] with the values of F at both ends. Each pass picks a
// candidate (the secant of the bracket when allowed, else the point the previous pass left:
// its Newton step, or the same point when the step left the bracket or the derivative was too
// small), guards it (margins at 2 % of the bracket, an oscillation watch in the later passes),
// evaluates F and its derivative there, keeps the best points, tests convergence, then narrows
// the bracket and prepares the next Newton step. The first pass instead narrows a bracket with a
// sign change by three bisection steps.
#include "ZelMathSolveUtilities.h"

#include <cmath>

#include "ZelMathTolerance.h"
#include "ZelSystem.h"

namespace {

constexpr int kMaxPasses = 42;
constexpr int kOscillationWatchPass = 21;
constexpr int kFirstPassBisectionSteps = 3;

double IntervalEpsilon() {
  return ZelGetDefaultTolerance().GetRelativeEpsilon();
}
double ValueEpsilon() {
  return ZelGetDefaultTolerance().GetValueEpsilon();
}

// The secant is usable when the end values differ enough and do not share a sign.
bool SecantAllowed(double flo, double fhi) {
  return !(std::fabs(flo - fhi) < (std::fabs(flo) + 1.0) * ValueEpsilon() || flo * fhi > 0.0);
}

// A point and the squared value of F there.
struct Scored {
  bool Set = false;
  double X = 0.0;
  double F2 = 0.0;
  void Take(double x, double f2) {
    Set = true;
    X = x;
    F2 = f2;
  }
};

}  // namespace

ZelMathDiagnostic ZelMathSolveUtilities::SolveDichotomy(const ZelMathFunctionX* F, double& a,
                                                        double& b, double& fa, double& fb,
                                                        const int& derivativeFlag, double& root,
                                                        int mostSteps) {
  // Guard: a function to solve.
  if (!F) ZelNuvnull("ZelMathSolveUtilities::SolveDichotomy");
  // Midpoint; a bracket without a sign change is refused.
  root = (a + b) / 2.0;
  if (fa * fb > 0.0) return ZelMathDiagnostic_BadInterval;
  // Tolerance on the interval.
  const double tol = (std::fabs(a) + 1.0 + std::fabs(b)) * IntervalEpsilon();
  // Bisection on the value or on the derivative.
  const int option =
      derivativeFlag == 0 ? ZelMathFunctionX_Value : ZelMathFunctionX_FirstDerivative;
  int steps = 0;
  double m = root;
  double f = 0.0;
  for (;;) {
    ++steps;
    m = (a + b) / 2.0;
    double value = 0.0;
    const ZelMathDiagnostic rc = option == ZelMathFunctionX_Value
                                     ? F->Evaluate(m, option, &value, nullptr, nullptr)
                                     : F->Evaluate(m, option, nullptr, &value, nullptr);
    if (rc != ZelMathDiagnostic_OK) {
      // Nothing known at m: stop without a root.
      root = m;
      return ZelMathDiagnostic_NoConvergence;
    }
    f = value;
    if (f * fa >= 0.0) {
      a = m;
      fa = f;
    } else {
      b = m;
      fb = f;
    }
    if (f == 0.0 || steps >= mostSteps || (b - a) * (b - a) < tol * tol) break;
  }
  // The last midpoint.
  root = m;
  return f == 0.0 ? ZelMathDiagnostic_OK : ZelMathDiagnostic_NoConvergence;
}

ZelMathDiagnostic ZelMathSolveUtilities::SolveNewton(const ZelMathFunctionX* F,
                                                     const ZelMathInterval& interval, double Flo,
                                                     double Fhi, const int& derivativeFlag,
                                                     double& root, double accuracy) {
  // Set-up 1.
  if (!F) return ZelMathDiagnostic_NullArgument;
  double lo = interval.GetLow();
  double hi = interval.GetHigh();
  if (lo > hi) return ZelMathDiagnostic_BadInterval;
  double flo = Flo;
  double fhi = Fhi;
  // Start from the given guess.
  double x = root;
  const double tolX = (hi - lo + 1.0) * IntervalEpsilon();
  // The secant is tried when the end values allow it.
  bool secantAllowed = SecantAllowed(flo, fhi);
  bool secantOn = secantAllowed;
  // An end that is already a root.
  if (flo == 0.0) {
    root = lo;
    return ZelMathDiagnostic_OK;
  }
  if (fhi == 0.0) {
    root = hi;
    return ZelMathDiagnostic_OK;
  }

  bool firstPass = true;
  bool bisectionMode = false;
  int side = 0;
  Scored best;           // the best point within the accuracy
  Scored bisectionBest;  // the best point since the bisection mode began
  double prevF2 = 0.0;
  bool prevOk = false;
  bool prevSmallDerivative = false;
  bool lastOk = false;

  for (int k = 0; k < kMaxPasses;) {
    const double m1 = 0.98 * lo + 0.02 * hi;
    const double m2 = 0.02 * lo + 0.98 * hi;
    const double lowMargin = m1 < m2 ? m1 : m2;
    const double highMargin = m1 < m2 ? m2 : m1;
    const double passStart = x;
    bool rejected = false;
    // Secant candidate.
    if (secantOn) {
      side = 0;
      x = (lo * fhi - hi * flo) / (fhi - flo);
      if (k > 0 && !prevSmallDerivative && (x < lowMargin || x > highMargin)) rejected = true;
    }
    // Oscillation watch: a candidate that keeps jumping across the bracket is given up.
    if (k >= kOscillationWatchPass && !secantOn) {
      const int s = x < lowMargin ? -1 : (x > highMargin ? 1 : side);
      if (side * s < 0) {
        side = s - side;
        if (side >= 4 || side <= -4) {
          side = 0;
          rejected = true;
        }
      } else {
        side = s;
      }
    }
    // A rejected step falls back to bisection.
    if (rejected) {
      x = (lo + hi) / 2.0;
      bisectionMode = true;
    }
    // The best bisection point so far, once bisection has started.
    if (bisectionMode && !bisectionBest.Set && k >= 1) bisectionBest.Take(passStart, prevF2);
    // Value and derivative at the new point.
    double f = 0.0;
    double df = 0.0;
    if (F->Evaluate(x, ZelMathFunctionX_ValueAndFirst, &f, &df, nullptr) != ZelMathDiagnostic_OK) {
      lastOk = false;
      break;
    }
    const bool ok = std::fabs(f) <= accuracy;
    const double f2 = f * f;
    lastOk = ok;
    // Keep the best point.
    if (ok && (!best.Set || f2 < best.F2)) best.Take(x, f2);
    if (bisectionMode && (!bisectionBest.Set || f2 < bisectionBest.F2)) bisectionBest.Take(x, f2);
    // Convergence.
    if (f2 == 0.0 || (ok && prevOk) || (k > 0 && ok && f2 >= prevF2) || hi - lo < tolX) {
      root = x;
      return ZelMathDiagnostic_OK;
    }
    bool smallDerivative = false;
    if (firstPass) {
      // The first pass: without a sign change nothing more happens and the pass does not
      // count; with one, three bisection steps narrow the bracket and the count starts again.
      firstPass = false;
      if (flo * fhi > 0.0) continue;
      SolveDichotomy(F, lo, hi, flo, fhi, derivativeFlag, x, kFirstPassBisectionSteps);
      secantOn = false;
      secantAllowed = SecantAllowed(flo, fhi);
      prevF2 = f2;
      prevOk = ok;
      prevSmallDerivative = false;
      k = 0;
      continue;
    }
    // Narrow the bracket, then prepare the Newton step.
    if (f * flo < 0.0) {
      hi = x;
      fhi = f;
    } else {
      lo = x;
      flo = f;
    }
    if (secantAllowed) secantOn = true;
    if (df * df <= accuracy * accuracy) {
      smallDerivative = true;
    } else {
      const double xn = x - f / df;
      if (lo <= xn && xn <= hi) {
        x = xn;
        secantOn = false;
      }
    }
    // Remember this pass for the next one.
    prevF2 = f2;
    prevOk = ok;
    prevSmallDerivative = smallDerivative;
    ++k;
  }

  // Result after the last pass.
  root = x;
  if (lastOk) return ZelMathDiagnostic_OK;
  if (best.Set) {
    root = best.X;
    return ZelMathDiagnostic_OK;
  }
  if (bisectionBest.Set) {
    root = bisectionBest.X;
    return ZelMathDiagnostic_NoConvergence;
  }
  return ZelMathDiagnostic_NoConvergence;
}
