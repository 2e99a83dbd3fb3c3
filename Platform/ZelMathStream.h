// The platform's binary stream: typed values written in order and read back in the same order.
//
// Encoding (independent of the host): little-endian, fixed widths.
//   Boolean  8 bits, written 0 or 1; any non-zero byte reads true
//   UChar    8 bits
//   Short    16-bit two's complement
//   Long     32-bit two's complement (an `int`)
//   Double   IEEE-754 binary64
//   String   Long length (-1 for a null string), then that many bytes, no terminator stored
//   arrays   Long count, then the values
//   Point, Vector  three Doubles x, y, z
// Labels are accepted by every typed operation and never stored (the library passes "").
//
// An image (what a file holds, what GetBytes returns) starts with a 9-byte header:
//   4 bytes magic "ZMS1", Long version, 1 byte flag (0 or 1).
// Positions, sizes and counts of remaining bytes are those of the data after the header.
//
// Failure: every read is bounds-checked. Reading past the end, an array count that is negative,
// does not match the expected count or exceeds what is left, a string length below -1 or
// beyond what is left, sets a sticky failed state. The failing read and every read after it
// yield zero values (0, false, null, the origin) and leave the position unchanged; nothing is
// ever allocated beyond what the remaining bytes could hold. Writes on a failed stream are
// ignored. The stream writes nothing on the trace output: readers test IsFailed() and report in
// their own words; GetFailureMessage() says what went wrong first. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "ZelMathPoint.h"

class ZelMathStream {
 public:
  virtual ~ZelMathStream() = default;

  // The release for which the stream is written and the flag beside it (0 / false when the
  // header of a read image could not be parsed).
  int GetVersion() const { return _Version; }
  bool GetFlag() const { return _Flag; }

  bool IsFailed() const { return _Failed; }
  // The first failure's description, "" while the stream has not failed.
  const char* GetFailureMessage() const { return _FailureMessage; }
  // Leaves the failed state; the position is where the failing operation found it.
  void ClearFailure();

  // Offset in the data, in [0, GetSize()].
  long long GetCurrentPosition() const { return _Position; }
  long long GetSize() const { return static_cast<long long>(_Data.size()); }
  long long GetRemainingBytes() const { return GetSize() - _Position; }
  // Goes to an absolute data position; false, and no move, when outside [0, GetSize()].
  bool Reset(long long position = 0);
  // Moves by `bytes` (negative goes back); false, and no move, when the target is outside.
  bool Advance(long long bytes);

  void WriteBoolean(bool value, const char* label = "");
  bool ReadBoolean(const char* label = "");
  void WriteUChar(unsigned char value, const char* label = "");
  unsigned char ReadUChar(const char* label = "");

  void WriteShort(short value, const char* label = "");
  short ReadShort(const char* label = "");
  void WriteLong(int value, const char* label = "");
  int ReadLong(const char* label = "");
  void WriteDouble(double value, const char* label = "");
  double ReadDouble(const char* label = "");

  // Arrays: the count, then the values. `values` may be null only when `count` is 0; a
  // negative count or a null array with a positive count fails and writes nothing.
  void WriteShort(const short* values, int count, const char* label = "");
  void WriteLong(const int* values, int count, const char* label = "");
  void WriteDouble(const double* values, int count, const char* label = "");

  // Reads an array whose count must be `count` into `values` (room for `count` values). On
  // failure (other stored count, truncated values, negative count, null `values` with a
  // positive count) returns false and sets `values[0 .. count)` to zero when it can.
  bool ReadShort(short* values, int count, const char* label = "");
  bool ReadLong(int* values, int count, const char* label = "");
  bool ReadDouble(double* values, int count, const char* label = "");

  // Reads an array of any count. Returns a buffer from new[] that the caller frees with
  // delete[], and its count; null with count 0 for an empty array or on failure. A negative
  // count, or one whose values exceed the remaining bytes, fails before anything is allocated.
  short* ReadShortArray(int& count, const char* label = "");
  int* ReadLongArray(int& count, const char* label = "");
  double* ReadDoubleArray(int& count, const char* label = "");

  // A null string is written with length -1.
  void WriteString(const char* value, const char* label = "");
  // A NUL-terminated buffer from new[] (the caller frees it with delete[]), or null for a null
  // string or on failure.
  char* ReadString(const char* label = "");

