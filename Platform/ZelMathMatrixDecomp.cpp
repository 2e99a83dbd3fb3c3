// Decompositions of the dense matrices: singular values, inverses, determinants and the
// eigenvalues of symmetric matrices. Every one delegates the arithmetic to Eigen; this file only
// maps the row-major and packed storages onto Eigen matrices and fixes the orderings, shapes
// and signs that callers rely on.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "ZelMathMatrix.h"
#include "ZelMathMatrixStorage.h"

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMap = Eigen::Map<RowMatrix>;
using ConstRowMap = Eigen::Map<const RowMatrix>;

bool AllFinite(const double* coefs, std::size_t count) {
  return std::all_of(coefs, coefs + count, [](double c) { return std::isfinite(c); });
}

std::size_t Square(int n) {
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
}

// Singular value decomposition of the m x n row-major matrix `a` into u (m x n), w (n) and
// v (n x n), with the shapes and ordering documented in the header. The three outputs are
// allocated here; nothing is written when the decomposition fails.
ZelMathDiagnostic ComputeSVD(const double* a, int m, int n, std::vector<double>& u,
                             std::vector<double>& w, std::vector<double>& v) {
  std::vector<double> uCoefs = ZelMathAllocateCoefs(static_cast<std::size_t>(m) * n, 0.0);
  std::vector<double> wCoefs = ZelMathAllocateCoefs(static_cast<std::size_t>(n), 0.0);
  std::vector<double> vCoefs = ZelMathAllocateCoefs(Square(n), 0.0);
  if (m == 0) {
    // No row: A is the zero map, any orthonormal basis is right; take the identity.
    for (int k = 0; k < n; ++k) vCoefs[static_cast<std::size_t>(k) * n + k] = 1.0;
  } else if (n > 0) {
    // Jacobi after a column-pivoting QR: accurate to the last singular value, and the QR makes
    // tall (or wide) matrices cost little more than their small side cubed.
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(ConstRowMap(a, m, n),
                                          Eigen::ComputeThinU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success) return ZelMathDiagnostic_NoConvergence;
    const int k = std::min(m, n);
    RowMap(uCoefs.data(), m, n).leftCols(k) = svd.matrixU();
    RowMap(vCoefs.data(), n, n) = svd.matrixV();
    std::copy(svd.singularValues().data(), svd.singularValues().data() + k, wCoefs.begin());
  }
  u.swap(uCoefs);
  w.swap(wCoefs);
  v.swap(vCoefs);
  return ZelMathDiagnostic_OK;
}

// Inverse of the n x n column-major matrix `a` by LU with full pivoting, into `inverse`.
ZelMathDiagnostic InvertSquare(const Eigen::MatrixXd& a, Eigen::MatrixXd& inverse) {
  Eigen::FullPivLU<Eigen::MatrixXd> lu(a);
  if (!lu.isInvertible()) return ZelMathDiagnostic_Singular;
  inverse = lu.inverse();
  if (!inverse.allFinite()) return ZelMathDiagnostic_Singular;
  return ZelMathDiagnostic_OK;
}

