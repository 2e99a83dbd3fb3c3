// Fast multipole evaluation with local expansions over an adaptive octree.
#include "ZelFMMLocalTree.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

#include "ZelFMMDirectSum.h"
#include "ZelHardware.h"
#include "ZelThreadSettings.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEL_FMM_LOCAL_AVX2 1
#include <immintrin.h>
#endif

namespace {

using Complex = ZelFMMLocalTree::Complex;

constexpr int kMaxOrder = 20;
constexpr int kMaxCoefs = (kMaxOrder + 1) * (kMaxOrder + 2) / 2;
// The harmonic part of r's far field has one degree more.
constexpr int kMaxCoefs1 = (kMaxOrder + 2) * (kMaxOrder + 3) / 2;
constexpr int kMaxCoefs2 = (2 * kMaxOrder + 1) * (2 * kMaxOrder + 2) / 2;
// Cells are not split below this fraction of the root's half side (coincident sources).
constexpr double kMinHalfSide = 1.0 / (1 << 21);

inline int Idx(int n, int m) {
  return n * (n + 1) / 2 + m;
}

// Entry (n, m) of a family stored for m >= 0, any m in -n..n.
inline Complex Full(const Complex* a, int n, int m) {
  if (m >= 0) return a[Idx(n, m)];
  const Complex v = std::conj(a[Idx(n, -m)]);
  return (m & 1) ? -v : v;
}

double Factorial(int n) {
  double f = 1.0;
  for (int i = 2; i <= n; ++i) f *= i;
  return f;
}

}  // namespace

namespace {

// Reciprocals of the regular recurrence's divisors: 1 / (2m) and 1 / ((l + m)(l - m)).
struct RegularTables {
  static constexpr int kInverse = 512;
  double Diag[2 * kMaxOrder + 2];
  double Step[kMaxCoefs2];
  double Inverse[kInverse];  // 1 / k (entry 0 unused)
  RegularTables() {
    Inverse[0] = 0.0;
    for (int k = 1; k < kInverse; ++k) Inverse[k] = 1.0 / k;
    for (int m = 1; m <= 2 * kMaxOrder + 1; ++m) Diag[m] = 1.0 / (2.0 * m);
    Diag[0] = 1.0;
    for (int l = 0; l <= 2 * kMaxOrder; ++l)
      for (int m = 0; m <= l; ++m) Step[Idx(l, m)] = l > m ? 1.0 / double((l + m) * (l - m)) : 0.0;
  }
};

const RegularTables& Tables() {
  static const RegularTables tables;
  return tables;
}

}  // namespace

void ZelFMMLocalTree::Regular(int N, double x, double y, double z, Complex* R) {
  const RegularTables& t = Tables();
  const double r2 = x * x + y * y + z * z;
  // Real arithmetic throughout: (re, im) of R_m^m, then the column m by the three-term
  // recurrence.
  double dr = 1.0, di = 0.0;
  for (int m = 0; m <= N; ++m) {
    if (m > 0) {
      // diag *= -(x + i y) / (2m)
      const double f = -t.Diag[m];
      const double nr = f * (dr * x - di * y), ni = f * (dr * y + di * x);
      dr = nr;
      di = ni;
    }
    R[Idx(m, m)] = Complex(dr, di);
    if (m + 1 > N) break;
    double pr2 = dr, pi2 = di, pr = z * dr, pi = z * di;
    R[Idx(m + 1, m)] = Complex(pr, pi);
    for (int l = m + 2; l <= N; ++l) {
      const double a = (2.0 * l - 1.0) * z, s = t.Step[Idx(l, m)];
      const double cr = (a * pr - r2 * pr2) * s, ci = (a * pi - r2 * pi2) * s;
      R[Idx(l, m)] = Complex(cr, ci);
      pr2 = pr;
      pi2 = pi;
      pr = cr;
      pi = ci;
    }
  }
}

void ZelFMMLocalTree::Irregular(int N, double x, double y, double z, Complex* I) {
  const double r2 = x * x + y * y + z * z;
  const double inv2 = 1.0 / r2;
  const Complex w(x, y);
  Complex diag(1.0 / std::sqrt(r2), 0.0);
  for (int m = 0; m <= N; ++m) {
    if (m > 0) diag *= -(2.0 * m - 1.0) * w * inv2;
    I[Idx(m, m)] = diag;
    if (m + 1 > N) break;
    Complex prev2 = diag, prev = (2.0 * m + 1.0) * z * diag * inv2;
    I[Idx(m + 1, m)] = prev;
    for (int l = m + 2; l <= N; ++l) {
      const Complex cur =
          ((2.0 * l - 1.0) * z * prev - double((l - 1) * (l - 1) - m * m) * prev2) * inv2;
      I[Idx(l, m)] = cur;
      prev2 = prev;
      prev = cur;
    }
  }
}

void ZelFMMLocalTree::Clear() {
  _Nodes.clear();
  _X.clear();
  _Y.clear();
  _Z.clear();
  _Q.clear();
  _Blocks.clear();
  _M.clear();
  _L.clear();
  _MFullRe.clear();
  _MFullIm.clear();
  _Moments.clear();
  _Local.clear();
  _NearBegin.clear();
  _Near.clear();
  _M2LCount = 0;
}

int ZelFMMLocalTree::GetLeafCount() const {
  return _NearBegin.empty() ? 0 : static_cast<int>(_NearBegin.size()) - 1;
}

double ZelFMMLocalTree::GetMeanNearSources() const {
  const int leaves = GetLeafCount();
  if (leaves == 0) return 0.0;
  double total = 0.0;
  for (const Range& r : _Near) total += kZelFMMBlock * (r.Last - r.First);
  return total / leaves;
}

bool ZelFMMLocalTree::Build(const double* X, const double* Y, const double* Z, const double* Q,
                            int n, int nu, double tolerance, int order, int leafSize) {
  Clear();
  if ((nu != 0 && nu != 1) || n < 1 || !X || !Y || !Z || !Q) return false;
  if (!(tolerance > 0.0) || !std::isfinite(tolerance)) return false;
  double sumAbs = 0.0;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(X[i]) || !std::isfinite(Y[i]) || !std::isfinite(Z[i]) ||
        !std::isfinite(Q[i]))
      return false;
    sumAbs += std::fabs(Q[i]);
  }
  _Nu = nu;
  _Tolerance = tolerance;
  _LeafSize = leafSize;
  BuildCells(X, Y, Z, Q, n);
  const double side = 2.0 * _Nodes[0].H;
  _RelTol = sumAbs > 0.0 ? tolerance / sumAbs : 1e300;
  if (order <= 0) {
    // The dimensionless tolerance: the error of a unit charge seen over the cube is of order
    // 1 / side (nu = 0) or side (nu = 1).
    const double rel = nu == 0 ? _RelTol * side : _RelTol / side;
    // Three more degrees for 1/r: each degree lets more pairs meet the estimate, and the near
    // lists shrink more than the translations grow (at 10^5 sources and 1e-6, orders 9, 11 and
    // 13: 3600, 2300 and 1750 near sources per leaf, build 2.3, 2.8 and 3.9 s); the five
    // channels of r make each degree dearer, and its near sums are shorter already.
    order = static_cast<int>(std::ceil(-std::log10(std::max(rel, 1e-16)))) + (nu == 0 ? 5 : 2);
  }
  _P = std::min(kMaxOrder, std::max(4, order));
  const std::size_t size = _Nodes.size() * Channels() * Coefs();
  _M.assign(size, Complex(0.0, 0.0));
  _L.assign(size, Complex(0.0, 0.0));
  Upward();
  Interactions();
  Downward();
  Finish();
  return true;
}

