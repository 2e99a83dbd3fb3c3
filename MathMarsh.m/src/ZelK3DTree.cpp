#include "ZelK3DTree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "ZelNuvOutput.h"

namespace {

using Point = ZelK3DTree::Point;

// Ranges of at most this many points become leaves.
constexpr int32_t kLeafSpan = 12;  // u - l <= 12: at most 13 points

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

// Builds the nodes over the index array. The builder keeps a working copy of the points that
// it permutes together with the index array (position i holds point ind[i]), so that every
// pass over a range reads contiguous memory; the copy is the rearranged point array when the
// tree keeps one.
class Builder {
 public:
  Builder(int32_t dim, int32_t* ind, Point* pts) : _Dim(dim), _Ind(ind), _Pts(pts) {}

  // Node for positions l..u, or null when the range is empty.
  ZelK3DTreeNode* Build(int32_t l, int32_t u, const ZelK3DTreeNode* parent) const {
    if (u < l) return nullptr;
    ZelK3DTreeNode* node = new ZelK3DTreeNode;
    node->l = l;
    node->u = u;
    if (u - l <= kLeafSpan) {
      MakeLeaf(node);
      return node;
    }
    bool exact[3] = {false, false, false};  // interval computed here rather than inherited
    for (int32_t d = 0; d < _Dim; ++d) {
      exact[d] = !parent || d == parent->cut_dim;
      node->box[d] = exact[d] ? Spread(d, l, u) : parent->box[d];
    }
    const int32_t c = CutDimension(node);
    if (c < 0) {
      // No coordinate varies: the points coincide, and no cut could separate them.
      MakeLeaf(node);
      return node;
    }
    int32_t m = Partition(l, u, c, Mean(c, l, u));
    if ((m < l || m >= u) && exact[c]) {
      // The mean fell outside the open interval of the values (rounding, on values a few
      // units in the last place apart). A child over the same range would rebuild this very
      // node forever, so cut inside the interval instead.
      m = Partition(l, u, c, InnerCut(node->box[c]));
      if (m < l || m >= u) {
        MakeLeaf(node);  // values that do not compare (not a number): keep them together
        return node;
      }
    }
    node->cut_dim = c;
    node->left = Build(l, m, node);
    node->right = Build(m + 1, u, node);
    JoinChildren(node);
    return node;
  }

 private:
  // Leaf: the box is the spread of the range; no cut.
  void MakeLeaf(ZelK3DTreeNode* node) const {
    for (int32_t d = 0; d < _Dim; ++d) node->box[d] = BoxSpread(d, node->l, node->u);
    node->cut_dim = 0;
    node->cut_val = 0.0;
    node->cut_val_left = 0.0;
    node->cut_val_right = 0.0;
  }

  // The dimension of the longest interval, the first one winning ties; -1 when no interval
  // has a positive length.
  int32_t CutDimension(const ZelK3DTreeNode* node) const {
    int32_t c = -1;
    double best = 0.0;
    for (int32_t d = 0; d < _Dim; ++d) {
      const double length = node->box[d].upper - node->box[d].lower;
      if (length > best) {
        best = length;
        c = d;
      }
    }
    return c;
  }

