// Points evaluated from local expansions and near lists by several threads at once: the same
// values as one thread, bit for bit (evaluation only reads the evaluator); a build on several
// threads gives the same tree as on one.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "ZelFMMLocalTree.h"
#include "ZelThreadSettings.h"
#include "ZelTestSupport.h"

TEST(ZelFMMLocalTreeThreads, ConcurrentEvaluationsMatchOneThread) {
  ZelTestRng rng;
  const int n = 5000, m = 2000, T = 4;
  for (int nu : {0, 1}) {
    std::vector<double> X, Y, Z, Q;
    for (int i = 0; i < n; ++i) {
      X.push_back(rng.Uniform());
      Y.push_back(rng.Uniform());
      Z.push_back(rng.Uniform());
      Q.push_back(rng.Normal());
    }
    ZelFMMLocalTree tree;
    ASSERT_TRUE(tree.Build(X.data(), Y.data(), Z.data(), Q.data(), n, nu, 1e-6 * n));
    std::vector<double> px(m), py(m), pz(m), reference(m), values(m, -1.0);
    for (int i = 0; i < m; ++i) {
      px[i] = rng.Uniform(), py[i] = rng.Uniform(), pz[i] = rng.Uniform();
      ASSERT_TRUE(tree.Evaluate(px[i], py[i], pz[i], reference[i]));
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < T; ++t)
      workers.emplace_back([&, t] {
        for (int i = t; i < m; i += T) tree.Evaluate(px[i], py[i], pz[i], values[i]);
      });
    for (auto& w : workers) w.join();
    for (int i = 0; i < m; ++i) EXPECT_EQ(reference[i], values[i]) << nu << " " << i;
  }
}

// The translations of the build run on the library's threads: the tree is the same, bit for
// bit, for every thread count, and inside a worker of another parallel part (one thread).
TEST(ZelFMMLocalTreeThreads, BuildIsTheSameForEveryThreadCount) {
  ZelTestRng rng;
  const int n = 8000, m = 500;
  std::vector<double> X, Y, Z, Q;
  for (int i = 0; i < n; ++i) {
    // Half the sources in a tight cluster: cells of very different costs.
    const double s = i % 2 ? 1.0 : 0.05;
    X.push_back(s * rng.Uniform());
    Y.push_back(s * rng.Uniform());
    Z.push_back(s * rng.Uniform());
    Q.push_back(rng.Normal());
  }
  std::vector<double> px(m), py(m), pz(m);
  for (int i = 0; i < m; ++i) px[i] = rng.Uniform(), py[i] = rng.Uniform(), pz[i] = rng.Uniform();
  for (int nu : {0, 1}) {
    struct Run {
      const char* Name;
      int Threads;  // library-wide setting
      bool InWorker;
    } const runs[] = {{"one thread", 1, false},
                      {"three threads", 3, false},
                      {"eight threads", 8, false},
                      {"inside a worker", 8, true}};
    std::vector<double> reference;
    std::int64_t referenceM2L = -1;
    for (const Run& run : runs) {
      ZelSetNumberOfThreads(run.Threads);
      ZelFMMLocalTree tree;
      {
        std::unique_ptr<ZelThreadCountScope> scope;
        if (run.InWorker) scope = std::make_unique<ZelThreadCountScope>(4);
        ASSERT_TRUE(tree.Build(X.data(), Y.data(), Z.data(), Q.data(), n, nu, 1e-7 * n, 8));
      }
      std::vector<double> values(m);
      for (int i = 0; i < m; ++i) ASSERT_TRUE(tree.Evaluate(px[i], py[i], pz[i], values[i]));
      if (reference.empty()) {
        reference = values;
        referenceM2L = tree.GetM2LCount();
        EXPECT_GT(referenceM2L, 0);
        continue;
      }
      EXPECT_EQ(referenceM2L, tree.GetM2LCount()) << run.Name << " nu " << nu;
      for (int i = 0; i < m; ++i)
        EXPECT_EQ(reference[i], values[i]) << run.Name << " nu " << nu << " point " << i;
    }
  }
  ZelSetNumberOfThreads(-1);
}
