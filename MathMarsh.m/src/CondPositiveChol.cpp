#include "CondPositiveChol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include <cblas.h>

#include "CondPositiveCholKernels.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshMonomials.h"
#include "ZelMathProgressContext.h"
#include "ZelNuvOutput.h"
#include "ZelSystem.h"
#include "ZelThreadSettings.h"

static const char* const kFile = "MathMarsh.m\\src\\CondPositiveChol";

using ZelCholKernels::RowStart;

namespace {

// Entry (i, j) of a packed symmetric matrix, in either order of i and j.
inline double Packed(const double* a, int i, int j) {
  return i >= j ? a[RowStart(i) + j] : a[RowStart(j) + i];
}

// Blocked layout of an n x n lower triangular factor in n(n+1)/2 doubles, as two full
// column-major rectangles with one leading dimension ld. With n1 = ceil(n/2) and n2 = n - n1:
// the first n1 columns of the factor (L11 over L21, n rows) form a rectangle at p11; the lower
// triangle L22 of the last n2 rows and columns is stored transposed, as an upper triangle U22 at
// p22, in the otherwise unused upper part of the first rectangle's columns. Row i of L22 is then
// contiguous (column i - n1 of U22). Every product of the factorization is a BLAS call on one
// of these rectangles.
struct Halves {
  int n1 = 0;
  int n2 = 0;
  std::size_t ld = 0;
  double* p11 = nullptr;
  double* p22 = nullptr;

  Halves(const double* base, int n) {
    n1 = (n + 1) / 2;
    n2 = n - n1;
    const bool even = n % 2 == 0;
    ld = static_cast<std::size_t>(even ? n + 1 : n);
    double* b = const_cast<double*>(base);
    p11 = even ? b + 1 : b;
    p22 = even ? b : b + ld;
  }
  int Ld() const { return static_cast<int>(ld); }
  // Entry (i, j), i >= j.
  double& At(int i, int j) const {
    return j < n1 ? p11[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * ld]
                  : p22[static_cast<std::size_t>(j - n1) + static_cast<std::size_t>(i - n1) * ld];
  }
};

std::atomic<int> gBlockedMinimum{CondPositiveChol::kBlockedMinimum};

// Columns of a panel of the blocked factorization: the diagonal block factored by our own loop,
// the rows below by a triangular solve, the rest by rank-kPanel updates.
constexpr int kPanel = 192;
// Columns of a panel's diagonal block factored by our own loop at a time; the rest of the block
// is updated through the BLAS.
constexpr int kInnerColumns = 48;
// Rows produced at a time when the blocked factor is filled, columns of a row segment (a
// multiple of 16, the widest step of the combination kernel) and storage columns of the blocks
// that the filling threads take.
constexpr int kFillRows = 8;
constexpr int kFillColumns = 128;
constexpr int kFillBlock = 64;

#if defined(__SANITIZE_THREAD__)
#define ZEL_CHOL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEL_CHOL_THREAD_SANITIZER 1
#endif
#endif

// Threads the BLAS may use: the library-wide count. Under ThreadSanitizer one: the BLAS's workers
// receive their work through synchronisation that is not instrumented, so every read of our
// matrices by them would be reported as a race.
int BlasThreadCount() {
#if defined(ZEL_CHOL_THREAD_SANITIZER)
  return 1;
#else
  return ZelGetNumberOfThreads();
#endif
}

// The BLAS runs on the library-wide thread count (or on `count` threads) while one of these
// lives. The BLAS's count is process-wide, so the factorizations and solves that use it take
// turns. On one thread, each BLAS call runs on the thread that makes it: several of our threads
// may then make calls at once.
class BlasThreads {
 public:
  explicit BlasThreads(int count = BlasThreadCount()) : _Lock(Mutex()) {
    _Previous = openblas_get_num_threads();
    openblas_set_num_threads(std::max(1, count));
  }
  ~BlasThreads() { openblas_set_num_threads(_Previous); }
  BlasThreads(const BlasThreads&) = delete;
  BlasThreads& operator=(const BlasThreads&) = delete;

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> _Lock;
  int _Previous = 1;
};

}  // namespace

// The system being factored: the packed kernel block (its leading N x N block is A) and the
// M polynomial rows (row k holds monomial k at the N constraints).
struct CondPositiveChol::Input {
  const double* kernel = nullptr;
  std::vector<const double*> polynomial;

  double Kernel(int i, int j) const { return Packed(kernel, i, j); }
  double Poly(int i, int k) const { return polynomial[static_cast<std::size_t>(k)][i]; }
};

void CondPositiveChol::FactorDeleter::operator()(double* factor) const {
  ZelCholKernels::FreePacked(factor);
}

// ---- construction --------------------------------------------------------------------------

CondPositiveChol::CondPositiveChol(int N, int M, const ZelMathNxNFullSymMatrix& A, double pivotMin,
                                   double seuilSV, ZelMathProgressContext* progress)
    : _Progress(progress) {
  Init();
  _N = N;
  _M = M;
  if (N < 2 || M < 0) return;
  // The polynomial block sits in rows N to N + M - 1; with M = 0 the leading N x N block serves.
  if (M > 0 ? A.GetDim() != N + M : A.GetDim() < N) return;
  Input input;
  input.kernel = A.GetFullMatrixCoef();
  for (int k = 0; k < M; ++k) input.polynomial.push_back(input.kernel + RowStart(N + k));
  Factor(input, pivotMin, seuilSV);
}

CondPositiveChol::CondPositiveChol(int N, int M, const double* kernelPacked,
                                   const double* polynomialRows, double pivotMin, double seuilSV,
                                   ZelMathProgressContext* progress)
    : _Progress(progress) {
  Init();
  _N = N;
  _M = M;
  if (N < 2 || M < 0) return;
  if (!kernelPacked || (M > 0 && !polynomialRows)) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return;
  }
  Input input;
  input.kernel = kernelPacked;
  for (int k = 0; k < M; ++k)
    input.polynomial.push_back(polynomialRows + static_cast<std::size_t>(k) * N);
  Factor(input, pivotMin, seuilSV);
}