void ZelFMMLocalTree::BuildCells(const double* X, const double* Y, const double* Z,
                                 const double* Q, int n) {
  double lo[3] = {X[0], Y[0], Z[0]}, hi[3] = {X[0], Y[0], Z[0]};
  for (int i = 1; i < n; ++i) {
    const double p[3] = {X[i], Y[i], Z[i]};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  Node root{};
  double H = 0.0;
  for (int a = 0; a < 3; ++a) {
    root.C[a] = 0.5 * (lo[a] + hi[a]);
    H = std::max(H, 0.5 * (hi[a] - lo[a]));
  }
  // A little wider than the sources, so that targets on their bounding box are served.
  double scale = std::max({std::fabs(root.C[0]), std::fabs(root.C[1]), std::fabs(root.C[2]), H});
  if (scale == 0.0) scale = 1.0;
  root.H = H * (1.0 + 1e-3) + 1e-12 * scale;
  root.First = 0;
  root.Count = n;
  root.Child = -1;
  root.Leaf = -1;
  // Small leaves keep the near lists short (the evaluation's cost), many leaves make many
  // translations (the build's cost, a few hundred per cell). For 1/r the leaves stay small
  // up to a few million sources (at 10^6, leaves of 64 evaluate about four times faster than
  // leaves of 500 for ten times the build); the five channels of r make each translation about
  // three times dearer, so its leaves grow with n past 10^5 and the leaves stay near 2000 to
  // 8000.
  const int leafSize =
      _LeafSize > 0 ? _LeafSize : std::max(64, _Nu == 0 ? n / 16000 : n / 2000);
  const double minH = root.H * kMinHalfSide;
  _Nodes.clear();
  _Nodes.push_back(root);
  std::vector<int> perm(n), buffer(n);
  for (int i = 0; i < n; ++i) perm[i] = i;
  for (std::size_t k = 0; k < _Nodes.size(); ++k) {
    Node node = _Nodes[k];
    if (node.Count <= leafSize || node.H < minH) continue;
    int counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    auto octant = [&](int i) {
      return (X[i] >= node.C[0] ? 1 : 0) | (Y[i] >= node.C[1] ? 2 : 0) |
             (Z[i] >= node.C[2] ? 4 : 0);
    };
    for (int j = node.First; j < node.First + node.Count; ++j) ++counts[octant(perm[j])];
    int start[8];
    start[0] = node.First;
    for (int o = 1; o < 8; ++o) start[o] = start[o - 1] + counts[o - 1];
    int fill[8];
    std::copy(start, start + 8, fill);
    for (int j = node.First; j < node.First + node.Count; ++j) {
      const int i = perm[j];
      buffer[fill[octant(i)]++] = i;
    }
    std::copy(buffer.begin() + node.First, buffer.begin() + node.First + node.Count,
              perm.begin() + node.First);
    const int first = static_cast<int>(_Nodes.size());
    _Nodes[k].Child = first;
    const double h = 0.5 * node.H;
    for (int o = 0; o < 8; ++o) {
      Node c{};
      c.C[0] = node.C[0] + ((o & 1) ? h : -h);
      c.C[1] = node.C[1] + ((o & 2) ? h : -h);
      c.C[2] = node.C[2] + ((o & 4) ? h : -h);
      c.H = h;
      c.First = start[o];
      c.Count = counts[o];
      c.Child = -1;
      c.Leaf = -1;
      _Nodes.push_back(c);
    }
  }
  // Sources in cell order, each leaf padded to a multiple of four with sources of charge 0 at
  // its first source (the near sums then run four pairs at a time without remainders); the
  // cells' ranges follow, inner cells spanning their children.
  std::vector<int> leafOrder;
  for (int k = 0; k < static_cast<int>(_Nodes.size()); ++k)
    if (_Nodes[k].Child < 0) leafOrder.push_back(k);
  std::sort(leafOrder.begin(), leafOrder.end(),
            [&](int u, int v) { return _Nodes[u].First < _Nodes[v].First; });
  _X.clear();
  _Y.clear();
  _Z.clear();
  _Q.clear();
  _X.reserve(n + 3 * leafOrder.size());
  for (int k : leafOrder) {
    Node& leaf = _Nodes[k];
    const int first = static_cast<int>(_X.size());
    for (int j = leaf.First; j < leaf.First + leaf.Count; ++j) {
      _X.push_back(X[perm[j]]);
      _Y.push_back(Y[perm[j]]);
      _Z.push_back(Z[perm[j]]);
      _Q.push_back(Q[perm[j]]);
    }
    if (leaf.Count > 0)
      while ((_X.size() - first) % kZelFMMBlock != 0) {
        _X.push_back(_X[first]);
        _Y.push_back(_Y[first]);
        _Z.push_back(_Z[first]);
        _Q.push_back(0.0);
      }
    leaf.First = first;
    leaf.Count = static_cast<int>(_X.size()) - first;
  }
  // Children come after their parent: a reverse pass sees every child first.
  for (int k = static_cast<int>(_Nodes.size()) - 1; k >= 0; --k) {
    Node& node = _Nodes[k];
    if (node.Child < 0) continue;
    int lo = -1, hi = -1;
    for (int o = 0; o < 8; ++o) {
      const Node& c = _Nodes[node.Child + o];
      if (c.Count == 0) continue;
      if (lo < 0 || c.First < lo) lo = c.First;
      hi = std::max(hi, c.First + c.Count);
    }
    node.First = lo < 0 ? 0 : lo;
    node.Count = lo < 0 ? 0 : hi - lo;
  }
  int leaves = 0;
  for (Node& node : _Nodes) {
    if (node.Child < 0) node.Leaf = leaves++;
    double a2 = 0.0, abs = 0.0;
    for (int j = node.First; j < node.First + node.Count; ++j) {
      const double dx = _X[j] - node.C[0], dy = _Y[j] - node.C[1], dz = _Z[j] - node.C[2];
      a2 = std::max(a2, dx * dx + dy * dy + dz * dz);
      abs += std::fabs(_Q[j]);
    }
    node.A = std::sqrt(a2);
    node.AbsQ = abs;
  }
}

void ZelFMMLocalTree::Recentre(const Complex* in, const double e[3], Complex* out) const {
  const int nc = Coefs();
  const double e2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
  for (int i = 0; i < nc; ++i) {
    const Complex f1 = in[i];
    Complex f2 = in[4 * nc + i] + e2 * f1;
    for (int a = 0; a < 3; ++a) {
      const Complex fv = in[(1 + a) * nc + i];
      out[(1 + a) * nc + i] = fv + e[a] * f1;
      f2 += 2.0 * e[a] * fv;
    }
    out[i] = f1;
    out[4 * nc + i] = f2;
  }
}

void ZelFMMLocalTree::M2M(const Complex* child, const double e[3], Complex* parent) const {
  const int P = _P, nc = Coefs(), C = Channels();
  Complex R[kMaxCoefs];
  Regular(P, e[0], e[1], e[2], R);
  std::vector<Complex> mixed;
  if (C > 1) {
    mixed.resize(static_cast<std::size_t>(C) * nc);
    Recentre(child, e, mixed.data());
    child = mixed.data();
  }
  // One pass over the terms serves every channel.
  for (int l = 0; l <= P; ++l)
    for (int m = 0; m <= l; ++m) {
      Complex acc[5];
      for (int j = 0; j <= l; ++j) {
        const int nl = l - j;
        const int kLo = std::max(-j, m - nl), kHi = std::min(j, m + nl);
        for (int k = kLo; k <= kHi; ++k) {
          // conj(R_j^k): for k < 0 it is (-1)^k R_j^|k|.
          Complex r = k >= 0 ? std::conj(R[Idx(j, k)]) : R[Idx(j, -k)];
          if (k < 0 && (k & 1)) r = -r;
          for (int c = 0; c < C; ++c) acc[c] += r * Full(child + c * nc, nl, m - k);
        }
      }
      for (int c = 0; c < C; ++c) parent[c * nc + Idx(l, m)] += acc[c];
    }
}

namespace {

// Widths of the split tables of the M2L contraction.
constexpr int kPadOrders = 4;

// The M2L sum L_j^k = (-1)^j sum_(n, |m| <= n) M_n^m I_(j+n)^(m+k) folded over the sign of m:
// the multipoles of the channels have real weights, so M_n^(-m) = (-1)^m conj(M_n^m) and, with
// M_n^m = a + i b, the orders m and -m together give
//   a (I^(k+m) + (-1)^m I^(k-m)) + i b (I^(k+m) - (-1)^m I^(k-m)),
// half the products of the sum over every order (M_n^0 is real: its term is a I^k).
// For one degree l = j + n the folded rows S+ and S- (m = 0..P, k = 0..KS - 1) are built from
// the irregular row of l, then every (n, j) with n + j = l and every channel reads them.
// Layout: I row l at l * W + 2P + m (zero outside |m| <= l); S rows m at m * KS + k; M_c row n
// at c * MS + n * WM + P + m (m >= 0 read); acc at (c * (P + 1) + j) * KS + k.
struct FoldedRows {
  static constexpr int kSize = (kMaxOrder + 1) * (kMaxOrder + 1 + kPadOrders);
  double PRe[kSize], PIm[kSize], MRe[kSize], MIm[kSize];
};

// Row m is read for k <= j = l - n <= l - m only: up to that bound rounded up to a block of four.
inline int FoldedEnd(int P, int l, int m) {
  return (std::min(P, l - m) + 4) & ~3;
}

void FoldRows(int P, int l, const double* Ire, const double* Iim, int W, int KS, FoldedRows& s) {
  const double* ir = Ire + l * W + 2 * P;
  const double* ii = Iim + l * W + 2 * P;
  for (int k = 0, e = FoldedEnd(P, l, 0); k < e; ++k) {
    s.PRe[k] = ir[k];
    s.PIm[k] = ii[k];
  }
  for (int m = 1; m <= std::min(l, P); ++m) {
    const double sm = (m & 1) ? -1.0 : 1.0;
    const int o = m * KS;
    for (int k = 0, e = FoldedEnd(P, l, m); k < e; ++k) {
      const double ur = ir[k + m], ui = ii[k + m], vr = sm * ir[k - m], vi = sm * ii[k - m];
      s.PRe[o + k] = ur + vr;
      s.PIm[o + k] = ui + vi;
      s.MRe[o + k] = ur - vr;
      s.MIm[o + k] = ui - vi;
    }
  }
}

void ContractScalar(int P, int C, const double* Ire, const double* Iim, int W, const double* Mre,
                    const double* Mim, int MS, int WM, double* accRe, double* accIm, int KS) {
  thread_local FoldedRows s;
  for (int l = 0; l <= 2 * P; ++l) {
    FoldRows(P, l, Ire, Iim, W, KS, s);
    for (int n = std::max(0, l - P); n <= std::min(P, l); ++n) {
      const int j = l - n;
      for (int c = 0; c < C; ++c) {
        const double* mr = Mre + c * MS + n * WM + P;
        const double* mi = Mim + c * MS + n * WM + P;
        double* ar = accRe + (c * (P + 1) + j) * KS;
        double* ai = accIm + (c * (P + 1) + j) * KS;
        for (int k = 0; k <= j; ++k) {
          ar[k] += mr[0] * s.PRe[k];
          ai[k] += mr[0] * s.PIm[k];
        }
        for (int m = 1; m <= n; ++m) {
          const double a = mr[m], b = mi[m];
          const double* pr = s.PRe + m * KS;
          const double* pi = s.PIm + m * KS;
          const double* qr = s.MRe + m * KS;
          const double* qi = s.MIm + m * KS;
          for (int k = 0; k <= j; ++k) {
            ar[k] += a * pr[k] - b * qi[k];
            ai[k] += a * pi[k] + b * qr[k];
          }
        }
      }
    }
  }
}

#ifdef ZEL_FMM_LOCAL_AVX2
// The terms of degree l for CH channels at once: each folded row is loaded once for all of them.
template <int CH>
__attribute__((target("avx2,fma"))) inline void ContractDegreeChannels(
    int P, int l, const FoldedRows& s, const double* Mre, const double* Mim, int MS, int WM,
    double* accRe, double* accIm, int KS) {
  for (int n = std::max(0, l - P); n <= std::min(P, l); ++n) {
    const int j = l - n;
    const double* mr = Mre + n * WM + P;
    const double* mi = Mim + n * WM + P;
    for (int kb = 0; kb <= j; kb += 4) {
      __m256d r[CH], i[CH];
      const __m256d p0r = _mm256_loadu_pd(s.PRe + kb), p0i = _mm256_loadu_pd(s.PIm + kb);
      for (int c = 0; c < CH; ++c) {
        const __m256d a0 = _mm256_set1_pd(mr[c * MS]);
        const int o = (c * (P + 1) + j) * KS + kb;
        r[c] = _mm256_fmadd_pd(a0, p0r, _mm256_loadu_pd(accRe + o));
        i[c] = _mm256_fmadd_pd(a0, p0i, _mm256_loadu_pd(accIm + o));
      }
      for (int m = 1; m <= n; ++m) {
        const int o = m * KS + kb;
        const __m256d pr = _mm256_loadu_pd(s.PRe + o), pi = _mm256_loadu_pd(s.PIm + o);
        const __m256d qr = _mm256_loadu_pd(s.MRe + o), qi = _mm256_loadu_pd(s.MIm + o);
        for (int c = 0; c < CH; ++c) {
          const __m256d a = _mm256_set1_pd(mr[c * MS + m]), b = _mm256_set1_pd(mi[c * MS + m]);
          r[c] = _mm256_fnmadd_pd(b, qi, _mm256_fmadd_pd(a, pr, r[c]));
          i[c] = _mm256_fmadd_pd(b, qr, _mm256_fmadd_pd(a, pi, i[c]));
        }
      }
      for (int c = 0; c < CH; ++c) {
        const int o = (c * (P + 1) + j) * KS + kb;
        _mm256_storeu_pd(accRe + o, r[c]);
        _mm256_storeu_pd(accIm + o, i[c]);
      }
    }
  }
}

// Four k at a time (a few k beyond j are computed and discarded; KS leaves room for them), the
// accumulators of one block held over the orders m, two chains per part.
__attribute__((target("avx2,fma"))) void ContractAvx2(int P, int C, const double* Ire,
                                                      const double* Iim, int W, const double* Mre,
                                                      const double* Mim, int MS, int WM,
                                                      double* accRe, double* accIm, int KS) {
  thread_local FoldedRows s;
  for (int l = 0; l <= 2 * P; ++l) {
    {
      // The folded rows of l (FoldRows four k at a time).
      const double* ir = Ire + l * W + 2 * P;
      const double* ii = Iim + l * W + 2 * P;
      for (int k = 0, e = FoldedEnd(P, l, 0); k < e; k += 4) {
        _mm256_storeu_pd(s.PRe + k, _mm256_loadu_pd(ir + k));
        _mm256_storeu_pd(s.PIm + k, _mm256_loadu_pd(ii + k));
      }
      for (int m = 1; m <= std::min(l, P); ++m) {
        const __m256d sm = _mm256_set1_pd((m & 1) ? -1.0 : 1.0);
        const int o = m * KS;
        for (int k = 0, e = FoldedEnd(P, l, m); k < e; k += 4) {
          const __m256d ur = _mm256_loadu_pd(ir + k + m), ui = _mm256_loadu_pd(ii + k + m);
          const __m256d vr = _mm256_mul_pd(sm, _mm256_loadu_pd(ir + k - m));
          const __m256d vi = _mm256_mul_pd(sm, _mm256_loadu_pd(ii + k - m));
          _mm256_storeu_pd(s.PRe + o + k, _mm256_add_pd(ur, vr));
          _mm256_storeu_pd(s.PIm + o + k, _mm256_add_pd(ui, vi));
          _mm256_storeu_pd(s.MRe + o + k, _mm256_sub_pd(ur, vr));
          _mm256_storeu_pd(s.MIm + o + k, _mm256_sub_pd(ui, vi));
        }
      }
    }
    if (C == 5) {
      ContractDegreeChannels<5>(P, l, s, Mre, Mim, MS, WM, accRe, accIm, KS);
      continue;
    }
    for (int n = std::max(0, l - P); n <= std::min(P, l); ++n) {
      const int j = l - n;
      for (int c = 0; c < C; ++c) {
        const double* mr = Mre + c * MS + n * WM + P;
        const double* mi = Mim + c * MS + n * WM + P;
        double* ar = accRe + (c * (P + 1) + j) * KS;
        double* ai = accIm + (c * (P + 1) + j) * KS;
        const __m256d a0 = _mm256_set1_pd(mr[0]);
        int kb = 0;
        // Two blocks of four k at a time share the orders' broadcasts.
        for (; kb + 4 <= j; kb += 8) {
          __m256d r1 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(s.PRe + kb), _mm256_loadu_pd(ar + kb));
          __m256d i1 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(s.PIm + kb), _mm256_loadu_pd(ai + kb));
          __m256d r3 =
              _mm256_fmadd_pd(a0, _mm256_loadu_pd(s.PRe + kb + 4), _mm256_loadu_pd(ar + kb + 4));
          __m256d i3 =
              _mm256_fmadd_pd(a0, _mm256_loadu_pd(s.PIm + kb + 4), _mm256_loadu_pd(ai + kb + 4));
          for (int m = 1; m <= n; ++m) {
            const __m256d a = _mm256_set1_pd(mr[m]), b = _mm256_set1_pd(mi[m]);
            const int o = m * KS + kb;
            r1 = _mm256_fnmadd_pd(b, _mm256_loadu_pd(s.MIm + o),
                                  _mm256_fmadd_pd(a, _mm256_loadu_pd(s.PRe + o), r1));
            i1 = _mm256_fmadd_pd(b, _mm256_loadu_pd(s.MRe + o),
                                 _mm256_fmadd_pd(a, _mm256_loadu_pd(s.PIm + o), i1));
            r3 = _mm256_fnmadd_pd(b, _mm256_loadu_pd(s.MIm + o + 4),
                                  _mm256_fmadd_pd(a, _mm256_loadu_pd(s.PRe + o + 4), r3));
            i3 = _mm256_fmadd_pd(b, _mm256_loadu_pd(s.MRe + o + 4),
                                 _mm256_fmadd_pd(a, _mm256_loadu_pd(s.PIm + o + 4), i3));
          }
          _mm256_storeu_pd(ar + kb, r1);
          _mm256_storeu_pd(ai + kb, i1);
          _mm256_storeu_pd(ar + kb + 4, r3);
          _mm256_storeu_pd(ai + kb + 4, i3);
        }
        for (; kb <= j; kb += 4) {
          __m256d r1 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(s.PRe + kb), _mm256_loadu_pd(ar + kb));
          __m256d i1 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(s.PIm + kb), _mm256_loadu_pd(ai + kb));
          __m256d r2 = _mm256_setzero_pd(), i2 = _mm256_setzero_pd();
          for (int m = 1; m <= n; ++m) {
            const __m256d a = _mm256_set1_pd(mr[m]), b = _mm256_set1_pd(mi[m]);
            const int o = m * KS + kb;
            r1 = _mm256_fmadd_pd(a, _mm256_loadu_pd(s.PRe + o), r1);
            r2 = _mm256_fnmadd_pd(b, _mm256_loadu_pd(s.MIm + o), r2);
            i1 = _mm256_fmadd_pd(a, _mm256_loadu_pd(s.PIm + o), i1);
            i2 = _mm256_fmadd_pd(b, _mm256_loadu_pd(s.MRe + o), i2);
          }
          _mm256_storeu_pd(ar + kb, _mm256_add_pd(r1, r2));
          _mm256_storeu_pd(ai + kb, _mm256_add_pd(i1, i2));
        }
      }
    }
  }
}

