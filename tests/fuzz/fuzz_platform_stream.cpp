// Reads arbitrary bytes as a stream image, driven by a short program taken from the input.
//
// Input layout: byte 0 gives the program length n (modulo 32), bytes 1 .. n are the program,
// the rest is the image. Each program byte selects a read (low 4 bits) and a small argument
// (high 4 bits: a fixed array count, or a position move). Besides not crashing, the target
// checks the stream's invariants: the position stays inside the data, a failed stream yields
// zero values, allocating readers return counts that fit in what was left, and an image that
// parsed comes back byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ZelMathStream.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckPosition(const ZelMathStream& s) {
  Check(s.GetCurrentPosition() >= 0 && s.GetCurrentPosition() <= s.GetSize());
}

template <typename T>
void CheckArray(ZelMathStream& s, T* values, int count, long long left, bool wasFailed) {
  std::unique_ptr<T[]> owner(values);
  Check((values == nullptr) == (count == 0));
  Check(count >= 0 && static_cast<long long>(count) * static_cast<long long>(sizeof(T)) <= left);
  if (wasFailed) Check(values == nullptr && s.IsFailed());
}

template <typename T>
void CheckFixed(ZelMathStream& s, bool (ZelMathStream::*read)(T*, int, const char*), int count) {
  T values[16];
  const bool wasFailed = s.IsFailed();
  const bool ok = (s.*read)(values, count, "");
  Check(!(ok && wasFailed));
  if (!ok) {
    for (int i = 0; i < count; ++i) Check(values[i] == T());
  }
}

void RunScalar(ZelMathStream& s, unsigned op) {
  const bool wasFailed = s.IsFailed();
  bool zero = true;
  switch (op) {
    case 0:
      zero = !s.ReadBoolean("");
      break;
    case 1:
      zero = s.ReadUChar("") == 0;
      break;
    case 2:
      zero = s.ReadShort("") == 0;
      break;
    case 3:
      zero = s.ReadLong("") == 0;
      break;
    case 4:
      zero = s.ReadDouble("") == 0.0;
      break;
    case 5:
      zero = s.ReadPoint("") == ZelMathPoint();
      break;
    case 6:
      zero = s.ReadVector("") == ZelMathVector();
      break;
    case 7: {
      std::unique_ptr<char[]> text(s.ReadString(""));
      zero = text == nullptr;
      if (text) Check(std::strlen(text.get()) <= static_cast<std::size_t>(s.GetSize()));
      break;
    }
  }
  if (wasFailed) Check(zero);
}

void RunArray(ZelMathStream& s, unsigned op, int argument) {
  const long long left = s.GetRemainingBytes();
  const bool wasFailed = s.IsFailed();
  int count = -1;
  switch (op) {
    case 8:
      CheckArray(s, s.ReadShortArray(count, ""), count, left, wasFailed);
      break;
    case 9:
      CheckArray(s, s.ReadLongArray(count, ""), count, left, wasFailed);
      break;
    case 10:
      CheckArray(s, s.ReadDoubleArray(count, ""), count, left, wasFailed);
      break;
    case 11:
      CheckFixed<short>(s, &ZelMathStream::ReadShort, argument);
      break;
    case 12:
      CheckFixed<int>(s, &ZelMathStream::ReadLong, argument);
      break;
    case 13:
      CheckFixed<double>(s, &ZelMathStream::ReadDouble, argument);
      break;
  }
}

void RunMove(ZelMathStream& s, unsigned op, int argument) {
  const long long before = s.GetCurrentPosition();
  bool moved = false;
  if (op == 14) {
    moved = s.Reset(argument);
    Check(moved == (argument <= s.GetSize()));
  } else if (argument == 15) {
    s.ClearFailure();
    Check(!s.IsFailed());
  } else {
    moved = s.Advance(argument - 8);
  }
  if (!moved) Check(s.GetCurrentPosition() == before);
}

void Run(ZelMathStream& s, unsigned char instruction) {
  const unsigned op = instruction & 0x0Fu;
  const int argument = instruction >> 4;
  if (op < 8) {
    RunScalar(s, op);
  } else if (op < 14) {
    RunArray(s, op, argument);
  } else {
    RunMove(s, op, argument);
  }
  CheckPosition(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t length = std::min<std::size_t>(data[0] % 32, size - 1);
  const std::uint8_t* program = data + 1;
  const std::uint8_t* image = program + length;
  const std::size_t imageSize = size - 1 - length;

  ZelMathMemoryStream s(image, imageSize);
  if (s.IsFailed()) {
    Check(s.GetSize() == 0 && s.GetVersion() == 0 && !s.GetFlag());
  } else {
    const std::vector<unsigned char> back = s.GetBytes();
    Check(back.size() == imageSize && std::memcmp(back.data(), image, imageSize) == 0);
  }
  for (std::size_t i = 0; i < length; ++i) Run(s, program[i]);

  // The stream stays usable for writing after any sequence of reads.
  s.ClearFailure();
  const long long at = s.GetCurrentPosition();
  s.WriteLong(0x5A5A5A5A, "");
  Check(s.Reset(at) && s.ReadLong("") == 0x5A5A5A5A && !s.IsFailed());
  return 0;
}
