// Spherical harmonics Yn^m(theta, phi) = P~n|m|(cos theta) e^(i m phi) for 0 <= n <= order,
// |m| <= n, where P~nm = (-1)^m sqrt((n - m)! / (n + m)!) (1 - x^2)^(m/2) d^m Pn / dx^m is the
// normalised associated Legendre function. With this normalisation the addition theorem reads
// Pn(cos angle(u, v)) = sum over m = -n..n of Yn^m(u) conj(Yn^m(v)); the harmonic of -m is the
// conjugate of that of m.
//
// The values come from polynomial tables built once per order (ZelFMMLegendrePolyCollection).
// One object is shared by all the expansions of one evaluation, by reference count
// (ZelRefCountedObject, from 1): the count is 1 after construction, AddRef adds one, Release
// removes one and deletes the object when the count falls below 1. Objects live on the heap
// only.
//
// Queries are const and may run from several threads at once. SetOrder replaces the tables for
// every holder and must not run while any holder reads them.
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelRefCounted.h"

class ZelFMMLegendrePolyCollection;

class ZELMATHMARSH_API ZelSphericalHarmonics
    : public ZelRefCountedObject<ZelSphericalHarmonics, 1> {
  friend class ZelRefCountedObject<ZelSphericalHarmonics, 1>;

 public:
  // Tables of order 1 (degrees 0 and 1), normalised.
  ZelSphericalHarmonics();
  // Tables of degrees 0..order, normalised.
  explicit ZelSphericalHarmonics(int order);
  ZelSphericalHarmonics(const ZelSphericalHarmonics&) = delete;
  ZelSphericalHarmonics& operator=(const ZelSphericalHarmonics&) = delete;

  // AddRef (the new count), Release (the new count; at a count below 1 the object is deleted
  // and 0 returned), GetRefCount: ZelRefCountedObject.

  // The tables' order; 0 without tables.
  int GetOrder() const;
  // Replaces the tables by tables of degrees 0..order (normalised). On allocation failure the
  // object is left without tables.
  void SetOrder(int order);

  // re + i im = Yn^m(theta, phi) for cosTheta = cos(theta). 0, or 666 after a null pointer
  // report (outputs untouched) without tables. The caller keeps 0 <= n <= order, |m| <= n.
  int GetHarmonic(int n, int m, double cosTheta, double phi, double& re, double& im) const;
  // Sum of |coefficients| of the polynomial behind P~n|m|: a bound of |P~n|m|| on [-1, 1];
  // 0 without tables.
  double GetHarmonicBound(int n, int m) const;
  // P~n|m|(x), the real factor of the harmonic; 0 without tables.
  double GetAssociated(int n, int m, double x) const;
  // P~nm(x) for 0 <= m <= n <= N at out[n(n+1)/2 + m], in one pass over the tables; false,
  // writing nothing, without tables of order N.
  bool GetAssociatedTable(int N, double x, double* out) const;

 protected:
  ~ZelSphericalHarmonics();

 private:
  ZelFMMLegendrePolyCollection* _Collection = nullptr;  // owned
};
