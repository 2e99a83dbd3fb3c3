// MODEL files: one Marsh function's stream record, in the platform's binary stream image
// (header, then the record), as written by `marsh fit` and read by the other commands.
//
// A MODEL file is untrusted input: reading checks the stream header, the record's type tag and
// level, that the record reads to its end without a failure, that no bytes follow it, and that
// the function holds a valid solution that evaluates. Any fault gives one clear message naming
// the file; nothing crashes and nothing huge is allocated (the file's size bounds the memory).
#pragma once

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
};

class ZelMarshModelFile {
 public:
  // The release for which the tool writes its files: the newest record levels.
  static constexpr int kStreamVersion = 1712;
  // Files larger than this are refused before being read.
  static constexpr long long kMaxFileSize = 1LL << 31;

  // Writes the function's record to `path` (whole or not at all). False with `error` when the
  // function cannot be streamed or the file cannot be written.
  static bool Save(const ZelMathMarshFunction& function, const std::string& path,
                   std::string& error, long long* bytesWritten = nullptr);
  // Reads the function of `path`: a new function with one reference held by the caller, or
  // null with `error` set.
  static ZelMathMarshFunction* Load(const std::string& path, ZelMarshModelHeader& header,
                                    std::string& error);
  // The same for the bytes of a file; `name` is the file named in the messages.
  static ZelMathMarshFunction* LoadBytes(const std::vector<unsigned char>& bytes,
                                         const std::string& name, ZelMarshModelHeader& header,
                                         std::string& error);
};
