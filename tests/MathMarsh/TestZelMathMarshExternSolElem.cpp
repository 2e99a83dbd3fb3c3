// Solution elements: energy types, the piecewise-polynomial element (interval search with and
// without the cursor, derivative tables, reports), its copy, accessors and reference count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

// Both strings are the path as a trace message prints it. The tests append one to a message text
// to check not only what was reported but which of the two layers reported it.
const char* const kPWPFile = "MathMarsh.m\\src\\ZelMathMarshExternSolElemPWP";
const char* const kSolElemFile = "MathMarsh.m\\src\\ZelMathMarshExternSolElem";

// One reference held by the test (the holder's AddRef): its Release brings the count to
// exactly 0, the only count at which the element is destroyed.
using ElementPtr = ZelRefPtr<ZelMathMarshExternSolElemPWP>;

// The interval count is not passed but deduced, one less than the number of knots. The caller must
// supply p * (degree + 1) coefficients, grouped by piece with powers ascending, and p shifts. When
// creation is refused the holder comes back empty, so callers that need the element assert on it.
ElementPtr MakeElement(int degree, const std::vector<double>& knots,
                       const std::vector<double>& coefs, const std::vector<double>& shifts,
                       int order = 2) {
  const int p = static_cast<int>(knots.size()) - 1;
  ZelMathMarshExternSolElem* created = CreateZelMathMarshExternSolElemPWP(degree, p, order);
  // The element is created with a count of 0, and the holder raises it to 1. From here the
  // holder's Release is what frees the element, on the early return as well.
  ElementPtr element(static_cast<ZelMathMarshExternSolElemPWP*>(created));
  if (!element) return element;
  // These copies go straight into the element's own arrays without any bound check, so a vector
  // longer than the created size would write past the end. They must run before the first
  // derivative is asked for, because derivative tables are built from the coefficients.
  std::copy(knots.begin(), knots.end(), GetKnotsZelMathMarshExternSolElemPWP(created));
  std::copy(coefs.begin(), coefs.end(), GetCoefPolZelMathMarshExternSolElemPWP(created));
  std::copy(shifts.begin(), shifts.end(), GetShiftPolZelMathMarshExternSolElemPWP(created));
  return element;
}

// Constant pieces 10, 20, 30, ... make the interval visible in the value.
ElementPtr MakeStaircase(const std::vector<double>& knots) {
  std::vector<double> coefs, shifts;
  for (std::size_t l = 0; l + 1 < knots.size(); ++l) {
    // With degree 0 there is one coefficient per piece, so knots {0, 1, 2, 3} give 10, 20 and 30,
    // and a value of 20 proves that interval 1 was chosen.
    coefs.push_back(10.0 * (l + 1));
    shifts.push_back(0.0);
  }
  return MakeElement(0, knots, coefs, shifts);
}

// The interval a linear scan assigns to rho: t_l <= rho < t_(l+1), clamped to [0, p - 1].
int ScanInterval(const std::vector<double>& knots, double rho) {
  const int p = static_cast<int>(knots.size()) - 1;
  int l = 0;
  // The last knot not above rho wins. Starting from 0 covers a rho below the first knot, and
  // stopping at p - 1 covers one beyond the last. With knots {0, 1, 1, 1, 2, 3} and rho = 1, l
  // moves through 1 and 2 to 3, so the empty intervals are skipped.
  for (int i = 0; i < p; ++i)
    if (knots[i] <= rho) l = i;
  return l;
}

class SolElemTest : public ZelTraceTest {};

// ---- the documented one-interval element ----------------------------------------------------

