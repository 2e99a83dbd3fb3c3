// The counting base and the reference holder: counts seen from outside, and destruction
// observed through a flag the destructor sets.
#include <gtest/gtest.h>

#include <utility>

#include "ZelRefCounted.h"
#include "ZelRefPtr.h"

namespace {

class Interface {
 public:
  virtual int AddRef() = 0;
  virtual int Release() = 0;

 protected:
  virtual ~Interface() = default;
};

template <int Start>
class Counted : public ZelRefCounted<Interface, Start> {
 public:
  explicit Counted(bool* destroyed) : _Destroyed(destroyed) {}
  Counted(const Counted& other) = default;

 protected:
  ~Counted() override { *_Destroyed = true; }

 private:
  bool* _Destroyed;
};

// The variant without a counting interface: a class with subclasses and a protected virtual
// destructor, destroyed through it.
template <int Start>
class Plain : public ZelRefCountedObject<Plain<Start>, Start> {
  friend class ZelRefCountedObject<Plain<Start>, Start>;

 public:
  explicit Plain(bool* destroyed) : _Destroyed(destroyed) {}
  Plain(const Plain& other) = default;
  Plain& operator=(const Plain& other) = default;

 protected:
  virtual ~Plain() = default;

  bool* _Destroyed;
};

template <int Start>
class PlainChild : public Plain<Start> {
 public:
  using Plain<Start>::Plain;

 protected:
  ~PlainChild() override { *this->_Destroyed = true; }
};

TEST(ZelRefCountedObject, OrdinaryRuleThroughTheVirtualDestructor) {
  bool destroyed = false;
  Plain<1>* object = new PlainChild<1>(&destroyed);
  EXPECT_EQ(1, object->GetRefCount());
  EXPECT_EQ(2, object->AddRef());
  EXPECT_EQ(1, object->Release());
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(0, object->Release());
  EXPECT_TRUE(destroyed);  // the subclass's destructor ran

  destroyed = false;
  Plain<0>* fresh = new PlainChild<0>(&destroyed);
  EXPECT_EQ(0, fresh->Release());  // never counted: the first Release destroys it
  EXPECT_TRUE(destroyed);
}

TEST(ZelRefCountedObject, CopiesStartAgainAndAssignmentKeepsTheCount) {
  bool destroyed = false;
  auto* a = new Plain<1>(&destroyed);
  EXPECT_EQ(2, a->AddRef());
  auto* b = new Plain<1>(*a);
  EXPECT_EQ(1, b->GetRefCount());  // a new object, not a holder of a
  EXPECT_EQ(2, b->AddRef());
  *b = *a;
  EXPECT_EQ(2, b->GetRefCount());  // assignment leaves both counts
  EXPECT_EQ(2, a->GetRefCount());
  EXPECT_EQ(1, a->Release());
  EXPECT_EQ(0, a->Release());
  EXPECT_EQ(1, b->Release());
  EXPECT_EQ(0, b->Release());
}

TEST(ZelRefCounted, OrdinaryRuleFromZero) {
  bool destroyed = false;
  auto* fresh = new Counted<0>(&destroyed);
  EXPECT_EQ(0, fresh->GetRefCount());
  EXPECT_EQ(0, fresh->Release());  // never counted: the first Release destroys it
  EXPECT_TRUE(destroyed);

  destroyed = false;
  auto* held = new Counted<0>(&destroyed);
  EXPECT_EQ(1, held->AddRef());
  EXPECT_EQ(2, held->AddRef());
  EXPECT_EQ(1, held->Release());
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(0, held->Release());
  EXPECT_TRUE(destroyed);
}

TEST(ZelRefCounted, StartingCountAndCopies) {
  bool destroyed = false;
  auto* owned = new Counted<1>(&destroyed);
  EXPECT_EQ(1, owned->GetRefCount());
  EXPECT_EQ(2, owned->AddRef());
  // A copy is a new object: it starts at the class's starting count, not at its source's.
  auto* copy = new Counted<1>(*owned);
  EXPECT_EQ(1, copy->GetRefCount());
  EXPECT_EQ(1, owned->Release());
  EXPECT_EQ(0, owned->Release());
  EXPECT_TRUE(destroyed);
  destroyed = false;  // the copy shares the flag
  EXPECT_EQ(0, copy->Release());
  EXPECT_TRUE(destroyed);
}

TEST(ZelRefPtr, HoldsOneReferenceAcrossCopiesMovesAndResets) {
  bool destroyed = false;
  auto* object = new Counted<0>(&destroyed);
  object->AddRef();  // the test's own reference, given back at the end
  {
    ZelRefPtr<Counted<0>> held(object);
    EXPECT_EQ(2, object->GetRefCount());
    ZelRefPtr<Counted<0>> copy = held;
    EXPECT_EQ(3, object->GetRefCount());
    ZelRefPtr<Counted<0>> moved = std::move(copy);
    EXPECT_EQ(3, object->GetRefCount());
    EXPECT_EQ(nullptr, copy.Get());
    EXPECT_TRUE(copy == nullptr);
    moved.Reset();
    EXPECT_EQ(2, object->GetRefCount());
  }
  EXPECT_EQ(1, object->GetRefCount());
  EXPECT_FALSE(destroyed);
  object->Release();
  EXPECT_TRUE(destroyed);
}

TEST(ZelRefPtr, AdoptTakesOverTheCallersReference) {
  bool destroyed = false;
  {
    // Count 1 from construction: adopted, released once, destroyed.
    auto owned = ZelRefPtr<Counted<1>>::Adopt(new Counted<1>(&destroyed));
    EXPECT_EQ(1, owned->GetRefCount());
  }
  EXPECT_TRUE(destroyed);

  destroyed = false;
  auto* object = new Counted<1>(&destroyed);
  Counted<1>* back = nullptr;
  {
    auto owned = ZelRefPtr<Counted<1>>::Adopt(object);
    back = owned.Detach();  // handed back: no Release
    EXPECT_FALSE(owned);
  }
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(object, back);
  EXPECT_EQ(0, back->Release());
  EXPECT_TRUE(destroyed);
}

// Whatever the starting count, the new object reads 1 while its one holder keeps it and is
// destroyed when that holder lets it go; a copy of the holder keeps it alive.
template <class T>
class ZelMakeRefTest : public ::testing::Test {};
using ZelMakeRefStarts =
    ::testing::Types<Counted<0>, Counted<1>, PlainChild<0>, PlainChild<1>>;
TYPED_TEST_SUITE(ZelMakeRefTest, ZelMakeRefStarts);

TYPED_TEST(ZelMakeRefTest, OneHolderOneCount) {
  bool destroyed = false;
  {
    ZelRefPtr<TypeParam> held = ZelMakeRef<TypeParam>(&destroyed);
    EXPECT_EQ(1, held->GetRefCount());
    {
      ZelRefPtr<TypeParam> second = held;
      EXPECT_EQ(2, held->GetRefCount());
    }
    EXPECT_EQ(1, held->GetRefCount());
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
