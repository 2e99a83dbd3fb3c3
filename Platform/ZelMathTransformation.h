// Affine maps of 3-D space: x -> M x + t.
//
// Points are mapped by the whole map, vectors (differences of points) by M alone. A
// default-built transformation is the identity. Composition reads like function composition:
// (a * b)(x) = a(b(x)).
#pragma once

#include "ZelMath3x3Matrix.h"
#include "ZelMathPlane.h"
#include "ZelMathPoint.h"

class ZelMathTransformation {
 public:
  // The identity.
  ZelMathTransformation();
  // x -> matrix x + translation.
  ZelMathTransformation(const ZelMath3x3Matrix& matrix, const ZelMathVector& translation);
  // The mirror symmetry about the plane: with n its unit normal and o its origin,
  // x -> x - 2 ((x - o) . n) n. A degenerate plane (parallel directions) gives the identity.
  explicit ZelMathTransformation(const ZelMathPlane& plane);
  // The rotation by `angle` radians about the line, counter-clockwise when seen from the tip of
  // the line's direction (right-hand rule). A degenerate line (null direction) gives the
  // identity.
  ZelMathTransformation(double angle, const ZelMathLine& axis);

  // True when every coefficient of M - I and of t is at most `tolerance` in absolute value
  // (exact comparison by default, so only a true identity passes).
  bool IsIdentity(double tolerance = 0.0) const;
  const ZelMath3x3Matrix& GetMatrix() const { return _Matrix; }
  const ZelMathVector& GetTranslation() const { return _Translation; }

  ZelMathPoint Apply(const ZelMathPoint& p) const;
  ZelMathVector Apply(const ZelMathVector& v) const { return _Matrix * v; }
  ZelMathPoint operator*(const ZelMathPoint& p) const { return Apply(p); }
  ZelMathVector operator*(const ZelMathVector& v) const { return Apply(v); }
  // The map x -> this(other(x)).
  ZelMathTransformation operator*(const ZelMathTransformation& other) const;

  // Writes the inverse map into `result` and returns true when M is invertible; otherwise
  // returns false and leaves `result` unchanged.
  bool Inverse(ZelMathTransformation& result) const;

 private:
  ZelMath3x3Matrix _Matrix;
  ZelMathVector _Translation;
};