TEST_F(SolElemTest, OneIntervalQuadratic) {
  // The single piece is P(u) = 1 - u^2 with its origin at 0, so at u = 1 the value is 0, the slope
  // -2 and the second derivative -2.
  ElementPtr element = MakeElement(2, {0.0, 2.0}, {1.0, 0.0, -1.0}, {0.0});
  ASSERT_NE(element, nullptr);
  EXPECT_DOUBLE_EQ(element->Evaluate(1.0, 0), 0.0);
  EXPECT_DOUBLE_EQ(element->Evaluate(1.0, 1), -2.0);
  EXPECT_DOUBLE_EQ(element->Evaluate(1.0, 2), -2.0);
  // Checked before the next call, which reports on purpose; the valid orders must have left the
  // trace empty.
  EXPECT_EQ(_Trace.Text(), "");
  EXPECT_EQ(element->Evaluate(1.0, 3), 0.0);
  EXPECT_TRUE(_Trace.Contains("****ERROR:  Ordre de derivation trop grand rc = 0 in file :" +
                              std::string(kPWPFile)));
}

TEST_F(SolElemTest, ShiftIsTheOriginOfEachPiece) {
  // Piece 0: (rho - 1)^2 on [0, 1); piece 1: 3 + 2 (rho - 4) on [1, 5).
  ElementPtr element = MakeElement(2, {0.0, 1.0, 5.0}, {0, 0, 1, 3, 2, 0}, {1.0, 4.0});
  // Here u = 0.25 - 1 = -0.75, which is negative inside the piece: the shift need not be the left
  // knot. The square is 0.5625 and the slope 2u = -1.5.
  EXPECT_DOUBLE_EQ(element->Evaluate(0.25, 0), 0.5625);
  EXPECT_DOUBLE_EQ(element->Evaluate(0.25, 1), -1.5);
  // Piece 1 with u = 2 - 4 = -2 gives 3 - 4 = -1. Using the knot 1 as origin would give 5 instead.
  EXPECT_DOUBLE_EQ(element->Evaluate(2.0, 0), -1.0);
  EXPECT_DOUBLE_EQ(element->Evaluate(2.0, 1), 2.0);
  EXPECT_DOUBLE_EQ(element->Evaluate(2.0, 2), 0.0);
}

// ---- interval search -----------------------------------------------------------------------

TEST_F(SolElemTest, CursorGoesBackWhenRhoFallsBelowIt) {
  ElementPtr element = MakeStaircase({0.0, 1.0, 2.0, 3.0});
  EXPECT_EQ(element->Evaluate(2.5, 0), 30.0);
  // Starting from -1 makes the test fail if GetCursor leaves its outputs untouched.
  int lo = -1, hi = -1;
  element->GetCursor(lo, hi);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 3);
  // 0.5 lies below knot 2, where the cursor now stands, so a search that only moved forward from
  // lo would miss interval 0.
  EXPECT_EQ(element->Evaluate(0.5, 0), 10.0);
  element->GetCursor(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 1);
}

struct SearchCase {
  const char* name;
  std::vector<double> knots;
};

// GoogleTest finds this overload by argument type and shows the case name in failure output
// instead of the raw bytes of the struct.
void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << c.name;
}

class ElementIntervalSearchTest : public ZelTraceTest,
                                  public ::testing::WithParamInterface<SearchCase> {};

// Any sequence of distances — inside, on knots, below the first and beyond the last — finds the
// interval of a linear scan, with the cursor and without it.
TEST_P(ElementIntervalSearchTest, MatchesALinearScanWithAndWithoutCache) {
  const std::vector<double>& knots = GetParam().knots;
  ElementPtr cached = MakeStaircase(knots);
  ElementPtr uncached = MakeStaircase(knots);
  uncached->SetHasCache(false);
  ZelTestRng rng;
  const int p = static_cast<int>(knots.size()) - 1;
  for (int n = 0; n < 400; ++n) {
    double rho;
    const int kind = rng.Int(0, 3);
    // Some draws land exactly on a knot, where t_l <= rho must pick the interval to the right. The
    // uniform draws would almost never hit that case, but they reach 1.0 past both ends.
    if (kind == 0)
      rho = knots[rng.Int(0, p)];
    else
      rho = rng.Uniform(knots.front() - 1.0, knots.back() + 1.0);
    const double expected = 10.0 * (ScanInterval(knots, rho) + 1);
    EXPECT_EQ(cached->Evaluate(rho, 0), expected) << "rho = " << rho;
    EXPECT_EQ(uncached->Evaluate(rho, 0), expected) << "rho = " << rho;
    int lo, hi;
    // Without the cache the cursor must still span the whole range after each search; a narrowed
    // one would show that the uncached path writes to it.
    uncached->GetCursor(lo, hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, p);
  }
  // Distances outside the knots are valid input: they are clamped to the first or last piece and
  // nothing is reported.
  EXPECT_EQ(_Trace.Text(), "");
}

