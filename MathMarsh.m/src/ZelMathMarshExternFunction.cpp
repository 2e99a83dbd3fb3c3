// Non-virtual services of the kernel interface and the factories that report under its name.
#include "ZelMathMarshExternFunction.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshExternFunction";

// With r = sqrt(s): d/ds = (1 / (2r)) d/dr, so the derivatives in s combine the derivatives in r
// with a = 1/(2r), b = da/ds = -1/(4 r s) and c = db/ds = 3/(8 r s^2).
double ZelMathMarshExternFunction::EvaluateRootSquareDerivative(const double& s, int k) {
  if (!(s > 0.0)) return 0.0;
  if (k < 0 || k >= 4) {
    ZelNuvOutput::GetOut() << "Not implemented"
                           << "\n";
    return 0.0;
  }
  const double r = std::sqrt(s);
  if (k == 0) return Evaluate(r, 0);
  const double a = 1.0 / (2.0 * r);
  const double phi1 = Evaluate(r, 1);
  if (k == 1) return phi1 * a;
  const double b = -1.0 / (4.0 * r * s);
  const double phi2 = Evaluate(r, 2);
  if (k == 2) return phi2 * a * a + phi1 * b;
  const double c = 3.0 / (8.0 * r * s * s);
  const double phi3 = Evaluate(r, 3);
  return phi3 * a * a * a + 3.0 * phi2 * a * b + phi1 * c;
}

ZelMathMarshExternFunction* CreateZelMathMarshAsymptoticFunction(double a) {
  // The negated test also refuses a NaN; an infinite a would give NaN coefficients.
  if (!(a > 1.4) || !std::isfinite(a)) {
    ZelMathErrorMessg("invalid parameter", ZelMathMarsh_InternalFailure, kFile, __LINE__);
    return nullptr;
  }
  ZelMathMarshExternAsymptoticFunction* kernel =
      new (std::nothrow) ZelMathMarshExternAsymptoticFunction();
  if (kernel == nullptr) return nullptr;
  kernel->Initialise(a);
  return kernel;
}

namespace {

const char* const kWuTag = "ZelMathMarshExternWuFunction";
const char* const kAsymptoticTag = "ZelMathMarshExternAsymptoticFunction";
const char* const kElementTag = "ZelMathMarshExternSolElemPWP";
// Highest level of the Wu / Wendland record this release reads.
const short kWuMaxLevel = 1;

// Takes and drops one reference: destroys a kernel nobody holds.
void Discard(ZelMathMarshExternFunction* kernel) {
  kernel->AddRef();
  kernel->Release();
}

// True when the tag read is exactly `name`: `length` is the stored length, so a longer tag that
// only begins with the name and a NUL byte is another tag.
bool IsTag(const char* tag, long long length, const char* name) {
  return length == static_cast<long long>(std::strlen(name)) && std::strcmp(tag, name) == 0;
}

// A radius a kernel can be built with: a finite number, not negative (0 is the kernel's own
// degenerate case, where t = rho).
bool IsRadius(double radius) {
  return std::isfinite(radius) && radius >= 0.0;
}

// The rest of a Wu / Wendland record after its tag. The kernel is built as the creation
// functions build it, from R0 at level 1 (R at level 0), then takes the stored code level and
// the widening by c when c > 0, which recomputes R and the amplitude.
ZelMathMarshExternFunction* ReadWuRecord(ZelMathStream& stream) {
  const short level = stream.ReadShort("");
  if (stream.IsFailed()) {
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  if (level < 0 || level > kWuMaxLevel) {
    ZelMathErrorMessg("Wrong Unstream Level", ZelMathMarsh_InternalFailure, kFile, __LINE__);
    return nullptr;
  }
  double radius = stream.ReadDouble("");
  const short firstParameter = stream.ReadShort("");
  const short k = stream.ReadShort("");
  const short kind = stream.ReadShort("");
  const short codeLevel = stream.ReadShort("");
  double c = 0.0;
  if (level == 1) {
    radius = stream.ReadDouble("");
    c = stream.ReadDouble("");
  }
  const bool knownKind = kind == ZelMathMarshExternWuFunction::KindWu ||
                         kind == ZelMathMarshExternWuFunction::KindWendland;
  if (stream.IsFailed() || !IsRadius(radius) || !std::isfinite(c) || !knownKind) {
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  ZelMathMarshExternWuFunction* kernel =
      ZelMathMarshExternWuFunction::Create(firstParameter, radius, k, kind);
  if (kernel == nullptr) {
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
    return nullptr;
  }
  kernel->SetCodeLevel(codeLevel);
  if (c > 0.0) kernel->SetMultiQuadC(c);
  // sqrt(R0^2 + c^2) overflows for huge stored values.
  if (!std::isfinite(kernel->GetRadius())) {
    Discard(kernel);
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  return kernel;
}

}  // namespace

// Reads the tag, then hands the rest of the record to the reader of its class. The tag buffer
// is freed on every path.
ZelMathMarshExternFunction* CreateZelMathMarshExternFunction(ZelMathStream& stream) {
  if (!ZelMathMarshFunctionImp::CheckStreamVersion(stream.GetVersion())) return nullptr;
  const long long start = stream.GetCurrentPosition();
  const std::unique_ptr<char[]> tag(stream.ReadString(""));
  if (!tag) {
    // A null string is a genuine "no object"; a failed read is a damaged stream.
    if (stream.IsFailed()) ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  const long long length = stream.GetCurrentPosition() - start - 4;  // after the Long length
  if (IsTag(tag.get(), length, kWuTag)) return ReadWuRecord(stream);
  if (IsTag(tag.get(), length, kElementTag))
    return ZelMathMarshExternSolElemPWP::ReadRecord(stream);
  if (IsTag(tag.get(), length, kAsymptoticTag))
    return ZelMathMarshExternAsymptoticFunction::ReadRecord(stream);
  ZelMathErrorMessg("Not yet Implemented!!", ZelMathMarsh_NotImplemented, kFile, __LINE__);
  return nullptr;
}
