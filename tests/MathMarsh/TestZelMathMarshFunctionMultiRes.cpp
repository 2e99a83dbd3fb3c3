// The multi-resolution function: sums of parts of every kind against an independent sum,
// derivative limits, the queries of the last part, cache and fast-mode rules per part, the
// counting of the parts' references and the operations that only report.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../MathFastMarsh/TestZelPUMFitSupport.h"
#include "TestZelMathMarshFunctionMultiResSupport.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelMathMarshGlobals.h"
#include "ZelPUMMarshFitter.h"
#include "ZelPUMMarshFunction.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

using Multi = ZelMathMarshFunctionMultiResImp;

// The 20 derivatives of total order 0 to 3 (1 + 3 + 6 + 10 of them).
struct Orders {
  // Three parallel lists: entry k asks for the derivative of order Dx[k] in x, Dy[k] in y and
  // Dz[k] in z, which is the form EvaluateDerivatives takes.
  std::vector<int> Dx, Dy, Dz;
  Orders() {
    // The total order is the outer loop, so the first 1, 4 and 10 entries are the complete sets up
    // to order 0, 1 and 2. A caller can therefore stop at 10 to leave out the third derivatives.
    // Total 1 gives (1,0,0), (0,1,0), (0,0,1).
    for (int total = 0; total <= 3; ++total)
      for (int a = total; a >= 0; --a)
        for (int b = total - a; b >= 0; --b) {
          Dx.push_back(a);
          Dy.push_back(b);
          Dz.push_back(total - a - b);
        }
  }
  int Count() const { return static_cast<int>(Dx.size()); }
};

// A partition-of-unity fit of 400 points with boxes of at most 150, kept for the whole suite.
class SharedPum {
 public:
  // The fit runs once, on the first call, and every later call returns the same pointer. It is
  // null when the fit failed, and no reference is added for the caller.
  static ZelPUMMarshFunction* Get() {
    static SharedPum instance;
    return instance._Function;
  }

 private:
  // Both the points and std::rand start from fixed seeds, so every run fits the same data with the
  // same random draws. The fit's messages go to a local capture and don't reach the trace of the
  // test that happens to call first.
  SharedPum() {
    ZelTraceCapture quiet;
    ZelTestRng rng(777);
    const ZelMathBox domain(0, 2, 0, 1.5, 0, 1);
    _Data = std::make_unique<ZelPUMTest::FieldArray>(ZelPUMTest::UniformPoints(rng, 400, domain));
    _Fitter.GetSettings().MaxPointsPerBox = 150;
    std::srand(20261225);
    // Only a return code of 0 fills _Function. After a failure it stays null, which the first test
    // asserts before it uses kind 3.
    if (_Fitter.Fit(_Data->List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr) == 0)
      _Function = _Fitter.GetResult();
  }
  // Declared before the fitter and so destroyed after it: the data given to Fit lives as long as
  // the fitter does.
  std::unique_ptr<ZelPUMTest::FieldArray> _Data;
  ZelPUMMarshFitter _Fitter;
  ZelPUMMarshFunction* _Function = nullptr;
};

// The parts made here are raw pointers meant to be handed to a sum, which releases them when it is
// destroyed. A test may keep using the pointers only while that sum lives.
class MultiResSum : public ZelTraceTest {
 protected:
  // A new part for the cases: 0 order 2, 1 order 3 with another scale and centre, 2 order 1,
  // 3 the partition-of-unity fit (shared, one reference taken), 4 a sum of parts 0 and 1.
  ZelMathMarshFunction* NewPart(int kind) {
    // The parts differ in source count, order, scale and centre, so a sum that took one part twice
    // or mixed up their settings would give another value.
    switch (kind) {
      case 0:
        return NewRandomPart(_Rng, 12, 2, 1.0, ZelMathVector(0.0, 0.0, 0.0));
      case 1:
        return NewRandomPart(_Rng, 9, 3, 0.7, ZelMathVector(0.3, -0.2, 0.5));
      case 2:
        return NewRandomPart(_Rng, 5, 1, 2.0, ZelMathVector(-0.1, 0.4, 0.0));
      case 3: {
        ZelPUMMarshFunction* pum = SharedPum::Get();
        // The sum that receives this part releases it like any other. This extra reference pays
        // for that Release, so the fit survives for the next test.
        if (pum) pum->AddRef();
        return pum;
      }
      default: {
        // The braces evaluate NewPart(0) before NewPart(1), so the random draws come in a fixed
        // order. The array is gone after the return, so the sum has to keep the pointers
        // themselves.
        ZelMathMarshFunction* parts[2] = {NewPart(0), NewPart(1)};
        return new Multi(parts, 2);
      }
    }
  }
  ZelTestRng _Rng;
};

