// The stream kept in a file.
//
// The data live in memory while the stream is open: a reading stream loads the whole file at
// once, a writing stream writes its image when it is closed. Positions can then move freely in
// both modes.
#include <new>

#include "ZelMathStream.h"

namespace {

const char* const kNullPath = "null file path";
const char* const kCannotOpen = "cannot open file";
const char* const kCannotRead = "cannot read file";

// Reads the rest of `file` in chunks, so that memory grows only with what the file really holds.
bool ReadWholeFile(std::FILE* file, std::vector<unsigned char>& bytes) {
  unsigned char chunk[1 << 16];
  try {
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return std::ferror(file) == 0;
}

}  // namespace

ZelMathFileStream::ZelMathFileStream(const char* path, Mode mode, int version, bool flag)
    : ZelMathStream(mode == Write ? version : 0, mode == Write && flag), _Mode(mode) {
  if (mode == Read) {
    SetWritable(false);
    OpenForReading(path);
  } else {
    OpenForWriting(path);
  }
}

ZelMathFileStream::~ZelMathFileStream() {
  Close();
}

void ZelMathFileStream::OpenForReading(const char* path) {
  if (path == nullptr) return Fail(kNullPath);
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return Fail(kCannotOpen);
  std::vector<unsigned char> bytes;
  const bool ok = ReadWholeFile(file, bytes);
  std::fclose(file);
  if (!ok) return Fail(kCannotRead);
  _Open = true;
  ParseImage(bytes.data(), bytes.size());
}

void ZelMathFileStream::OpenForWriting(const char* path) {
  if (path == nullptr) {
    SetWritable(false);
    return Fail(kNullPath);
  }
  _File = std::fopen(path, "wb");
  if (_File == nullptr) {
    SetWritable(false);
    return Fail(kCannotOpen);
  }
  _Open = true;
}

bool ZelMathFileStream::Close() {
  if (!_Open) return _CloseResult;
  _Open = false;
  SetWritable(false);
  if (_Mode == Read) {
    _CloseResult = true;
    return _CloseResult;
  }
  const std::vector<unsigned char> image = BuildImage();
  const bool written = std::fwrite(image.data(), 1, image.size(), _File) == image.size();
  const bool closed = std::fclose(_File) == 0;
  _File = nullptr;
  _CloseResult = written && closed && !IsFailed();
  return _CloseResult;
}
