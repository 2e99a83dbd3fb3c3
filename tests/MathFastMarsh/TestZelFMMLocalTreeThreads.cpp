// Points evaluated from local expansions and near lists by several threads at once: the same
// values as one thread, bit for bit (evaluation only reads the evaluator).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ZelFMMLocalTree.h"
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
