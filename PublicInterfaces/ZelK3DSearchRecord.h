// The state of one k-d tree query: the query, the shrinking search radius, the filters and
// where the answers go. Each query has its own record, so several queries may run at once on
// one tree.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "ZelK3DTreeResultVector.h"
#include "ZelMathMarshExport.h"

class ZELMATHMARSH_API ZelK3DSearchRecord {
 public:
  using Point = std::array<double, 3>;

  ZelK3DSearchRecord(const double* query, int32_t dimension, bool rearranged, int32_t nWanted,
                     double radius2, ZelK3DTreeResultVector& out, const Point* points,
                     const int32_t* indices)
      : dim(dimension),
        rearrange(rearranged),
        nn(nWanted),
        ballsize(radius2),
        centeridx(-1),
        correltime(0),
        result(out),
        data(points),
        ind(indices) {
    for (int32_t d = 0; d < dimension && d < 3; ++d) qv[d] = query[d];
  }

  double qv[3] = {0.0, 0.0, 0.0};  // the query; the first dim coordinates are used
  int32_t dim;
  bool rearrange;      // true: the points are in tree order (position i holds point ind[i])
  int32_t nn;          // neighbours wanted; 0 for a fixed-radius query
  double ballsize;     // current squared search radius
  int32_t centeridx;   // index of the centre point, -1 when there is none
  int32_t correltime;  // with a centre, indices k with |k - centeridx| < correltime are skipped
  ZelK3DTreeResultVector& result;
  const Point* data;                            // the points used for distances
  const int32_t* ind;                           // the tree's index array
  const std::vector<int>* exclusion = nullptr;  // indices to skip, or null

  // Filled from `exclusion` before the search: the same indices sorted without duplicates,
  // so that each candidate is checked by a binary search.
  std::vector<int> _SortedExclusion;
  // Counting queries only count the points they would append to the result.
  bool _CountOnly = false;
  int64_t _Count = 0;
};
