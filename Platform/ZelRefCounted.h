// The ordinary counting rule, written once, for the classes whose interface declares AddRef and
// Release virtual (ZelMathMarshFunction, ZelMathMarshExternFunction).
//
// ZelRefCounted<Interface, Start> derives from Interface and implements its AddRef and Release:
// the count starts at Start (0 for every class but the multi-resolution function, which starts
// at 1), AddRef adds 1 and returns the new count, Release subtracts 1 and destroys the object
// through its virtual destructor when the count is then 0 or less, returning the count left
// (0 once destroyed). The arithmetic is ZelRefCounter's (atomic).
//
// A copy starts at Start again: copying an object makes a new object, not a new holder of the
// old one. A class whose copies carry their source's count says so and calls SetRefCount.
// Assignment leaves the count alone. The destructor is protected: counted objects go through
// Release.
//
// A class without such an interface takes ZelBaseUnknown, the same rule from 0 (the software
// configuration). The classes whose rules differ keep them in their own AddRef / Release: the
// Wu and Wendland kernels (a 16-bit count), the piecewise-polynomial element (destroyed only at
// exactly 0), the progress context (Release returns 0), the metric (its count copied with it,
// its virtual operations in a fixed order), the fault ellipse (a copyable value whose Release
// returns the count even below 0).
#pragma once

#include <type_traits>

#include "ZelBaseUnknown.h"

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
    const int count = _RefCount.Decrement();
    if (count <= 0) {
      delete this;
      return 0;
    }
    return count;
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
