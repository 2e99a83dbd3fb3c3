// Derivative tables of one piecewise-polynomial element built from several threads at once:
// every thread must see complete tables, whichever thread built them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

const int kDegree = 6;
const int kIntervals = 40;

ZelMathMarshExternSolElemPWP* MakeElement() {
  ZelMathMarshExternSolElem* element = CreateZelMathMarshExternSolElemPWP(kDegree, kIntervals, 2);
  double* knots = GetKnotsZelMathMarshExternSolElemPWP(element);
  double* coefs = GetCoefPolZelMathMarshExternSolElemPWP(element);
  double* shifts = GetShiftPolZelMathMarshExternSolElemPWP(element);
  for (int i = 0; i <= kIntervals; ++i) knots[i] = 0.05 * i;
  for (int l = 0; l < kIntervals; ++l) {
    shifts[l] = knots[l];
    for (int j = 0; j <= kDegree; ++j) coefs[l * (kDegree + 1) + j] = std::sin(0.3 * l + j);
  }
  // Threads that share an element evaluate without the cursor.
  element->SetHasCache(false);
  return static_cast<ZelMathMarshExternSolElemPWP*>(element);
}

TEST(ZelMathMarshExternThreads, DerivativeTablesBuiltConcurrentlyAreComplete) {
  const int nbThreads = 4;
  const int nbRounds = 8;
  std::vector<double> rhos;
  for (int i = 0; i < 64; ++i) rhos.push_back(0.031 * i + 0.001);

  // Reference values from an element used by one thread.
  const ZelRefPtr<ZelMathMarshExternSolElemPWP> reference(MakeElement());
  std::vector<double> expected;
  for (double rho : rhos)
    for (int k = 0; k <= 4; ++k) expected.push_back(reference->Evaluate(rho, k));

  for (int round = 0; round < nbRounds; ++round) {
    const ZelRefPtr<ZelMathMarshExternSolElemPWP> element(MakeElement());  // no table built yet
    std::atomic<int> ready{0};
    std::vector<std::vector<double>> results(nbThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < nbThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < nbThreads) std::this_thread::yield();
        // Threads ask for the orders in different sequences so that each may be first to
        // need a table, from the highest down or from the lowest up.
        for (std::size_t i = 0; i < rhos.size(); ++i)
          for (int n = 0; n <= 4; ++n) {
            const int k = (t % 2 == 0) ? 4 - n : n;
            results[t].push_back(element->Evaluate(rhos[i], k));
          }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < nbThreads; ++t)
      for (std::size_t i = 0; i < rhos.size(); ++i)
        for (int n = 0; n <= 4; ++n) {
          const int k = (t % 2 == 0) ? 4 - n : n;
          ASSERT_EQ(results[t][i * 5 + n], expected[i * 5 + k])
              << "round " << round << " thread " << t << " rho " << rhos[i] << " k " << k;
        }
  }
}

}  // namespace