CondPositiveChol::CondPositiveChol(int symmetryType, ZelMathProgressContext* progress)
    : _Progress(progress), _SymmetryType(symmetryType) {
  Init();
}

CondPositiveChol::~CondPositiveChol() {
  if (_Progress) _Progress->Release();
  _Progress = nullptr;
}

void CondPositiveChol::Init() {
  ReleaseAll();
  _N = 0;
  _M = 0;
  _Done = 0;
  _ProgressFraction = 0.0;
  _SingularMoment = 0;
  if (_Progress) _Progress->AddRef();
}

void CondPositiveChol::ReleaseAll() {
  _Mask.RemoveAll();
  _L.reset();
  _PackedCopy.reset();
  _Blocked = false;
  _ACoefs = nullptr;
  _NonPivots.clear();
  _Pivots.clear();
  _Work.clear();
  _F.reset();
  _G.reset();
  _C.reset();
  _BInv.reset();
}

void CondPositiveChol::Factor(const Input& input, double pivotMin, double seuilSV) {
  if (_M > 0) {
    PrepareSolve(input, pivotMin, seuilSV);
    return;
  }
  // Plain Cholesky of A, computed in a copy of its packed coefficients.
  const double* kernel = input.kernel;
  if (!FillFactor(_N, [kernel](int i, int c0, int c1, double* out) {
        std::memcpy(out, kernel + RowStart(i) + c0,
                    static_cast<std::size_t>(c1 - c0) * sizeof(double));
      }))
    return;
  _Done = CholeskyFactor(_N, pivotMin) ? 1 : 0;
}

int CondPositiveChol::SetBlockedMinimum(int n) {
  return gBlockedMinimum.exchange(n < 1 ? kBlockedMinimum : n);
}

template <class RowWriter>
bool CondPositiveChol::FillFactor(int n, const RowWriter& row) {
  _PackedCopy.reset();
  // A worker of a parallel part keeps to the packed kernels (see ZelThreadCountScope).
  _Blocked = n >= gBlockedMinimum.load(std::memory_order_relaxed) && !ZelIsWorkerThread();
  _L.reset(ZelCholKernels::AllocatePacked(RowStart(n), !_Blocked));
  if (!_L) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return false;
  }
  if (!_Blocked) {
    for (int i = 0; i < n; ++i) row(i, 0, i + 1, _L.get() + RowStart(i));
    return true;
  }
  // The storage's columns are shared out by blocks of kFillBlock between the library-wide
  // number of threads. Storage column c holds column c of the first rectangle (entries (i, c),
  // i >= c) and, in its upper part, row n1 + c of L22 (column c of U22, for odd n one storage
  // column further): n + 1 entries in all, so the blocks weigh the same, and each thread first
  // touches pages of its own (threads that filled whole rows touched every column's fresh pages
  // at once and queued for them: 2900 rows took 20 to 29 ms on 15 threads, as long as on one,
  // against 6 to 8 ms so). Entries (i, c0..c1 - 1) of the first rectangle are made by groups of
  // kFillRows rows into a buffer of kFillRows x kFillBlock (4 KB), then written a cache line of
  // each column per group; the rows of L22 are made in place, in segments that start at
  // multiples of kFillColumns. The writers of a blocked factor only copy entries, so that the
  // segments leave the numbers as they are.
  const Halves h(_L.get(), n);
  const int blocks = (h.n1 + kFillBlock - 1) / kFillBlock;
  const int threads = std::max(1, std::min(ZelGetNumberOfThreads(), blocks));
  std::atomic<int> next{0};
  auto work = [&]() {
    std::vector<double> buffer(static_cast<std::size_t>(kFillRows) * kFillBlock);
    for (;;) {
      const int block = next.fetch_add(1);
      if (block >= blocks) return;
      const int c0 = block * kFillBlock;
      const int c1 = std::min(h.n1, c0 + kFillBlock);
      for (int r0 = c0; r0 < n; r0 += kFillRows) {
        const int r1 = std::min(n, r0 + kFillRows);
        auto at = [&](int i, int j) -> double& {
          return buffer[static_cast<std::size_t>(i - r0) * kFillBlock + (j - c0)];
        };
        for (int i = r0; i < r1; ++i) row(i, c0, std::min(c1, i + 1), &at(i, c0));
        for (int j = c0; j < std::min(c1, r1); ++j) {
          double* column = h.p11 + static_cast<std::size_t>(j) * h.ld;
          for (int i = std::max(r0, j); i < r1; ++i) column[i] = at(i, j);
        }
      }
      for (int i = h.n1 + c0; i < std::min(n, h.n1 + c1); ++i) {
        double* out = h.p22 + static_cast<std::size_t>(i - h.n1) * h.ld;  // out[j - n1] = L(i, j)
        for (int s0 = h.n1; s0 <= i;) {
          const int s1 = std::min(i + 1, (s0 / kFillColumns + 1) * kFillColumns);
          row(i, s0, s1, out + (s0 - h.n1));
          s0 = s1;
        }
      }
    }
  };
  ZelCholKernels::RunOnThreads(threads, work);
  return true;
}

const double* CondPositiveChol::GetFactor() const {
  if (!_L || !_Blocked) return _L.get();
  if (_PackedCopy) return _PackedCopy.get();
  const int n = _M > 0 ? _N - _M : _N;
  _PackedCopy.reset(ZelCholKernels::AllocatePacked(RowStart(n)));
  if (!_PackedCopy) return nullptr;
  const Halves h(_L.get(), n);
  for (int i = 0; i < n; ++i) {
    double* row = _PackedCopy.get() + RowStart(i);
    for (int j = 0; j < i; ++j) row[j] = h.At(i, j);
    row[i] = 1.0 / h.At(i, i);
  }
  return _PackedCopy.get();
}

// ---- progress ------------------------------------------------------------------------------

