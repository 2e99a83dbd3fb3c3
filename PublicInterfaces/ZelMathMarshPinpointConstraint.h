// A pinpoint constraint: at a point, one partial derivative of the deformation
// phi(x) = x + g(x) + f(x) must take a given 3-vector value.
//
// The derivative is named by three orders (0 to 3 along X, Y and Z) packed in one 32-bit word:
// bits 0-1 hold the X order, bits 2-3 the Y order, bits 4-5 the Z order; the other 26 bits are
// always 0. With all orders 0 the value is the target position of the point; with a total order
// of 1 it is the first partial derivative of phi, identity included; with a total order of 2 or
// more it is the derivative of the displacement alone.
//
// A plain value type, copied freely.
#pragma once

#include <cstdint>

#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZELMATHMARSH_API ZelMathMarshPinpointConstraint {
 public:
  // Zero point and value, orders 0.
  ZelMathMarshPinpointConstraint() = default;
  // Each order keeps its two low bits only (an order of 5 becomes 1).
  ZelMathMarshPinpointConstraint(const ZelMathVector& point, const ZelMathVector& value, int xOrder,
                                 int yOrder, int zOrder)
      : _Value(value), _Point(point), _Orders(Pack(xOrder, yOrder, zOrder)) {}

  ZelMathMarshPinpointConstraint(const ZelMathMarshPinpointConstraint&) = default;
  ZelMathMarshPinpointConstraint(ZelMathMarshPinpointConstraint&&) noexcept = default;
  ZelMathMarshPinpointConstraint& operator=(const ZelMathMarshPinpointConstraint&) = default;
  ZelMathMarshPinpointConstraint& operator=(ZelMathMarshPinpointConstraint&&) noexcept = default;
  ~ZelMathMarshPinpointConstraint() = default;

  const ZelMathVector& Value() const { return _Value; }
  ZelMathVector& ChangeValue() { return _Value; }
  const ZelMathVector& Pnt() const { return _Point; }
  ZelMathVector& ChangePnt() { return _Point; }
  ZelMathPoint PntConverted() const { return {_Point.GetX(), _Point.GetY(), _Point.GetZ()}; }

  int Idx() const { return static_cast<int>(_Orders & 3u); }
  int Idy() const { return static_cast<int>((_Orders >> 2) & 3u); }
  int Idz() const { return static_cast<int>((_Orders >> 4) & 3u); }
  // The packed order word itself.
  std::uint32_t GetOrderWord() const { return _Orders; }

 private:
  static std::uint32_t Pack(int x, int y, int z) {
    return (static_cast<std::uint32_t>(x) & 3u) | ((static_cast<std::uint32_t>(y) & 3u) << 2) |
           ((static_cast<std::uint32_t>(z) & 3u) << 4);
  }

  ZelMathVector _Value;
  ZelMathVector _Point;
  std::uint32_t _Orders = 0;
};
