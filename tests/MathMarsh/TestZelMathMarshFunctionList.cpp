// The list of function pointers: order, growth of its storage, copies, removal and the fatal
// stop on a bad index.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ZelListPtrZelMathMarshFunction.h"

namespace {

// Distinct fake pointers: the list never dereferences them.
ZelMathMarshFunction* Fake(int i) {
  // Starting at 16 keeps Fake(0) from being null, and multiples of 16 are distinct and suitably
  // aligned.
  return reinterpret_cast<ZelMathMarshFunction*>(static_cast<std::uintptr_t>(16 * (i + 1)));
}

std::vector<ZelMathMarshFunction*> Items(const ZelListPtrZelMathMarshFunction& list) {
  std::vector<ZelMathMarshFunction*> items;
  // Positions run from 1 to GetSize() inclusive; index 0 is a fatal stop.
  for (int i = 1; i <= list.GetSize(); ++i) items.push_back(list[i]);
  return items;
}

TEST(ZelListPtrZelMathMarshFunction, AppendDoublesTheCapacity) {
  ZelListPtrZelMathMarshFunction list;
  // Storage grows when it is full: 0 to 1, then doubled to 2, 4 and 8. The fourth append still
  // fits into 4, the fifth does not.
  const int capacities[6] = {1, 2, 4, 4, 8, 8};
  std::vector<ZelMathMarshFunction*> expected;
  for (int i = 0; i < 6; ++i) {
    list.Append(Fake(i));
    expected.push_back(Fake(i));
    EXPECT_EQ(capacities[i], list.GetCapacity()) << i;
  }
  EXPECT_EQ(expected, Items(list));
  // The index operator returns a reference, so an entry can be replaced in place.
  list[2] = Fake(40);
  EXPECT_EQ(Fake(40), list[2]);
}

TEST(ZelListPtrZelMathMarshFunction, ConstructionCopyAndAssignment) {
  struct Case {
    // A copy reserves the number of entries, not the capacity of its source, with 1 for the empty
    // list here. In the last row 2 grows to 4 and 8 for five entries, while the copy takes 5.
    int reserve, count, capacityAfterAppends, copyCapacity;
  } cases[] = {{0, 1, 1, 1}, {1, 0, 1, 1}, {5, 3, 5, 3}, {2, 5, 8, 5}};
  for (const Case& c : cases) {
    ZelListPtrZelMathMarshFunction list(c.reserve);
    for (int i = 0; i < c.count; ++i) list.Append(Fake(i));
    EXPECT_EQ(c.capacityAfterAppends, list.GetCapacity());
    const ZelListPtrZelMathMarshFunction copy(list);
    EXPECT_EQ(c.copyCapacity, copy.GetCapacity());
    EXPECT_TRUE(copy == list);
    EXPECT_EQ(Items(list), Items(copy));
  }
  ZelListPtrZelMathMarshFunction big(10), small;
  small.Append(Fake(1));
  small.Append(Fake(2));
  big = small;  // fits: the storage stays
  EXPECT_EQ(10, big.GetCapacity());
  EXPECT_TRUE(big == small);
  ZelListPtrZelMathMarshFunction three;
  for (int i = 0; i < 3; ++i) three.Append(Fake(i));
  ZelListPtrZelMathMarshFunction one;
  one = three;  // does not fit: exactly the needed size
  EXPECT_EQ(3, one.GetCapacity());
  EXPECT_EQ(Items(three), Items(one));
}

TEST(ZelListPtrZelMathMarshFunction, RemovalAndEquality) {
  ZelListPtrZelMathMarshFunction list;
  for (int i = 0; i < 5; ++i) list.Append(Fake(i));
  // Removal closes the gap and keeps the order, so later entries move down by one and positions
  // noted earlier are out of date.
  list.RemovePosition(2);
  EXPECT_EQ((std::vector<ZelMathMarshFunction*>{Fake(0), Fake(2), Fake(3), Fake(4)}), Items(list));
  list.RemovePosition(4);
  EXPECT_EQ(3, list.GetSize());
  ZelListPtrZelMathMarshFunction other;
  for (ZelMathMarshFunction* f : Items(list)) other.Append(f);
  EXPECT_TRUE(list == other);
  other[3] = Fake(9);
  EXPECT_TRUE(list != other);
  list.RemoveAll();
  EXPECT_EQ(0, list.GetSize());
  // Without an argument RemoveAll keeps the storage that five appends had grown to 8. With an
  // argument, below, it is replaced by storage of that size, which can grow again.
  EXPECT_EQ(8, list.GetCapacity());
  other.RemoveAll(1);
  EXPECT_EQ(1, other.GetCapacity());
  other.Append(Fake(1));
  other.Append(Fake(2));
  EXPECT_EQ(2, other.GetSize());
}

TEST(ZelListPtrZelMathMarshFunctionDeathTest, BadIndexIsAFatalStop) {
  ZelListPtrZelMathMarshFunction list;
  list.Append(Fake(0));
  // Position 2 is one past the end and 0 is one before the start. Each statement runs in a child
  // process, so the list in this one survives the stop.
  EXPECT_DEATH(list[2], "AssertionFailed:iPos > 0 && iPos <= _Size");
  EXPECT_DEATH(list.RemovePosition(0), "AssertionFailed:iPos > 0 && iPos <= _Size");
}

}  // namespace
