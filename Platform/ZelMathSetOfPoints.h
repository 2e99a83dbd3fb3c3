// A finite, ordered set of points.
//
// Points are numbered from 0 to GetNbPoints() - 1, in the order they were given, like the point
// arrays the set is built from. Reading or writing outside that range is a fatal stop with the
// message "AssertionFailed:i >= 0 && i < GetNbPoints()".
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "ZelMathBox.h"
#include "ZelMathPoint.h"

class ZelMathSetOfPoints {
 public:
  ZelMathSetOfPoints() = default;
  // Copies points[0..n-1]; n <= 0 or a null array gives the empty set.
  ZelMathSetOfPoints(int n, const ZelMathPoint* points);
  explicit ZelMathSetOfPoints(std::vector<ZelMathPoint> points) : _Points(std::move(points)) {}

  int GetNbPoints() const { return static_cast<int>(_Points.size()); }
  bool IsEmpty() const { return _Points.empty(); }
  const ZelMathPoint& GetPoint(int i) const {
    Check(i);
    return _Points[static_cast<std::size_t>(i)];
  }
  void SetPoint(int i, const ZelMathPoint& p) {
    Check(i);
    _Points[static_cast<std::size_t>(i)] = p;
  }
  void AddPoint(const ZelMathPoint& p) { _Points.push_back(p); }
  void RemoveAll() { _Points.clear(); }
  const std::vector<ZelMathPoint>& GetPoints() const { return _Points; }

  // The smallest axis-aligned box holding every point (empty for the empty set).
  ZelMathBox GetBoundingBox() const;

 private:
  void Check(int i) const {
    if (i < 0 || i >= GetNbPoints()) IndexFailure();
  }
  [[noreturn]] static void IndexFailure();

  std::vector<ZelMathPoint> _Points;
};