  // Minimum and maximum of coordinate c over positions l..u. Values that are not a number are
  // passed over (an interval of only such values is empty and never chosen for a cut).
  ZelK3DInterval Spread(int32_t c, int32_t l, int32_t u) const {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (int32_t i = l; i <= u; ++i) {
      const double v = _Pts[i][c];
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
    return {lo, hi};
  }

  // The spread of a leaf's box, which must hold every point: a value that is not a number
  // makes the interval not a number, so that no search trusts it.
  ZelK3DInterval BoxSpread(int32_t c, int32_t l, int32_t u) const {
    for (int32_t i = l; i <= u; ++i) {
      if (std::isnan(_Pts[i][c])) return {kNaN, kNaN};
    }
    return Spread(c, l, u);
  }

  // Mean of coordinate c over positions l..u, summed in position order.
  double Mean(int32_t c, int32_t l, int32_t u) const {
    double sum = 0.0;
    for (int32_t i = l; i <= u; ++i) sum += _Pts[i][c];
    return sum / static_cast<double>(u - l + 1);
  }

  // A value v with lower <= v < upper, for an interval of positive length.
  static double InnerCut(const ZelK3DInterval& range) {
    double v = 0.5 * range.lower + 0.5 * range.upper;  // no overflow on huge bounds
    if (!(v < range.upper) || !(v >= range.lower)) v = range.lower;
    return v;
  }

  // Moves the points with coordinate c <= alpha to the front of l..u and returns the last
  // position of that lower part (l - 1 when it is empty).
  int32_t Partition(int32_t l, int32_t u, int32_t c, double alpha) const {
    int32_t lb = l;
    int32_t ub = u;
    while (lb < ub) {
      if (_Pts[lb][c] <= alpha) {
        ++lb;
      } else {
        std::swap(_Ind[lb], _Ind[ub]);
        std::swap(_Pts[lb], _Pts[ub]);
        --ub;
      }
    }
    return _Pts[lb][c] <= alpha ? lb : lb - 1;
  }

  // Cut values and box of an inner node from its children.
  void JoinChildren(ZelK3DTreeNode* node) const {
    const int32_t c = node->cut_dim;
    const ZelK3DTreeNode* left = node->left;
    const ZelK3DTreeNode* right = node->right;
    if (left && right) {
      node->cut_val_left = left->box[c].upper;
      node->cut_val_right = right->box[c].lower;
      node->cut_val = 0.5 * (node->cut_val_left + node->cut_val_right);
      for (int32_t d = 0; d < _Dim; ++d) node->box[d] = Union(left->box[d], right->box[d]);
      return;
    }
    // One child: the cut sits on the child's face towards the empty side, so that a query on
    // that side measures its true distance to the child and a query on the child's side
    // descends into it.
    const ZelK3DTreeNode* only = left ? left : right;
    for (int32_t d = 0; d < _Dim; ++d) node->box[d] = only->box[d];
    const double face = left ? only->box[c].upper : only->box[c].lower;
    node->cut_val = face;
    node->cut_val_left = face;
    node->cut_val_right = face;
  }

  // Smallest interval holding both; not a number when either is.
  static ZelK3DInterval Union(const ZelK3DInterval& a, const ZelK3DInterval& b) {
    if (std::isnan(a.lower) || std::isnan(b.lower)) return {kNaN, kNaN};
    return {std::min(a.lower, b.lower), std::max(a.upper, b.upper)};
  }

  int32_t _Dim;
  int32_t* _Ind;
  Point* _Pts;
};

// ---------------------------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------------------------

enum class Mode { Nearest, Ball, Count };

using SearchNode = ZelK3DTree::SearchNode;

// One search, specialised on what changes the inner loops: the number of coordinates
// (3, or any through sr.dim when Dim is 0), whether the points are in tree order, what a
// leaf does with a point inside the ball, and whether candidates are filtered by the index
// window and the exclusion list.
template <int Dim, bool Rearranged, Mode M, bool Filter>
class Searcher {
 public:
  Searcher(const SearchNode* nodes, ZelK3DSearchRecord& sr) : _Nodes(nodes), _Sr(sr) {}

  // Descends towards the query, searching the closer child first and the farther one only
  // when the ball can still reach it.
  void Search(int32_t at) {
    for (;;) {
      const SearchNode& node = _Nodes[at];
      if (M == Mode::Count && !Filter && BoxWithin(node)) {
        _Sr._Count += node.u - node.l + 1;
        return;
      }
      if (node.flags & ZelK3DTree::kLeaf) break;
      const double q = _Sr.qv[node.flags & 3];
      const int32_t left = (node.flags & ZelK3DTree::kHasLeft) ? at + 1 : -1;
      const int32_t right = node.right;
      // Both children are read soon: the closer one now, the farther one once closer is done.
      if (right >= 0) __builtin_prefetch(&_Nodes[right]);
      __builtin_prefetch(&_Nodes[at + 1]);
      int32_t closer;
      int32_t farther;
      double extra;
      if (q < node.cut_val) {
        closer = left;
        farther = right;
        extra = node.cut_val_right - q;
      } else {
        closer = right;
        farther = left;
        extra = q - node.cut_val_left;
      }
      if (closer >= 0) Search(closer);
      if (farther < 0) return;
      // A nearest query may drop a subtree at exactly the current radius: any point there
      // only ties with the current maximum. A ball query keeps it, since points at exactly
      // the radius belong to its answer.
      const double extra2 = extra * extra;
      if (M == Mode::Nearest ? extra2 >= _Sr.ballsize : extra2 > _Sr.ballsize) return;
      if (BoxBeyond(_Nodes[farther])) return;
      at = farther;
    }
    Leaf(_Nodes[at]);
  }

