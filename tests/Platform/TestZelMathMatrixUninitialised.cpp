// The symmetric matrix allocated without a fill: same shape and failures as the filled one, and
// once every coefficient is written, the same matrix in every respect (copies, moves, products).
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "ZelMathMatrix.h"
#include "ZelSystem.h"
#include "ZelTestSupport.h"

TEST(SymmetricUninitialised, ShapeAndRefusalsAreThoseOfTheFilledMatrix) {
  for (int n : {-3, 0, 1, 6, 300}) {
    const ZelMathNxNFullSymMatrix filled(n, 0.0);
    const ZelMathNxNFullSymMatrix unset(n, kZelMathUninitialised);
    EXPECT_EQ(unset.GetDim(), filled.GetDim()) << n;
    EXPECT_EQ(unset.GetNbCoefs(), filled.GetNbCoefs()) << n;
    EXPECT_EQ(unset.GetFullMatrixCoef() == nullptr, filled.GetFullMatrixCoef() == nullptr) << n;
  }
  EXPECT_THROW(ZelMathNxNFullSymMatrix(INT_MAX, kZelMathUninitialised), ZelMemoryError);
}

TEST(SymmetricUninitialised, WrittenInFullItBehavesAsTheFilledMatrix) {
  ZelTestRng rng;
  const int n = 40;
  ZelMathNxNFullSymMatrix filled(n, 0.0);
  ZelMathNxNFullSymMatrix unset(n, kZelMathUninitialised);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      const double v = rng.Uniform(-1, 1);
      filled.SetCoef(i, j, v);
      unset.SetCoef(i, j, v);
    }
  std::vector<double> x(n), yFilled(n), yUnset(n);
  for (double& v : x) v = rng.Uniform(-1, 1);
  ASSERT_EQ(filled.Multiply(x.data(), yFilled.data()), ZelMathDiagnostic_OK);
  ASSERT_EQ(unset.Multiply(x.data(), yUnset.data()), ZelMathDiagnostic_OK);
  EXPECT_EQ(yUnset, yFilled);
  // Copies take the written values, moves take the array itself.
  const ZelMathNxNFullSymMatrix copy(unset);
  ZelMathNxNFullSymMatrix assigned;
  assigned = unset;
  const double* array = unset.GetFullMatrixCoef();
  ZelMathNxNFullSymMatrix moved(std::move(unset));
  EXPECT_EQ(moved.GetFullMatrixCoef(), array);
  EXPECT_EQ(unset.GetDim(), 0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      EXPECT_EQ(copy.GetCoef(i, j), filled.GetCoef(i, j));
      EXPECT_EQ(assigned.GetCoef(i, j), filled.GetCoef(i, j));
      EXPECT_EQ(moved.GetCoef(i, j), filled.GetCoef(i, j));
    }
  // Fill sets every coefficient, as the filled constructor does.
  ZelMathNxNFullSymMatrix refilled(n, kZelMathUninitialised);
  refilled.Fill(2.5);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(refilled.GetCoef(i, j), 2.5);
}