// Each part's own answer, added here.
ZelMathVector PartSum(const std::vector<ZelMathMarshFunction*>& parts, const ZelMathVector& x,
                      int dx, int dy, int dz) {
  // The sum is formed from single-derivative calls on each part, with no call to the class under
  // test. Every pointer is dereferenced, so the list must hold no null. The codes are checked with
  // EXPECT because ASSERT can't be used in a function that returns a value.
  ZelMathVector sum(0.0, 0.0, 0.0);
  for (ZelMathMarshFunction* f : parts) {
    ZelMathVector v;
    EXPECT_EQ(0, f->EvaluateDerivative(x, dx, dy, dz, v));
    sum = sum + v;
  }
  return sum;
}

TEST_F(MultiResSum, ValuesAndDerivativesAreTheSumsOfTheParts) {
  // Without the fit, kind 3 would put a null into the parts and PartSum would dereference it.
  ASSERT_NE(nullptr, SharedPum::Get()) << "the partition-of-unity fit failed";
  struct Case {
    const char* name;
    std::vector<int> Kinds;
    int MaxOrder;  // the partition of unity gives derivatives up to total order 2
  };
  const Case cases[] = {
      {"no part", {}, 3},
      {"one part", {0}, 3},
      {"two parts", {0, 1}, 3},
      {"three plain parts", {2, 0, 1}, 3},
      {"plain and partition of unity", {0, 3}, 2},
      {"a sum inside a sum", {4, 2}, 3},
  };
  const Orders orders;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZelMathMarshFunction*> parts;
    for (int kind : c.Kinds) parts.push_back(NewPart(kind));
    // The sum takes over the parts, yet the list stays usable for PartSum because f lives to the
    // end of the iteration. With no part, the count is 0 and the pointer is not to be read.
    const auto f = ZelMakeRef<Multi>(parts.data(), static_cast<int>(parts.size()));
    // Ten entries are the 1 + 3 + 6 derivatives up to order 2, which come first in Orders. This
    // keeps third derivatives away from the partition of unity.
    const int count = c.MaxOrder == 3 ? orders.Count() : 10;
    for (int p = 0; p < 4; ++p) {
      const ZelMathVector x = RandomVector(_Rng, 0.1, 1.2);
      // The output starts at 9, so a sum that added to it, or left it alone when there are no
      // parts, would miss the expected value. The 7s below do the same for the list of
      // derivatives.
      ZelMathVector value(9.0, 9.0, 9.0);
      EXPECT_EQ(0, f->Evaluate(x, value));
      ExpectVectorNear(PartSum(parts, x, 0, 0, 0), value, 1e-13, "value");
      std::vector<ZelMathVector> values(count, ZelMathVector(7.0, 7.0, 7.0));
      ASSERT_EQ(0, f->EvaluateDerivatives(x, count, orders.Dx.data(), orders.Dy.data(),
                                          orders.Dz.data(), values.data()));
      for (int k = 0; k < count; ++k) {
        const ZelMathVector expected = PartSum(parts, x, orders.Dx[k], orders.Dy[k], orders.Dz[k]);
        ExpectVectorNear(expected, values[k], 1e-12, "derivatives");
        // The same derivative is asked for singly, so the one-by-one path and the batch path are
        // both held to the same expected sum.
        ZelMathVector one;
        EXPECT_EQ(0, f->EvaluateDerivative(x, orders.Dx[k], orders.Dy[k], orders.Dz[k], one));
        ExpectVectorNear(expected, one, 1e-12, "derivative");
      }
    }
  }
}

