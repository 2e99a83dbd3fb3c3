// A series expansion of a potential about an origin: an inner (local) expansion, valid within
// a radius of its origin, or an outer (multipole) expansion, valid beyond a radius.
//
// The polyharmonic expansions represent f(x) = sum over sources s of q_s |x - s|^(2 nu - 1) for
// a whole number nu >= 0 (nu = 0: 1/r, nu = 1: r, nu = 2: r^3), truncated at an order p:
//   outer, valid for |x - c| >= R:
//     f(x) = sum_{n=0..p} sum_{j=0..nu, n+2j <= p} r^(2 nu - 1 - n - 2j) sum_{m=-n..n}
//            M[j][n][m] Yn^m(x^),   M[j][n][m] = sum_s q_s alpha(j, n+2j) rho_s^(n+2j)
//            conj(Yn^m(s^)),
//   with (r, x^) the polar form of x - c, (rho_s, s^) that of s - c, Yn^m as in
//   ZelSphericalHarmonics and alpha the factor of EvalAlpha.
//
// Expansions are created by the factories below or by a ZelFMMFunctionWorkshop, and deleted
// with delete by their owner (they are not reference counted). Adding sources, changing the
// order and computing convergence radii write the expansion (one thread at a time); evaluating
// a finished expansion only reads it and may run from several threads.
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelSphericalHarmonics;

class ZELMATHMARSH_API ZelAbstractExpansion {
 public:
  enum ExpansionType : int { Inner = 1, Outer = 2 };

  virtual ~ZelAbstractExpansion();

  // True for "ZelAbstractExpansion" (and, in subclasses, for their own names).
  virtual bool IsAKindOf(const char* name) const;
  // AddSource at the point (x, y, z).
  virtual int AddSourceContribution(double x, double y, double z, double q);
  // Adds a source of charge q at s; 0.
  virtual int AddSource(const ZelMathPoint& s, double q) = 0;
  // The expansion's value at x, truncated at degree orderLimit (a negative limit means the
  // expansion's order); 0 outside the expansion's region of validity.
  virtual double Evaluate(const ZelMathPoint& x, int orderLimit = -1) const = 0;
  // Sets a new order; the coefficients are reallocated and zeroed. 0.
  virtual int ChangeOrder(int order) = 0;
  virtual int GetOrder() const = 0;
  // Validity radius R.
  virtual double GetRadius() const = 0;

  int GetType() const { return _Type; }
  const ZelMathPoint& GetOrigin() const { return _Origin; }
  void SetOrigin(const ZelMathPoint& origin) { _Origin = origin; }
  void SetOrigin(double x, double y, double z) { _Origin.SetCoord(x, y, z); }

  // A polyharmonic expansion of the given type (Inner or Outer), degree nu and order p, with the
  // full coefficient layout (orders -n..n stored). `harmonics` is shared (one reference taken);
  // null makes a private set of order 40. Zeroed and ready; null on allocation failure.
  static ZelAbstractExpansion* CreatePolyHarmonicsExpansion(int type, int nu, int p,
                                                            ZelSphericalHarmonics* harmonics);
  // The same with the symmetric layout (orders 0..n stored, the others being their conjugates):
  // the one that evaluates, and the one the workshops translate.
  static ZelAbstractExpansion* CreatePolyHarmonicsExpansionSym(int type, int nu, int p,
                                                               ZelSphericalHarmonics* harmonics);

 protected:
  explicit ZelAbstractExpansion(int type) : _Type(type) {}
  // Copy the type and the origin.
  ZelAbstractExpansion(const ZelAbstractExpansion&) = default;
  ZelAbstractExpansion& operator=(const ZelAbstractExpansion&) = default;

  int _Type;
  ZelMathPoint _Origin;
};