// The "Repeated" case has zero-length intervals between equal knots, which a search must step
// over. The names become part of the test names, so they must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Knots, ElementIntervalSearchTest,
    ::testing::Values(SearchCase{"One", {0.0, 1.0}}, SearchCase{"Three", {0.0, 1.0, 2.0, 3.0}},
                      SearchCase{"Uneven", {-1.0, -0.5, 0.1, 0.2, 2.0, 7.5, 7.6, 9.0}},
                      SearchCase{"Repeated", {0.0, 1.0, 1.0, 1.0, 2.0, 3.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- derivatives ---------------------------------------------------------------------------

// A random element of degree 7 on four intervals: every order up to 4 equals the central
// difference of the order below, and the exact derivative of the expanded polynomial.
TEST_F(SolElemTest, DerivativesMatchDifferencesAndTheExpandedPolynomial) {
  ZelTestRng rng(77);
  const int g = 7;
  const std::vector<double> knots = {0.0, 0.4, 0.9, 1.3, 2.0};
  std::vector<double> coefs, shifts;
  for (int l = 0; l < 4; ++l) {
    // Each origin is moved off its knot by up to 0.2, so code that measured u from the knot would
    // give wrong values.
    shifts.push_back(knots[l] + rng.Uniform(-0.2, 0.2));
    for (int j = 0; j <= g; ++j) coefs.push_back(rng.Uniform(-2.0, 2.0));
  }
  ElementPtr element = MakeElement(g, knots, coefs, shifts);
  // The truncation error of the central difference is of the order of h^2 = 1e-10 and its rounding
  // error near 1e-11, both well under the 1e-6 tolerance used below.
  const double h = 1e-5;
  // Every sample is at least 0.05 from a knot, far more than h. The random pieces do not join
  // continuously, so rho - h and rho + h must fall in the same piece for the difference to mean
  // anything.
  for (double rho : {0.1, 0.3, 0.6, 1.1, 1.6, 1.95}) {
    const int l = ScanInterval(knots, rho);
    const double u = rho - shifts[l];
    for (int k = 0; k <= 4; ++k) {
      double exact = 0.0;
      // Powers below k vanish after k derivations. For j = 5 and k = 3 the factor is 5 * 4 * 3 =
      // 60, applied to u^2.
      for (int j = k; j <= g; ++j) {
        double falling = 1.0;
        for (int i = 0; i < k; ++i) falling *= (j - i);
        exact += coefs[l * (g + 1) + j] * falling * std::pow(u, j - k);
      }
      EXPECT_TRUE(ZelNear(element->Evaluate(rho, k), exact, 1e-12, 1e-12)) << rho << " " << k;
      // Order 0 has no lower order to difference.
      if (k == 0) continue;
      const double fd =
          (element->Evaluate(rho + h, k - 1) - element->Evaluate(rho - h, k - 1)) / (2.0 * h);
      EXPECT_TRUE(ZelNear(element->Evaluate(rho, k), fd, 1e-6, 1e-6)) << rho << " " << k;
    }
  }
  EXPECT_EQ(_Trace.Text(), "");
}

// Asking for order 3 first builds tables 1 to 3; the lower orders then read them.
TEST_F(SolElemTest, HighOrderFirstBuildsTheLowerTables) {
  ElementPtr a = MakeElement(4, {0.0, 1.0}, {1, 2, 3, 4, 5}, {0.0});
  ElementPtr b = MakeElement(4, {0.0, 1.0}, {1, 2, 3, 4, 5}, {0.0});
  const double order3 = a->Evaluate(0.5, 3);
  // Element b is asked in ascending order while a began at 3. Exact equality shows that the order
  // in which tables are built does not change the values.
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(a->Evaluate(0.5, k), b->Evaluate(0.5, k));
  EXPECT_EQ(order3, 24.0 + 120.0 * 0.5);  // P''' = 6 c3 + 24 c4 u with c3 = 4, c4 = 5
}

// The expected text stops just before the file path, which the test appends itself.
struct BadOrderCase {
  int degree;
  int k;
  const char* expected;
};

void PrintTo(const BadOrderCase& c, std::ostream* os) {
  *os << "degree " << c.degree << " order " << c.k;
}

class ElementBadOrderTest : public ZelTraceTest,
                            public ::testing::WithParamInterface<BadOrderCase> {};

TEST_P(ElementBadOrderTest, ReportsAndGivesZero) {
  const BadOrderCase& c = GetParam();
  std::vector<double> coefs(c.degree + 1, 1.0);
  ElementPtr element = MakeElement(c.degree, {0.0, 1.0}, coefs, {0.0});
  EXPECT_EQ(element->Evaluate(0.5, c.k), 0.0);
  EXPECT_TRUE(_Trace.Contains(std::string(c.expected) + kPWPFile)) << _Trace.Text();
}

// The first three cases ask for an order above the degree and get the order message. Order 5 at
// degree 8 is within the degree, so it ends in the null pointer report instead, as does the
// negative order.
INSTANTIATE_TEST_SUITE_P(
    Orders, ElementBadOrderTest,
    ::testing::Values(
        BadOrderCase{2, 3, "****ERROR:  Ordre de derivation trop grand rc = 0 in file :"},
        BadOrderCase{0, 1, "****ERROR:  Ordre de derivation trop grand rc = 0 in file :"},
        BadOrderCase{3, 7, "****ERROR:  Ordre de derivation trop grand rc = 0 in file :"},
        BadOrderCase{8, 5, "*** ERROR : ( 0 ) Ptr null found in "},
        BadOrderCase{8, -1, "*** ERROR : ( 0 ) Ptr null found in "}));

TEST_F(SolElemTest, MissingArraysReportAndGiveZero) {
  // The default constructor allocates no arrays, unlike the creation function, so this is the way
  // to reach the null checks.
  ZelMathMarshExternSolElemPWP* raw = new ZelMathMarshExternSolElemPWP();
  ElementPtr element(raw);
  EXPECT_EQ(element->Evaluate(0.5, 0), 0.0);
  EXPECT_TRUE(_Trace.Contains("*** ERROR : ( 0 ) Ptr null found in " + std::string(kPWPFile)));
  // With no knots there is no valid index, so -1 is returned; callers must not use it as a piece
  // number.
  EXPECT_EQ(element->FindInterval(0.5), -1);
  EXPECT_EQ(GetKnotsZelMathMarshExternSolElemPWP(raw), nullptr);
}

// ---- creation, copy, accessors, counts -----------------------------------------------------

TEST_F(SolElemTest, CreationSizesAndFixedAnswers) {
  ZelMathMarshExternSolElem* created = CreateZelMathMarshExternSolElemPWP(3, 5, 0);
  ElementPtr element(static_cast<ZelMathMarshExternSolElemPWP*>(created));
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->GetNbIntervals(), 5);
  EXPECT_EQ(element->GetDegree(), 3);
  // A requested order of 0 is kept as the stored order, while GetOrder answers 1.
  EXPECT_EQ(element->GetStoredOrder(), 0);
  EXPECT_EQ(element->GetOrder(), 1);
  EXPECT_EQ(element->GetRefCount(), 1);  // 0 when built, plus the holder's reference
  EXPECT_EQ(element->GetEnergyType(), 0);
  EXPECT_TRUE(element->HasCache());
  int lo, hi;
  element->GetCursor(lo, hi);
  // A fresh cursor covers all the knots, from index 0 to p, so the first search is not restricted.
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 5);
  EXPECT_EQ(element->GetR2Max(), 1.1e32);
  EXPECT_EQ(element->GetRadius(), 1.1e16);
  EXPECT_FALSE(element->HaveMultiMonomialdefinition());
  EXPECT_EQ(element->GetMinRForMultinomial(), -666.0);
  EXPECT_EQ(element->GetCoefMonom(0), 0.0);
  bool flag = true;
  EXPECT_TRUE(element->IsStreamable(1712, flag));
  element->SetHasCache(false);
  EXPECT_FALSE(element->HasCache());
  // Every slot of the three arrays can be written (ASan checks the sizes).
  double* knots = GetKnotsZelMathMarshExternSolElemPWP(created);
  double* coefs = GetCoefPolZelMathMarshExternSolElemPWP(created);
  double* shifts = GetShiftPolZelMathMarshExternSolElemPWP(created);
  ASSERT_TRUE(knots && coefs && shifts);
  // The free functions and the methods hand out the same storage, not copies, so writes through
  // either are seen by Evaluate.
  EXPECT_EQ(knots, element->GetKnots());
  EXPECT_EQ(coefs, element->GetCoefficients());
  EXPECT_EQ(shifts, element->GetShifts());
  for (int i = 0; i <= 5; ++i) knots[i] = i;
  for (int i = 0; i < 4 * 5; ++i) coefs[i] = i;
  for (int i = 0; i < 5; ++i) shifts[i] = i;
  // Beyond the last knot: the last piece, u = 5.5 - shift 4.
  EXPECT_DOUBLE_EQ(element->Evaluate(5.5, 0), 16.0 + 17.0 * 1.5 + 18.0 * 2.25 + 19.0 * 3.375);
}

TEST_F(SolElemTest, CreationRefusesInvalidSizes) {
  struct Sizes {
    int degree, intervals, order;
  };
  // Each set has a single bad value: negative degree, zero intervals, negative intervals, then a
  // degree and an order that are too large.
  for (const Sizes& s :
       {Sizes{-1, 3, 1}, Sizes{2, 0, 1}, Sizes{2, -4, 1}, Sizes{40000, 1, 1}, Sizes{2, 3, 70000}}) {
    EXPECT_EQ(CreateZelMathMarshExternSolElemPWP(s.degree, s.intervals, s.order), nullptr);
    EXPECT_TRUE(
        _Trace.Contains("****ERROR: invalid parameter rc = 666 in file :" + std::string(kPWPFile)));
    // Emptying the trace forces each case to produce its own message; otherwise the first one
    // would satisfy all the later checks.
    _Trace.Take();
  }
}

TEST_F(SolElemTest, AccessorsRefuseOtherKernels) {
  EXPECT_EQ(GetKnotsZelMathMarshExternSolElemPWP(nullptr), nullptr);
  EXPECT_EQ(GetCoefPolZelMathMarshExternSolElemPWP(nullptr), nullptr);
  EXPECT_EQ(GetShiftPolZelMathMarshExternSolElemPWP(nullptr), nullptr);
  // A different kind of function behind the same base type: the accessors must check the real type
  // and answer null rather than cast blindly.
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 1.0, 2);
  EXPECT_EQ(GetKnotsZelMathMarshExternSolElemPWP(wu), nullptr);
  EXPECT_EQ(GetCoefPolZelMathMarshExternSolElemPWP(wu), nullptr);
  EXPECT_EQ(GetShiftPolZelMathMarshExternSolElemPWP(wu), nullptr);
  wu->Release();
}

