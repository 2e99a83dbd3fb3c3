/*
 * Computes the heavy steps of a blocked Cholesky factorization on a lower triangle stored row by
 * row, plus triangular solves and a symmetric matrix-vector product. The block column update packs
 * factor rows and columns into scratch buffers, multiplies them tile by tile and subtracts the
 * result in place; the panel solve then finishes the rows below an already factored diagonal
 * block. Kernels exist in a portable and an AVX2/FMA form that share one data layout, and small
 * dispatchers choose between them at each call through a process-wide flag and a processor check.
 * Threaded helpers hand out work through an atomic counter.
 */
#include "CondPositiveCholKernels.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__linux__)
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>
#endif

#include "ZelHardware.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEL_CHOL_HAVE_X86 1
#else
#define ZEL_CHOL_HAVE_X86 0
#endif

namespace ZelCholKernels {

namespace {

// Micro-tile of the block column product: kRows rows (i) by kCols columns (j).
constexpr int kRows = 6;
constexpr int kCols = 8;
// Length of the k-chunks of the product (a packed micro-panel of kRows rows stays in L1, the
// packed block of kBlockColumns columns in L2).
constexpr int kDepth = 128;
// Rows solved together by the panel solve.
constexpr int kPanelRows = 16;

// PackColumns rounds a block up to whole groups of kCols columns, so this divisibility is what
// keeps a full block within kColumnsSize.
static_assert(kBlockColumns % kCols == 0, "block columns come in whole micro-tiles");

constexpr std::size_t kColumnsSize = static_cast<std::size_t>(kBlockColumns) * kDepth;
// One buffer serves two layouts that are never needed together: PackRows uses 6 * 128 = 768
// doubles, SolvePanel uses kPanelRows rows of up to kBlockColumns entries. The larger need decides
// the size.
constexpr std::size_t kRowsSize = std::max(static_cast<std::size_t>(kRows) * kDepth,
                                           static_cast<std::size_t>(kPanelRows) * kBlockColumns);
constexpr std::size_t kAlign = 8;  // doubles, 64 bytes

// Relaxed order is enough because the flag publishes no other data. It is read at every kernel
// call, so a change during a computation takes effect from the next tile or dot product on.
std::atomic<bool> gForcePortable{false};

bool ProcessorHasVectorKernels() {
  return ZEL_CHOL_HAVE_X86 && ZelCpuHasAvx2Fma();
}

bool UseVector() {
  return !gForcePortable.load(std::memory_order_relaxed) && ProcessorHasVectorKernels();
}

// Rounds up to the next 64-byte boundary and leaves an aligned address alone: 0x1008 becomes
// 0x1040. It skips up to 7 doubles, which the caller must have allocated as slack.
double* AlignUp(double* p) {
  const std::uintptr_t bytes = kAlign * sizeof(double);
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<double*>((address + bytes - 1) / bytes * bytes);
}

// ---- portable kernels ----------------------------------------------------------------------

double DotPortable(const double* a, const double* b, int n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    s0 += a[k] * b[k];
    s1 += a[k + 1] * b[k + 1];
    s2 += a[k + 2] * b[k + 2];
    s3 += a[k + 3] * b[k + 3];
  }
  for (; k < n; ++k) s0 += a[k] * b[k];
  return (s0 + s1) + (s2 + s3);
}

void SubScaledPortable(double* y, const double* x, double a, int n) {
  for (int k = 0; k < n; ++k) y[k] -= a * x[k];
}

// Goes vector by vector, while the vector version goes block by block over out. The two agree only
// if out does not overlap any of the vecs.
void SubCombinationPortable(double* out, int n, const double* coefs, const double* const* vecs,
                            int count) {
  for (int t = 0; t < count; ++t) SubScaledPortable(out, vecs[t], coefs[t], n);
}

// rows[r][c] -= sum_k a[k kRows + r] b[k kCols + c].
void TilePortable(int kc, const double* a, const double* b, double* const* rows) {
  // The product is gathered aside and subtracted once at the end, so the output rows are read and
  // written once per tile however large kc is.
  double acc[kRows][kCols] = {};
  for (int k = 0; k < kc; ++k, a += kRows, b += kCols)
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) acc[r][c] += a[r] * b[c];
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) rows[r][c] -= acc[r][c];
}

