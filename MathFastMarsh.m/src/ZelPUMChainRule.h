// Derivatives of a function of the own coordinates q_k = A_k . (p - C) of an oriented box,
// taken with respect to the world coordinates p: with A1, A2, A3 the box's unit axes,
//   d/dp_a       = sum_k A_k[a] d/dq_k
//   d2/dp_a dp_b = sum_k sum_l A_k[a] A_l[b] d2/dq_k dq_l.
#pragma once

#include "ZelMathOBB.h"

namespace ZelPUMChainRule {

// Kinds of an order triple.
enum class Order { Value, First, Second, Higher, Negative };

// Classifies (ix, iy, iz); for First, `a` is the axis; for Second, `a` <= `b` the two axes
// (equal for a pure second derivative).
inline Order Classify(int ix, int iy, int iz, int& a, int& b) {
  const int o[3] = {ix, iy, iz};
  if (ix < 0 || iy < 0 || iz < 0) return Order::Negative;
  const int total = ix + iy + iz;
  if (total == 0) return Order::Value;
  if (total > 2) return Order::Higher;
  a = b = -1;
  for (int k = 0; k < 3; ++k) {
    for (int c = 0; c < o[k]; ++c) {
      if (a < 0)
        a = k;
      else
        b = k;
    }
  }
  return total == 1 ? Order::First : Order::Second;
}

inline double WorldFirst(const ZelMathOBBBase& box, const double gradient[3], int a) {
  double value = 0.0;
  for (int k = 0; k < 3; ++k) value += box.GetAxis(k)[a] * gradient[k];
  return value;
}

inline double WorldSecond(const ZelMathOBBBase& box, const double hessian[3][3], int a, int b) {
  double value = 0.0;
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) value += box.GetAxis(k)[a] * box.GetAxis(l)[b] * hessian[k][l];
  return value;
}

}  // namespace ZelPUMChainRule