  void WritePoint(const ZelMathPoint& point, const char* label = "");
  ZelMathPoint ReadPoint(const char* label = "");
  void WriteVector(const ZelMathVector& vector, const char* label = "");
  ZelMathVector ReadVector(const char* label = "");

  static constexpr std::size_t kHeaderSize = 9;
  static constexpr char kMagic[5] = "ZMS1";

 protected:
  // An empty stream that carries `version` and `flag`.
  ZelMathStream(int version, bool flag) : _Version(version), _Flag(flag) {}
  ZelMathStream(const ZelMathStream&) = default;
  ZelMathStream& operator=(const ZelMathStream&) = default;

  // Takes a whole image (header and data): sets version, flag and data, the position to 0.
  // A missing, short or wrong header leaves no data, version 0, flag false and the failed
  // state. Returns false in that case.
  bool ParseImage(const unsigned char* bytes, std::size_t size);
  // The whole image: header then data.
  std::vector<unsigned char> BuildImage() const;

  // Sets the failed state with `message` unless already failed (the first cause is kept).
  void Fail(const char* message);
  void SetWritable(bool writable) { _Writable = writable; }
  bool IsWritable() const { return _Writable; }

 private:
  bool CanRead(long long bytes);
  // Fails on a negative count, or a null array with a positive count.
  bool CheckArrayArguments(const void* values, int count);
  bool CanWrite();
  void PutBytes(const unsigned char* bytes, std::size_t size);
  const unsigned char* TakeBytes(std::size_t size);
  void PutU16(unsigned int value);
  void PutU32(unsigned long value);
  void PutU64(unsigned long long value);
  // Reads an array count and checks it against the remaining bytes (`width` bytes per value);
  // fails, and restores the position, when it is negative or too large.
  bool ReadCount(int& count, std::size_t width);
  template <typename T>
  bool ReadFixedArray(T* values, int count, std::size_t width, T (ZelMathStream::*read)());
  template <typename T>
  T* ReadAnyArray(int& count, std::size_t width, T (ZelMathStream::*read)());
  short DecodeShort();
  int DecodeLong();
  double DecodeDouble();

  std::vector<unsigned char> _Data;
  long long _Position = 0;
  int _Version = 0;
  bool _Flag = false;
  bool _Failed = false;
  bool _Writable = true;
  const char* _FailureMessage = "";
};

// A stream held in memory. Built with a version and a flag it starts empty, ready for writing;
// built from an image it parses the header and is ready for reading. Writes overwrite the bytes
// at the position and extend the data at its end; after writing, Reset() reads it back.
class ZelMathMemoryStream : public ZelMathStream {
 public:
  ZelMathMemoryStream(int version, bool flag);
  // `bytes` may be null only when `size` is 0 (an empty image fails on its missing header).
  ZelMathMemoryStream(const unsigned char* bytes, std::size_t size);
  explicit ZelMathMemoryStream(const std::vector<unsigned char>& bytes);

  // The whole image, header included, as a file would hold it.
  std::vector<unsigned char> GetBytes() const { return BuildImage(); }
};

// A stream kept in a file. Write mode creates (truncates) the file at once and writes the
// header and the data when Close() is called or the stream is destroyed. Read mode loads the
// whole file (its size bounds the memory used) and parses the header. A null path, a file that
// cannot be opened or read, or a bad header give the failed state.
class ZelMathFileStream : public ZelMathStream {
 public:
  enum Mode { Read, Write };

  // `version` and `flag` are those written in Write mode; in Read mode they come from the file.
  ZelMathFileStream(const char* path, Mode mode, int version = 0, bool flag = false);
  ~ZelMathFileStream() override;
  ZelMathFileStream(const ZelMathFileStream&) = delete;
  ZelMathFileStream& operator=(const ZelMathFileStream&) = delete;

  Mode GetMode() const { return _Mode; }
  // True from a successful open until Close().
  bool IsOpen() const { return _Open; }
  // Write mode: writes the image and closes the file; false when the file could not be
  // written, was never open, or the stream has failed (the file then holds what was written
  // before the failure). Read mode: closes. Later writes fail; a second call returns what the
  // first returned.
  bool Close();

 private:
  void OpenForReading(const char* path);
  void OpenForWriting(const char* path);

  Mode _Mode;
  std::FILE* _File = nullptr;
  bool _Open = false;
  bool _CloseResult = false;
};
