// One answer of a k-d tree query: a point index and its squared distance to the query.
#pragma once

#include <cstdint>

#include "ZelMathMarshExport.h"

struct ZELMATHMARSH_API ZelK3DTreeResult {
  double dis;   // squared Euclidean distance to the query
  int32_t idx;  // index of the point in the caller's array

  // Results are ordered by distance only; the index plays no part.
  bool operator<(const ZelK3DTreeResult& other) const { return dis < other.dis; }
  bool operator>(const ZelK3DTreeResult& other) const { return dis > other.dis; }
};
