// Points and vectors of 3-D space: three doubles each.
//
// A point minus a point is a vector, a point plus a vector is a point; vectors form the usual
// vector space with dot and cross products. Angles are in radians.
#pragma once

#include <cmath>

// The three coordinates that points and vectors both hold, and their accessors. The two types
// stay distinct: nothing takes or converts to this base.
class ZelMathCoordinates {
 public:
  double GetX() const { return _X; }
  double GetY() const { return _Y; }
  double GetZ() const { return _Z; }
  // Coordinate i (0 x, 1 y, 2 z); any other index reads z.
  double operator[](int i) const { return i == 0 ? _X : (i == 1 ? _Y : _Z); }
  double& operator[](int i) { return i == 0 ? _X : (i == 1 ? _Y : _Z); }
  void SetCoord(double x, double y, double z) { _X = x; _Y = y; _Z = z; }
  void GetCoord(double& x, double& y, double& z) const { x = _X; y = _Y; z = _Z; }
  void GetCoord(double xyz[3]) const { xyz[0] = _X; xyz[1] = _Y; xyz[2] = _Z; }

 protected:
  ZelMathCoordinates() = default;
  ZelMathCoordinates(double x, double y, double z) : _X(x), _Y(y), _Z(z) {}

  double _X = 0.0;
  double _Y = 0.0;
  double _Z = 0.0;
};

class ZelMathVector : public ZelMathCoordinates {
 public:
  ZelMathVector() = default;
  ZelMathVector(double x, double y, double z) : ZelMathCoordinates(x, y, z) {}

  ZelMathVector operator+(const ZelMathVector& v) const { return {_X + v._X, _Y + v._Y, _Z + v._Z}; }
  ZelMathVector operator-(const ZelMathVector& v) const { return {_X - v._X, _Y - v._Y, _Z - v._Z}; }
  ZelMathVector operator-() const { return {-_X, -_Y, -_Z}; }
  ZelMathVector operator*(double s) const { return {_X * s, _Y * s, _Z * s}; }
  ZelMathVector operator/(double s) const { return {_X / s, _Y / s, _Z / s}; }
  ZelMathVector& operator+=(const ZelMathVector& v) { _X += v._X; _Y += v._Y; _Z += v._Z; return *this; }
  ZelMathVector& operator-=(const ZelMathVector& v) { _X -= v._X; _Y -= v._Y; _Z -= v._Z; return *this; }
  ZelMathVector& operator*=(double s) { _X *= s; _Y *= s; _Z *= s; return *this; }
  bool operator==(const ZelMathVector& v) const { return _X == v._X && _Y == v._Y && _Z == v._Z; }
  bool operator!=(const ZelMathVector& v) const { return !(*this == v); }

  double DotProduct(const ZelMathVector& v) const { return _X * v._X + _Y * v._Y + _Z * v._Z; }
  ZelMathVector CrossProduct(const ZelMathVector& v) const {
    return {_Y * v._Z - _Z * v._Y, _Z * v._X - _X * v._Z, _X * v._Y - _Y * v._X};
  }
  // `a * b` is the dot product and `a ^ b` the cross product, as in the geometry library.
  double operator*(const ZelMathVector& v) const { return DotProduct(v); }
  ZelMathVector operator^(const ZelMathVector& v) const { return CrossProduct(v); }

  double GetSquareNorm() const { return DotProduct(*this); }
  double GetNorm() const { return std::sqrt(GetSquareNorm()); }
  // Scales to unit length. Returns false, leaving the vector unchanged, when its norm is not
  // above the default tolerance's smallest length.
  bool Normalize();
  // Angle to v in [0, pi]; 0 when either vector is null.
  double GetAngleTo(const ZelMathVector& v) const;
  // True when the angle between the two directions (either sense) is at most `angle` radians
  // (default: the default tolerance's angular value). A null vector is parallel to everything.
  bool IsParallel(const ZelMathVector& v, double angle = -1.0) const;
};

inline ZelMathVector operator*(double s, const ZelMathVector& v) { return v * s; }

class ZelMathPoint : public ZelMathCoordinates {
 public:
  ZelMathPoint() = default;
  ZelMathPoint(double x, double y, double z) : ZelMathCoordinates(x, y, z) {}
  explicit ZelMathPoint(const double xyz[3]) : ZelMathCoordinates(xyz[0], xyz[1], xyz[2]) {}

  ZelMathVector operator-(const ZelMathPoint& p) const { return {_X - p._X, _Y - p._Y, _Z - p._Z}; }
  ZelMathPoint operator+(const ZelMathVector& v) const {
    return {_X + v.GetX(), _Y + v.GetY(), _Z + v.GetZ()};
  }
  ZelMathPoint operator-(const ZelMathVector& v) const {
    return {_X - v.GetX(), _Y - v.GetY(), _Z - v.GetZ()};
  }
  ZelMathPoint& operator+=(const ZelMathVector& v) {
    _X += v.GetX(); _Y += v.GetY(); _Z += v.GetZ(); return *this;
  }
  bool operator==(const ZelMathPoint& p) const { return _X == p._X && _Y == p._Y && _Z == p._Z; }
  bool operator!=(const ZelMathPoint& p) const { return !(*this == p); }

  // The position vector (this point minus the origin).
  ZelMathVector AsVector() const { return {_X, _Y, _Z}; }
  double SquareDistanceTo(const ZelMathPoint& p) const { return (*this - p).GetSquareNorm(); }
  double DistanceTo(const ZelMathPoint& p) const { return std::sqrt(SquareDistanceTo(p)); }
};
