// Reads arbitrary bytes as a stream image holding fault ellipse records.
//
// Besides not crashing, the target checks the reader's contract: an ellipse read from a stream
// that failed (or from a record without the right tag) has every field zero and a count of 0;
// one read whole comes back bit for bit through a second write and read. Up to four records are
// read in a row, as a caller reading its own data would, and each ellipse is evaluated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZelMathFaultEllipse.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool SameBits(const ZelMathVector& a, const ZelMathVector& b) {
  return SameBits(a.GetX(), b.GetX()) && SameBits(a.GetY(), b.GetY()) &&
         SameBits(a.GetZ(), b.GetZ());
}

bool SameFields(const ZelMathFaultEllipse& a, const ZelMathFaultEllipse& b) {
  return SameBits(a.GetAngleX(), b.GetAngleX()) && SameBits(a.GetAngleY(), b.GetAngleY()) &&
         SameBits(a.GetAngleZ(), b.GetAngleZ()) && SameBits(a.GetWidth(), b.GetWidth()) &&
         SameBits(a.GetHeight(), b.GetHeight()) && SameBits(a.GetDepth(), b.GetDepth()) &&
         SameBits(a.GetCenter().AsVector(), b.GetCenter().AsVector());
}

bool IsZero(const ZelMathFaultEllipse& e) {
  const ZelMathFaultEllipse zero(ZelMathPoint(), 0.0, 0.0, 0.0, ZelMathVector(), ZelMathVector(),
                                 ZelMathVector());
  return e.GetRefCount() == 0 && SameFields(e, zero);
}

// Writes `e` again and reads it back; the record is as long as the `consumed` bytes it came from.
void CheckRoundTrip(const ZelMathFaultEllipse& e, long long consumed) {
  ZelMathMemoryStream out(1712, false);
  e.Stream(out);
  Check(!out.IsFailed() && out.GetSize() == consumed);
  Check(out.Reset());
  const ZelMathFaultEllipse back(out);
  Check(!out.IsFailed() && out.GetRemainingBytes() == 0);
  Check(SameFields(back, e) && back.GetRefCount() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ZelNuvNullSink quiet;
  ZelNuvOutput::SetSink(&quiet);

  ZelMathMemoryStream s(data, size);
  for (int record = 0; record < 4; ++record) {
    const long long before = s.GetCurrentPosition();
    const bool wasFailed = s.IsFailed();
    const ZelMathFaultEllipse e(s);
    Check(s.GetCurrentPosition() >= before && s.GetCurrentPosition() <= s.GetSize());
    if (wasFailed || s.IsFailed()) {
      Check(IsZero(e));
      break;
    }
    // Only a whole record of the right type fills fields (a genuine all-zero record aside).
    if (!IsZero(e)) CheckRoundTrip(e, s.GetCurrentPosition() - before);
    e.CheckInEllipse(ZelMathPoint(1.0, -2.0, 0.5));
    e.CheckInEllipse(e.GetCenter());
  }
  return 0;
}
