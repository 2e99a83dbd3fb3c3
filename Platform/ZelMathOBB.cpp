// Oriented boxes and their fit to points (principal axes through Eigen).
#include "ZelMathOBB.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One NaN or infinite coordinate would spoil the mean, covariance and extents, so each pass of the
// fit skips points by this same test.
bool IsFinitePoint(const ZelMathPoint& p) {
  return std::isfinite(p.GetX()) && std::isfinite(p.GetY()) && std::isfinite(p.GetZ());
}

// An eigenvector is defined only up to sign, so this picks one: the component of largest magnitude
// becomes positive. For (0.6, -0.8, 0) lead is 1 and the result is (-0.6, 0.8, 0). On a tie the
// strict comparison keeps the lower index.
ZelMathVector WithPositiveLead(const ZelMathVector& v) {
  int lead = 0;
  for (int k = 1; k < 3; ++k)
    if (std::fabs(v[k]) > std::fabs(v[lead])) lead = k;
  return v[lead] < 0.0 ? -v : v;
}

ZelMathVector ToVector(const Eigen::Vector3d& v) {
  return {v[0], v[1], v[2]};
}

// Mean of the finite points and their count.
int FiniteMean(int n, const ZelMathPoint* points, ZelMathPoint& mean) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (!IsFinitePoint(points[i])) continue;
    sum += Eigen::Vector3d(points[i].GetX(), points[i].GetY(), points[i].GetZ());
    ++count;
  }
  // With no finite point the sum stays zero, so the mean is the origin and the caller must look at
  // the returned count.
  if (count > 0) sum /= count;
  mean.SetCoord(sum[0], sum[1], sum[2]);
  return count;
}

// Principal axes of the finite points about `mean`, decreasing spread, right-handed.
void PrincipalAxes(int n, const ZelMathPoint* points, const ZelMathPoint& mean, int count,
                   ZelMathVector axes[3]) {
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  for (int i = 0; i < n; ++i) {
    if (!IsFinitePoint(points[i])) continue;
    const ZelMathVector d = points[i] - mean;
    const Eigen::Vector3d e(d.GetX(), d.GetY(), d.GetZ());
    // Adds the outer product of the offset with itself, which keeps the matrix symmetric as the
    // self-adjoint solver requires.
    covariance += e * e.transpose();
  }
  // count must be the positive value returned by FiniteMean for the same points; zero would fill
  // the matrix with NaN.
  covariance /= count;
  // Eigenvalues come in increasing order.
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
  axes[0] = WithPositiveLead(ToVector(solver.eigenvectors().col(2)));
  axes[1] = WithPositiveLead(ToVector(solver.eigenvectors().col(1)));
  // Taken from the cross product instead of column 0, whose arbitrary sign could make the frame
  // left-handed. Its largest component may therefore be negative, unlike those of the first two
  // axes.
  axes[2] = axes[0] ^ axes[1];
}

}  // namespace

ZelMathOBBBase::ZelMathOBBBase()
    : _Axis{ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0), ZelMathVector(0, 0, 1)},
      _HalfExtent{-kInfinity, -kInfinity, -kInfinity} {}

ZelMathOBBBase::ZelMathOBBBase(const ZelMathVector axes[3], const double halfExtents[3],
                               const ZelMathPoint& center) {
  Set(axes, halfExtents, center);
}

ZelMathOBBBase::ZelMathOBBBase(const ZelMathVector& a1, const ZelMathVector& a2,
                               const ZelMathVector& a3, double h1, double h2, double h3,
                               const ZelMathPoint& center)
    : _Axis{a1, a2, a3}, _HalfExtent{h1, h2, h3}, _Center(center) {}

void ZelMathOBBBase::Set(const ZelMathVector axes[3], const double halfExtents[3],
                         const ZelMathPoint& center) {
  for (int k = 0; k < 3; ++k) {
    _Axis[k] = axes[k];
    _HalfExtent[k] = halfExtents[k];
  }
  _Center = center;
}

bool ZelMathOBBBase::IsEmpty() const {
  // The negated test also catches NaN, which fails every comparison. A half-extent of exactly 0 is
  // not empty, so flat boxes and single points count as boxes.
  for (double h : _HalfExtent)
    if (!(h >= 0.0)) return true;
  return false;
}

void ZelMathOBBBase::GetAxes(ZelMathVector& a1, ZelMathVector& a2, ZelMathVector& a3) const {
  a1 = _Axis[0];
  a2 = _Axis[1];
  a3 = _Axis[2];
}

void ZelMathOBBBase::GetAxes(ZelMathVector axes[3]) const {
  GetAxes(axes[0], axes[1], axes[2]);
}

void ZelMathOBBBase::GetHalfExtents(double& h1, double& h2, double& h3) const {
  h1 = _HalfExtent[0];
  h2 = _HalfExtent[1];
  h3 = _HalfExtent[2];
}

