// A partition-of-unity geometry shared by several threads: references taken and dropped
// concurrently (atomic counts) while the threads query it; the geometry dies with the last
// Release, and every thread sees the answers of a single-threaded run.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <thread>
#include <vector>

#include "TestZelPUMSupport.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

TEST(ZelPUMMarshGeometryThreads, SharedReferencesAndQueries) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const ZelMathBox domain(0, 2, 0, 1, 0, 1);
  // The factory's reference (count 1), taken over.
  const auto g = ZelRefPtr<ZelPUMMarshGeometry>::Adopt(CreateZelPUMMarshGeometry(
      50, 0.1, ZelPUMTest::UniformPoints(rng, 1000, domain), domain, true, 3, DBL_MAX));
  ASSERT_NE(nullptr, g);
  const std::vector<ZelMathPoint> queries =
      ZelPUMTest::UniformPoints(rng, 200, ZelMathBox(-0.5, 2.5, -0.5, 1.5, -0.5, 1.5));
  std::vector<std::vector<int>> expected;
  for (const ZelMathPoint& p : queries) expected.push_back(g->whichSubProblemsId(p.AsVector()));

  constexpr int kThreads = 4;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // One reference per thread, given back when the thread's function ends.
    threads.emplace_back([&, t, mine = g] {
      for (int round = 0; round < 200; ++round) {
        const ZelRefPtr<ZelPUMMarshGeometry> held = mine;
        const std::size_t q = (t * 37 + round) % queries.size();
        if (held->whichSubProblemsId(queries[q].AsVector()) != expected[q]) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, mismatches.load());
  EXPECT_EQ(1, g->GetRefCount());  // the last reference: the holder's Release destroys it
}

}  // namespace