// x holds kPanelRows interleaved rows: x[k kPanelRows + r] is column k of row r. Solves column j
// against the diagonal block rows d_j = L(j0 + j, j0 ...).
void PanelRowsPortable(double* x, const double* L, int j0, int nb, const double* inverses) {
  for (int j = 0; j < nb; ++j) {
    const double* d = L + RowStart(j0 + j) + j0;
    double s[kPanelRows];
    for (int r = 0; r < kPanelRows; ++r) s[r] = x[j * kPanelRows + r];
    for (int k = 0; k < j; ++k)
      for (int r = 0; r < kPanelRows; ++r) s[r] -= d[k] * x[k * kPanelRows + r];
    for (int r = 0; r < kPanelRows; ++r) x[j * kPanelRows + r] = s[r] * inverses[j];
  }
}

// ---- vector kernels (256-bit, fused multiply-add) ------------------------------------------

#if ZEL_CHOL_HAVE_X86

__attribute__((target("avx2,fma"))) double DotVector(const double* a, const double* b, int n) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k), _mm256_loadu_pd(b + k), s0);
    s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k + 4), _mm256_loadu_pd(b + k + 4), s1);
    s2 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k + 8), _mm256_loadu_pd(b + k + 8), s2);
    s3 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k + 12), _mm256_loadu_pd(b + k + 12), s3);
  }
  for (; k + 4 <= n; k += 4)
    s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k), _mm256_loadu_pd(b + k), s0);
  const __m256d s = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
  // Horizontal sum: the upper half is added to the lower, then the two remaining lanes are added.
  const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  double sum = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  for (; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

__attribute__((target("avx2,fma"))) void SubScaledVector(double* y, const double* x, double a,
                                                         int n) {
  const __m256d va = _mm256_set1_pd(a);
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    _mm256_storeu_pd(y + k, _mm256_fnmadd_pd(va, _mm256_loadu_pd(x + k), _mm256_loadu_pd(y + k)));
    _mm256_storeu_pd(y + k + 4,
                     _mm256_fnmadd_pd(va, _mm256_loadu_pd(x + k + 4), _mm256_loadu_pd(y + k + 4)));
  }
  for (; k + 4 <= n; k += 4)
    _mm256_storeu_pd(y + k, _mm256_fnmadd_pd(va, _mm256_loadu_pd(x + k), _mm256_loadu_pd(y + k)));
  for (; k < n; ++k) y[k] -= a * x[k];
}

__attribute__((target("avx2,fma"))) void SubCombinationVector(double* out, int n,
                                                              const double* coefs,
                                                              const double* const* vecs,
                                                              int count) {
  int j = 0;
  // Sixteen outputs stay in registers while all count vectors are applied, so out is loaded and
  // stored once per block rather than once per vector.
  for (; j + 16 <= n; j += 16) {
    __m256d o0 = _mm256_loadu_pd(out + j), o1 = _mm256_loadu_pd(out + j + 4);
    __m256d o2 = _mm256_loadu_pd(out + j + 8), o3 = _mm256_loadu_pd(out + j + 12);
    for (int t = 0; t < count; ++t) {
      const __m256d c = _mm256_broadcast_sd(coefs + t);
      const double* v = vecs[t] + j;
      o0 = _mm256_fnmadd_pd(c, _mm256_loadu_pd(v), o0);
      o1 = _mm256_fnmadd_pd(c, _mm256_loadu_pd(v + 4), o1);
      o2 = _mm256_fnmadd_pd(c, _mm256_loadu_pd(v + 8), o2);
      o3 = _mm256_fnmadd_pd(c, _mm256_loadu_pd(v + 12), o3);
    }
    _mm256_storeu_pd(out + j, o0);
    _mm256_storeu_pd(out + j + 4, o1);
    _mm256_storeu_pd(out + j + 8, o2);
    _mm256_storeu_pd(out + j + 12, o3);
  }
  for (; j + 4 <= n; j += 4) {
    __m256d o = _mm256_loadu_pd(out + j);
    for (int t = 0; t < count; ++t)
      o = _mm256_fnmadd_pd(_mm256_broadcast_sd(coefs + t), _mm256_loadu_pd(vecs[t] + j), o);
    _mm256_storeu_pd(out + j, o);
  }
  for (; j < n; ++j) {
    double o = out[j];
    for (int t = 0; t < count; ++t) o -= coefs[t] * vecs[t][j];
    out[j] = o;
  }
}

