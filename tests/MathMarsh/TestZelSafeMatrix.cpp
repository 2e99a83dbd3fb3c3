// Matrices created and destroyed through the global lock.
#include <gtest/gtest.h>

#include "ZelSafeMatrix.h"

namespace {

// Exercises creation and deletion of matrices through one set of static calls, from requests that
// succeed to requests too large for memory. Each creator returns a bare pointer that the caller
// owns until it goes to Delete, which also sets that pointer to null. The copy is made from a
// living matrix, so every deletion waits until the reads are over.
TEST(SafeMatrix, CreatorsFillAsAsked) {
  ZelMathNxNFullSymMatrix* s = ZelSafeMatrix::NewFullSym(4, 2.5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetDim(), 4);
  EXPECT_EQ(s->GetCoef(3, 1), 2.5);
  EXPECT_EQ(s->GetCoef(1, 3), 2.5);

  ZelMathNxNMatrix* q = ZelSafeMatrix::NewNxN(3, -1.0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->GetDim(), 3);
  EXPECT_EQ(q->GetCoef(2, 0), -1.0);

  const double data[6] = {1, 2, 3, 4, 5, 6};
  ZelMathMxNMatrix* a = ZelSafeMatrix::NewMxN(2, 3, data);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetCoef(0, 2), 3.0);  // row by row
  EXPECT_EQ(a->GetCoef(1, 0), 4.0);
  ZelMathMxNMatrix* copy = ZelSafeMatrix::NewMxN(*a);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetCoef(1, 2), 6.0);
  // The typed null selects the overload that takes a data pointer, and a null source yields zeros
  // instead of a failed creation.
  ZelMathMxNMatrix* zeros = ZelSafeMatrix::NewMxN(2, 2, static_cast<const double*>(nullptr));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(zeros->GetCoef(1, 1), 0.0);
  ZelMathMxNMatrix* filled = ZelSafeMatrix::NewMxN(3, 1, 7);
  ASSERT_NE(filled, nullptr);
  EXPECT_EQ(filled->GetCoef(2, 0), 7.0);

  ZelSafeMatrix::Delete(s);
  ZelSafeMatrix::Delete(q);
  ZelSafeMatrix::Delete(a);
  ZelSafeMatrix::Delete(copy);
  ZelSafeMatrix::Delete(zeros);
  ZelSafeMatrix::Delete(filled);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(a, nullptr);
  ZelSafeMatrix::Delete(a);  // deleting null is harmless
}

TEST(SafeMatrix, ExhaustedMemoryGivesNullAndReleasesTheLock) {
  // 2^30 by 2^30 is 2^60 coefficients; multiplied in 32 bits that product would wrap to 0 and look
  // like a tiny request.
  EXPECT_EQ(ZelSafeMatrix::NewMxN(1 << 30, 1 << 30, 0.0), nullptr);
  EXPECT_EQ(ZelSafeMatrix::NewFullSym(2000000000, 0.0), nullptr);
  EXPECT_EQ(ZelSafeMatrix::NewNxN(1 << 30, 0.0), nullptr);
  // The lock is free again: a normal creation goes through.
  ZelMathNxNMatrix* q = ZelSafeMatrix::NewNxN(2, 1.0);
  ASSERT_NE(q, nullptr);
  ZelSafeMatrix::Delete(q);
}

}  // namespace
