// The ordinary counting rule, written once: the count starts at Start, AddRef adds 1 and
// returns the new count, Release subtracts 1 and destroys the object when the count is then 0 or
// less, returning the count left (0 once destroyed). The arithmetic is ZelRefCounter's (atomic).
//
// ZelRefCounted<Interface, Start>, for the classes whose interface declares AddRef and Release
// virtual (ZelMathMarshFunction, ZelMathMarshExternFunction): derives from Interface, implements
// its AddRef and Release and destroys through the interface's virtual destructor. Users: the
// function (from 0), the multi-resolution function (from 1), the asymptotic kernel (from 0).
//
// ZelRefCountedObject<Derived, Start>, for a class without such an interface (AddRef and Release
// not virtual): a base that destroys through Derived's destructor (virtual when Derived has
// subclasses); a Derived whose destructor is protected names the base a friend. Users, all from
// 1: the expansion workshop, the particle collection, the spherical harmonics.
//
// In both, a copy starts at Start again: copying an object makes a new object, not a new holder
// of the old one. A class whose copies carry their source's count says so and calls SetRefCount.
// Assignment leaves the count alone. The destructor is protected: counted objects go through
// Release. ZelBaseUnknown is the same rule from 0 with AddRef and Release virtual (the software
// configuration, the constraint arrays).
//
// The classes whose rules differ keep them in their own AddRef / Release:
//  - the Wu and Wendland kernels: a 16-bit count;
//  - the piecewise-polynomial element: destroyed only when the count reaches exactly 0;
//  - the progress context: Release returns 0;
//  - the metric: its count copied with it, its virtual operations in a fixed order;
//  - the fault ellipse: a copyable value whose Release returns the count even below 0;
//  - the partition-of-unity function: Release returns the count even below 0 (-1 for a function
//    never AddRef'd), and Init sets the count back to 0;
//  - the partition-of-unity geometry: from 1, Release returns the count even below 1 (0 or less
//    once destroyed).
#pragma once

#include <type_traits>

#include "ZelBaseUnknown.h"

namespace ZelRefCounting {
// The ordinary Release: subtracts 1 from `count` and calls `destroy` (which deletes the object,
// with the caller's access to its destructor) when the count is then 0 or less. The count left,
// 0 once destroyed.
template <class Destroy>
int Release(ZelRefCounter<int>& count, Destroy destroy) {
  const int left = count.Decrement();
  if (left <= 0) {
    destroy();
    return 0;
  }
  return left;
}
}  // namespace ZelRefCounting

template <class Interface, int Start = 0>
class ZelRefCounted : public Interface {
  static_assert(std::has_virtual_destructor<Interface>::value,
                "Release destroys through the interface: it needs a virtual destructor");

 public:
  // The count of a new object (ZelMakeRef holds it accordingly).
  static constexpr int kStartingCount = Start;

  // Adds 1; returns the new count.
  int AddRef() override { return _RefCount.Increment(); }
  // Subtracts 1 and destroys the object when the count is then 0 or less; returns the count
  // left, 0 once destroyed.
  int Release() override {
    return ZelRefCounting::Release(_RefCount, [this] { delete this; });
  }
  int GetRefCount() const { return _RefCount.Get(); }

 protected:
  ZelRefCounted() = default;
  ZelRefCounted(const ZelRefCounted& other) : Interface(other) {}
  ZelRefCounted& operator=(const ZelRefCounted& other) {
    Interface::operator=(other);
    return *this;
  }
  ~ZelRefCounted() override = default;

  void SetRefCount(int count) { _RefCount = ZelRefCounter<int>(count); }

 private:
  ZelRefCounter<int> _RefCount{Start};
};

template <class Derived, int Start = 0>
class ZelRefCountedObject {
 public:
  // The count of a new object (ZelMakeRef holds it accordingly).
  static constexpr int kStartingCount = Start;

  // Adds 1; returns the new count.
  int AddRef() { return _RefCount.Increment(); }
  // Subtracts 1 and destroys the object when the count is then 0 or less; returns the count
  // left, 0 once destroyed.
  int Release() {
    return ZelRefCounting::Release(_RefCount, [this] { delete static_cast<Derived*>(this); });
  }
  int GetRefCount() const { return _RefCount.Get(); }

 protected:
  ZelRefCountedObject() = default;
  ZelRefCountedObject(const ZelRefCountedObject&) {}
  ZelRefCountedObject& operator=(const ZelRefCountedObject&) { return *this; }
  ~ZelRefCountedObject() = default;

  void SetRefCount(int count) { _RefCount = ZelRefCounter<int>(count); }

 private:
  ZelRefCounter<int> _RefCount{Start};
};
