// Evaluation of ZelMathMarshFunctionImp: the direct sum over the sources, the kernel terms
// (built-in polyharmonic kernel and kernel objects with the kernel cache) and the polynomial
// part.
//
// Without cache mode nothing here writes the function: the kernel cache and the box hand-over
// are touched only in cache mode, and a kernel term that cannot be computed marks the call's
// own flag (`failed`), which the call returns as its code.
#include <algorithm>
#include <cmath>
#include <utility>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathMarshMonomials.h"
#include "ZelMathMarshRhoPower.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshFunctionImp";

namespace {

// Below this rho^2 the built-in kernel and its derivatives are taken as 0.
constexpr double kBuiltinZero = 1e-24;
// Below this rho^2 a kernel object is evaluated by its limits at the centre.
constexpr double kCentre = 1e-12;

// The three orders of a multi-index sorted from the largest to the smallest, each with its
// component of the difference vector: (p, q, r) and (u, v, w).
struct Pattern {
  int P, Q, R;
  double U, V, W;
};

Pattern SortPattern(const ZelMathVector& d, int gx, int gy, int gz) {
  Pattern s{gx, gy, gz, d.GetX(), d.GetY(), d.GetZ()};
  if (s.P < s.Q) std::swap(s.P, s.Q), std::swap(s.U, s.V);
  if (s.Q < s.R) std::swap(s.Q, s.R), std::swap(s.V, s.W);
  if (s.P < s.Q) std::swap(s.P, s.Q), std::swap(s.U, s.V);
  return s;
}

inline double RhoPower(double rho, double rho2, int p) {
  return ZelMathMarshRhoPower(rho, rho2, p);
}

// The exact partial derivative of s rho^e of pattern g (total order n <= 4) at rho^2 = rho2,
// with q = rho^(e - 2 n).
inline double BuiltinPattern(double s, double e, double rho2, double q, int n, const Pattern& g) {
  const double u = g.U, v = g.V, w = g.W;
  switch (n) {
    case 0:
      return s * q;
    case 1:
      return s * e * u * q;
    case 2:
      if (g.P == 2) return s * e * ((e - 2.0) * u * u + rho2) * q;
      return s * e * (e - 2.0) * u * v * q;
    case 3:
      if (g.P == 3) return s * e * (e - 2.0) * u * ((e - 4.0) * u * u + 3.0 * rho2) * q;
      if (g.P == 2) return s * e * (e - 2.0) * v * ((e - 4.0) * u * u + rho2) * q;
      return s * e * (e - 2.0) * (e - 4.0) * u * v * w * q;
    case 4: {
      const double u2 = u * u;
      if (g.P == 4)
        return s * e * (e - 2.0) *
               ((e - 4.0) * (e - 6.0) * u2 * u2 + 6.0 * (e - 4.0) * u2 * rho2 + 3.0 * rho2 * rho2) *
               q;
      if (g.P == 3)
        return s * e * (e - 2.0) * (e - 4.0) * u * v * ((e - 6.0) * u2 + 3.0 * rho2) * q;
      if (g.Q == 2) {
        const double v2 = v * v;
        return s * e * (e - 2.0) *
               ((e - 4.0) * (e - 6.0) * u2 * v2 + (e - 4.0) * (u2 + v2) * rho2 + rho2 * rho2) * q;
      }
      return s * e * (e - 2.0) * (e - 4.0) * v * w * ((e - 6.0) * u2 + rho2) * q;
    }
    default:
      return 0.0;
  }
}

inline double SquareNorm(const ZelMathVector& d) {
  return d.GetX() * d.GetX() + d.GetY() * d.GetY() + d.GetZ() * d.GetZ();
}

// The kernel order of source orders (ax, ay, az) and requested orders (bx, by, bz); false when
// the requested total order is above 7 (the term is then 0, and the sum could overflow).
// rho = sqrt(rho2), through the one-distance cache when it is on (lastRho2, lastRho); a new
// distance also clears the four flags of derivatives cached for the old one (`phiDone`, null
// when there are none).
inline double CachedRho(bool cacheMode, double rho2, double& lastRho2, double& lastRho,
                        bool* phiDone) {
  if (cacheMode) {
    if (rho2 == lastRho2) return lastRho;
    const double rho = std::sqrt(rho2);
    lastRho2 = rho2;
    lastRho = rho;
    if (phiDone)
      for (int k = 0; k < 4; ++k) phiDone[k] = false;
    return rho;
  }
  return std::sqrt(rho2);
}

inline bool KernelOrders(int ax, int ay, int az, int bx, int by, int bz, short gamma[3]) {
  if (static_cast<long long>(bx) + by + bz > 7) return false;
  gamma[0] = static_cast<short>(ax + bx);
  gamma[1] = static_cast<short>(ay + by);
  gamma[2] = static_cast<short>(az + bz);
  return true;
}

// x^n for a small non-negative n.
inline double IntPower(double x, int n) {
  double r = 1.0;
  for (int i = 0; i < n; ++i) r *= x;
  return r;
}

// a! / (a - d)!, the factor of the d-th derivative of x^a (d <= a).
inline double FallingFactorial(int a, int d) {
  double r = 1.0;
  for (int i = 0; i < d; ++i) r *= a - i;
  return r;
}

// Values and gradients with the built-in kernel, the common request: for the sources of order
// 0, one square root and the two powers rho^e, rho^(e - 2) per source, and the sums kept in
// registers (N requests, axis[k] = -1 for the value, else the axis of the first derivative).
// Sources with a derivative order are skipped and reported through `skipped`.
template <int N>
void LowOrderSum(const ZelMathVector& u, const ZelMathVector* sources,
                 const ZelMathVector* coefficients, const short* derx, const short* dery,
                 const short* derz, int nbSources, const int* axis, double s, int ie, double c2,
                 double* acc, double& lastRho2, double& lastRho, bool& skipped) {
  double sum[N][3] = {};
  bool gradient = false;
  for (int k = 0; k < N; ++k) gradient = gradient || axis[k] >= 0;
  const double se = s * ie;
  const double ux = u.GetX(), uy = u.GetY(), uz = u.GetZ();
  for (int i = 0; i < nbSources; ++i) {
    if ((derx[i] | dery[i] | derz[i]) != 0) {
      skipped = true;
      continue;
    }
    const double d[3] = {ux - sources[i].GetX(), uy - sources[i].GetY(), uz - sources[i].GetZ()};
    const double rho2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + c2;
    if (rho2 < kBuiltinZero) continue;
    const double rho = std::sqrt(rho2);
    lastRho2 = rho2;
    lastRho = rho;
    const double value = s * RhoPower(rho, rho2, ie);
    const double slope = gradient ? se * RhoPower(rho, rho2, ie - 2) : 0.0;
    const double cx = coefficients[i].GetX(), cy = coefficients[i].GetY(),
                 cz = coefficients[i].GetZ();
    for (int k = 0; k < N; ++k) {
      const double v = axis[k] < 0 ? value : slope * d[axis[k]];
      sum[k][0] += cx * v;
      sum[k][1] += cy * v;
      sum[k][2] += cz * v;
    }
  }
  for (int k = 0; k < N; ++k)
    for (int c = 0; c < 3; ++c) acc[3 * k + c] += sum[k][c];
}

}  // namespace