bool HasAvx2Fma() { return ZelCpuHasAvx2Fma(); }

// The local sum of a leaf's family (see Finish): the dot product of its 2 nc terms with the
// regular harmonics (real and imaginary parts interleaved).
__attribute__((target("avx2,fma"))) double LocalDotAvx2(const double* L, const double* R, int nc) {
  __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
  const int n2 = 2 * nc;
  int k = 0;
  for (; k + 8 <= n2; k += 8) {
    a0 = _mm256_fmadd_pd(_mm256_loadu_pd(L + k), _mm256_loadu_pd(R + k), a0);
    a1 = _mm256_fmadd_pd(_mm256_loadu_pd(L + k + 4), _mm256_loadu_pd(R + k + 4), a1);
  }
  for (; k + 4 <= n2; k += 4)
    a0 = _mm256_fmadd_pd(_mm256_loadu_pd(L + k), _mm256_loadu_pd(R + k), a0);
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(a0, a1));
  double f = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; k < n2; ++k) f += L[k] * R[k];
  return f;
}
#endif

// The same one pair of terms at a time, two accumulators.
double LocalDotScalar(const double* L, const double* R, int nc) {
  double f0 = 0.0, f1 = 0.0;
  for (int i = 0; i < nc; ++i) {
    f0 += L[2 * i] * R[2 * i];
    f1 += L[2 * i + 1] * R[2 * i + 1];
  }
  return f0 + f1;
}