// The twelve accumulators, two vectors of b and one broadcast value take 15 of the 16 vector
// registers of x86-64. Enlarging kRows or kCols would spill accumulators to memory and also needs
// this code rewritten, since the shape is written out by hand.
__attribute__((target("avx2,fma"))) void TileVector(int kc, const double* a, const double* b,
                                                    double* const* rows) {
  // The tile of the output is read only after the product: ask for it now.
  for (int r = 0; r < kRows; ++r) {
    _mm_prefetch(reinterpret_cast<const char*>(rows[r]), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(rows[r] + kCols - 1), _MM_HINT_T0);
  }
  __m256d c00 = _mm256_setzero_pd(), c01 = _mm256_setzero_pd();
  __m256d c10 = _mm256_setzero_pd(), c11 = _mm256_setzero_pd();
  __m256d c20 = _mm256_setzero_pd(), c21 = _mm256_setzero_pd();
  __m256d c30 = _mm256_setzero_pd(), c31 = _mm256_setzero_pd();
  __m256d c40 = _mm256_setzero_pd(), c41 = _mm256_setzero_pd();
  __m256d c50 = _mm256_setzero_pd(), c51 = _mm256_setzero_pd();
#pragma GCC unroll 4
  for (int k = 0; k < kc; ++k) {
    // Aligned loads: b must lie on a 32-byte boundary. It does because the packed columns start on
    // 64 bytes and each micro-panel is a multiple of 8 doubles long. The rows in a are only
    // broadcast and need no alignment.
    const __m256d b0 = _mm256_load_pd(b);
    const __m256d b1 = _mm256_load_pd(b + 4);
    // Row r of the tile: a[r] times the eight columns of b. Named accumulators (an array would
    // live on the stack), updated through a forced-inline step with the function's target.
    const auto row = [b0, b1](const double* ar, __m256d& c0, __m256d& c1)
        __attribute__((target("avx2,fma"), always_inline)) {
      const __m256d x = _mm256_broadcast_sd(ar);
      c0 = _mm256_fmadd_pd(x, b0, c0);
      c1 = _mm256_fmadd_pd(x, b1, c1);
    };
    row(a, c00, c01);
    row(a + 1, c10, c11);
    row(a + 2, c20, c21);
    row(a + 3, c30, c31);
    row(a + 4, c40, c41);
    row(a + 5, c50, c51);
    a += kRows;
    b += kCols;
  }
  const __m256d acc[kRows][2] = {{c00, c01}, {c10, c11}, {c20, c21},
                                 {c30, c31}, {c40, c41}, {c50, c51}};
  for (int r = 0; r < kRows; ++r) {
    double* row = rows[r];
    _mm256_storeu_pd(row, _mm256_sub_pd(_mm256_loadu_pd(row), acc[r][0]));
    _mm256_storeu_pd(row + 4, _mm256_sub_pd(_mm256_loadu_pd(row + 4), acc[r][1]));
  }
}

