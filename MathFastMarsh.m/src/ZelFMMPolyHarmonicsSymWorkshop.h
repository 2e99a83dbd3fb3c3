// The symmetric polyharmonic workshop: outer expansions in the symmetric layout
// (ZelFMMPolyHarmonicsExpansionSym) of one degree nu and order p, and their outer-to-outer
// translation.
//
// Translation of S (centre cS) into D (centre cD), d = cS - cD in polar form (rho, c, phi):
//   stage one re-expands each layer j of S, an outer harmonic series, about cD:
//     G_j[n][m] = sum_{k<=n} sum_l sigma T[n-k][|m-l|] T[k][|l|] / T[n][m] rho^k
//                 S_j[n-k][m-l] Yk^(-l)(d^),
//     T[n][m] = (-1)^n / sqrt((n-m)! (n+m)!), sigma = i^(m - |l| - |m-l|);
//   stage two rewrites the factor |x - cS|^(2(nu-j)) of layer j in powers of |x - cD|^2, one
//     multiplication by |x - cS|^2 = |x - cD|^2 - 2 (x - cD).d + rho^2 at a time (the ladder:
//     the dot product moves a harmonic of degree n to degrees n - 1 and n + 1).
// Stage one costs O(nu p^4), stage two O(nu^3 p^2).
//
// The square roots sqrt(i) and the table T are shared by all workshops of the process. They
// only grow: a larger table is built aside under a lock and published whole, and a translation
// works on the tables it took at its start, so it never reads a table being rebuilt.
#pragma once

#include <memory>
#include <vector>

#include "ZelFMMFunctionWorkshop.h"

class ZelSphericalHarmonics;
class ZelFMMPolyHarmonicsExpansionSym;

// The degree-only tables of the translation, immutable once published.
struct ZelFMMTranslationTables {
  int SqrtSize = -1;  // N: sqrt(i) for i = 0..N
  std::vector<double> Sqrt;
  int CoefSize = -1;         // N: rows 0..N of T
  std::vector<double> Coef;  // T[n][m] at n(n+1)/2 + m
  double T(int n, int m) const { return Coef[n * (n + 1) / 2 + m]; }
};

class ZELMATHMARSH_API ZelFMMPolyHarmonicsSymWorkshop : public ZelFMMFunctionWorkshop {
 public:
  ZelFMMPolyHarmonicsSymWorkshop(int nu, int p);

  ZelAbstractExpansion* ResetExtFunction(ZelAbstractExpansion* expansion) override;
  int TranslateOuterToOuter(const ZelAbstractExpansion* S, ZelAbstractExpansion* D) override;
  void SetProgressContext(ZelMathProgressContext* progress) override;
  int GetNu() const override { return _Nu; }
  int GetOrder() const override { return _Order; }
  int ChangeOrder(int p) override;

 protected:
  ~ZelFMMPolyHarmonicsSymWorkshop() override;

 public:
  int IncreaseOrder() override { return ChangeOrder(_Order + 1); }
  int DecreaseOrder() override { return ChangeOrder(_Order - 1); }
  // Make the shared tables cover `size` (and at least twice this workshop's order, and 40).
  virtual void BuildSqrtTable(int size);
  virtual void BuildTranslationTable(int size);

  ZelSphericalHarmonics* GetHarmonics() const { return _Harmonics; }
  ZelMathProgressContext* GetProgressContext() const { return _Progress; }
  int GetCallCount() const { return _CallCount; }

  // The tables as published now (never null once a workshop exists; their sizes only grow).
  static std::shared_ptr<const ZelFMMTranslationTables> GetSharedTables();

 private:
  // Stage one for layer j of S into G (symmetric layout, degrees 0..p - 2j).
  void ReExpandLayer(const ZelFMMTranslationTables& tables, const double* sre, const double* sim,
                     int j, double rho, double cosTheta, double phi, double* gre,
                     double* gim) const;

  int _Order;
  int _Nu;
  ZelSphericalHarmonics* _Harmonics = nullptr;  // one reference held
  ZelMathProgressContext* _Progress = nullptr;  // one reference held
  int _CallCount = 0;
};