double LocalDot(const double* L, const double* R, int nc) {
#ifdef ZEL_FMM_LOCAL_AVX2
  if (HasAvx2Fma()) return LocalDotAvx2(L, R, nc);
#endif
  return LocalDotScalar(L, R, nc);
}

}  // namespace

namespace {

// The irregular family of D for degrees 0..N, every order -l..l, real and imaginary parts in
// separate tables: entry (l, m) at l * W + N + m (the caller zeroes the rest of each row).
void IrregularSplit(int N, const double D[3], double* re, double* im, int W) {
  const double x = D[0], y = D[1], z = D[2];
  const double inv2 = 1.0 / (x * x + y * y + z * z);
  double dr = std::sqrt(inv2), di = 0.0;
  for (int m = 0; m <= N; ++m) {
    if (m > 0) {
      // diag *= -(2m - 1) (x + i y) / r^2
      const double f = -(2.0 * m - 1.0) * inv2;
      const double nr = f * (dr * x - di * y), ni = f * (dr * y + di * x);
      dr = nr;
      di = ni;
    }
    // Orders m and -m ((-1)^m times the conjugate).
    const double sm = (m & 1) ? -1.0 : 1.0;
    double pr2 = dr, pi2 = di;
    re[m * W + N + m] = dr;
    im[m * W + N + m] = di;
    re[m * W + N - m] = sm * dr;
    im[m * W + N - m] = -sm * di;
    if (m + 1 > N) continue;
    double pr = (2.0 * m + 1.0) * z * dr * inv2, pi = (2.0 * m + 1.0) * z * di * inv2;
    for (int l = m + 1; l <= N; ++l) {
      if (l > m + 1) {
        const double a = (2.0 * l - 1.0) * z, b = double((l - 1) * (l - 1) - m * m);
        const double cr = (a * pr - b * pr2) * inv2, ci = (a * pi - b * pi2) * inv2;
        pr2 = pr;
        pi2 = pi;
        pr = cr;
        pi = ci;
      }
      re[l * W + N + m] = pr;
      im[l * W + N + m] = pi;
      re[l * W + N - m] = sm * pr;
      im[l * W + N - m] = -sm * pi;
    }
  }
}

}  // namespace