int CondPositiveChol::IncrementProgressBar(double delta) {
  // From what the context already shows: a reduced-basis solver and the inner solver it builds
  // share one context, and the second must not start again from 0.
  const double shown = _Progress ? _Progress->GetCurrentValue() : 0.0;
  _ProgressFraction = std::min(1.0, std::max(_ProgressFraction, shown) + delta);
  if (_Progress && _Progress->SetProgressValue(_ProgressFraction))
    return ZelMathErrorMessg("Interrupt", 110, kFile, __LINE__);
  return 0;
}

// ---- Cholesky factorization ----------------------------------------------------------------

// Left-looking and blocked: each block column first loses the contributions of the earlier
// columns; inside it, each sub-block loses those of the block's earlier columns, its diagonal
// block is factored column by column (every diagonal sum tested here) and the rows below are
// solved against it. During the loop the diagonal holds d; it is inverted at the end.
bool CondPositiveChol::CholeskyFactor(int n, double t) {
  if (_Blocked) return CholeskyFactorBlocked(n, t);
  using ZelCholKernels::kBlockColumns;
  using ZelCholKernels::kSubBlockColumns;
  const ZelCholKernels::Workspace work;
  if (!work.IsValid()) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return false;
  }
  double* L = _L.get();
  std::array<double, kSubBlockColumns> inverses{};
  for (int j0 = 0; j0 < n; j0 += kBlockColumns) {
    const int j1 = std::min(n, j0 + kBlockColumns);
    ZelCholKernels::UpdateBlockColumn(L, n, 0, j0, j1, work);
    for (int s0 = j0; s0 < j1; s0 += kSubBlockColumns) {
      const int s1 = std::min(j1, s0 + kSubBlockColumns);
      ZelCholKernels::UpdateBlockColumn(L, n, j0, s0, s1, work);
      if (!FactorDiagonalBlock(n, s0, s1, t, inverses.data())) return false;
      ZelCholKernels::SolvePanel(L, n, s0, s1, inverses.data(), work);
    }
  }
  for (int j = 0; j < n; ++j) {
    double& diagonal = L[RowStart(j) + j];
    if (diagonal < t) return false;
    diagonal = 1.0 / diagonal;
  }
  return true;
}

bool CondPositiveChol::FactorDiagonalBlock(int n, int j0, int j1, double t, double* inverses) {
  double* L = _L.get();
  for (int j = j0; j < j1; ++j) {
    if (j % 200 == 199 && IncrementProgressBar(200.0 / n) != 0) {
      ZelMathErrorMessg("Interrupt", 0, kFile, __LINE__);
      return false;
    }
    double* rowJ = L + RowStart(j);
    const double sum = rowJ[j] - ZelCholKernels::Dot(rowJ + j0, rowJ + j0, j - j0);
    if (sum < 0.0) {
      ZelNuvOutput::GetOut() << "@@@@ CondPositiveChol::Cholesky FAILED (sum<0.) sum = " << sum
                             << "\n";
      return false;
    }
    const double d = std::sqrt(sum);
    // A zero or non-finite diagonal (NaN input, threshold 0) cannot be inverted either.
    if (!(d >= t) || !(d > 0.0) || !std::isfinite(d)) {
      ZelNuvOutput::GetOut() << "@@@@ CondPositiveChol::Cholesky FAILED (tdiag<pivot_min) tdiag= "
                             << d << "\n";
      return false;
    }
    const double inverse = 1.0 / d;
    rowJ[j] = d;
    inverses[j - j0] = inverse;
    for (int i = j + 1; i < j1; ++i) {
      double* rowI = L + RowStart(i);
      rowI[j] = (rowI[j] - ZelCholKernels::Dot(rowI + j0, rowJ + j0, j - j0)) * inverse;
    }
  }
  return true;
}

// Right looking on the two rectangles of the blocked layout. First the n1 leading columns, by
// panels: the panel's diagonal block is factored by FactorDenseBlock, the rows below it are
// solved against it (dtrsm) and the panel's contribution leaves the panel columns still to come
// (dsyrk on their diagonal square, dgemm on the rows of L21). Then L22 loses all of L21 at once
// (one dsyrk into U22), and L22 is factored the same way in its transposed storage. The
// diagonal holds d; the blocked solves divide by it.
bool CondPositiveChol::CholeskyFactorBlocked(int n, double t) {
  const Halves h(_L.get(), n);
  const int ld = h.Ld();
  std::vector<double> scratch;
  const BlasThreads threads;
  auto L11 = [&](int i, int j) { return h.p11 + i + static_cast<std::size_t>(j) * h.ld; };
  auto U22 = [&](int i, int j) { return h.p22 + i + static_cast<std::size_t>(j) * h.ld; };
  for (int j0 = 0; j0 < h.n1; j0 += kPanel) {
    const int j1 = std::min(h.n1, j0 + kPanel);
    const int nb = j1 - j0;
    if (!FactorDenseBlock(n, j0, j1, t, L11(j0, j0), 1, h.ld, scratch)) return false;
    if (j1 < n)
      cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasTrans, CblasNonUnit, n - j1, nb, 1.0,
                  L11(j0, j0), ld, L11(j1, j0), ld);
    if (j1 < h.n1) {
      cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, h.n1 - j1, nb, -1.0, L11(j1, j0), ld,
                  1.0, L11(j1, j1), ld);
      if (h.n2 > 0)
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, h.n2, h.n1 - j1, nb, -1.0,
                    L11(h.n1, j0), ld, L11(j1, j0), ld, 1.0, L11(h.n1, j1), ld);
    }
  }
  if (h.n2 > 0)
    cblas_dsyrk(CblasColMajor, CblasUpper, CblasNoTrans, h.n2, h.n1, -1.0, L11(h.n1, 0), ld, 1.0,
                h.p22, ld);
  for (int j0 = 0; j0 < h.n2; j0 += kPanel) {
    const int j1 = std::min(h.n2, j0 + kPanel);
    const int nb = j1 - j0;
    // Entry (a, b) of L22 is U22(b, a): rows of the block are the columns of U22.
    if (!FactorDenseBlock(n, h.n1 + j0, h.n1 + j1, t, U22(j0, j0), h.ld, 1, scratch))
      return false;
    if (j1 < h.n2) {
      cblas_dtrsm(CblasColMajor, CblasLeft, CblasUpper, CblasTrans, CblasNonUnit, nb, h.n2 - j1,
                  1.0, U22(j0, j0), ld, U22(j0, j1), ld);
      cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, h.n2 - j1, nb, -1.0, U22(j0, j1), ld,
                  1.0, U22(j1, j1), ld);
    }
  }
  for (int j = 0; j < n; ++j)
    if (h.At(j, j) < t) return false;
  return true;
}

