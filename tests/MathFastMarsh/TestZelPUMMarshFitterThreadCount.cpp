// The partition-of-unity fit does not change with the process's thread count: the complement's
// coarse problem, on which the border constraints of every box depend, is solved on the same
// single-thread kernels whatever the library-wide setting (the BLAS would sum in an order of
// its own for each count), so that a fit on one thread, on four, or on one rank of several
// processes is the same bit for bit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "TestZelPUMFitSupport.h"
#include "ZelMathStream.h"
#include "ZelPUMMarshFitter.h"
#include "ZelPUMMarshFunction.h"
#include "ZelTestSupport.h"
#include "ZelThreadSettings.h"

namespace {

TEST(ZelPUMMarshFitterThreadCount, SameFunctionForEveryLibraryWideThreadCount) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  // Enough points for the largest complement (1000 value constraints).
  ZelPUMTest::FieldArray data(ZelPUMTest::UniformPoints(rng, 7000, ZelMathBox(0, 2, 0, 1, 0, 1)));
  const int previous = ZelGetNumberOfThreads();
  std::vector<std::vector<unsigned char>> records;
  for (int threads : {1, 4}) {
    ZelSetNumberOfThreads(threads);
    ZelPUMMarshFitter fitter;
    fitter.GetSettings().MaxPointsPerBox = 1000;
    fitter.GetSettings().Threads = 2;  // the same workers; only the library-wide count changes
    std::srand(17);
    ASSERT_EQ(0, fitter.Fit(data.List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr));
    ASSERT_EQ(1000, fitter.GetStatistics().ComplementConstraints);
    ZelMathMemoryStream stream(1712, false);
    ASSERT_EQ(0, fitter.GetResult()->Stream(stream));
    records.push_back(stream.GetBytes());
  }
  ZelSetNumberOfThreads(previous);
  EXPECT_TRUE(records[0] == records[1]);
}

}  // namespace