void ZelFMMLocalTree::M2L(int sourceNode, const double D[3], Complex* target) const {
  const int P = _P, nc = Coefs(), C = Channels();
  const int P2 = 2 * P;
  // Orders -2P..2P of the irregular family and room for the 4-wide blocks of k.
  const int W = 2 * P2 + 1 + kPadOrders;
  constexpr int kIrSize = (2 * kMaxOrder + 1) * (4 * kMaxOrder + 1 + kPadOrders);
  double Ire[kIrSize], Iim[kIrSize];
  std::fill(Ire, Ire + (P2 + 1) * W, 0.0);
  std::fill(Iim, Iim + (P2 + 1) * W, 0.0);
  IrregularSplit(P2, D, Ire, Iim, W);
  const int WM = 2 * P + 1;
  const int MS = (P + 1) * WM;
  const double* Mre = &_MFullRe[static_cast<std::size_t>(sourceNode) * C * MS];
  const double* Mim = &_MFullIm[static_cast<std::size_t>(sourceNode) * C * MS];
  const int KS = P + 1 + kPadOrders;
  constexpr int kAccSize = 5 * (kMaxOrder + 1) * (kMaxOrder + 1 + kPadOrders);
  double accRe[kAccSize], accIm[kAccSize];
  std::fill(accRe, accRe + C * (P + 1) * KS, 0.0);
  std::fill(accIm, accIm + C * (P + 1) * KS, 0.0);
#ifdef ZEL_FMM_LOCAL_AVX2
  if (HasAvx2Fma())
    ContractAvx2(P, C, Ire, Iim, W, Mre, Mim, MS, WM, accRe, accIm, KS);
  else
#endif
    ContractScalar(P, C, Ire, Iim, W, Mre, Mim, MS, WM, accRe, accIm, KS);
  // Scratch of this thread (std::complex arrays on the stack would be zeroed on every call).
  thread_local std::vector<Complex> scratch(10 * kMaxCoefs);
  Complex* out = C > 1 ? scratch.data() : target;
  if (C > 1) std::fill(out, out + C * nc, Complex(0.0, 0.0));
  for (int c = 0; c < C; ++c)
    for (int j = 0; j <= P; ++j) {
      const double sign = (j & 1) ? -1.0 : 1.0;
      const double* ar = accRe + (c * (P + 1) + j) * KS;
      const double* ai = accIm + (c * (P + 1) + j) * KS;
      for (int k = 0; k <= j; ++k) out[c * nc + Idx(j, k)] += sign * Complex(ar[k], ai[k]);
    }
  if (C > 1) {
    // The translation is linear: mixing the channels of its results for the shift
    // e = c_S - c_T equals translating the mixed multipoles.
    const double e[3] = {-D[0], -D[1], -D[2]};
    Complex* mixed = out + 5 * kMaxCoefs;
    Recentre(out, e, mixed);
    for (int i = 0; i < C * nc; ++i) target[i] += mixed[i];
  }
}