TEST_F(MultiResSum, GradientOfTheSumByFiniteDifferences) {
  ZelMathMarshFunction* parts[3] = {NewPart(0), NewPart(1), NewPart(2)};
  const auto f = ZelMakeRef<Multi>(parts, 3);
  const ZelMathVector x(0.4, 0.3, -0.2);
  ZelMathVector gradient[3];
  ASSERT_EQ(0, f->EvaluateDerivatives(x, 3, GradientDerx, GradientDery, GradientDerz, gradient));
  // A central difference has an error of about h squared, here 1e-10, plus rounding of about 1e-16
  // / 1e-5 = 1e-11. Both are far below the 1e-6 allowed.
  const double h = 1e-5;
  for (int axis = 0; axis < 3; ++axis) {
    ZelMathVector step(0.0, 0.0, 0.0);
    step[axis] = h;
    ZelMathVector plus, minus;
    f->Evaluate(x + step, plus);
    f->Evaluate(x - step, minus);
    // The factor 0.5 / h is 1 / (2h), since the two points lie 2h apart.
    ExpectVectorNear((plus - minus) * (0.5 / h), gradient[axis], 1e-6, "gradient");
  }
}

TEST_F(MultiResSum, TwentyDerivativesAtMostInOneCall) {
  ZelMathMarshFunction* parts[1] = {NewPart(0)};
  const auto f = ZelMakeRef<Multi>(parts, 1);
  const Orders orders;  // 20
  std::vector<int> dx = orders.Dx, dy = orders.Dy, dz = orders.Dz;
  // The 21st entry is a plain value request, valid in itself, so only the number of entries can
  // cause the refusal.
  dx.push_back(0);
  dy.push_back(0);
  dz.push_back(0);
  std::vector<ZelMathVector> values(21, ZelMathVector(5.0, 5.0, 5.0));
  const ZelMathVector x(0.2, 0.1, 0.3);
  // Exactly 20 is still accepted. The call fills values[0] to values[19] and leaves values[20] at
  // 5, which is why that entry can be checked after the refused call.
  EXPECT_EQ(0, f->EvaluateDerivatives(x, 20, dx.data(), dy.data(), dz.data(), values.data()));
  // Empties the trace, so the message looked for below can only come from the next call.
  _Trace.Take();
  EXPECT_EQ(33, f->EvaluateDerivatives(x, 21, dx.data(), dy.data(), dz.data(), values.data()));
  EXPECT_TRUE(
      _Trace.Contains("****ERROR: Not Implemented rc = 33 in file :"
                      "ZelMathMarshFunctionMultiResImp"))
      << _Trace.Text();
  // The values of the refused call are untouched.
  ExpectVectorNear(ZelMathVector(5.0, 5.0, 5.0), values[20], 0.0);
  // A null order list gives code 1, distinct from the 33 for too many derivatives. The count of 2
  // is within the limit, so the null alone is refused.
  EXPECT_EQ(1, f->EvaluateDerivatives(x, 2, nullptr, dy.data(), dz.data(), values.data()));
}

TEST_F(MultiResSum, AFailingPartIsReportedNotHidden) {
  ZelFakeLog logA, logB;
  auto* a = new ZelFakeSolvingFunction(logA, ZelMathVector(1.0, 2.0, 3.0));
  auto* b = new ZelFakeSolvingFunction(logB, ZelMathVector(10.0, 20.0, 30.0));
  // The failing part is the last one, after a good part and a null. Its code must still come out
  // as the result of the whole sum.
  b->EvaluateCode = 1;
  ZelMathMarshFunction* parts[3] = {a, nullptr, b};
  const auto f = ZelMakeRef<Multi>(parts, 3);
  ZelMathVector value;
  EXPECT_EQ(1, f->Evaluate(ZelMathVector(0, 0, 0), value));
  b->EvaluateCode = 0;
  // The null part is skipped and is no failure: 1 + 10 = 11, 2 + 20 = 22, 3 + 30 = 33. The
  // variable was already used by the failed call, so an exact match also shows that Evaluate
  // starts from zero.
  EXPECT_EQ(0, f->Evaluate(ZelMathVector(0, 0, 0), value));
  ExpectVectorNear(ZelMathVector(11.0, 22.0, 33.0), value, 0.0);
}

// ---- Queries that answer for the last part ---------------------------------------------------