// ---- Public evaluation ------------------------------------------------------------------------

int ZelMathMarshFunctionImp::Evaluate(const ZelMathVector& x, ZelMathVector& value) const {
  if (_FastEval) return FMMEvaluate(x, value);
  return EvaluateDerivative(x, 0, 0, 0, value);
}

int ZelMathMarshFunctionImp::EvaluateDerivative(const ZelMathVector& x, int dx, int dy, int dz,
                                                ZelMathVector& value) const {
  return EvaluateDerivatives(x, 1, &dx, &dy, &dz, &value);
}

int ZelMathMarshFunctionImp::EvaluateDerivatives(const ZelMathVector& x, int count, const int* dx,
                                                 const int* dy, const int* dz,
                                                 ZelMathVector* values) const {
  // At most six derivatives per call.
  if (count > kMaxDerivatives)
    return ZelMathErrorMessg("ZelMathMarshFunctionImp::EvaluateDerivativesTrop de derivees!!!!", 2,
                             kFile, __LINE__);
  // A solution and argument arrays are needed; the coefficient array must hold the
  // polynomial coefficients that follow the radial ones.
  if (!_Coefficients || !_Sources || !_Derx || !_Dery || !_Derz || !_Valid ||
      _NbCoefficients < _NbSources + GetNumberOfMonomials())
    return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  if (!dx || !dy || !dz || !values) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  for (int k = 0; k < count; ++k)
    if (dx[k] < 0 || dy[k] < 0 || dz[k] < 0)
      return ZelMathErrorMessg("ZelMathMarshFunctionImp::EvaluateDerivatives negative order", 2,
                               kFile, __LINE__);
  // Normalised coordinates.
  ZelMathVector u;
  NormalisePoint(x, u);
  // Accumulators of the radial part, three per derivative (only those zeroed: a whole zeroed
  // array is a string store, a fixed cost of every call).
  double acc[3 * kMaxDerivatives];
  for (int j = 0; j < 3 * count; ++j) acc[j] = 0.0;
  // Lazy box cache of compact functions, built once whichever thread comes first.
  EnsureLazyBoxes();
  // Radial part.
  int rc = 0;
  if (!_PolynomialOnly) {
    bool failed = false;
    if (Boxes()) {
      rc = _NewBoxEval ? EvalBox(u, count, dx, dy, dz, acc, failed)
                       : EvalBox_Old(u, count, dx, dy, dz, acc, failed);
      if (_CacheMode) _BoxRadiusHandedOver = false;
    } else {
      rc = EvalElem(u, count, dx, dy, dz, acc, failed);
    }
    // A kernel term that could not be computed must not pass for a result.
    if (failed && rc == 0) rc = 1;
  }
  // Polynomial part and world scaling.
  for (int k = 0; k < count; ++k) {
    double sum[3] = {acc[3 * k], acc[3 * k + 1], acc[3 * k + 2]};
    const long long order = static_cast<long long>(dx[k]) + dy[k] + dz[k];
    if (order > 7) {
      values[k].SetCoord(0.0, 0.0, 0.0);
      continue;
    }
    if (!_RadialOnly && _Order >= 1) AddPolynomialPart(u, dx[k], dy[k], dz[k], sum);
    const double f = _ScalePowers[order];
    values[k].SetCoord(sum[0] * f, sum[1] * f, sum[2] * f);
  }
  return rc;
}

