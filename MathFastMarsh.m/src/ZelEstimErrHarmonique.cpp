// Error estimate of a truncated polyharmonic outer expansion, and the convergence radii that
// the space partitions use to choose a truncation degree per evaluation point.
#include "ZelEstimErrHarmonique.h"

#include <algorithm>
#include <cmath>

#include "ZelFMMPolyHarmonicsExpansion.h"
#include "ZelMathSolveUtilities.h"
#include "ZelSphericalHarmonics.h"

namespace {

// A radius for "this degree never suffices".
constexpr double kNoRadius = 1e21;
// Bracket search: from 1.01 R in steps of 10 R, up to 1100 R (+ 1).
constexpr double kFarFactor = 1100.0;
constexpr double kNearFactor = 1.01;
constexpr double kStepFactor = 10.0;
// Steps of the bracket search at the most: 110 reach 1100 R, the rest the "+ 1" of a box smaller
// than 1 (to R = 1e-4). A smaller box (coincident sources, a damaged record) stops there without
// a bracket, so that degree is never used for it, instead of stepping 1 / (10 R) times.
constexpr int kMaxSteps = 1000;

}  // namespace

ZelEstimErrHarmonique::ZelEstimErrHarmonique(const ZelFMMPolyHarmonicsExpansion& E, int k,
                                             double tol)
    : _Tolerance(tol) {
  const int nu = E.GetNu();
  const int p = E.GetOrder();
  const bool full = E.GetLayout() == ZelFMMMatrixToolBox::Full;
  const ZelSphericalHarmonics* h = E.GetHarmonics();
  if (!E.HasCoefficients() || !h) return;
  for (int j = 0; j <= nu; ++j) {
    const double* re = E.GetRe(j);
    const double* im = E.GetIm(j);
    for (int n = std::max(0, k - 2 * j + 1); n <= p - 2 * j; ++n) {
      double c = 0.0;
      for (int m = 0; m <= n; ++m) {
        const int pos =
            full ? ZelFMMMatrixToolBox::FullPos(n, m) : ZelFMMMatrixToolBox::SymPos(n, m);
        const double magnitude = std::hypot(re[pos], im[pos]);
        if (magnitude == 0.0) continue;
        // w(n, m) / sqrt((n-m)! (n+m)!): 1 for m = 0, 2 sqrt((n-m)! / (n+m)!) otherwise.
        double weight = 1.0;
        if (m > 0) {
          double ratio = 1.0;
          for (int i = n - m + 1; i <= n + m; ++i) ratio /= i;
          weight = 2.0 * std::sqrt(ratio);
        }
        c += weight * h->GetHarmonicBound(n, m) * magnitude;
      }
      if (c == 0.0) continue;
      _Coef.push_back(c);
      _Exponent.push_back(2 * (nu - j) - n - 1);
    }
  }
}

ZelMathDiagnostic ZelEstimErrHarmonique::Evaluate(double r, int option, double* value,
                                                  double* first, double* second) const {
  if (option < 1 || option > 7) return ZelMathDiagnostic_BadOption;
  if (((option & 1) && !value) || ((option & 2) && !first) || ((option & 4) && !second))
    return ZelMathDiagnostic_NullArgument;
  double v = 0.0, d1 = 0.0, d2 = 0.0;
  for (std::size_t i = 0; i < _Coef.size(); ++i) {
    const double e = _Exponent[i];
    const double term = _Coef[i] * std::pow(r, e - 2);  // c r^(e-2)
    v += term * r * r;
    d1 += term * e * r;
    d2 += term * e * (e - 1);
  }
  if (option & 1) *value = v - _Tolerance;
  if (option & 2) *first = d1;
  if (option & 4) *second = d2;
  return ZelMathDiagnostic_OK;
}

const char* ZelEstimErrHarmonique::GetClassName() const {
  return "ZelEstimErrHarmonique";
}

int ZelFMMPolyHarmonicsExpansion::ComputeConvergenceRadii(double tol) {
  const double R = _Radius;
  for (int k = 1; k <= _Order - 3; ++k) {
    const ZelEstimErrHarmonique g(*this, k, tol);
    double radius = kNoRadius;
    double gFar = 0.0;
    g.EvaluateValue(kFarFactor * R, gFar);
    if (!(gFar > 0.0)) {
      double a = kNearFactor * R;
      double b = a + kStepFactor * R;
      double ga = 0.0, gb = 0.0;
      g.EvaluateValue(a, ga);
      if (!(ga > 0.0)) {
        // The estimate already meets the tolerance at the nearest distance searched: the
        // degree suffices from there on (the set where g <= 0 is an interval in log r, and it
        // holds 1100 R). Without a sign change the root search would wrongly answer "never".
        _ConvergenceRadii[k - 1] = a;
        continue;
      }
      g.EvaluateValue(b, gb);
      for (int steps = 1; gb > 0.0 && b <= kFarFactor * R + 1.0 && steps < kMaxSteps; ++steps) {
        a = b;
        ga = gb;
        b = a + kStepFactor * R;
        g.EvaluateValue(b, gb);
      }
      if (gb > 0.0) {  // no bracket within the steps: this degree is never used for the box
        _ConvergenceRadii[k - 1] = radius;
        continue;
      }
      double root = (a + b) / 2.0;
      const double accuracy = std::min(tol / 10.0, std::min(std::fabs(ga), std::fabs(gb)) / 100.0);
      const int flag = 0;
      const ZelMathDiagnostic rc = ZelMathSolveUtilities::SolveNewton(&g, ZelMathInterval(a, b), ga,
                                                                      gb, flag, root, accuracy);
      if (rc == ZelMathDiagnostic_OK) radius = root;
    }
    _ConvergenceRadii[k - 1] = radius;
  }
  return 0;
}
