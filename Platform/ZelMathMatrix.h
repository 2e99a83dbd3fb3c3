// Dense matrices of doubles: general m x n, square n x n, and symmetric n x n in packed storage.
//
// Conventions shared by the three families:
//  - Indices run from 0. Reading or writing a coefficient outside the matrix is a fatal stop
//    (ZelFatalError) with the message "ZelMathMatrix: coefficient index out of range".
//  - Negative sizes count as 0. A matrix with no coefficient has null coefficient arrays.
//  - Construction and copy allocate the coefficients; when that storage cannot be had
//    (allocation failure, or an element count beyond what the address space can hold) they throw
//    ZelMemoryError (Platform/ZelSystem.h) and no matrix exists. Nothing else throws: the
//    numerical operations return a ZelMathDiagnostic (0 on success, ZelMathDiagnostic_NoMemory
//    when their working storage fails) and leave their outputs untouched on any failure.
//  - Output matrices are resized to the shape of the result. A square type only takes square
//    shapes (AcceptsShape); handing it a non-square result gives ZelMathDiagnostic_SizeMismatch.
//    Outputs may be the object itself or an input: results are formed aside and then stored.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZelMathDiagnostic.h"

class ZelMathNxNMatrix;

// Tag of the constructors that leave the coefficients unset, for a caller that writes every
// coefficient before any is read: the pages of a large matrix are then first touched by that
// writer (on its threads) instead of by a fill.
struct ZelMathUninitialised {
  explicit ZelMathUninitialised() = default;
};
inline constexpr ZelMathUninitialised kZelMathUninitialised{};