void ZelMathMarshFunctionImp::NormalisePoint(const ZelMathVector& x, ZelMathVector& u) const {
  const double s = _ScalePowers[1];
  u.SetCoord((x.GetX() - _Center.GetX()) * s, (x.GetY() - _Center.GetY()) * s,
             (x.GetZ() - _Center.GetZ()) * s);
}

void ZelMathMarshFunctionImp::NormalisePoint(const double* x, ZelMathVector& u) const {
  NormalisePoint(ZelMathVector(x[0], x[1], x[2]), u);
}

void ZelMathMarshFunctionImp::AddPolynomialPart(const ZelMathVector& u, int dx, int dy, int dz,
                                                double* sum) const {
  const ZelMathVector* c = _Coefficients + _NbSources;
  ZelMathMarshForEachMonomial(_Order, [&](int a, int b, int e, int j) {
    const double p = Polm(u, a, b, e, dx, dy, dz);
    if (p == 0.0) return;
    sum[0] += c[j].GetX() * p;
    sum[1] += c[j].GetY() * p;
    sum[2] += c[j].GetZ() * p;
  });
}

double ZelMathMarshFunctionImp::Polm(const ZelMathVector& u, int a, int b, int c, int dx, int dy,
                                     int dz) {
  if (dx < 0 || dy < 0 || dz < 0 || dx > a || dy > b || dz > c) return 0.0;
  return FallingFactorial(a, dx) * FallingFactorial(b, dy) * FallingFactorial(c, dz) *
         IntPower(u.GetX(), a - dx) * IntPower(u.GetY(), b - dy) * IntPower(u.GetZ(), c - dz);
}

double ZelMathMarshFunctionImp::Polm(const ZelMathVector& u, int a, int b, int c,
                                     const short* der) {
  if (!der) return Polm(u, a, b, c, 0, 0, 0);
  return Polm(u, a, b, c, der[0], der[1], der[2]);
}

// ---- Direct sum -------------------------------------------------------------------------------

