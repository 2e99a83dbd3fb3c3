// Storage, access, products and transposition of the dense matrices. The decompositions (SVD,
// inverses, eigenvalues) live in ZelMathMatrixDecomp.cpp.
#include "ZelMathMatrix.h"

#include <Eigen/Core>
#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "ZelMathMatrixStorage.h"
#include "ZelSystem.h"

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMap = Eigen::Map<RowMatrix>;
using ConstRowMap = Eigen::Map<const RowMatrix>;

const char* const kSourceFile = "Platform\\ZelMathMatrix";

// The size_t casts come before the product: two int sizes near 2^31 would overflow in int
// arithmetic, while their product stays below 2^62. A zero or negative size on either side gives
// 0, so a negative value never turns into a huge unsigned count.
std::size_t Count(int m, int n) {
  if (m <= 0 || n <= 0) return 0;
  return static_cast<std::size_t>(m) * static_cast<std::size_t>(n);
}

// n(n + 1)/2 for n >= 0 (fits in 64 bits for every int n).
std::size_t PackedCount(int n) {
  if (n <= 0) return 0;
  const std::size_t dim = static_cast<std::size_t>(n);
  // Of two consecutive integers one is even, so the halving is exact: n = 3 gives 3 * 4 / 2 = 6
  // stored entries.
  return dim * (dim + 1) / 2;
}

// The constructors clamp their dimensions with this, in step with Count and PackedCount, which
// give 0 coefficients for the same negative sizes. A -2 x 3 request becomes 0 rows, 3 columns and
// no coefficient.
int NonNegative(int size) {
  return size > 0 ? size : 0;
}

using SymCoefs = std::vector<double, ZelMathDefaultInitAllocator<double>>;

// `count` doubles of *value, or unset for a null value; throws ZelMemoryError like
// ZelMathAllocateCoefs.
SymCoefs AllocateSymCoefs(std::size_t count, const double* value) {
  const std::size_t limit = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double);
  try {
    // Without a value the vector builds its elements through the allocator's one-argument
    // construct, which leaves the doubles unset. A count above the limit skips the allocation and
    // reaches the same Throw as a caught exception.
    if (count <= limit) return value ? SymCoefs(count, *value) : SymCoefs(count);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  ZelError::Throw(ZelMemoryError(1), kSourceFile, __LINE__);
  return {};  // not reached: Throw raises
}

