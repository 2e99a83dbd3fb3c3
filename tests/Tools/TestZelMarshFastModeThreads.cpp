// The tool's evaluation of a function in fast mode: the workers share the function
// itself (its value only reads the partitions) and give the single-thread values.
#include <gtest/gtest.h>

#include <vector>

#include "../../tools/marsh/ZelMarshEvaluation.h"
#include "../MathMarsh/TestZelMathMarshFunctionSupport.h"
#include "ZelTestSupport.h"

TEST(ZelMarshFastModeThreads, WorkersShareAFunctionInFastMode) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  auto* f = new ZelMathMarshFunctionImp();
  f->AddRef();
  FillFunction(*f, RandomData(rng, 1500, 2, 1.0));
  ASSERT_EQ(0, f->SetFastEvalMode(true, 1e-6, nullptr));
  ASSERT_TRUE(f->IsCacheMode());
  std::vector<ZelMathVector> points;
  for (int i = 0; i < 3 * 2048; ++i) points.push_back(RandomVector(rng, -1.2, 1.2));
  std::vector<ZelMathVector> one, many;
  const ZelMarshDerivative value;
  ASSERT_EQ(0, ZelMarshEvaluate(*f, points, value, one, 1, nullptr, nullptr).Code);
  const ZelMarshEvalResult r = ZelMarshEvaluate(*f, points, value, many, 3, nullptr, nullptr);
  ASSERT_EQ(0, r.Code);
  EXPECT_EQ(3, r.Threads);
  EXPECT_EQ(2, f->AddRef());  // every worker's reference was given back
  EXPECT_EQ(1, f->Release());
  for (std::size_t i = 0; i < points.size(); ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(one[i][c], many[i][c]) << i;
  // A derivative goes through clones in cache mode, as without fast mode.
  ZelMarshDerivative dx;
  dx.Dx = 1;
  std::vector<ZelMathVector> d1, d3;
  ASSERT_EQ(0, ZelMarshEvaluate(*f, points, dx, d1, 1, nullptr, nullptr).Code);
  ASSERT_EQ(0, ZelMarshEvaluate(*f, points, dx, d3, 3, nullptr, nullptr).Code);
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(d1[i].GetX(), d3[i].GetX()) << i;
  f->Release();
}