void ZelFMMLocalTree::L2L(const Complex* parent, const double t[3], Complex* child) const {
  const int P = _P, nc = Coefs(), C = Channels();
  Complex R[kMaxCoefs];
  Regular(P, t[0], t[1], t[2], R);
  std::vector<Complex> mixed;
  if (C > 1) {
    const double e[3] = {-t[0], -t[1], -t[2]};
    mixed.resize(static_cast<std::size_t>(C) * nc);
    Recentre(parent, e, mixed.data());
    parent = mixed.data();
  }
  // One pass over the terms serves every channel.
  for (int i = 0; i <= P; ++i)
    for (int h = 0; h <= i; ++h) {
      Complex acc[5];
      for (int j = i; j <= P; ++j) {
        const int nr = j - i;
        const int kLo = std::max(-j, h - nr), kHi = std::min(j, h + nr);
        for (int k = kLo; k <= kHi; ++k) {
          // conj(R_nr^(k-h)): for a negative order it is (-1)^order R_nr^|order|.
          const int o = k - h;
          Complex r = o >= 0 ? std::conj(R[Idx(nr, o)]) : R[Idx(nr, -o)];
          if (o < 0 && (o & 1)) r = -r;
          for (int c = 0; c < C; ++c) acc[c] += Full(parent + c * nc, j, k) * r;
        }
      }
      for (int c = 0; c < C; ++c) child[c * nc + Idx(i, h)] += acc[c];
    }
}

void ZelFMMLocalTree::Upward() {
  const int P = _P, nc = Coefs(), C = Channels();
  const int count = static_cast<int>(_Nodes.size());
  Complex R[kMaxCoefs];
  for (int k = count - 1; k >= 0; --k) {
    const Node& node = _Nodes[k];
    if (node.Count == 0) continue;
    Complex* M = Multipole(k);
    if (node.Child < 0) {
      for (int j = node.First; j < node.First + node.Count; ++j) {
        const double v[3] = {_X[j] - node.C[0], _Y[j] - node.C[1], _Z[j] - node.C[2]};
        Regular(P, v[0], v[1], v[2], R);
        const double q = _Q[j];
        const double w[5] = {q, q * v[0], q * v[1], q * v[2],
                             q * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2])};
        for (int c = 0; c < C; ++c)
          for (int i = 0; i < nc; ++i) M[c * nc + i] += w[c] * std::conj(R[i]);
      }
    } else {
      for (int o = 0; o < 8; ++o) {
        const Node& child = _Nodes[node.Child + o];
        if (child.Count == 0) continue;
        const double e[3] = {child.C[0] - node.C[0], child.C[1] - node.C[1],
                             child.C[2] - node.C[2]};
        M2M(Multipole(node.Child + o), e, M);
      }
    }
  }
  // Every order of the multipoles, real and imaginary parts apart, for the translations.
  const int WM = 2 * P + 1, MS = (P + 1) * WM;
  _MFullRe.assign(static_cast<std::size_t>(count) * C * MS, 0.0);
  _MFullIm.assign(static_cast<std::size_t>(count) * C * MS, 0.0);
  for (int k = 0; k < count; ++k) {
    if (_Nodes[k].Count == 0) continue;
    const Complex* M = Multipole(k);
    double* re = &_MFullRe[static_cast<std::size_t>(k) * C * MS];
    double* im = &_MFullIm[static_cast<std::size_t>(k) * C * MS];
    for (int c = 0; c < C; ++c)
      for (int n = 0; n <= P; ++n)
        for (int m = -n; m <= n; ++m) {
          const Complex v = Full(M + c * nc, n, m);
          re[c * MS + n * WM + m + P] = v.real();
          im[c * MS + n * WM + m + P] = v.imag();
        }
  }
  // Moment norms of the first channel.
  _Moments.assign(static_cast<std::size_t>(count) * (P + 1), 0.0);
  std::vector<double> fact(2 * P + 1);
  for (int i = 0; i <= 2 * P; ++i) fact[i] = Factorial(i);
  for (int k = 0; k < count; ++k) {
    const Complex* M = Multipole(k);
    for (int n = 0; n <= P; ++n) {
      double s = std::norm(M[Idx(n, 0)]) * fact[n] * fact[n];
      for (int m = 1; m <= n; ++m) s += 2.0 * std::norm(M[Idx(n, m)]) * fact[n - m] * fact[n + m];
      _Moments[static_cast<std::size_t>(k) * (P + 1) + n] = std::sqrt(s);
    }
  }
  // The translations read the full-order copy.
  std::vector<Complex>().swap(_M);
}

double ZelFMMLocalTree::PairError(const Node& t, const Node& s, int sIndex) const {
  const int P = _P;
  const double* A = &_Moments[static_cast<std::size_t>(sIndex) * (P + 1)];
  const double dx = t.C[0] - s.C[0], dy = t.C[1] - s.C[1], dz = t.C[2] - s.C[2];
  const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double a = s.A, b = std::sqrt(3.0) * t.H;
  const double x = b / d;
  // Terms of target degree above p: sum_n A_n sum_(j > p) C(n + j, n) b^j / d^(n + j + 1).
  double err = 0.0;
  // C(n + p + 1, n) x^(p + 1) / d^(n + 1), built up over n.
  double xp = x;
  for (int i = 0; i < P; ++i) xp *= x;
  const double invD = 1.0 / d;
  const double* inv = Tables().Inverse;
  double lead = xp * invD;
  for (int n = 0; n <= P; ++n) {
    if (n > 0) lead *= (n + P + 1) * inv[n] * invD;
    if (A[n] > 0.0) {
      // The tail of sum_j C(n + j, n) x^j: the ratio of successive terms falls to x.
      double term = lead, sum = 0.0;
      for (int j = P + 1; j < RegularTables::kInverse - 1; ++j) {
        sum += term;
        const double ratio = (n + j + 1) * inv[j + 1] * x;
        term *= ratio;
        if (ratio < 1.0 && term < 1e-3 * sum) {
          sum += term / (1.0 - ratio);
          break;
        }
      }
      err += A[n] * sum;
    }
  }
  // Terms of source degree above p, the moments extrapolated as A_p a^(n - p).
  if (a > 0.0) {
    const double y = a / (d - b);
    double ap = 1.0, yp = y;
    for (int i = 0; i < P - 1; ++i) ap *= a, yp *= y;
    const double qeff = std::max(A[P] / (ap * a), A[P - 1] / ap);
    err += qeff * yp * y / (d - b - a);
  }
  if (_Nu == 1) err *= (d + a) * (d + a);
  return err;
}

namespace {

// Calls work(i) for i = 0..count-1 on the library's threads (one inside a worker of another
// parallel part), the indices handed out `chunk` at a time from a shared counter; the calling
// thread takes its share. Which thread runs an index must not change its result.
template <class Work>
void ParallelFor(int count, int chunk, const Work& work) {
  std::atomic<int> next(0);
  auto run = [&] {
    for (;;) {
      const int first = next.fetch_add(chunk);
      if (first >= count) return;
      const int last = std::min(count, first + chunk);
      for (int i = first; i < last; ++i) work(i);
    }
  };
  int threads = ZelIsWorkerThread() ? 1 : ZelGetNumberOfThreads();
  threads = std::max(1, std::min(threads, (count + chunk - 1) / chunk));
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) {
    try {
      workers.emplace_back([&run] {
        ZelThreadCountScope scope(1);
        run();
      });
    } catch (const std::system_error&) {
      break;  // the threads started and this one share the indices
    }
  }
  run();
  for (std::thread& w : workers) w.join();
}

}  // namespace