TEST_F(MultiResSum, QueriesAnswerForTheLastPart) {
  // With 4 and 7 sources, the answer 7 can't be confused with the first part's 4 or the total of
  // 11.
  ZelMathMarshFunctionImp* first = NewRandomPart(_Rng, 4, 2, 1.0, ZelMathVector(0, 0, 0));
  ZelMathMarshFunctionImp* last = NewRandomPart(_Rng, 7, 2, 2.0, ZelMathVector(1, 0, 0));
  ZelMathMarshFunction* parts[2] = {first, last};
  const auto f = ZelMakeRef<Multi>(parts, 2);
  EXPECT_EQ(7, f->GetNumberOfSources());
  // Both calls return a new array that the caller must delete, hence the array form of unique_ptr.
  std::unique_ptr<ZelMathPoint[]> points(f->GetPointSources());
  std::unique_ptr<ZelMathPoint[]> expected(last->GetPoints());
  ASSERT_NE(nullptr, points);
  for (int i = 0; i < 7; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(expected[i][c], points[i][c]);

  // Without a last part: -777 and no points.
  struct Case {
    const char* name;
    std::vector<ZelMathMarshFunction*> Parts;
    int Sources;
    bool Points;
  };
  ZelMathMarshFunction* inner[1] = {NewPart(0)};
  // A nested sum passes the question for the source count on to its own last part, here 12, but
  // returns no points. The two queries therefore have separate expectations. A null last part is
  // not replaced by the part before it.
  const Case cases[] = {
      {"no part", {}, -777, false},
      {"a null last part", {NewPart(0), nullptr}, -777, false},
      {"a sum as last part", {new Multi(inner, 1)}, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZelMathMarshFunction*> list = c.Parts;
    const auto g = ZelMakeRef<Multi>(list.data(), static_cast<int>(list.size()));
    _Trace.Take();
    EXPECT_EQ(c.Sources, g->GetNumberOfSources());
    if (c.Sources == -777) {
      EXPECT_TRUE(_Trace.Contains("****ERROR:  NotImplemented rc = -777"));
    }
    std::unique_ptr<ZelMathPoint[]> p(g->GetPointSources());
    EXPECT_EQ(c.Points, p != nullptr);
  }
}

TEST_F(MultiResSum, OperationsThatOnlyReport) {
  ZelMathMarshFunction* parts[1] = {NewPart(0)};
  const auto f = ZelMakeRef<Multi>(parts, 1);
  _Trace.Take();
  f->Init();
  // Comparing the whole trace, not just a piece of it, shows that the call printed this line and
  // nothing else.
  EXPECT_EQ("Pas fonction Init()\n", _Trace.Take());
  // The pointer serves only as a recognizable value that is not null. Clone returns 0 although it
  // makes nothing, so a caller can tell only by the unchanged pointer.
  ZelMathMarshFunction* out = reinterpret_cast<ZelMathMarshFunction*>(f.Get());
  // Called through the base class to reach the Clone that takes a base pointer. The one that takes
  // a pointer to the class itself does make a clone.
  EXPECT_EQ(0, static_cast<ZelMathMarshFunction&>(*f).Clone(out, true));
  EXPECT_EQ(reinterpret_cast<ZelMathMarshFunction*>(f.Get()), out);
  EXPECT_EQ("Pas fonction Clone()\n", _Trace.Take());
  ZelMathVector centre(1.0, 2.0, 3.0);
  f->GetCenter(centre);
  EXPECT_EQ("Pas fonction GetCenter()\n", _Trace.Take());
  ExpectVectorNear(ZelMathVector(1.0, 2.0, 3.0), centre, 0.0);
  EXPECT_EQ(nullptr, f->CreateLinearCombinationWith(0, nullptr, nullptr));
  EXPECT_EQ("Pas fonction CreateLinearCombinationWith()\n", _Trace.Take());
  EXPECT_EQ(777, f->EvalMesh(0, nullptr, nullptr));
  EXPECT_TRUE(_Trace.Contains(" NotImplemented rc = 777")) << _Trace.Text();
  // Still a working function after Init.
  ZelMathVector value;
  EXPECT_EQ(0, f->Evaluate(ZelMathVector(0.1, 0.1, 0.1), value));

  // Names are compared whole: the empty string and the prefix ZelMarsh are refused although
  // ZelMarshFunction is accepted.
  for (const char* name : {"ZelMathMarshFunctionMultiResImp", "ZelMarshFunction"})
    EXPECT_TRUE(f->IsAKindOf(name)) << name;
  for (const char* name :
       {"ZelMathMarshSolvingFunction", "ZelMathMarshFunctionImp", "", "ZelMarsh"})
    EXPECT_FALSE(f->IsAKindOf(name)) << name;
}

// ---- Flags passed to every part --------------------------------------------------------------

TEST_F(MultiResSum, CacheAndPolynomialFlagsReachEveryPart) {
  ZelMathMarshFunctionImp* a = NewRandomPart(_Rng, 6, 2, 1.0, ZelMathVector(0, 0, 0));
  ZelMathMarshFunctionImp* b = NewRandomPart(_Rng, 6, 3, 1.0, ZelMathVector(0, 0, 0));
  ZelMathMarshFunction* parts[3] = {a, nullptr, b};
  const auto f = ZelMakeRef<Multi>(parts, 3);
  f->SetHasCache(false);
  EXPECT_FALSE(a->HasCache());
  EXPECT_FALSE(b->HasCache());
  EXPECT_FALSE(f->HasCache());
  // The sum says yes as soon as one part has a cache. Trying the first and the last part alone
  // rules out an answer taken from a fixed position.
  a->SetHasCache(true);  // only the first part
  EXPECT_TRUE(f->HasCache());
  a->SetHasCache(false);
  b->SetHasCache(true);  // only the last part
  EXPECT_TRUE(f->HasCache());
  f->SetHasCache(true);
  EXPECT_TRUE(a->HasCache());
  EXPECT_TRUE(b->HasCache());

  // Polynomial-only: the sum is the sum of the parts' polynomial parts.
  const ZelMathVector x(0.3, -0.4, 0.2);
  // The sum is evaluated before the flag is set on a and b directly, so its value depends only on
  // what the sum itself passed on.
  f->SetPolynomialPartOnly(true);
  ZelMathVector value;
  f->Evaluate(x, value);
  a->SetPolynomialPartOnly(true);
  b->SetPolynomialPartOnly(true);
  ExpectVectorNear(PartSum({a, b}, x, 0, 0, 0), value, 1e-14);
  // The copy has the flag cleared and gives the full value, while a keeps giving the polynomial
  // part. If the two were equal, the comparison above would prove nothing.
  const auto plain = ZelMakeRef<ZelMathMarshFunctionImp>(*a);
  plain->SetPolynomialPartOnly(false);
  ZelMathVector full, poly;
  plain->Evaluate(x, full);
  a->Evaluate(x, poly);
  EXPECT_GT((full - poly).GetNorm(), 1e-6);  // the flag did change the first part

  // With no parts, a null array is accepted. No part has a cache, so the answer is false, while
  // isotropy holds for an empty sum.
  const auto empty = ZelMakeRef<Multi>(nullptr, 0);
  EXPECT_FALSE(empty->HasCache());
  EXPECT_TRUE(empty->IsIsotrope());
}

// ---- Fast mode per part ----------------------------------------------------------------------

TEST(MultiResFastMode, EachPartAsItsModeAndToleranceSay) {
  const double t = 1e-3;
  struct Case {
    const char* name;
    bool Available, On;
    double Tolerance;
    bool Receives;
  };
  // A part gets the call when fast mode is available and is either off or on with a tolerance
  // below t. With t = 1e-3, parts at 2e-3 and at 1e-3 itself keep their setting, and one at 5e-4
  // is set again.
  const Case cases[] = {
      {"fast with 2t", true, true, 2 * t, false},
      {"fast with t", true, true, t, false},
      {"fast with t/2", true, true, t / 2, true},
      {"not fast", true, false, 0.0, true},
      {"fast mode not available", false, false, 0.0, false},
  };
  // Sized once and never grown: the parts write into these elements, and a reallocation would move
  // the logs away from them. The logs are also declared before the sum and so outlive the parts.
  std::vector<ZelFakeLog> logs(std::size(cases));
  std::vector<ZelMathMarshFunction*> parts;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto* part = new ZelFakeSolvingFunction(logs[i], ZelMathVector(1, 1, 1));
    part->FastAvailable = cases[i].Available;
    part->FastOn = cases[i].On;
    part->FastTol = cases[i].Tolerance;
    parts.push_back(part);
  }
  parts.push_back(nullptr);
  ZelFakeLog innerLog;
  ZelMathMarshFunction* inner[1] = {new ZelFakeSolvingFunction(innerLog, ZelMathVector(1, 1, 1))};
  parts.push_back(new Multi(inner, 1));  // not a solving function: left alone
  const auto f = ZelMakeRef<Multi>(parts.data(), static_cast<int>(parts.size()));
  EXPECT_EQ(0, f->SetFastEvalMode(t));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].Receives ? 1 : 0, logs[i].FastCalls);
    if (cases[i].Receives) {
      // The tolerance arrives unchanged, not divided among the parts, and without a progress
      // object.
      EXPECT_EQ(t, logs[i].FastTolerance);
      EXPECT_TRUE(logs[i].FastProgressNull);
    }
  }
  EXPECT_EQ(0, innerLog.FastCalls);
}

