// Linear XYZ and LS records and their arrays: storage, replacement with its reference
// counting, row totals, the refused matrix (input error 5), index checks and arrays without
// storage.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ZelIMathMarshLSCArray.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshLSConstraint.h"
#include "ZelMathMarshLinearXYZConstraint.h"
#include "ZelSystem.h"
#include "ZelTestSupport.h"

namespace {

// These names tell which class raised a message or an exception: the array files report bad
// indices, null arrays and absent storage, the record files report bad record input.
const char* const kLXYZCFile = "MathMarsh.m\\src\\ZelIMathMarshLXYZCArrayImp";
const char* const kLSCFile = "MathMarsh.m\\src\\ZelIMathMarshLSCArrayImp";
const char* const kLinearFile = "MathMarsh.m\\src\\ZelMathMarshLinearXYZConstraint";
const char* const kLSFile = "MathMarsh.m\\src\\ZelMathMarshLSConstraint";

// A PPC array that only knows its count and tells when it is destroyed, so that the tests see
// exactly when records take and let go of their references.
class ProbePPCArray : public ZelIMathMarshPPCArray {
 public:
  ProbePPCArray(int count, int* destroyed) : _Count(count), _Destroyed(destroyed) {}
  // The setters and the getter are stubs that store nothing; only GetSize gives a real answer,
  // which is what a matrix's column count is compared with.
  int SetValue(int, const ZelMathVector&) override { return 0; }
  int SetConstraint(int, const ZelMathMarshPinpointConstraint&) override { return 0; }
  int GetConstraint(int, ZelMathMarshPinpointConstraint*&) override { return 0; }
  int GetSize(int& count) const override {
    count = _Count;
    return 0;
  }

 protected:
  // Protected, so a probe can't live on the stack or be deleted by a test: it goes through
  // Release, and the counter records that moment. The counter must outlive the probe.
  ~ProbePPCArray() override { ++*_Destroyed; }

 private:
  int _Count;
  // Not owned; points into the fixture's _Destroyed vector.
  int* _Destroyed;
};

// Holds one reference on a counted object for the length of a test.
template <class T>
class Held {
 public:
  // New counted objects start at zero references, so wrapping a fresh one makes this its sole
  // holder. A null object is accepted and simply held as null.
  explicit Held(T* object) : _Object(object) {
    if (_Object) _Object->AddRef();
  }
  // Runs also when a failed ASSERT returns early from the test, so the object is let go on every
  // path.
  ~Held() {
    if (_Object) _Object->Release();
  }
  // A copy would call Release a second time for a single AddRef.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* operator->() const { return _Object; }
  T* get() const { return _Object; }

