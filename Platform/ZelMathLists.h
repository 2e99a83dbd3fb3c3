// Lists indexed from 1, and the growable int and double arrays of the system.
//
// Positions run from 1 to Size(). Reading or writing outside that range is a fatal stop with
// the message "AssertionFailed:iPos > 0 && iPos <= _Size". InsertAt accepts 1 to Size() + 1.
#pragma once

#include <algorithm>
#include <vector>

#include "ZelMathPoint.h"
#include "ZelSystem.h"

[[noreturn]] void ZelListIndexFailure();

template <class T>
class ZelList {
 public:
  ZelList() = default;

  int Size() const { return static_cast<int>(_Items.size()); }
  int GetSize() const { return Size(); }
  bool IsEmpty() const { return _Items.empty(); }

  void Append(const T& value) { _Items.push_back(value); }
  // Inserts at `position`, moving later items up (1 to Size() + 1).
  void InsertAt(int position, const T& value) {
    if (position < 1 || position > Size() + 1) ZelListIndexFailure();
    _Items.insert(_Items.begin() + (position - 1), value);
  }
  // Position of the first item equal to `value`, 0 when absent.
  int Locate(const T& value) const {
    for (std::size_t i = 0; i < _Items.size(); ++i)
      if (_Items[i] == value) return static_cast<int>(i) + 1;
    return 0;
  }
  void RemovePosition(int position) {
    Check(position);
    _Items.erase(_Items.begin() + (position - 1));
  }
  // Removes the first item equal to `value`; returns its former position, 0 when absent.
  int RemoveValue(const T& value) {
    const int position = Locate(value);
    if (position > 0) RemovePosition(position);
    return position;
  }
  void RemoveAll() { _Items.clear(); }
  void Swap(int i, int j) {
    Check(i);
    Check(j);
    std::swap(_Items[i - 1], _Items[j - 1]);
  }
  void Reserve(int n) { if (n > 0) _Items.reserve(static_cast<std::size_t>(n)); }

  T& operator[](int position) { Check(position); return _Items[position - 1]; }
  const T& operator[](int position) const { Check(position); return _Items[position - 1]; }

 protected:
  void Check(int position) const {
    if (position < 1 || position > Size()) ZelListIndexFailure();
  }
  std::vector<T> _Items;
};

// List of untyped pointers (not owned).
using ZelListPtrNuvVoidP = ZelList<void*>;
// List of points by value.
using ZelListValZelMathPoint = ZelList<ZelMathPoint>;

// Growable arrays of numbers, with the sorting services of the system.
template <class T>
class ZelRawColl : public ZelList<T> {
 public:
  // Sorts in increasing order.
  void QuickSort() { std::sort(this->_Items.begin(), this->_Items.end()); }
  // Keeps the first occurrence of every value, in order.
  void RemoveDuplicates() {
    std::vector<T> kept;
    kept.reserve(this->_Items.size());
    for (const T& v : this->_Items)
      if (std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(v);
    this->_Items.swap(kept);
  }
  // Contiguous storage of the values (null when empty).
  const T* GetData() const { return this->_Items.empty() ? nullptr : this->_Items.data(); }
};

using ZelRawCollint = ZelRawColl<int>;
using ZelRawColldouble = ZelRawColl<double>;
