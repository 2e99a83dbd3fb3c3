// Planes and lines of 3-D space.
//
// A plane is an origin and two directions; the directions are kept exactly as given (they are
// the plane's in-plane frame, read back by GetDirections) and should not be parallel. A line is
// a point and a direction, also kept as given.
#pragma once

#include "ZelMathPoint.h"

class ZelMathPlane {
 public:
  // The plane z = 0: origin (0, 0, 0), directions (1, 0, 0) and (0, 1, 0).
  ZelMathPlane();
  ZelMathPlane(const ZelMathPoint& origin, const ZelMathVector& first, const ZelMathVector& second);

  const ZelMathPoint& GetOrigin() const { return _Origin; }
  void SetOrigin(const ZelMathPoint& origin) { _Origin = origin; }
  void GetDirections(ZelMathVector& first, ZelMathVector& second) const;
  void SetDirections(const ZelMathVector& first, const ZelMathVector& second);

  // Unit normal first x second / |first x second|; the zero vector when the plane is degenerate:
  // |first x second| <= e |first| |second| with e the default tolerance's angular epsilon (the
  // directions are parallel, null or not finite).
  ZelMathVector GetNormal() const;
  bool IsDegenerate() const;
  // Orthogonal projection of p on the plane; p itself for a degenerate plane.
  ZelMathPoint Project(const ZelMathPoint& p) const;
  // (p - origin) . normal: positive on the side the normal points to; 0 for a degenerate plane.
  double SignedDistanceTo(const ZelMathPoint& p) const;

 private:
  ZelMathPoint _Origin;
  ZelMathVector _First;
  ZelMathVector _Second;
};

class ZelMathLine {
 public:
  // The z axis: through (0, 0, 0) along (0, 0, 1).
  ZelMathLine();
  ZelMathLine(const ZelMathPoint& origin, const ZelMathVector& direction)
      : _Origin(origin), _Direction(direction) {}

  const ZelMathPoint& GetOrigin() const { return _Origin; }
  const ZelMathVector& GetDirection() const { return _Direction; }
  void SetOrigin(const ZelMathPoint& origin) { _Origin = origin; }
  void SetDirection(const ZelMathVector& direction) { _Direction = direction; }

  // The direction scaled to unit length; the zero vector when the line is degenerate (its
  // direction is null or not finite).
  ZelMathVector GetUnitDirection() const;
  bool IsDegenerate() const;
  // Orthogonal projection of p on the line; the origin for a degenerate line.
  ZelMathPoint Project(const ZelMathPoint& p) const;
  double SquareDistanceTo(const ZelMathPoint& p) const { return p.SquareDistanceTo(Project(p)); }

 private:
  ZelMathPoint _Origin;
  ZelMathVector _Direction;
};
