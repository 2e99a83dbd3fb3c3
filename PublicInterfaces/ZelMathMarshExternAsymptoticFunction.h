// Asymptotic kernel: the Newtonian potential 1/rho shifted by a constant outside the unit ball
// (rho >= 1, in normalised coordinates), and a smooth core
//   phi(rho) = -(Alpha + Beta rho + Gamma / sqrt(rho^2 + a^2))
// inside, whose coefficients make value, first and second derivatives continuous at rho = 1.
// Far away phi(rho) = -(GetCoefMonom(0) + GetCoefMonom(-1) / rho) = 1/rho - CfA, the form the
// fast multipole evaluation uses.
//
// Created by CreateZelMathMarshAsymptoticFunction (ZelMathMarshExternFunction.h). The kernel
// never changes after creation; Evaluate writes nothing, so it may run from several threads.
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelRefCounted.h"

// Counting: the ordinary rule (ZelRefCounted, count 0 when built).
class ZELMATHMARSH_API ZelMathMarshExternAsymptoticFunction
    : public ZelRefCounted<ZelMathMarshExternFunction> {
 public:
  // An uninitialised kernel (zero coefficients, a^2 = 0, count 0); Initialise sets it up.
  ZelMathMarshExternAsymptoticFunction() = default;

  // Computes the coefficients for the core parameter a and writes them to the trace output
  // (" _Alpha = ", " _Beta = ", " _Gamma = ", " _CfA = ", one per line). For a <= sqrt(2)
  // writes "not yet Implemented" (code 33) and keeps zero coefficients and a^2 = 0.
  void Initialise(double a);

  // Reads the rest of a record whose type tag was just read: the record level, then (level 0)
  // the core parameter a, with which the kernel is initialised as at creation but without the
  // a > 1.4 test (so a <= sqrt(2) gives the uninitialised kernel after its report). Another
  // level writes a warning and gives the uninitialised kernel without reading further. A
  // truncated record, an a that is not a finite number or one whose coefficients would not be
  // finite numbers are reported (code 1) and give null. The kernel returned has count 0.
  static ZelMathMarshExternAsymptoticFunction* ReadRecord(ZelMathStream& stream);

  // ZelMathMarshExternFunction
  void SetCodeLevel(short) override {}
  // Not available: reports "Not yet Implemented" (code 666) and returns null.
  ZelMathMarshExternFunction* Clone() const override;
  bool IsAKindOf(const char* name) const override;
  // Orders 0 to 2; others report "not yet Implemented" (code 33) and give 0.
  double Evaluate(const double& rho, int k) override;
  int GetOrder() const override { return 1; }
  double GetR2Max() const override { return 1e36; }
  double GetRadius() const override { return 1e36; }
  void SetHasCache(bool) override {}
  bool HasCache() const override { return false; }
  bool IsStreamable(int version, bool& flag) const override;
  // Record: tag "ZelMathMarshExternAsymptoticFunction", Short level 0, Double a = sqrt(a^2).
  int Stream(ZelMathStream& stream) const override;
  bool HaveMultiMonomialdefinition() const override { return true; }
  double GetMinRForMultinomial() const override { return _SwitchDistance; }
  // -1 for i = -1, CfA for i = 0, 0 otherwise.
  double GetCoefMonom(int i) const override;

  double GetAlpha() const { return _Alpha; }
  double GetBeta() const { return _Beta; }
  double GetGamma() const { return _Gamma; }
  double GetCfA() const { return _CfA; }
  // a^2 (0 for an uninitialised kernel).
  double GetA2() const { return _A2; }

 protected:
  ~ZelMathMarshExternAsymptoticFunction() override = default;

 private:
  // The coefficients for a, without tracing them; false, after the "not yet Implemented"
  // report, with zero coefficients when a <= sqrt(2).
  bool SetCoefficients(double a);
  void TraceCoefficients() const;
  bool HasFiniteCoefficients() const;

  // Distance (normalised) where the core meets the 1/rho piece.
  double _SwitchDistance = 1.0;
  double _Alpha = 0.0;
  double _Beta = 0.0;
  double _Gamma = 0.0;
  double _CfA = 0.0;
  double _A2 = 0.0;
};
