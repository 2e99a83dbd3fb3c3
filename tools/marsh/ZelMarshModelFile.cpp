/*
 * Converts a function to and from the bytes of a MODEL file. Writing streams the function into
 * memory, puts a 20-byte checksummed envelope in front and hands the whole to the output writer.
 * Reading goes through stages that each rely on the one before: load the bytes, verify and strip
 * the envelope if there is one, check the stream version, peek at the record's tag, build the
 * function, then try one evaluation. A failed stage fills the error text and yields null, and a
 * function already built is released.
 */
#include "ZelMarshModelFile.h"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "ZelMarshOutputFile.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"

namespace {

// Returns the complete content in `bytes`, or false with `error` set. On failure `bytes` may hold
// a partial read, so it must not be used then.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
  if (ZelMarshOutputFile::IsStandardStream(path)) {
    // Drops an end-of-file or failure state left by earlier reading, which would make the first
    // read return nothing.
    std::cin.clear();
    bytes.clear();
    char buffer[1 << 16];
    // The last, short block makes read() fail although it delivered data, so gcount() decides
    // whether to go on. An input of 70000 bytes arrives as 65536 and then 4464, and the next read
    // gives 0 and ends the loop.
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
      bytes.insert(bytes.end(), buffer, buffer + std::cin.gcount());
      // The length of a stream is not known ahead, so the limit is tested after each block; the
      // excess held is at most one 64 KiB buffer.
      if (static_cast<long long>(bytes.size()) > ZelMarshModelFile::kMaxFileSize) {
        error = "standard input: too large for a MODEL file";
        return false;
      }
    }
    // Reaching the end also sets the fail state, so bad() is what tells a real read error from a
    // normal end.
    if (std::cin.bad()) {
      error = "standard input: read error";
      return false;
    }
    return true;
  }
  std::error_code ec;
  // Some systems let a directory be opened like a file, which would give a less clear error later.
  // The error_code form does not throw; a missing path gives false here and is reported by the
  // open below.
  if (std::filesystem::is_directory(path, ec)) {
    error = path + ": cannot open: is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  in.seekg(0, std::ios::end);
  const long long size = static_cast<long long>(in.tellg());
  in.seekg(0, std::ios::beg);
  // tellg() gives -1 when the position cannot be had, as with a pipe, so such paths are refused
  // here. The size is checked before any memory is reserved for it.
  if (size < 0 || !in) {
    error = path + ": cannot read";
    return false;
  }
  if (size > ZelMarshModelFile::kMaxFileSize) {
    error = path + ": too large for a MODEL file (" + std::to_string(size) + " bytes)";
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size));
  // An empty file skips the read and succeeds with no bytes; judging the content is left to
  // LoadBytes.
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    error = path + ": read error";
    return false;
  }
  return true;
}

// `text` quoted for a one-line message: at most 64 characters, other bytes than printable
// ASCII as \xHH.
std::string Printable(const std::string& text) {
  // The limit counts input bytes, and an escaped one takes four characters, so the result can
  // reach 261 with quotes and dots. Byte 0x1B becomes \x1B, which keeps control characters in a
  // file's tag from acting on the terminal.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + (text.size() > 64 ? "...'" : "'");
}

