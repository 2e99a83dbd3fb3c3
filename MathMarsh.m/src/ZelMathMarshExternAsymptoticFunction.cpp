// Asymptotic kernel: 1/rho - CfA for rho >= 1, -(Alpha + Beta rho + Gamma / sqrt(rho^2 + a^2))
// below. With x = a^2 + 1 the coefficients make the two pieces agree at rho = 1 in value and in
// the first two derivatives: the second derivative fixes Gamma = -2 x^(5/2) / (3 - x), the first
// Beta = Gamma / x^(3/2) + 1, the value CfA; Alpha = -Gamma / a only shifts the core.
#include "ZelMathMarshExternAsymptoticFunction.h"

#include <cmath>
#include <cstring>
#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshExternAsymptoticFunction";

namespace {

const char* const kTypeName = "ZelMathMarshExternAsymptoticFunction";
// The one record layout of this kernel.
const short kRecordLevel = 0;

}  // namespace

void ZelMathMarshExternAsymptoticFunction::Initialise(double a) {
  if (SetCoefficients(a)) TraceCoefficients();
}

bool ZelMathMarshExternAsymptoticFunction::SetCoefficients(double a) {
  _Alpha = _Beta = _Gamma = _CfA = _A2 = 0.0;
  // The negated test also keeps a NaN out (x = 3 makes Gamma infinite).
  if (!(a > std::sqrt(2.0))) {
    ZelMathErrorMessg("not yet Implemented", ZelMathMarsh_NotImplemented, kFile, __LINE__);
    return false;
  }
  _A2 = a * a;
  const double x = _A2 + 1.0;
  const double s = std::sqrt(x);
  _Gamma = -2.0 * x * x * s / (3.0 - x);
  _Alpha = -_Gamma / a;
  _Beta = _Gamma / (x * s) + 1.0;
  _CfA = _Alpha + 1.0 + _Beta + _Gamma / s;
  return true;
}

void ZelMathMarshExternAsymptoticFunction::TraceCoefficients() const {
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  out << " _Alpha = " << _Alpha << "\n";
  out << " _Beta = " << _Beta << "\n";
  out << " _Gamma = " << _Gamma << "\n";
  out << " _CfA = " << _CfA << "\n";
}

ZelMathMarshExternFunction* ZelMathMarshExternAsymptoticFunction::Clone() const {
  ZelMathErrorMessg("Not yet Implemented", ZelMathMarsh_InternalFailure, kFile, __LINE__);
  return nullptr;
}

bool ZelMathMarshExternAsymptoticFunction::IsAKindOf(const char* name) const {
  return name != nullptr && std::strcmp(name, kTypeName) == 0;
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

// Record: tag, level 0, a. The kernel keeps a^2 only, so a is written as its square root (0 for
// an uninitialised kernel, which reads back uninitialised).
int ZelMathMarshExternAsymptoticFunction::Stream(ZelMathStream& stream) const {
  stream.WriteString(kTypeName, "");
  stream.WriteShort(static_cast<short>(kRecordLevel), "");
  stream.WriteDouble(std::sqrt(_A2), "");
  if (stream.IsFailed()) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
  return ZelMathMarsh_OK;
}

bool ZelMathMarshExternAsymptoticFunction::HasFiniteCoefficients() const {
  return std::isfinite(_Alpha) && std::isfinite(_Beta) && std::isfinite(_Gamma) &&
         std::isfinite(_CfA) && std::isfinite(_A2);
}

ZelMathMarshExternAsymptoticFunction* ZelMathMarshExternAsymptoticFunction::ReadRecord(
    ZelMathStream& stream) {
  const short level = stream.ReadShort("");
  if (stream.IsFailed()) {
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  ZelMathMarshExternAsymptoticFunction* kernel =
      new (std::nothrow) ZelMathMarshExternAsymptoticFunction();
  if (kernel == nullptr) {
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
    return nullptr;
  }
  if (level != kRecordLevel) {
    // A layout this release does not know: the kernel stays uninitialised.
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return kernel;
  }
  const double a = stream.ReadDouble("");
  // A writer stores the root of a finite a^2; anything else is a damaged record. A finite but
  // huge a would overflow the coefficients to infinities or NaN.
  // Initialised as at creation, but the coefficients are checked before they are traced.
  bool readable = !stream.IsFailed() && std::isfinite(a);
  if (readable && kernel->SetCoefficients(a)) {
    readable = kernel->HasFiniteCoefficients();
    if (readable) kernel->TraceCoefficients();
  }
  if (!readable) {
    delete kernel;
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  return kernel;
}

// ---- Factory ----------------------------------------------------------------------------------

// The factory's report names the kernel interface as its source, as it always has.
static const char* const kFactoryFile = "MathMarsh.m\\src\\ZelMathMarshExternFunction";

ZelMathMarshExternFunction* CreateZelMathMarshAsymptoticFunction(double a) {
  // The negated test also refuses a NaN; an infinite a would give NaN coefficients.
  if (!(a > 1.4) || !std::isfinite(a)) {
    ZelMathErrorMessg("invalid parameter", ZelMathMarsh_InternalFailure, kFactoryFile, __LINE__);
    return nullptr;
  }
  ZelMathMarshExternAsymptoticFunction* kernel =
      new (std::nothrow) ZelMathMarshExternAsymptoticFunction();
  if (kernel == nullptr) return nullptr;
  kernel->Initialise(a);
  return kernel;
}