// The packed lower triangle of a symmetric n x n matrix written out in full.
Eigen::MatrixXd ExpandPacked(const double* packed, int n) {
  Eigen::MatrixXd full(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      full(i, j) = full(j, i) = packed[static_cast<std::size_t>(i) * (i + 1) / 2 + j];
  return full;
}

// Makes the component of largest magnitude of `vector` positive (the first one on a tie).
void FixSign(Eigen::VectorXd& vector) {
  Eigen::Index largest = 0;
  for (Eigen::Index r = 1; r < vector.size(); ++r)
    if (std::abs(vector(r)) > std::abs(vector(largest))) largest = r;
  if (vector.size() > 0 && vector(largest) < 0.0) vector = -vector;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Singular value decomposition

ZelMathDiagnostic ZelMathMxNMatrix::SVD(ZelMathMxNMatrix& U, double* W, ZelMathMxNMatrix& V) const {
  const int m = _NbRows, n = _NbColumns;
  if (n > 0 && !W) return ZelMathDiagnostic_NullArgument;
  if (!U.AcceptsShape(m, n) || !V.AcceptsShape(n, n)) return ZelMathDiagnostic_SizeMismatch;
  if (!AllFinite(_Coefs.data(), _Coefs.size())) return ZelMathDiagnostic_NotFinite;
  return ZelMathGuard([&] {
    std::vector<double> u, w, v;
    const ZelMathDiagnostic status = ComputeSVD(_Coefs.data(), m, n, u, w, v);
    if (status != ZelMathDiagnostic_OK) return status;
    std::copy(w.begin(), w.end(), W);
    U.Adopt(m, n, std::move(u));
    V.Adopt(n, n, std::move(v));
    return ZelMathDiagnostic_OK;
  });
}

ZelMathDiagnostic ZelMathMxNMatrix::SVD(ZelMathMxNMatrix& U, ZelMathMxNMatrix& W,
                                        ZelMathMxNMatrix& V) const {
  const int m = _NbRows, n = _NbColumns;
  if (!U.AcceptsShape(m, n) || !W.AcceptsShape(n, 1) || !V.AcceptsShape(n, n))
    return ZelMathDiagnostic_SizeMismatch;
  if (!AllFinite(_Coefs.data(), _Coefs.size())) return ZelMathDiagnostic_NotFinite;
  return ZelMathGuard([&] {
    std::vector<double> u, w, v;
    const ZelMathDiagnostic status = ComputeSVD(_Coefs.data(), m, n, u, w, v);
    if (status != ZelMathDiagnostic_OK) return status;
    U.Adopt(m, n, std::move(u));
    W.Adopt(n, 1, std::move(w));
    V.Adopt(n, n, std::move(v));
    return ZelMathDiagnostic_OK;
  });
}

// ---------------------------------------------------------------------------------------------
// Square matrices

ZelMathDiagnostic ZelMathNxNMatrix::Inverse(ZelMathNxNMatrix& result) const {
  const int n = GetDim();
  const double* coefs = GetFullMatrixCoef();
  if (!AllFinite(coefs, Square(n))) return ZelMathDiagnostic_NotFinite;
  return ZelMathGuard([&] {
    std::vector<double> inverseCoefs = ZelMathAllocateCoefs(Square(n), 0.0);
    if (n > 0) {
      Eigen::MatrixXd inverse;
      const ZelMathDiagnostic status = InvertSquare(ConstRowMap(coefs, n, n), inverse);
      if (status != ZelMathDiagnostic_OK) return status;
      RowMap(inverseCoefs.data(), n, n) = inverse;
    }
    result.Adopt(n, n, std::move(inverseCoefs));
    return ZelMathDiagnostic_OK;
  });
}

double ZelMathNxNMatrix::Determinant() const {
  const int n = GetDim();
  if (n == 0) return 1.0;
  const double* coefs = GetFullMatrixCoef();
  if (!AllFinite(coefs, Square(n))) return std::nan("");
  try {
    return Eigen::FullPivLU<Eigen::MatrixXd>(ConstRowMap(coefs, n, n)).determinant();
  } catch (const std::bad_alloc&) {
    return std::nan("");
  }
}

// ---------------------------------------------------------------------------------------------
// Symmetric matrices

ZelMathDiagnostic ZelMathNxNFullSymMatrix::Inverse(ZelMathNxNFullSymMatrix& result) const {
  const int n = _Dim;
  if (!AllFinite(_Coefs.data(), _Coefs.size())) return ZelMathDiagnostic_NotFinite;
  return ZelMathGuard([&] {
    ZelMathNxNFullSymMatrix inverted(n, 0.0);
    if (n > 0) {
      Eigen::MatrixXd inverse;
      const ZelMathDiagnostic status = InvertSquare(ExpandPacked(_Coefs.data(), n), inverse);
      if (status != ZelMathDiagnostic_OK) return status;
      // The computed inverse is symmetric up to rounding; store the mean of both triangles.
      double* packed = inverted.GetFullMatrixCoef();
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) *packed++ = 0.5 * (inverse(i, j) + inverse(j, i));
    }
    result = std::move(inverted);
    return ZelMathDiagnostic_OK;
  });
}

ZelMathDiagnostic ZelMathNxNFullSymMatrix::EvalEigenVal(ZelMathNxNMatrix& V, double* values,
                                                        double tolerance, int option) const {
  const int n = _Dim;
  if (option < 0 || option > (ZelMathEigen_Increasing | ZelMathEigen_ValuesOnly))
    return ZelMathDiagnostic_BadOption;
  if (n > 0 && !values) return ZelMathDiagnostic_NullArgument;
  if (!AllFinite(_Coefs.data(), _Coefs.size())) return ZelMathDiagnostic_NotFinite;
  const bool valuesOnly = (option & ZelMathEigen_ValuesOnly) != 0;
  const bool increasing = (option & ZelMathEigen_Increasing) != 0;
  return ZelMathGuard([&] {
    ZelMathNxNMatrix vectors(valuesOnly ? 0 : n, 0.0);
    std::vector<double> sorted(static_cast<std::size_t>(n), 0.0);
    if (n > 0) {
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(
          ExpandPacked(_Coefs.data(), n),
          valuesOnly ? Eigen::EigenvaluesOnly : Eigen::ComputeEigenvectors);
      if (solver.info() != Eigen::Success) return ZelMathDiagnostic_NoConvergence;
      // The solver gives increasing values; position k takes solver index source(k).
      auto source = [&](int k) { return increasing ? k : n - 1 - k; };
      const Eigen::VectorXd& lambda = solver.eigenvalues();
      const double cut = tolerance > 0.0 ? tolerance * lambda.cwiseAbs().maxCoeff() : -1.0;
      for (int k = 0; k < n; ++k) {
        const double value = lambda(source(k));
        sorted[static_cast<std::size_t>(k)] = std::abs(value) <= cut ? 0.0 : value;
      }
      if (!valuesOnly) {
        RowMap columns(vectors.GetFullMatrixCoef(), n, n);
        for (int k = 0; k < n; ++k) {
          Eigen::VectorXd column = solver.eigenvectors().col(source(k));
          FixSign(column);
          columns.col(k) = column;
        }
      }
    }
    std::copy(sorted.begin(), sorted.end(), values);
    if (!valuesOnly) V = std::move(vectors);
    return ZelMathDiagnostic_OK;
  });
}
