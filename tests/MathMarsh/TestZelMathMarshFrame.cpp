// The library frame: report helpers, progress contexts, derivative tables, debug factory.
#include <gtest/gtest.h>

#include <vector>

#include "ZelMathDebugFactory.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshGlobals.h"
#include "ZelMathPoint.h"
#include "ZelMathProgressContext.h"
#include "ZelTestSupport.h"

namespace {

// ---- report helpers ------------------------------------------------------------------------

struct ErrorCase {
  // A null message writes nothing, yet the code is still returned; the last case (code 110) pins
  // this.
  const char* message;
  int code;
  const char* file;
  // Zero or a negative line drops the parenthesised part. The blank after the parenthesis is
  // literal, not padding: 3485 gives "( 3485)" and 9 gives "( 9)".
  int line;
  const char* expected;
};

// googletest finds this by argument-dependent lookup when it prints a parameter. The null test is
// needed because streaming a null char pointer is undefined.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << "code " << c.code << " message \"" << (c.message ? c.message : "(null)") << "\"";
}

// The trace fixture already brings the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class ErrorMessgTest : public ZelTraceTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorMessgTest, WritesTheDocumentedLayoutAndReturnsTheCode) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(ZelMathErrorMessg(c.message, c.code, c.file, c.line), c.code);
  EXPECT_EQ(_Trace.Text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ErrorMessgTest,
    ::testing::Values(
        ErrorCase{"bad header", 1, "MathMarsh.m\\src\\ZelMathMarshFunctionImp", 3485,
                  "****ERROR: bad header rc = 1 in file :MathMarsh.m\\src\\ZelMathMarshFunctionImp"
                  " ( 3485)\n"},
        ErrorCase{"x", 5, nullptr, 0, "****ERROR: x rc = 5\n"},
        ErrorCase{"x", 5, "f", 0, "****ERROR: x rc = 5 in file :f\n"},
        ErrorCase{"x", 5, "f", -3, "****ERROR: x rc = 5 in file :f\n"},
        ErrorCase{"x", -777, nullptr, 9, "****ERROR: x rc = -777 ( 9)\n"},
        ErrorCase{nullptr, 110, "f", 9, ""}));

TEST_F(ZelTraceTest, ErrorPtrNullLayoutAndSilentWithoutFile) {
  EXPECT_EQ(ZelMathErrorPtrNULL("MathMarsh.m\\src\\A", 12, 666), 666);
  // Take also empties the capture, so the check after the next call sees only what that call
  // wrote.
  EXPECT_EQ(_Trace.Take(), "*** ERROR : ( 666 ) Ptr null found in MathMarsh.m\\src\\A at line 12\n");
  EXPECT_EQ(ZelMathErrorPtrNULL(nullptr, 12, 666), 666);
  EXPECT_EQ(_Trace.Text(), "");
}

TEST_F(ZelTraceTest, WarningPtrNullAlwaysWrites) {
  ZelMathWarningPtrNULL("F", 7);
  // A null name prints as empty text, which leaves two blanks between "in" and "at" in the
  // expected line.
  ZelMathWarningPtrNULL(nullptr, 8);
  EXPECT_EQ(_Trace.Text(),
            "*** WARNING : Ptr null found in F at line 7\n"
            "*** WARNING : Ptr null found in  at line 8\n");
}

// ---- progress contexts ---------------------------------------------------------------------

struct Recorder {
  // Static because the context takes a plain function pointer, which can carry no object; the
  // state therefore outlives a test and SetUp must reset it.
  static std::vector<int> calls;
  static int stopAt;  // answer true once this percentage is reached (-1: never)
  static unsigned char Callback(int percent, int second) {
    EXPECT_EQ(second, 0);
    calls.push_back(percent);
    // The sign test keeps -1 from meaning "stop at once", since every percentage from 0 up is also
    // >= -1.
    return (stopAt >= 0 && percent >= stopAt) ? 1 : 0;
  }
};
std::vector<int> Recorder::calls;
int Recorder::stopAt = -1;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::calls.clear();
    Recorder::stopAt = -1;
  }
  // Contexts have a protected destructor: created on the heap, held for the test.
  ZelMathProgressContext* Hold(ZelMathProgressContext* c) {
    // The count starts at zero, so this reference is the one that TearDown gives back, in creation
    // order: a parent before the contexts nested in it.
    c->AddRef();
    _Held.push_back(c);
    return c;
  }
  void TearDown() override {
    for (auto* c : _Held) c->Release();
  }
  std::vector<ZelMathProgressContext*> _Held;
};

TEST_F(ProgressTest, RootContextTruncatesAfterAddingFiveHundredths) {
  struct {
    double value;
    int percent;
  } cases[] = {{0.5, 50}, {0.949, 94}, {0.9996, 100}, {0.0, 0}, {0.0049, 0}, {1.0, 100}};
  ZelMathProgressContext* root = Hold(new ZelMathProgressContext(Recorder::Callback, 0, 100));
  for (const auto& c : cases) {
    Recorder::calls.clear();
    EXPECT_FALSE(root->SetProgressValue(c.value));
    ASSERT_EQ(Recorder::calls.size(), 1u);
    EXPECT_EQ(Recorder::calls[0], c.percent) << "value " << c.value;
    EXPECT_EQ(root->GetCurrentValue(), c.value);
  }
}