void ZelFMMLocalTree::Visit(int ti, int si, Walk& walk) const {
  const Node& S = _Nodes[si];
  if (S.Count == 0 || S.AbsQ == 0.0) return;
  const Node& T = _Nodes[ti];
  const double D[3] = {T.C[0] - S.C[0], T.C[1] - S.C[1], T.C[2] - S.C[2]};
  const double d = std::sqrt(D[0] * D[0] + D[1] * D[1] + D[2] * D[2]);
  const double a = S.A, b = std::sqrt(3.0) * T.H;
  if (d > 0.0 && a + b < _ThetaMax * d && PairError(T, S, si) <= _Slack * _RelTol * S.AbsQ) {
    walk.Pairs.emplace_back(ti, si);
    return;
  }
  const bool tLeaf = T.Child < 0, sLeaf = S.Child < 0;
  if (tLeaf && sLeaf) {
    walk.Near.push_back({T.Leaf, {S.First, S.First + S.Count}});
  } else if (tLeaf || (!sLeaf && a > b)) {
    // The cell of the larger radius is split (the target's first when they tie: a target
    // cell must serve any point in it, a source cell only its sources).
    for (int o = 0; o < 8; ++o) walk.Split.emplace_back(ti, S.Child + o);
  } else {
    for (int o = 0; o < 8; ++o) walk.Split.emplace_back(T.Child + o, si);
  }
}

void ZelFMMLocalTree::Interactions() {
  int leaves = 0;
  for (const Node& node : _Nodes)
    if (node.Leaf >= 0) leaves = std::max(leaves, node.Leaf + 1);
  // The dual walk, its first levels breadth first in this thread until there are enough pairs
  // to share, then each of those pairs walked depth first as one task on the library's
  // threads. The frontier does not depend on the thread count, and the tasks' results are
  // joined in its order: the translations and near lists are the same for every count.
  constexpr int kFrontier = 512;
  Walk top;
  std::vector<std::pair<int, int>> frontier{{0, 0}};
  while (!frontier.empty() && frontier.size() < static_cast<std::size_t>(kFrontier)) {
    top.Split.clear();
    for (const auto& p : frontier) Visit(p.first, p.second, top);
    frontier.swap(top.Split);
  }
  top.Split.clear();
  std::vector<Walk> tasks(frontier.size());
  ParallelFor(static_cast<int>(frontier.size()), 1, [&](int i) {
    Walk& walk = tasks[i];
    walk.Split.push_back(frontier[i]);
    while (!walk.Split.empty()) {
      const auto p = walk.Split.back();
      walk.Split.pop_back();
      Visit(p.first, p.second, walk);
    }
  });
  std::vector<std::vector<Range>> near(leaves);
  std::vector<std::pair<int, int>> pairs = std::move(top.Pairs);
  for (const auto& e : top.Near) near[e.first].push_back(e.second);
  for (Walk& walk : tasks) {
    pairs.insert(pairs.end(), walk.Pairs.begin(), walk.Pairs.end());
    for (const auto& e : walk.Near) near[e.first].push_back(e.second);
    walk = Walk();
  }
  Translate(pairs);
  // Near lists in source order, adjacent ranges merged.
  _NearBegin.assign(leaves + 1, 0);
  _Near.clear();
  for (int l = 0; l < leaves; ++l) {
    auto& list = near[l];
    std::sort(list.begin(), list.end(),
              [](const Range& u, const Range& v) { return u.First < v.First; });
    _NearBegin[l] = static_cast<int>(_Near.size());
    for (const Range& r : list) {
      if (_Near.size() > static_cast<std::size_t>(_NearBegin[l]) && _Near.back().Last == r.First)
        _Near.back().Last = r.Last;
      else
        _Near.push_back(r);
    }
    std::vector<Range>().swap(list);
  }
  _NearBegin[leaves] = static_cast<int>(_Near.size());
}

void ZelFMMLocalTree::Translate(const std::vector<std::pair<int, int>>& pairs) {
  _M2LCount = static_cast<std::int64_t>(pairs.size());
  // The sources of each target cell, in the order of the walk (a stable counting sort).
  const int count = static_cast<int>(_Nodes.size());
  std::vector<int> begin(count + 1, 0);
  for (const auto& p : pairs) ++begin[p.first + 1];
  for (int k = 0; k < count; ++k) begin[k + 1] += begin[k];
  std::vector<int> sources(pairs.size());
  {
    std::vector<int> fill(begin.begin(), begin.end() - 1);
    for (const auto& p : pairs) sources[fill[p.first]++] = p.second;
  }
  std::vector<int> targets;
  for (int k = 0; k < count; ++k)
    if (begin[k + 1] > begin[k]) targets.push_back(k);
  // Each target cell sums its translations alone and in the walk's order, whichever thread
  // takes it: the local expansions do not depend on the number of threads. Cells are handed
  // out a few at a time (their costs differ with their source counts).
  ParallelFor(static_cast<int>(targets.size()), 16, [&](int i) {
    const int ti = targets[i];
    const Node& T = _Nodes[ti];
    Complex* L = Local(ti);
    for (int j = begin[ti]; j < begin[ti + 1]; ++j) {
      const int si = sources[j];
      const Node& S = _Nodes[si];
      const double D[3] = {T.C[0] - S.C[0], T.C[1] - S.C[1], T.C[2] - S.C[2]};
      M2L(si, D, L);
    }
  });
}

void ZelFMMLocalTree::Downward() {
  const int count = static_cast<int>(_Nodes.size());
  for (int k = 0; k < count; ++k) {
    const Node& node = _Nodes[k];
    if (node.Child < 0) continue;
    for (int o = 0; o < 8; ++o) {
      const Node& child = _Nodes[node.Child + o];
      const double t[3] = {child.C[0] - node.C[0], child.C[1] - node.C[1], child.C[2] - node.C[2]};
      L2L(Local(k), t, Local(node.Child + o));
    }
  }
}