// The block is copied into a square scratch whose rows are those of the factor (row a of the
// block contiguous at a nb), factored by sub-blocks of kInnerColumns: the columns of each
// sub-block in turn by our own loop (every diagonal sum tested there, progress and interruption
// as column by column), the rows below it inside the block by a triangular solve and the rest of
// the block by a rank update, both through the BLAS; then copied back. Read as a column-major
// matrix with leading dimension nb, the scratch holds L' (upper triangular).
bool CondPositiveChol::FactorDenseBlock(int n, int j0, int j1, double t, double* block,
                                        std::size_t rowStride, std::size_t columnStride,
                                        std::vector<double>& scratch) {
  const int nb = j1 - j0;
  const std::size_t ld = static_cast<std::size_t>(nb);
  scratch.resize(ld * ld);
  double* d = scratch.data();
  for (int a = 0; a < nb; ++a)
    for (int b = 0; b <= a; ++b) d[a * ld + b] = block[a * rowStride + b * columnStride];
  for (int s0 = 0; s0 < nb; s0 += kInnerColumns) {
    const int s1 = std::min(nb, s0 + kInnerColumns);
    for (int a = s0; a < s1; ++a) {
      const int j = j0 + a;
      if (j % 200 == 199 && IncrementProgressBar(200.0 / n) != 0) {
        ZelMathErrorMessg("Interrupt", 0, kFile, __LINE__);
        return false;
      }
      double* rowJ = d + a * ld;
      const double sum = rowJ[a] - ZelCholKernels::Dot(rowJ + s0, rowJ + s0, a - s0);
      if (sum < 0.0) {
        ZelNuvOutput::GetOut() << "@@@@ CondPositiveChol::Cholesky FAILED (sum<0.) sum = " << sum
                               << "\n";
        return false;
      }
      const double root = std::sqrt(sum);
      if (!(root >= t) || !(root > 0.0) || !std::isfinite(root)) {
        ZelNuvOutput::GetOut()
            << "@@@@ CondPositiveChol::Cholesky FAILED (tdiag<pivot_min) tdiag= " << root << "\n";
        return false;
      }
      const double inverse = 1.0 / root;
      rowJ[a] = root;
      for (int i = a + 1; i < s1; ++i) {
        double* rowI = d + i * ld;
        rowI[a] = (rowI[a] - ZelCholKernels::Dot(rowI + s0, rowJ + s0, a - s0)) * inverse;
      }
    }
    if (s1 < nb) {
      // Rows s1.. of columns s0..s1 - 1, then the rows and columns s1.. lose them.
      const int ldi = nb;
      double* u11 = d + s0 * ld + s0;
      double* u12 = d + s1 * ld + s0;
      cblas_dtrsm(CblasColMajor, CblasLeft, CblasUpper, CblasTrans, CblasNonUnit, s1 - s0, nb - s1,
                  1.0, u11, ldi, u12, ldi);
      cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, nb - s1, s1 - s0, -1.0, u12, ldi, 1.0,
                  d + s1 * ld + s1, ldi);
    }
  }
  for (int a = 0; a < nb; ++a)
    for (int b = 0; b <= a; ++b) block[a * rowStride + b * columnStride] = d[a * ld + b];
  return true;
}

// ---- null-space preparation (M > 0) --------------------------------------------------------

void CondPositiveChol::PrepareSolve(const Input& input, double pivotMin, double seuilSV) {
  if (_N <= _M || pivotMin <= 0.0) return;
  _ACoefs = input.kernel;
  try {
    const int n = _N - _M;
    if (ChoosePivots(input, pivotMin) && BuildReduction(input, seuilSV)) {
      if (!ComputeL(input, n)) {
        ZelMathErrorMessg("@@@ Error in ComputeL", 1, nullptr, 0);
      } else if (IncrementProgressBar(0.01) == 0) {
        if (!CholeskyFactor(n, pivotMin))
          ZelMathErrorMessg("@@@ Error in CholeskyFactor", 2, nullptr, 0);
        else
          _Done = 1;
      }
    }
  } catch (const std::bad_alloc&) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
  } catch (const ZelMemoryError&) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
  }
  if (!_Done) _L.reset();
  _ACoefs = nullptr;
}

