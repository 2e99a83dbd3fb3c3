// Multi-threaded evaluation: every point exactly once, the single-thread values, in fast mode,
// in direct mode with cache mode on, and for a compact function with a box cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "../MathMarsh/TestZelMathMarshFunctionSupport.h"
#include "ZelFMMMultiEval.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelThreadSettings.h"

namespace {

// Counts the evaluations of each point of one array (the index is the point's position).
class CountingFunction : public ZelMathMarshFunctionImp {
 public:
  CountingFunction(const ZelMathVector* points, int n) : _Points(points), _Counts(n) {}
  int Evaluate(const ZelMathVector& x, ZelMathVector& value) const override {
    const std::ptrdiff_t i = &x - _Points;
    if (i >= 0 && i < static_cast<std::ptrdiff_t>(_Counts.size())) ++_Counts[i];
    return ZelMathMarshFunctionImp::Evaluate(x, value);
  }
  int Count(int i) const { return _Counts[i].load(); }
  void ResetCounts() {
    for (auto& c : _Counts) c = 0;
  }

 private:
  const ZelMathVector* _Points;
  mutable std::vector<std::atomic<int>> _Counts;
};

std::vector<ZelMathVector> Points(ZelTestRng& rng, int n, double extent) {
  std::vector<ZelMathVector> p;
  for (int i = 0; i < n; ++i) p.push_back(RandomVector(rng, -extent, extent));
  return p;
}

// The first components of f at the n points, one point after the other on this thread.
std::vector<double> FirstComponents(const ZelMathMarshFunctionImp& f, const ZelMathVector* points,
                                    int n) {
  std::vector<double> values(n);
  for (int i = 0; i < n; ++i) {
    ZelMathVector v;
    f.Evaluate(points[i], v);
    values[i] = v.GetX();
  }
  return values;
}

}  // namespace

TEST(ZelFMMMultiEvalThreads, EveryPointOnceWithTheSingleThreadValues) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const int n = 500;
  const std::vector<ZelMathVector> points = Points(rng, n, 1.2);
  struct Case {
    const char* Name;
    bool Fast;
  } const modes[] = {{"fast mode", true}, {"direct, cache mode on", false}};
  for (const Case& mode : modes) {
    CountingFunction f(points.data(), n);
    FillFunction(f, RandomData(rng, 1200, 2, 1.0));
    if (mode.Fast) {
      ASSERT_EQ(0, f.SetFastEvalMode(true, 1e-6, nullptr));
    }
    ASSERT_TRUE(f.IsCacheMode());
    const std::vector<double> reference = FirstComponents(f, points.data(), n);
    for (const int T : {0, 1, 4, n + 3}) {
      f.ResetCounts();
      std::vector<double> values(n, -12345.0);
      ZelFMMMultiEval eval(&f, points.data(), values.data(), n);
      eval.SetNumberOfThreads(T);
      ASSERT_EQ(0, eval.Run()) << mode.Name << " T = " << T;
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(1, f.Count(i)) << mode.Name << " T = " << T << " point " << i;
        EXPECT_EQ(reference[i], values[i]) << mode.Name << " T = " << T << " point " << i;
      }
      EXPECT_TRUE(f.IsCacheMode()) << "cache mode restored, " << mode.Name;
    }
  }
}

