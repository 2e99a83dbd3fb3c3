// Dense 3x3 matrices: element-wise algebra here, factorisations delegated to Eigen.
#include "ZelMath3x3Matrix.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "ZelSystem.h"

namespace {

using ZelEigen3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

ZelEigen3 ToEigen(const double* coefs) {
  return Eigen::Map<const ZelEigen3>(coefs);
}

ZelMath3x3Matrix FromEigen(const ZelEigen3& m) {
  return ZelMath3x3Matrix(m.data());
}

// Relative size, against the largest coefficient, below which imaginary parts and eigenvalue
// gaps count as zero in the eigen decomposition.
constexpr double kEigenRelativeGap = 1e-7;
// Relative residual |A v - lambda v| / max|a_ij| up to which a unit vector is an eigenvector.
constexpr double kEigenRelativeResidual = 1e-6;

// Flips v so that its largest component in absolute value is positive.
ZelMathVector WithPositiveLead(const ZelMathVector& v) {
  int lead = 0;
  for (int k = 1; k < 3; ++k)
    if (std::fabs(v[k]) > std::fabs(v[lead])) lead = k;
  return v[lead] < 0.0 ? -v : v;
}

// The real eigenvalues of `a` (imaginary part at most `gap`), sorted decreasingly; false when
// the solver fails.
bool RealEigenvalues(const ZelEigen3& a, double gap, std::vector<double>& real) {
  Eigen::EigenSolver<Eigen::Matrix3d> solver(a, false);
  if (solver.info() != Eigen::Success) return false;
  for (int k = 0; k < 3; ++k) {
    const std::complex<double> ev = solver.eigenvalues()[k];
    if (std::fabs(ev.imag()) <= gap) real.push_back(ev.real());
  }
  std::sort(real.begin(), real.end(), [](double x, double y) { return x > y; });
  return true;
}

// Fills vectors/flags for the cluster values[first..last) of (nearly) equal eigenvalues: the
// right singular vectors of A - mean * I whose singular values are at most `gap` span the
// eigenspace; at least the smallest one is taken.
void ClusterVectors(const ZelEigen3& a, const double* values, int first, int last, double gap,
                    int* flags, ZelMathVector* vectors) {
  double mean = 0.0;
  for (int i = first; i < last; ++i) mean += values[i];
  mean /= (last - first);
  const ZelEigen3 shifted = a - mean * ZelEigen3::Identity();
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(shifted, Eigen::ComputeFullV);
  const Eigen::Vector3d sigma = svd.singularValues();
  int nullity = 1;
  while (nullity < last - first && sigma[2 - nullity] <= gap) ++nullity;
  for (int k = 0; k < nullity; ++k) {
    const Eigen::Vector3d v = svd.matrixV().col(2 - k);
    vectors[first + k] = WithPositiveLead(ZelMathVector(v[0], v[1], v[2]));
    flags[first + k] = 1;
  }
}

}  // namespace

ZelMath3x3Matrix::ZelMath3x3Matrix(double diagonal) {
  _Coef[0] = _Coef[4] = _Coef[8] = diagonal;
}

ZelMath3x3Matrix::ZelMath3x3Matrix(double a00, double a01, double a02, double a10, double a11,
                                   double a12, double a20, double a21, double a22)
    : _Coef{a00, a01, a02, a10, a11, a12, a20, a21, a22} {}

ZelMath3x3Matrix::ZelMath3x3Matrix(const double coefs[9]) {
  std::copy(coefs, coefs + 9, _Coef);
}

void ZelMath3x3Matrix::IndexFailure() {
  ZelFatalError("AssertionFailed:i >= 0 && i < 3");
}

void ZelMath3x3Matrix::GetCoefs(double coefs[9]) const {
  std::copy(_Coef, _Coef + 9, coefs);
}

ZelMathVector ZelMath3x3Matrix::GetColumn(int j) const {
  CheckIndex(j);
  return {_Coef[j], _Coef[3 + j], _Coef[6 + j]};
}

ZelMathVector ZelMath3x3Matrix::GetRow(int i) const {
  CheckIndex(i);
  return {_Coef[3 * i], _Coef[3 * i + 1], _Coef[3 * i + 2]};
}

void ZelMath3x3Matrix::SetColumn(int j, const ZelMathVector& column) {
  CheckIndex(j);
  for (int i = 0; i < 3; ++i) _Coef[3 * i + j] = column[i];
}

void ZelMath3x3Matrix::SetRow(int i, const ZelMathVector& row) {
  CheckIndex(i);
  for (int j = 0; j < 3; ++j) _Coef[3 * i + j] = row[j];
}

void ZelMath3x3Matrix::SetMatrix(const ZelMathVector& c0, const ZelMathVector& c1,
                                 const ZelMathVector& c2) {
  SetColumn(0, c0);
  SetColumn(1, c1);
  SetColumn(2, c2);
}