// The new array can start unset because the copy overwrites every element at once. Going through
// AllocateSymCoefs, instead of the vector's own copy, is what makes a failed allocation surface as
// ZelMemoryError.
SymCoefs CopySymCoefs(const SymCoefs& source) {
  SymCoefs copy = AllocateSymCoefs(source.size(), nullptr);
  std::copy(source.begin(), source.end(), copy.begin());
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared storage helpers

std::vector<double> ZelMathAllocateCoefs(std::size_t count, double value) {
  // The language caps an array at PTRDIFF_MAX bytes; larger counts can never be allocated.
  const std::size_t limit = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double);
  try {
    if (count <= limit) return std::vector<double>(count, value);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  ZelError::Throw(ZelMemoryError(1), kSourceFile, __LINE__);
  return {};  // not reached: Throw raises
}

std::vector<double> ZelMathCopyCoefs(const std::vector<double>& source) {
  std::vector<double> copy = ZelMathAllocateCoefs(source.size(), 0.0);
  std::copy(source.begin(), source.end(), copy.begin());
  return copy;
}

// ---------------------------------------------------------------------------------------------
// ZelMathMxNMatrix

ZelMathMxNMatrix::ZelMathMxNMatrix(int m, int n, double value)
    : _NbRows(NonNegative(m)),
      _NbColumns(NonNegative(n)),
      _Coefs(ZelMathAllocateCoefs(Count(m, n), value)) {}

// The delegated constructor has already sized and zeroed the array, so null data leaves zeros.
// Non-null data must hold at least _Coefs.size() doubles; nothing is read when a size is zero or
// negative.
ZelMathMxNMatrix::ZelMathMxNMatrix(int m, int n, const double* data) : ZelMathMxNMatrix(m, n, 0.0) {
  if (data) std::copy(data, data + _Coefs.size(), _Coefs.begin());
}

ZelMathMxNMatrix::ZelMathMxNMatrix(const ZelMathMxNMatrix& other)
    : _NbRows(other._NbRows),
      _NbColumns(other._NbColumns),
      _Coefs(ZelMathCopyCoefs(other._Coefs)) {}

ZelMathMxNMatrix::ZelMathMxNMatrix(ZelMathMxNMatrix&& other) noexcept
    : _NbRows(other._NbRows), _NbColumns(other._NbColumns), _Coefs(std::move(other._Coefs)) {
  // The dimensions must go to 0 along with the array: CheckIndex tests only the dimensions, so
  // stale ones would let an access through to an empty vector.
  other._NbRows = other._NbColumns = 0;
  other._Coefs.clear();
}

ZelMathMxNMatrix& ZelMathMxNMatrix::operator=(const ZelMathMxNMatrix& other) {
  // The copy is complete before Adopt touches the target, so a failed allocation leaves the target
  // as it was.
  if (this != &other) Adopt(other._NbRows, other._NbColumns, ZelMathCopyCoefs(other._Coefs));
  return *this;
}

ZelMathMxNMatrix& ZelMathMxNMatrix::operator=(ZelMathMxNMatrix&& other) noexcept {
  // The source is emptied only if the shape was accepted; on refusal both matrices keep their
  // contents. After Adopt's swap the source holds the target's former coefficients, which the
  // clear drops.
  if (this != &other && Adopt(other._NbRows, other._NbColumns, std::move(other._Coefs))) {
    other._NbRows = other._NbColumns = 0;
    other._Coefs.clear();
  }
  return *this;
}

ZelMathMxNMatrix::~ZelMathMxNMatrix() = default;

void ZelMathMxNMatrix::IndexFailure() {
  ZelFatalError("ZelMathMatrix: coefficient index out of range");
}

void ZelMathMxNMatrix::Fill(double value) {
  std::fill(_Coefs.begin(), _Coefs.end(), value);
}

bool ZelMathMxNMatrix::AcceptsShape(int, int) const {
  return true;
}

// Common path by which assignments, Resize and computed results replace a matrix's contents. The
// caller must supply exactly m * n coefficients, since the count is not checked here. The virtual
// shape test comes first, and the swap allocates nothing, so the change is either whole or absent.
// Afterwards `coefs` holds the old array.
bool ZelMathMxNMatrix::Adopt(int m, int n, std::vector<double>&& coefs) {
  if (!AcceptsShape(m, n)) return false;
  _NbRows = m;
  _NbColumns = n;
  _Coefs.swap(coefs);
  return true;
}

ZelMathDiagnostic ZelMathMxNMatrix::Resize(int m, int n, double value) {
  // Sizes are clamped before the shape test, so a square matrix given (-1, 0) accepts it as 0 x 0.
  // Former coefficients are not carried over to the new shape.
  m = NonNegative(m);
  n = NonNegative(n);
  if (!AcceptsShape(m, n)) return ZelMathDiagnostic_SizeMismatch;
  Adopt(m, n, ZelMathAllocateCoefs(Count(m, n), value));
  return ZelMathDiagnostic_OK;
}

ZelMathDiagnostic ZelMathMxNMatrix::Multiply(const ZelMathMxNMatrix& B, ZelMathMxNMatrix& C) const {
  const int m = _NbRows, k = _NbColumns, p = B._NbColumns;
  if (B._NbRows != k || !C.AcceptsShape(m, p)) return ZelMathDiagnostic_SizeMismatch;
  return ZelMathGuard([&] {
    std::vector<double> product = ZelMathAllocateCoefs(Count(m, p), 0.0);
    // With k = 0 the product of m x 0 and 0 x p is an m x p matrix of zeros, which the fresh array
    // already holds.
    if (k > 0 && !product.empty()) {
      // noalias lets Eigen write straight into the destination without a temporary. That is
      // correct because `product` is separate from both operands, even when C is this matrix or B.
      RowMap(product.data(), m, p).noalias() =
          ConstRowMap(_Coefs.data(), m, k) * ConstRowMap(B._Coefs.data(), k, p);
    }
    C.Adopt(m, p, std::move(product));
    return ZelMathDiagnostic_OK;
  });
}

ZelMathDiagnostic ZelMathMxNMatrix::Multiply(const double* x, double* y) const {
  // No coefficients means no rows or no columns. A 3 x 0 matrix still yields three zeros, without
  // looking at x; a 0 x n matrix writes nothing, so y may be null.
  if (_Coefs.empty()) {
    if (_NbRows > 0 && !y) return ZelMathDiagnostic_NullArgument;
    std::fill(y, y + _NbRows, 0.0);
    return ZelMathDiagnostic_OK;
  }
  if (!x || !y) return ZelMathDiagnostic_NullArgument;
  return ZelMathGuard([&] {
    // Each row reads all of x, so writing y directly would corrupt later rows when both are the
    // same array.
    std::vector<double> result(static_cast<std::size_t>(_NbRows), 0.0);
    for (int i = 0; i < _NbRows; ++i) {
      const double* row = _Coefs.data() + Offset(i, 0);
      double sum = 0.0;
      for (int j = 0; j < _NbColumns; ++j) sum += row[j] * x[j];
      result[static_cast<std::size_t>(i)] = sum;
    }
    std::copy(result.begin(), result.end(), y);
    return ZelMathDiagnostic_OK;
  });
}

ZelMathDiagnostic ZelMathMxNMatrix::TransposeMultiply(const double* x, double* y) const {
  if (_Coefs.empty()) {
    if (_NbColumns > 0 && !y) return ZelMathDiagnostic_NullArgument;
    std::fill(y, y + _NbColumns, 0.0);
    return ZelMathDiagnostic_OK;
  }
  if (!x || !y) return ZelMathDiagnostic_NullArgument;
  return ZelMathGuard([&] {
    std::vector<double> result(static_cast<std::size_t>(_NbColumns), 0.0);
    // Adds x[i] times row i to the result, which reads the coefficients in storage order instead
    // of striding down columns. For rows (1, 2) and (3, 4) with x = (5, 6), the result is (5, 10)
    // after the first row and (23, 34) after the second.
    for (int i = 0; i < _NbRows; ++i) {
      const double* row = _Coefs.data() + Offset(i, 0);
      const double xi = x[i];
      for (int j = 0; j < _NbColumns; ++j) result[static_cast<std::size_t>(j)] += row[j] * xi;
    }
    std::copy(result.begin(), result.end(), y);
    return ZelMathDiagnostic_OK;
  });
}

ZelMathDiagnostic ZelMathMxNMatrix::Transpose(ZelMathMxNMatrix& T) const {
  if (!T.AcceptsShape(_NbColumns, _NbRows)) return ZelMathDiagnostic_SizeMismatch;
  return ZelMathGuard([&] {
    std::vector<double> transposed = ZelMathAllocateCoefs(_Coefs.size(), 0.0);
    // The result has _NbRows columns, so (i, j) lands at j * _NbRows + i. In a 2 x 3 matrix, (0,
    // 2) moves from position 2 to position 4.
    for (int i = 0; i < _NbRows; ++i)
      for (int j = 0; j < _NbColumns; ++j)
        transposed[static_cast<std::size_t>(j) * _NbRows + i] = _Coefs[Offset(i, j)];
    T.Adopt(_NbColumns, _NbRows, std::move(transposed));
    return ZelMathDiagnostic_OK;
  });
}

// Returns the general type even for a square matrix. Unlike the overload with an output argument,
// it reports an allocation failure by throwing ZelMemoryError from the constructor of T.
ZelMathMxNMatrix ZelMathMxNMatrix::Transpose() const {
  ZelMathMxNMatrix T(_NbColumns, _NbRows, 0.0);
  for (int i = 0; i < _NbRows; ++i)
    for (int j = 0; j < _NbColumns; ++j) T._Coefs[T.Offset(j, i)] = _Coefs[Offset(i, j)];
  return T;
}

// ---------------------------------------------------------------------------------------------
// ZelMathNxNMatrix

bool ZelMathNxNMatrix::AcceptsShape(int m, int n) const {
  // Adopt relies on this test to keep square types square: 0 x 0 passes, 0 x 3 does not.
  return m == n;
}

// ---------------------------------------------------------------------------------------------
// ZelMathNxNFullSymMatrix

ZelMathNxNFullSymMatrix::ZelMathNxNFullSymMatrix(int n, double value)
    : _Dim(NonNegative(n)), _Coefs(AllocateSymCoefs(PackedCount(n), &value)) {}

ZelMathNxNFullSymMatrix::ZelMathNxNFullSymMatrix(int n, ZelMathUninitialised)
    : _Dim(NonNegative(n)), _Coefs(AllocateSymCoefs(PackedCount(n), nullptr)) {}

ZelMathNxNFullSymMatrix::ZelMathNxNFullSymMatrix(int n, const double* packed)
    : ZelMathNxNFullSymMatrix(n, 0.0) {
  if (packed) std::copy(packed, packed + _Coefs.size(), _Coefs.begin());
}

ZelMathNxNFullSymMatrix::ZelMathNxNFullSymMatrix(const ZelMathNxNFullSymMatrix& other)
    : _Dim(other._Dim), _Coefs(CopySymCoefs(other._Coefs)) {}

ZelMathNxNFullSymMatrix::ZelMathNxNFullSymMatrix(ZelMathNxNFullSymMatrix&& other) noexcept
    : _Dim(other._Dim), _Coefs(std::move(other._Coefs)) {
  other._Dim = 0;
  other._Coefs.clear();
}

ZelMathNxNFullSymMatrix& ZelMathNxNFullSymMatrix::operator=(const ZelMathNxNFullSymMatrix& other) {
  if (this != &other) {
    // Copying before _Dim changes keeps the dimension and the array consistent if the allocation
    // throws.
    SymCoefs copy = CopySymCoefs(other._Coefs);
    _Dim = other._Dim;
    _Coefs.swap(copy);
  }
  return *this;
}

ZelMathNxNFullSymMatrix& ZelMathNxNFullSymMatrix::operator=(
    ZelMathNxNFullSymMatrix&& other) noexcept {
  if (this != &other) {
    _Dim = other._Dim;
    _Coefs = std::move(other._Coefs);
    other._Dim = 0;
    other._Coefs.clear();
  }
  return *this;
}

ZelMathNxNFullSymMatrix::~ZelMathNxNFullSymMatrix() = default;

void ZelMathNxNFullSymMatrix::IndexFailure() {
  ZelFatalError("ZelMathMatrix: coefficient index out of range");
}

void ZelMathNxNFullSymMatrix::Fill(double value) {
  std::fill(_Coefs.begin(), _Coefs.end(), value);
}

ZelMathDiagnostic ZelMathNxNFullSymMatrix::Multiply(const double* x, double* y) const {
  if (_Dim == 0) return ZelMathDiagnostic_OK;
  if (!x || !y) return ZelMathDiagnostic_NullArgument;
  return ZelMathGuard([&] {
    // Walks the packed rows once: the stored (i, j), j < i, serves both y_i and y_j.
    std::vector<double> result(static_cast<std::size_t>(_Dim), 0.0);
    const double* entry = _Coefs.data();
    // `entry` advances through the whole triangle without recomputing an index; at the end of the
    // inner loop it points at the diagonal, which is counted once. For packed (2, 1, 3) and x =
    // (4, 5), row 0 sets y0 = 8; row 1 adds 1 * 5 to y0, giving 13, and sets y1 = 4 + 15 = 19.
    for (int i = 0; i < _Dim; ++i) {
      double sum = 0.0;
      for (int j = 0; j < i; ++j, ++entry) {
        sum += *entry * x[j];
        result[static_cast<std::size_t>(j)] += *entry * x[i];
      }
      result[static_cast<std::size_t>(i)] += sum + *entry++ * x[i];
    }
    std::copy(result.begin(), result.end(), y);
    return ZelMathDiagnostic_OK;
  });
}

ZelMathDiagnostic ZelMathNxNFullSymMatrix::GetFullMatrix(ZelMathNxNMatrix& full) const {
  return ZelMathGuard([&] {
    // Expanding into a local matrix leaves `full` untouched if the allocation fails.
    ZelMathNxNMatrix expanded(_Dim, 0.0);
    double* out = expanded.GetFullMatrixCoef();
    const std::size_t n = static_cast<std::size_t>(_Dim);
    // Each packed entry is written to both mirrored places. With n = 3, entry (2, 1) is read from
    // packed position 4 and stored at 7 and 5. For an empty matrix `out` is null and the loop does
    // not run.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j)
        out[i * n + j] = out[j * n + i] = _Coefs[i * (i + 1) / 2 + j];
    full = std::move(expanded);
    return ZelMathDiagnostic_OK;
  });
}
