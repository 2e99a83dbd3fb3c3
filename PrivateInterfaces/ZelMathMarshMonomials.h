// The monomials of the polynomial part of a function of order d: x^a y^b z^c with
// a + b + c < d, in the one order the coefficients, the solver's columns and the conditioner's
// rows share (a outermost, c fastest). Shared by the solver, the function's evaluation and its
// coefficient queries, and the benchmarks that build the same polynomial block.
#pragma once

#include <algorithm>
#include <limits>

// Calls visit(a, b, c, m) for each monomial x^a y^b z^c of an order-`order` polynomial, m
// counting them from 0. No call for an order of 0 or less.
template <class Visit>
inline void ZelMathMarshForEachMonomial(int order, Visit&& visit) {
  int m = 0;
  for (int a = 0; a < order; ++a)
    for (int b = 0; b < order - a; ++b)
      for (int c = 0; c < order - a - b; ++c) visit(a, b, c, m++);
}

// Number of monomials of an order-`order` polynomial, d (d + 1) (d + 2) / 6, 0 for an order of
// 0 or less. Computed in int: exact up to order 1289 (d (d + 1) (d + 2) still fits), which is
// far above any order a fit accepts; above that it overflows, where
// ZelMathMarshMonomialCountSaturated does not.
constexpr int ZelMathMarshMonomialCount(int order) {
  return order > 0 ? order * (order + 1) * (order + 2) / 6 : 0;
}

// The same count computed in 64 bits: exact up to order 2343, the largest int above it (never
// an overflow). For orders read from a record or passed by a caller, which may be any int.
inline int ZelMathMarshMonomialCountSaturated(int order) {
  if (order <= 0) return 0;
  const long long m = std::min(order, 1 << 20);
  const long long count = m * (m + 1) * (m + 2) / 6;
  return static_cast<int>(std::min<long long>(count, std::numeric_limits<int>::max()));
}