int ZelMathMarshFunctionImp::EvalElem(const ZelMathVector& u, int count, const int* dx,
                                      const int* dy, const int* dz, double* acc,
                                      bool& failed) const {
  // The mirror images of a metric are not defined.
  if (_Symmetric && _Metric) return ZelMathErrorMessg("Not implemented", 33, kFile, __LINE__);
  if (_CacheMode) _BoxRadiusHandedOver = false;
  // The side of the mirror the point is on.
  const bool below = _Symmetric && u.GetZ() < 0.0;
  // The vectorised sums when they apply, the scalar ones below otherwise (and when switched off).
  if (_Metric ? MetricSimdSum(u, count, dx, dy, dz, acc, failed)
              : SimdSum(u, count, dx, dy, dz, nullptr, 0, below, acc, failed))
    return 0;
  // The built-in kernel without symmetry or metric has its own loop.
  if (!_Symmetric && !_Metric && !HasKernelObject())
    return EvalElemBuiltin(u, count, dx, dy, dz, acc);
  // Otherwise the metric's accelerator.
  ZelMathMarshMetric::Accelerator* accelerator = _Metric ? _Metric->NewAccelerator(u, -1) : nullptr;
  const ZelMathPoint p(u.GetX(), u.GetY(), u.GetZ());
  // Source by source, in index order.
  for (int i = 0; i < _NbSources; ++i) {
    if (_Symmetric) {
      AddSymmetricTerms(i, u, below, false, count, dx, dy, dz, acc, failed);
    } else if (_Metric) {
      const ZelMathVector& s = _Sources[i];
      ZelMathVector d;
      _Metric->EvalMetric(p, ZelMathPoint(s.GetX(), s.GetY(), s.GetZ()), d, accelerator, i, false);
      AddSourceTerm(i, -d, count, dx, dy, dz, acc, failed);
    } else {
      AddSourceTerm(i, u - _Sources[i], count, dx, dy, dz, acc, failed);
    }
  }
  // The accelerator is this call's own.
  delete accelerator;
  return 0;
}

// The plain direct sum with the built-in kernel: the same terms as QuickExternSolEm, with rho
// and the powers of rho computed once per source for all requested derivatives, and the
// patterns of the requests sorted once per call for the sources of order 0.
int ZelMathMarshFunctionImp::EvalElemBuiltin(const ZelMathVector& u, int count, const int* dx,
                                             const int* dy, const int* dz, double* acc) const {
  const int ie = 2 * _KernelExponent - 3;
  const double e = ie;
  const double s = (_Order % 2 != 0) ? 1.0 : -1.0;
  const double c2 = _MultiQuadC2 > 0.0 ? _MultiQuadC2 : 0.0;
  double lastRho2 = _LastRho2, lastRho = _LastRho;
  if (LowOrderPath(u, count, dx, dy, dz, acc, lastRho2, lastRho)) {
    if (_CacheMode) {
      _LastRho2 = lastRho2;
      _LastRho = lastRho;
    }
    return 0;
  }
  // Requests as seen by a source of order 0: total order (-1 when the term is 0) and the axes
  // of the sorted orders.
  int total[kMaxDerivatives];
  int axes[kMaxDerivatives][3];
  Pattern sorted[kMaxDerivatives];
  int nLow = 5, nHigh = -1;
  for (int k = 0; k < count; ++k) {
    short g[3];
    total[k] = -1;
    if (!KernelOrders(0, 0, 0, dx[k], dy[k], dz[k], g) || g[0] + g[1] + g[2] > 4) continue;
    total[k] = g[0] + g[1] + g[2];
    nLow = std::min(nLow, total[k]);
    nHigh = std::max(nHigh, total[k]);
    // Sort the axes by decreasing order (stable, as SortPattern).
    int a[3] = {0, 1, 2};
    if (g[a[0]] < g[a[1]]) std::swap(a[0], a[1]);
    if (g[a[1]] < g[a[2]]) std::swap(a[1], a[2]);
    if (g[a[0]] < g[a[1]]) std::swap(a[0], a[1]);
    for (int j = 0; j < 3; ++j) axes[k][j] = a[j];
    sorted[k] = Pattern{g[a[0]], g[a[1]], g[a[2]], 0.0, 0.0, 0.0};
  }
  const ZelMathVector* sources = _Sources;
  const ZelMathVector* coefficients = _Coefficients;
  for (int i = 0; i < _NbSources; ++i) {
    const ZelMathVector diff = u - sources[i];
    const double d[3] = {diff.GetX(), diff.GetY(), diff.GetZ()};
    const double rho2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + c2;
    if (rho2 < kBuiltinZero) continue;
    const double rho = std::sqrt(rho2);
    lastRho2 = rho2;
    lastRho = rho;
    const ZelMathVector& c = coefficients[i];
    if ((_Derx[i] | _Dery[i] | _Derz[i]) != 0) {
      AddBuiltinSourceTerm(i, diff, rho2, rho, count, dx, dy, dz, acc);
      continue;
    }
    if (nHigh < 0) continue;
    // q[n] = rho^(e - 2n), from the highest order down by multiplications.
    double q[5];
    q[nHigh] = RhoPower(rho, rho2, ie - 2 * nHigh);
    for (int n = nHigh - 1; n >= nLow; --n) q[n] = q[n + 1] * rho2;
    for (int k = 0; k < count; ++k) {
      const int n = total[k];
      if (n < 0) continue;
      Pattern g = sorted[k];
      g.U = d[axes[k][0]];
      g.V = d[axes[k][1]];
      g.W = d[axes[k][2]];
      const double v = BuiltinPattern(s, e, rho2, q[n], n, g);
      acc[3 * k] += c.GetX() * v;
      acc[3 * k + 1] += c.GetY() * v;
      acc[3 * k + 2] += c.GetZ() * v;
    }
  }
  if (_CacheMode) {
    _LastRho2 = lastRho2;
    _LastRho = lastRho;
  }
  return 0;
}