TEST_F(ProgressTest, NestedContextMapsOntoTheParentsRange) {
  ZelMathProgressContext* root = Hold(new ZelMathProgressContext(Recorder::Callback, 0, 100));
  // The bounds are fractions of the parent's range, but the getters answer in absolute percent:
  // start 0 + 0.5 * 100 = 50 and length 50. Reporting 0.5 then gives 50 + 0.5 * 50 = 75.
  ZelMathProgressContext* half = Hold(new ZelMathProgressContext(root, 0.5, 1.0));
  EXPECT_EQ(half->GetFunction(), &Recorder::Callback);
  EXPECT_DOUBLE_EQ(half->GetStartRatio(), 50.0);
  EXPECT_DOUBLE_EQ(half->GetLengthRatio(), 50.0);
  half->SetProgressValue(0.5);
  // Two levels down: [0.5, 1] of [0.2, 0.6] of [0, 100] = [40, 60].
  ZelMathProgressContext* mid = Hold(new ZelMathProgressContext(root, 0.2, 0.6));
  ZelMathProgressContext* deep = Hold(new ZelMathProgressContext(mid, 0.5, 1.0));
  deep->SetProgressValue(0.5);
  // One call per report: neither the root nor the middle context adds its own. The second figure
  // is 40 + 0.5 * 20 = 50.
  EXPECT_EQ(Recorder::calls, (std::vector<int>{75, 50}));
}

TEST_F(ProgressTest, InterruptionLatchesAndIsNotInherited) {
  Recorder::stopAt = 60;
  ZelMathProgressContext* root = Hold(new ZelMathProgressContext(Recorder::Callback, 0, 100));
  EXPECT_FALSE(root->SetProgressValue(0.5));
  EXPECT_TRUE(root->SetProgressValue(0.7));
  EXPECT_TRUE(root->IsInterrupted());
  // From here the callback would let the work go on, so the true answers below can only come from
  // the latch in the root.
  Recorder::stopAt = -1;
  const size_t before = Recorder::calls.size();
  EXPECT_TRUE(root->SetProgressValue(0.1));
  EXPECT_TRUE(root->SetOneTop());
  EXPECT_EQ(Recorder::calls.size(), before) << "an interrupted context calls nobody";
  // Created after the root was interrupted, the child still starts clear, and its report follows
  // the callback's present answer rather than the root's latch.
  ZelMathProgressContext* child = Hold(new ZelMathProgressContext(root, 0.0, 0.5));
  EXPECT_FALSE(child->IsInterrupted());
  EXPECT_FALSE(child->SetProgressValue(1.0));
}

TEST_F(ProgressTest, SetOneTopReportsTheCurrentValueAgain) {
  // The two numbers are start and end, not start and length: 0.5 maps to 10 + 0.5 * 10 = 15.
  ZelMathProgressContext* root = Hold(new ZelMathProgressContext(Recorder::Callback, 10, 20));
  root->SetProgressValue(0.5);
  root->SetOneTop();
  EXPECT_EQ(Recorder::calls, (std::vector<int>{15, 15}));
  EXPECT_EQ(root->GetCurrentValue(), 0.5);
}

TEST_F(ProgressTest, WithoutCallbackNeverInterrupts) {
  ZelMathProgressContext* root = Hold(new ZelMathProgressContext(nullptr, 0, 100));
  // The value is stored even though there is nobody to report it to.
  EXPECT_FALSE(root->SetProgressValue(0.3));
  EXPECT_FALSE(root->SetOneTop());
  EXPECT_EQ(root->GetCurrentValue(), 0.3);
}

TEST(ProgressCounting, AddRefReturnsTheCountAndReleaseZero) {
  auto* c = new ZelMathProgressContext(nullptr, 0, 1);
  EXPECT_EQ(c->AddRef(), 1);
  EXPECT_EQ(c->AddRef(), 2);
  // Zero comes back whether or not the object survives, so callers cannot use the result to tell
  // if it was destroyed.
  EXPECT_EQ(c->Release(), 0);  // still alive with a count of 1
  EXPECT_EQ(c->SetProgressValue(0.25), false);
  EXPECT_EQ(c->Release(), 0);  // destroyed; ASan reports a leak or a double free otherwise
  auto* fresh = new ZelMathProgressContext(nullptr, 0, 1);
  EXPECT_EQ(fresh->Release(), 0);  // never AddRef'd: the first Release destroys it
}

// ---- tables and hook -------------------------------------------------------------------------

TEST(DerivativeTables, ColumnsGiveTheGradientAndHessianOrders) {
  const int grad[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Rows follow the order xx, yy, zz, xy, xz, yz; each column is one of the per-axis tables. Index
  // 4, for instance, is {1, 0, 1}: once in x, once in z.
  const int hess[6][3] = {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GradientDerx[i], grad[i][0]);
    EXPECT_EQ(GradientDery[i], grad[i][1]);
    EXPECT_EQ(GradientDerz[i], grad[i][2]);
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(HessianDerx[i], hess[i][0]) << i;
    EXPECT_EQ(HessianDery[i], hess[i][1]) << i;
    EXPECT_EQ(HessianDerz[i], hess[i][2]) << i;
    EXPECT_EQ(HessianDerx[i] + HessianDery[i] + HessianDerz[i], 2);
  }
}

TEST(DebugFactory, DefaultOperationsReturnZero) {
  // Created directly, without deriving, so the class must stay free of pure virtual operations.
  // Both CreatePoint overloads, point object and raw array, are called.
  ZelMathDebugFactory factory;
  const double xyz[3] = {1, 2, 3};
  EXPECT_EQ(factory.CreatePoint(ZelMathPoint(1, 2, 3), 1, 2, 3), 0u);
  EXPECT_EQ(factory.CreatePoint(xyz, 1, 2, 3), 0u);
  EXPECT_EQ(factory.CreateLine(xyz, xyz, 1, 2, 3), 0u);
  EXPECT_EQ(factory.CreateSphere(ZelMathPoint(), 1.0, 1, 2, 3, "s"), 0u);
}

}  // namespace