TEST_F(SolElemTest, CloneCopiesArraysAndBuildsItsOwnTables) {
  ElementPtr element =
      MakeElement(3, {0.0, 1.0, 2.0}, {1, 2, 3, 4, 5, 6, 7, 8}, {0.0, 1.5}, /*order=*/0);
  // Settings that differ from those of a new element, so that the checks on the copy prove they
  // were carried over.
  element->SetEnergyType(ZelMathMarshEnergy_2_4);
  element->SetHasCache(false);
  // 1.2 falls in piece 1, where u = 1.2 - 1.5 = -0.3. The values are kept to show at the end that
  // the source did not change.
  const double before[3] = {element->Evaluate(1.2, 1), element->Evaluate(1.2, 2),
                            element->Evaluate(1.2, 3)};  // builds the source's tables
  ElementPtr copy(static_cast<ZelMathMarshExternSolElemPWP*>(element->Clone()));
  ASSERT_NE(copy, nullptr);
  // The source was created with order 0; its copy is stored with order 1, the value GetOrder
  // gives.
  EXPECT_EQ(copy->GetStoredOrder(), 1);
  EXPECT_EQ(copy->GetOrder(), 1);
  EXPECT_EQ(copy->GetDegree(), 3);
  EXPECT_EQ(copy->GetNbIntervals(), 2);
  EXPECT_EQ(copy->GetEnergyType(), ZelMathMarshEnergy_2_4);
  EXPECT_FALSE(copy->HasCache());
  EXPECT_EQ(copy->GetRefCount(), 1);  // 0 when built, plus the holder's reference
  int lo, hi;
  copy->GetCursor(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 2);
  // Separate arrays are required because each element can be written to and destroyed on its own.
  EXPECT_NE(copy->GetKnots(), element->GetKnots());
  EXPECT_NE(copy->GetCoefficients(), element->GetCoefficients());
  EXPECT_NE(copy->GetShifts(), element->GetShifts());
  for (int k = 0; k <= 3; ++k)
    for (double rho : {0.3, 1.2, 2.5}) EXPECT_EQ(copy->Evaluate(rho, k), element->Evaluate(rho, k));
  // Changing the copy's coefficients before its tables exist changes only the copy.
  ElementPtr fresh(static_cast<ZelMathMarshExternSolElemPWP*>(element->Clone()));
  // Piece 1 starts at index 4 and its cubic coefficient 8 sits at 4 + 3. The third derivative was
  // 6 * 8 = 48 and becomes 0. The write must precede any derivative call on this element, since a
  // table already built would not follow it.
  fresh->GetCoefficients()[4 + 3] = 0.0;  // drop the cubic term of piece 1
  EXPECT_EQ(fresh->Evaluate(1.2, 3), 0.0);
  EXPECT_EQ(element->Evaluate(1.2, 1), before[0]);
  EXPECT_EQ(element->Evaluate(1.2, 2), before[1]);
  EXPECT_EQ(element->Evaluate(1.2, 3), before[2]);
  EXPECT_EQ(_Trace.Text(), "");
}

