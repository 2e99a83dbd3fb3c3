// The fault ellipse: its quadratic distance and its stream record.
#include "ZelMathFaultEllipse.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathFaultEllipse";

namespace {

const char* const kTypeTag = "ZelMathFaultEllipse";

// Squared half-length of a diameter vector; only its y and z components count.
double SquaredSemiAxis(const ZelMathVector& diameter) {
  const double y = diameter.GetY();
  const double z = diameter.GetZ();
  return (y * y + z * z) / 4.0;
}

// value^2 / semiAxis2, the term of one axis of the quadratic form.
double Term(double value, double semiAxis2) {
  return value * value / semiAxis2;
}

// Reads the record's type tag; false, with "no header" or "bad header" on the trace output,
// unless it is exactly the type name (a longer stored tag that merely begins with the name and
// a NUL byte is another tag).
bool ReadTypeTag(ZelMathStream& stream) {
  const long long start = stream.GetCurrentPosition();
  const std::unique_ptr<char[]> tag(stream.ReadString(""));
  if (!tag) {
    ZelNuvOutput::GetOut() << "no header"
                           << "\n";
    return false;
  }
  const long long length = stream.GetCurrentPosition() - start - 4;  // after the Long length
  if (length != static_cast<long long>(std::strlen(kTypeTag)) ||
      std::strcmp(tag.get(), kTypeTag) != 0) {
    ZelNuvOutput::GetOut() << "bad header"
                           << "\n";
    return false;
  }
  return true;
}

}  // namespace

ZelMathFaultEllipse::ZelMathFaultEllipse(const ZelMathPoint& center, double angleX, double angleY,
                                         double angleZ, const ZelMathVector& width,
                                         const ZelMathVector& height, const ZelMathVector& depth)
    : _Center(center),
      _AngleX(angleX),
      _AngleY(angleY),
      _AngleZ(angleZ),
      _Width(width),
      _Height(height),
      _Depth(depth) {}

ZelMathFaultEllipse::ZelMathFaultEllipse(ZelMathStream& stream) {
  if (!ReadTypeTag(stream)) return;
  const double angleX = stream.ReadDouble("");
  const double angleY = stream.ReadDouble("");
  const double angleZ = stream.ReadDouble("");
  const ZelMathVector width = stream.ReadVector("");
  const ZelMathVector height = stream.ReadVector("");
  const ZelMathVector depth = stream.ReadVector("");
  const ZelMathPoint center = stream.ReadPoint("");
  if (stream.IsFailed()) {
    // A record cut short: keep the all-zero ellipse rather than a partly read one.
    ZelNuvOutput::GetOut() << "truncated record"
                           << "\n";
    return;
  }
  _AngleX = angleX;
  _AngleY = angleY;
  _AngleZ = angleZ;
  _Width = width;
  _Height = height;
  _Depth = depth;
  _Center = center;
}

int ZelMathFaultEllipse::AddRef() {
  return _RefCount.Increment();
}

int ZelMathFaultEllipse::Release() {
  const int count = _RefCount.Decrement();
  if (count <= 0) delete this;
  return count;
}

double ZelMathFaultEllipse::CheckInEllipse(const ZelMathPoint& p) const {
  // Offset from the centre.
  const ZelMathVector offset = p - _Center;
  const double x = offset.GetX();
  const double y = offset.GetY();
  const double z = offset.GetZ();

  // Squared semi-axes.
  const double A = SquaredSemiAxis(_Width);
  const double B = SquaredSemiAxis(_Height);
  const double C = SquaredSemiAxis(_Depth);

  // Three turns, each from the coordinates before it: about x by angle Z, about y by angle
  // Y, about z by angle X.
  const double cX = std::cos(_AngleX), sX = std::sin(_AngleX);
  const double cY = std::cos(_AngleY), sY = std::sin(_AngleY);
  const double cZ = std::cos(_AngleZ), sZ = std::sin(_AngleZ);
  const double y1 = y * cZ - z * sZ;
  const double z1 = y * sZ + z * cZ;
  const double x2 = x * cY - z1 * sY;
  const double z2 = x * sY + z1 * cY;
  const double X = x2 * cX - y1 * sX;
  const double Y = x2 * sX + y1 * cX;
  const double Z = z2;

  // The quadratic form; a diameter of length 0 drops its term.
  const int nbFlat = (A == 0.0) + (B == 0.0) + (C == 0.0);
  if (nbFlat == 0) return Term(X, C) + Term(Y, A) + Term(Z, B);
  if (nbFlat == 1) {
    if (B == 0.0) return Term(X, C) + Term(Y, A);
    if (A == 0.0) return Term(X, C) + Term(Z, B);
    return Term(Y, A) + Term(Z, B);
  }
  // Two flat axes: the zone is a segment, tested along its remaining axis.
  if (nbFlat == 2) {
    if (C != 0.0) return Term(X, C);
    if (A != 0.0) return Term(Y, A);
    return Term(Z, B);
  }
  // No extent at all: only the centre belongs to the zone.
  return (x == 0.0 && y == 0.0 && z == 0.0) ? 0.0 : DBL_MAX;
}

bool ZelMathFaultEllipse::IsStreamable(int, bool&) const {
  return true;
}

void ZelMathFaultEllipse::Stream(ZelMathStream& stream) const {
  // A file stream whose file is not open has nothing to write to.
  const ZelMathFileStream* file = dynamic_cast<const ZelMathFileStream*>(&stream);
  if (file != nullptr && !file->IsOpen()) ZelNuvnull(kFile);
  stream.WriteString(kTypeTag, "");
  stream.WriteDouble(_AngleX, "");
  stream.WriteDouble(_AngleY, "");
  stream.WriteDouble(_AngleZ, "");
  stream.WriteVector(_Width, "");
  stream.WriteVector(_Height, "");
  stream.WriteVector(_Depth, "");
  stream.WritePoint(_Center, "");
}
