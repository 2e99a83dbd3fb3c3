// Dense 3x3 matrices of doubles.
//
// The nine coefficients are stored row by row; indices run from 0 to 2. A default-built matrix
// is the zero matrix; ZelMath3x3Matrix(d) is d times the identity. Reading or writing a
// coefficient, a row or a column outside 0..2 is a fatal stop with the message
// "AssertionFailed:i >= 0 && i < 3" (the library never does it; it is a programming error).
//
// The operators are the usual ones of linear algebra: A + B, A - B, A * B (matrix product),
// A * v (matrix times column vector), A * s, s * A and A / s (division follows IEEE rules: a zero
// divisor gives infinities, no stop).
#pragma once

#include "ZelMathPoint.h"

class ZelMath3x3Matrix {
 public:
  // The zero matrix.
  ZelMath3x3Matrix() = default;
  // `diagonal` times the identity (1.0 gives the identity).
  explicit ZelMath3x3Matrix(double diagonal);
  // Coefficients row by row: (a00, a01, a02), (a10, a11, a12), (a20, a21, a22).
  ZelMath3x3Matrix(double a00, double a01, double a02, double a10, double a11, double a12,
                   double a20, double a21, double a22);
  // Coefficients row by row from an array of nine doubles.
  explicit ZelMath3x3Matrix(const double coefs[9]);

  static ZelMath3x3Matrix Identity() { return ZelMath3x3Matrix(1.0); }

  double GetCoef(int i, int j) const {
    CheckIndex(i);
    CheckIndex(j);
    return _Coef[3 * i + j];
  }
  void SetCoef(int i, int j, double value) {
    CheckIndex(i);
    CheckIndex(j);
    _Coef[3 * i + j] = value;
  }
  // The nine coefficients, row by row.
  void GetCoefs(double coefs[9]) const;
  const double* GetData() const { return _Coef; }

  ZelMathVector GetColumn(int j) const;
  ZelMathVector GetRow(int i) const;
  void SetColumn(int j, const ZelMathVector& column);
  void SetRow(int i, const ZelMathVector& row);
  // Sets the matrix from its three columns: column j of the matrix is cj.
  void SetMatrix(const ZelMathVector& c0, const ZelMathVector& c1, const ZelMathVector& c2);
  void SetIdentity() { *this = Identity(); }

  ZelMath3x3Matrix Transpose() const;
  // Writes the inverse into `result` and returns true when the matrix is invertible (its LU
  // factorisation with full pivoting finds rank 3 at the relative threshold 3 * machine epsilon).
  // A singular matrix, one holding a NaN or an infinity, and one whose inverse overflows return
  // false and leave `result` unchanged.
  bool Inverse(ZelMath3x3Matrix& result) const;
  double Determinant() const;
  double Trace() const { return _Coef[0] + _Coef[4] + _Coef[8]; }
  // Largest row sum of absolute values: max_i sum_j |a_ij|.
  double InfiniteNorm() const;
  // Square root of the sum of the squared coefficients.
  double FrobeniusNorm() const;

  // Eigen decomposition of a general (not necessarily symmetric) matrix.
  //
  // Returns m, the number of real eigenvalues counted with their multiplicity (1 or 3 for a
  // finite matrix: complex eigenvalues come in conjugate pairs; 0 for a matrix holding a NaN
  // or an infinity). values[0..m-1] receive the real eigenvalues in decreasing order. For each
  // of them flags[i] is 1 when an eigenvector was found, and vectors[i] is then that eigenvector,
  // of unit length, its largest component (in absolute value) positive. Equal eigenvalues whose
  // eigenspace has as many dimensions as their multiplicity get orthonormal vectors spanning
  // it; a defective eigenvalue (eigenspace smaller than its multiplicity) flags only as many
  // copies as its eigenspace has dimensions, the others get flag 0 and the zero vector.
  // Entries from m to 2 are set to value 0, flag 0 and the zero vector.
  //
  // An eigenvalue counts as real when its imaginary part is at most 1e-7 times the largest
  // absolute coefficient, and real eigenvalues closer than that are treated as one repeated
  // eigenvalue (non-normal matrices move their eigenvalues by about the square root of the
  // rounding error, so a tighter test would split repeated ones). A triple eigenvalue with a
  // single eigenvector (one 3x3 Jordan block) moves by about the cube root of the rounding error,
  // beyond that test: unless the matrix is already triangular it comes out as one real value
  // (flagged, with that eigenvector) and a complex pair, so the count is 1.
  int EigenVectors(double values[3], int flags[3], ZelMathVector vectors[3]) const;

  ZelMath3x3Matrix operator+(const ZelMath3x3Matrix& b) const;
  ZelMath3x3Matrix operator-(const ZelMath3x3Matrix& b) const;
  ZelMath3x3Matrix operator-() const;
  ZelMath3x3Matrix operator*(const ZelMath3x3Matrix& b) const;
  ZelMathVector operator*(const ZelMathVector& v) const;
  ZelMath3x3Matrix operator*(double s) const;
  ZelMath3x3Matrix operator/(double s) const;
  ZelMath3x3Matrix& operator+=(const ZelMath3x3Matrix& b);
  ZelMath3x3Matrix& operator-=(const ZelMath3x3Matrix& b);
  ZelMath3x3Matrix& operator*=(double s);
  ZelMath3x3Matrix& operator/=(double s);
  bool operator==(const ZelMath3x3Matrix& b) const;
  bool operator!=(const ZelMath3x3Matrix& b) const { return !(*this == b); }

 private:
  static void CheckIndex(int i) {
    if (i < 0 || i > 2) IndexFailure();
  }
  [[noreturn]] static void IndexFailure();

  double _Coef[9] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
};

inline ZelMath3x3Matrix operator*(double s, const ZelMath3x3Matrix& a) {
  return a * s;
}
