// Axis-aligned boxes of 3-D space.
//
// A box is the set of points whose coordinates lie between its low and its high corner, bounds
// included. It is empty when, on some axis, its low bound is not below or equal to its high bound
// (a NaN bound makes it empty too). A default-built box is empty: its low corner is at +infinity
// and its high corner at -infinity on every axis, so that growing it over points works without a
// special first step and GetExtremities of an empty box reads +inf / -inf.
//
// The six bounds are always given in the order x-low, x-high, y-low, y-high, z-low, z-high.
#pragma once

#include "ZelMathPoint.h"
#include "ZelNuvOutput.h"

class ZelMathBox {
 public:
  // The empty box.
  ZelMathBox();
  // The box with these corners (empty when low exceeds high on some axis).
  ZelMathBox(const ZelMathPoint& low, const ZelMathPoint& high) : _Low(low), _High(high) {}
  // The box with these bounds, in the order of SetExtremities.
  ZelMathBox(double xlo, double xhi, double ylo, double yhi, double zlo, double zhi);

  bool IsEmpty() const;
  // Makes the box empty again.
  void SetEmpty();

  void SetExtremities(double xlo, double xhi, double ylo, double yhi, double zlo, double zhi);
  // bounds = {x-low, x-high, y-low, y-high, z-low, z-high}.
  void SetExtremities(const double bounds[6]);
  void GetExtremities(double& xlo, double& xhi, double& ylo, double& yhi, double& zlo,
                      double& zhi) const;
  void GetExtremities(double bounds[6]) const;

  // Each sets one corner and leaves the other as it is.
  void SetLow(const ZelMathPoint& low) { _Low = low; }
  void SetHigh(const ZelMathPoint& high) { _High = high; }
  const ZelMathPoint& GetLow() const { return _Low; }
  const ZelMathPoint& GetHigh() const { return _High; }

  // The middle of the two corners; the origin for an empty box.
  ZelMathPoint GetBoxCenter() const;
  // high - low along axis (0 x, 1 y, 2 z); 0 for an empty box.
  double GetLength(int axis) const;
  // The largest of the three lengths; 0 for an empty box.
  double GetLargestLength() const;
  // Product of the three lengths; 0 for an empty box.
  double GetVolume() const;

  // Grows the box just enough to hold p, axis by axis: on an axis where the box is empty (low
  // above high, or a NaN bound) both bounds become p's coordinate, so a default-built box
  // becomes the single point p. A NaN coordinate of p leaves its axis unchanged.
  void AddInside(const ZelMathPoint& p);
  // Grows the box just enough to hold `box` (nothing when `box` is empty).
  void AddInside(const ZelMathBox& box);
  // Moves every side outward by d (inward when d < 0, which may leave an empty box). An empty
  // box stays empty.
  void Inflate(double d);

  // True when p lies in the box grown by `tolerance` on every side, boundary included; always
  // false for an empty box.
  bool IsContaining(const ZelMathPoint& p, double tolerance = 0.0) const;
  // Squared Euclidean distance from p to the box: 0 inside and on the boundary; +infinity for
  // an empty box (no point is in it).
  double SquareDistanceTo(const ZelMathPoint& p) const;

  bool operator==(const ZelMathBox& box) const;
  bool operator!=(const ZelMathBox& box) const { return !(*this == box); }

 protected:
  ZelMathPoint _Low;
  ZelMathPoint _High;
};

// A box with the queries between boxes.
class ZelMathAdvancedBox : public ZelMathBox {
 public:
  using ZelMathBox::ZelMathBox;
  ZelMathAdvancedBox() = default;
  ZelMathAdvancedBox(const ZelMathBox& box) : ZelMathBox(box) {}

  // Corner i of the box, 0 to 7: bit k of i (k = 0 for x, 1 for y, 2 for z) picks the high
  // bound on axis k, so corner 0 is the low corner and corner 7 the high one.
  ZelMathPoint GetCorner(int i) const;
  // True when the two boxes, each grown by `tolerance`, share at least a point (touching faces
  // count); false when either box is empty.
  bool IsIntersecting(const ZelMathBox& box, double tolerance = 0.0) const;
  // Keeps only the part of this box that lies in `box` (possibly the empty box).
  void IntersectWith(const ZelMathBox& box);
};

// Writes "[(xlo, ylo, zlo), (xhi, yhi, zhi)]", each coordinate like "%g", or "[empty box]".
ZelNuvOutput& operator<<(ZelNuvOutput& out, const ZelMathBox& box);
