// Fast multipole evaluation with local (inner) expansions of the polyharmonic potentials
//   nu = 0:  V(x) = sum_s q_s / |x - s|,        nu = 1:  V(x) = sum_s q_s |x - s|,
// over an adaptive octree of cubic cells that tiles a cube around the sources.
//
// Algebra (solid harmonics, Condon-Shortley phase, orders m >= 0 stored; the order -m is
// (-1)^m times the conjugate):
//   regular    R_n^m(x) = r^n P_n^m(cos t) e^(i m phi) / (n + m)!
//   irregular  I_n^m(x) = (n - m)! P_n^m(cos t) e^(i m phi) / r^(n + 1)
//   1 / |x - s| = sum_{n,m} conj(R_n^m(s - c)) I_n^m(x - c)          (|s - c| < |x - c|)
// Both families follow from Cartesian recurrences (no trigonometry), exact to rounding.
// Multipole  M_n^m = sum q conj(R_n^m(s - c)),   field sum M_n^m I_n^m(x - c);
// local      L_j^k,                              field sum L_j^k conj(R_j^k(x - c)).
//   M2M (child c to parent c', e = c - c'):  M'_l^m = sum conj(R_j^k(e)) M_(l-j)^(m-k)
//   M2L (source c_S to target c_T, D = c_T - c_S):  L_j^k = (-1)^j sum M_n^m I_(j+n)^(m+k)(D)
//   L2L (parent c to child c'', t = c'' - c):  L''_i^h = sum_(j >= i) L_j^k conj(R_(j-i)^(k-h)(t))
//
// nu = 1 uses |x - s| = (|x - c|^2 - 2 (x - c).(s - c) + |s - c|^2) / |x - s|: five harmonic
// channels (charges q, q (s - c) and q |s - c|^2, c the cell centre), V = |y|^2 F1 - 2 y.Fv + F2
// with y = x - c; moving the centre by e mixes the channels linearly
// (F1, Fv + e F1, F2 + 2 e.Fv + |e|^2 F1) before each translation. A leaf keeps the sum of its
// five channels in the biharmonic form G + |y|^2 H (G harmonic of degree p + 1, H of degree p:
// less than half the coefficients), which a point evaluates as two dot products.
//
// Interactions: a dual traversal of the octree with itself. A pair (target cell T, source cell
// S) is taken by M2L when (a + b) / d stays below a cap and the estimated truncation error
// stays below a multiple (_Slack) of the pair's share of the tolerance, tau |q|_S / sum |q|
// (the shares sum to tau at any point); a is the largest distance of S's sources from its centre, b the
// half diagonal of T (a target may lie anywhere in it), d the distance of the centres. The
// estimate bounds each term of bidegree (n, j) (source degree n, target degree j) by the
// source's n-th moment norm A_n = sqrt(sum_m |M_n^m|^2 (n - m)! (n + m)!) times
// C(n + j, n) b^j / d^(n + j + 1), exactly for n <= p, and extrapolates A_n = A_p a^(n - p)
// above. Pairs of leaves that fail are summed directly (the near list of the target leaf).
//
// A point is evaluated from the leaf cell that contains it: one local expansion and the direct
// sums of its near list. Points outside the cube are not served (Evaluate returns false).
// Building shares its walk and translations among the library's threads (the same tree for any
// count); evaluating only reads and may run from any number of threads.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

// Storage on cache-line boundaries: the near sums read two blocks of sources (two lines) a
// vector, which a line-crossing start would split.
template <class T>
struct ZelFMMCacheLineAllocator {
  using value_type = T;
  static constexpr std::size_t kAlign = 64;
  ZelFMMCacheLineAllocator() = default;
  template <class U>
  ZelFMMCacheLineAllocator(const ZelFMMCacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kAlign)));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(kAlign)); }
  template <class U>
  bool operator==(const ZelFMMCacheLineAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const ZelFMMCacheLineAllocator<U>&) const { return false; }
};

class ZelFMMLocalTree {
 public:
  using Complex = std::complex<double>;

  ZelFMMLocalTree() = default;
  ZelFMMLocalTree(const ZelFMMLocalTree&) = delete;
  ZelFMMLocalTree& operator=(const ZelFMMLocalTree&) = delete;

  // Builds over the n sources (copied and sorted into cell order) for the absolute tolerance
  // tau on V. nu must be 0 or 1; order <= 0 chooses the expansion order from the tolerance,
  // leafSize <= 0 the leaf size. False (and an empty tree) for another nu, n < 1, a tolerance
  // that is not positive, or coordinates or charges that are not finite.
  bool Build(const double* X, const double* Y, const double* Z, const double* Q, int n, int nu,
             double tolerance, int order = 0, int leafSize = 0);
  bool IsBuilt() const { return !_Nodes.empty(); }
  void Clear();