// The points are visited in an order of their positions: layouts where that order is
// degenerate (one point repeated, a line, a wide spread, a non-finite coordinate) still give
// every point once, with its own value.
TEST(ZelFMMMultiEvalThreads, DegenerateLayoutsStillEveryPointOnce) {
  ZelTestRng rng;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Layout {
    const char* Name;
    std::vector<ZelMathVector> Points;
  } layouts[] = {
      {"one point repeated", std::vector<ZelMathVector>(37, ZelMathVector(0.3, -0.2, 0.1))},
      {"a line", {}},
      {"wide spread", {}},
      {"non-finite coordinates", Points(rng, 40, 1.0)}};
  for (int i = 0; i < 50; ++i) layouts[1].Points.emplace_back(0.0, 0.01 * i, 0.0);
  for (int i = 0; i < 50; ++i)
    layouts[2].Points.push_back((i % 2 ? 1e12 : 1e-9) * RandomVector(rng, -1.0, 1.0));
  layouts[3].Points[5] = ZelMathVector(nan, 0.0, 0.0);
  layouts[3].Points[17] = ZelMathVector(0.1, std::numeric_limits<double>::infinity(), 0.0);
  const ZelFunctionData data = RandomData(rng, 300, 2, 1.0);
  for (const Layout& layout : layouts) {
    const int n = static_cast<int>(layout.Points.size());
    CountingFunction f(layout.Points.data(), n);
    FillFunction(f, data);
    const std::vector<double> reference = FirstComponents(f, layout.Points.data(), n);
    for (const int T : {0, 3}) {
      f.ResetCounts();
      std::vector<double> values(n, -12345.0);
      ZelFMMMultiEval eval(&f, layout.Points.data(), values.data(), n);
      eval.SetNumberOfThreads(T);
      ASSERT_EQ(0, eval.Run()) << layout.Name;
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(1, f.Count(i)) << layout.Name << " T = " << T << " point " << i;
        if (std::isnan(reference[i]))
          EXPECT_TRUE(std::isnan(values[i])) << layout.Name << " point " << i;
        else
          EXPECT_EQ(reference[i], values[i]) << layout.Name << " T = " << T << " point " << i;
      }
    }
  }
}

// Enough points for the order to be found in several blocks by several threads at once:
// layouts that fill one bucket of the order (a cluster, one repeated point), whose points are
// then shared out in input order, and non-finite points spread over every block.
TEST(ZelFMMMultiEvalThreads, ManyPointsInBlocksAndCrowdedBuckets) {
  ZelTestRng rng;
  const int n = 20000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Layout {
    const char* Name;
    std::vector<ZelMathVector> Points;
  } layouts[] = {
      {"uniform", Points(rng, n, 1.0)},
      {"a tight cluster and far outliers", {}},
      {"one point repeated", std::vector<ZelMathVector>(n, ZelMathVector(0.4, 0.1, -0.7))},
      {"non-finite every 97th point", Points(rng, n, 1.0)}};
  const ZelMathVector centre(0.2, 0.1, -0.3);
  for (int i = 0; i < n; ++i)
    layouts[1].Points.push_back(i % 2000 == 7 ? 100.0 * RandomVector(rng, -1.0, 1.0)
                                              : centre + 1e-6 * RandomVector(rng, -1.0, 1.0));
  for (int i = 3; i < n; i += 97)
    layouts[3].Points[i] =
        ZelMathVector(0.1, i % 2 ? nan : -std::numeric_limits<double>::infinity(), 0.2);
  const ZelFunctionData data = RandomData(rng, 40, 2, 1.0);
  for (const Layout& layout : layouts) {
    CountingFunction f(layout.Points.data(), n);
    FillFunction(f, data);
    const std::vector<double> reference = FirstComponents(f, layout.Points.data(), n);
    for (const int T : {0, 1, 4, 15}) {
      f.ResetCounts();
      std::vector<double> values(n, -12345.0);
      ZelFMMMultiEval eval(&f, layout.Points.data(), values.data(), n);
      eval.SetNumberOfThreads(T);
      ASSERT_EQ(0, eval.Run()) << layout.Name;
      int wrong = 0;
      for (int i = 0; i < n; ++i) {
        const bool same =
            std::isnan(reference[i]) ? std::isnan(values[i]) : reference[i] == values[i];
        if (f.Count(i) != 1 || !same) {
          if (++wrong <= 5)
            ADD_FAILURE() << layout.Name << " T = " << T << " point " << i << ": " << f.Count(i)
                          << " evaluations, " << values[i] << " for " << reference[i];
        }
      }
      EXPECT_EQ(0, wrong) << layout.Name << " T = " << T;
    }
  }
}

