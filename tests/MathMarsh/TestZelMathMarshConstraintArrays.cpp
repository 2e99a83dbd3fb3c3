// Pinpoint constraints and PPC arrays: the packed order word, storage, reads and writes, the
// index checks (thrown input errors and refused reads) and arrays without storage.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshCSTType.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelSystem.h"
#include "ZelTestSupport.h"

namespace {

// Checks the constraint value type on its own, then the counted array that stores such
// constraints. Array tests build their data from seeds: a fill step writes one seeded constraint
// per index, and a later pass rebuilds the same constraints and compares them with what the array
// returns. The array fixture owns a five-element array through a reference holder, while the text
// captured in the trace shows which calls reported something. Failures take two forms, a thrown
// input error or a nonzero return code, and both are matched against the path in this constant.
const char* const kPPCFile = "MathMarsh.m\\src\\ZelIMathMarshPPCArrayImp";

// Holds one reference on a counted object for the length of a test.
template <class T>
class Held {
 public:
  // A new array has a count of zero, so this AddRef brings it to 1 and the Release in the
  // destructor is the one that destroys it. Null is accepted because the holder is built before a
  // test can assert that creation succeeded.
  explicit Held(T* object) : _Object(object) {
    if (_Object) _Object->AddRef();
  }
  ~Held() {
    if (_Object) _Object->Release();
  }
  // A copied holder would call Release without an AddRef of its own and drop the count once too
  // often.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* operator->() const { return _Object; }
  T* get() const { return _Object; }

 private:
  T* _Object;
};

// Uses the non-fatal EXPECT form, so one run reports every field that differs.
void ExpectSame(const ZelMathMarshPinpointConstraint& a, const ZelMathMarshPinpointConstraint& b) {
  EXPECT_EQ(a.Pnt(), b.Pnt());
  EXPECT_EQ(a.Value(), b.Value());
  EXPECT_EQ(a.Idx(), b.Idx());
  EXPECT_EQ(a.Idy(), b.Idy());
  EXPECT_EQ(a.Idz(), b.Idz());
}

// A constraint that differs from every other one built with another seed.
ZelMathMarshPinpointConstraint Distinct(int seed) {
  const double s = seed;
  // Seed 5 gives the point (5, 5.25, -5), the value (-10, 3, 5) and the orders 1, 2, 3. The orders
  // repeat every four seeds; the point is what keeps two seeds apart.
  return ZelMathMarshPinpointConstraint(ZelMathVector(s, s + 0.25, -s), ZelMathVector(-2 * s, 3, s),
                                        seed % 4, (seed + 1) % 4, (seed + 2) % 4);
}

// ---- pinpoint constraint -----------------------------------------------------------------

TEST(PinpointConstraint, DefaultIsZeroAtOrderZero) {
  const ZelMathMarshPinpointConstraint c;
  EXPECT_EQ(c.Pnt(), ZelMathVector(0, 0, 0));
  EXPECT_EQ(c.Value(), ZelMathVector(0, 0, 0));
  // The sum is enough here: each order is two bits wide, from 0 to 3, so nonzero orders cannot
  // cancel out.
  EXPECT_EQ(c.Idx() + c.Idy() + c.Idz(), 0);
  EXPECT_EQ(c.GetOrderWord(), 0u);
}

// The order word keeps the two low bits of each order: the order modulo 4 (two's complement
// for negative inputs), with X in bits 0-1, Y in 2-3, Z in 4-5 and nothing above.
TEST(PinpointConstraint, OrdersKeepTheirTwoLowBitsInTheirOwnFields) {
  struct {
    int x, y, z;
  } cases[] = {{0, 0, 0},  {1, 2, 3}, {5, 0, 0},    {3, 3, 3},
               {4, 8, 12}, {7, 6, 9}, {-1, -2, -3}, {INT_MAX, INT_MIN, 1 << 20}};
  // The remainder in C++ takes the sign of the dividend, so -1 % 4 is -1; adding 4 and reducing
  // again gives 3. A non-negative 7 goes 3, 7, 3 and is unchanged.
  auto mod4 = [](int v) { return static_cast<int>(((static_cast<long long>(v) % 4) + 4) % 4); };
  for (const auto& c : cases) {
    const ZelMathMarshPinpointConstraint p(ZelMathVector(1, 2, 3), ZelMathVector(4, 5, 6), c.x, c.y,
                                           c.z);
    const int ex = mod4(c.x), ey = mod4(c.y), ez = mod4(c.z);
    EXPECT_EQ(p.Idx(), ex) << c.x;
    EXPECT_EQ(p.Idy(), ey) << c.y;
    EXPECT_EQ(p.Idz(), ez) << c.z;
    // Orders 1, 2, 3 give 1 + 8 + 48 = 57. Orders -1, -2, -3 reduce to 3, 2, 1 and give 3 + 8 + 16
    // = 27, so a sign bit leaking above bit 5 would show.
    EXPECT_EQ(p.GetOrderWord(), static_cast<std::uint32_t>(ex + 4 * ey + 16 * ez));
  }
}

TEST(PinpointConstraint, PointComesFirstInTheConstructorAndConverts) {
  ZelMathMarshPinpointConstraint c(ZelMathVector(1, 2, 3), ZelMathVector(7, 8, 9), 1, 0, 0);
  EXPECT_EQ(c.Pnt(), ZelMathVector(1, 2, 3));
  EXPECT_EQ(c.Value(), ZelMathVector(7, 8, 9));
  EXPECT_EQ(c.PntConverted(), ZelMathPoint(1, 2, 3));
  c.ChangePnt() = ZelMathVector(-1, 0, 1);
  c.ChangeValue()[1] = 42;
  EXPECT_EQ(c.Pnt(), ZelMathVector(-1, 0, 1));
  EXPECT_EQ(c.Value(), ZelMathVector(7, 42, 9));
  // The converted point follows the change made through the reference, so it must not be a value
  // cached at construction.
  EXPECT_EQ(c.PntConverted(), ZelMathPoint(-1, 0, 1));
}

TEST(PinpointConstraint, CopiesAndMovesCarryAllFiveFields) {
  const ZelMathMarshPinpointConstraint source = Distinct(7);
  ZelMathMarshPinpointConstraint copied(source);
  ExpectSame(copied, source);
  // The moved-from object is not read again; the comparison goes back to the untouched source.
  ZelMathMarshPinpointConstraint moved(std::move(copied));
  ExpectSame(moved, source);
  ZelMathMarshPinpointConstraint assigned;
  assigned = source;
  ExpectSame(assigned, source);
  ZelMathMarshPinpointConstraint moveAssigned;
  moveAssigned = std::move(assigned);
  ExpectSame(moveAssigned, source);
}

TEST(PinpointConstraint, KindsAreNumberedOneToThree) {
  EXPECT_EQ(ZelMathMarshCST_PPC, 1);
  EXPECT_EQ(ZelMathMarshCST_LXYZC, 2);
  EXPECT_EQ(ZelMathMarshCST_LSC, 3);
}

// ---- PPC array ----------------------------------------------------------------------------

class PPCArrayTest : public ZelTraceTest {
 public:
  // Public because the parameter list of the out-of-range tests reads it from outside the class.
  static constexpr int kCount = 5;

