// The monomial enumeration shared by the solver, the function and the conditioner's layout,
// against a brute-force list of the exponents and a 64-bit count.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMonomials.h"

namespace {

using Exponents = std::array<int, 3>;

// Every (a, b, c) with a + b + c < order, a outermost and c fastest: the order the stored
// coefficients follow.
std::vector<Exponents> BruteForce(int order) {
  std::vector<Exponents> list;
  for (int a = 0; a < order; ++a)
    for (int b = 0; b < order; ++b)
      for (int c = 0; c < order; ++c)
        if (a + b + c < order) list.push_back({a, b, c});
  return list;
}

long long Count64(long long d) { return d > 0 ? d * (d + 1) * (d + 2) / 6 : 0; }

TEST(ZelMathMarshMonomials, EnumerationMatchesBruteForceInOrderAndIndex) {
  for (int order = -2; order <= 7; ++order) {
    SCOPED_TRACE(order);
    std::vector<Exponents> seen;
    int expectedIndex = 0;
    ZelMathMarshForEachMonomial(order, [&](int a, int b, int c, int m) {
      EXPECT_EQ(expectedIndex++, m);
      seen.push_back({a, b, c});
    });
    EXPECT_EQ(BruteForce(order), seen);
    EXPECT_EQ(static_cast<int>(seen.size()), ZelMathMarshMonomialCount(order));
    EXPECT_EQ(static_cast<int>(seen.size()), ZelMathMarshMonomialCountSaturated(order));
  }
}

TEST(ZelMathMarshMonomials, CountsAgreeWhereExactAndOnlyTheSaturatedOneCapsLargeOrders) {
  for (int order : {1, 2, 3, 4, 100, 1289}) {
    SCOPED_TRACE(order);
    EXPECT_EQ(Count64(order), ZelMathMarshMonomialCount(order));
    EXPECT_EQ(Count64(order), ZelMathMarshMonomialCountSaturated(order));
  }
  // Above the exact int range of the plain count the saturated one stays exact while the
  // result fits, then holds at the largest int.
  for (int order : {1290, 2000, 2343}) {
    SCOPED_TRACE(order);
    EXPECT_EQ(Count64(order), ZelMathMarshMonomialCountSaturated(order));
  }
  const int intMax = std::numeric_limits<int>::max();
  for (int order : {2344, 100000, intMax}) {
    SCOPED_TRACE(order);
    EXPECT_EQ(intMax, ZelMathMarshMonomialCountSaturated(order));
  }
  // The function's public count is the saturated one (its order may come from a record).
  for (int order : {-1, 0, 3, 2343, 2344, intMax})
    EXPECT_EQ(ZelMathMarshMonomialCountSaturated(order),
              ZelMathMarshFunctionImp::NumberOfMonomials(order));
}

}  // namespace