void ZelMathOBBBase::GetHalfExtents(double halfExtents[3]) const {
  GetHalfExtents(halfExtents[0], halfExtents[1], halfExtents[2]);
}

double ZelMathOBBBase::GetLargestHalfExtent() const {
  return std::max({_HalfExtent[0], _HalfExtent[1], _HalfExtent[2]});
}

ZelMathPoint ZelMathOBBBase::XYZtoUVW(const ZelMathPoint& p) const {
  const ZelMathVector d = p - _Center;
  return {_Axis[0] * d, _Axis[1] * d, _Axis[2] * d};
}

// The vector is treated as a position, so the centre is subtracted; a pure direction would come
// out shifted.
ZelMathVector ZelMathOBBBase::XYZtoUVW(const ZelMathVector& p) const {
  return XYZtoUVW(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ())).AsVector();
}

ZelMathPoint ZelMathOBBBase::UVWtoXYZ(const ZelMathPoint& q) const {
  return _Center + _Axis[0] * q.GetX() + _Axis[1] * q.GetY() + _Axis[2] * q.GetZ();
}

ZelMathVector ZelMathOBBBase::UVWtoXYZ(const ZelMathVector& q) const {
  return UVWtoXYZ(ZelMathPoint(q.GetX(), q.GetY(), q.GetZ())).AsVector();
}

bool ZelMathOBBBase::IsContaining(const ZelMathPoint& p, double tolerance) const {
  if (IsEmpty()) return false;
  const ZelMathPoint q = XYZtoUVW(p);
  // Written as a negated <= so that a NaN coordinate counts as outside. A negative tolerance
  // shrinks the region tested.
  for (int k = 0; k < 3; ++k)
    if (!(std::fabs(q[k]) <= _HalfExtent[k] + tolerance)) return false;
  return true;
}

double ZelMathOBBBase::Volume() const {
  if (IsEmpty()) return 0.0;
  return 8.0 * _HalfExtent[0] * _HalfExtent[1] * _HalfExtent[2];
}

// A negative d larger than a half-extent empties the box: 1 with d = -2 gives -1, which IsEmpty
// reports.
void ZelMathOBBBase::Inflate(double d) {
  for (double& h : _HalfExtent) h += d;
}

ZelMathBox ZelMathOBBBase::GetLocalBox() const {
  if (IsEmpty()) return ZelMathBox();
  const double* h = _HalfExtent;
  return ZelMathBox(-h[0], h[0], -h[1], h[1], -h[2], h[2]);
}

ZelMathBox ZelMathOBBBase::GetBoundingBox() const {
  if (IsEmpty()) return ZelMathBox();
  double reach[3] = {0.0, 0.0, 0.0};
  // Along world axis i the farthest corner adds up |A_k[i]| h_k over the three axes. With h1 = h2
  // = 1 and those axes turned 45 degrees about z, the reach in x is 0.707 + 0.707 = 1.414.
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) reach[i] += std::fabs(_Axis[k][i]) * _HalfExtent[k];
  const ZelMathVector r(reach[0], reach[1], reach[2]);
  return ZelMathBox(_Center - r, _Center + r);
}

ZelMathOBB::ZelMathOBB(int n, const ZelMathPoint* points) {
  Fit(n, points);
}

ZelMathOBB::ZelMathOBB(const std::vector<ZelMathPoint>& points) {
  Fit(static_cast<int>(points.size()), points.data());
}

// Works in three passes over the points: mean, axes about that mean, then extents along those
// axes. The box is reset first, so the early returns leave it empty.
void ZelMathOBB::Fit(int n, const ZelMathPoint* points) {
  *this = ZelMathOBB();
  if (points == nullptr || n <= 0) return;
  ZelMathPoint mean;
  const int count = FiniteMean(n, points, mean);
  if (count == 0) return;
  PrincipalAxes(n, points, mean, count, _Axis);
  // Inverted infinite bounds let the first finite point set both ends; count > 0 guarantees there
  // is one.
  double lo[3] = {kInfinity, kInfinity, kInfinity};
  double hi[3] = {-kInfinity, -kInfinity, -kInfinity};
  for (int i = 0; i < n; ++i) {
    if (!IsFinitePoint(points[i])) continue;
    const ZelMathVector d = points[i] - mean;
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], _Axis[k] * d);
      hi[k] = std::max(hi[k], _Axis[k] * d);
    }
  }
  _Center = mean;
  for (int k = 0; k < 3; ++k) {
    // The mean is rarely midway between the extremes, so the centre moves along each axis.
    // Projections from -1 to 3 give a half-extent of 2 and a shift of +1 from the mean.
    _HalfExtent[k] = 0.5 * (hi[k] - lo[k]);
    _Center += _Axis[k] * (0.5 * (lo[k] + hi[k]));
  }
}
