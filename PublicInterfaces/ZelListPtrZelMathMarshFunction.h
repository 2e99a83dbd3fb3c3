// An ordered list of Marsh function pointers, indexed from 1. The list does not touch the
// reference counts of the functions it holds.
//
// Storage: one inline slot while the capacity is 1, a heap array otherwise; a full list doubles
// its capacity. An index outside 1 .. GetSize() is a fatal stop with the message
// "AssertionFailed:iPos > 0 && iPos <= _Size".
#pragma once

#include <algorithm>

#include "ZelSystem.h"

class ZelMathMarshFunction;

class ZelListPtrZelMathMarshFunction {
 public:
  // Empty, with room for n entries (a heap array when n >= 2, else the inline slot).
  explicit ZelListPtrZelMathMarshFunction(int n = 1) {
    if (n >= 2) {
      _Capacity = n;
      _Items = new ZelMathMarshFunction*[n];
    }
  }
  // The same pointers in the same order; capacity = their number when 2 or more, else 1.
  ZelListPtrZelMathMarshFunction(const ZelListPtrZelMathMarshFunction& other)
      : ZelListPtrZelMathMarshFunction(other._Size) {
    std::copy(other._Items, other._Items + other._Size, _Items);
    _Size = other._Size;
  }
  // Copies the other list's pointers; the storage is replaced (by an array of exactly the needed
  // size) only when they do not fit.
  ZelListPtrZelMathMarshFunction& operator=(const ZelListPtrZelMathMarshFunction& other) {
    if (this == &other) return *this;
    if (other._Size > _Capacity) {
      ZelMathMarshFunction** items = new ZelMathMarshFunction*[other._Size];
      FreeStorage();
      _Items = items;
      _Capacity = other._Size;
    }
    std::copy(other._Items, other._Items + other._Size, _Items);
    _Size = other._Size;
    return *this;
  }
  ~ZelListPtrZelMathMarshFunction() { FreeStorage(); }

  int GetSize() const { return _Size; }
  int Size() const { return _Size; }
  int GetCapacity() const { return _Capacity; }

  void Append(ZelMathMarshFunction* function) {
    if (_Size == _Capacity) {
      const int capacity = 2 * _Capacity;
      ZelMathMarshFunction** items = new ZelMathMarshFunction*[capacity];
      std::copy(_Items, _Items + _Size, items);
      FreeStorage();
      _Items = items;
      _Capacity = capacity;
    }
    _Items[_Size++] = function;
  }
  // Removes entry i; the later entries move down by one.
  void RemovePosition(int i) {
    Check(i);
    std::copy(_Items + i, _Items + _Size, _Items + i - 1);
    --_Size;
  }
  // Empties the list; with freeMemory 1 a heap array is freed and the list returns to the inline
  // slot.
  void RemoveAll(int freeMemory = 0) {
    _Size = 0;
    if (freeMemory == 1 && _Capacity > 1) {
      FreeStorage();
      _Items = &_Inline;
      _Capacity = 1;
    }
  }
  ZelMathMarshFunction*& operator[](int i) {
    Check(i);
    return _Items[i - 1];
  }
  ZelMathMarshFunction* operator[](int i) const {
    Check(i);
    return _Items[i - 1];
  }
  bool operator==(const ZelListPtrZelMathMarshFunction& other) const {
    return this == &other ||
           (_Size == other._Size && std::equal(_Items, _Items + _Size, other._Items));
  }
  bool operator!=(const ZelListPtrZelMathMarshFunction& other) const { return !(*this == other); }

 private:
  void Check(int i) const {
    if (i < 1 || i > _Size) ZelFatalError("AssertionFailed:iPos > 0 && iPos <= _Size");
  }
  void FreeStorage() {
    if (_Items != &_Inline) delete[] _Items;
    _Items = &_Inline;
  }

  int _Size = 0;
  int _Capacity = 1;
  ZelMathMarshFunction* _Inline = nullptr;
  ZelMathMarshFunction** _Items = &_Inline;
};
