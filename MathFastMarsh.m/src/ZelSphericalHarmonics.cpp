// Spherical harmonics from the associated Legendre tables: the real factor P~n|m|(cos theta) by
// one Horner scheme, the phase e^(i m phi) by one cosine and one sine.
#include "ZelSphericalHarmonics.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "ZelFMMLegendrePolyCollection.h"
#include "ZelMathMarshErrors.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelSphericalHarmonics";

ZelSphericalHarmonics::ZelSphericalHarmonics() : ZelSphericalHarmonics(1) {}

ZelSphericalHarmonics::ZelSphericalHarmonics(int order) {
  _Collection = new (std::nothrow) ZelFMMLegendrePolyCollection(order, true);
}

ZelSphericalHarmonics::~ZelSphericalHarmonics() {
  delete _Collection;
}

int ZelSphericalHarmonics::GetOrder() const {
  return _Collection ? _Collection->GetOrder() : 0;
}

void ZelSphericalHarmonics::SetOrder(int order) {
  delete _Collection;
  _Collection = new (std::nothrow) ZelFMMLegendrePolyCollection(order, true);
}

int ZelSphericalHarmonics::GetHarmonic(int n, int m, double cosTheta, double phi, double& re,
                                       double& im) const {
  const ZelFMMLegendrePoly* poly = _Collection ? _Collection->GetPoly(n) : nullptr;
  if (!poly) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  const double p = poly->EvalAssociated(std::abs(m), cosTheta);
  // |p| e^(i angle), the angle turned by pi for a negative p: p e^(i m phi).
  double angle = m * phi;
  if (p < 0.0) angle += M_PI;
  const double magnitude = std::fabs(p);
  re = magnitude * std::cos(angle);
  im = magnitude * std::sin(angle);
  return 0;
}

double ZelSphericalHarmonics::GetHarmonicBound(int n, int m) const {
  const ZelFMMLegendrePoly* poly = _Collection ? _Collection->GetPoly(n) : nullptr;
  return poly ? poly->GetAssociatedBound(std::abs(m)) : 0.0;
}

double ZelSphericalHarmonics::GetAssociated(int n, int m, double x) const {
  const ZelFMMLegendrePoly* poly = _Collection ? _Collection->GetPoly(n) : nullptr;
  return poly ? poly->EvalAssociated(std::abs(m), x) : 0.0;
}

bool ZelSphericalHarmonics::GetAssociatedTable(int N, double x, double* out) const {
  return _Collection && _Collection->EvalAssociatedTable(N, x, out);
}
