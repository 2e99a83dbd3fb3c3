// Queries of every kind from several threads at once on one k-d tree: each thread has its own
// result vector and must get the answers a single thread gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ZelK3DTree.h"
#include "ZelTestSupport.h"

namespace {

using PointArray = ZelK3DTree::PointArray;

// Everything one round of queries answers, distances sorted so that ties do not matter.
struct Answers {
  // Five entries are added per query, one for each neighbour call in Ask, so 60 queries give 300
  // vectors; counts gets two per query, 120 in all.
  std::vector<std::vector<double>> distances;
  std::vector<int> counts;

  // Doubles are compared exactly, with no tolerance: the same query on the same tree must give the
  // same bits in whichever thread it runs.
  bool operator==(const Answers& o) const { return distances == o.distances && counts == o.counts; }
};

// Point indices are dropped on purpose, because among coinciding points a query may return either
// one at the same distance.
std::vector<double> Sorted(const ZelK3DTreeResultVector& r) {
  std::vector<double> d;
  for (const auto& e : r) d.push_back(e.dis);
  std::sort(d.begin(), d.end());
  return d;
}

Answers Ask(const ZelK3DTree& tree, const PointArray& queries, const std::vector<int>& exclusion) {
  Answers a;
  // Reused by the five neighbour queries but local to the call, so two threads never write into
  // the same result vector.
  ZelK3DTreeResultVector r;
  const int n = tree.GetN();
  for (size_t i = 0; i < queries.size(); ++i) {
    const std::vector<double> q(queries[i].begin(), queries[i].end());
    // Spreads the centres over the tree and needs n > 0. With 1600 points, query 2 takes point 74,
    // which has a twin at 1574, and query 44 wraps from 1628 to 28.
    const int centre = static_cast<int>(i * 37 % n);
    tree.n_nearest(q, 8, r);
    a.distances.push_back(Sorted(r));
    tree.n_nearest_around_point(centre, 2, 5, r);
    a.distances.push_back(Sorted(r));
    tree.n_nearest_around_point_exclusion_list(centre, 1, 5, r, &exclusion);
    a.distances.push_back(Sorted(r));
    tree.r_nearest(q, 0.01, r);
    a.distances.push_back(Sorted(r));
    tree.r_nearest_around_point(centre, 3, 0.01, r);
    a.distances.push_back(Sorted(r));
    a.counts.push_back(tree.r_count(q, 0.02));
    a.counts.push_back(tree.r_count_around_point(centre, 1, 0.02));
  }
  return a;
}

class K3DTreeThreads : public ::testing::TestWithParam<bool> {};

TEST_P(K3DTreeThreads, ConcurrentQueriesAnswerAsOneThreadDoes) {
  ZelTestRng rng;
  PointArray pts(1500);
  for (auto& p : pts) p = {rng.Uniform(0, 1), rng.Uniform(0, 1), rng.Uniform(0, 1)};
  for (int i = 0; i < 100; ++i) pts.push_back(pts[i]);  // some coinciding points
  PointArray queries(60);
  for (auto& q : queries) q = {rng.Uniform(0, 1), rng.Uniform(0, 1), rng.Uniform(0, 1)};
  const std::vector<int> exclusion = {3, 1, 4, 1, 5, 9, 2, 6};

  ZelTraceCapture trace;  // "rearranging"
  ZelK3DTree tree(pts, GetParam());
  // Computed before a thread starts and only read afterwards, so the comparisons need no lock.
  const Answers expected = Ask(tree, queries, exclusion);

  constexpr int kThreads = 4;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda captures locals by reference, so the threads must be joined before the test
    // returns. Mismatches are counted here and asserted once on the main thread.
    threads.emplace_back([&] {
      for (int round = 0; round < 2; ++round) {
        if (!(Ask(tree, queries, exclusion) == expected)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, K3DTreeThreads, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Rearranged" : "Plain"; });

}  // namespace