 private:
  T* _Object;
};

// Records keep a reference on their PPC arrays; the fixture makes probes whose destruction it
// counts (each probe has its own counter).
class RecordTest : public ZelTraceTest {
 protected:
  // Returns a probe with no reference yet: a record must take one, or the test must call Release
  // itself to destroy it. Its index in _Destroyed is its order of creation, starting at 0. A test
  // may make at most 16 probes, since growing past the reserved capacity would leave the earlier
  // probes with dangling counter pointers.
  ProbePPCArray* Probe(int count) {
    _Destroyed.push_back(0);
    return new ProbePPCArray(count, &_Destroyed.back());
  }
  // Probes are made before any vector growth could move the counters.
  void SetUp() override { _Destroyed.reserve(16); }
  bool Destroyed(int probe) const { return _Destroyed[probe] > 0; }
  std::vector<int> _Destroyed;
};

// Fills each entry with base + 10 * i + j, so that a misplaced row or column shows: Matrix(2, 3)
// holds 1, 2, 3 and 11, 12, 13. Entries stay distinct up to ten columns. With m or n equal to 0 no
// entry is written.
ZelMathMxNFullMatrix Matrix(int m, int n, double base = 1.0) {
  ZelMathMxNFullMatrix a(m, n, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) a.SetCoef(i, j, base + 10 * i + j);
  return a;
}

bool SameMatrix(const ZelMathMxNFullMatrix& a, const ZelMathMxNFullMatrix& b) {
  // Sizes are compared first, which also keeps the loop below inside both matrices. The values are
  // compared exactly because a stored matrix is a plain copy, with no arithmetic in between.
  if (a.GetNbRows() != b.GetNbRows() || a.GetNbColumns() != b.GetNbColumns()) return false;
  for (int i = 0; i < a.GetNbRows(); ++i)
    for (int j = 0; j < a.GetNbColumns(); ++j)
      if (a.GetCoef(i, j) != b.GetCoef(i, j)) return false;
  return true;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches would count too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- linear XYZ records -------------------------------------------------------------------

TEST_F(RecordTest, LinearRecordMovesItsReferenceAndReleasesItOnce) {
  ProbePPCArray* a = Probe(2);
  ProbePPCArray* b = Probe(3);
  {
    // The matrix needs as many columns as the array has constraints: 2 here, 3 for b below. The
    // record's reference is the first one, so the count goes from 0 to 1.
    ZelMathMarshLinearXYZConstraint first(a, Matrix(1, 2));
    EXPECT_EQ(a->GetRefCount(), 1);
    ZelMathMarshLinearXYZConstraint moved(std::move(first));
    // The moved-from record must hold null, otherwise its destructor would release a reference
    // that now belongs to the other record.
    EXPECT_EQ(first.GetPPCArray(), nullptr);
    EXPECT_EQ(moved.GetPPCArray(), a);
    EXPECT_EQ(a->GetRefCount(), 1);
    ZelMathMarshLinearXYZConstraint other(b, Matrix(4, 3));
    moved = std::move(other);  // lets a go: its only reference
    EXPECT_TRUE(Destroyed(0));
    EXPECT_EQ(moved.GetPPCArray(), b);
    EXPECT_EQ(moved.GetNbRows(), 4);
    EXPECT_EQ(b->GetRefCount(), 1);
  }
  // Three records have been destroyed by now, yet each probe was destroyed exactly once; a count
  // of 2 or 0 would mean a doubled or a lost release.
  EXPECT_EQ(_Destroyed, (std::vector<int>{1, 1}));
}

class LXYZCArrayTest : public RecordTest {
 protected:
  static constexpr int kCount = 3;
  LXYZCArrayTest() : _Array(CreateMarshLXYZCArray(kCount)) {}
  // Destroyed before the base fixture's _Destroyed, so probes that die with the array still find
  // their counters alive.
  Held<ZelIMathMarshLXYZCArray> _Array;
};

TEST_F(LXYZCArrayTest, FreshRecordsHaveAOneByOneMatrixAndNoPPCArray) {
  int count = -1;
  EXPECT_EQ(_Array->GetSize(count), 0);
  EXPECT_EQ(count, kCount);
  for (int i = 0; i < kCount; ++i) {
    ZelMathMarshLinearXYZConstraint* record = nullptr;
    ASSERT_EQ(_Array->GetConstraint(i, record), 0);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(SameMatrix(record->GetMatrix(), ZelMathMxNFullMatrix(1, 1, 0.0)));
    // A non-null start value, never dereferenced, shows that the call really writes null rather
    // than leaving the output alone.
    ZelIMathMarshPPCArray* ppc = reinterpret_cast<ZelIMathMarshPPCArray*>(&count);
    EXPECT_EQ(_Array->GetPPCArray(i, ppc), 0);
    EXPECT_EQ(ppc, nullptr);
  }
  // A fresh record is not empty for the total: its one-by-one matrix counts as one row.
  EXPECT_EQ(_Array->GetTotalNbRows(), kCount);
  EXPECT_EQ(_Trace.Text(), "");
}

TEST_F(LXYZCArrayTest, StoresACopyOfTheMatrixAndAReferenceOnTheArray) {
  Held<ZelIMathMarshPPCArray> ppc(CreateMarshPPCArray(3));
  ZelMathMxNFullMatrix m = Matrix(2, 3);
  ASSERT_EQ(_Array->SetConstraint(1, ppc.get(), m), 0);
  // One reference belongs to the local holder, the other to the record.
  EXPECT_EQ(ppc->GetRefCount(), 2);
  m.SetCoef(0, 0, -100);  // the record kept its own copy
  ZelMathMarshLinearXYZConstraint* record = nullptr;
  ASSERT_EQ(_Array->GetConstraint(1, record), 0);
  EXPECT_TRUE(SameMatrix(record->GetMatrix(), Matrix(2, 3)));
  EXPECT_EQ(record->GetPPCArray(), ppc.get());
  ZelIMathMarshPPCArray* got = nullptr;
  EXPECT_EQ(_Array->GetPPCArray(1, got), 0);
  EXPECT_EQ(got, ppc.get());
}

TEST_F(LXYZCArrayTest, TotalRowsAddEveryRecordsMatrix) {
  const int rows[kCount] = {2, 1, 3};
  // Slots are filled with 2, 1 and 3 rows, which replace the initial single rows, hence 6 and not
  // 9.
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(_Array->SetConstraint(i, Probe(4), Matrix(rows[i], 4)), 0);
  EXPECT_EQ(_Array->GetTotalNbRows(), 6);
}

TEST_F(LXYZCArrayTest, ReplacingTakesTheNewReferenceAndReleasesTheOld) {
  ProbePPCArray* first = Probe(2);
  ProbePPCArray* second = Probe(2);
  ASSERT_EQ(_Array->SetConstraint(0, first, Matrix(1, 2)), 0);
  // The new reference must be taken before the old one is released: the slot holds the only
  // reference, so the opposite order would drop it to zero and destroy the array about to be
  // stored.
  ASSERT_EQ(_Array->SetConstraint(0, first, Matrix(2, 2)), 0);  // same array, sole holder
  EXPECT_FALSE(Destroyed(0));
  EXPECT_EQ(first->GetRefCount(), 1);
  ASSERT_EQ(_Array->SetConstraint(0, second, Matrix(3, 2)), 0);
  EXPECT_TRUE(Destroyed(0));
  EXPECT_EQ(second->GetRefCount(), 1);
  // Slot 0 now has 3 rows; slots 1 and 2 still have their initial single row.
  EXPECT_EQ(_Array->GetTotalNbRows(), 3 + 1 + 1);
}

TEST_F(RecordTest, ReleasingTheArrayReleasesEveryRecordsPPCArray) {
  // Left without a holder because the test itself must trigger the destruction: Release on an
  // array nobody has referenced destroys it.
  ZelIMathMarshLXYZCArray* array = CreateMarshLXYZCArray(3);
  // Stored in two slots, so it must survive the first record's release and be destroyed, once, by
  // the second.
  ProbePPCArray* shared = Probe(1);
  ASSERT_EQ(array->SetConstraint(0, shared, Matrix(1, 1)), 0);
  ASSERT_EQ(array->SetConstraint(2, shared, Matrix(1, 1)), 0);
  ASSERT_EQ(array->SetConstraint(1, Probe(2), Matrix(1, 2)), 0);
  EXPECT_EQ(shared->GetRefCount(), 2);
  array->Release();
  EXPECT_EQ(_Destroyed, (std::vector<int>{1, 1}));
}

// A matrix whose column count differs from the array's count is refused with input error 5;
// the slot keeps its former record and the refused array gains no reference.
TEST_F(LXYZCArrayTest, MatrixColumnsMustMatchTheArraysCount) {
  Held<ZelIMathMarshPPCArray> three(CreateMarshPPCArray(3));
  ASSERT_EQ(_Array->SetConstraint(0, three.get(), Matrix(2, 3)), 0);
  struct {
    int count, columns;
  } refused[] = {{4, 3}, {2, 3}, {3, 0}, {1, 2}};
  for (const auto& c : refused) {
    Held<ZelIMathMarshPPCArray> other(CreateMarshPPCArray(c.count));
    try {
      // This refusal arrives as an exception from the record, unlike null arrays and bad indices,
      // which come back as return codes from the array.
      _Array->SetConstraint(0, other.get(), Matrix(1, c.columns));
      ADD_FAILURE() << c.count << " constraints, " << c.columns << " columns: accepted";
    } catch (const ZelMathInputError& e) {
      EXPECT_EQ(e.GetCode(), 5u);
      EXPECT_STREQ(e.GetFile(), kLinearFile);
    }
    EXPECT_EQ(other->GetRefCount(), 1);
    ZelMathMarshLinearXYZConstraint* record = nullptr;
    ASSERT_EQ(_Array->GetConstraint(0, record), 0);
    EXPECT_EQ(record->GetPPCArray(), three.get());
    EXPECT_TRUE(SameMatrix(record->GetMatrix(), Matrix(2, 3)));
  }
  // The local holder and slot 0: four refused replacements neither added nor dropped a reference.
  EXPECT_EQ(three->GetRefCount(), 2);
}

TEST_F(LXYZCArrayTest, NullPPCArrayIsRefusedWith666) {
  EXPECT_EQ(_Array->SetConstraint(0, nullptr, Matrix(1, 0)), 666);
  EXPECT_TRUE(_Trace.Contains(std::string("*** ERROR : ( 666 ) Ptr null found in ") + kLXYZCFile));
  ZelIMathMarshPPCArray* got = nullptr;
  EXPECT_EQ(_Array->GetPPCArray(0, got), 0);
  EXPECT_EQ(got, nullptr);
  // The slot keeps its initial one-by-one matrix, so the total is unchanged.
  EXPECT_EQ(_Array->GetTotalNbRows(), kCount);
}

TEST_F(LXYZCArrayTest, IndicesOutsideGiveOneAndChangeNothing) {
  ProbePPCArray* kept = Probe(2);
  ASSERT_EQ(_Array->SetConstraint(kCount - 1, kept, Matrix(2, 2)), 0);
  // The two nearest invalid indices, then the extreme ones, where an index check or offset
  // computed in int could overflow.
  for (int index : {-1, kCount, INT_MIN, INT_MAX}) {
    ProbePPCArray* refused = Probe(2);
    // Two columns match the probe's count of 2, so the index is the only reason left to refuse.
    EXPECT_EQ(_Array->SetConstraint(index, refused, Matrix(5, 2)), 1) << index;
    EXPECT_EQ(refused->GetRefCount(), 0);
    // The refused probe was never referenced, so the test has to destroy it.
    refused->Release();
    // A non-null marker that is never dereferenced; a refused call must clear its output so that
    // the caller can't go on with a stale pointer.
    ZelMathMarshLinearXYZConstraint* record = reinterpret_cast<ZelMathMarshLinearXYZConstraint*>(1);
    EXPECT_EQ(_Array->GetConstraint(index, record), 1);
    EXPECT_EQ(record, nullptr);
    ZelIMathMarshPPCArray* ppc = kept;
    EXPECT_EQ(_Array->GetPPCArray(index, ppc), 1);
    EXPECT_EQ(ppc, nullptr);
  }
  EXPECT_EQ(_Array->GetTotalNbRows(), 1 + 1 + 2);
  EXPECT_EQ(kept->GetRefCount(), 1);
  // Twelve calls were refused but only four such messages are expected: a return code of 1 doesn't
  // imply a trace line for each call.
  EXPECT_EQ(Occurrences(_Trace.Text(), std::string("rc = 1 in file :") + kLXYZCFile), 4u);
}

// A count of zero is valid here, so index 0 gives 1 (out of range) and not 666 (no storage). The
// LSC array treats zero differently, as its parameterized test below shows.
TEST_F(RecordTest, LXYZCArrayOfNoRecordsHasStorageButNoIndex) {
  Held<ZelIMathMarshLXYZCArray> array(CreateMarshLXYZCArray(0));
  int count = -1;
  EXPECT_EQ(array->GetSize(count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(array->GetTotalNbRows(), 0);
  Held<ZelIMathMarshPPCArray> ppc(CreateMarshPPCArray(1));
  EXPECT_EQ(array->SetConstraint(0, ppc.get(), Matrix(1, 1)), 1);
  EXPECT_EQ(ppc->GetRefCount(), 1);
}

TEST_F(RecordTest, LXYZCArrayWithoutStorageWarnsThenAnswers666AndClearsOutputs) {
  // A negative count still yields an object, which then answers each call with an error or zero.
  Held<ZelIMathMarshLXYZCArray> array(CreateMarshLXYZCArray(-2));
  ASSERT_NE(array.get(), nullptr);
  EXPECT_TRUE(
      _Trace.Contains(std::string("*** WARNING : Ptr null found in ") + kLXYZCFile + " at line "));
  _Trace.Take();
  ProbePPCArray* ppc = Probe(1);
  ZelMathMarshLinearXYZConstraint* record = reinterpret_cast<ZelMathMarshLinearXYZConstraint*>(1);
  ZelIMathMarshPPCArray* got = ppc;
  int count = 9;
  EXPECT_EQ(array->SetConstraint(0, ppc, Matrix(1, 1)), 666);
  EXPECT_EQ(array->GetConstraint(0, record), 666);
  EXPECT_EQ(array->GetPPCArray(0, got), 666);
  EXPECT_EQ(array->GetSize(count), 666);
  // This method returns the total itself and has no return code, so absent storage reads as 0
  // rows; the trace is what tells it from an empty array.
  EXPECT_EQ(array->GetTotalNbRows(), 0);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ppc->GetRefCount(), 0);
  ppc->Release();
  // One error for each of the five calls above, GetTotalNbRows included.
  EXPECT_EQ(Occurrences(_Trace.Text(),
                        std::string("*** ERROR : ( 666 ) Ptr null found in ") + kLXYZCFile),
            5u);
}

// ---- LS records and LSC arrays -------------------------------------------------------------

// The vector of row r for constraint j of a record over N constraints.
ZelMathVector RowVector(int r, int j) {
  // The vector encodes its own position: row 1, constraint 2 gives (1, 2, 102).
  return ZelMathVector(r, j, 100.0 * r + j);
}

// Lays out k rows of n vectors, row by row, so the vector of row r and constraint j is at r * n +
// j. This is the order SetConstraint reads.
std::vector<ZelMathVector> RowVectors(int n, int k) {
  std::vector<ZelMathVector> v;
  for (int r = 0; r < k; ++r)
    for (int j = 0; j < n; ++j) v.push_back(RowVector(r, j));
  return v;
}

class LSCArrayTest : public RecordTest {
 protected:
  static constexpr int kCount = 4;
  LSCArrayTest() : _Array(CreateMarshLSCArray(kCount)) {}

  // An empty slot is a valid state: the getters succeed with return code 0 and give null pointers
  // and zero rows.
  void ExpectEmptySlot(int index) {
    ZelIMathMarshPPCArray* ppc = reinterpret_cast<ZelIMathMarshPPCArray*>(1);
    ZelMathVector* vectors = reinterpret_cast<ZelMathVector*>(1);
    int k = -1;
    EXPECT_EQ(_Array->GetPPCArray(index, ppc), 0);
    EXPECT_EQ(_Array->GetVectors(index, vectors), 0);
    EXPECT_EQ(_Array->GetNbRows(index, k), 0);
    EXPECT_EQ(ppc, nullptr);
    EXPECT_EQ(vectors, nullptr);
    EXPECT_EQ(k, 0);
  }

  Held<ZelIMathMarshLSCArray> _Array;
};

TEST_F(LSCArrayTest, SlotsStartEmpty) {
  int count = -1;
  EXPECT_EQ(_Array->GetSize(count), 0);
  EXPECT_EQ(count, kCount);
  for (int i = 0; i < kCount; ++i) ExpectEmptySlot(i);
  // Unlike fresh linear records, empty slots add no rows.
  EXPECT_EQ(_Array->GetTotalNbRows(), 0);
  EXPECT_EQ(_Trace.Text(), "");
}

TEST_F(LSCArrayTest, CopiesTheRowsOneAfterTheOther) {
  const int n = 3, k = 2;
  Held<ZelIMathMarshPPCArray> ppc(CreateMarshPPCArray(n));
  std::vector<ZelMathVector> given = RowVectors(n, k);
  ASSERT_EQ(_Array->SetConstraint(1, ppc.get(), given.data(), k), 0);
  EXPECT_EQ(ppc->GetRefCount(), 2);
  given.assign(given.size(), ZelMathVector(-1, -1, -1));  // the record kept its own copy
  ZelMathVector* vectors = nullptr;
  ASSERT_EQ(_Array->GetVectors(1, vectors), 0);
  ASSERT_NE(vectors, nullptr);
  for (int r = 0; r < k; ++r)
    for (int j = 0; j < n; ++j) EXPECT_EQ(vectors[r * n + j], RowVector(r, j)) << r << "," << j;
  // Index 4 is 1 * 3 + 1. Stored constraint by constraint, the same index would hold row 0,
  // constraint 2, so this catches a swapped layout.
  EXPECT_EQ(vectors[4], RowVector(1, 1));  // second row, second constraint
  int rows = 0;
  EXPECT_EQ(_Array->GetNbRows(1, rows), 0);
  EXPECT_EQ(rows, k);
  ZelIMathMarshPPCArray* got = nullptr;
  EXPECT_EQ(_Array->GetPPCArray(1, got), 0);
  EXPECT_EQ(got, ppc.get());
}

TEST_F(LSCArrayTest, TotalRowsAddTheNonEmptySlots) {
  // Eight vectors, enough for four rows over two constraints; slot 0 reads only the first two of
  // them.
  const std::vector<ZelMathVector> v = RowVectors(2, 4);
  ASSERT_EQ(_Array->SetConstraint(0, Probe(2), v.data(), 1), 0);
  ASSERT_EQ(_Array->SetConstraint(3, Probe(2), v.data(), 4), 0);
  EXPECT_EQ(_Array->GetTotalNbRows(), 5);
}

TEST_F(LSCArrayTest, ReplacingDestroysTheFormerRecord) {
  const std::vector<ZelMathVector> v = RowVectors(2, 3);
  ProbePPCArray* first = Probe(2);
  ASSERT_EQ(_Array->SetConstraint(2, first, v.data(), 3), 0);
  // As for linear records, the slot's own reference is the only one, so it must not reach zero
  // while the array is stored again.
  ASSERT_EQ(_Array->SetConstraint(2, first, v.data(), 1), 0);  // same array, sole holder
  EXPECT_FALSE(Destroyed(0));
  EXPECT_EQ(first->GetRefCount(), 1);
  ASSERT_EQ(_Array->SetConstraint(2, Probe(2), v.data(), 2), 0);
  EXPECT_TRUE(Destroyed(0));
  EXPECT_EQ(_Array->GetTotalNbRows(), 2);
}

// Records built from missing input are stored empty, with the record's warning.
TEST_F(LSCArrayTest, MissingInputStoresAnEmptyRecord) {
  const std::vector<ZelMathVector> v = RowVectors(2, 2);
  struct {
    const char* what;
    bool withArray;
    const ZelMathVector* vectors;
    int k;
  } cases[] = {{"null array", false, v.data(), 2},
               {"null vectors", true, nullptr, 2},
               {"negative rows", true, v.data(), -1}};
  const std::vector<ZelMathVector> full = RowVectors(2, 3);
  for (const auto& c : cases) {
    // Slot 0 is filled first, so finding it empty afterwards proves that the former record was
    // dropped and not kept.
    ASSERT_EQ(_Array->SetConstraint(0, Probe(2), full.data(), 3), 0);
    ProbePPCArray* ppc = Probe(2);
    // The call succeeds even for a null array, which the linear array refuses with 666; the
    // warning comes from the record, not from the array.
    EXPECT_EQ(_Array->SetConstraint(0, c.withArray ? ppc : nullptr, c.vectors, c.k), 0) << c.what;
    EXPECT_TRUE(_Trace.Contains(std::string("*** WARNING : Ptr null found in ") + kLSFile))
        << c.what;
    // Clears the trace so that the next case can't pass on this case's warning.
    _Trace.Take();
    ExpectEmptySlot(0);
    // A record that ends up empty keeps no reference, even when the array given was valid and only
    // the vectors or the row count were wrong.
    EXPECT_EQ(ppc->GetRefCount(), 0) << c.what;
    ppc->Release();
  }
  // Six probes: the three former records' arrays and the three offered with incomplete input.
  for (int probe = 0; probe < static_cast<int>(_Destroyed.size()); ++probe)
    EXPECT_TRUE(Destroyed(probe)) << probe;
}

TEST_F(LSCArrayTest, RowsWithoutVectorsKeepTheirArray) {
  ProbePPCArray* ppc = Probe(3);
  // Only its address matters: a non-null pointer with zero rows is complete input, so the record
  // keeps its array and gives no warning.
  const ZelMathVector unused;
  ASSERT_EQ(_Array->SetConstraint(1, ppc, &unused, 0), 0);
  EXPECT_EQ(ppc->GetRefCount(), 1);
  int k = -1;
  EXPECT_EQ(_Array->GetNbRows(1, k), 0);
  EXPECT_EQ(k, 0);
  EXPECT_EQ(_Trace.Text(), "");
}

TEST_F(LSCArrayTest, IndicesOutsideGiveOneAndChangeNothing) {
  const std::vector<ZelMathVector> v = RowVectors(1, 2);
  ProbePPCArray* kept = Probe(1);
  ASSERT_EQ(_Array->SetConstraint(kCount - 1, kept, v.data(), 2), 0);
  for (int index : {-1, kCount, INT_MIN, INT_MAX}) {
    ProbePPCArray* refused = Probe(1);
    EXPECT_EQ(_Array->SetConstraint(index, refused, v.data(), 2), 1) << index;
    EXPECT_EQ(refused->GetRefCount(), 0);
    refused->Release();
    ZelIMathMarshPPCArray* ppc = kept;
    ZelMathVector* vectors = reinterpret_cast<ZelMathVector*>(1);
    int k = 9;
    EXPECT_EQ(_Array->GetPPCArray(index, ppc), 1);
    EXPECT_EQ(_Array->GetVectors(index, vectors), 1);
    EXPECT_EQ(_Array->GetNbRows(index, k), 1);
    EXPECT_EQ(ppc, nullptr);
    EXPECT_EQ(vectors, nullptr);
    EXPECT_EQ(k, 0);
  }
  EXPECT_EQ(_Array->GetTotalNbRows(), 2);
  EXPECT_EQ(kept->GetRefCount(), 1);
  // Sixteen refused calls, four messages, as for the linear array.
  EXPECT_EQ(Occurrences(_Trace.Text(), std::string("rc = 1 in file :") + kLSCFile), 4u);
}

TEST_F(RecordTest, ReleasingTheLSCArrayDestroysEveryRecord) {
  ZelIMathMarshLSCArray* array = CreateMarshLSCArray(3);
  const std::vector<ZelMathVector> v = RowVectors(2, 2);
  ASSERT_EQ(array->SetConstraint(0, Probe(2), v.data(), 2), 0);
  // Slot 1 is left empty on purpose, so that the release also passes over a slot without a record.
  ASSERT_EQ(array->SetConstraint(2, Probe(2), v.data(), 1), 0);
  array->Release();
  EXPECT_EQ(_Destroyed, (std::vector<int>{1, 1}));
}

class LSCArrayWithoutStorage : public RecordTest, public ::testing::WithParamInterface<int> {};

TEST_P(LSCArrayWithoutStorage, WarnsThenAnswers666AndClearsOutputs) {
  Held<ZelIMathMarshLSCArray> array(CreateMarshLSCArray(GetParam()));
  ASSERT_NE(array.get(), nullptr);
  EXPECT_TRUE(
      _Trace.Contains(std::string("*** WARNING : Ptr null found in ") + kLSCFile + " at line "));
  _Trace.Take();
  ProbePPCArray* ppc = Probe(1);
  const ZelMathVector v;
  ZelIMathMarshPPCArray* got = ppc;
  ZelMathVector* vectors = reinterpret_cast<ZelMathVector*>(1);
  int k = 9, count = 9;
  // Absent storage is reported before the index is judged: index 0 would give 1 if only the range
  // were checked.
  EXPECT_EQ(array->SetConstraint(0, ppc, &v, 1), 666);
  EXPECT_EQ(array->GetPPCArray(0, got), 666);
  EXPECT_EQ(array->GetVectors(0, vectors), 666);
  EXPECT_EQ(array->GetNbRows(0, k), 666);
  EXPECT_EQ(array->GetSize(count), 666);
  EXPECT_EQ(array->GetTotalNbRows(), 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(vectors, nullptr);
  EXPECT_EQ(k, 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ppc->GetRefCount(), 0);
  ppc->Release();
  // Six calls, six errors; the construction warning was taken out of the trace beforehand.
  EXPECT_EQ(
      Occurrences(_Trace.Text(), std::string("*** ERROR : ( 666 ) Ptr null found in ") + kLSCFile),
      6u);
}

// Zero belongs with the negative counts here: an LSC array of no records has no storage, while an
// LXYZ array of none has.
INSTANTIATE_TEST_SUITE_P(Counts, LSCArrayWithoutStorage, ::testing::Values(0, -5));

TEST(ConstraintLists, ListsOfRecordArraysAreIndexedFromOne) {
  Held<ZelIMathMarshLXYZCArray> lx(CreateMarshLXYZCArray(2));
  Held<ZelIMathMarshLSCArray> ls(CreateMarshLSCArray(2));
  ZelListPtrZelIMathMarshLXYZCArray lxList;
  ZelListPtrZelIMathMarshLSCArray lsList;
  lxList.Append(lx.get());
  lsList.Append(ls.get());
  // Each list holds a single element, found at 1; Locate answers in the same numbering, so its
  // result can be used directly as an index.
  EXPECT_EQ(lxList[1], lx.get());
  EXPECT_EQ(lsList[1], ls.get());
  EXPECT_EQ(lxList.Locate(lx.get()), 1);
}

}  // namespace
