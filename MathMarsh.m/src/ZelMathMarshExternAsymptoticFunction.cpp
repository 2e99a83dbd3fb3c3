// Asymptotic kernel: 1/rho - CfA for rho >= 1, -(Alpha + Beta rho + Gamma / sqrt(rho^2 + a^2))
// below. With x = a^2 + 1 the coefficients make the two pieces agree at rho = 1 in value and in
// the first two derivatives: the second derivative fixes Gamma = -2 x^(5/2) / (3 - x), the first
// Beta = Gamma / x^(3/2) + 1, the value CfA; Alpha = -Gamma / a only shifts the core.
#include "ZelMathMarshExternAsymptoticFunction.h"

#include <cmath>
#include <cstring>

#include "ZelMathMarshErrors.h"
#include "ZelNuvOutput.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshExternAsymptoticFunction";

void ZelMathMarshExternAsymptoticFunction::Initialise(double a) {
  _Alpha = _Beta = _Gamma = _CfA = _A2 = 0.0;
  // The negated test also keeps a NaN out (x = 3 makes Gamma infinite).
  if (!(a > std::sqrt(2.0))) {
    ZelMathErrorMessg("not yet Implemented", ZelMathMarsh_NotImplemented, kFile, __LINE__);
    return;
  }
  _A2 = a * a;
  const double x = _A2 + 1.0;
  const double s = std::sqrt(x);
  _Gamma = -2.0 * x * x * s / (3.0 - x);
  _Alpha = -_Gamma / a;
  _Beta = _Gamma / (x * s) + 1.0;
  _CfA = _Alpha + 1.0 + _Beta + _Gamma / s;
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  out << " _Alpha = " << _Alpha << "\n";
  out << " _Beta = " << _Beta << "\n";
  out << " _Gamma = " << _Gamma << "\n";
  out << " _CfA = " << _CfA << "\n";
}

int ZelMathMarshExternAsymptoticFunction::AddRef() {
  return ++_RefCount;
}

int ZelMathMarshExternAsymptoticFunction::Release() {
  const int count = --_RefCount;
  if (count <= 0) {
    delete this;
    return 0;
  }
  return count;
}

ZelMathMarshExternFunction* ZelMathMarshExternAsymptoticFunction::Clone() const {
  ZelMathErrorMessg("Not yet Implemented", ZelMathMarsh_InternalFailure, kFile, __LINE__);
  return nullptr;
}

bool ZelMathMarshExternAsymptoticFunction::IsAKindOf(const char* name) const {
  return name != nullptr && std::strcmp(name, "ZelMathMarshExternAsymptoticFunction") == 0;
}

double ZelMathMarshExternAsymptoticFunction::Evaluate(const double& rho, int k) {
  if (k < 0 || k > 2) {
    ZelMathErrorMessg("not yet Implemented", ZelMathMarsh_NotImplemented, kFile, __LINE__);
    return 0.0;
  }
  if (rho >= _SwitchDistance) {
    if (k == 0) return 1.0 / rho - _CfA;
    if (k == 1) return -1.0 / (rho * rho);
    return 2.0 / (rho * rho * rho);
  }
  // A kernel left uninitialised has zero coefficients: its core is 0 (and w could be 0).
  if (!(_A2 > 0.0)) return 0.0;
  const double w = rho * rho + _A2;
  const double root = std::sqrt(w);
  if (k == 0) return -(_Alpha + _Beta * rho + _Gamma / root);
  if (k == 1) return -(_Beta - _Gamma * rho / (w * root));
  return -_Gamma * (3.0 * rho * rho - w) / (w * w * root);
}

double ZelMathMarshExternAsymptoticFunction::GetCoefMonom(int i) const {
  if (i == -1) return -1.0;
  if (i == 0) return _CfA;
  return 0.0;
}

bool ZelMathMarshExternAsymptoticFunction::IsStreamable(int version, bool& flag) const {
  (void)version;
  (void)flag;
  return true;
}

// The record of this kernel is not written yet.
int ZelMathMarshExternAsymptoticFunction::Stream(ZelMathStream& stream) const {
  (void)stream;
  return ZelMathErrorMessg("Not yet Implemented", ZelMathMarsh_NotImplemented, kFile, __LINE__);
}
