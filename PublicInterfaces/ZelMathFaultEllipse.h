// An ellipsoidal zone around a geological fault: a centre, three rotation angles (radians) and
// three diameter vectors (width, height, depth).
//
// Only the y and z components of a diameter vector give its length, sqrt(v.y^2 + v.z^2); the x
// component does not enter the computation. Width measures the zone along the turned y axis,
// height along the turned z axis and depth along the turned x axis (see CheckInEllipse).
//
// Reference counted with an atomic int (AddRef and Release may come from several threads): a
// new ellipse has a count of 0, AddRef adds 1, Release
// subtracts 1 and deletes the object when the count is then 0 or less (so Release only applies
// to ellipses made with new). Copies take every field, the count included.
//
// Stream record (every typed operation with the label ""):
//   String "ZelMathFaultEllipse"; Double angle X, angle Y, angle Z; Vector width, height,
//   depth; Point centre.
// The record carries no level.
#pragma once

#include "ZelBaseUnknown.h"
#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelMathStream;

class ZELMATHMARSH_API ZelMathFaultEllipse {
 public:
  ZelMathFaultEllipse(const ZelMathPoint& center, double angleX, double angleY, double angleZ,
                      const ZelMathVector& width, const ZelMathVector& height,
                      const ZelMathVector& depth);
  // Reads a record written by Stream. Every field starts at zero (count 0). A null type tag
  // writes "no header", another tag "bad header", a record cut short "truncated record" on the
  // trace output (each followed by "\n"); in these cases every field stays zero. The stream is
  // untrusted: nothing is read past its end and nothing is allocated beyond the tag.
  explicit ZelMathFaultEllipse(ZelMathStream& stream);
  ZelMathFaultEllipse(const ZelMathFaultEllipse& other) = default;
  ZelMathFaultEllipse& operator=(const ZelMathFaultEllipse& other) = default;
  // Every field is a plain value, so moving copies too: the source keeps its fields.
  ZelMathFaultEllipse(ZelMathFaultEllipse&& other) = default;
  ZelMathFaultEllipse& operator=(ZelMathFaultEllipse&& other) = default;
  ~ZelMathFaultEllipse() = default;

  // Returns the new count.
  int AddRef();
  // Returns the new count; when it is 0 or less the object has been deleted.
  int Release();
  int GetRefCount() const { return _RefCount.Get(); }

  ZelMathPoint GetCenter() const { return _Center; }
  ZelMathVector GetWidth() const { return _Width; }
  ZelMathVector GetHeight() const { return _Height; }
  ZelMathVector GetDepth() const { return _Depth; }
  double GetAngleX() const { return _AngleX; }
  double GetAngleY() const { return _AngleY; }
  double GetAngleZ() const { return _AngleZ; }

  // Normalised quadratic distance of p from the centre: at most 1 inside the zone, 0 at the
  // centre. The offset p - centre is turned about x by angle Z, then about y by angle Y, then
  // about z by angle X, giving (X, Y, Z); with A, B, C the squared half-lengths of width,
  // height and depth the result is X^2/C + Y^2/A + Z^2/B.
  // A diameter of length 0 drops its term: a flat zone is tested in its own plane and a zone
  // with two diameters of length 0 along its one remaining axis. A zone whose three diameters
  // have length 0 is a single point: the result is 0 at the centre and DBL_MAX anywhere else.
  double CheckInEllipse(const ZelMathPoint& p) const;

  // Always true; the arguments are ignored.
  bool IsStreamable(int version, bool& flag) const;
  // Writes the record. A file stream with no open file behind it is a fatal stop (ZelNuvnull).
  void Stream(ZelMathStream& stream) const;

 private:
  ZelRefCounter<int> _RefCount{0};
  ZelMathPoint _Center;
  double _AngleX = 0.0;
  double _AngleY = 0.0;
  double _AngleZ = 0.0;
  ZelMathVector _Width;
  ZelMathVector _Height;
  ZelMathVector _Depth;
};