// Values and first derivatives only: the register-resident sums of LowOrderSum, then the
// sources with a derivative order one by one. False when a request is of higher order.
bool ZelMathMarshFunctionImp::LowOrderPath(const ZelMathVector& u, int count, const int* dx,
                                           const int* dy, const int* dz, double* acc,
                                           double& lastRho2, double& lastRho) const {
  int axis[kMaxDerivatives];
  for (int k = 0; k < count; ++k) {
    const long long n = static_cast<long long>(dx[k]) + dy[k] + dz[k];
    if (n > 1) return false;
    axis[k] = n == 0 ? -1 : (dx[k] == 1 ? 0 : (dy[k] == 1 ? 1 : 2));
  }
  const int ie = 2 * _KernelExponent - 3;
  const double s = (_Order % 2 != 0) ? 1.0 : -1.0;
  const double c2 = _MultiQuadC2 > 0.0 ? _MultiQuadC2 : 0.0;
  bool skipped = false;
  using Sum = void (*)(const ZelMathVector&, const ZelMathVector*, const ZelMathVector*,
                       const short*, const short*, const short*, int, const int*, double, int,
                       double, double*, double&, double&, bool&);
  // One instance per number of requested derivatives, so that its accumulators stay in registers.
  static constexpr Sum kSums[] = {LowOrderSum<1>, LowOrderSum<2>, LowOrderSum<3>,
                                  LowOrderSum<4>, LowOrderSum<5>, LowOrderSum<6>};
  constexpr int kMaxCount = static_cast<int>(sizeof(kSums) / sizeof(kSums[0]));
  if (count < 1 || count > kMaxCount) return count <= 0;
  kSums[count - 1](u, _Sources, _Coefficients, _Derx, _Dery, _Derz, _NbSources, axis, s, ie, c2,
                   acc, lastRho2, lastRho, skipped);
  if (!skipped) return true;
  for (int i = 0; i < _NbSources; ++i) {
    if ((_Derx[i] | _Dery[i] | _Derz[i]) == 0) continue;
    const ZelMathVector d = u - _Sources[i];
    const double rho2 = SquareNorm(d) + c2;
    if (rho2 < kBuiltinZero) continue;
    AddBuiltinSourceTerm(i, d, rho2, std::sqrt(rho2), count, dx, dy, dz, acc);
  }
  return true;
}

// A source with a derivative order, in the built-in direct sum: rho is given.
void ZelMathMarshFunctionImp::AddBuiltinSourceTerm(int i, const ZelMathVector& d, double rho2,
                                                   double rho, int count, const int* dx,
                                                   const int* dy, const int* dz,
                                                   double* acc) const {
  const int ie = 2 * _KernelExponent - 3;
  const double s = (_Order % 2 != 0) ? 1.0 : -1.0;
  const ZelMathVector& c = _Coefficients[i];
  for (int k = 0; k < count; ++k) {
    short g[3];
    if (!KernelOrders(_Derx[i], _Dery[i], _Derz[i], dx[k], dy[k], dz[k], g)) continue;
    const int n = g[0] + g[1] + g[2];
    if (n > 4 || n < 0) continue;
    const double v =
        BuiltinPattern(s, static_cast<double>(ie), rho2, RhoPower(rho, rho2, ie - 2 * n), n,
                       SortPattern(d, g[0], g[1], g[2]));
    acc[3 * k] += c.GetX() * v;
    acc[3 * k + 1] += c.GetY() * v;
    acc[3 * k + 2] += c.GetZ() * v;
  }
}