// Same recurrence as PanelRowsPortable with the 16 rows held in four vectors. x must be 32-byte
// aligned, which the workspace buffer provides; columns are 16 doubles apart, so each of them
// keeps that alignment.
__attribute__((target("avx2,fma"))) void PanelRowsVector(double* x, const double* L, int j0, int nb,
                                                         const double* inverses) {
  static_assert(kPanelRows == 16, "four vectors of four rows");
  for (int j = 0; j < nb; ++j) {
    const double* d = L + RowStart(j0 + j) + j0;
    double* xj = x + j * kPanelRows;
    __m256d s0 = _mm256_load_pd(xj), s1 = _mm256_load_pd(xj + 4);
    __m256d s2 = _mm256_load_pd(xj + 8), s3 = _mm256_load_pd(xj + 12);
    // The t sums start at zero and collect the odd columns k + 1 while the s sums take the even
    // ones. The two dependency chains can overlap in the processor, and s + t gives the full
    // remainder before scaling.
    __m256d t0 = _mm256_setzero_pd(), t1 = _mm256_setzero_pd();
    __m256d t2 = _mm256_setzero_pd(), t3 = _mm256_setzero_pd();
    int k = 0;
    for (; k + 2 <= j; k += 2) {
      const double* xk = x + k * kPanelRows;
      const __m256d dk = _mm256_broadcast_sd(d + k);
      const __m256d dl = _mm256_broadcast_sd(d + k + 1);
      s0 = _mm256_fnmadd_pd(dk, _mm256_load_pd(xk), s0);
      s1 = _mm256_fnmadd_pd(dk, _mm256_load_pd(xk + 4), s1);
      s2 = _mm256_fnmadd_pd(dk, _mm256_load_pd(xk + 8), s2);
      s3 = _mm256_fnmadd_pd(dk, _mm256_load_pd(xk + 12), s3);
      // Offset 16 is kPanelRows, so xk + 16 is where column k + 1 begins.
      t0 = _mm256_fnmadd_pd(dl, _mm256_load_pd(xk + 16), t0);
      t1 = _mm256_fnmadd_pd(dl, _mm256_load_pd(xk + 20), t1);
      t2 = _mm256_fnmadd_pd(dl, _mm256_load_pd(xk + 24), t2);
      t3 = _mm256_fnmadd_pd(dl, _mm256_load_pd(xk + 28), t3);
    }
    // An odd j leaves one column over: for j = 3 the loop handles columns 0 and 1, and this step
    // handles column 2.
    if (k < j) {
      const double* xk = x + k * kPanelRows;
      const __m256d dk = _mm256_broadcast_sd(d + k);
      s0 = _mm256_fnmadd_pd(dk, _mm256_load_pd(xk), s0);
      s1 = _mm256_fnmadd_pd(dk, _mm256_load_pd(xk + 4), s1);
      s2 = _mm256_fnmadd_pd(dk, _mm256_load_pd(xk + 8), s2);
      s3 = _mm256_fnmadd_pd(dk, _mm256_load_pd(xk + 12), s3);
    }
    const __m256d inv = _mm256_broadcast_sd(inverses + j);
    _mm256_store_pd(xj, _mm256_mul_pd(_mm256_add_pd(s0, t0), inv));
    _mm256_store_pd(xj + 4, _mm256_mul_pd(_mm256_add_pd(s1, t1), inv));
    _mm256_store_pd(xj + 8, _mm256_mul_pd(_mm256_add_pd(s2, t2), inv));
    _mm256_store_pd(xj + 12, _mm256_mul_pd(_mm256_add_pd(s3, t3), inv));
  }
}

#endif  // ZEL_CHOL_HAVE_X86

void Tile(int kc, const double* a, const double* b, double* const* rows) {
#if ZEL_CHOL_HAVE_X86
  if (UseVector()) return TileVector(kc, a, b, rows);
#endif
  TilePortable(kc, a, b, rows);
}

void PanelRows(double* x, const double* L, int j0, int nb, const double* inverses) {
#if ZEL_CHOL_HAVE_X86
  if (UseVector()) return PanelRowsVector(x, L, j0, nb, inverses);
#endif
  PanelRowsPortable(x, L, j0, nb, inverses);
}

