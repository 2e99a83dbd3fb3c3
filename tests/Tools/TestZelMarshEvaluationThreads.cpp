// The tool's evaluation through the library's many-points entry point: the values from several
// threads match one thread evaluating the function itself, for compact kernels (Wu, Wendland),
// the asymptotic kernel, the built-in kernel and a kernel of a kind the library does not know
// (cloned deep); failures and stop requests end the work cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "../../tools/marsh/ZelMarshEvaluation.h"
#include "../MathMarsh/TestZelMathMarshFunctionSupport.h"
#include "ZelMarshToolModels.h"
#include "ZelMathMarshEvaluatePoints.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathProgressContext.h"
#include "ZelTestSupport.h"

namespace {

// A function filled the way the solver fills one: n random sources in [-1, 1]^3, random
// coefficients, the monomials of `order`, centre (0.5, -0.25, 1) and scale 0.8.
ZelMathMarshFunctionImp* RandomFunction(ZelTestRng& rng, int n, int order,
                                        ZelMathMarshExternFunction* kernel) {
  auto* f = new ZelMathMarshFunctionImp();
  f->AddRef();
  ZelFillRandomFunction(*f, rng, n, order, ZelMathVector(0.5, -0.25, 1.0), 0.8, kernel);
  return f;
}

// The oracle: one call on the calling thread, the value through Evaluate.
int EvaluateOne(const ZelMathMarshFunction& f, const ZelMathVector& x,
                const ZelMarshDerivative& der, ZelMathVector& value) {
  if (der.IsValue()) return f.Evaluate(x, value);
  return f.EvaluateDerivative(x, der.Dx, der.Dy, der.Dz, value);
}

std::vector<ZelMathVector> RandomPoints(ZelTestRng& rng, std::size_t n) {
  std::vector<ZelMathVector> points(n);
  for (ZelMathVector& p : points)
    p = ZelMathVector(rng.Uniform(-1, 2), rng.Uniform(-1.5, 1), rng.Uniform(0, 2));
  return points;
}

struct ZelParallelCase {
  const char* Name;
  int Kernel;  // 0 built-in, 1 Wu (3, 2), 2 Wendland (3, 1), 3 asymptotic, 4 Gauss test kernel
  int Order;
  ZelMarshDerivative Der;
};

void PrintTo(const ZelParallelCase& c, std::ostream* os) { *os << c.Name; }

class ZelParallelEvalTest : public ::testing::TestWithParam<ZelParallelCase> {};

ZelMathMarshExternFunction* MakeKernel(int kind) {
  switch (kind) {
    case 1:
      return CreateZelMathMarshWuFunction(3, 0.7, 2);
    case 2:
      return CreateZelMathMarshWedlandFunction(3, 0.9, 1);
    case 3:
      return CreateZelMathMarshAsymptoticFunction(2.0);
    case 4:
      return new ZelGaussTestKernel(0.5, 1.0);
    default:
      return nullptr;
  }
}

TEST_P(ZelParallelEvalTest, ThreadsGiveTheValuesOfOneThread) {
  const ZelParallelCase& c = GetParam();
  ZelTraceCapture trace;  // the asymptotic kernel writes its coefficients
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 40, c.Order, MakeKernel(c.Kernel));
  const std::vector<ZelMathVector> points = RandomPoints(rng, 3000);
  std::vector<ZelMathVector> expected(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    ASSERT_EQ(0, EvaluateOne(*f, points[i], c.Der, expected[i]));

  std::vector<ZelMathVector> values;
  // 300 points make two blocks: two workers.
  const std::vector<ZelMathVector> few(points.begin(), points.begin() + 300);
  const ZelMarshEvalResult r = ZelMarshEvaluate(*f, few, c.Der, values, 4, nullptr, nullptr);
  ASSERT_EQ(0, r.Code);
  EXPECT_EQ(-1, r.FailedIndex);
  EXPECT_EQ(2, r.Threads) << "300 points do not justify 4 threads";
  ASSERT_EQ(few.size(), values.size());
  for (std::size_t i = 0; i < few.size(); ++i)
    for (int k = 0; k < 3; ++k)
      ASSERT_TRUE(ZelNear(expected[i][k], values[i][k], 1e-13, 1e-13))
          << "point " << i << " component " << k;

  // Enough points for 4 workers.
  std::vector<ZelMathVector> many = points;
  while (many.size() < 4 * 2048) many.insert(many.end(), points.begin(), points.end());
  const ZelMarshEvalResult r4 = ZelMarshEvaluate(*f, many, c.Der, values, 4, nullptr, nullptr);
  ASSERT_EQ(0, r4.Code);
  EXPECT_EQ(4, r4.Threads);
  ASSERT_EQ(many.size(), values.size());
  for (std::size_t i = 0; i < many.size(); ++i)
    for (int k = 0; k < 3; ++k)
      ASSERT_TRUE(ZelNear(expected[i % points.size()][k], values[i][k], 1e-13, 1e-13))
          << "point " << i << " component " << k;
  f->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, ZelParallelEvalTest,
    ::testing::Values(ZelParallelCase{"Builtin", 0, 2, {0, 0, 0}},
                      ZelParallelCase{"BuiltinDerivative", 0, 3, {1, 0, 1}},
                      ZelParallelCase{"Wu", 1, 0, {0, 0, 0}},
                      ZelParallelCase{"WuDerivative", 1, 0, {0, 2, 0}},
                      ZelParallelCase{"Wendland", 2, 0, {0, 0, 1}},
                      ZelParallelCase{"Asymptotic", 3, 1, {0, 0, 0}},
                      ZelParallelCase{"UnknownKernel", 4, 0, {0, 0, 0}},
                      ZelParallelCase{"UnknownKernelDerivative", 4, 0, {1, 1, 0}}),
    [](const ::testing::TestParamInfo<ZelParallelCase>& info) { return info.param.Name; });

// The copies the entry point gives its workers, and the Python module's pool holds
// (ZelMathMarshCloneForWorker): kernels whose evaluation writes nothing are shared, the others
// (here a kernel of a kind the library does not know) are cloned deep.
TEST(ZelParallelEval, KernelsThatWriteNothingAreSharedTheOthersClonedDeep) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const struct {
    int Kernel;
    bool Shared;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {4, false}};
  for (const auto& c : cases) {
    ZelMathMarshFunctionImp* f = RandomFunction(rng, 5, 1, MakeKernel(c.Kernel));
    ZelMathMarshFunction* copy = ZelMathMarshCloneForWorker(*f, false);
    ASSERT_NE(nullptr, copy);
    auto* imp = ZelMathMarshFunctionImp::DownCast(copy);
    ASSERT_NE(nullptr, imp);
    if (f->GetExternRadial()) {
      EXPECT_EQ(c.Shared, imp->GetExternRadial() == f->GetExternRadial()) << c.Kernel;
    }
    EXPECT_TRUE(imp->IsCacheMode());
    copy->Release();
    f->Release();
  }
  EXPECT_FALSE(trace.Contains("ERROR")) << trace.Text();
}

