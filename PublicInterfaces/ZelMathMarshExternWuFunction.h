// Compactly supported Wu and Wendland kernels: phi(rho) = M (1 - t)^e P(t) for t = rho / R < 1
// and 0 beyond, with P a polynomial of degree deg taken from a table (Wu) or from the space
// dimension and the smoothness (Wendland), R the support radius and M an amplitude (1 unless the
// kernel was widened by a multiquadric parameter).
//
// Created by CreateZelMathMarshWuFunction / CreateZelMathMarshWedlandFunction
// (ZelMathMarshExternFunction.h); both kinds answer IsAKindOf ("ZelMathMarshExternWuFunction").
// The reference count is held in a 16-bit field.
//
// Threads: Evaluate writes nothing. The values of the two factors and their derivatives live
// on the caller's stack, and the derivative tables of P are built with the polynomial table at
// creation (they depend on P only, so a new radius keeps them). Any number of threads may
// evaluate one kernel at once; the setters (radius, widening, code level) are for one thread
// while nobody evaluates.
#pragma once

#include <memory>

#include "ZelBaseUnknown.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshExternFunction.h"

class ZELMATHMARSH_API ZelMathMarshExternWuFunction : public ZelMathMarshExternFunction {
 public:
  enum Kind : short { KindWu = 0, KindWendland = 1 };

  // A new kernel (count 0) with first parameter l (Wu) or d (Wendland), radius R0 = R = radius,
  // smoothness k and the given kind; code level 1, amplitude 1, no widening. Null when memory
  // runs out. An unsupported (l, k) or k > 2 is reported (code 33) and the kernel has no
  // polynomial table: it evaluates to 0 after a report.
  static ZelMathMarshExternWuFunction* Create(short firstParameter, double radius, short k,
                                              short kind);

  // Reads the rest of a record whose type tag was just read (the layout and the refusals are
  // CreateZelMathMarshExternFunction's, whose reports this reader makes). The kernel returned
  // has count 0.
  static ZelMathMarshExternFunction* ReadRecord(ZelMathStream& stream);

  // Downcast of a kernel that answers "ZelMathMarshExternWuFunction", else null.
  static ZelMathMarshExternWuFunction* DownCast(ZelMathMarshExternFunction* kernel);

  // ZelMathMarshExternFunction
  void SetCodeLevel(short level) override;
  int AddRef() override;
  int Release() override;
  // Same first parameter, R0, k and kind, then the same code level, then the same widening when
  // one was applied (c > 0).
  ZelMathMarshExternFunction* Clone() const override;
  bool IsAKindOf(const char* name) const override;
  double Evaluate(const double& rho, int k) override;
  int GetOrder() const override { return 0; }
  double GetR2Max() const override { return _Radius * _Radius; }
  double GetRadius() const override { return _Radius; }
  void SetHasCache(bool) override {}
  bool HasCache() const override { return true; }
  bool IsStreamable(int version, bool& flag) const override;
  // Record: tag "ZelMathMarshExternWuFunction", Short level, Double R, Short first parameter,
  // Short k, Short kind, Short code level and, at level 1 only, Double R0 and Double c. Level 1
  // when the stream's flag is set or its version is 1686 or more, else 0: a level-0 record keeps
  // only the current radius, so a widened kernel reads back unwidened with R as its base radius.
  int Stream(ZelMathStream& stream) const override;

  // Sets the support radius: R0 = R = radius, no widening (c = 0, amplitude 1); the powers of
  // 1/R are recomputed (the derivative tables of P do not depend on R). Returns 0.
  int SetCompactRadius(double radius);

  // Widens the kernel by the multiquadric parameter c: R = sqrt(R0^2 + c^2) and
  // M = (R0 / R)^3, so that the support grows and the amplitude drops. The constant
  // zeta = ln(phi(0.2 R0)) / (0.2 R0) is computed at the first widening; when zeta <= 0, R0 <= 0
  // or c / R0 <= 0, "Wrong parameters" (code 1) is reported and R and M are left unchanged.
  // c is stored in every case. Returns 0.
  int SetMultiQuadC(double c);

  // State, for the function that holds the kernel and for its record.
  short GetKind() const { return _Kind; }
  short GetFirstParameter() const { return _FirstParameter; }
  short GetSmoothness() const { return _Smoothness; }
  short GetCodeLevel() const { return _CodeLevel; }
  short GetExponent() const { return _Exponent; }
  short GetDegree() const { return _Degree; }
  double GetBaseRadius() const { return _BaseRadius; }
  double GetMultiQuadC() const { return _MultiQuadC; }
  double GetAmplitude() const { return _Amplitude; }
  double GetZeta() const { return _Zeta; }
  int GetRefCount() const { return _RefCount.Get(); }
  // c_0 .. c_deg of the polynomial factor, or null when the kernel has none.
  const double* GetPolynomialCoefficients() const { return _Coefficients.get(); }

 protected:
  ~ZelMathMarshExternWuFunction() override;

 private:
  ZelMathMarshExternWuFunction(short firstParameter, double radius, short k, short kind);
  bool BuildPolynomialTable();
  bool BuildDerivativeTables();
  bool SetWuTable();
  bool SetWendlandTable();
  void UpdateInversePowers();
  const double* DerivativeTable(int j) const;
  bool EvaluatePolynomial(double t, int k, double* p) const;
  bool EvaluatePowerFactor(double t, int k, double* a) const;
  static double CombineLeibniz(int k, const double* a, const double* p);

  // 1, 1/R, 1/R^2, 1/R^3, 1/R^4 (all 1 when R <= 0).
  double _InvRadiusPowers[5] = {1.0, 1.0, 1.0, 1.0, 1.0};
  // Support radius in use.
  double _Radius = 0.0;
  // Last multiquadric parameter given to the widening, 0 when none.
  double _MultiQuadC = 0.0;
  // Radius given at creation or by SetCompactRadius.
  double _BaseRadius = 0.0;
  // 1/R, 1 when R <= 0.
  double _InvRadius = 1.0;
  // Multiplier of every value.
  double _Amplitude = 1.0;
  // Widening constant, computed at the first widening.
  double _Zeta = 0.0;
  // c_0 .. c_deg; null when the (l, k) pair has no table.
  std::unique_ptr<double[]> _Coefficients;
  // Coefficients of P', P'', P''', P'''' (table j has deg - j + 1 entries), built with the
  // polynomial table; a table exists only while deg - j >= 0. Read-only afterwards.
  std::unique_ptr<double[]> _DerivativeTables[4];
  ZelRefCounter<short> _RefCount{0};
  short _Exponent = 0;
  short _Degree = -1;
  short _FirstParameter = 0;
  short _Smoothness = 0;
  short _Kind = KindWu;
  short _CodeLevel = 1;
};
