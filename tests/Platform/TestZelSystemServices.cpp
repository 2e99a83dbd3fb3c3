// System services of the platform: trace output, lists, configuration, errors, fatal stops.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ZelBaseUnknown.h"
#include "ZelMathLists.h"
#include "ZelMathPoint.h"
#include "ZelMathTolerance.h"
#include "ZelNuvOutput.h"
#include "ZelSoftwareConfiguration.h"
#include "ZelSystem.h"
#include "ZelTestSupport.h"

namespace {

// These tests call the platform services directly and compare what comes back: text reaching the
// trace sink, positions in lists, levels looked up by name, the contents of a caught error,
// reference counts and vector results. The trace sink is shared state set through static calls, so
// whoever replaces it has to put the earlier one back. Fatal stops run under EXPECT_DEATH, which
// executes the statement in a child process and matches its error output, so the test's own
// objects survive them.
TEST_F(ZelTraceTest, TraceOutputFormatsLikePrintf) {
  // Doubles come out with six significant digits as with %g, so 123456789.0 becomes 1.23457e+08.
  ZelNuvOutput::GetOut() << "a" << 12 << ' ' << -3L << ' ' << 0.1 << ' ' << 1e-20 << ' ' << 123456789.0
                         << ' ' << ZelMathPoint(1, 2.5, -3) << ' ' << ZelMathVector(0, 0, 1e10);
  EXPECT_EQ(_Trace.Text(), "a12 -3 0.1 1e-20 1.23457e+08 (1, 2.5, -3) (0, 0, 1e+10)");
}

TEST(TraceOutput, SinkReplacementRestoresThePrevious) {
  ZelNuvStringSink outer;
  // SetSink hands back the sink it displaces. It must be reinstated before the test ends, because
  // outer and null are locals and the stream would otherwise point at dead objects.
  ZelNuvOutputSink* original = ZelNuvOutput::SetSink(&outer);
  {
    // The capture installs itself on construction and reinstates outer on destruction, so "inner"
    // never reaches outer.
    ZelTraceCapture inner;
    ZelNuvOutput::GetOut() << "inner";
    EXPECT_EQ(inner.Text(), "inner");
  }
  ZelNuvOutput::GetOut() << "outer";
  ZelNuvNullSink null;
  ZelNuvOutput::SetSink(&null);
  ZelNuvOutput::GetOut() << "dropped";
  ZelNuvOutput::SetSink(original);
  EXPECT_EQ(outer.Peek(), "outer");
}

TEST(Lists, IndexedFromOne) {
  ZelList<int> list;
  list.Append(10);
  list.Append(30);
  list.InsertAt(2, 20);
  // Position Size() + 1 is valid for insertion: with three elements, 4 appends.
  list.InsertAt(4, 40);
  ASSERT_EQ(list.Size(), 4);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(list[i], 10 * i);
  EXPECT_EQ(list.Locate(30), 3);
  // Positions start at 1, which leaves 0 free to mean not found.
  EXPECT_EQ(list.Locate(31), 0);
  list.RemovePosition(1);
  EXPECT_EQ(list[1], 20);
  list.RemoveAll();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(Lists, RawCollectionsSortAndDeduplicate) {
  ZelRawColldouble d;
  for (double v : {3.0, 1.0, 3.0, 2.0, 1.0}) d.Append(v);
  // The first occurrence of each value stays in its place: 3, 1, 3, 2, 1 becomes 3, 1, 2, still
  // unsorted.
  d.RemoveDuplicates();
  ASSERT_EQ(d.Size(), 3);
  EXPECT_EQ(d[1], 3.0);
  EXPECT_EQ(d[3], 2.0);
  d.QuickSort();
  EXPECT_EQ(d[1], 1.0);
  EXPECT_EQ(d[3], 3.0);
  d.Swap(1, 3);
  EXPECT_EQ(d[1], 3.0);
}

using ListDeathTest = ::testing::Test;

TEST(ListDeathTest, IndexOutsideTheListIsAFatalStop) {
  ZelListValZelMathPoint points;
  points.Append(ZelMathPoint(1, 2, 3));
  EXPECT_DEATH(points[0], "AssertionFailed:iPos > 0 && iPos <= _Size");
  EXPECT_DEATH(points[2], "AssertionFailed:iPos > 0 && iPos <= _Size");
  // With one element, insertion may go up to position 2, so 3 is the first one refused.
  EXPECT_DEATH(points.InsertAt(3, ZelMathPoint()), "AssertionFailed");
  ZelRawCollint empty;
  EXPECT_DEATH(empty.RemovePosition(1), "AssertionFailed");
}

TEST(FatalStopDeathTest, EachStopPrintsItsMessage) {
  EXPECT_DEATH(ZelFatalError("boom 1"), "boom 1");
  EXPECT_DEATH(ZelSysLogAbend("boom 2"), "boom 2");
  EXPECT_DEATH(ZelNuvnull("here"), "null pointer in here");
}

TEST(Configuration, LevelsAndCounting) {
  auto* config = new ZelSoftwareConfiguration(14);
  config->AddRef();
  EXPECT_EQ(GetNuvLevel(config, "Bid"), 14);
  // The level given to the constructor answers for "Bid" here, not for an unknown name; a null
  // configuration or null name also reads as 0.
  EXPECT_EQ(GetNuvLevel(config, "Other"), 0);
  EXPECT_EQ(GetNuvLevel(nullptr, "Bid"), 0);
  EXPECT_EQ(GetNuvLevel(config, nullptr), 0);
  config->SetLevel("Bid", ZelNuvVersionLevel_NuvQ417K);
  EXPECT_GE(GetNuvLevel(config, "Bid"), ZelNuvVersionLevel_Marsh_ManyLoad);
  EXPECT_EQ(config->Release(), 0);
}

TEST(Environment, ReadsVariablesAndNullWhenUnset) {
  setenv("ZEL_TEST_ENV_VALUE", "3.01", 1);
  ASSERT_NE(ZelGetEnv("ZEL_TEST_ENV_VALUE"), nullptr);
  EXPECT_STREQ(ZelGetEnv("ZEL_TEST_ENV_VALUE"), "3.01");
  unsetenv("ZEL_TEST_ENV_VALUE");
  EXPECT_EQ(ZelGetEnv("ZEL_TEST_ENV_VALUE"), nullptr);
  EXPECT_EQ(ZelGetEnv(nullptr), nullptr);
}

TEST_F(ZelTraceTest, InputErrorKeepsItsTypeCodeAndPlaceThroughThrow) {
  try {
    // The handler below names the derived class, so Throw must keep the error's own type; thrown
    // as its base, it would escape this try block.
    ZelError::Throw(ZelMathInputError(6), "MathMarsh.m\\src\\X", 42);
    FAIL() << "Throw returned";
  } catch (const ZelMathInputError& e) {
    EXPECT_EQ(e.GetCode(), 6u);
    EXPECT_STREQ(e.GetKind(), "ZelMathInputError");
    EXPECT_STREQ(e.GetFile(), "MathMarsh.m\\src\\X");
    EXPECT_EQ(e.GetLine(), 42);
    e.Flush();
  }
  EXPECT_TRUE(_Trace.Contains("ZelMathInputError code 6"));
  EXPECT_THROW(ZelError::Throw(ZelMemoryError(), nullptr, 0), ZelError);
}

// Counts destructions instead of setting a flag, so a second destruction would show. The protected
// destructor forces callers to go through Release.
class Counted : public ZelBaseUnknown {
 public:
  explicit Counted(int* destroyed) : _Destroyed(destroyed) {}

 protected:
  ~Counted() override { ++*_Destroyed; }

 private:
  // Borrowed from the test, and must outlive the object because the destructor writes to it.
  int* _Destroyed;
};

// The count starts at 0, so a Release without AddRef already destroys. After two AddRef calls, the
// releases return 1 and then 0, and only the second destroys.
TEST(BaseUnknown, ReleaseDestroysAtZeroOrBelow) {
  int destroyed = 0;
  (new Counted(&destroyed))->Release();
  EXPECT_EQ(destroyed, 1);
  Counted* c = new Counted(&destroyed);
  c->AddRef();
  c->AddRef();
  EXPECT_EQ(c->Release(), 1);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(c->Release(), 0);
  EXPECT_EQ(destroyed, 2);
}

TEST(PointsAndVectors, NormsAnglesAndParallelism) {
  ZelMathVector u(3, 0, 4);
  EXPECT_DOUBLE_EQ(u.GetNorm(), 5.0);
  ASSERT_TRUE(u.Normalize());
  EXPECT_ZEL_NEAR(u.GetNorm(), 1.0, 1e-15);
  // Too short to normalize: the call returns false and leaves the components as they were.
  ZelMathVector tiny(1e-12, 0, 0);
  EXPECT_FALSE(tiny.Normalize());
  EXPECT_EQ(tiny.GetX(), 1e-12);
  // Opposite directions count as parallel although their angle is pi, and a zero vector gives
  // angle 0 and parallel instead of an error.
  struct {
    ZelMathVector a, b;
    double angle;
    bool parallel;
  } cases[] = {
      {{1, 0, 0}, {0, 1, 0}, M_PI / 2, false},   {{1, 0, 0}, {-2, 0, 0}, M_PI, true},
      {{1, 1, 0}, {2, 2, 0}, 0.0, true},         {{1, 0, 0}, {1, 1e-12, 0}, 1e-12, true},
      {{1, 0, 0}, {1, 1, 0}, M_PI / 4, false},   {{0, 0, 0}, {1, 2, 3}, 0.0, true},
  };
  for (const auto& c : cases) {
    EXPECT_ZEL_NEAR(c.a.GetAngleTo(c.b), c.angle, 1e-12);
    EXPECT_EQ(c.a.IsParallel(c.b), c.parallel);
  }
  ZelMathPoint p(1, 2, 3), q(4, 6, 3);
  // The differences are 3, 4 and 0, so the squared distance is 9 + 16 = 25, with no root taken.
  EXPECT_DOUBLE_EQ(p.SquareDistanceTo(q), 25.0);
  EXPECT_EQ(p + (q - p), q);
  EXPECT_DOUBLE_EQ((ZelMathVector(1, 0, 0) ^ ZelMathVector(0, 1, 0)).GetZ(), 1.0);
}

TEST(DefaultTolerance, DocumentedValues) {
  const ZelTolerance& t = ZelGetDefaultTolerance();
  EXPECT_EQ(t.GetInfiniteLength(), 1e30);
  EXPECT_EQ(t.GetResolution(), 1e-10);
  EXPECT_EQ(t.GetRelativeEpsilon(), 1e-12);
  EXPECT_EQ(t.GetValueEpsilon(), 1e-14);
  EXPECT_EQ(t.GetCheckFlag(), 0);
}

}  // namespace