TEST(MultiResFastMode, RadialBasisPartsSwitchOrRefuse) {
  ZelTraceCapture quiet;
  ZelTestRng rng;
  ZelMathMarshFunctionImp* fast = NewRandomPart(rng, 200, 2, 1.0, ZelMathVector(0, 0, 0));
  ZelMathMarshFunctionImp* order3 = NewRandomPart(rng, 20, 3, 1.0, ZelMathVector(0, 0, 0));
  // Copied before the switch, so it keeps summing directly and serves as the reference for the
  // fast part.
  const auto direct = ZelMakeRef<ZelMathMarshFunctionImp>(*fast);
  ZelMathMarshFunction* parts[2] = {fast, order3};
  const auto f = ZelMakeRef<Multi>(parts, 2);
  EXPECT_EQ(0, f->SetFastEvalMode(1e-4));
  double tolerance = 0.0;
  EXPECT_TRUE(fast->GetFastEvalMode(tolerance));
  EXPECT_EQ(1e-4, tolerance);
  // The order 3 part stays in direct mode, yet the sum's call above returned 0: a part that can't
  // switch is no error.
  EXPECT_FALSE(order3->GetFastEvalMode(tolerance));
  // Fast values of the sum stay within the tolerance of the direct sum.
  const ZelMathVector x(0.2, 0.3, 0.1);
  ZelMathVector value, a, b;
  f->Evaluate(x, value);
  direct->Evaluate(x, a);
  order3->Evaluate(x, b);
  EXPECT_NEAR(a[0] + b[0], value[0], 1e-3);
}