  // True and V(x) when x lies in the cube; false (value untouched) otherwise.
  bool Evaluate(double x, double y, double z, double& value) const;

  int GetOrder() const { return _P; }
  int GetNu() const { return _Nu; }
  int GetNodeCount() const { return static_cast<int>(_Nodes.size()); }
  int GetLeafCount() const;
  std::int64_t GetM2LCount() const { return _M2LCount; }
  // Mean number of sources summed directly per leaf (over the leaves, not weighted).
  double GetMeanNearSources() const;

  // The harmonic families for 0 <= m <= n <= N, entry n (n + 1) / 2 + m.
  static void Regular(int N, double x, double y, double z, Complex* R);
  static void Irregular(int N, double x, double y, double z, Complex* I);

 private:
  struct Node {
    double C[3];
    double H;  // half side
    double A;  // largest distance of the sources from C
    double AbsQ;
    int First, Count;
    int Child;  // first of 8 consecutive children, -1 for a leaf
    int Leaf;   // position among the leaves, -1 for an inner cell
  };
  // Two ints with no padding: a list of ranges is read as first, last, first, last...
  struct Range {
    int First, Last;
  };
  static_assert(sizeof(Range) == 2 * sizeof(int), "ranges are read as an int array");

  int Channels() const { return _Nu == 0 ? 1 : 5; }
  int Coefs() const { return (_P + 1) * (_P + 2) / 2; }
  // Doubles per leaf in _Local (see Finish), rounded up to whole cache lines: the local
  // coefficients of 1/r, or for r those of G (degree p + 1) then of H (degree p).
  std::size_t LocalStride() const {
    const int terms = _Nu == 0 ? Coefs() : Coefs() + (_P + 2) * (_P + 3) / 2;
    return (static_cast<std::size_t>(2 * terms) + 7) & ~std::size_t(7);
  }
  Complex* Multipole(int node) { return &_M[static_cast<std::size_t>(node) * Channels() * Coefs()]; }
  Complex* Local(int node) { return &_L[static_cast<std::size_t>(node) * Channels() * Coefs()]; }

  void BuildCells(const double* X, const double* Y, const double* Z, const double* Q, int n);
  void Upward();
  // What a part of the dual walk found: translated pairs (target, source), near ranges per
  // target leaf, pairs still to be split; each in the order of the walk.
  struct Walk {
    std::vector<std::pair<int, int>> Pairs;
    std::vector<std::pair<int, Range>> Near;
    std::vector<std::pair<int, int>> Split;
  };
  // One step of the walk for the pair (target cell, source cell).
  void Visit(int ti, int si, Walk& walk) const;
  void Interactions();
  // Applies the translations (target cell, source cell) to the local expansions, the target
  // cells shared among the library's threads.
  void Translate(const std::vector<std::pair<int, int>>& pairs);
  void Downward();
  void Finish();
  double PairError(const Node& t, const Node& s, int sIndex) const;
  // Mixes the nu = 1 channels for a centre moved by e (see the header comment) into out.
  void Recentre(const Complex* in, const double e[3], Complex* out) const;
  void M2M(const Complex* child, const double e[3], Complex* parent) const;
  void M2L(int sourceNode, const double D[3], Complex* target) const;
  void L2L(const Complex* parent, const double t[3], Complex* child) const;

  int _Nu = 0;
  int _P = 0;
  int _LeafSize = 0;
  double _Tolerance = 0.0;
  double _RelTol = 0.0;  // tau / sum |q|
  // Largest (a + b) / d of a translated pair.
  double _ThetaMax = 0.75;
  // The estimate bounds every term by its worst direction and adds the terms' magnitudes; on
  // random and clustered sources, with charges of one sign or of both, the measured errors
  // stay 15 to 1000 times below it: a pair is taken while the estimate stays below this many
  // times its share of the tolerance (at 30, smooth positive charges in tight clusters went
  // past the tolerance).
  double _Slack = 10.0;
  std::vector<Node> _Nodes;
  std::vector<double> _X, _Y, _Z, _Q;  // sources in cell order, freed after the build
  // The same in blocks of four (ZelFMMBlockListSumNear), on cache lines.
  std::vector<double, ZelFMMCacheLineAllocator<double>> _Blocks;
  std::vector<Complex> _M, _L;         // working coefficients, freed after the build
  std::vector<double> _MFullRe, _MFullIm;  // multipoles of every order -n..n, for M2L
  std::vector<double> _Moments;        // A_n of every cell, n = 0..p
  // Leaves' local coefficients, orders m > 0 doubled (see Finish), LocalStride() per leaf.
  std::vector<double, ZelFMMCacheLineAllocator<double>> _Local;
  std::vector<int> _NearBegin;             // per leaf, into _Near
  std::vector<Range> _Near;  // in sources while building, in blocks of four once built
  std::int64_t _M2LCount = 0;
};