// Packs columns j0 to j1 - 1 (rows j of L, entries kk to kk + kc - 1) as micro-panels of kCols
// columns: out[g kc kCols + k kCols + c] = L(j0 + g kCols + c, kk + k), 0 past j1.
void PackColumns(const double* L, int j0, int j1, int kk, int kc, double* out) {
  for (int c0 = j0; c0 < j1; c0 += kCols, out += static_cast<std::size_t>(kc) * kCols)
    for (int c = 0; c < kCols; ++c) {
      const int j = c0 + c;
      // Columns past the block are filled with zeros so that the kernels can run at full width. A
      // block of 10 columns gives two micro-panels, the second with 2 real columns and 6 zero
      // ones.
      if (j >= j1) {
        for (int k = 0; k < kc; ++k) out[k * kCols + c] = 0.0;
        continue;
      }
      const double* src = L + RowStart(j) + kk;
      for (int k = 0; k < kc; ++k) out[k * kCols + c] = src[k];
    }
}

// Packs rows i0 to i0 + count - 1 (entries kk to kk + kc - 1) as one micro-panel of kRows rows:
// out[k kRows + r] = L(i0 + r, kk + k), 0 for r >= count.
void PackRows(const double* L, int i0, int count, int kk, int kc, double* out) {
  for (int r = 0; r < kRows; ++r) {
    // Missing rows must be written as zeros, not skipped: the buffer still holds the previous
    // group, and the kernel reads all kRows rows.
    if (r >= count) {
      for (int k = 0; k < kc; ++k) out[k * kRows + r] = 0.0;
      continue;
    }
    const double* src = L + RowStart(i0 + r) + kk;
    for (int k = 0; k < kc; ++k) out[k * kRows + r] = src[k];
  }
}

// One micro-tile whose rows or columns cross the matrix edge, the block edge or the diagonal:
// computed aside, then only the entries (i, j) with i < n, j < j1 and j <= i are updated.
void EdgeTile(double* L, int n, int j1, int i0, int c0, int kc, const double* a, const double* b) {
  // Tile subtracts from its output, so starting from zeros yields the negated product, which is
  // then added to the matrix.
  double tile[kRows][kCols] = {};
  double* rows[kRows];
  for (int r = 0; r < kRows; ++r) rows[r] = tile[r];
  Tile(kc, a, b, rows);  // tile = -product
  for (int r = 0; r < kRows && i0 + r < n; ++r) {
    const int i = i0 + r;
    double* row = L + RowStart(i);
    for (int c = 0; c < kCols; ++c) {
      const int j = c0 + c;
      // Row i ends at its diagonal in the packed triangle, so writing at j > i would change
      // entries of the following row. The test against j1 leaves columns outside the block alone.
      if (j < j1 && j <= i) row[j] += tile[r][c];
    }
  }
}

}  // namespace

// Returns null on failure, and the result goes back through FreePacked. A count of 0 is raised to
// 1 so that null means failure only. The memory is not zeroed.
double* AllocatePacked(std::size_t count, bool hugePages) {
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  if (count == 0) count = 1;
  // Leaves room for both the multiplication by 8 and the rounding up to 2 MiB, so neither can
  // overflow.
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(double) - kHuge) return nullptr;
  std::size_t bytes = count * sizeof(double);
  // Below 4 MiB an ordinary allocation is used. Larger requests are rounded up because
  // aligned_alloc wants a size that is a multiple of the alignment: 600000 doubles are 4800000
  // bytes and become three units of 2 MiB.
  if (bytes < 2 * kHuge) return static_cast<double*>(std::malloc(bytes));
  bytes = (bytes + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, bytes);
  if (hugePages) ZelAdviseHugePages(p, bytes);
  return static_cast<double*>(p);
}

void FreePacked(double* packed) {
  std::free(packed);
}

// Takes both scratch buffers from one allocation, with slack for the two alignment steps. Update
// and solve overwrite these buffers, so threads that run them at the same time need a Workspace
// each.
Workspace::Workspace() {
  const std::size_t total = kColumnsSize + kRowsSize + 2 * kAlign;
  _Storage.reset(new (std::nothrow) double[total]);
  if (!_Storage) return;
  _PackedColumns = AlignUp(_Storage.get());
  _PackedRows = AlignUp(_PackedColumns + kColumnsSize);
}

