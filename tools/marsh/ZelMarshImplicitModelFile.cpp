// Implicit MODEL files: one implicit model record in a checked envelope (see
// ZelMarshImplicitModelFile.h).
#include "ZelMarshImplicitModelFile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "ZelMathStream.h"
#include "ZelNuvOutput.h"

namespace {

// Converts an implicit model to a self-checking byte image and back. Encoding streams the model
// into memory and puts a 20-byte header in front of the result. Decoding checks magic, flags, size
// and checksum in that order before the record is parsed, then requires the parse to have used up
// the image. Loading reads the whole file and passes it to the decoder, so files and in-memory
// buffers go through the same checks. Failures return false or null with a message in the error
// argument.
constexpr char kMagic[5] = "ZIM1";
// 4 magic + 4 flags + 8 size + 4 checksum bytes; the stream image starts at this offset.
constexpr std::size_t kEnvelope = 20;
constexpr long long kMaxFile = 1LL << 31;
constexpr int kStreamVersion = 1712;

// zlib takes the length as a uInt, so longer data goes in pieces of at most 2^30 bytes. The
// running value is passed in and returned, which lets calls be chained over separate buffers.
unsigned long Crc(unsigned long crc, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    crc = ::crc32(crc, data, chunk);
    data += chunk;
    n -= chunk;
  }
  return crc;
}

void PutLE(std::vector<unsigned char>& out, unsigned long long v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Starts at the highest byte, so the bytes 01 02 give 0x0201 = 513 whatever the host's byte order.
unsigned long long GetLE(const unsigned char* p, int bytes) {
  unsigned long long v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool ReadFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  in.seekg(0, std::ios::end);
  const long long size = in.tellg();
  // tellg gives -1 on failure. Both bounds are tested before the buffer is sized from this value.
  if (size < 0 || size > kMaxFile) {
    error = path + ": not an implicit model (size)";
    return false;
  }
  in.seekg(0);
  bytes.resize(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    error = path + ": read error";
    return false;
  }
  return true;
}

}  // namespace

bool ZelMarshEncodeImplicitModel(const ZelMathImplicitModel& model,
                                 std::vector<unsigned char>& bytes, std::string& error) {
  ZelMathMemoryStream stream(kStreamVersion, false);
  if (model.Stream(stream) != 0) {
    error = "the implicit model cannot be written";
    return false;
  }
  const std::vector<unsigned char> image = stream.GetBytes();
  bytes.assign(kMagic, kMagic + 4);
  PutLE(bytes, 0, 4);
  PutLE(bytes, image.size(), 8);
  // Computed while bytes holds just the 16 header bytes, so the checksum field itself is not
  // covered.
  const unsigned long crc =
      Crc(Crc(::crc32(0L, Z_NULL, 0), bytes.data(), 16), image.data(), image.size());
  PutLE(bytes, crc, 4);
  bytes.insert(bytes.end(), image.begin(), image.end());
  return true;
}

std::unique_ptr<ZelMathImplicitModel> ZelMarshDecodeImplicitModel(
    const std::vector<unsigned char>& bytes, const std::string& name, std::string& error) {
  auto fail = [&](const std::string& why) {
    error = name + ": " + why;
    return std::unique_ptr<ZelMathImplicitModel>();
  };
  if (bytes.size() < kEnvelope || std::memcmp(bytes.data(), kMagic, 4) != 0)
    return fail("not an implicit model file (marsh implicit writes them)");
  if (GetLE(bytes.data() + 4, 4) != 0) return fail("implicit model of a later release (flags)");
  const unsigned long long size = GetLE(bytes.data() + 8, 8);
  // The length test above keeps this subtraction from wrapping. Equality rejects missing as well
  // as extra bytes, and keeps the checksum below within the buffer.
  if (size != bytes.size() - kEnvelope) return fail("truncated or damaged (size)");
  const unsigned long crc =
      Crc(Crc(::crc32(0L, Z_NULL, 0), bytes.data(), 16), bytes.data() + kEnvelope, size);
  if (crc != GetLE(bytes.data() + 16, 4)) return fail("damaged (checksum)");
  ZelMathMemoryStream stream(bytes.data() + kEnvelope, static_cast<std::size_t>(size));
  if (stream.IsFailed()) return fail("damaged (stream header)");
  std::string reason;
  std::unique_ptr<ZelMathImplicitModel> model;
  {
    ZelNuvNullSink quiet;
    // The sink is swapped for the read only; the previous one must be back before quiet goes out
    // of scope.
    ZelNuvOutputSink* previous = ZelNuvOutput::SetSink(&quiet);
    model = ZelMathImplicitModel::Read(stream, reason);
    ZelNuvOutput::SetSink(previous);
  }
  if (!model) return fail(reason);
  if (stream.GetRemainingBytes() != 0) return fail("damaged (bytes after the record)");
  return model;
}

bool ZelMarshIsImplicitModelFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[4] = {0, 0, 0, 0};
  // A file shorter than four bytes fails the read and counts as no match.
  return in.read(head, 4) && std::equal(head, head + 4, kMagic);
}

std::unique_ptr<ZelMathImplicitModel> ZelMarshLoadImplicitModel(const std::string& path,
                                                                std::string& error) {
  std::vector<unsigned char> bytes;
  if (!ReadFile(path, bytes, error)) return nullptr;
  return ZelMarshDecodeImplicitModel(bytes, path, error);
}
