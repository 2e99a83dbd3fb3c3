// Typed reading and writing on the byte buffer shared by the memory and file streams.
//
// Values are assembled byte by byte with shifts, so the encoding is little-endian whatever the
// host. Every read first checks that the bytes it needs are there; a failed read consumes
// nothing.
#include "ZelMathStream.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

// The codecs below rest on these widths: U32ToInt maps 32 bits onto an int, and DecodeDouble
// copies a 64-bit pattern straight into a double.
static_assert(sizeof(int) == 4, "Long values are stored as 32-bit ints");
static_assert(sizeof(short) == 2, "Short values are stored as 16-bit shorts");
static_assert(sizeof(double) == 8, "Double values are stored as IEEE-754 binary64");

namespace {

// Fail keeps only the pointer it is given, so a message must outlive the stream. String literals
// do.
const char* const kPastEnd = "read past the end of the stream";
const char* const kNegativeCount = "negative array count";
const char* const kCountMismatch = "array count does not match";
const char* const kCountTooLarge = "array larger than the rest of the stream";
const char* const kBadLength = "bad string length";
const char* const kNullValues = "null array with a positive count";
const char* const kNoMemory = "out of memory";
const char* const kNotWritable = "stream not open for writing";
const char* const kMissingHeader = "missing stream header";
const char* const kBadHeader = "bad stream header";

constexpr std::size_t kShortSize = 2;
constexpr std::size_t kLongSize = 4;
constexpr std::size_t kDoubleSize = 8;

// Each byte is widened before its shift. As a promoted int, b[3] << 24 could reach the sign bit.
// Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
unsigned long GetU32(const unsigned char* b) {
  return static_cast<unsigned long>(b[0]) | (static_cast<unsigned long>(b[1]) << 8) |
         (static_cast<unsigned long>(b[2]) << 16) | (static_cast<unsigned long>(b[3]) << 24);
}

// Takes values up to 0xFFFFFFFF. The upper half is moved down by 2^31 and then offset by INT_MIN,
// so 0xFFFFFFFF becomes 0x7FFFFFFF + INT_MIN = -1 and no step overflows.
int U32ToInt(unsigned long u) {
  // Two's complement without relying on implementation-defined narrowing.
  return u <= static_cast<unsigned long>(INT_MAX) ? static_cast<int>(u)
                                                  : static_cast<int>(u - 0x80000000UL) + INT_MIN;
}

}  // namespace

// ---- state and positions ---------------------------------------------------------------------

void ZelMathStream::ClearFailure() {
  _Failed = false;
  _FailureMessage = "";
}

void ZelMathStream::Fail(const char* message) {
  if (_Failed) return;
  _Failed = true;
  _FailureMessage = message;
}

bool ZelMathStream::Reset(long long position) {
  if (position < 0 || position > GetSize()) return false;
  _Position = position;
  return true;
}

bool ZelMathStream::Advance(long long bytes) {
  // Compare without forming _Position + bytes, which could overflow.
  if (bytes < -_Position || bytes > GetRemainingBytes()) return false;
  // The two bounds keep _Position in [0, GetSize()], which PutBytes and TakeBytes rely on. At
  // position 10 of 30, moves from -10 to 20 are accepted.
  _Position += bytes;
  return true;
}

// ---- header ----------------------------------------------------------------------------------

bool ZelMathStream::ParseImage(const unsigned char* bytes, std::size_t size) {
  // Old contents are dropped before the checks. An earlier failed state is not: a stream that has
  // already failed stays failed after a good parse.
  _Data.clear();
  _Position = 0;
  _Version = 0;
  _Flag = false;
  if (bytes == nullptr || size < kHeaderSize) {
    Fail(kMissingHeader);
    return false;
  }
  // The size test above must come first, as this reads up to byte 8. Four bytes are compared
  // because the terminator of kMagic is not part of the header. A flag byte above 1 is refused,
  // whereas ReadBoolean accepts any non-zero byte.
  if (std::memcmp(bytes, kMagic, 4) != 0 || bytes[8] > 1) {
    Fail(kBadHeader);
    return false;
  }
  try {
    _Data.assign(bytes + kHeaderSize, bytes + size);
  } catch (const std::bad_alloc&) {
    Fail(kNoMemory);
    return false;
  }
  // Set only once the data is copied, so running out of memory leaves version 0 and flag false.
  _Version = U32ToInt(GetU32(bytes + 4));
  _Flag = bytes[8] != 0;
  return true;
}