// The standard allocator, except that an element constructed without a value is
// default-initialised (a double is left unset) instead of value-initialised (set to 0).
template <class T>
class ZelMathDefaultInitAllocator : public std::allocator<T> {
 public:
  template <class U>
  struct rebind {
    using other = ZelMathDefaultInitAllocator<U>;
  };
  ZelMathDefaultInitAllocator() noexcept = default;
  template <class U>
  ZelMathDefaultInitAllocator(const ZelMathDefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// General dense m x n matrix, stored row by row: coefficient (i, j) is at i * n + j of the
// coefficient array.
class ZelMathMxNMatrix {
 public:
  ZelMathMxNMatrix() = default;
  // m x n, every coefficient `value`.
  ZelMathMxNMatrix(int m, int n, double value = 0.0);
  ZelMathMxNMatrix(int m, int n, int value) : ZelMathMxNMatrix(m, n, static_cast<double>(value)) {}
  // m x n filled row by row from the m * n doubles at `data`; null data fills with 0.
  ZelMathMxNMatrix(int m, int n, const double* data);
  ZelMathMxNMatrix(const ZelMathMxNMatrix& other);
  ZelMathMxNMatrix(ZelMathMxNMatrix&& other) noexcept;
  // Copies shape and coefficients. When the target's type refuses the shape (a square type
  // given a non-square matrix) the target is left unchanged. The copy may throw ZelMemoryError.
  ZelMathMxNMatrix& operator=(const ZelMathMxNMatrix& other);
  ZelMathMxNMatrix& operator=(ZelMathMxNMatrix&& other) noexcept;
  virtual ~ZelMathMxNMatrix();

  void GetSizeOfMatrix(int& m, int& n) const {
    m = _NbRows;
    n = _NbColumns;
  }
  int GetNbRows() const { return _NbRows; }
  int GetNbColumns() const { return _NbColumns; }
  bool IsEmpty() const { return _Coefs.empty(); }

  double GetCoef(int i, int j) const {
    CheckIndex(i, j);
    return _Coefs[Offset(i, j)];
  }
  void SetCoef(int i, int j, double value) {
    CheckIndex(i, j);
    _Coefs[Offset(i, j)] = value;
  }

  // The m * n coefficients row by row (null for an empty matrix). Callers may read and write
  // them in place; the array lives until the matrix is resized, assigned or destroyed.
  const double* GetFullMatrixCoef() const { return _Coefs.empty() ? nullptr : _Coefs.data(); }
  double* GetFullMatrixCoef() { return _Coefs.empty() ? nullptr : _Coefs.data(); }

  void Fill(double value);

  // True when this matrix's type can hold an m x n matrix (always for the general type).
  virtual bool AcceptsShape(int m, int n) const;
  // Makes the matrix m x n with every coefficient `value`; SizeMismatch when the type refuses
  // the shape (then unchanged). May throw ZelMemoryError like a constructor.
  ZelMathDiagnostic Resize(int m, int n, double value = 0.0);

  // C = this x B (m x k times k x p gives m x p). SizeMismatch when B has not k rows.
  ZelMathDiagnostic Multiply(const ZelMathMxNMatrix& B, ZelMathMxNMatrix& C) const;
  // y = this x (n doubles at x): m doubles at y. x and y may be the same array.
  ZelMathDiagnostic Multiply(const double* x, double* y) const;
  // y = transpose(this) x (m doubles at x): n doubles at y. x and y may be the same array.
  ZelMathDiagnostic TransposeMultiply(const double* x, double* y) const;

  // T = transpose of this (n x m).
  ZelMathDiagnostic Transpose(ZelMathMxNMatrix& T) const;
  ZelMathMxNMatrix Transpose() const;

  // Singular value decomposition A = U diag(W) transpose(V) of this m x n matrix A:
  //   U  m x n, orthonormal columns (columns past min(m, n) are 0 when m < n);
  //   W  n x 1, the singular values, largest first (those past min(m, n) are 0);
  //   V  n x n, orthogonal; column k is the right singular vector of W(k).
  // V is always complete, so when m < n its last n - m columns span the null space of A.
  // NotFinite for an input with NaN or infinite coefficients. Cost: two-sided Jacobi rotations
  // after a column-pivoting QR of the taller side, about m n^2 + n^3 for m >= n.
  ZelMathDiagnostic SVD(ZelMathMxNMatrix& U, ZelMathMxNMatrix& W, ZelMathMxNMatrix& V) const;
  // The same with the n singular values written to the array W (n doubles).
  ZelMathDiagnostic SVD(ZelMathMxNMatrix& U, double* W, ZelMathMxNMatrix& V) const;

 protected:
  // Takes the shape m x n and the m * n coefficients when the type accepts the shape; false,
  // leaving everything unchanged, otherwise.
  bool Adopt(int m, int n, std::vector<double>&& coefs);

 private:
  std::size_t Offset(int i, int j) const {
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(_NbColumns) +
           static_cast<std::size_t>(j);
  }
  void CheckIndex(int i, int j) const {
    if (static_cast<unsigned>(i) >= static_cast<unsigned>(_NbRows) ||
        static_cast<unsigned>(j) >= static_cast<unsigned>(_NbColumns))
      IndexFailure();
  }
  [[noreturn]] static void IndexFailure();

  int _NbRows = 0;
  int _NbColumns = 0;
  std::vector<double> _Coefs;
};

// The name under which some code holds a general dense matrix; same behaviour.
class ZelMathMxNFullMatrix : public ZelMathMxNMatrix {
 public:
  ZelMathMxNFullMatrix() = default;
  ZelMathMxNFullMatrix(int m, int n, double value = 0.0) : ZelMathMxNMatrix(m, n, value) {}
  ZelMathMxNFullMatrix(int m, int n, int value) : ZelMathMxNMatrix(m, n, value) {}
  ZelMathMxNFullMatrix(int m, int n, const double* data) : ZelMathMxNMatrix(m, n, data) {}
  explicit ZelMathMxNFullMatrix(const ZelMathMxNMatrix& other) : ZelMathMxNMatrix(other) {}
  ZelMathMxNFullMatrix(const ZelMathMxNFullMatrix&) = default;
  ZelMathMxNFullMatrix(ZelMathMxNFullMatrix&&) noexcept = default;
  ZelMathMxNFullMatrix& operator=(const ZelMathMxNFullMatrix&) = default;
  ZelMathMxNFullMatrix& operator=(ZelMathMxNFullMatrix&&) noexcept = default;
  ~ZelMathMxNFullMatrix() override = default;
};

// Square dense n x n matrix (row by row, like its base). Only square shapes are accepted.
class ZelMathNxNMatrix : public ZelMathMxNMatrix {
 public:
  ZelMathNxNMatrix() = default;
  explicit ZelMathNxNMatrix(int n, double value = 0.0) : ZelMathMxNMatrix(n, n, value) {}
  ZelMathNxNMatrix(int n, int value) : ZelMathMxNMatrix(n, n, value) {}
  // n x n from the n * n doubles at `data`, row by row; null data fills with 0.
  ZelMathNxNMatrix(int n, const double* data) : ZelMathMxNMatrix(n, n, data) {}
  ZelMathNxNMatrix(const ZelMathNxNMatrix&) = default;
  ZelMathNxNMatrix(ZelMathNxNMatrix&&) noexcept = default;
  ZelMathNxNMatrix& operator=(const ZelMathNxNMatrix&) = default;
  ZelMathNxNMatrix& operator=(ZelMathNxNMatrix&&) noexcept = default;
  ~ZelMathNxNMatrix() override = default;

  int GetDim() const { return GetNbRows(); }
  bool AcceptsShape(int m, int n) const override;

  // result = inverse of this. Singular when the matrix is not invertible to working precision
  // (LU with full pivoting; a pivot below n * machine epsilon times the largest one), NotFinite
  // for NaN or infinite coefficients. The inverse of the empty matrix is the empty matrix.
  ZelMathDiagnostic Inverse(ZelMathNxNMatrix& result) const;
  // Determinant (1 for the empty matrix; NaN when a coefficient is not finite or memory fails).
  double Determinant() const;
};

// The name under which some code holds a square dense matrix; same behaviour.
class ZelMathNxNFullMatrix : public ZelMathNxNMatrix {
 public:
  ZelMathNxNFullMatrix() = default;
  explicit ZelMathNxNFullMatrix(int n, double value = 0.0) : ZelMathNxNMatrix(n, value) {}
  ZelMathNxNFullMatrix(int n, int value) : ZelMathNxNMatrix(n, value) {}
  ZelMathNxNFullMatrix(int n, const double* data) : ZelMathNxNMatrix(n, data) {}
  explicit ZelMathNxNFullMatrix(const ZelMathNxNMatrix& other) : ZelMathNxNMatrix(other) {}
  ZelMathNxNFullMatrix(const ZelMathNxNFullMatrix&) = default;
  ZelMathNxNFullMatrix(ZelMathNxNFullMatrix&&) noexcept = default;
  ZelMathNxNFullMatrix& operator=(const ZelMathNxNFullMatrix&) = default;
  ZelMathNxNFullMatrix& operator=(ZelMathNxNFullMatrix&&) noexcept = default;
  ~ZelMathNxNFullMatrix() override = default;
};

// Options of ZelMathNxNFullSymMatrix::EvalEigenVal, a sum of these bits.
enum ZelMathEigenOption : int {
  ZelMathEigen_Decreasing = 0,  // eigenvalues largest first (the default)
  ZelMathEigen_Increasing = 1,  // eigenvalues smallest first
  ZelMathEigen_ValuesOnly = 2,  // only the eigenvalues; the vector matrix is not touched
};

// Symmetric n x n matrix stored as its lower triangle: entry (i, j), i >= j, is at position
// i(i + 1)/2 + j of the coefficient array of n(n + 1)/2 doubles, which callers may read and
// write in place. Entry (i, j) and its mirror (j, i) are the same stored double.
class ZelMathNxNFullSymMatrix {
 public:
  ZelMathNxNFullSymMatrix() = default;
  // n x n, every coefficient `value`.
  explicit ZelMathNxNFullSymMatrix(int n, double value = 0.0);
  // n x n with every coefficient unset: the caller writes all n(n + 1)/2 before reading any.
  ZelMathNxNFullSymMatrix(int n, ZelMathUninitialised);
  ZelMathNxNFullSymMatrix(int n, int value)
      : ZelMathNxNFullSymMatrix(n, static_cast<double>(value)) {}
  // n x n from the n(n + 1)/2 packed doubles at `packed`; null fills with 0.
  ZelMathNxNFullSymMatrix(int n, const double* packed);
  ZelMathNxNFullSymMatrix(const ZelMathNxNFullSymMatrix& other);
  ZelMathNxNFullSymMatrix(ZelMathNxNFullSymMatrix&& other) noexcept;
  ZelMathNxNFullSymMatrix& operator=(const ZelMathNxNFullSymMatrix& other);
  ZelMathNxNFullSymMatrix& operator=(ZelMathNxNFullSymMatrix&& other) noexcept;
  virtual ~ZelMathNxNFullSymMatrix();

  // Position of entry (i, j) in the packed array, in either order of i and j.
  static std::size_t GetPackedIndex(int i, int j) {
    const std::size_t hi = static_cast<std::size_t>(i >= j ? i : j);
    const std::size_t lo = static_cast<std::size_t>(i >= j ? j : i);
    return hi * (hi + 1) / 2 + lo;
  }

  int GetDim() const { return _Dim; }
  void GetSizeOfMatrix(int& m, int& n) const { m = n = _Dim; }
  // n(n + 1)/2, the length of the packed array.
  std::size_t GetNbCoefs() const { return _Coefs.size(); }

  double GetCoef(int i, int j) const {
    CheckIndex(i, j);
    return _Coefs[GetPackedIndex(i, j)];
  }
  // Sets (i, j) and with it (j, i).
  void SetCoef(int i, int j, double value) {
    CheckIndex(i, j);
    _Coefs[GetPackedIndex(i, j)] = value;
  }

  // The packed lower triangle (null for an empty matrix).
  const double* GetFullMatrixCoef() const { return _Coefs.empty() ? nullptr : _Coefs.data(); }
  double* GetFullMatrixCoef() { return _Coefs.empty() ? nullptr : _Coefs.data(); }

  void Fill(double value);

  // y = this x (n doubles at x): n doubles at y. x and y may be the same array.
  ZelMathDiagnostic Multiply(const double* x, double* y) const;

  // The same matrix with both triangles written out, row by row.
  ZelMathDiagnostic GetFullMatrix(ZelMathNxNMatrix& full) const;

  // result = inverse of this (symmetric too); the same rules as ZelMathNxNMatrix::Inverse.
  ZelMathDiagnostic Inverse(ZelMathNxNFullSymMatrix& result) const;

  // Eigen decomposition S V = V diag(values). `values` receives the n eigenvalues, ordered as
  // `option` says (ZelMathEigenOption; default largest first). Unless ZelMathEigen_ValuesOnly is
  // set, V becomes n x n with the unit eigenvector of values[k] as column k, the vectors
  // orthonormal and each signed so that its component of largest magnitude (the first one on a
  // tie) is positive. Eigenvalues whose magnitude is at most `tolerance` times the largest
  // magnitude are returned as exactly 0 (a tolerance <= 0 keeps them as computed).
  // NullArgument for null values with n > 0, BadOption for an option outside 0 to 3,
  // NotFinite for NaN or infinite coefficients, NoConvergence if the solver fails.
  ZelMathDiagnostic EvalEigenVal(ZelMathNxNMatrix& V, double* values, double tolerance,
                                 int option) const;

 private:
  void CheckIndex(int i, int j) const {
    if (static_cast<unsigned>(i) >= static_cast<unsigned>(_Dim) ||
        static_cast<unsigned>(j) >= static_cast<unsigned>(_Dim))
      IndexFailure();
  }
  [[noreturn]] static void IndexFailure();

  int _Dim = 0;
  std::vector<double, ZelMathDefaultInitAllocator<double>> _Coefs;
};