TEST(ZelParallelEval, FailureReportsTheFirstFailingPoint) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 10, 2, nullptr);
  f->ForceFunctionOK(false);  // every evaluation now fails with code 1
  const std::vector<ZelMathVector> points = RandomPoints(rng, 5 * 2048);
  for (int threads : {1, 5}) {
    std::vector<ZelMathVector> values;
    const ZelMarshEvalResult r =
        ZelMarshEvaluate(*f, points, ZelMarshDerivative(), values, threads, nullptr, nullptr);
    EXPECT_EQ(1, r.Code) << threads;
    EXPECT_EQ(0, r.FailedIndex) << threads;
  }
  f->Release();
}

// Stops the evaluation from the progress callback once a quarter is done.
unsigned char StopAtQuarter(int percent, int) {
  return percent >= 25 ? 1 : 0;
}

TEST(ZelParallelEval, StopRequestsEndTheWorkWithCode110) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 200, 2, nullptr);
  const std::vector<ZelMathVector> points = RandomPoints(rng, 4 * 2048);
  std::vector<ZelMathVector> values;
  std::atomic<bool> stop{true};
  for (int threads : {1, 4}) {
    const ZelMarshEvalResult r =
        ZelMarshEvaluate(*f, points, ZelMarshDerivative(), values, threads, &stop, nullptr);
    EXPECT_EQ(110, r.Code) << threads;
    EXPECT_EQ(-1, r.FailedIndex);
  }
  // Through the progress context: the serial path reports after each block.
  auto* progress = new ZelMathProgressContext(StopAtQuarter, 0.0, 100.0);
  progress->AddRef();
  const ZelMarshEvalResult r =
      ZelMarshEvaluate(*f, points, ZelMarshDerivative(), values, 1, nullptr, progress);
  EXPECT_EQ(110, r.Code);
  EXPECT_TRUE(progress->IsInterrupted());
  EXPECT_LT(progress->GetCurrentValue(), 0.5) << "the work stopped soon after the request";
  progress->Release();
  f->Release();
}

TEST(ZelParallelEval, ThreadCount) {
  // One worker per block of 256 points at most, at least one.
  const struct {
    std::size_t Points;
    int Requested, Expected;
  } cases[] = {{0, 8, 1}, {256, 8, 1}, {257, 8, 2}, {1000000, 8, 8}, {1000000, 3, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(c.Expected, ZelMarshEvaluationThreads(c.Points, c.Requested)) << c.Points;
  {
    ZelThreadCountScope scope(5);  // no request: the library-wide count
    EXPECT_EQ(5, ZelMarshEvaluationThreads(1000000, 0));
  }
}

}  // namespace
