// A multi-resolution function shared by several threads: evaluation writes nothing of its own
// (parts with cache mode off), and holders that let the sum go in several threads at once
// leave it alive until the last one, which releases each part exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestZelMathMarshFunctionMultiResSupport.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelMathMarshGlobals.h"

namespace {

using Multi = ZelMathMarshFunctionMultiResImp;

TEST(MultiResThreads, SharedEvaluationGivesTheSerialValues) {
  ZelTestRng rng;
  ZelMathMarshFunction* parts[3] = {NewRandomPart(rng, 40, 2, 1.0, ZelMathVector(0, 0, 0)),
                                    NewRandomPart(rng, 20, 3, 0.7, ZelMathVector(0.1, 0, 0)),
                                    NewRandomPart(rng, 10, 1, 1.5, ZelMathVector(0, 0.2, 0))};
  Multi* f = new Multi(parts, 3);
  f->SetHasCache(false);  // every part: no kernel cache written while evaluating
  std::vector<ZelMathVector> xs;
  for (int i = 0; i < 400; ++i) xs.push_back(RandomVector(rng, -1.0, 1.0));
  std::vector<ZelMathVector> serial(3 * xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i)
    ASSERT_EQ(0, f->EvaluateDerivatives(xs[i], 3, GradientDerx, GradientDery, GradientDerz,
                                        &serial[3 * i]));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < xs.size(); i += 2) {
        ZelMathVector g[3];
        if (f->EvaluateDerivatives(xs[i], 3, GradientDerx, GradientDery, GradientDerz, g) != 0)
          ++mismatches;
        for (int k = 0; k < 3; ++k)
          for (int c = 0; c < 3; ++c)
            if (g[k][c] != serial[3 * i + k][c]) ++mismatches;
        ZelMathVector v;
        f->Evaluate(xs[i], v);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, mismatches.load());
  EXPECT_EQ(0, f->Release());
}

TEST(MultiResThreads, ReleasesInSeveralThreadsReleaseEachPartOnce) {
  ZelFakeLog logs[2];
  ZelMathMarshFunction* parts[2] = {new ZelFakeSolvingFunction(logs[0], ZelMathVector(1, 0, 0)),
                                    new ZelFakeSolvingFunction(logs[1], ZelMathVector(0, 1, 0))};
  Multi* f = new Multi(parts, 2);
  // Eight holders take their references here and let them go in eight threads at once; the
  // sum's count is atomic (the fake parts' counts are plain and only this thread touches them).
  for (int t = 0; t < 8; ++t) f->AddRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([f] {
      ZelMathVector v;
      f->Evaluate(ZelMathVector(0, 0, 0), v);
      f->Release();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1, f->GetRefCount());
  EXPECT_EQ(0, logs[0].Destroyed);
  EXPECT_EQ(0, f->Release());
  for (const ZelFakeLog& log : logs) EXPECT_EQ(1, log.Destroyed);
}

}  // namespace
