// Oriented boxes of 3-D space.
//
// An oriented box has a centre C, three axes A1, A2, A3 and three half-extents h1, h2, h3. Its
// own coordinates ("UVW") of a world point p are q_k = A_k . (p - C); the box is the set of
// points with |q_k| <= h_k on every axis. The axes are meant to be orthonormal (the fitted
// boxes always are; boxes built from given axes keep them exactly as given, so that a box
// written out and read back is bit for bit the same): UVWtoXYZ is the inverse of XYZtoUVW only
// for orthonormal axes.
//
// A box is empty when some half-extent is negative or NaN. A default-built box is empty: world
// axes, centre at the origin and half-extents -infinity (so that inflating it keeps it empty).
//
// ZelMathOBBBase holds the box and its queries; ZelMathOBB adds the fit to a set of points.
#pragma once

#include <vector>

#include "ZelMathBox.h"
#include "ZelMathPoint.h"

class ZelMathOBBBase {
 public:
  // The empty box.
  ZelMathOBBBase();
  // The box with these axes (A1, A2, A3), half-extents (h1, h2, h3) and centre.
  ZelMathOBBBase(const ZelMathVector axes[3], const double halfExtents[3],
                 const ZelMathPoint& center);
  ZelMathOBBBase(const ZelMathVector& a1, const ZelMathVector& a2, const ZelMathVector& a3,
                 double h1, double h2, double h3, const ZelMathPoint& center);

  void Set(const ZelMathVector axes[3], const double halfExtents[3], const ZelMathPoint& center);
  bool IsEmpty() const;

  // Axis k (0 for A1, 1 for A2, 2 for A3; any other index reads A3).
  const ZelMathVector& GetAxis(int k) const { return _Axis[Clamp(k)]; }
  void GetAxes(ZelMathVector& a1, ZelMathVector& a2, ZelMathVector& a3) const;
  void GetAxes(ZelMathVector axes[3]) const;
  // Half-extent along axis k (same indices as GetAxis).
  double GetHalfExtent(int k) const { return _HalfExtent[Clamp(k)]; }
  void GetHalfExtents(double& h1, double& h2, double& h3) const;
  void GetHalfExtents(double halfExtents[3]) const;
  // The largest half-extent (-infinity for a default-built box).
  double GetLargestHalfExtent() const;
  const ZelMathPoint& GetCenter() const { return _Center; }
  void SetCenter(const ZelMathPoint& center) { _Center = center; }

  // World point to own coordinates: (A1.(p - C), A2.(p - C), A3.(p - C)).
  ZelMathPoint XYZtoUVW(const ZelMathPoint& p) const;
  // The same for a position given as a vector (the vector from the world origin to p).
  ZelMathVector XYZtoUVW(const ZelMathVector& p) const;
  // Own coordinates to world point: C + q1 A1 + q2 A2 + q3 A3.
  ZelMathPoint UVWtoXYZ(const ZelMathPoint& q) const;
  ZelMathVector UVWtoXYZ(const ZelMathVector& q) const;

  // True when |A_k.(p - C)| <= h_k + tolerance on the three axes (boundary included); false for
  // an empty box.
  bool IsContaining(const ZelMathPoint& p, double tolerance = 0.0) const;
  // 8 h1 h2 h3; 0 for an empty box.
  double Volume() const;
  // Adds d to the three half-extents (every face moves out by d; in when d < 0).
  void Inflate(double d);

  // The box in its own coordinates: [-h_k, h_k] on axis k (empty box when empty).
  ZelMathBox GetLocalBox() const;
  // The smallest axis-aligned world box holding this box (empty box when empty).
  ZelMathBox GetBoundingBox() const;

 protected:
  static int Clamp(int k) { return k == 0 ? 0 : (k == 1 ? 1 : 2); }

  ZelMathVector _Axis[3];
  double _HalfExtent[3];
  ZelMathPoint _Center;
};

class ZelMathOBB : public ZelMathOBBBase {
 public:
  using ZelMathOBBBase::ZelMathOBBBase;
  ZelMathOBB() = default;
  ZelMathOBB(const ZelMathOBBBase& box) : ZelMathOBBBase(box) {}

  // Fits a box to points[0..n-1]; points with a NaN or infinite coordinate are ignored, and
  // no usable point (n <= 0 or a null array included) gives the empty box.
  //
  // The axes are the principal axes of the points: the eigenvectors of their covariance matrix
  // (1/n) sum (p - m)(p - m)^T about their mean m, A1 along the largest eigenvalue, A2 along
  // the middle one, each turned so that its largest component is positive, and A3 = A1 x A2 (a
  // right-handed orthonormal frame). Along each axis the points project onto [lo_k, hi_k]
  // (projections taken from m); the half-extents are (hi_k - lo_k)/2 and the centre is
  // m + sum_k A_k (lo_k + hi_k)/2, so every point lies in the box, on the boundary at worst
  // (up to rounding), and each pair of faces touches the points.
  ZelMathOBB(int n, const ZelMathPoint* points);
  explicit ZelMathOBB(const std::vector<ZelMathPoint>& points);

  // Replaces this box by the box fitted to the points (same rules as the constructor).
  void Fit(int n, const ZelMathPoint* points);
};
