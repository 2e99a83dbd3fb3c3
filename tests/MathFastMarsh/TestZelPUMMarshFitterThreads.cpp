// The partition-of-unity fit on worker threads: the same function bit for bit whatever the
// number of threads, an interruption that stops the workers cleanly, and a failure on one
// worker that ends the fit without a result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "TestZelPUMFitSupport.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathProgressContext.h"
#include "ZelMathStream.h"
#include "ZelPUMMarshFitter.h"
#include "ZelPUMMarshFunction.h"
#include "ZelTestSupport.h"

namespace {

const ZelMathBox kDomain(0, 2, 0, 1, 0, 1);

std::vector<unsigned char> Record(const ZelPUMMarshFunction& f) {
  ZelMathMemoryStream stream(1712, false);
  EXPECT_EQ(0, f.Stream(stream));
  return stream.GetBytes();
}

TEST(ZelPUMMarshFitterThreads, SameFunctionForOneAndFourThreads) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelPUMTest::FieldArray data(ZelPUMTest::UniformPoints(rng, 400, kDomain));
  // The built-in kernel, and a Wu kernel of which every sub-problem solves with its own copy.
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 1.5, 1);
  wu->AddRef();
  for (ZelMathMarshExternFunction* kernel :
       {static_cast<ZelMathMarshExternFunction*>(nullptr), wu}) {
    std::vector<std::vector<unsigned char>> records;
    for (int threads : {1, 4}) {
      ZelPUMMarshFitter fitter;
      fitter.GetSettings().MaxPointsPerBox = 80;
      fitter.GetSettings().Threads = threads;
      fitter.GetSettings().Kernel = kernel;
      std::srand(99);  // the complement's first pick
      ASSERT_EQ(0, fitter.Fit(data.List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr));
      EXPECT_EQ(threads, fitter.GetStatistics().Threads);
      EXPECT_GT(fitter.GetStatistics().Boxes, threads);
      records.push_back(Record(*fitter.GetResult()));
    }
    EXPECT_EQ(records[0], records[1]) << (kernel ? "Wu" : "built-in");
  }
  wu->Release();
}

std::atomic<int> gReports{0};
int gStopAt = 0;
unsigned char StopAfter(int, int) {
  return ++gReports >= gStopAt ? 1 : 0;
}

TEST(ZelPUMMarshFitterThreads, InterruptionAndFailureStopEveryWorker) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelPUMTest::FieldArray data(ZelPUMTest::UniformPoints(rng, 700, kDomain));
  ZelPUMMarshFitter fitter;
  fitter.GetSettings().MaxPointsPerBox = 120;
  fitter.GetSettings().Threads = 4;
  for (int stopAt : {4, 12}) {
    gReports = 0;
    gStopAt = stopAt;
    ZelMathProgressContext* progress = new ZelMathProgressContext(&StopAfter, 0, 100);
    progress->AddRef();
    EXPECT_EQ(ZelMathMarsh_Interrupted,
              fitter.Fit(data.List(), ZelListPtrZelIMathMarshLXYZCArray(), progress));
    EXPECT_EQ(nullptr, fitter.GetResult());
    progress->Release();
  }
  // A system limit of 319 equations holds the complement's 280 constraints but not the largest
  // boxes' (up to 400 points): boxes fail on some workers while others succeed.
  fitter.GetSettings().MaxPointsPerBox = 400;
  fitter.GetSettings().MaxDimScale = 0.11;
  EXPECT_NE(0, fitter.Fit(data.List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr));
  EXPECT_EQ(nullptr, fitter.GetResult());
  ASSERT_FALSE(fitter.GetFailures().empty());
  for (const ZelPUMFitFailure& f : fitter.GetFailures()) EXPECT_GE(f.Id, 0);
}

TEST(ZelPUMMarshFitterThreads, OneFunctionEvaluatedFromSeveralThreads) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelPUMTest::FieldArray data(ZelPUMTest::UniformPoints(rng, 400, kDomain));
  ZelPUMMarshFitter fitter;
  fitter.GetSettings().MaxPointsPerBox = 80;
  ASSERT_EQ(0, fitter.Fit(data.List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr));
  ZelPUMMarshFunction* f = fitter.GetResult();
  f->SetHasCache(false);  // every local function without its cache: shared read-only
  EXPECT_FALSE(f->HasCache());
  const std::vector<ZelMathPoint> points =
      ZelPUMTest::UniformPoints(rng, 64, ZelMathBox(-0.3, 2.3, -0.3, 1.3, -0.3, 1.3));
  const int dx[3] = {0, 1, 0}, dy[3] = {0, 0, 1}, dz[3] = {0, 1, 1};
  std::vector<ZelMathVector> expected(points.size() * 3), single(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    ASSERT_EQ(0, f->EvaluateDerivatives(points[i].AsVector(), 3, dx, dy, dz, &expected[3 * i]));
    ASSERT_EQ(0, f->EvaluateDerivative(points[i].AsVector(), 0, 1, 1, single[i]));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < points.size(); ++k) {
        const std::size_t i = (k + 16 * static_cast<std::size_t>(t)) % points.size();
        ZelMathVector values[3], value;
        if (f->EvaluateDerivatives(points[i].AsVector(), 3, dx, dy, dz, values) != 0) ++mismatches;
        if (f->EvaluateDerivative(points[i].AsVector(), 0, 1, 1, value) != 0) ++mismatches;
        for (int j = 0; j < 3; ++j)
          if (!(values[j] == expected[3 * i + static_cast<std::size_t>(j)])) ++mismatches;
        if (!(value == single[i])) ++mismatches;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace
