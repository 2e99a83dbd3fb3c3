// Polyharmonic expansions of f(x) = sum_s q_s |x - s|^(2 nu - 1) (see ZelAbstractExpansion.h).
//
// Outer expansion (type 2), valid for |x - c| >= R (R: the largest source distance so far):
//   layer j = 0..nu, degrees n = 0..p - 2j, coefficients
//   M[j][n][m] = sum_s q_s alpha(j, n+2j) rho_s^(n+2j) conj(Yn^m(s^)).
// Inner expansion (type 1), valid for |x - c| <= R (R: the smallest source distance so far):
//   layer j = 0..nu, degrees n = 0..p - 2 nu + 2j, coefficients
//   L[j][n][m] = sum_s q_s alpha(nu-j, n+2(nu-j)) rho_s^(2j-n-1) conj(Yn^m(s^)).
// alpha(k, n) = (-1)^(nu+k) (1.3.5...(2 nu - 1)) C(nu, k) / prod_{i=0..nu, i != k}(2(n-k-i)+1)
// makes the outer series the Taylor expansion of |x - s|^(2 nu - 1) in rho_s / r.
//
// ZelFMMPolyHarmonicsExpansion keeps the full layout (orders -n..n) and does not evaluate;
// ZelFMMPolyHarmonicsExpansionSym keeps orders 0..n only (for real charges the order -m is the
// conjugate of m), evaluates, and is the layout the workshop translates. Inner expansions
// evaluate to 0: only their accumulation is provided.
//
// Messages: construction and order change write the reports of a negative nu (code 10, nu = 0),
// of an order below 2 nu (raised to 2 nu) and of the enlargement of the shared harmonics; the
// standard output receives the lines that the original console tools expect.
#pragma once

#include <memory>
#include <vector>

#include "ZelAbstractExpansion.h"
#include "ZelFMMMatrixToolBox.h"
#include "ZelMathMarshExport.h"

class ZelSphericalHarmonics;

class ZELMATHMARSH_API ZelFMMPolyHarmonicsExpansion : public ZelAbstractExpansion {
 public:
  // Type Inner or Outer, degree nu, order p, shared harmonics (null: a private set of order 40,
  // announced on the trace output), length scale of the sources (sets the zero threshold
  // 1e-15 scale and an inner expansion's starting radius 1e5 scale). Ready to take sources.
  ZelFMMPolyHarmonicsExpansion(int type, int nu, int p, ZelSphericalHarmonics* harmonics,
                               double scale = 1.0);
  ~ZelFMMPolyHarmonicsExpansion() override;
  ZelFMMPolyHarmonicsExpansion(const ZelFMMPolyHarmonicsExpansion&) = delete;
  ZelFMMPolyHarmonicsExpansion& operator=(const ZelFMMPolyHarmonicsExpansion&) = delete;

  // "ZelAbstractExpansion", "ZelFMMPolyHarmonicsExpansion".
  bool IsAKindOf(const char* name) const override;
  int AddSource(const ZelMathPoint& s, double q) override;
  // The full layout does not evaluate: "Not Implemented" (code 0), value 0.
  double Evaluate(const ZelMathPoint& x, int orderLimit = -1) const override;
  // p' below 2 nu is raised to 2 nu (with the messages of construction); the harmonics are
  // enlarged to 2p' when needed; the coefficients are reallocated and zeroed.
  int ChangeOrder(int order) override;
  int GetOrder() const override { return _Order; }
  double GetRadius() const override { return _Radius; }

  // Allocates the coefficients and resets them; 0.
  virtual int Init();
  // Zeroes the coefficients, the charge sum and the convergence radii, and gives the validity
  // radius its starting value (0 outer, 1e5 scale inner).
  virtual void Reset();
  // alpha(k, n) for this expansion's nu; -1.0 with "[EE]EvalAlpha wrong arguments" on
  // standard output for a negative k or n; 0 for k > nu.
  virtual double EvalAlpha(int k, int n) const;
  // One zeroed real and imaginary array per layer, in the expansion's layout.
  virtual void AllocateCoefficients();