ZelMath3x3Matrix ZelMath3x3Matrix::Transpose() const {
  return {_Coef[0], _Coef[3], _Coef[6], _Coef[1], _Coef[4], _Coef[7], _Coef[2], _Coef[5], _Coef[8]};
}

bool ZelMath3x3Matrix::Inverse(ZelMath3x3Matrix& result) const {
  const ZelEigen3 a = ToEigen(_Coef);
  if (!a.allFinite()) return false;
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(a);
  if (!lu.isInvertible()) return false;
  // A matrix of tiny (subnormal) coefficients can pass the relative rank test and still have an
  // inverse beyond the range of doubles; that inverse is refused too.
  const ZelEigen3 inverse = lu.inverse();
  if (!inverse.allFinite()) return false;
  result = FromEigen(inverse);
  return true;
}

double ZelMath3x3Matrix::Determinant() const {
  return ToEigen(_Coef).determinant();
}

double ZelMath3x3Matrix::InfiniteNorm() const {
  double norm = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double sum =
        std::fabs(_Coef[3 * i]) + std::fabs(_Coef[3 * i + 1]) + std::fabs(_Coef[3 * i + 2]);
    norm = std::max(norm, sum);
  }
  return norm;
}

double ZelMath3x3Matrix::FrobeniusNorm() const {
  return ToEigen(_Coef).norm();
}

int ZelMath3x3Matrix::EigenVectors(double values[3], int flags[3], ZelMathVector vectors[3]) const {
  for (int i = 0; i < 3; ++i) {
    values[i] = 0.0;
    flags[i] = 0;
    vectors[i] = ZelMathVector();
  }
  const ZelEigen3 a = ToEigen(_Coef);
  if (!a.allFinite()) return 0;
  const double scale = a.cwiseAbs().maxCoeff();
  const double gap = kEigenRelativeGap * scale;
  std::vector<double> real;
  if (!RealEigenvalues(a, gap, real)) return 0;
  const int count = static_cast<int>(real.size());
  std::copy(real.begin(), real.end(), values);
  for (int first = 0; first < count;) {
    int last = first + 1;
    while (last < count && values[last - 1] - values[last] <= gap) ++last;
    ClusterVectors(a, values, first, last, gap, flags, vectors);
    first = last;
  }
  // A vector is kept only when it really is an eigenvector of its own value.
  for (int i = 0; i < count; ++i) {
    if (flags[i] != 1) continue;
    const ZelMathVector residual = (*this) * vectors[i] - vectors[i] * values[i];
    if (residual.GetNorm() > kEigenRelativeResidual * scale) flags[i] = 0;
  }
  return count;
}

ZelMath3x3Matrix ZelMath3x3Matrix::operator+(const ZelMath3x3Matrix& b) const {
  ZelMath3x3Matrix r(*this);
  return r += b;
}

ZelMath3x3Matrix ZelMath3x3Matrix::operator-(const ZelMath3x3Matrix& b) const {
  ZelMath3x3Matrix r(*this);
  return r -= b;
}

ZelMath3x3Matrix ZelMath3x3Matrix::operator-() const {
  return *this * -1.0;
}

ZelMath3x3Matrix ZelMath3x3Matrix::operator*(const ZelMath3x3Matrix& b) const {
  ZelMath3x3Matrix r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r._Coef[3 * i + j] = _Coef[3 * i] * b._Coef[j] + _Coef[3 * i + 1] * b._Coef[3 + j] +
                           _Coef[3 * i + 2] * b._Coef[6 + j];
  return r;
}

ZelMathVector ZelMath3x3Matrix::operator*(const ZelMathVector& v) const {
  return {GetRow(0) * v, GetRow(1) * v, GetRow(2) * v};
}

ZelMath3x3Matrix ZelMath3x3Matrix::operator*(double s) const {
  ZelMath3x3Matrix r(*this);
  return r *= s;
}

ZelMath3x3Matrix ZelMath3x3Matrix::operator/(double s) const {
  ZelMath3x3Matrix r(*this);
  return r /= s;
}

ZelMath3x3Matrix& ZelMath3x3Matrix::operator+=(const ZelMath3x3Matrix& b) {
  for (int k = 0; k < 9; ++k) _Coef[k] += b._Coef[k];
  return *this;
}

ZelMath3x3Matrix& ZelMath3x3Matrix::operator-=(const ZelMath3x3Matrix& b) {
  for (int k = 0; k < 9; ++k) _Coef[k] -= b._Coef[k];
  return *this;
}

ZelMath3x3Matrix& ZelMath3x3Matrix::operator*=(double s) {
  for (double& c : _Coef) c *= s;
  return *this;
}

ZelMath3x3Matrix& ZelMath3x3Matrix::operator/=(double s) {
  for (double& c : _Coef) c /= s;
  return *this;
}

bool ZelMath3x3Matrix::operator==(const ZelMath3x3Matrix& b) const {
  return std::equal(_Coef, _Coef + 9, b._Coef);
}