// Greedy Gram-Schmidt on the rows P_i of the polynomial block: each step takes the constraint
// whose row keeps the largest residual after projection on the directions already chosen.
bool CondPositiveChol::ChoosePivots(const Input& input, double pivotMin) {
  const int N = _N;
  const int M = _M;
  std::vector<double> P(static_cast<std::size_t>(N) * M);
  for (int i = 0; i < N; ++i)
    for (int k = 0; k < M; ++k) P[static_cast<std::size_t>(i) * M + k] = input.Poly(i, k);
  std::vector<double> W(P);
  std::vector<double> U(static_cast<std::size_t>(M) * M, 0.0);
  _Pivots.clear();
  bool singular = false;
  double smallest = std::numeric_limits<double>::infinity();
  for (int k = 0; k < M && !singular; ++k) {
    if (k > 0) {
      const double* u = &U[static_cast<std::size_t>(k - 1) * M];
      for (int i = 0; i < N; ++i) {
        const double* p = &P[static_cast<std::size_t>(i) * M];
        double* w = &W[static_cast<std::size_t>(i) * M];
        double c = 0.0;
        for (int l = 0; l < M; ++l) c += p[l] * u[l];
        for (int l = 0; l < M; ++l) w[l] -= c * u[l];
      }
    }
    double best = -1.0;
    int pivot = -1;
    for (int i = 0; i < N; ++i) {
      const double* w = &W[static_cast<std::size_t>(i) * M];
      double norm2 = 0.0;
      for (int l = 0; l < M; ++l) norm2 += w[l] * w[l];
      if (norm2 > best) {
        best = norm2;
        pivot = i;
      }
    }
    if (pivot < 0 || !(best > 0.0)) {
      singular = true;
      break;
    }
    _Pivots.push_back(pivot);
    const double scale = 1.0 / std::sqrt(best);
    const double* w = &W[static_cast<std::size_t>(pivot) * M];
    for (int l = 0; l < M; ++l) U[static_cast<std::size_t>(k) * M + l] = w[l] * scale;
    smallest = std::min(smallest, best);
  }
  std::vector<char> chosen(static_cast<std::size_t>(N), 0);
  for (int pivot : _Pivots) {
    if (chosen[static_cast<std::size_t>(pivot)]) singular = true;
    chosen[static_cast<std::size_t>(pivot)] = 1;
  }
  if (IncrementProgressBar(0.02) != 0) return false;
  if (singular || pivotMin * pivotMin > smallest) {
    _SingularMoment = 1;
    ZelNuvOutput::GetOut() << "CondPositiveChol : Singular moment = "
                           << (singular ? -1.0 : smallest) << "\n";
    return false;
  }
  _NonPivots.clear();
  for (int i = 0; i < N; ++i)
    if (!chosen[static_cast<std::size_t>(i)]) _NonPivots.push_back(i);
  return IncrementProgressBar(0.02) == 0;
}

// B (the monomials at the pivots), its inverse, C = R B^-1, F and G.
bool CondPositiveChol::BuildReduction(const Input& input, double seuilSV) {
  const int M = _M;
  const int n = _N - M;
  ZelMathNxNMatrix B(M, 0.0);
  for (int k = 0; k < M; ++k)
    for (int l = 0; l < M; ++l) B.SetCoef(k, l, input.Poly(_Pivots[k], l));
  ZelMathMxNMatrix U;
  ZelMathMxNMatrix V;
  std::vector<double> w(static_cast<std::size_t>(M), 0.0);
  const double sigmaMin = B.SVD(U, w.data(), V) == ZelMathDiagnostic_OK ? w.back() : 0.0;
  if (IncrementProgressBar(0.02) != 0) return false;
  if (seuilSV > sigmaMin) {
    ZelNuvOutput::GetOut() << "CondPositiveChol::CondPositiveCho : seuil_SV = " << sigmaMin << "\n";
    _SingularMoment = 1;
    return false;
  }
  _BInv.reset(new ZelMathNxNMatrix(M, 0.0));
  if (B.Inverse(*_BInv) != ZelMathDiagnostic_OK) {
    _SingularMoment = 1;
    return false;
  }
  _C.reset(new ZelMathMxNMatrix(n, M, 0.0));
  const double* bInv = _BInv->GetFullMatrixCoef();
  double* C = _C->GetFullMatrixCoef();
  for (int r = 0; r < n; ++r)
    for (int j = 0; j < M; ++j) {
      const double p = input.Poly(_NonPivots[r], j);
      for (int l = 0; l < M; ++l) C[r * M + l] += p * bInv[j * M + l];
    }
  if (IncrementProgressBar(0.01) != 0) return false;
  _F.reset(new ZelMathMxNMatrix(n, M, 0.0));
  _G.reset(new ZelMathNxNMatrix(M, 0.0));
  double* F = _F->GetFullMatrixCoef();
  double* G = _G->GetFullMatrixCoef();
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < M; ++k) F[r * M + k] = input.Kernel(_NonPivots[r], _Pivots[k]);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < M; ++j) G[i * M + j] = input.Kernel(_Pivots[i], _Pivots[j]);
  return IncrementProgressBar(0.01) == 0;
}

// L = A_RR - C F' - F C' + C G C', written as A_RR - C F' - H C' with H = F - C G: row i of L
// is the kernel row of non-pivot i at the non-pivot columns, less a combination of 2M rows.
bool CondPositiveChol::ComputeL(const Input& input, int n) {
  const int M = _M;
  const double* C = _C->GetFullMatrixCoef();
  const double* F = _F->GetFullMatrixCoef();
  const double* G = _G->GetFullMatrixCoef();
  const std::size_t columns = static_cast<std::size_t>(n);
  // H = F - C G, row r at r M.
  auto h = [&](int r, int k) {
    double t = 0.0;
    for (int l = 0; l < M; ++l) t += C[r * M + l] * G[l * M + k];
    return F[r * M + k] - t;
  };
  // The packed factor's rows read H (made here unless the factor is to be blocked, as the
  // filling decides again); the blocked factor's products take it from X below.
  const bool blocked = n >= gBlockedMinimum.load(std::memory_order_relaxed) && !ZelIsWorkerThread();
  std::vector<double> H(blocked ? 0 : static_cast<std::size_t>(n) * M);
  // F', C' and (for a blocked factor) H', each M rows of n: Y = [F C] and X = [C H] are then
  // two overlapping n x 2M column-major matrices.
  std::vector<double> transposed((blocked ? 3 : 2) * static_cast<std::size_t>(M) * columns);
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < M; ++k) {
      const double hk = h(r, k);
      if (!blocked) H[static_cast<std::size_t>(r) * M + k] = hk;
      else transposed[(2 * M + k) * columns + r] = hk;
      transposed[k * columns + r] = F[r * M + k];
      transposed[(M + k) * columns + r] = C[r * M + k];
    }
  std::vector<const double*> vectors(2 * static_cast<std::size_t>(M));
  for (int t = 0; t < 2 * M; ++t) vectors[static_cast<std::size_t>(t)] = &transposed[t * columns];
  const int* nonPivots = _NonPivots.data();
  // Called from several threads at once for a blocked factor: everything it writes is its own.
  // A blocked factor takes the kernel entries only; the products come after, through the BLAS.
  if (!FillFactor(n, [&](int i, int c0, int c1, double* row) {
        const double* kernelRow = input.kernel + RowStart(nonPivots[i]);
        for (int j = c0; j < c1; ++j) row[j - c0] = kernelRow[nonPivots[j]];
        if (_Blocked) return;
        // Scratch of the calling thread, kept between its calls.
        thread_local std::vector<double> coefs;
        coefs.resize(2 * static_cast<std::size_t>(M));
        for (int k = 0; k < M; ++k) {
          coefs[static_cast<std::size_t>(k)] = C[i * M + k];
          coefs[static_cast<std::size_t>(M + k)] =
              H.empty() ? h(i, k) : H[static_cast<std::size_t>(i) * M + k];
        }
        ZelCholKernels::SubCombination(row, c1 - c0, coefs.data(), vectors.data(), 2 * M);
      }))
    return false;
  if (!_Blocked) return true;
  if (!blocked) {
    // The filling chose otherwise than foreseen (the size limit changed meanwhile): H' now.
    transposed.resize(3 * static_cast<std::size_t>(M) * columns);
    for (int r = 0; r < n; ++r)
      for (int k = 0; k < M; ++k) transposed[(2 * M + k) * columns + r] = h(r, k);
  }
  SubtractProductBlocked(n, 2 * M, transposed.data() + M * columns, transposed.data());
  return true;
}