double Dot(const double* a, const double* b, int n) {
#if ZEL_CHOL_HAVE_X86
  if (UseVector()) return DotVector(a, b, n);
#endif
  return DotPortable(a, b, n);
}

void SubScaled(double* y, const double* x, double a, int n) {
#if ZEL_CHOL_HAVE_X86
  if (UseVector()) return SubScaledVector(y, x, a, n);
#endif
  SubScaledPortable(y, x, a, n);
}

void SubCombination(double* out, int n, const double* coefs, const double* const* vecs, int count) {
#if ZEL_CHOL_HAVE_X86
  if (UseVector()) return SubCombinationVector(out, n, coefs, vecs, count);
#endif
  SubCombinationPortable(out, n, coefs, vecs, count);
}

// Prefetches, spread over the tiles of one row group, the rows that the next group packs: the
// rows of the packed triangle lie far apart, and waiting for each of them costs more than the
// packing itself.
class RowPrefetcher {
 public:
  RowPrefetcher(const double* L, int n, int i0, int kk, int kc, int tiles) {
    for (int r = 0; r < kRows; ++r) _Rows[r] = i0 + r < n ? L + RowStart(i0 + r) + kk : nullptr;
    // Rounds the row length up to 64-byte lines: kc = 128 gives 16 lines per row, 96 for six rows.
    // With 4 tiles per group, each call to Next then requests 24 of them.
    _LinesPerRow = (kc * static_cast<int>(sizeof(double)) + 63) / 64;
    _PerTile = (kRows * _LinesPerRow + tiles - 1) / (tiles > 0 ? tiles : 1);
  }
  void Next() {
    for (int t = 0; t < _PerTile && _Line < kRows * _LinesPerRow; ++t, ++_Line) {
      const double* row = _Rows[_Line / _LinesPerRow];
      // Rows past the end of the matrix are null and only use up their turn. A line holds 8
      // doubles, hence the step.
      if (row) __builtin_prefetch(row + (_Line % _LinesPerRow) * 8, 0, 3);
    }
  }

 private:
  const double* _Rows[kRows];
  int _LinesPerRow = 0;
  int _PerTile = 0;
  int _Line = 0;
};

// Subtracts from L(i, j), for j0 <= j < j1 and i >= j, the sum of L(i, k) * L(j, k) over k0 <= k <
// j0. Columns k0 to j0 - 1 must already be final, and j1 - j0 must not exceed kBlockColumns or the
// packed columns overrun their buffer.
void UpdateBlockColumn(double* L, int n, int k0, int j0, int j1, const Workspace& work) {
  if (j0 <= k0 || j1 <= j0) return;
  double* columns = work.PackedColumns();
  double* rowPanel = work.PackedRows();
  const int tiles = (j1 - j0 + kCols - 1) / kCols;
  // The sum over k is split into chunks that are subtracted one after another: k0 = 0 and j0 = 300
  // give lengths 128, 128 and 44. Updates write only columns from j0 on and packing reads only
  // columns before j0, so the packed data stays valid throughout a chunk.
  for (int kk = k0; kk < j0; kk += kDepth) {
    const int kc = std::min(kDepth, j0 - kk);
    PackColumns(L, j0, j1, kk, kc, columns);
    for (int i0 = j0; i0 < n; i0 += kRows) {
      const int count = std::min(kRows, n - i0);
      PackRows(L, i0, count, kk, kc, rowPanel);
      RowPrefetcher prefetch(L, n, i0 + kRows, kk, kc, tiles);
      const int last = i0 + count - 1;  // the tile's columns stop at the diagonal of its last row
      for (int c0 = j0; c0 < j1 && c0 <= last; c0 += kCols) {
        prefetch.Next();
        const double* b = columns + static_cast<std::size_t>(c0 - j0) * kc;
        // A tile may be written directly only if it is full and its last column does not pass the
        // diagonal of its first row. With j0 = c0 = 64 the last column is 71, so the row groups at
        // 64 and 70 go through EdgeTile and the one at 76 is the first that can go direct.
        const bool inside = count == kRows && c0 + kCols <= j1 && c0 + kCols - 1 <= i0;
        if (!inside) {
          EdgeTile(L, n, j1, i0, c0, kc, rowPanel, b);
          continue;
        }
        double* rows[kRows];
        for (int r = 0; r < kRows; ++r) rows[r] = L + RowStart(i0 + r) + c0;
        Tile(kc, rowPanel, b, rows);
      }
    }
  }
}