void ZelMathMarshFunctionImp::AddSourceTerm(int i, const ZelMathVector& d, int count, const int* dx,
                                            const int* dy, const int* dz, double* acc,
                                            bool& failed) const {
  const ZelMathVector& c = _Coefficients[i];
  for (int k = 0; k < count; ++k) {
    short gamma[3];
    if (!KernelOrders(_Derx[i], _Dery[i], _Derz[i], dx[k], dy[k], dz[k], gamma)) continue;
    const double v = SolEm(d, gamma, failed);
    acc[3 * k] += c.GetX() * v;
    acc[3 * k + 1] += c.GetY() * v;
    acc[3 * k + 2] += c.GetZ() * v;
  }
}

// Source i and its mirror image P* = (x, y, -z), which acts with the coefficient
// s_i (C.x, C.y, -C.z), s_i = -1 for an odd z order of the source. Below the mirror the image
// comes first. With `boxTest` (box evaluation) an image counts only inside the support.
void ZelMathMarshFunctionImp::AddSymmetricTerms(int i, const ZelMathVector& u, bool below,
                                                bool boxTest, int count, const int* dx,
                                                const int* dy, const int* dz, double* acc,
                                                bool& failed) const {
  const ZelMathVector& p = _Sources[i];
  const ZelMathVector& c = _Coefficients[i];
  const double sign = (_Derz[i] % 2 != 0) ? -1.0 : 1.0;
  const ZelMathVector direct = u - p;
  const ZelMathVector mirror = u - ZelMathVector(p.GetX(), p.GetY(), -p.GetZ());
  const ZelMathVector mirrorCoef(sign * c.GetX(), sign * c.GetY(), -sign * c.GetZ());
  const ZelMathVector* d[2] = {&direct, &mirror};
  const ZelMathVector* coef[2] = {&c, &mirrorCoef};
  for (int image = 0; image < 2; ++image) {
    const int which = below ? 1 - image : image;
    if (boxTest && !(SquareNorm(*d[which]) < _R2Max)) continue;
    for (int k = 0; k < count; ++k) {
      short gamma[3];
      if (!KernelOrders(_Derx[i], _Dery[i], _Derz[i], dx[k], dy[k], dz[k], gamma)) continue;
      const double v = SolEm(*d[which], gamma, failed);
      acc[3 * k] += coef[which]->GetX() * v;
      acc[3 * k + 1] += coef[which]->GetY() * v;
      acc[3 * k + 2] += coef[which]->GetZ() * v;
    }
  }
}

// ---- Kernel terms -----------------------------------------------------------------------------

bool ZelMathMarshFunctionImp::TakeKernelFailure() const {
  return _KernelFailure.exchange(false);
}

double ZelMathMarshFunctionImp::SolEm(const ZelMathVector& d, const short* gamma) const {
  bool failed = false;
  const double v = SolEm(d, gamma, failed);
  if (failed) _KernelFailure.store(true);
  return v;
}

double ZelMathMarshFunctionImp::SolEm(const ZelMathVector& d, const short* gamma,
                                      bool& failed) const {
  static const short kValue[3] = {0, 0, 0};
  if (!gamma) gamma = kValue;
  // Built-in kernel.
  if (!HasKernelObject()) return QuickExternSolEm(d, gamma);
  return KernelObjectTerm(d, gamma, failed);
}

double ZelMathMarshFunctionImp::QuickExternSolEm(const ZelMathVector& d, const short* gamma) const {
  // No derivative pattern, no value.
  if (!gamma) return 0.0;
  // rho^2, widened by the multiquadric parameter.
  double rho2 = SquareNorm(d);
  if (_MultiQuadC2 > 0.0) rho2 += _MultiQuadC2;
  if (rho2 < kBuiltinZero) return 0.0;
  // rho, through the cache.
  const double rho = CachedRho(_CacheMode, rho2, _LastRho2, _LastRho, nullptr);
  const int n = gamma[0] + gamma[1] + gamma[2];
  if (n > 4 || n < 0) return 0.0;
  // Derivatives of the polyharmonic power rho^(2e - 3).
  const int ie = 2 * _KernelExponent - 3;
  const double s = (_Order % 2 != 0) ? 1.0 : -1.0;
  const double q = RhoPower(rho, rho2, ie - 2 * n);
  return BuiltinPattern(s, static_cast<double>(ie), rho2, q, n,
                        SortPattern(d, gamma[0], gamma[1], gamma[2]));
}

