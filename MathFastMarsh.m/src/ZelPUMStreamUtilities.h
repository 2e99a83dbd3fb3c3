// Small helpers shared by the stream readers and writers of the partition-of-unity classes.
//
// Readers treat a stream as untrusted: a type tag is compared with its stored length (a longer
// tag that merely begins with a name and a NUL byte is another tag) and values are checked as they
// are read. Writers compose a record whole before it reaches its target (ZelMathWholeRecord.h).
#pragma once

#include <cmath>
#include <cstring>
#include <memory>

#include "ZelMathBox.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathOBB.h"
#include "ZelMathStream.h"

namespace ZelPUMStream {

// A type tag as read: the buffer (null for a null tag or a stream that could not be read) and
// its stored length.
struct Tag {
  std::unique_ptr<char[]> Text;
  long long Length = 0;

  bool Is(const char* name) const {
    return Text && Length == static_cast<long long>(std::strlen(name)) &&
           std::strcmp(Text.get(), name) == 0;
  }
};

inline Tag ReadTag(ZelMathStream& stream) {
  Tag tag;
  const long long start = stream.GetCurrentPosition();
  tag.Text.reset(stream.ReadString(""));
  tag.Length = stream.GetCurrentPosition() - start - 4;  // after the Long length
  return tag;
}

// Reads the type tag of a record of class `name`: true when it is that tag. Otherwise false after
// a report against `file` and `line` (code 1): ZelMathErrorPtrNULL for a null tag or a stream
// that could not be read, "bad header" for another tag.
inline bool ReadHeader(ZelMathStream& stream, const char* name, const char* file, int line) {
  const Tag tag = ReadTag(stream);
  if (!tag.Text) {
    ZelMathErrorPtrNULL(file, line, 1);
    return false;
  }
  if (!tag.Is(name)) {
    ZelMathErrorMessg("bad header", 1, file, line);
    return false;
  }
  return true;
}

inline bool AllFinite(const double* values, int count) {
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

// Six doubles xmin, xmax, ymin, ymax, zmin, zmax.
inline void WriteBox(ZelMathStream& stream, const ZelMathBox& box) {
  double b[6];
  box.GetExtremities(b);
  for (double v : b) stream.WriteDouble(v, "");
}

inline ZelMathBox ReadBox(ZelMathStream& stream) {
  double b[6];
  for (double& v : b) v = stream.ReadDouble("");
  ZelMathBox box;
  box.SetExtremities(b);
  return box;
}

// Fifteen doubles: centre, first, second and third axis, half-extents, each as x, y, z.
inline void WriteOBB(ZelMathStream& stream, const ZelMathOBBBase& box) {
  const ZelMathPoint& c = box.GetCenter();
  for (int i = 0; i < 3; ++i) stream.WriteDouble(c[i], "");
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) stream.WriteDouble(box.GetAxis(k)[i], "");
  for (int k = 0; k < 3; ++k) stream.WriteDouble(box.GetHalfExtent(k), "");
}

// Reads the 15 doubles of WriteOBB into `values` and builds the box from its axes,
// half-extents and centre.
inline ZelMathOBB ReadOBB(ZelMathStream& stream, double values[15]) {
  for (int i = 0; i < 15; ++i) values[i] = stream.ReadDouble("");
  const ZelMathPoint centre(values[0], values[1], values[2]);
  const ZelMathVector axes[3] = {ZelMathVector(values[3], values[4], values[5]),
                                 ZelMathVector(values[6], values[7], values[8]),
                                 ZelMathVector(values[9], values[10], values[11])};
  const double half[3] = {values[12], values[13], values[14]};
  return ZelMathOBB(axes, half, centre);
}

// A region as the records hold it: an axis-aligned box as six doubles (WriteBox), an oriented
// box as 15 (WriteOBB). ReadRegion sets `box` from the numbers read and tells whether they are
// all finite.
inline void WriteRegion(ZelMathStream& stream, const ZelMathBox& box) {
  WriteBox(stream, box);
}

inline void WriteRegion(ZelMathStream& stream, const ZelMathOBB& box) {
  WriteOBB(stream, box);
}

inline bool ReadRegion(ZelMathStream& stream, ZelMathBox& box) {
  box = ReadBox(stream);
  double b[6];
  box.GetExtremities(b);
  return AllFinite(b, 6);
}

inline bool ReadRegion(ZelMathStream& stream, ZelMathOBB& box) {
  double b[15];
  box = ReadOBB(stream, b);
  return AllFinite(b, 15);
}

}  // namespace ZelPUMStream