// ---- References of the parts -----------------------------------------------------------------

TEST(MultiResReferences, EachPartIsReleasedOncePerHolder) {
  // The sums are made with new because Release deletes the object when its count reaches 0. Counts
  // are checked after each step, as a missing or extra reference would otherwise show only at the
  // end.
  ZelFakeLog logA, logB;
  auto* a = new ZelFakeSolvingFunction(logA, ZelMathVector(1, 0, 0));  // count 0, uncounted
  auto* b = new ZelFakeSolvingFunction(logB, ZelMathVector(0, 1, 0));
  b->AddRef();  // count 1: the caller's reference, handed over
  ZelMathMarshFunction* parts[2] = {a, b};
  auto* f = new Multi(parts, 2);
  EXPECT_EQ(1, f->GetRefCount());
  EXPECT_EQ(0, a->GetCount());  // the constructor took the references over
  EXPECT_EQ(1, b->GetCount());

  Multi* clone = nullptr;
  ASSERT_EQ(0, f->Clone(clone, true));
  ASSERT_NE(nullptr, clone);
  EXPECT_EQ(1, clone->GetRefCount());
  EXPECT_EQ(a, clone->GetPart(1));  // shared, not cloned
  // Part a stood at 0 although f held it. Sharing it counts f as well as the clone, so it goes
  // from 0 to 2, while b goes from 1 to 2. Without that extra step, the first of the two holders
  // to go would destroy a.
  EXPECT_EQ(2, a->GetCount());
  EXPECT_EQ(2, b->GetCount());

  auto* copy = new Multi(*clone);  // the count of its source
  EXPECT_EQ(1, copy->GetRefCount());
  EXPECT_EQ(3, a->GetCount());

  EXPECT_EQ(0, f->Release());  // count 1: destroyed
  EXPECT_EQ(0, clone->Release());
  // Two of the three holders are gone, so both parts are down to a count of 1 and must still be
  // alive for the copy.
  EXPECT_EQ(0, logA.Destroyed);
  EXPECT_EQ(0, logB.Destroyed);
  // Raises the copy to 2, so the first Release returns 1 and leaves it alive. Only the second
  // destroys it, and the parts with it.
  copy->AddRef();
  EXPECT_EQ(1, copy->Release());
  EXPECT_EQ(0, copy->Release());
  EXPECT_EQ(1, logA.Destroyed);
  EXPECT_EQ(1, logB.Destroyed);
  // Three holders each: three Releases; a's first sharing counted its uncounted holder.
  EXPECT_EQ(3, logA.Releases);
  EXPECT_EQ(3, logA.AddRefs);
  EXPECT_EQ(3, logB.Releases);
  EXPECT_EQ(3, logB.AddRefs);  // the caller's own among them
}