 private:
  int32_t Dims() const { return Dim ? Dim : _Sr.dim; }

  // Squared distance from the query, accumulated over the coordinates in order. The sums
  // only grow, so comparing the full sum with the radius skips exactly the candidates whose
  // partial sum would exceed it.
  double Distance(const double* p) const {
    const double* q = _Sr.qv;
    if (Dim == 3) {
      const double a = p[0] - q[0];
      const double b = p[1] - q[1];
      const double c = p[2] - q[2];
      return a * a + b * b + c * c;
    }
    double s = 0.0;
    for (int32_t d = 0; d < Dims(); ++d) {
      const double t = p[d] - q[d];
      s += t * t;
    }
    return s;
  }

  // True when the box lies farther than the current radius (distance to the box accumulated
  // with early exit). Every point of the node lies in the box, so none of them is nearer.
  bool BoxBeyond(const SearchNode& node) const {
    double s = 0.0;
    for (int32_t d = 0; d < Dims(); ++d) {
      const double q = _Sr.qv[d];
      const double lower = node.lower[d];
      const double upper = node.upper[d];
      double t;
      if (q < lower) {
        t = lower - q;
      } else if (q > upper) {
        t = q - upper;
      } else {
        continue;
      }
      s += t * t;
      if (s > _Sr.ballsize) return true;
    }
    return false;
  }

  // True when the whole box lies within the ball: then so does every point of the node,
  // since each coordinate difference is at most the difference to the farther face.
  bool BoxWithin(const SearchNode& node) const {
    double s = 0.0;
    for (int32_t d = 0; d < Dims(); ++d) {
      const double q = _Sr.qv[d];
      const double lower = node.lower[d];
      const double upper = node.upper[d];
      const double t = std::max(q - lower, upper - q);
      s += t * t;
      if (!(s <= _Sr.ballsize)) return false;
    }
    return true;
  }

  bool Filtered(int32_t k) const {
    if (_Sr.centeridx >= 0) {
      const int64_t gap = static_cast<int64_t>(k) - _Sr.centeridx;
      if ((gap < 0 ? -gap : gap) < _Sr.correltime) return true;
    }
    const std::vector<int>& excl = _Sr._SortedExclusion;
    return !excl.empty() && std::binary_search(excl.begin(), excl.end(), k);
  }

  void Leaf(const SearchNode& node) {
    ZelK3DSearchRecord& sr = _Sr;
    const int32_t* ind = sr.ind;
    const Point* data = sr.data;
    if (!Rearranged) {
      // The points of a leaf lie anywhere in the caller's array: ask for all of them first so
      // that their loads overlap.
      for (int32_t i = node.l; i <= node.u; ++i) __builtin_prefetch(data[ind[i]].data());
    }
    for (int32_t i = node.l; i <= node.u; ++i) {
      const double* p = Rearranged ? data[i].data() : data[ind[i]].data();
      const double d2 = Distance(p);
      if (!(d2 <= sr.ballsize)) continue;  // also skips distances that are not a number
      const int32_t k = ind[i];
      if (Filter && Filtered(k)) continue;
      if (M == Mode::Count) {
        ++sr._Count;
      } else if (M == Mode::Ball) {
        sr.result.push_back({d2, k});
      } else if (static_cast<int32_t>(sr.result.size()) < sr.nn) {
        sr.result.push_element_and_heapify({d2, k});
        if (static_cast<int32_t>(sr.result.size()) == sr.nn) sr.ballsize = sr.result.max_value();
      } else {
        // d2 <= ballsize here: a tie with the current maximum enters as well.
        sr.ballsize = sr.result.replace_maxpri_elt_return_new_maxpri({d2, k});
      }
    }
  }

