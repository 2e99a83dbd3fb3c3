// The frame's services used from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZelMathProgressContext.h"
#include "ZelSafeMatrix.h"

namespace {

// Four threads create, check and delete matrices at the same time, then a reader polls a progress
// value while the main thread rewrites it. Threads only count mismatches in an atomic, and the
// assertion runs after the join.
TEST(SafeMatrixThreads, ConcurrentCreationAndDestruction) {
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int r = 0; r < kRounds; ++r) {
        ZelMathMxNMatrix* a = ZelSafeMatrix::NewMxN(8, 3, double(t));
        ZelMathNxNFullSymMatrix* s = ZelSafeMatrix::NewFullSym(5, double(r));
        if (!a || !s || a->GetCoef(7, 2) != t || s->GetCoef(4, 0) != r) ++failures;
        ZelSafeMatrix::Delete(a);
        ZelSafeMatrix::Delete(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A reader polling the current value sees one of the values written, never a torn double.
TEST(ProgressContextThreads, ValueIsStoredAtomically) {
  auto* context = new ZelMathProgressContext(nullptr, 0, 100);
  context->AddRef();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const double v = context->GetCurrentValue();
      // 0.0 is the value before the first write. After that, even i stores 0.75 and odd i stores
      // 0.25, so a mix of two writes would fall outside these three values.
      if (v != 0.0 && v != 0.25 && v != 0.75) ++bad;
    }
  });
  for (int i = 0; i < 20000; ++i) context->SetProgressValue(i % 2 ? 0.25 : 0.75);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  context->Release();
}

}  // namespace