namespace {
// Columns of the blocked factor updated by one product in the null-space reduction, and rows of
// one product at most.
constexpr int kReductionColumns = 256;
constexpr int kReductionRows = 512;
// Columns of the diagonal triangles updated by one task.
constexpr int kReductionTriangleColumns = 8;
}  // namespace

// L(i, j) -= sum_t X(i, t) Y(j, t) for i >= j, X and Y n x k column-major (leading dimension n),
// on the blocked layout: the rectangles below (first half) or above (transposed second half) the
// diagonal triangles of kReductionColumns columns by dgemm, the triangles by the combination
// kernel. The work is a fixed list of tasks (products of at most kReductionRows rows, groups of
// triangle columns) shared out between the library-wide number of threads, each product made
// by the BLAS on the calling thread: a rank-k update with k = 2M is too thin for the BLAS's own
// threads (they cost more than they save at every size measured), and each entry is computed
// the same way whatever the thread count.
void CondPositiveChol::SubtractProductBlocked(int n, int k, const double* X, const double* Y) {
  const Halves h(_L.get(), n);
  const int ld = h.Ld();
  const int w = kReductionColumns;
  struct Task {
    int kind;  // 0: rectangle of the first half, 1: of U22, 2: triangle columns
    int c0, c1, r0, r1;
  };
  std::vector<Task> tasks;
  for (int c0 = 0; c0 < h.n1; c0 += w) {
    const int c1 = std::min(h.n1, c0 + w);
    // Rows c1 to n - 1 of columns c0 to c1 - 1: entries (i, j) = p11[i + j ld].
    for (int r0 = c1; r0 < n; r0 += kReductionRows)
      tasks.push_back({0, c0, c1, r0, std::min(n, r0 + kReductionRows)});
  }
  for (int c0 = w; c0 < h.n2; c0 += w) {
    const int c1 = std::min(h.n2, c0 + w);
    // Rows 0 to c0 - 1 of the columns c0 to c1 - 1 of U22: U22(a, c) = L(n1 + c, n1 + a).
    for (int r0 = 0; r0 < c0; r0 += kReductionRows)
      tasks.push_back({1, c0, c1, r0, std::min(c0, r0 + kReductionRows)});
  }
  const int total = h.n1 + h.n2;
  for (int q = 0; q < total; q += kReductionTriangleColumns)
    tasks.push_back({2, q, std::min(total, q + kReductionTriangleColumns), 0, 0});
  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    std::vector<double> coefs(static_cast<std::size_t>(k));
    std::vector<const double*> vectors(static_cast<std::size_t>(k));
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= tasks.size()) return;
      const Task& task = tasks[index];
      const int rows = task.r1 - task.r0;
      if (task.kind == 0) {
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, rows, task.c1 - task.c0, k, -1.0,
                    X + task.r0, n, Y + task.c0, n, 1.0,
                    h.p11 + task.r0 + static_cast<std::size_t>(task.c0) * h.ld, ld);
        continue;
      }
      if (task.kind == 1) {
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, rows, task.c1 - task.c0, k, -1.0,
                    Y + h.n1 + task.r0, n, X + h.n1 + task.c0, n, 1.0,
                    h.p22 + task.r0 + static_cast<std::size_t>(task.c0) * h.ld, ld);
        continue;
      }
      // The triangles, one column (of the first half, then of U22) at a time.
      for (int column = task.c0; column < task.c1; ++column) {
        if (column < h.n1) {
          // Entries (i, j), j <= i < end of the column's triangle, contiguous from (j, j).
          const int j = column;
          const int end = std::min(h.n1, (j / w + 1) * w);
          for (int t = 0; t < k; ++t) {
            coefs[static_cast<std::size_t>(t)] = Y[static_cast<std::size_t>(t) * n + j];
            vectors[static_cast<std::size_t>(t)] = X + static_cast<std::size_t>(t) * n + j;
          }
          ZelCholKernels::SubCombination(h.p11 + j + static_cast<std::size_t>(j) * h.ld, end - j,
                                         coefs.data(), vectors.data(), k);
        } else {
          // Column c of U22: entries a = start of its triangle to c, contiguous.
          const int c = column - h.n1;
          const int start = (c / w) * w;
          for (int t = 0; t < k; ++t) {
            coefs[static_cast<std::size_t>(t)] = X[static_cast<std::size_t>(t) * n + h.n1 + c];
            vectors[static_cast<std::size_t>(t)] = Y + static_cast<std::size_t>(t) * n + h.n1 + start;
          }
          ZelCholKernels::SubCombination(h.p22 + start + static_cast<std::size_t>(c) * h.ld,
                                         c - start + 1, coefs.data(), vectors.data(), k);
        }
      }
    }
  };
  const BlasThreads one(1);
  ZelCholKernels::RunOnThreads(
      std::max(1, std::min<int>(ZelGetNumberOfThreads(), static_cast<int>(tasks.size()))), work);
}