  const SearchNode* _Nodes;
  ZelK3DSearchRecord& _Sr;
};

template <int Dim, bool Rearranged, Mode M>
void SearchWithFilter(const SearchNode* nodes, ZelK3DSearchRecord& sr, bool filter) {
  if (filter) {
    Searcher<Dim, Rearranged, M, true>(nodes, sr).Search(0);
  } else {
    Searcher<Dim, Rearranged, M, false>(nodes, sr).Search(0);
  }
}

template <int Dim, bool Rearranged>
void SearchWithMode(const SearchNode* nodes, ZelK3DSearchRecord& sr, bool filter) {
  if (sr._CountOnly) {
    SearchWithFilter<Dim, Rearranged, Mode::Count>(nodes, sr, filter);
  } else if (sr.nn != 0) {
    SearchWithFilter<Dim, Rearranged, Mode::Nearest>(nodes, sr, filter);
  } else {
    SearchWithFilter<Dim, Rearranged, Mode::Ball>(nodes, sr, filter);
  }
}

template <int Dim>
void SearchWithLayout(const SearchNode* nodes, ZelK3DSearchRecord& sr, bool filter) {
  if (sr.rearrange) {
    SearchWithMode<Dim, true>(nodes, sr, filter);
  } else {
    SearchWithMode<Dim, false>(nodes, sr, filter);
  }
}

// The largest float not above v, and the smallest not below it: a float box rounded outwards
// still holds every point of the exact box.
float FloatBelow(double v) {
  if (!(v >= -std::numeric_limits<float>::max())) {
    return v != v ? std::numeric_limits<float>::quiet_NaN()
                  : -std::numeric_limits<float>::infinity();
  }
  if (v >= std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
  float f = static_cast<float>(v);
  if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

float FloatAbove(double v) {
  if (!(v <= std::numeric_limits<float>::max())) {
    return v != v ? std::numeric_limits<float>::quiet_NaN()
                  : std::numeric_limits<float>::infinity();
  }
  if (v <= -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::max();
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// Appends the subtree of `node` in depth-first order and returns the position of its root.
int32_t Flatten(const ZelK3DTreeNode* node, int32_t dim, std::vector<SearchNode>& out) {
  const int32_t at = static_cast<int32_t>(out.size());
  out.emplace_back();
  {
    SearchNode& s = out.back();
    s.cut_val = node->cut_val;
    s.cut_val_left = node->cut_val_left;
    s.cut_val_right = node->cut_val_right;
    for (int32_t d = 0; d < 3; ++d) {
      s.lower[d] = d < dim ? FloatBelow(node->box[d].lower) : 0.0f;
      s.upper[d] = d < dim ? FloatAbove(node->box[d].upper) : 0.0f;
    }
    s.flags = node->IsLeaf() ? ZelK3DTree::kLeaf : node->cut_dim;
    if (node->left) s.flags |= ZelK3DTree::kHasLeft;
    if (node->right) s.flags |= ZelK3DTree::kHasRight;
    s.right = -1;
    s.l = node->l;
    s.u = node->u;
  }
  if (node->left) Flatten(node->left, dim, out);
  if (node->right) {
    const int32_t right = Flatten(node->right, dim, out);
    out[at].right = right;  // `out` may have moved: no reference kept across the calls
  }
  return at;
}

int32_t CountNodes(const ZelK3DTreeNode* node) {
  if (!node) return 0;
  return 1 + CountNodes(node->left) + CountNodes(node->right);
}

bool ByDistance(const ZelK3DTreeResult& a, const ZelK3DTreeResult& b) {
  return a.dis < b.dis;
}

// Squared distance over the first dim coordinates, in the order the leaves accumulate it.
double SquaredDistance(const double* p, const double* q, int32_t dim) {
  double s = 0.0;
  for (int32_t d = 0; d < dim; ++d) {
    const double t = p[d] - q[d];
    s += t * t;
  }
  return s;
}

// Windows up to this length are removed from a count afterwards, so that the count can add
// whole subtrees lying within the ball.
constexpr int64_t kCountWindowLimit = 256;

}  // namespace

// ---------------------------------------------------------------------------------------------
// ZelK3DTree
// ---------------------------------------------------------------------------------------------

ZelK3DTree::ZelK3DTree(const PointArray& points, bool rearrange, int dim)
    : _Points(&points),
      // Indices are 32-bit: a larger array is covered up to the largest index.
      _N(static_cast<int32_t>(
          std::min<size_t>(points.size(), std::numeric_limits<int32_t>::max()))),
      _Dim(dim > 0 && dim <= 3 ? dim : 3),
      _Rearrange(rearrange) {
  _Ind.resize(_N);
  for (int32_t i = 0; i < _N; ++i) _Ind[i] = i;
  PointArray work(points.begin(), points.begin() + _N);  // permuted with _Ind while building
  if (_N > 0) _Root = Builder(_Dim, _Ind.data(), work.data()).Build(0, _N - 1, nullptr);
  if (_Root) {
    _Nodes.reserve(CountNodes(_Root));
    Flatten(_Root, _Dim, _Nodes);
  }
  if (_Rearrange) {
    ZelNuvOutput::GetOut() << "rearranging\n";
    _Rearranged = std::move(work);  // already in tree order
    _Data = _Rearranged.data();
  } else {
    _Data = points.data();
  }
}

ZelK3DTree::ZelK3DTree(const ZelK3DTree& other)
    : sort_results(other.sort_results),
      _Points(other._Points),
      _N(other._N),
      _Dim(other._Dim),
      _Rearrange(other._Rearrange),
      _Root(other._Root ? new ZelK3DTreeNode(*other._Root) : nullptr),
      _Nodes(other._Nodes),
      _Ind(other._Ind),
      _Rearranged(other._Rearranged) {
  _Data = _Rearrange ? _Rearranged.data() : _Points->data();
}

ZelK3DTree& ZelK3DTree::operator=(const ZelK3DTree& other) {
  if (this == &other) return *this;
  ZelK3DTree copy(other);
  std::swap(sort_results, copy.sort_results);
  std::swap(_Points, copy._Points);
  std::swap(_N, copy._N);
  std::swap(_Dim, copy._Dim);
  std::swap(_Rearrange, copy._Rearrange);
  std::swap(_Root, copy._Root);
  std::swap(_Nodes, copy._Nodes);
  std::swap(_Ind, copy._Ind);
  std::swap(_Rearranged, copy._Rearranged);  // the buffers move: data pointers stay valid
  std::swap(_Data, copy._Data);
  return *this;
}

ZelK3DTree::~ZelK3DTree() {
  delete _Root;
}

void ZelK3DTree::Search(ZelK3DSearchRecord& sr) const {
  if (!_Root) return;
  const bool filter = (sr.centeridx >= 0 && sr.correltime > 0) || !sr._SortedExclusion.empty();
  if (_Dim == 3) {
    SearchWithLayout<3>(_Nodes.data(), sr, filter);
  } else {
    SearchWithLayout<0>(_Nodes.data(), sr, filter);
  }
}

void ZelK3DTree::Finish(ZelK3DTreeResultVector& result) const {
  if (sort_results) std::sort(result.begin(), result.end(), ByDistance);
}

bool ZelK3DTree::StartAroundPoint(int idxin, double* query) const {
  if (idxin < 0 || idxin >= _N) return false;
  const Point& p = (*_Points)[idxin];  // the caller's point, not the rearranged copy
  for (int32_t d = 0; d < 3; ++d) query[d] = p[d];
  return true;
}

void ZelK3DTree::n_nearest(const std::vector<double>& qv, int nn,
                           ZelK3DTreeResultVector& result) const {
  result.clear();
  if (nn <= 0 || qv.size() < static_cast<size_t>(_Dim)) return;
  ZelK3DSearchRecord sr(qv.data(), _Dim, _Rearrange, nn, std::numeric_limits<double>::max(), result,
                        _Data, _Ind.data());
  result.reserve(std::min(nn, _N));
  Search(sr);
  Finish(result);
}

void ZelK3DTree::n_nearest_around_point(int idxin, int correltime, int nn,
                                        ZelK3DTreeResultVector& result) const {
  n_nearest_around_point_exclusion_list(idxin, correltime, nn, result, nullptr);
}

void ZelK3DTree::n_nearest_around_point_exclusion_list(int idxin, int correltime, int nn,
                                                       ZelK3DTreeResultVector& result,
                                                       const std::vector<int>* exclusion) const {
  result.clear();
  double query[3];
  if (nn <= 0 || !StartAroundPoint(idxin, query)) return;
  ZelK3DSearchRecord sr(query, _Dim, _Rearrange, nn, std::numeric_limits<double>::max(), result,
                        _Data, _Ind.data());
  sr.centeridx = idxin;
  sr.correltime = correltime;
  sr.exclusion = exclusion;
  if (exclusion && !exclusion->empty()) {
    sr._SortedExclusion = *exclusion;
    std::sort(sr._SortedExclusion.begin(), sr._SortedExclusion.end());
    sr._SortedExclusion.erase(std::unique(sr._SortedExclusion.begin(), sr._SortedExclusion.end()),
                              sr._SortedExclusion.end());
  }
  result.reserve(std::min(nn, _N));
  Search(sr);
  Finish(result);
}

void ZelK3DTree::n_nearest_brute_force(const std::vector<double>& qv, int /*nn*/,
                                       ZelK3DTreeResultVector& result) const {
  result.clear();
  if (qv.size() < static_cast<size_t>(_Dim)) return;
  result.reserve(_N);
  for (int32_t k = 0; k < _N; ++k) {
    result.push_back({SquaredDistance((*_Points)[k].data(), qv.data(), _Dim), k});
  }
  // Distances that are not a number (points with such coordinates) go last.
  auto last = std::stable_partition(result.begin(), result.end(),
                                    [](const ZelK3DTreeResult& r) { return r.dis == r.dis; });
  std::sort(result.begin(), last, ByDistance);
}

void ZelK3DTree::r_nearest(const std::vector<double>& qv, double r2,
                           ZelK3DTreeResultVector& result) const {
  result.clear();
  if (qv.size() < static_cast<size_t>(_Dim)) return;
  ZelK3DSearchRecord sr(qv.data(), _Dim, _Rearrange, 0, r2, result, _Data, _Ind.data());
  Search(sr);
  Finish(result);
}

void ZelK3DTree::r_nearest_around_point(int idxin, int correltime, double r2,
                                        ZelK3DTreeResultVector& result) const {
  result.clear();
  double query[3];
  if (!StartAroundPoint(idxin, query)) return;
  ZelK3DSearchRecord sr(query, _Dim, _Rearrange, 0, r2, result, _Data, _Ind.data());
  sr.centeridx = idxin;
  sr.correltime = correltime;
  Search(sr);
  Finish(result);
}

int ZelK3DTree::r_count(const std::vector<double>& qv, double r2) const {
  if (qv.size() < static_cast<size_t>(_Dim)) return 0;
  ZelK3DTreeResultVector unused;
  ZelK3DSearchRecord sr(qv.data(), _Dim, _Rearrange, 0, r2, unused, _Data, _Ind.data());
  sr._CountOnly = true;
  Search(sr);
  return static_cast<int>(sr._Count);
}

int ZelK3DTree::r_count_around_point(int idxin, int correltime, double r2) const {
  double query[3];
  if (!StartAroundPoint(idxin, query)) return 0;
  ZelK3DTreeResultVector unused;
  ZelK3DSearchRecord sr(query, _Dim, _Rearrange, 0, r2, unused, _Data, _Ind.data());
  sr._CountOnly = true;
  const int64_t window = correltime > 0 ? 2 * static_cast<int64_t>(correltime) - 1 : 0;
  if (window > kCountWindowLimit) {
    // Long window: filter each candidate.
    sr.centeridx = idxin;
    sr.correltime = correltime;
    Search(sr);
    return static_cast<int>(sr._Count);
  }
  // Short window: count the whole ball, then take off the window's points inside it.
  Search(sr);
  const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(idxin) - correltime + 1);
  const int64_t last = std::min<int64_t>(_N - 1, static_cast<int64_t>(idxin) + correltime - 1);
  for (int64_t k = first; k <= last; ++k) {
    if (SquaredDistance((*_Points)[k].data(), query, _Dim) <= r2) --sr._Count;
  }
  return static_cast<int>(sr._Count);
}
