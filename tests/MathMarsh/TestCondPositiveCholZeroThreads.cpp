// The zero fill on several threads: exactly the given range is set, whatever the count and the
// number of threads, the slices at the ends included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "CondPositiveCholKernels.h"

TEST(CondPositiveCholZeroThreads, SetsExactlyTheRangeForEveryCountAndThreadNumber) {
  constexpr std::size_t kSlice = (std::size_t(2) << 20) / sizeof(double);
  constexpr std::size_t kGuard = 8;
  const double sentinel = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t count : {std::size_t(0), std::size_t(1), kSlice - 1, kSlice, kSlice + 1,
                            3 * kSlice + 5}) {
    for (int threads : {0, 1, 3, 16}) {
      std::vector<double> buffer(count + 2 * kGuard, sentinel);
      ZelCholKernels::ZeroOnThreads(buffer.data() + kGuard, count, threads);
      std::size_t zeros = 0, nans = 0;
      for (std::size_t i = 0; i < buffer.size(); ++i) {
        const bool inside = i >= kGuard && i < kGuard + count;
        if (inside && buffer[i] == 0.0 && !std::signbit(buffer[i])) ++zeros;
        if (!inside && std::isnan(buffer[i])) ++nans;
      }
      EXPECT_EQ(zeros, count) << count << " doubles on " << threads << " threads";
      EXPECT_EQ(nans, 2 * kGuard) << count << " doubles on " << threads << " threads";
    }
  }
  ZelCholKernels::ZeroOnThreads(nullptr, 10, 4);  // nothing to do, nothing touched
}