void ZelFMMLocalTree::Finish() {
  const int P = _P, nc = Coefs();
  const int leaves = GetLeafCount();
  _Local.assign(static_cast<std::size_t>(leaves) * LocalStride(), 0.0);
  // A family of coefficients K (orders m >= 0) written as the terms of the dot product with the
  // regular harmonics: the orders -m and m together give 2 Re(K conj(R)).
  auto put = [](const Complex* K, int count, double* out) {
    for (int n = 0, i = 0; i < count; ++n)
      for (int m = 0; m <= n && i < count; ++m, ++i) {
        const double f = m == 0 ? 1.0 : 2.0;
        out[2 * i] = f * K[i].real();
        out[2 * i + 1] = f * K[i].imag();
      }
  };
  // r: the far field |y|^2 F0 - 2 y.(F1, F2, F3) + F4 is biharmonic, G + |y|^2 H with G harmonic
  // of degree p + 1 and H of degree p (121 coefficients at p = 9 instead of five channels' 275).
  // With w = x + i y and R_n^m the regular harmonics (any order),
  //   z R_n^m = ((n + 1 + m)(n + 1 - m) R_(n+1)^m + |y|^2 R_(n-1)^m) / (2n + 1),
  //   w R_n^m = (-(n + m + 2)(n + m + 1) R_(n+1)^(m+1) + |y|^2 R_(n-1)^(m+1)) / (2n + 1),
  //   conj(w) R_n^m = ((n - m + 2)(n - m + 1) R_(n+1)^(m-1) - |y|^2 R_(n-1)^(m-1)) / (2n + 1),
  // and x = (w + conj w) / 2, y = (w - conj w) / 2i; the coordinates are real, so the same holds
  // for conj(R), the basis of the local sums.
  const int nc1 = (P + 2) * (P + 3) / 2;
  std::vector<Complex> G(_Nu == 1 ? nc1 : 0), H(_Nu == 1 ? nc : 0);
  const Complex I(0.0, 1.0);
  for (int k = 0; k < static_cast<int>(_Nodes.size()); ++k) {
    const Node& node = _Nodes[k];
    if (node.Leaf < 0) continue;
    const Complex* L = Local(k);
    double* out = &_Local[static_cast<std::size_t>(node.Leaf) * LocalStride()];
    if (_Nu == 0) {
      put(L, nc, out);
      continue;
    }
    // Channel c at degree n and order m (any sign; zero outside the family).
    auto in = [&](int c, int n, int m) {
      if (n < 0 || n > P || m > n || m < -n) return Complex(0.0, 0.0);
      return Full(L + c * nc, n, m);
    };
    // (F1 + i F2) and (F1 - i F2) at degree n and order m.
    auto plus = [&](int n, int m) { return in(1, n, m) + I * in(2, n, m); };
    auto minus = [&](int n, int m) { return in(1, n, m) - I * in(2, n, m); };
    for (int N = 0; N <= P + 1; ++N)
      for (int M = 0; M <= N; ++M) {
        Complex g = in(4, N, M);
        const int n = N - 1;  // the degree whose products with the coordinates reach N
        if (n >= 0) {
          const double inv = 1.0 / (2 * n + 1);
          // -2 (x F1 + y F2) = -((F1 + i F2) conj(w R) + (F1 - i F2) conj(conj(w) R)) term by
          // term: from the orders M - 1 and M + 1; then -2 z F3 from the order M.
          g -= double(-(n + M + 1) * (n + M)) * inv * plus(n, M - 1);
          g -= double((n - M + 1) * (n - M)) * inv * minus(n, M + 1);
          g -= 2.0 * double((n + 1 + M) * (n + 1 - M)) * inv * in(3, n, M);
        }
        G[Idx(N, M)] = g;
      }
    for (int N = 0; N <= P; ++N)
      for (int M = 0; M <= N; ++M) {
        Complex h = in(0, N, M);
        const int n = N + 1;  // the degree whose products with the coordinates leave N
        if (n <= P) {
          const double inv = 1.0 / (2 * n + 1);
          h -= inv * plus(n, M - 1);
          h += inv * minus(n, M + 1);
          h -= 2.0 * inv * in(3, n, M);
        }
        H[Idx(N, M)] = h;
      }
    put(G.data(), nc1, out);
    put(H.data(), nc, out + 2 * nc1);
  }
  std::vector<Complex>().swap(_M);
  std::vector<Complex>().swap(_L);
  std::vector<double>().swap(_MFullRe);
  std::vector<double>().swap(_MFullIm);
  std::vector<double>().swap(_Moments);
  // The sources in blocks of four for the near sums (leaves start on and fill whole blocks),
  // and the near ranges in blocks.
  const std::size_t blocks = _X.size() / kZelFMMBlock;
  _Blocks.assign(blocks * kZelFMMBlockDoubles, 0.0);
  for (std::size_t j = 0; j < _X.size(); ++j) {
    double* b = &_Blocks[(j / kZelFMMBlock) * kZelFMMBlockDoubles + j % kZelFMMBlock];
    b[0] = _X[j];
    b[kZelFMMBlock] = _Y[j];
    b[2 * kZelFMMBlock] = _Z[j];
    b[3 * kZelFMMBlock] = _Q[j];
  }
  for (Range& r : _Near) {
    r.First /= kZelFMMBlock;
    r.Last /= kZelFMMBlock;
  }
  std::vector<double>().swap(_X);
  std::vector<double>().swap(_Y);
  std::vector<double>().swap(_Z);
  std::vector<double>().swap(_Q);
}

bool ZelFMMLocalTree::Evaluate(double x, double y, double z, double& value) const {
  if (_Nodes.empty()) return false;
  const Node* node = &_Nodes[0];
  if (!(std::fabs(x - node->C[0]) <= node->H && std::fabs(y - node->C[1]) <= node->H &&
        std::fabs(z - node->C[2]) <= node->H))
    return false;
  while (node->Child >= 0) {
    const int o = (x >= node->C[0] ? 1 : 0) | (y >= node->C[1] ? 2 : 0) | (z >= node->C[2] ? 4 : 0);
    node = &_Nodes[node->Child + o];
  }
  const int P = _P, nc = Coefs();
  const double v[3] = {x - node->C[0], y - node->C[1], z - node->C[2]};
  const int begin = _NearBegin[node->Leaf], end = _NearBegin[node->Leaf + 1];
  const int* ranges = &(_Near.data() + begin)->First;
  const double* L = &_Local[static_cast<std::size_t>(node->Leaf) * LocalStride()];
#ifdef ZEL_FMM_LOCAL_AVX2
  // A random target's leaf data are rarely in the caches: its local coefficients and the first
  // block of each near range are fetched while the harmonics are computed.
  for (std::size_t i = 0; i < LocalStride(); i += 8)
    _mm_prefetch(reinterpret_cast<const char*>(L + i), _MM_HINT_T0);
  for (int r = 0; r < end - begin; ++r) {
    const char* b = reinterpret_cast<const char*>(
        &_Blocks[static_cast<std::size_t>(ranges[2 * r]) * kZelFMMBlockDoubles]);
    _mm_prefetch(b, _MM_HINT_T0);
    _mm_prefetch(b + 64, _MM_HINT_T0);
  }
#endif
  // Scratch of this thread (a std::complex array on the stack is zeroed on every call).
  thread_local std::vector<Complex> scratch(kMaxCoefs1);
  Complex* R = scratch.data();
  // r needs one degree more (its harmonic part G, see Finish).
  const int top = _Nu == 1 ? P + 1 : P;
  Regular(top, v[0], v[1], v[2], R);
  // std::complex<double> is an array of two doubles (real part first).
  const double* Rd = reinterpret_cast<const double*>(R);
  double far;
  if (_Nu == 0) {
    far = LocalDot(L, Rd, nc);
  } else {
    const int nc1 = (top + 1) * (top + 2) / 2;
    far = LocalDot(L, Rd, nc1) +
          (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) * LocalDot(L + 2 * nc1, Rd, nc);
  }
  value = far + ZelFMMBlockListSumNear(_Blocks.data(), ranges, end - begin, x, y, z, _Nu);
  return true;
}