 protected:
  PPCArrayTest() : _Array(CreateMarshPPCArray(kCount)) {}

  // Fills every constraint with a distinct value so that a stray write shows.
  void FillDistinct() {
    // A failing ASSERT leaves only this helper, not the test that called it. Seeds run from 1 to
    // 5, and ExpectAllDistinct must use the same i + 1 mapping.
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(_Array->SetConstraint(i, Distinct(i + 1)), 0);
  }
  void ExpectAllDistinct() {
    for (int i = 0; i < kCount; ++i) {
      ZelMathMarshPinpointConstraint* c = nullptr;
      ASSERT_EQ(_Array->GetConstraint(i, c), 0);
      ExpectSame(*c, Distinct(i + 1));
    }
  }

  Held<ZelIMathMarshPPCArray> _Array;
};

TEST_F(PPCArrayTest, CountAndDefaultConstraints) {
  ASSERT_NE(_Array.get(), nullptr);
  EXPECT_EQ(ZelIMathMarshPPCArray::NbPCC(_Array.get()), kCount);
  EXPECT_EQ(ZelIMathMarshPPCArray::NbPCC(nullptr), 0);
  // Starts at a value no array can report, so a call that returns 0 without writing the count is
  // caught.
  int count = -1;
  EXPECT_EQ(_Array->GetSize(count), 0);
  EXPECT_EQ(count, kCount);
  for (int i = 0; i < kCount; ++i) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    ASSERT_EQ(_Array->GetConstraint(i, c), 0);
    ExpectSame(*c, ZelMathMarshPinpointConstraint());
  }
  EXPECT_EQ(_Trace.Text(), "");
}