// ---- solve ---------------------------------------------------------------------------------

namespace {
// Right-hand sides solved in one sweep over the factor.
constexpr int kBatch = 4;
// Columns of a diagonal block of the blocked solve of several right-hand sides.
constexpr int kSolveColumns = 256;
}  // namespace

// The progress of each vector is reported as if it were solved alone: +0.01 after its forward
// substitution, +0.01 after its backward one.
bool CondPositiveChol::Solve2(double* z, int n, int count, std::size_t stride) {
  if (_Blocked) return Solve2Blocked(z, n, count, stride);
  ZelCholKernels::ForwardSubstitution(_L.get(), n, z, count, stride);
  for (int r = 0; r < count; ++r)
    if (IncrementProgressBar(0.01) != 0) return false;
  ZelCholKernels::BackwardSubstitution(_L.get(), n, z, count, stride);
  for (int r = 0; r < count; ++r)
    if (IncrementProgressBar(0.01) != 0) return false;
  return true;
}

// L y = z as L11 y1 = z1, then L22 y2 = z2 - L21 y1 (L22 = U22'); L' x = y in reverse order.
bool CondPositiveChol::Solve2Blocked(double* z, int n, int count, std::size_t stride) {
  const Halves h(_L.get(), n);
  const int ld = h.Ld();
  const int ldz = static_cast<int>(stride);
  double* z2 = z + h.n1;
  if (count == 1) {
    // One vector: the matrix-vector forms, which read the factor once without repacking it.
    {
      const BlasThreads threads;
      cblas_dtrsv(CblasColMajor, CblasLower, CblasNoTrans, CblasNonUnit, h.n1, h.p11, ld, z, 1);
      if (h.n2 > 0) {
        cblas_dgemv(CblasColMajor, CblasNoTrans, h.n2, h.n1, -1.0, h.p11 + h.n1, ld, z, 1, 1.0,
                    z2, 1);
        cblas_dtrsv(CblasColMajor, CblasUpper, CblasTrans, CblasNonUnit, h.n2, h.p22, ld, z2, 1);
      }
    }
    if (IncrementProgressBar(0.01) != 0) return false;
    {
      const BlasThreads threads;
      if (h.n2 > 0) {
        cblas_dtrsv(CblasColMajor, CblasUpper, CblasNoTrans, CblasNonUnit, h.n2, h.p22, ld, z2, 1);
        cblas_dgemv(CblasColMajor, CblasTrans, h.n2, h.n1, -1.0, h.p11 + h.n1, ld, z2, 1, 1.0, z,
                    1);
      }
      cblas_dtrsv(CblasColMajor, CblasLower, CblasTrans, CblasNonUnit, h.n1, h.p11, ld, z, 1);
    }
    return IncrementProgressBar(0.01) == 0;
  }
  // Several vectors: by diagonal blocks of kSolveColumns, each solved by dtrsm, the rest of the
  // vectors updated by dgemm with the block's rows or columns. The BLAS shares the products'
  // long side out between its threads (a dtrsm of the whole triangle would share out only the
  // few right-hand sides).
  const int b = kSolveColumns;
  {
    const BlasThreads threads;
    // L11 y1 = z1, and z2 -= L21 y1 on the way (the rows below a block reach to n).
    for (int j0 = 0; j0 < h.n1; j0 += b) {
      const int j1 = std::min(h.n1, j0 + b);
      double* block = h.p11 + j0 + static_cast<std::size_t>(j0) * h.ld;
      cblas_dtrsm(CblasColMajor, CblasLeft, CblasLower, CblasNoTrans, CblasNonUnit, j1 - j0, count,
                  1.0, block, ld, z + j0, ldz);
      if (j1 < n)
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n - j1, count, j1 - j0, -1.0,
                    block + (j1 - j0), ld, z + j0, ldz, 1.0, z + j1, ldz);
    }
    // L22 y2 = z2 with L22 = U22': the rows below a block are the block's columns of U22.
    for (int j0 = 0; j0 < h.n2; j0 += b) {
      const int j1 = std::min(h.n2, j0 + b);
      double* block = h.p22 + j0 + static_cast<std::size_t>(j0) * h.ld;
      cblas_dtrsm(CblasColMajor, CblasLeft, CblasUpper, CblasTrans, CblasNonUnit, j1 - j0, count,
                  1.0, block, ld, z2 + j0, ldz);
      if (j1 < h.n2)
        cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, h.n2 - j1, count, j1 - j0, -1.0,
                    block + (j1 - j0) * h.ld, ld, z2 + j0, ldz, 1.0, z2 + j1, ldz);
    }
  }
  for (int r = 0; r < count; ++r)
    if (IncrementProgressBar(0.01) != 0) return false;
  {
    const BlasThreads threads;
    // U22 x2 = y2, from the last block: the rows above a block lose its columns.
    for (int j1 = h.n2; j1 > 0; j1 -= b) {
      const int j0 = std::max(0, j1 - b);
      double* block = h.p22 + j0 + static_cast<std::size_t>(j0) * h.ld;
      cblas_dtrsm(CblasColMajor, CblasLeft, CblasUpper, CblasNoTrans, CblasNonUnit, j1 - j0, count,
                  1.0, block, ld, z2 + j0, ldz);
      if (j0 > 0)
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, j0, count, j1 - j0, -1.0,
                    h.p22 + static_cast<std::size_t>(j0) * h.ld, ld, z2 + j0, ldz, 1.0, z2, ldz);
    }
    if (h.n2 > 0)
      cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, h.n1, count, h.n2, -1.0, h.p11 + h.n1,
                  ld, z2, ldz, 1.0, z, ldz);
    // L11' x1 = y1, from the last block: the rows above a block lose the block's rows of L11.
    for (int j1 = h.n1; j1 > 0; j1 -= b) {
      const int j0 = std::max(0, j1 - b);
      cblas_dtrsm(CblasColMajor, CblasLeft, CblasLower, CblasTrans, CblasNonUnit, j1 - j0, count,
                  1.0, h.p11 + j0 + static_cast<std::size_t>(j0) * h.ld, ld, z + j0, ldz);
      if (j0 > 0)
        cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, j0, count, j1 - j0, -1.0, h.p11 + j0,
                    ld, z + j0, ldz, 1.0, z, ldz);
    }
  }
  for (int r = 0; r < count; ++r)
    if (IncrementProgressBar(0.01) != 0) return false;
  return true;
}

