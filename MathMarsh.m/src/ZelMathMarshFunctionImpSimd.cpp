// The vectorised direct sum of ZelMathMarshFunctionImp with the built-in kernel: the source
// copy (separate arrays of positions and coefficients, built once under a lock like the box
// cache) and the call of the vectorised sums, the sources with a derivative order by the
// scalar terms.
#include <cmath>
#include <mutex>
#include <new>

#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSimdSums.h"

namespace {

// Below this rho^2 the built-in kernel and its derivatives are taken as 0 (as the scalar sum).
constexpr double kBuiltinZero = 1e-24;

bool Matches(const ZelMathMarshSimdSources* c, const ZelMathVector* sources,
             const ZelMathVector* coefficients, int n) {
  return c && c->sources == sources && c->coefficients == coefficients && c->nbSources == n;
}

}  // namespace

void ZelMathMarshFunctionImp::FreeSimdSources() const {
  delete _SimdSources.exchange(nullptr, std::memory_order_acq_rel);
}

// Double-checked as the box cache: a published copy costs one acquire load. The copy records
// the arrays it was made from, so that one left behind by arrays replaced without a filling
// operation is rebuilt rather than used (nobody can be using it then: the arrays change only
// while nobody evaluates).
const ZelMathMarshSimdSources* ZelMathMarshFunctionImp::SimdSources() const {
  const ZelMathMarshSimdSources* c = _SimdSources.load(std::memory_order_acquire);
  if (Matches(c, _Sources, _Coefficients, _NbSources)) return c;
  std::lock_guard<std::mutex> lock(_SimdMutex);
  c = _SimdSources.load(std::memory_order_acquire);
  if (Matches(c, _Sources, _Coefficients, _NbSources)) return c;
  FreeSimdSources();
  ZelMathMarshSimdSources* copy = new (std::nothrow) ZelMathMarshSimdSources;
  if (!copy) return nullptr;
  copy->sources = _Sources;
  copy->coefficients = _Coefficients;
  copy->nbSources = _NbSources;
  int plain = 0;
  for (int i = 0; i < _NbSources; ++i) {
    if ((_Derx[i] | _Dery[i] | _Derz[i]) != 0)
      copy->derivative.push_back(i);
    else
      ++plain;
  }
  const int pad = ZelMathMarshSimdSources::kPadding;
  copy->count = plain;
  copy->slots = (plain + pad - 1) / pad * pad;
  if (copy->slots > 0) {
    hwy::AlignedFreeUniquePtr<double[]>* arrays[6] = {&copy->x,  &copy->y,  &copy->z,
                                                      &copy->cx, &copy->cy, &copy->cz};
    for (auto* a : arrays) {
      *a = hwy::AllocateAligned<double>(static_cast<size_t>(copy->slots));
      if (!*a) {
        delete copy;
        return nullptr;
      }
    }
    int j = 0;
    for (int i = 0; i < _NbSources; ++i) {
      if ((_Derx[i] | _Dery[i] | _Derz[i]) != 0) continue;
      copy->x[j] = _Sources[i].GetX();
      copy->y[j] = _Sources[i].GetY();
      copy->z[j] = _Sources[i].GetZ();
      copy->cx[j] = _Coefficients[i].GetX();
      copy->cy[j] = _Coefficients[i].GetY();
      copy->cz[j] = _Coefficients[i].GetZ();
      ++j;
    }
    // Padding: the first source again, with a zero coefficient, so that its terms are finite
    // whenever those of a real source are.
    for (; j < copy->slots; ++j) {
      copy->x[j] = copy->x[0];
      copy->y[j] = copy->y[0];
      copy->z[j] = copy->z[0];
      copy->cx[j] = copy->cy[j] = copy->cz[j] = 0.0;
    }
  }
  _SimdSources.store(copy, std::memory_order_release);
  return copy;
}

bool ZelMathMarshFunctionImp::EvalElemSimd(const ZelMathVector& u, int count, const int* dx,
                                           const int* dy, const int* dz, double* acc) const {
  if (!ZelMathMarshSimdSumsEnabled() || count <= 0 || count > kMaxDerivatives) return false;
  const int ie = 2 * _KernelExponent - 3;
  ZelMathMarshSimdRequest req;
  req.ux = u.GetX();
  req.uy = u.GetY();
  req.uz = u.GetZ();
  req.s = (_Order % 2 != 0) ? 1.0 : -1.0;
  req.exponent = ie;
  req.c2 = _MultiQuadC2 > 0.0 ? _MultiQuadC2 : 0.0;
  req.count = count;
  bool low = true, value = false, gradient = false;
  int axis[kMaxDerivatives];
  for (int k = 0; k < count; ++k) {
    const long long n = static_cast<long long>(dx[k]) + dy[k] + dz[k];
    if (n > 1) low = false;
    axis[k] = n == 0 ? -1 : (dx[k] == 1 ? 0 : (dy[k] == 1 ? 1 : 2));
    value = value || n == 0;
    gradient = gradient || n == 1;
  }
  // The powers rho^p the sums take: e (and e - 2 for a gradient), or e - 2 nHigh for the
  // patterns, whence the others by multiplications by rho^2.
  long long nHigh = 0;
  for (int k = 0; k < count; ++k) {
    const long long n = static_cast<long long>(dx[k]) + dy[k] + dz[k];
    if (n <= 4 && n > nHigh) nHigh = n;
  }
  const auto inRange = [](long long p) { return p >= -kZelSimdMaxPower && p <= kZelSimdMaxPower; };
  const long long e = 2LL * _KernelExponent - 3;
  if (low ? (value && !inRange(e)) || (gradient && !inRange(e - 2)) : !inRange(e - 2 * nHigh))
    return false;
  const ZelMathMarshSimdSources* src = SimdSources();
  if (!src) return false;
  if (low) {
    double out[12] = {};
    if (src->slots > 0) ZelMathMarshSimdLowOrderSum(*src, req, value, gradient, out);
    for (int k = 0; k < count; ++k)
      for (int c = 0; c < 3; ++c) acc[3 * k + c] += out[axis[k] < 0 ? c : 3 + 3 * axis[k] + c];
  } else {
    // Requests as seen by a source of order 0: total order (-1 above 4, where the term is 0)
    // and the axes sorted by decreasing order (stable).
    for (int k = 0; k < count; ++k) {
      const long long n = static_cast<long long>(dx[k]) + dy[k] + dz[k];
      req.total[k] = -1;
      if (n > 4) continue;
      const int g[3] = {dx[k], dy[k], dz[k]};
      int a[3] = {0, 1, 2};
      if (g[a[0]] < g[a[1]]) std::swap(a[0], a[1]);
      if (g[a[1]] < g[a[2]]) std::swap(a[1], a[2]);
      if (g[a[0]] < g[a[1]]) std::swap(a[0], a[1]);
      req.total[k] = static_cast<int>(n);
      req.P[k] = g[a[0]];
      req.Q[k] = g[a[1]];
      for (int j = 0; j < 3; ++j) req.axes[k][j] = a[j];
    }
    if (src->slots > 0) ZelMathMarshSimdPatternSum(*src, req, acc);
  }
  for (const int i : src->derivative) {
    const ZelMathVector d = u - _Sources[i];
    const double rho2 = d.GetX() * d.GetX() + d.GetY() * d.GetY() + d.GetZ() * d.GetZ() + req.c2;
    if (rho2 < kBuiltinZero) continue;
    AddBuiltinSourceTerm(i, d, rho2, std::sqrt(rho2), count, dx, dy, dz, acc);
  }
  return true;
}