TEST_F(PPCArrayTest, ConstraintsAreOneContiguousBlock) {
  ZelMathMarshPinpointConstraint* first = nullptr;
  ZelMathMarshPinpointConstraint* last = nullptr;
  ASSERT_EQ(_Array->GetConstraint(0, first), 0);
  ASSERT_EQ(_Array->GetConstraint(kCount - 1, last), 0);
  // Pointer subtraction counts elements, so the last of five constraints must lie exactly 4 after
  // the first.
  EXPECT_EQ(last - first, kCount - 1);
}

TEST_F(PPCArrayTest, SetConstraintThenGetConstraintRoundTrips) {
  FillDistinct();
  ExpectAllDistinct();
  EXPECT_EQ(_Trace.Text(), "");
}

TEST_F(PPCArrayTest, GetConstraintGivesTheStoredConstraintToChange) {
  FillDistinct();
  ZelMathMarshPinpointConstraint* c = nullptr;
  ASSERT_EQ(_Array->GetConstraint(2, c), 0);
  c->ChangePnt() = ZelMathVector(9, 9, 9);
  ZelMathMarshPinpointConstraint* again = nullptr;
  ASSERT_EQ(_Array->GetConstraint(2, again), 0);
  EXPECT_EQ(again, c);
  EXPECT_EQ(again->Pnt(), ZelMathVector(9, 9, 9));
}

TEST_F(PPCArrayTest, SetValueChangesOnlyTheValueOfItsConstraint) {
  FillDistinct();
  ASSERT_EQ(_Array->SetValue(kCount - 1, ZelMathVector(0.5, -0.5, 2)), 0);
  for (int i = 0; i < kCount; ++i) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    ASSERT_EQ(_Array->GetConstraint(i, c), 0);
    const ZelMathMarshPinpointConstraint expected = Distinct(i + 1);
    EXPECT_EQ(c->Pnt(), expected.Pnt());
    EXPECT_EQ(c->GetOrderWord(), expected.GetOrderWord());
    // Only index 4 was written; the other indices must still hold the value of their seed.
    EXPECT_EQ(c->Value(), i == kCount - 1 ? ZelMathVector(0.5, -0.5, 2) : expected.Value()) << i;
  }
}

// Writes outside [0, n) throw the input error with code 6 and touch nothing.
class PPCArrayWriteOutside : public PPCArrayTest, public ::testing::WithParamInterface<int> {};

TEST_P(PPCArrayWriteOutside, ThrowsInputErrorSixAndChangesNothing) {
  FillDistinct();
  const int index = GetParam();
  struct {
    const char* what;
    std::function<int()> write;
  } writes[] = {
      {"SetValue", [&] { return _Array->SetValue(index, ZelMathVector(1, 1, 1)); }},
      {"SetConstraint", [&] { return _Array->SetConstraint(index, Distinct(99)); }},
  };
  // Both writers run against the same filled array. SetConstraint uses seed 99, which the fill
  // never uses, so a misplaced write cannot pass for original data.
  for (const auto& w : writes) {
    try {
      w.write();
      // Reached only when the write returns normally. The failure is recorded and the loop still
      // tries the other writer.
      ADD_FAILURE() << w.what << " at " << index << " did not throw";
    } catch (const ZelMathInputError& e) {
      EXPECT_EQ(e.GetCode(), 6u) << w.what;
      EXPECT_STREQ(e.GetKind(), "ZelMathInputError");
      EXPECT_STREQ(e.GetFile(), kPPCFile);
      // Only the sign is checked, so moving code within the library source does not break the
      // test.
      EXPECT_GT(e.GetLine(), 0);
    }
  }
  ExpectAllDistinct();
}

INSTANTIATE_TEST_SUITE_P(Indices, PPCArrayWriteOutside,
                         ::testing::Values(-1, PPCArrayTest::kCount, PPCArrayTest::kCount + 1,
                                           INT_MIN, INT_MAX));

// Index 4 is the accepted side of the bound whose refused side, index 5, is among the parameters
// above.
TEST_F(PPCArrayTest, WritesAtTheLastIndexSucceed) {
  EXPECT_NO_THROW(EXPECT_EQ(_Array->SetValue(kCount - 1, ZelMathVector(1, 2, 3)), 0));
  EXPECT_NO_THROW(EXPECT_EQ(_Array->SetConstraint(kCount - 1, Distinct(3)), 0));
}

