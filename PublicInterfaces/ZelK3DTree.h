// A 3-D k-d tree with buckets over points handed in by the caller: the n nearest points to a
// query or to one of the points (with an index window and an exclusion list), every point
// within a squared radius, or their count.
//
// Inner nodes cut their range at the mean of the coordinate of largest spread; leaves hold at
// most 13 points (a range of more points that all coincide is kept as one leaf); every node
// keeps the bounding box of its points for pruning. Distances are squared Euclidean distances
// over the first dim coordinates.
//
// The tree keeps a pointer to the caller's points: the array must outlive the tree and stay
// unchanged. With `rearrange` the tree also keeps its own copy of the points in tree order,
// which makes the leaf scans read contiguous memory. The tree is complete after construction
// and never changes; queries only read it and may run from several threads at once, each with
// its own result vector.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ZelK3DSearchRecord.h"
#include "ZelK3DTreeNode.h"
#include "ZelK3DTreeResult.h"
#include "ZelK3DTreeResultVector.h"
#include "ZelMathMarshExport.h"

class ZELMATHMARSH_API ZelK3DTree {
 public:
  using Point = std::array<double, 3>;
  using PointArray = std::vector<Point>;

  // Builds the tree. `dim` is the number of coordinates used (1 to 3); any other value means 3.
  // With `rearrange` the line "rearranging" goes to the standard output.
  ZelK3DTree(const PointArray& points, bool rearrange = false, int dim = -1);
  // Copies are deep: the copy shares the caller's points but owns its nodes and arrays.
  ZelK3DTree(const ZelK3DTree& other);
  ZelK3DTree& operator=(const ZelK3DTree& other);
  ~ZelK3DTree();

  // The nn nearest points to qv (a heap, largest distance first, unless sort_results).
  // nn <= 0, or fewer than dim coordinates in qv, gives an empty result.
  void n_nearest(const std::vector<double>& qv, int nn, ZelK3DTreeResultVector& result) const;
  // The nn nearest points to point idxin, skipping every index i with |i - idxin| < correltime
  // (correltime >= 1 skips idxin itself). An idxin outside 0..N-1 gives an empty result.
  void n_nearest_around_point(int idxin, int correltime, int nn,
                              ZelK3DTreeResultVector& result) const;
  // The same, also skipping every index listed in `exclusion` (which may be null).
  void n_nearest_around_point_exclusion_list(int idxin, int correltime, int nn,
                                             ZelK3DTreeResultVector& result,
                                             const std::vector<int>* exclusion) const;
  // Every point with its squared distance, sorted by increasing distance; nn is not a limit.
  void n_nearest_brute_force(const std::vector<double>& qv, int nn,
                             ZelK3DTreeResultVector& result) const;
  // Every point at squared distance <= r2.
  void r_nearest(const std::vector<double>& qv, double r2, ZelK3DTreeResultVector& result) const;
  // Every point at squared distance <= r2 from point idxin, with the correltime window.
  void r_nearest_around_point(int idxin, int correltime, double r2,
                              ZelK3DTreeResultVector& result) const;
  // The number of points the matching r_nearest query returns.
  int r_count(const std::vector<double>& qv, double r2) const;
  int r_count_around_point(int idxin, int correltime, double r2) const;

  int GetN() const { return _N; }
  int GetDim() const { return _Dim; }
  bool IsRearranged() const { return _Rearrange; }
  // The root node, null for an empty point array.
  const ZelK3DTreeNode* GetRoot() const { return _Root; }
  // The index array: position i of the tree holds point GetIndices()[i].
  const std::vector<int32_t>& GetIndices() const { return _Ind; }
  // The points the searches read: the copy in tree order when rearranged, else the caller's.
  const Point* GetSearchPoints() const { return _Data; }

  // When set, every query but the brute-force one (always sorted) sorts its result by
  // increasing distance; equal distances come in no particular order.
  bool sort_results = false;

  // Compact copy of a node, one cache line, in which the searches walk the tree (nodes in
  // depth-first order, a left child right after its parent). The box is stored in floats
  // rounded outwards, so it still holds every point of the node; the cut values are exact.
  struct alignas(64) SearchNode {
    double cut_val;
    double cut_val_left;
    double cut_val_right;
    float lower[3];
    float upper[3];
    int32_t flags;  // cut_dim in bits 0-1, kHasLeft, kHasRight, kLeaf
    int32_t right;  // position of the right child, -1 when absent
    int32_t l;      // range of index positions covered, inclusive
    int32_t u;
  };
  static constexpr int32_t kHasLeft = 4;
  static constexpr int32_t kHasRight = 8;
  static constexpr int32_t kLeaf = 16;

 private:
  void Search(ZelK3DSearchRecord& sr) const;
  bool StartAroundPoint(int idxin, double* query) const;
  void Finish(ZelK3DTreeResultVector& result) const;

  const PointArray* _Points;  // the caller's points, never copied unless rearranged
  int32_t _N;
  int32_t _Dim;
  bool _Rearrange;
  ZelK3DTreeNode* _Root = nullptr;  // owned
  std::vector<SearchNode> _Nodes;   // the same tree, laid out for the searches
  const Point* _Data = nullptr;     // _Rearranged.data() or the caller's points
  std::vector<int32_t> _Ind;        // a permutation of 0..N-1
  PointArray _Rearranged;           // point at position i = caller's point _Ind[i]
};