// Needs the block column updated and its diagonal block factored first, because it reads that
// block's entries below the diagonal. Rows from j1 on are replaced by their solution. The block
// may be at most kBlockColumns wide to fit the row buffer.
void SolvePanel(double* L, int n, int j0, int j1, const double* inverses, const Workspace& work) {
  const int nb = j1 - j0;
  if (nb <= 0) return;
  double* x = work.PackedRows();
  for (int i0 = j1; i0 < n; i0 += kPanelRows) {
    const int count = std::min(kPanelRows, n - i0);
    for (int r = 0; r < kPanelRows; ++r) {
      const double* src = r < count ? L + RowStart(i0 + r) + j0 : nullptr;
      // Interleaves the rows so that one column of all 16 is contiguous. Unused places in the last
      // group become zero rows, which are solved along but not copied back.
      for (int k = 0; k < nb; ++k) x[k * kPanelRows + r] = src ? src[k] : 0.0;
    }
    PanelRows(x, L, j0, nb, inverses);
    for (int r = 0; r < count; ++r) {
      double* dst = L + RowStart(i0 + r) + j0;
      for (int k = 0; k < nb; ++k) dst[k] = x[k * kPanelRows + r];
    }
  }
}

// Solves L y = z in place for count right-hand sides that start stride doubles apart. The diagonal
// places of L must hold reciprocals, since the code multiplies by row[i]. With off-diagonal 1,
// stored diagonals 0.5 and 0.25, and z = (2, 9), y0 = 2 * 0.5 = 1 and y1 = (9 - 1) * 0.25 = 2.
void ForwardSubstitution(const double* L, int n, double* z, int count, std::size_t stride) {
  for (int i = 0; i < n; ++i) {
    const double* row = L + RowStart(i);
    for (int r = 0; r < count; ++r) {
      double* y = z + r * stride;
      y[i] = (y[i] - Dot(row, y, i)) * row[i];
    }
  }
}

// Solves with the transpose of L, again with reciprocals on the diagonal. The transpose would be
// read down columns, which are scattered in row storage, so each finished y[i] is instead
// subtracted from all earlier entries along row i. Continuing the example from (1, 2): y1 = 2 *
// 0.25 = 0.5, y0 = (1 - 0.5) * 0.5 = 0.25.
void BackwardSubstitution(const double* L, int n, double* z, int count, std::size_t stride) {
  for (int i = n - 1; i >= 0; --i) {
    const double* row = L + RowStart(i);
    for (int r = 0; r < count; ++r) {
      double* y = z + r * stride;
      y[i] *= row[i];
      SubScaled(y, row, y[i], i);
    }
  }
}

// Calls the same work once on each thread, the caller included, so work must divide the job itself
// and finish it however many threads actually start. Joining before the return lets work refer to
// the caller's local variables.
void RunOnThreads(int threads, const std::function<void()>& work) {
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads started so far and this one do the work
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

void ZeroOnThreads(double* p, std::size_t count, int threads) {
  // 2 MiB in doubles, that is 262144. A count of 600000 gives three slices, the last with 75712
  // entries.
  constexpr std::size_t kSlice = (std::size_t(2) << 20) / sizeof(double);
  if (!p || count == 0) return;
  const std::size_t slices = (count + kSlice - 1) / kSlice;
  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    for (;;) {
      // Each slice index is handed out exactly once, so the threads write disjoint ranges and a
      // slow thread simply takes fewer slices.
      const std::size_t s = next.fetch_add(1);
      if (s >= slices) return;
      const std::size_t begin = s * kSlice;
      std::memset(p + begin, 0, std::min(kSlice, count - begin) * sizeof(double));
    }
  };
  RunOnThreads(static_cast<int>(std::max<std::size_t>(
                   1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), slices))),
               work);
}