// Starts at the last byte, the most significant one, so the result does not depend on the
// machine's byte order. Bytes 10 01 00 00 (hex) give 0x110, or 272. The caller guarantees that
// `bytes` is at most 8 and that they are all present.
std::uint64_t GetLittle(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// The reverse of GetLittle: 272 in 4 bytes is appended as 10 01 00 00 (hex). Bits above the
// requested width are dropped.
void PutLittle(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// CRC-32 of `size` bytes, continuing `crc` (zlib takes at most 4 GiB per call).
unsigned long Crc(unsigned long crc, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // zlib's length type is narrower than size_t on 64-bit systems, so blocks of at most 1 GiB are
    // chained; the result equals that of a single pass. A size of 0 returns `crc` unchanged.
    const uInt chunk = static_cast<uInt>(size > (1u << 30) ? (1u << 30) : size);
    crc = ::crc32(crc, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return crc;
}

unsigned long EnvelopeCrc(const unsigned char* head, const unsigned char* image, std::size_t n) {
  // The call with Z_NULL yields zlib's starting value. The 16 head bytes stop just before the
  // stored checksum, which cannot cover itself. Encode and OpenEnvelope both use this function, so
  // the covered range stays the same on both sides.
  return Crc(Crc(::crc32(0L, Z_NULL, 0), head, 16), image, n);
}

bool StartsWith(const std::vector<unsigned char>& bytes, const char* magic) {
  // The length test comes first so that memcmp never reads past a file shorter than 4 bytes.
  return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

// Checks the envelope of `bytes` and gives the stream image inside it; false with `error`.
bool OpenEnvelope(const std::vector<unsigned char>& bytes, const std::string& path,
                  ZelMarshModelHeader& header, const unsigned char*& image, std::size_t& size,
                  std::string& error) {
  // On success `image` points into `bytes`, so the vector must outlive its use and stay unchanged.
  // The header fields are filled in after the last check.
  const std::size_t envelope = ZelMarshModelFile::kEnvelopeSize;
  if (bytes.size() < envelope) {
    error = path + ": truncated MODEL file (" + std::to_string(bytes.size()) +
            " bytes, shorter than its header)";
    return false;
  }
  const std::uint64_t flags = GetLittle(bytes.data() + 4, 4);
  const std::uint64_t announced = GetLittle(bytes.data() + 8, 8);
  const std::uint64_t present = bytes.size() - envelope;
  // Has to come before the checksum, which reads `announced` bytes. In a 120-byte file 100 bytes
  // are present, so an announced 150 is refused as truncated rather than read past the end.
  if (announced > present) {
    error = path + ": truncated MODEL file (" + std::to_string(announced) +
            " bytes of record announced, " + std::to_string(present) + " present)";
    return false;
  }
  const unsigned long stored = static_cast<unsigned long>(GetLittle(bytes.data() + 16, 4));
  const unsigned long computed =
      EnvelopeCrc(bytes.data(), bytes.data() + envelope, static_cast<std::size_t>(announced));
  if (stored != computed) {
    char text[96];
    std::snprintf(text, sizeof text, "checksum mismatch: stored %08lX, computed %08lX", stored,
                  computed);
    error = path + ": corrupt MODEL file (" + text + "; the file was damaged)";
    return false;
  }
  // Tested after the checksum, so this message means that the record itself is intact and
  // something was appended to it.
  if (announced < present) {
    error = path + ": corrupt MODEL file (" + std::to_string(present - announced) +
            " unexpected bytes after the record)";
    return false;
  }
  // With the checksum already matched, an unknown bit is not taken for damage. Flags of 3 leave 2
  // after masking out the scalar bit and are refused; 0 and 1 pass.
  if (flags & ~std::uint64_t(ZelMarshModelFile::kFlagScalarField)) {
    error = path + ": MODEL file of a later release (unknown flags " + std::to_string(flags) + ")";
    return false;
  }
  header.HasChecksum = true;
  header.Checksum = static_cast<unsigned>(stored);
  header.ScalarField = (flags & ZelMarshModelFile::kFlagScalarField) != 0;
  image = bytes.data() + envelope;
  size = static_cast<std::size_t>(announced);
  return true;
}

// Reads the tag and the level at the start of the data, then goes back to the start.
void PeekRecord(ZelMathStream& stream, ZelMarshModelHeader& header) {
  // The returned array belongs to the caller and is freed here. A null string leaves the tag
  // empty, which LoadBytes treats as a missing record type.
  std::unique_ptr<char[]> tag(stream.ReadString());
  if (tag) header.Tag = tag.get();
  const short level = stream.ReadShort();
  header.RecordLevel = stream.IsFailed() ? -1 : level;
  // Both the failure state and the position are restored, since BuildFunction must read the same
  // record again from its tag.
  stream.ClearFailure();
  stream.Reset(0);
}

// The function of the record, with one reference held by the caller, or null. The factory
// hands a multi-resolution function out with its reference already taken, the others with none.
ZelMathMarshFunction* BuildFunction(ZelMathStream& stream) {
  ZelMathMarshFunction* function = CreateZelMathMarshFunction(stream);
  // Evens out the counts so that LoadBytes can drop exactly one reference, whatever kind of
  // function came back.
  if (function && !function->IsAKindOf("ZelMathMarshFunctionMultiResImp")) function->AddRef();
  return function;
}

// A function read from a file must hold a solution that evaluates.
bool CheckFunction(ZelMathMarshFunction& function, const std::string& path, std::string& error) {
  // Other kinds give null here and skip the validity test, so the evaluation below is their check.
  if (auto* imp = ZelMathMarshFunctionImp::DownCast(&function)) {
    if (!imp->IsValid()) {
      error = path + ": the record holds no valid function";
      return false;
    }
  }
  ZelMathVector centre, value;
  if (function.IsAKindOf("ZelPUMMarshFunction")) {
    // A blend has no centre: it is tried at its first source (the origin without any).
    const auto& pum = static_cast<const ZelMathMarshSolvingFunction&>(function);
    // GetPoints hands over an array that is freed here. It is not called when there are no
    // sources, and `centre` then keeps its initial value.
    std::unique_ptr<ZelMathPoint[]> sources(pum.GetNumberOfSources() > 0 ? pum.GetPoints() : nullptr);
    if (sources) centre = sources[0].AsVector();
  } else if (!function.IsAKindOf("ZelMathMarshFunctionMultiResImp")) {  // a sum has no centre
    function.GetCenter(centre);
  }
  // One trial point shows that the function evaluates at all; the value is discarded and the
  // return code alone counts.
  const int rc = function.Evaluate(centre, value);
  if (rc != 0) {
    error =
        path + ": the function of the record does not evaluate (code " + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

}  // namespace

bool ZelMarshModelFile::Encode(const ZelMathMarshFunction& function,
                               const ZelMarshModelOptions& options, const std::string& path,
                               std::vector<unsigned char>& bytes, std::string& error) {
  // Emptied first, so that a refused function leaves no bytes of an earlier call behind.
  bytes.clear();
  ZelMathMemoryStream stream(kStreamVersion, false);
  bool flag = false;
  if (!function.IsStreamable(kStreamVersion, flag)) {
    error = path + ": this function cannot be written to a MODEL file";
    return false;
  }
  const int rc = function.Stream(stream);
  // Three separate signs of failure are combined, because a zero return code alone does not rule
  // out a failed or empty stream.
  if (rc != 0 || stream.IsFailed() || stream.GetSize() == 0) {
    error = path + ": writing the function's record failed (code " + std::to_string(rc) + ")";
    return false;
  }
  const std::vector<unsigned char> image = stream.GetBytes();
  bytes.reserve(kEnvelopeSize + image.size());
  // The field order is the file layout, and the checksum reads the first 16 bytes back out of
  // `bytes`, so magic, flags and size must be appended before it. For a 1000-byte image the size
  // field starts E8 03 (hex) and the file has 1020 bytes.
  bytes.insert(bytes.end(), kMagic, kMagic + 4);
  PutLittle(bytes, options.ScalarField ? kFlagScalarField : 0u, 4);
  PutLittle(bytes, image.size(), 8);
  PutLittle(bytes, EnvelopeCrc(bytes.data(), image.data(), image.size()), 4);
  bytes.insert(bytes.end(), image.begin(), image.end());
  return true;
}

bool ZelMarshModelFile::Save(const ZelMathMarshFunction& function, const std::string& path,
                             std::string& error, long long* bytesWritten,
                             const ZelMarshModelOptions& options) {
  std::vector<unsigned char> bytes;
  // Encoding finishes in memory before the path is touched, so a function that cannot be streamed
  // leaves an existing file as it was.
  if (!Encode(function, options, path, bytes, error)) return false;
  if (!ZelMarshOutputFile::WriteWhole(path, bytes, error)) return false;
  // Counts the envelope too; the pointer may be null, and its target is left alone on failure.
  if (bytesWritten) *bytesWritten = static_cast<long long>(bytes.size());
  return true;
}

ZelMathMarshFunction* ZelMarshModelFile::Load(const std::string& path, ZelMarshModelHeader& header,
                                              std::string& error) {
  // Reset before reading, so a file that cannot be read does not leave values from an earlier load
  // in the header.
  header = ZelMarshModelHeader();
  std::vector<unsigned char> bytes;
  if (!ReadWholeFile(path, bytes, error)) return nullptr;
  return LoadBytes(bytes, path, header, error);
}

ZelMathMarshFunction* ZelMarshModelFile::LoadBytes(const std::vector<unsigned char>& bytes,
                                                   const std::string& path,
                                                   ZelMarshModelHeader& header,
                                                   std::string& error) {
  header = ZelMarshModelHeader();
  header.FileSize = static_cast<long long>(bytes.size());
  // By default the whole input is taken as a bare stream image; OpenEnvelope narrows this to the
  // part after the 20-byte envelope when the magic is found. The memory stream therefore sees the
  // same kind of data for both layouts.
  const unsigned char* image = bytes.data();
  std::size_t size = bytes.size();
  if (StartsWith(bytes, kMagic) && !OpenEnvelope(bytes, path, header, image, size, error))
    return nullptr;
  ZelMathMemoryStream stream(image, size);
  if (stream.IsFailed()) {
    error = path + ": not a MODEL file (bad or missing stream header)";
    return nullptr;
  }
  header.StreamVersion = stream.GetVersion();
  header.StreamFlag = stream.GetFlag();
  // The library's readers refuse it too; the message here says what to do.
  if (!ZelMathMarshFunctionImp::IsReadableStreamVersion(header.StreamVersion)) {
    error = path + ": stream version " + std::to_string(header.StreamVersion) +
            " is unknown to this release, which reads versions 1 to " +
            std::to_string(ZelMathMarshFunctionImp::kNewestStreamVersion) +
            " (written by a later release?)";
    return nullptr;
  }
  PeekRecord(stream, header);
  if (header.Tag.empty()) {
    error = path + ": truncated or corrupt MODEL file (no record type)";
    return nullptr;
  }
  ZelMathMarshFunction* function = BuildFunction(stream);
  if (!function) {
    // A foreign record type is named first, because it explains the failure better than the stream
    // state; for the three known types the stream's own failure message comes next, and a general
    // text last.
    if (header.Tag != "ZelMathMarshFunctionImp" && header.Tag != "ZelPUMMarshFunction" &&
        header.Tag != "ZelMathMarshFunctionMultiResImp")
      error = path + ": no Marsh function in this file (record type " + Printable(header.Tag) + ")";
    else if (stream.IsFailed())
      error = path + ": truncated or corrupt MODEL file (" + stream.GetFailureMessage() + ")";
    else
      error = path + ": corrupt MODEL file (the function record cannot be read)";
    return nullptr;
  }
  // A function can come back although its record was cut short or did not use up the image, so
  // both are checked before it is evaluated.
  if (stream.IsFailed()) {
    error = path + ": truncated or corrupt MODEL file (" + stream.GetFailureMessage() + ")";
  } else if (stream.GetRemainingBytes() != 0) {
    error = path + ": corrupt MODEL file (" + std::to_string(stream.GetRemainingBytes()) +
            " unexpected bytes after the record)";
  } else if (CheckFunction(*function, path, error)) {
    return function;
  }
  // Reached by each refusal after the build; gives back the reference that BuildFunction secured,
  // while success has already returned it to the caller.
  function->Release();
  return nullptr;
}

// "verified" holds because HasChecksum is set after the stored and computed values matched, so
// nothing is recomputed here.
std::string ZelMarshModelFile::ChecksumText(const ZelMarshModelHeader& header) {
  if (!header.HasChecksum) return "none (older layout)";
  char text[48];
  std::snprintf(text, sizeof text, "CRC-32 %08X, verified", header.Checksum);
  return text;
}