TEST_F(PPCArrayTest, ReadsOutsideReturnOneAndLeaveTheOutPointer) {
  ZelMathMarshPinpointConstraint sentinel;
  for (int index : {-1, kCount, INT_MIN, INT_MAX}) {
    // Pointing at a local object rather than null tells an untouched pointer from one the call has
    // reset to null.
    ZelMathMarshPinpointConstraint* out = &sentinel;
    EXPECT_EQ(_Array->GetConstraint(index, out), 1) << index;
    EXPECT_EQ(out, &sentinel) << index;
    EXPECT_TRUE(_Trace.Contains(std::string("rc = 1 in file :") + kPPCFile)) << index;
    // Empties the trace so that the message of one index cannot satisfy the check for the next.
    _Trace.Take();
  }
}

// Arrays created with n < 1 keep no storage: every operation answers 666, writes no longer
// throw, and nothing is read or written.
class PPCArrayWithoutStorage : public ZelTraceTest, public ::testing::WithParamInterface<int> {};

TEST_P(PPCArrayWithoutStorage, ReportsAllocNullThenAnswers666Everywhere) {
  Held<ZelIMathMarshPPCArray> array(CreateMarshPPCArray(GetParam()));
  // Creation still returns an object when the count is below 1; the problem shows only in the
  // trace and in later return codes.
  ASSERT_NE(array.get(), nullptr);
  EXPECT_TRUE(
      _Trace.Contains(std::string("****ERROR: Alloc Null rc = 0 in file :") + kPPCFile + " ( "));
  _Trace.Take();
  const std::string report = std::string("*** ERROR : ( 666 ) Ptr null found in ") + kPPCFile;

  ZelMathMarshPinpointConstraint sentinel;
  ZelMathMarshPinpointConstraint* out = &sentinel;
  // Unlike the out pointer, the count is overwritten on failure: -7 must become 0 even though
  // GetSize answers 666.
  int count = -7;
  const int results[] = {array->SetValue(0, ZelMathVector(1, 1, 1)),
                         array->SetConstraint(0, Distinct(1)), array->GetConstraint(0, out),
                         array->GetSize(count)};
  for (int r : results) EXPECT_EQ(r, 666);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ZelIMathMarshPPCArray::NbPCC(array.get()), 0);
  size_t reports = 0;
  for (size_t at = _Trace.Text().find(report); at != std::string::npos;
       at = _Trace.Text().find(report, at + 1))
    ++reports;
  // Four reports come from the calls in the results array and the fifth from NbPCC, which returns
  // 0 and so shows the missing storage only through the trace.
  EXPECT_EQ(reports, 5u) << _Trace.Text();
}

INSTANTIATE_TEST_SUITE_P(Counts, PPCArrayWithoutStorage, ::testing::Values(0, -1, INT_MIN));

TEST(PPCArrayLifetime, ReferenceCountStartsAtZeroAndLastReleaseDestroys) {
  // Kept as a raw pointer because Held would add its own reference and shift every count checked
  // below.
  ZelIMathMarshPPCArray* array = CreateMarshPPCArray(2);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->GetRefCount(), 0);
  EXPECT_EQ(array->AddRef(), 1);
  EXPECT_EQ(array->AddRef(), 2);
  EXPECT_EQ(array->Release(), 1);
  EXPECT_EQ(array->GetRefCount(), 1);
  array->Release();  // destroys; AddressSanitizer checks the block goes with it
}

TEST(PPCArrayLists, ListsOfArraysAreIndexedFromOne) {
  Held<ZelIMathMarshPPCArray> a(CreateMarshPPCArray(1));
  Held<ZelIMathMarshPPCArray> b(CreateMarshPPCArray(3));
  // Declared after the two holders and so destroyed before them, while both arrays are still
  // referenced.
  ZelListPtrZelIMathMarshPPCArray list;
  list.Append(a.get());
  list.Append(b.get());
  EXPECT_EQ(list.Size(), 2);
  EXPECT_EQ(list[1], a.get());
  // The arrays have different sizes, 1 and 3, so a count of 3 identifies the second one.
  EXPECT_EQ(ZelIMathMarshPPCArray::NbPCC(list[2]), 3);
  EXPECT_EQ(list.Locate(b.get()), 2);
}

}  // namespace