namespace {
// Slabs of the symmetric product: at most this many, and at least 256 rows each.
constexpr int kProductSlabs = 8;
}  // namespace

// Computes y = A x from the stored lower triangle, where the diagonal holds the plain values,
// unlike the reciprocals the substitutions expect. Returns false with y untouched if the buffers
// cannot be allocated. x is last read before y is first written, so both may be the same array.
bool SymmetricProduct(const double* packed, int n, const double* x, double* y, int threads) {
  if (n < 1) return true;
  // The slab count depends on n alone, not on threads. The partial sums are therefore formed and
  // added in the same order for any thread count, and the result does not change with it.
  const int slabs = std::max(1, std::min(kProductSlabs, n / 256));
  // Slab s holds rows [bounds[s], bounds[s + 1]), about n^2 / (2 slabs) entries each.
  std::vector<int> bounds(static_cast<std::size_t>(slabs) + 1, n);
  bounds[0] = 0;
  // Entries up to row r grow like r squared, so equal shares call for square roots: n = 1024 gives
  // 4 slabs with bounds 0, 512, 724, 886 and 1024.
  for (int s = 1; s < slabs; ++s)
    bounds[static_cast<std::size_t>(s)] =
        std::max(bounds[static_cast<std::size_t>(s) - 1],
                 static_cast<int>(n * std::sqrt(static_cast<double>(s) / slabs)));
  // Per slab the products of its rows with the entries before their diagonals (the stored
  // (i, j), j < i, serve y_j there); the sums of its own rows go to `rows`.
  std::unique_ptr<double[]> scatter(new (std::nothrow)
                                        double[static_cast<std::size_t>(slabs) * n]);
  std::unique_ptr<double[]> rows(new (std::nothrow) double[static_cast<std::size_t>(n)]);
  if (!scatter || !rows) return false;
  std::atomic<int> next{0};
  auto work = [&]() {
    for (;;) {
      const int s = next.fetch_add(1);
      if (s >= slabs) return;
      double* p = scatter.get() + static_cast<std::size_t>(s) * n;
      const int r0 = bounds[static_cast<std::size_t>(s)];
      const int r1 = bounds[static_cast<std::size_t>(s) + 1];
      // Only the first r1 entries are cleared, since no row of this slab reaches further. The rest
      // stays uninitialized, and the final summation must not read it.
      std::fill(p, p + r1, 0.0);
      for (int i = r0; i < r1; ++i) {
        const double* row = packed + RowStart(i);
        rows[static_cast<std::size_t>(i)] = Dot(row, x, i) + row[i] * x[i];
        // The negated factor turns the subtraction into an addition: p[j] gains L(i, j) * x[i],
        // the contribution of the mirrored entry above the diagonal.
        SubScaled(p, row, -x[i], i);
      }
    }
  };
  RunOnThreads(std::max(1, std::min(threads, slabs)), work);
  // y_j: its own row, then the slabs from the one holding row j on (only they reach column j).
  int first = 0;
  for (int j = 0; j < n; ++j) {
    while (bounds[static_cast<std::size_t>(first) + 1] <= j) ++first;
    double sum = rows[static_cast<std::size_t>(j)];
    for (int s = first; s < slabs; ++s) sum += scatter[static_cast<std::size_t>(s) * n + j];
    y[j] = sum;
  }
  return true;
}

// Returns the previous setting so that a caller can restore it. The setting applies to the whole
// process, not just the calling thread.
bool ForcePortable(bool portable) {
  return gForcePortable.exchange(portable);
}

bool UsesVectorKernels() {
  return UseVector();
}

}  // namespace ZelCholKernels
