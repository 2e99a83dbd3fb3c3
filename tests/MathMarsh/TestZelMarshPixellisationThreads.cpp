/*
 * Fills one pixellisation with random points on the main thread, then has four threads run radius
 * queries on it. Each thread counts failures in its own slot of a shared vector, which is read
 * after the joins, so the counters need no lock.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "ZelMarshPixellisation.h"
#include "ZelTestSupport.h"

namespace {

// Several readers activate the grid at once (GetSafeIterator serialises the lazy build) and
// then walk through their own iterators; each result must equal the brute-force answer.
TEST(PixellisationThreads, ReadersIterateAtOnceThroughTheirOwnIterators) {
  ZelTraceCapture trace;
  ZelTestRng g;
  const double r = 0.05;
  std::vector<ZelMathPoint> pts;
  for (int i = 0; i < 3000; ++i) pts.push_back(ZelMathPoint(g.Uniform(), g.Uniform(), g.Uniform()));
  std::vector<ZelMathPoint> queries;
  for (int i = 0; i < 200; ++i) queries.push_back(ZelMathPoint(g.Uniform(), g.Uniform(), g.Uniform()));
  ZelMarshPixellisation pix(r, 1e-6);
  int first;
  ASSERT_EQ(0, pix.AddTableOfPointsInPartition(static_cast<int>(pts.size()), pts.data(), first));

  const int nbThreads = 4;
  std::vector<int> mismatches(nbThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < nbThreads; ++t) {
    // t is copied because the loop changes it while threads run.
    threads.emplace_back([&, t]() {
      ZelMarshPixellisationIterator* it = nullptr;
      // Starts 0 to 3 with step 2 overlap: threads 0 and 2 both take queries 2, 4, 6 and so on.
      for (std::size_t q = t; q < queries.size(); q += 2) {
        std::set<int> found, expected;
        if (pix.GetSafeIterator(queries[q], r, it) != 0) {
          ++mismatches[t];
          continue;
        }
        int index;
        while (it->Next(index) == 0) found.insert(index);
        for (int i = 0; i < static_cast<int>(pts.size()); ++i)
          if (pts[i].SquareDistanceTo(queries[q]) < r * r) expected.insert(i);
        // Sets make the order of returned points irrelevant.
        if (found != expected) ++mismatches[t];
      }
      // Deleting null is harmless if no call set it.
      delete it;
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < nbThreads; ++t) EXPECT_EQ(0, mismatches[t]) << "thread " << t;
  EXPECT_EQ("", trace.Text());
}

}  // namespace
