// Reads arbitrary bytes as a stream image holding kernel and element records.
//
// Besides not crashing, the target checks the readers' contract: the position never leaves the
// data; a kernel read has count 0, a finite non-negative radius when it is a Wu or Wendland
// kernel, and element arrays no larger than the bytes they came from; each object read is
// evaluated across its support, and one that can be written comes back through a second write
// and read with the same bytes (writing is a fixed point after one round). Up to four records
// are read in a row, as a function reading its kernel and element would.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelRefPtr.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Drops the one reference the holder took (which destroys every kind of kernel).
using KernelPtr = ZelRefPtr<ZelMathMarshExternFunction>;

void CheckShape(ZelMathMarshExternFunction& kernel, long long consumed) {
  if (ZelMathMarshExternWuFunction* wu = ZelMathMarshExternWuFunction::DownCast(&kernel)) {
    Check(std::isfinite(wu->GetRadius()) && wu->GetRadius() >= 0.0);
    Check(std::isfinite(wu->GetBaseRadius()) && wu->GetBaseRadius() >= 0.0);
  }
  if (kernel.IsAKindOf("ZelMathMarshExternSolElemPWP")) {
    const auto& element = dynamic_cast<const ZelMathMarshExternSolElemPWP&>(kernel);
    const long long p = element.GetNbIntervals();
    const long long values = p == 0 ? 0 : (p + 1) + (element.GetDegree() + 1LL) * p + p;
    Check(p >= 0 && values * 8 <= consumed);
    int lo = -1, hi = -1;
    element.GetCursor(lo, hi);
    Check(lo == 0 && hi == p);
  }
}

// Evaluates every order at distances inside, at the edge of and beyond the support.
void Exercise(ZelMathMarshExternFunction& kernel) {
  const double radius = kernel.GetRadius();
  const double scale = std::isfinite(radius) && radius > 0.0 && radius < 1e6 ? radius : 3.0;
  for (double f : {0.0, 0.25, 0.5, 0.999, 1.0, 1.5}) {
    for (int k = 0; k <= 5; ++k) kernel.Evaluate(f * scale, k);
    kernel.EvaluateRootSquareDerivative(f * scale * f * scale, 3);
  }
}

std::vector<unsigned char> Write(const ZelMathMarshExternFunction& kernel, int version, bool flag,
                                 bool& written) {
  ZelMathMemoryStream out(version, flag);
  written = kernel.Stream(out) == 0 && !out.IsFailed();
  return out.GetBytes();
}

// write(read(write(k))) == write(k), for the stream's own version and flag.
void CheckRoundTrip(const ZelMathMarshExternFunction& kernel, int version, bool flag) {
  bool written = false;
  const std::vector<unsigned char> first = Write(kernel, version, flag, written);
  if (!written) return;
  ZelMathMemoryStream in(first);
  ZelMathMarshExternFunction* raw = CreateZelMathMarshExternFunction(in);
  Check(raw != nullptr && !in.IsFailed() && in.GetRemainingBytes() == 0);
  Check(raw->AddRef() == 1);
  KernelPtr back = KernelPtr::Adopt(raw);
  bool again = false;
  Check(Write(*back, version, flag, again) == first && again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ZelNuvNullSink quiet;
  ZelNuvOutput::SetSink(&quiet);

  ZelMathMemoryStream s(data, size);
  for (int record = 0; record < 4 && !s.IsFailed(); ++record) {
    const long long before = s.GetCurrentPosition();
    ZelMathMarshExternFunction* raw = CreateZelMathMarshExternFunction(s);
    Check(s.GetCurrentPosition() >= before && s.GetCurrentPosition() <= s.GetSize());
    if (raw == nullptr) break;
    // A new object has count 0.
    Check(raw->AddRef() == 1);
    KernelPtr kernel = KernelPtr::Adopt(raw);
    CheckShape(*kernel, s.GetCurrentPosition() - before);
    Exercise(*kernel);
    CheckRoundTrip(*kernel, s.GetVersion(), s.GetFlag());
  }
  return 0;
}
