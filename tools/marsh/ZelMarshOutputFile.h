// An output file that appears whole or not at all.
//
// The data go to a temporary file beside the target (same directory, so that the final rename
// stays on one file system); Commit() flushes it to disk and renames it onto the target in one
// step. A file that is not committed (failure, interruption, early return) is removed by the
// destructor, so a reader never finds a half-written output under the target's name, and a
// target that existed before stays as it was.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

class ZelMarshOutputFile {
 public:
  explicit ZelMarshOutputFile(std::string path);
  ~ZelMarshOutputFile();
  ZelMarshOutputFile(const ZelMarshOutputFile&) = delete;
  ZelMarshOutputFile& operator=(const ZelMarshOutputFile&) = delete;

  // Creates the temporary file. False, with `error` naming the target, when it cannot be
  // created (missing directory, no permission, target is a directory).
  bool Open(std::string& error);
  bool Write(const void* data, std::size_t size, std::string& error);
  bool Write(const std::string& text, std::string& error) {
    return Write(text.data(), text.size(), error);
  }
  // Flushes, closes and renames onto the target. False, with the temporary file removed, when
  // any of these fails or when an earlier write failed.
  bool Commit(std::string& error);
  // Closes and removes the temporary file (also what the destructor does before a commit).
  void Abandon();

  const std::string& GetPath() const { return _Path; }
  const std::string& GetTemporaryPath() const { return _TempPath; }
  bool IsCommitted() const { return _Committed; }

  // Open, Write and Commit in one call.
  static bool WriteWhole(const std::string& path, const void* data, std::size_t size,
                         std::string& error);
  static bool WriteWhole(const std::string& path, const std::vector<unsigned char>& bytes,
                         std::string& error) {
    return WriteWhole(path, bytes.data(), bytes.size(), error);
  }
  static bool WriteWhole(const std::string& path, const std::string& text, std::string& error) {
    return WriteWhole(path, text.data(), text.size(), error);
  }

 private:
  std::string Failure(const std::string& what) const;

  std::string _Path;
  std::string _TempPath;
  std::FILE* _File = nullptr;
  bool _WriteFailed = false;
  bool _Committed = false;
};