TEST_F(SolElemTest, CloneOfAnEmptyElementStaysEmpty) {
  ElementPtr element(new ZelMathMarshExternSolElemPWP());
  // Clone must accept a source without arrays and leave the copy's pointers null too.
  ElementPtr copy(static_cast<ZelMathMarshExternSolElemPWP*>(element->Clone()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetKnots(), nullptr);
  EXPECT_EQ(copy->Evaluate(1.0, 0), 0.0);
}

// Release destroys only when the count reaches exactly 0: a Release on a count of 0 leaves the
// element alive (with a count of -1). ASan reports any early destruction or leak.
TEST_F(SolElemTest, ElementDestroyedOnlyAtExactlyZero) {
  // Kept in a raw pointer because a holder would add its own reference and hide the count of 0
  // this test starts from.
  ZelMathMarshExternSolElem* element = CreateZelMathMarshExternSolElemPWP(1, 1, 1);
  auto* pwp = static_cast<ZelMathMarshExternSolElemPWP*>(element);
  EXPECT_EQ(element->Release(), -1);
  EXPECT_EQ(pwp->GetRefCount(), -1);
  GetKnotsZelMathMarshExternSolElemPWP(element)[0] = 0.0;  // still alive
  // The count climbs back to 0 here without destroying anything: the destruction belongs to
  // Release, not to the value 0 itself.
  EXPECT_EQ(element->AddRef(), 0);
  EXPECT_EQ(element->AddRef(), 1);
  EXPECT_EQ(element->AddRef(), 2);
  EXPECT_EQ(element->Release(), 1);
  // Neither element nor pwp may be used after this call.
  EXPECT_EQ(element->Release(), 0);  // destroyed here
}

// ---- the solution-element layer ------------------------------------------------------------

TEST_F(SolElemTest, ElementLayerOperations) {
  ElementPtr element = MakeStaircase({0.0, 1.0});
  // The return value is the same 33 that the message prints as rc.
  EXPECT_EQ(element->SetMultiQuadC(0.5), 33);
  // Searching backwards from position 0 can only match at the start, so this checks that the trace
  // begins with the message and leaves what follows the parenthesis free.
  EXPECT_EQ(_Trace.Text().rfind("****ERROR: Methode Not yet Implemented ! rc = 33 in file :" +
                                    std::string(kSolElemFile) + " ( ",
                                0),
            0u);
  element->SetCodeLevel(0);  // ignored
  EXPECT_EQ(element->Evaluate(0.5, 0), 10.0);
  // The setter stores the number as given.
  element->SetEnergyType(9);
  EXPECT_EQ(element->GetEnergyType(), 9);
  EXPECT_EQ(ZelMathMarshExternSolElem::DownCast(element.Get()), element.Get());
  EXPECT_EQ(ZelMathMarshExternSolElem::DownCast(nullptr), nullptr);
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 1.0, 2);
  EXPECT_EQ(ZelMathMarshExternSolElem::DownCast(wu), nullptr);
  wu->Release();
}