  int GetNu() const { return _Nu; }
  double GetChargeSum() const { return _ChargeSum; }
  double GetEpsilon() const { return _Epsilon; }
  ZelFMMMatrixToolBox::Layout GetLayout() const { return _Layout; }
  ZelSphericalHarmonics* GetHarmonics() const { return _Harmonics; }
  // Highest degree of layer j.
  int GetLayerDegree(int j) const {
    return ZelFMMMatrixToolBox::LayerDegree(_Type, _Nu, _Order, j);
  }
  bool HasCoefficients() const { return !_Re.empty(); }
  // Layer j's arrays (null without coefficients), indexed by the layout's positions.
  double* GetRe(int j) { return _Re.empty() ? nullptr : _Re[j].get(); }
  double* GetIm(int j) { return _Im.empty() ? nullptr : _Im[j].get(); }
  const double* GetRe(int j) const { return _Re.empty() ? nullptr : _Re[j].get(); }
  const double* GetIm(int j) const { return _Im.empty() ? nullptr : _Im[j].get(); }
  // A[j][n] = alpha(j, n + 2j), n = 0..p - 2j.
  double GetAlphaTable(int j, int n) const { return _AlphaTable[j][n]; }
  // The validity radius and the charge sum as a translation leaves them.
  void SetRadius(double radius) { _Radius = radius; }
  void AddToChargeSum(double sum) { _ChargeSum += sum; }

  // Convergence radii for the tolerance tol: for k = 1..p - 3, the distance beyond which the
  // estimated truncation error at degree k (ZelEstimErrHarmonique) stays below tol, or 1e21
  // when no such distance is found up to 1100 R; 1.01 R when the estimate meets tol there
  // already. 0.
  int ComputeConvergenceRadii(double tol);
  // p - 3 entries (none for p <= 3); entry k - 1 for order k.
  int GetConvergenceRadiusCount() const { return static_cast<int>(_ConvergenceRadii.size()); }
  const double* GetConvergenceRadii() const { return _ConvergenceRadii.data(); }

 protected:
  // Layout chosen by the symmetric subclass before the coefficients are allocated.
  ZelFMMPolyHarmonicsExpansion(int type, int nu, int p, ZelSphericalHarmonics* harmonics,
                               double scale, ZelFMMMatrixToolBox::Layout layout);

  // The order check, the harmonics enlargement and the alpha table (construction and order
  // change), then the convergence-radius array.
  void SetUpOrder(int p);
  void BuildAlphaTable();
  // Polar form of x - c: distance, cos(theta) (with the distance floored at the zero
  // threshold), phi.
  void Polar(const ZelMathPoint& x, double& rho, double& cosTheta, double& phi) const;
  // Harmonics Yn^m, 0 <= m <= n <= N, at (cosTheta, phi), at the symmetric positions of re
  // and im: the real factors from the shared tables, the phases e^(i m phi) by recurrence.
  void FillHarmonics(int N, double cosTheta, double phi, double* re, double* im) const;
  // Grows (outer) or shrinks (inner) the validity radius for a source at distance rho.
  void UpdateRadius(double rho);

  double _Radius = 0.0;
  int _Order = 0;
  int _Nu = 0;
  double _ChargeSum = 0.0;
  double _Epsilon = 1e-15;
  std::vector<std::vector<double>> _AlphaTable;  // nu + 1 layers
  std::vector<std::unique_ptr<double[]>> _Re;    // nu + 1 layers
  std::vector<std::unique_ptr<double[]>> _Im;    // nu + 1 layers
  ZelSphericalHarmonics* _Harmonics = nullptr;   // one reference held
  std::vector<double> _ConvergenceRadii;         // p - 3 entries
  ZelFMMMatrixToolBox::Layout _Layout = ZelFMMMatrixToolBox::Full;
  double _Scale = 1.0;
};

class ZELMATHMARSH_API ZelFMMPolyHarmonicsExpansionSym : public ZelFMMPolyHarmonicsExpansion {
 public:
  ZelFMMPolyHarmonicsExpansionSym(int type, int nu, int p, ZelSphericalHarmonics* harmonics,
                                  double scale = 1.0);

  // "ZelAbstractExpansion", "ZelFMMPolyHarmonicsExpansion", "ZelFMMPolyHarmonicsExpansionSym".
  bool IsAKindOf(const char* name) const override;
  // Outer: orders 0..n only. Inner: only the validity radius and the charge sum change.
  int AddSource(const ZelMathPoint& s, double q) override;
  // Outer: the series truncated at degree min(p, orderLimit) (p for a negative limit) for
  // |x - c| >= R; 0 for |x - c| < R, at the origin itself, and for an inner expansion.
  double Evaluate(const ZelMathPoint& x, int orderLimit = -1) const override;
};