std::vector<unsigned char> ZelMathStream::BuildImage() const {
  std::vector<unsigned char> image(kMagic, kMagic + 4);
  // Going through unsigned int keeps a negative version to 32 bits, so -1 is stored as FF FF FF
  // FF, which U32ToInt turns back into -1.
  const unsigned long version = static_cast<unsigned long>(static_cast<unsigned int>(_Version));
  for (int shift = 0; shift < 32; shift += 8) {
    image.push_back(static_cast<unsigned char>((version >> shift) & 0xFFu));
  }
  image.push_back(_Flag ? 1 : 0);
  image.insert(image.end(), _Data.begin(), _Data.end());
  return image;
}

// ---- raw bytes -------------------------------------------------------------------------------

bool ZelMathStream::CanRead(long long bytes) {
  // After a failure even a read that would fit is refused, until ClearFailure is called.
  if (_Failed) return false;
  if (bytes > GetRemainingBytes()) {
    Fail(kPastEnd);
    return false;
  }
  return true;
}

bool ZelMathStream::CanWrite() {
  if (_Failed) return false;
  if (!_Writable) {
    Fail(kNotWritable);
    return false;
  }
  return true;
}

void ZelMathStream::PutBytes(const unsigned char* bytes, std::size_t size) {
  if (!CanWrite() || size == 0) return;
  const std::size_t position = static_cast<std::size_t>(_Position);
  // Splits the write into a part that replaces existing bytes and a part that extends the data.
  // With 8 bytes held, position 6 and size 4, overlap is 2: two bytes are replaced, two appended,
  // and the position ends at 10. The subtraction cannot wrap because the position never exceeds
  // the size.
  const std::size_t overlap = std::min(size, _Data.size() - position);
  try {
    // The extension comes before the overwrite because only it can fail. When storage runs out,
    // the old bytes and the position are still intact.
    _Data.insert(_Data.end(), bytes + overlap, bytes + size);
  } catch (const std::bad_alloc&) {
    Fail(kNoMemory);
    return;
  }
  // The data pointer is fetched after the insertion, which may have moved the buffer.
  std::memcpy(_Data.data() + position, bytes, overlap);
  _Position += static_cast<long long>(size);
}

// The caller has checked with CanRead that `size` bytes remain.
const unsigned char* ZelMathStream::TakeBytes(std::size_t size) {
  // Points into _Data, so it holds only until the next write. Callers decode or copy the bytes at
  // once.
  const unsigned char* bytes = _Data.data() + _Position;
  _Position += static_cast<long long>(size);
  return bytes;
}

void ZelMathStream::PutU16(unsigned int value) {
  const unsigned char b[2] = {static_cast<unsigned char>(value & 0xFFu),
                              static_cast<unsigned char>((value >> 8) & 0xFFu)};
  PutBytes(b, 2);
}

void ZelMathStream::PutU32(unsigned long value) {
  unsigned char b[4];
  // Lowest byte first, the order GetU32 expects: 513 goes out as 01 02 00 00.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
  PutBytes(b, 4);
}

void ZelMathStream::PutU64(unsigned long long value) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
  PutBytes(b, 8);
}

short ZelMathStream::DecodeShort() {
  const unsigned char* b = TakeBytes(kShortSize);
  const unsigned int u = static_cast<unsigned int>(b[0]) | (static_cast<unsigned int>(b[1]) << 8);
  // Values above 0x7FFF stand for negatives: 0xFFFE is 65534 - 65536 = -2.
  return static_cast<short>(u <= 0x7FFFu ? static_cast<int>(u) : static_cast<int>(u) - 0x10000);
}

int ZelMathStream::DecodeLong() {
  return U32ToInt(GetU32(TakeBytes(kLongSize)));
}