TEST(ZelMathMarshEnergyTypes, CastToEnergyType) {
  for (int value = -2; value <= 20; ++value) {
    // Values from 1 to 16 are kept and everything outside becomes 0; the loop runs past both ends
    // to cover the limits.
    int expected = (value >= 1 && value <= 16) ? value : 0;
    // The one exception inside the range: both 13 and 14 give 14.
    if (value == 13) expected = 14;
    EXPECT_EQ(ZelMathMarshExternSolElem::CastToEnergyType(value), expected) << value;
  }
}

TEST_F(SolElemTest, DumpTypeWritesTheNames) {
  // Indexed by energy type. Types 0, 1 and 17 have no name of their own and share the fallback
  // text.
  const char* const names[] = {" ?? ",  " ?? ",      "Only 3",    "Only 4",    "0 + 3",
                               "0 + 4", "1 + 2 + 3", "1 + 2 + 4", "1 + 3 + 4", "1 + 2 + 3 + 4",
                               "1 + 3", "1 + 4",     "2 + 3",     "2 + 3 + 4", "2 + 4",
                               "3 + 4", "1 + 2",     " ?? "};
  for (int type = 0; type <= 17; ++type) {
    ZelMathMarshExternSolElem::DumpType(type);
    // Take empties the trace as it reads it, so each comparison sees the output of a single call.
    EXPECT_EQ(_Trace.Take(), names[type]) << type;
  }
  // A negative type must reach the same fallback as one beyond the last name.
  ZelMathMarshExternSolElem::DumpType(-5);
  EXPECT_EQ(_Trace.Take(), " ?? ");
}

}  // namespace