// An exception of one evaluation, in whichever thread evaluates that point, leaves Run once
// every thread is joined (not through std::terminate), with the cache mode restored.
TEST(ZelFMMMultiEvalThreads, AnEvaluationThatThrowsLeavesRunAfterTheJoin) {
  class ThrowingFunction : public ZelMathMarshFunctionImp {
   public:
    explicit ThrowingFunction(const ZelMathVector* bad) : _Bad(bad) {}
    int Evaluate(const ZelMathVector& x, ZelMathVector& value) const override {
      if (&x == _Bad) throw std::runtime_error("bad point");
      return ZelMathMarshFunctionImp::Evaluate(x, value);
    }

   private:
    const ZelMathVector* _Bad;
  };
  ZelTestRng rng;
  const int n = 6000;
  const std::vector<ZelMathVector> points = Points(rng, n, 1.0);
  ThrowingFunction f(&points[4321]);
  FillFunction(f, RandomData(rng, 30, 2, 1.0));
  ASSERT_TRUE(f.IsCacheMode());
  for (const int T : {0, 1, 4, 16}) {
    std::vector<double> values(n, 0.0);
    ZelFMMMultiEval eval(&f, points.data(), values.data(), n);
    eval.SetNumberOfThreads(T);
    EXPECT_THROW(eval.Run(), std::runtime_error) << "T = " << T;
    EXPECT_TRUE(f.IsCacheMode()) << "T = " << T;
  }
}

TEST(ZelFMMMultiEvalThreads, CompactFunctionWithABoxCache) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const int n = 400;
  const std::vector<ZelMathVector> points = Points(rng, n, 1.0);
  ZelFunctionData data = RandomData(rng, 2000, 1, 1.0);
  data.Level = 14;
  ZelKernelRef kernel(CreateZelMathMarshWuFunction(3, 0.25, 2));
  std::vector<double> reference(n);
  {
    const auto f = ZelNewFunction();
    FillFunction(*f, data);
    f->SetExternSolEm(kernel.Get());
    for (int i = 0; i < n; ++i) {
      ZelMathVector v;
      f->Evaluate(points[i], v);
      reference[i] = v.GetX();
    }
  }
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  f->SetExternSolEm(kernel.Get());
  std::vector<double> values(n, 0.0);
  ZelFMMMultiEval eval(f.Get(), points.data(), values.data(), n);
  eval.SetNumberOfThreads(4);
  ASSERT_EQ(0, eval.Run());
  // The compact kernel answers that it keeps a cache: the run takes one worker.
  EXPECT_TRUE(trace.Contains(" Multithreads are not possible if Function use cache"));
  EXPECT_NE(nullptr, f->GetBoxes());
  for (int i = 0; i < n; ++i) EXPECT_EQ(reference[i], values[i]) << i;
  // Without cache mode to begin with, the lazy box cache is built before the workers start.
  const auto g = ZelNewFunction();
  FillFunction(*g, data);
  g->SetExternSolEm(kernel.Get());
  g->SetHasCache(false);
  std::vector<double> more(n, 0.0);
  ZelFMMMultiEval second(g.Get(), points.data(), more.data(), n);
  second.SetNumberOfThreads(4);
  ASSERT_EQ(0, second.Run());
  for (int i = 0; i < n; ++i) EXPECT_EQ(reference[i], more[i]) << i;
}

TEST(ZelFMMMultiEvalThreads, MissingArgumentsAndWrongRanges) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto f = ZelNewFunction();
  FillFunction(*f, RandomData(rng, 50, 2, 1.0));
  std::vector<ZelMathVector> points = Points(rng, 10, 1.0);
  std::vector<double> values(10, 0.0);
  EXPECT_EQ(666, ZelFMMMultiEval(nullptr, points.data(), values.data(), 10).Run());
  EXPECT_EQ(666, ZelFMMMultiEval(f.Get(), nullptr, values.data(), 10).Run());
  EXPECT_EQ(666, ZelFMMMultiEval(f.Get(), points.data(), nullptr, 10).Run());
  ZelFMMMultiEval eval(f.Get(), points.data(), values.data(), 10);
  trace.Take();
  EXPECT_EQ(100, eval.EvaluateRange(-1, 5));
  EXPECT_TRUE(trace.Contains("Wrong Indices rc = 100"));
  EXPECT_EQ(100, eval.EvaluateRange(0, 11));
  EXPECT_EQ(0, eval.EvaluateRange(3, 3));
  // The default count is the library-wide setting.
  ZelSetNumberOfThreads(3);
  EXPECT_EQ(3, ZelFMMMultiEval(f.Get(), points.data(), values.data(), 10).GetNumberOfThreads());
  ZelSetNumberOfThreads(-1);
}