double ZelMathMarshFunctionImp::CallKernel(double rho, int k) const {
  if (_WuView) return _WuView->Evaluate(rho, k);
  if (_SolElem) return _SolElem->Evaluate(rho, k);
  return _Kernel->Evaluate(rho, k);
}

// phi^(k)(rho) at the cached rho, asked from the kernel at most once per cached distance.
double ZelMathMarshFunctionImp::RadialDerivative(double rho, int k) const {
  if (!_PhiDone[k - 1]) {
    _Phi[k - 1] = CallKernel(rho, k);
    _PhiDone[k - 1] = true;
  }
  return _Phi[k - 1];
}

double ZelMathMarshFunctionImp::KernelObjectTerm(const ZelMathVector& d, const short* gamma,
                                                 bool& failed) const {
  // rho^2: handed over by the box evaluation, or computed, tested and widened.
  double rho2;
  if (_BoxRadiusHandedOver && _CacheMode) {
    rho2 = _HandedRho2;
  } else {
    rho2 = SquareNorm(d);
    if (rho2 > _R2Max) return 0.0;
    if (_MultiQuadC2 > 0.0 && !_WuView && _CodeLevel >= 13) rho2 += _MultiQuadC2;
  }
  // rho, through the cache; a new distance empties the cached derivatives.
  const double rho = CachedRho(_CacheMode, rho2, _LastRho2, _LastRho, _PhiDone);
  const int n = gamma[0] + gamma[1] + gamma[2];
  // The value.
  if (n == 0) return CallKernel(rho, 0);
  // At the centre only the even orders 2 and 4 and the first order have limits.
  const bool centre = rho2 < kCentre;
  if (n > 4 || n < 0 || (centre && n == 3)) return 0.0;
  // The derivative pattern sorted, with its multiplicities.
  const Pattern g = SortPattern(d, gamma[0], gamma[1], gamma[2]);
  // Kernel objects give derivatives only in cache mode.
  if (!_CacheMode) {
    ZelMathErrorMessg("EvalBox Forbidden in no cache Mode", 1, kFile, __LINE__);
    failed = true;
    return 0.0;
  }
  // At the centre, the limits of the derivatives that have one.
  if (centre) {
    if (n == 1) return g.U * RadialDerivative(rho, 2);
    if (n == 2) return g.P == 2 ? RadialDerivative(rho, 2) : 0.0;
    if (g.P == 4) return RadialDerivative(rho, 4);
    if (g.P == 2 && g.Q == 2) return RadialDerivative(rho, 4) / 3.0;
    return 0.0;
  }
  double phi[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  for (int k = 1; k <= n; ++k) phi[k] = RadialDerivative(rho, k);
  const double r = rho;
  const double r2 = r * r;
  const double d1 = phi[1] / r;
  const double d2 = n >= 2 ? (r * phi[2] - phi[1]) / (r2 * r) : 0.0;
  const double d3 = n >= 3 ? (r2 * phi[3] - 3.0 * r * phi[2] + 3.0 * phi[1]) / (r2 * r2 * r) : 0.0;
  const double d4 =
      n >= 4 ? (r2 * r * phi[4] - 6.0 * r2 * phi[3] + 15.0 * r * phi[2] - 15.0 * phi[1]) /
                   (r2 * r2 * r2 * r)
             : 0.0;
  const double u = g.U, v = g.V, w = g.W;
  switch (n) {
    case 1:
      return u * d1;
    case 2:
      return g.P == 2 ? d1 + u * u * d2 : u * v * d2;
    case 3:
      if (g.P == 3) return 3.0 * u * d2 + u * u * u * d3;
      if (g.P == 2) return v * d2 + u * u * v * d3;
      return u * v * w * d3;
    default:
      if (g.P == 4) return 3.0 * d2 + 6.0 * u * u * d3 + u * u * u * u * d4;
      if (g.P == 3) return 3.0 * u * v * d3 + u * u * u * v * d4;
      if (g.Q == 2) return d2 + (u * u + v * v) * d3 + u * u * v * v * d4;
      return v * w * d3 + u * u * v * w * d4;
  }
}
