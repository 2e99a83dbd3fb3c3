// Affine maps: mirror symmetries and rotations about lines.
#include "ZelMathTransformation.h"

#include <cmath>

namespace {

// n n^T for a vector n.
ZelMath3x3Matrix OuterProduct(const ZelMathVector& n) {
  ZelMath3x3Matrix m;
  m.SetMatrix(n * n.GetX(), n * n.GetY(), n * n.GetZ());
  return m;
}

// The matrix of v -> u x v.
ZelMath3x3Matrix CrossMatrix(const ZelMathVector& u) {
  return {0.0, -u.GetZ(), u.GetY(), u.GetZ(), 0.0, -u.GetX(), -u.GetY(), u.GetX(), 0.0};
}

}  // namespace

ZelMathTransformation::ZelMathTransformation() : _Matrix(1.0) {}

ZelMathTransformation::ZelMathTransformation(const ZelMath3x3Matrix& matrix,
                                             const ZelMathVector& translation)
    : _Matrix(matrix), _Translation(translation) {}

ZelMathTransformation::ZelMathTransformation(const ZelMathPlane& plane) : _Matrix(1.0) {
  const ZelMathVector n = plane.GetNormal();
  if (plane.IsDegenerate()) return;
  // x - 2 ((x - o).n) n = (I - 2 n n^T) x + 2 (o.n) n
  _Matrix -= OuterProduct(n) * 2.0;
  _Translation = n * (2.0 * (plane.GetOrigin().AsVector() * n));
}

ZelMathTransformation::ZelMathTransformation(double angle, const ZelMathLine& axis) : _Matrix(1.0) {
  if (axis.IsDegenerate()) return;
  const ZelMathVector u = axis.GetUnitDirection();
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  // Rodrigues: R = c I + s [u]x + (1 - c) u u^T; the line's origin o stays fixed: t = o - R o.
  _Matrix = ZelMath3x3Matrix(c) + CrossMatrix(u) * s + OuterProduct(u) * (1.0 - c);
  const ZelMathVector o = axis.GetOrigin().AsVector();
  _Translation = o - _Matrix * o;
}

bool ZelMathTransformation::IsIdentity(double tolerance) const {
  for (int i = 0; i < 3; ++i) {
    if (!(std::fabs(_Translation[i]) <= tolerance)) return false;
    for (int j = 0; j < 3; ++j) {
      const double expected = i == j ? 1.0 : 0.0;
      if (!(std::fabs(_Matrix.GetCoef(i, j) - expected) <= tolerance)) return false;
    }
  }
  return true;
}

ZelMathPoint ZelMathTransformation::Apply(const ZelMathPoint& p) const {
  const ZelMathVector image = _Matrix * p.AsVector() + _Translation;
  return {image.GetX(), image.GetY(), image.GetZ()};
}

ZelMathTransformation ZelMathTransformation::operator*(const ZelMathTransformation& other) const {
  // this(other(x)) = M (M' x + t') + t
  return {_Matrix * other._Matrix, _Matrix * other._Translation + _Translation};
}

bool ZelMathTransformation::Inverse(ZelMathTransformation& result) const {
  ZelMath3x3Matrix inverse;
  if (!_Matrix.Inverse(inverse)) return false;
  result = ZelMathTransformation(inverse, -(inverse * _Translation));
  return true;
}
