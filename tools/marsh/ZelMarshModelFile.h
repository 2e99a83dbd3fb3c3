// MODEL files: one Marsh function's stream record, as written by `marsh fit` and read by the
// other commands.
//
// Layout (little-endian), a checked envelope around the platform's binary stream image:
//    0  4 bytes  magic "ZMF1"
//    4  4 bytes  flags: bit 0 the model is a scalar field (its three components are equal and
//                the tool prints one value); the other bits are 0 (a file with another bit set
//                comes from a later release and is refused)
//    8  8 bytes  size N of the stream image
//   16  4 bytes  CRC-32 (zlib's crc32, the polynomial of gzip and PNG) of bytes 0 .. 15
//                followed by the N bytes of the image
//   20  N bytes  the stream image (its own header "ZMS1", version, flag; then the record)
// A file that starts with the stream image itself ("ZMS1": what the tool wrote before the
// envelope, and what the library's own streams hold) is still read, without a checksum.
//
// A MODEL file is untrusted input: reading checks the envelope (size and checksum before
// anything else), the stream header and version (through the library's readers), the record's
// type tag and level, that the record reads to its end without a failure, that no bytes follow
// it, and that the function holds a valid solution that evaluates. Any fault gives one clear
// message naming the file; nothing crashes and nothing huge is allocated (the file's size
// bounds the memory). "-" reads standard input.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class ZelMathMarshFunction;

// What the file itself says about its content (read before the function is built).
struct ZelMarshModelHeader {
  long long FileSize = 0;
  int StreamVersion = 0;
  bool StreamFlag = false;
  std::string Tag;       // the record's type tag
  int RecordLevel = -1;  // the record's level, -1 when unreadable
  bool HasChecksum = false;  // an enveloped file, whose checksum was verified
  unsigned Checksum = 0;     // the CRC-32 of an enveloped file
  bool ScalarField = false;  // flag bit 0 of the envelope
};

// What Save writes beside the record.
struct ZelMarshModelOptions {
  bool ScalarField = false;
};

class ZelMarshModelFile {
 public:
  // The release for which the tool writes its files: the newest record levels.
  static constexpr int kStreamVersion = 1712;
  // Files larger than this are refused before being read.
  static constexpr long long kMaxFileSize = 1LL << 31;
  static constexpr char kMagic[5] = "ZMF1";
  static constexpr std::size_t kEnvelopeSize = 20;
  static constexpr unsigned kFlagScalarField = 1u;

  // The bytes of a MODEL file holding the function (envelope and stream image). False with
  // `error` (naming `name`) when the function cannot be streamed.
  static bool Encode(const ZelMathMarshFunction& function, const ZelMarshModelOptions& options,
                     const std::string& name, std::vector<unsigned char>& bytes,
                     std::string& error);
  // Writes the function's record to `path` (whole or not at all; "-" is standard output).
  // False with `error` when the function cannot be streamed or the file cannot be written.
  static bool Save(const ZelMathMarshFunction& function, const std::string& path,
                   std::string& error, long long* bytesWritten = nullptr,
                   const ZelMarshModelOptions& options = ZelMarshModelOptions());
  // Reads the function of `path`: a new function with one reference held by the caller, or
  // null with `error` set.
  static ZelMathMarshFunction* Load(const std::string& path, ZelMarshModelHeader& header,
                                    std::string& error);
  // The same for the bytes of a file; `name` is the file named in the messages.
  // "CRC-32 1A2B3C4D, verified" for an enveloped file, "none (older layout)" for another.
  static std::string ChecksumText(const ZelMarshModelHeader& header);
  static ZelMathMarshFunction* LoadBytes(const std::vector<unsigned char>& bytes,
                                         const std::string& name, ZelMarshModelHeader& header,
                                         std::string& error);
};
