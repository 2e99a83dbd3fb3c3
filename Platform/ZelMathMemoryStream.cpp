// The stream held in memory.
#include "ZelMathStream.h"

ZelMathMemoryStream::ZelMathMemoryStream(int version, bool flag) : ZelMathStream(version, flag) {}

// The base starts with version 0 and false, and the bytes are parsed in the body, once the base
// part exists.
ZelMathMemoryStream::ZelMathMemoryStream(const unsigned char* bytes, std::size_t size)
    : ZelMathStream(0, false) {
  ParseImage(bytes, size);
}

ZelMathMemoryStream::ZelMathMemoryStream(const std::vector<unsigned char>& bytes)
    : ZelMathStream(0, false) {
  ParseImage(bytes.data(), bytes.size());
}