TEST(MultiResReferences, AssignmentAndCopyAndCloneExtDropWhatTheyHeld) {
  ZelFakeLog logA, logB, logC;
  ZelMathMarshFunction* first[2] = {new ZelFakeSolvingFunction(logA, ZelMathVector(1, 0, 0)),
                                    new ZelFakeSolvingFunction(logB, ZelMathVector(0, 1, 0))};
  ZelMathMarshFunction* second[1] = {new ZelFakeSolvingFunction(logC, ZelMathVector(0, 0, 1))};
  {
    // These sums live on the stack and are destroyed by the end of the block, not by Release.
    // Their counts are only numbers here and must not be brought down to 0.
    Multi f(first, 2);
    Multi g(second, 1);
    g.AddRef();  // count 2, copied by the assignment
    f = g;
    // The assignment releases the old parts at once: f was their only holder. The new part is
    // shared with g, not cloned.
    EXPECT_EQ(1, logA.Destroyed);
    EXPECT_EQ(1, logB.Destroyed);
    EXPECT_EQ(0, logC.Destroyed);
    EXPECT_EQ(1, f.GetNumberOfParts());
    EXPECT_EQ(2, f.GetRefCount());
    const Multi& same = f;
    // An assignment that dropped its parts first would have nothing left to copy from.
    f = same;  // itself: keeps its parts
    EXPECT_EQ(1, f.GetNumberOfParts());
    Multi h(nullptr, 0);
    h.AddRef();
    h.CopyAndCloneExt(f);
    // Both h and f stood at 2 before the call, so the 1 is a fresh count. The assignment above
    // copies the count of its source instead.
    EXPECT_EQ(1, h.GetRefCount());
    // Despite the name of the call, the part is the same object and not a clone.
    EXPECT_EQ(second[0], h.GetPart(1));
    h.CopyAndCloneExt(h);  // itself: keeps its parts
    EXPECT_EQ(1, h.GetNumberOfParts());
    ZelMathVector value;
    h.Evaluate(ZelMathVector(0, 0, 0), value);
    ExpectVectorNear(ZelMathVector(0, 0, 1), value, 0.0);
  }
  EXPECT_EQ(1, logC.Destroyed);  // once, after its three holders
}

TEST(MultiResReferences, ReleaseOfANewObjectReleasesEachPartOnce) {
  ZelFakeLog logs[3];
  ZelMathMarshFunction* parts[4] = {new ZelFakeSolvingFunction(logs[0], ZelMathVector(1, 0, 0)),
                                    nullptr,
                                    new ZelFakeSolvingFunction(logs[1], ZelMathVector(0, 1, 0)),
                                    new ZelFakeSolvingFunction(logs[2], ZelMathVector(0, 0, 1))};
  auto* f = new Multi(parts, 4);
  // A null keeps its place and is counted as a part. It is skipped when the parts are released.
  EXPECT_EQ(4, f->GetNumberOfParts());
  EXPECT_EQ(0, f->Release());
  for (const ZelFakeLog& log : logs) {
    // No reference is ever added: a part handed over at count 0 is destroyed by the single Release
    // of its holder.
    EXPECT_EQ(0, log.AddRefs);
    EXPECT_EQ(1, log.Releases);
    EXPECT_EQ(1, log.Destroyed);
  }
}

}  // namespace