int CondPositiveChol::Solve(const double* b, double* x, int nbRightHandSides) {
  if (!_Done || !b || !x) {
    ZelNuvOutput::GetOut() << "  CondPositiveChol::Solve " << _Done << "\n";
    return 1;
  }
  if (!_L) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (nbRightHandSides < 1) return 0;
  return _M == 0 ? SolvePlain(b, x, nbRightHandSides) : SolveReduced(b, x, nbRightHandSides);
}

// x := b, then the substitutions in x (the caller's x serves as work buffer).
int CondPositiveChol::SolvePlain(const double* b, double* x, int nbRightHandSides) {
  const std::size_t stride = static_cast<std::size_t>(_N);
  std::memmove(x, b, stride * nbRightHandSides * sizeof(double));
  for (int r0 = 0; r0 < nbRightHandSides; r0 += kBatch) {
    const int count = std::min(kBatch, nbRightHandSides - r0);
    if (!Solve2(x + r0 * stride, _N, count, stride)) return 110;
  }
  return 0;
}

// The null-space solve, by groups of right-hand sides; b and x may be the same array.
int CondPositiveChol::SolveReduced(const double* b, double* x, int nbRightHandSides) {
  if (!_C || !_F || !_G || !_BInv || _Pivots.size() != static_cast<std::size_t>(_M))
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int M = _M;
  const int n = _N - M;
  // Per right-hand side of a group: z (n), then v (M: b at the pivots, then t), then mu (M).
  const std::size_t slot = static_cast<std::size_t>(n) + 2 * static_cast<std::size_t>(M);
  const int batch = std::min(kBatch, nbRightHandSides);
  if (_Work.size() < slot * batch) {
    try {
      _Work.assign(slot * batch, 0.0);
    } catch (const std::bad_alloc&) {
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    }
  }
  const std::size_t stride = static_cast<std::size_t>(_N) + M;
  const double* C = _C->GetFullMatrixCoef();
  const double* F = _F->GetFullMatrixCoef();
  const double* G = _G->GetFullMatrixCoef();
  const double* bInv = _BInv->GetFullMatrixCoef();
  for (int r0 = 0; r0 < nbRightHandSides; r0 += batch) {
    const int count = std::min(batch, nbRightHandSides - r0);
    for (int r = 0; r < count; ++r) {
      const double* br = b + (r0 + r) * stride;
      double* z = _Work.data() + r * slot;
      double* v = z + n;
      for (int k = 0; k < M; ++k) v[k] = br[_Pivots[k]];
      for (int i = 0; i < n; ++i) z[i] = br[_NonPivots[i]] - ZelCholKernels::Dot(C + i * M, v, M);
    }
    if (!Solve2(_Work.data(), n, count, slot)) return 110;
    for (int r = 0; r < count; ++r) {
      double* xr = x + (r0 + r) * stride;
      double* z = _Work.data() + r * slot;
      double* v = z + n;
      double* mu = v + M;
      std::fill(mu, mu + M, 0.0);
      for (int i = 0; i < n; ++i) {
        xr[_NonPivots[i]] = z[i];
        for (int k = 0; k < M; ++k) {
          mu[k] -= C[i * M + k] * z[i];
          v[k] -= F[i * M + k] * z[i];
        }
      }
      for (int k = 0; k < M; ++k) {
        xr[_Pivots[k]] = mu[k];
        v[k] -= ZelCholKernels::Dot(G + k * M, mu, M);
      }
      for (int l = 0; l < M; ++l) xr[_N + l] = ZelCholKernels::Dot(bInv + l * M, v, M);
    }
  }
  return 0;
}

// ---- mask and polynomial vectors -----------------------------------------------------------

int CondPositiveChol::BuildMask(int nbMonomials) {
  if (_SymmetryType == 0 || nbMonomials == 0) return 0;
  int degree = 0;
  int block = 0;  // size of one component's block in a three-component layout, 0 for none
  switch (nbMonomials) {
    case 1:
      degree = 0;
      break;
    case 3:
      degree = 0;
      block = 1;
      break;
    case 4:
      degree = 1;
      break;
    case 10:
      degree = 2;
      break;
    case 12:
      degree = 1;
      block = 4;
      break;
    case 20:
      degree = 3;
      break;
    case 30:
      degree = 2;
      block = 10;
      break;
    case 60:
      degree = 3;
      block = 20;
      break;
    default:
      return ZelMathErrorMessg("Error in BuildMask", 33, kFile, __LINE__);
  }
  _Mask.RemoveAll();
  const int parity = _SymmetryType == 2 ? 0 : _SymmetryType;
  const int order = degree + 1;
  ZelMathMarshForEachMonomial(order, [&](int, int, int c, int number) {
    if (c % 2 == parity) return;
    _Mask.Append(number);
    if (block > 0) {
      _Mask.Append(number + block);
      _Mask.Append(number + 2 * block);
    }
  });
  return 0;
}

void CondPositiveChol::PAddProd(double* p, const double* q, double a) const {
  if (!p || !q) return;
  for (int j = 0; j < _M; ++j) p[j] += a * q[j];
}

void CondPositiveChol::PAssign(double* p, const double* q) const {
  if (!p || !q) return;
  for (int j = 0; j < _M; ++j) p[j] = q[j];
}

void CondPositiveChol::PMultiply(double* p, double a) const {
  if (!p) return;
  for (int j = 0; j < _M; ++j) p[j] *= a;
}

double CondPositiveChol::PScal(const double* p, const double* q) const {
  if (!p || !q) return 0.0;
  double s = 0.0;
  for (int j = 0; j < _M; ++j) s += p[j] * q[j];
  return s;
}