double ZelMathStream::DecodeDouble() {
  const unsigned char* b = TakeBytes(kDoubleSize);
  std::uint64_t bits = 0;
  // Starts at the highest byte, so that b[0] ends up in the lowest eight bits, mirroring PutU64.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// ---- scalars ---------------------------------------------------------------------------------

void ZelMathStream::WriteBoolean(bool value, const char* /*label*/) {
  const unsigned char b = value ? 1 : 0;
  PutBytes(&b, 1);
}

bool ZelMathStream::ReadBoolean(const char* /*label*/) {
  // The short circuit matters: TakeBytes makes no bounds check of its own and must not run when
  // CanRead refuses.
  return CanRead(1) && *TakeBytes(1) != 0;
}

void ZelMathStream::WriteUChar(unsigned char value, const char* /*label*/) {
  PutBytes(&value, 1);
}

unsigned char ZelMathStream::ReadUChar(const char* /*label*/) {
  return CanRead(1) ? *TakeBytes(1) : 0;
}

void ZelMathStream::WriteShort(short value, const char* /*label*/) {
  PutU16(static_cast<unsigned int>(static_cast<unsigned short>(value)));
}

short ZelMathStream::ReadShort(const char* /*label*/) {
  return CanRead(kShortSize) ? DecodeShort() : 0;
}

void ZelMathStream::WriteLong(int value, const char* /*label*/) {
  PutU32(static_cast<unsigned long>(static_cast<unsigned int>(value)));
}

int ZelMathStream::ReadLong(const char* /*label*/) {
  return CanRead(kLongSize) ? DecodeLong() : 0;
}

void ZelMathStream::WriteDouble(double value, const char* /*label*/) {
  std::uint64_t bits;
  // The bit pattern is stored, not a converted number, so infinities and -0.0 come back unchanged.
  std::memcpy(&bits, &value, sizeof bits);
  PutU64(bits);
}

double ZelMathStream::ReadDouble(const char* /*label*/) {
  return CanRead(kDoubleSize) ? DecodeDouble() : 0.0;
}

// ---- points and vectors ----------------------------------------------------------------------

void ZelMathStream::WritePoint(const ZelMathPoint& point, const char* label) {
  WriteDouble(point.GetX(), label);
  WriteDouble(point.GetY(), label);
  WriteDouble(point.GetZ(), label);
}

ZelMathPoint ZelMathStream::ReadPoint(const char* /*label*/) {
  // All three coordinates or none: a truncated point reads as the origin.
  if (!CanRead(3 * kDoubleSize)) return ZelMathPoint();
  // x and y are decoded in separate statements because C++ leaves the evaluation order of
  // constructor arguments open, and each decode moves the position.
  const double x = DecodeDouble();
  const double y = DecodeDouble();
  return ZelMathPoint(x, y, DecodeDouble());
}

// A vector is written and read as the point at its end.
void ZelMathStream::WriteVector(const ZelMathVector& vector, const char* label) {
  WritePoint(ZelMathPoint(vector.GetX(), vector.GetY(), vector.GetZ()), label);
}

ZelMathVector ZelMathStream::ReadVector(const char* label) {
  return ReadPoint(label).AsVector();
}

// ---- strings ---------------------------------------------------------------------------------

void ZelMathStream::WriteString(const char* value, const char* label) {
  if (value == nullptr) {
    WriteLong(-1, label);
    return;
  }
  const std::size_t length = std::strlen(value);
  // Tested before the length is written, so a refused string leaves nothing in the stream.
  if (length > static_cast<std::size_t>(INT_MAX)) {
    Fail(kBadLength);
    return;
  }
  // "abc" takes 7 bytes: 03 00 00 00, then the three characters. If writing the length fails, the
  // sticky state makes PutBytes ignore the characters.
  WriteLong(static_cast<int>(length), label);
  PutBytes(reinterpret_cast<const unsigned char*>(value), length);
}

char* ZelMathStream::ReadString(const char* /*label*/) {
  if (!CanRead(kLongSize)) return nullptr;
  const long long start = _Position;
  const int length = DecodeLong();
  // A stored null string is a valid result that moves past its length. Only IsFailed() tells it
  // from an error.
  if (length == -1) return nullptr;
  if (length < -1 || length > GetRemainingBytes()) {
    _Position = start;
    Fail(kBadLength);
    return nullptr;
  }
  // The length is widened before adding 1 for the terminator, so INT_MAX does not overflow. It has
  // already been checked against the remaining bytes, which bounds the allocation.
  char* text = new (std::nothrow) char[static_cast<std::size_t>(length) + 1];
  if (text == nullptr) {
    _Position = start;
    Fail(kNoMemory);
    return nullptr;
  }
  std::memcpy(text, TakeBytes(static_cast<std::size_t>(length)), static_cast<std::size_t>(length));
  // Length 0 gives an empty string, distinct from null. A zero byte inside the stored text ends
  // the string early for the caller, though the position has passed all of it.
  text[length] = '\0';
  return text;
}

// ---- arrays ----------------------------------------------------------------------------------

bool ZelMathStream::CheckArrayArguments(const void* values, int count) {
  if (count < 0) {
    Fail(kNegativeCount);
    return false;
  }
  if (values == nullptr && count > 0) {
    Fail(kNullValues);
    return false;
  }
  return true;
}

void ZelMathStream::WriteShort(const short* values, int count, const char* label) {
  // Arguments are checked before the count goes out, so a refused array leaves no count without
  // values. Three shorts take 4 + 3 * 2 = 10 bytes.
  if (!CheckArrayArguments(values, count)) return;
  WriteLong(count, label);
  for (int i = 0; i < count; ++i) WriteShort(values[i], label);
}

void ZelMathStream::WriteLong(const int* values, int count, const char* label) {
  if (!CheckArrayArguments(values, count)) return;
  WriteLong(count, label);
  for (int i = 0; i < count; ++i) WriteLong(values[i], label);
}

void ZelMathStream::WriteDouble(const double* values, int count, const char* label) {
  if (!CheckArrayArguments(values, count)) return;
  WriteLong(count, label);
  for (int i = 0; i < count; ++i) WriteDouble(values[i], label);
}

bool ZelMathStream::ReadCount(int& count, std::size_t width) {
  count = 0;
  if (!CanRead(kLongSize)) return false;
  const long long start = _Position;
  const int stored = DecodeLong();
  const char* problem = nullptr;
  // The size is computed in 64 bits, where even INT_MAX * 8 fits. A count of 5 doubles needs 40
  // bytes, so with 36 left it is refused and the position returns to before the count.
  if (stored < 0) {
    problem = kNegativeCount;
  } else if (static_cast<long long>(stored) * static_cast<long long>(width) > GetRemainingBytes()) {
    problem = kCountTooLarge;
  }
  if (problem != nullptr) {
    _Position = start;
    Fail(problem);
    return false;
  }
  count = stored;
  return true;
}

template <typename T>
bool ZelMathStream::ReadFixedArray(T* values, int count, std::size_t width,
                                   T (ZelMathStream::*read)()) {
  const long long start = _Position;
  int stored = 0;
  bool ok = CheckArrayArguments(values, count) && ReadCount(stored, width);
  // A stored count of 3 where 4 is expected rewinds to before the count, so after ClearFailure the
  // caller can read the array again with another size.
  if (ok && stored != count) {
    _Position = start;
    Fail(kCountMismatch);
    ok = false;
  }
  // One loop serves both outcomes: it decodes on success and fills with zeros on failure. The
  // decoders make no bounds check. ReadCount has already covered stored * width bytes, which is
  // enough only because stored equals count here.
  for (int i = 0; values != nullptr && i < count; ++i) values[i] = ok ? (this->*read)() : T();
  return ok;
}

template <typename T>
T* ZelMathStream::ReadAnyArray(int& count, std::size_t width, T (ZelMathStream::*read)()) {
  const long long start = _Position;
  // An empty array and a failure both return null with count 0, but the empty one has consumed its
  // count and leaves IsFailed() false.
  if (!ReadCount(count, width) || count == 0) return nullptr;
  T* values = new (std::nothrow) T[static_cast<std::size_t>(count)];
  if (values == nullptr) {
    _Position = start;
    // ReadCount has already set the count, so it must be cleared to match the null result.
    count = 0;
    Fail(kNoMemory);
    return nullptr;
  }
  for (int i = 0; i < count; ++i) values[i] = (this->*read)();
  return values;
}

bool ZelMathStream::ReadShort(short* values, int count, const char* /*label*/) {
  // The width and the decoder must agree: the width is what gets bounds-checked, the decoder what
  // actually consumes bytes.
  return ReadFixedArray(values, count, kShortSize, &ZelMathStream::DecodeShort);
}

bool ZelMathStream::ReadLong(int* values, int count, const char* /*label*/) {
  return ReadFixedArray(values, count, kLongSize, &ZelMathStream::DecodeLong);
}

bool ZelMathStream::ReadDouble(double* values, int count, const char* /*label*/) {
  return ReadFixedArray(values, count, kDoubleSize, &ZelMathStream::DecodeDouble);
}

short* ZelMathStream::ReadShortArray(int& count, const char* /*label*/) {
  return ReadAnyArray(count, kShortSize, &ZelMathStream::DecodeShort);
}

int* ZelMathStream::ReadLongArray(int& count, const char* /*label*/) {
  return ReadAnyArray(count, kLongSize, &ZelMathStream::DecodeLong);
}

double* ZelMathStream::ReadDoubleArray(int& count, const char* /*label*/) {
  return ReadAnyArray(count, kDoubleSize, &ZelMathStream::DecodeDouble);
}
