// The answers of a k-d tree query. An ordinary growable vector of results with three heap
// operations: an n-nearest query keeps its candidates as a max-heap on the distance (root at
// position 0, children of position p at 2p+1 and 2p+2), so that the current search radius is
// always the distance of the first element.
#pragma once

#include <algorithm>
#include <limits>
#include <vector>

#include "ZelK3DTreeResult.h"
#include "ZelMathMarshExport.h"

class ZELMATHMARSH_API ZelK3DTreeResultVector : public std::vector<ZelK3DTreeResult> {
 public:
  using std::vector<ZelK3DTreeResult>::vector;

  // Appends `e` and moves it up while it is strictly greater than its parent.
  void push_element_and_heapify(const ZelK3DTreeResult& e) {
    push_back(e);
    SiftUp(size() - 1);
  }

  // Drops the maximum (heap pop: the maximum goes to the end and is removed), appends `e`,
  // moves it up as push_element_and_heapify does, and returns the new maximum. On an empty
  // vector `e` is simply pushed.
  double replace_maxpri_elt_return_new_maxpri(const ZelK3DTreeResult& e) {
    if (!empty()) {
      std::pop_heap(begin(), end(), ByDistance);
      back() = e;
    } else {
      push_back(e);
    }
    SiftUp(size() - 1);
    return front().dis;
  }

  // Distance of the first element, the maximum while the vector is a heap; minus infinity
  // (the maximum of nothing) when the vector is empty.
  double max_value() const {
    return empty() ? -std::numeric_limits<double>::infinity() : front().dis;
  }

 private:
  static bool ByDistance(const ZelK3DTreeResult& a, const ZelK3DTreeResult& b) {
    return a.dis < b.dis;
  }

  void SiftUp(size_type pos) {
    ZelK3DTreeResult* heap = data();
    const ZelK3DTreeResult moving = heap[pos];
    while (pos > 0) {
      const size_type parent = (pos - 1) / 2;
      if (!(moving.dis > heap[parent].dis)) break;
      heap[pos] = heap[parent];
      pos = parent;
    }
    heap[pos] = moving;
  }
};
