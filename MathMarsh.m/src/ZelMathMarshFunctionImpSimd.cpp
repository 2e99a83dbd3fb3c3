// The vectorised sums of ZelMathMarshFunctionImp: the source copy (separate arrays of positions
// and coefficients, in index order, in Morton order for a compact kernel's direct sum, or box by
// box; built once under a lock like the box cache), the requests and kernel parameters handed to
// the vectorised sums, and the sources with a derivative order by the scalar terms.
//
// The vectorised sums take every case the scalar sums compute without a report: the built-in
// kernel, the Wu / Wendland kernels, the asymptotic kernel and the piecewise-polynomial element,
// by the direct sum (plain or symmetric), the box cache or a metric. They leave to the scalar
// path what it reports (derivatives of kernel objects without cache mode, radial orders a kernel
// does not have, unsupported kernel tables) and kernels of other classes.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathMarshSimdSums.h"

static_assert(std::is_trivially_destructible<ZelMathMarshSimdKernel>::value,
              "the kernel parameters live in raw storage");

namespace {

// Below this rho^2 the built-in kernel and its derivatives are taken as 0 (as the scalar sum).
constexpr double kBuiltinZero = 1e-24;

bool Matches(const ZelMathMarshSimdSources* c, const ZelMathVector* sources,
             const ZelMathVector* coefficients, int n, const void* boxes) {
  return c && c->sources == sources && c->coefficients == coefficients && c->nbSources == n &&
         c->boxes == boxes;
}

bool HasDerivativeOrder(const short* derx, const short* dery, const short* derz, int i) {
  return (derx[i] | dery[i] | derz[i]) != 0;
}

// The built-in kernel's terms of a request: sign s, exponent e = 2 kernelExponent - 3 and the
// multiquadric c^2. False when a power rho^p the sums take is out of their range: e (and e - 2
// for a gradient), or e - 2 nHigh for the patterns, whence the others by multiplications by
// rho^2.
bool SetBuiltinTerms(int order, int kernelExponent, double multiQuadC2, bool low, bool value,
                     bool gradient, int nHigh, ZelMathMarshSimdRequest& req) {
  req.s = (order % 2 != 0) ? 1.0 : -1.0;
  req.exponent = 2 * kernelExponent - 3;
  req.c2 = multiQuadC2 > 0.0 ? multiQuadC2 : 0.0;
  const auto inRange = [](long long p) { return p >= -kZelSimdMaxPower && p <= kZelSimdMaxPower; };
  const long long e = 2LL * kernelExponent - 3;
  if (low) return (!value || inRange(e)) && (!gradient || inRange(e - 2));
  return nHigh < 0 || inRange(e - 2 * nHigh);
}

// The requests as seen by a source of order 0: total order (-1 above 4, where the term is 0),
// the sorted orders and their axes (stable, as the scalar sort). `low`: every request of order
// 0 or 1 (axis[k] -1 for a value, else the axis of the first derivative); nHigh the highest
// order up to 4.
void FillOrders(int count, const int* dx, const int* dy, const int* dz,
                ZelMathMarshSimdRequest& req, bool& low, bool& value, bool& gradient, int* axis,
                int& nHigh) {
  req.count = count;
  low = true;
  value = gradient = false;
  nHigh = -1;
  for (int k = 0; k < count; ++k) {
    const long long n = static_cast<long long>(dx[k]) + dy[k] + dz[k];
    if (n > 1) low = false;
    axis[k] = n == 0 ? -1 : (dx[k] == 1 ? 0 : (dy[k] == 1 ? 1 : 2));
    value = value || n == 0;
    gradient = gradient || n == 1;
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
    nHigh = std::max(nHigh, static_cast<int>(n));
  }
}

// The copied slots of the boxes at `positions`, runs that follow each other merged.
int BoxRanges(const ZelMathMarshSimdSources& src, const int* positions, int nbPositions,
              ZelMathMarshSimdRange* ranges) {
  int n = 0;
  for (int p = 0; p < nbPositions; ++p) {
    const int b = positions[p];
    const int begin = src.boxStart[b], end = src.boxStart[b + 1];
    if (begin == end) continue;
    if (n > 0 && ranges[n - 1].end == begin) {
      ranges[n - 1].end = end;
    } else {
      ranges[n].begin = begin;
      ranges[n].end = end;
      ++n;
    }
  }
  return n;
}

// Sorts source indices by the Morton code of their cell in a 1024^3 grid over their bounding
// box (stable: equal codes keep their index order).
void SortByMortonCode(const ZelMathVector* sources, std::vector<int>& order) {
  if (order.size() < 2) return;
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (const int i : order)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], sources[i][a]);
      hi[a] = std::max(hi[a], sources[i][a]);
    }
  // 10 bits per axis, spread to every third bit.
  const auto spread = [](unsigned long long v) {
    v &= 0x3ff;
    v = (v | (v << 16)) & 0x30000ffULL;
    v = (v | (v << 8)) & 0x300f00fULL;
    v = (v | (v << 4)) & 0x30c30c3ULL;
    v = (v | (v << 2)) & 0x9249249ULL;
    return v;
  };
  std::vector<std::pair<unsigned long long, int>> keyed;
  keyed.reserve(order.size());
  for (const int i : order) {
    unsigned long long key = 0;
    for (int a = 0; a < 3; ++a) {
      const double width = hi[a] - lo[a];
      // Not a number or a flat box: cell 0 (the order is only a matter of speed).
      const double t = width > 0.0 ? (sources[i][a] - lo[a]) / width : 0.0;
      const unsigned long long cell =
          t >= 0.0 ? static_cast<unsigned long long>(std::min(t, 1.0) * 1023.0) : 0;
      key |= spread(cell) << a;
    }
    keyed.emplace_back(key, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t j = 0; j < keyed.size(); ++j) order[j] = keyed[j].second;
}

}  // namespace

void ZelMathMarshFunctionImp::FreeSimdSources() const {
  delete _SimdSources.exchange(nullptr, std::memory_order_acq_rel);
}

// Double-checked as the box cache: a published copy costs one acquire load. The copy records
// the arrays and the box list it was made from, so that one left behind by arrays replaced
// without a filling operation is rebuilt rather than used (nobody can be using it then: the
// arrays change only while nobody evaluates, and a lazy box build happens before any evaluation
// of the function goes on). A copy laid out for a box list is dropped with the list.
const ZelMathMarshSimdSources* ZelMathMarshFunctionImp::SimdSources() const {
  ZelListPtrZelMarsh3DBox* boxes = Boxes();
  const ZelMathMarshSimdSources* c = _SimdSources.load(std::memory_order_acquire);
  if (Matches(c, _Sources, _Coefficients, _NbSources, boxes)) return c;
  std::lock_guard<std::mutex> lock(_SimdMutex);
  c = _SimdSources.load(std::memory_order_acquire);
  if (Matches(c, _Sources, _Coefficients, _NbSources, boxes)) return c;
  FreeSimdSources();
  ZelMathMarshSimdSources* copy = new (std::nothrow) ZelMathMarshSimdSources;
  if (!copy) return nullptr;
  copy->sources = _Sources;
  copy->coefficients = _Coefficients;
  copy->nbSources = _NbSources;
  copy->boxes = boxes;
  // The order of the copy: the sources box by box, or by index.
  std::vector<int> order;
  order.reserve(static_cast<size_t>(_NbSources));
  if (boxes) {
    const int nbBoxes = boxes->Size();
    copy->boxStart.assign(static_cast<size_t>(nbBoxes) + 1, 0);
    copy->derivativeStart.assign(static_cast<size_t>(nbBoxes) + 1, 0);
    for (int b = 0; b < nbBoxes; ++b) {
      const ZelRawCollint& points = (*boxes)[b + 1]->GetPoints();
      for (int p = 1; p <= points.Size(); ++p) {
        const int i = points[p];
        if (i < 0 || i >= _NbSources) continue;
        if (HasDerivativeOrder(_Derx, _Dery, _Derz, i))
          copy->derivative.push_back(i);
        else
          order.push_back(i);
      }
      copy->boxStart[b + 1] = static_cast<int>(order.size());
      copy->derivativeStart[b + 1] = static_cast<int>(copy->derivative.size());
    }
  } else {
    for (int i = 0; i < _NbSources; ++i) {
      if (HasDerivativeOrder(_Derx, _Dery, _Derz, i))
        copy->derivative.push_back(i);
      else
        order.push_back(i);
    }
    // A compactly supported kernel summed directly: neighbours side by side (Morton order), so
    // that whole groups of lanes lie beyond the support of most points and are skipped.
    if (IsCompact()) SortByMortonCode(_Sources, order);
  }
  const int pad = ZelMathMarshSimdSources::kPadding;
  const int plain = static_cast<int>(order.size());
  copy->count = plain;
  copy->slots = (plain + pad - 1) / pad * pad;
  // Beyond the slots, one more block of padding: the masked last lanes of a run read up to a
  // vector past its end.
  const int capacity = copy->slots + pad;
  if (copy->slots > 0) {
    hwy::AlignedFreeUniquePtr<double[]>* arrays[6] = {&copy->x,  &copy->y,  &copy->z,
                                                      &copy->cx, &copy->cy, &copy->cz};
    for (auto* a : arrays) {
      *a = hwy::AllocateAligned<double>(static_cast<size_t>(capacity));
      if (!*a) {
        delete copy;
        return nullptr;
      }
    }
    for (int j = 0; j < plain; ++j) {
      const int i = order[j];
      copy->x[j] = _Sources[i].GetX();
      copy->y[j] = _Sources[i].GetY();
      copy->z[j] = _Sources[i].GetZ();
      copy->cx[j] = _Coefficients[i].GetX();
      copy->cy[j] = _Coefficients[i].GetY();
      copy->cz[j] = _Coefficients[i].GetZ();
    }
    // Padding: the first source again, with a zero coefficient, so that its terms are finite
    // whenever those of a real source are.
    for (int j = plain; j < capacity; ++j) {
      copy->x[j] = copy->x[0];
      copy->y[j] = copy->y[0];
      copy->z[j] = copy->z[0];
      copy->cx[j] = copy->cy[j] = copy->cz[j] = 0.0;
    }
  }
  _SimdSources.store(copy, std::memory_order_release);
  return copy;
}

bool ZelMathMarshFunctionImp::SimdKernel(ZelMathMarshSimdKernel& k, int nHigh,
                                         bool handedOver) const {
  // Kernel objects give derivatives only in cache mode; the scalar path reports the others.
  if (!_CacheMode && nHigh >= 1) return false;
  // The radial orders the terms read: a first derivative reads phi'' at the centre.
  const int radial = nHigh == 1 ? 2 : std::max(nHigh, 0);
  // The widening of rho^2 of kernel objects other than Wu / Wendland (not of a distance the
  // box evaluation hands over).
  k.widen = (_MultiQuadC2 > 0.0 && !_WuView && _CodeLevel >= 13 && !handedOver) ? _MultiQuadC2
                                                                                 : 0.0;
  if (_WuView) {
    const ZelMathMarshExternWuFunction& wu = *_WuView;
    const double* c = wu.GetPolynomialCoefficients();
    const int degree = wu.GetDegree();
    // No table, a power factor the kernel refuses, a radius it does not divide by, or a table
    // wider than the copy: the scalar path.
    if (!c || degree < 0 || degree > 7 || wu.GetExponent() < 4 || wu.GetExponent() > 11 ||
        !(wu.GetRadius() > 0.0))
      return false;
    k.family = ZelMathMarshSimdKernel::kWu;
    k.radius = wu.GetRadius();
    // 1, 1/R, ..., 1/R^4 and the derivative tables of P as the kernel computes them.
    const double inverse = 1.0 / k.radius;
    k.inversePowers[0] = 1.0;
    for (int i = 1; i < 5; ++i) k.inversePowers[i] = k.inversePowers[i - 1] * inverse;
    k.amplitude = wu.GetAmplitude();
    k.exponent = wu.GetExponent();
    k.degree = degree;
    k.truncated = wu.GetCodeLevel() == 0;
    for (int i = 0; i <= degree; ++i) k.table[0][i] = c[i];
    for (int j = 1; j <= 4 && j <= degree; ++j)
      for (int i = 0; i <= degree - j; ++i) k.table[j][i] = (i + 1) * k.table[j - 1][i + 1];
    return true;
  }
  if (_SolElem) {
    const ZelMathMarshExternSolElemPWP* pwp =
        dynamic_cast<const ZelMathMarshExternSolElemPWP*>(_SolElem);
    if (!pwp || !pwp->GetKnots() || !pwp->GetCoefficients() || !pwp->GetShifts() ||
        pwp->GetNbIntervals() < 1 || radial > pwp->GetDegree())
      return false;
    k.family = ZelMathMarshSimdKernel::kPiecewise;
    k.knots = pwp->GetKnots();
    k.coefficients = pwp->GetCoefficients();
    k.shifts = pwp->GetShifts();
    k.nbIntervals = pwp->GetNbIntervals();
    k.pieceDegree = pwp->GetDegree();
    return true;
  }
  if (_AsymptoticView) {
    const ZelMathMarshExternAsymptoticFunction& a = *_AsymptoticView;
    if (radial > 2 || !(a.GetA2() > 0.0)) return false;
    k.family = ZelMathMarshSimdKernel::kAsymptotic;
    k.alpha = a.GetAlpha();
    k.beta = a.GetBeta();
    k.gamma = a.GetGamma();
    k.cfa = a.GetCfA();
    k.a2 = a.GetA2();
    k.switchDistance = a.GetMinRForMultinomial();
    return true;
  }
  return false;
}

bool ZelMathMarshFunctionImp::SimdSum(const ZelMathVector& u, int count, const int* dx,
                                      const int* dy, const int* dz, const int* boxes,
                                      int nbBoxes, bool below, double* acc, bool& failed) const {
  if (!ZelMathMarshSimdSumsEnabled() || count <= 0 || count > kMaxDerivatives) return false;
  ZelMathMarshSimdRequest req;
  req.ux = u.GetX();
  req.uy = u.GetY();
  req.uz = u.GetZ();
  bool low, value, gradient;
  int axis[kMaxDerivatives], nHigh;
  FillOrders(count, dx, dy, dz, req, low, value, gradient, axis, nHigh);
  const bool builtin = !HasKernelObject();
  const bool inBoxes = boxes != nullptr;
  // The kernel parameters (some 500 bytes) are built for kernel objects only, in storage left
  // uninitialised otherwise (a std::optional is zeroed whole: a fixed cost of every call).
  alignas(ZelMathMarshSimdKernel) unsigned char kernelStorage[sizeof(ZelMathMarshSimdKernel)];
  ZelMathMarshSimdKernel* kernel = nullptr;
  if (builtin) {
    if (!SetBuiltinTerms(_Order, _KernelExponent, _MultiQuadC2, low, value, gradient, nHigh, req))
      return false;
  } else {
    // Trivially destructible: nothing to destroy on the way out.
    kernel = new (kernelStorage) ZelMathMarshSimdKernel;
    if (!SimdKernel(*kernel, nHigh, inBoxes && !_Symmetric && _CacheMode)) return false;
  }
  // Support: a kernel object's own test, the box test of the images (strict in symmetric mode).
  req.mirror = _Symmetric;
  req.r2max = _R2Max;
  req.support = inBoxes ? (_Symmetric ? 2 : 1) : (builtin ? 0 : 1);
  const ZelMathMarshSimdSources* src = SimdSources();
  if (!src || (inBoxes && !src->boxes)) return false;
  // Left uninitialised: filled for the boxes only.
  ZelMathMarshSimdRange ranges[ZelMarsh3DBox::kMaxAdjacent];
  if (inBoxes) {
    if (nbBoxes > ZelMarsh3DBox::kMaxAdjacent) return false;
    req.nbRanges = BoxRanges(*src, boxes, nbBoxes, ranges);
    req.ranges = ranges;
  }
  const bool any = src->slots > 0 && (!inBoxes || req.nbRanges > 0);
  if (any && nHigh >= 0) {
    if (!builtin) {
      ZelMathMarshSimdKernelSum(src->View(), req, *kernel, acc);
    } else if (low) {
      double out[12];  // written by the sum where asked
      ZelMathMarshSimdLowOrderSum(src->View(), req, value, gradient, out);
      for (int k = 0; k < count; ++k)
        for (int c = 0; c < 3; ++c) acc[3 * k + c] += out[axis[k] < 0 ? c : 3 + 3 * axis[k] + c];
    } else {
      ZelMathMarshSimdPatternSum(src->View(), req, acc);
    }
  }
  // The sources with a derivative order, by the scalar terms.
  if (inBoxes) {
    for (int p = 0; p < nbBoxes; ++p)
      for (int j = src->derivativeStart[boxes[p]]; j < src->derivativeStart[boxes[p] + 1]; ++j)
        AddBoxSource(src->derivative[j], u, count, dx, dy, dz, below, acc, failed);
  } else if (_Symmetric) {
    for (const int i : src->derivative)
      AddSymmetricTerms(i, u, below, false, count, dx, dy, dz, acc, failed);
  } else if (builtin) {
    for (const int i : src->derivative) {
      const ZelMathVector d = u - _Sources[i];
      const double rho2 =
          d.GetX() * d.GetX() + d.GetY() * d.GetY() + d.GetZ() * d.GetZ() + req.c2;
      if (rho2 < kBuiltinZero) continue;
      AddBuiltinSourceTerm(i, d, rho2, std::sqrt(rho2), count, dx, dy, dz, acc);
    }
  } else {
    for (const int i : src->derivative)
      AddSourceTerm(i, u - _Sources[i], count, dx, dy, dz, acc, failed);
  }
  return true;
}

// The metric's differences d_i are computed source by source (a metric is the caller's code)
// into chunks of copied sources at -d_i seen from the origin, which the vectorised sums take
// as they take the plain sources; the sources with a derivative order by the scalar terms, in
// index order.
bool ZelMathMarshFunctionImp::MetricSimdSum(const ZelMathVector& u, int count, const int* dx,
                                            const int* dy, const int* dz, double* acc,
                                            bool& failed) const {
  if (!ZelMathMarshSimdSumsEnabled() || count <= 0 || count > kMaxDerivatives) return false;
  ZelMathMarshSimdRequest req;
  bool low, value, gradient;
  int axis[kMaxDerivatives], nHigh;
  FillOrders(count, dx, dy, dz, req, low, value, gradient, axis, nHigh);
  const bool builtin = !HasKernelObject();
  ZelMathMarshSimdKernel kernel;
  if (builtin) {
    if (!SetBuiltinTerms(_Order, _KernelExponent, _MultiQuadC2, low, value, gradient, nHigh, req))
      return false;
  } else if (!SimdKernel(kernel, nHigh, false)) {
    return false;
  }
  req.r2max = _R2Max;
  req.support = builtin ? 0 : 1;
  // One chunk of copied sources (aligned for the widest vectors).
  constexpr int kChunk = 256;
  struct alignas(64) Chunk {
    double x[kChunk], y[kChunk], z[kChunk], cx[kChunk], cy[kChunk], cz[kChunk];
  };
  Chunk chunk;
  int filled = 0;
  const auto flush = [&]() {
    if (filled == 0) return;
    // Padding as in the source copy: the first entry again with a zero coefficient.
    const int pad = ZelMathMarshSimdSources::kPadding;
    const int slots = (filled + pad - 1) / pad * pad;
    for (int j = filled; j < slots; ++j) {
      chunk.x[j] = chunk.x[0];
      chunk.y[j] = chunk.y[0];
      chunk.z[j] = chunk.z[0];
      chunk.cx[j] = chunk.cy[j] = chunk.cz[j] = 0.0;
    }
    ZelMathMarshSimdArrays a;
    a.x = chunk.x;
    a.y = chunk.y;
    a.z = chunk.z;
    a.cx = chunk.cx;
    a.cy = chunk.cy;
    a.cz = chunk.cz;
    a.slots = slots;
    if (nHigh >= 0) {
      if (!builtin) {
        ZelMathMarshSimdKernelSum(a, req, kernel, acc);
      } else if (low) {
        double out[12];  // written by the sum where asked
        ZelMathMarshSimdLowOrderSum(a, req, value, gradient, out);
        for (int k = 0; k < count; ++k)
          for (int c = 0; c < 3; ++c) acc[3 * k + c] += out[axis[k] < 0 ? c : 3 + 3 * axis[k] + c];
      } else {
        ZelMathMarshSimdPatternSum(a, req, acc);
      }
    }
    filled = 0;
  };
  // The point is the origin: 0 - d_i is -d_i, the difference the scalar sum evaluates at.
  ZelMathMarshMetric::Accelerator* accelerator = _Metric->NewAccelerator(u, -1);
  const ZelMathPoint p(u.GetX(), u.GetY(), u.GetZ());
  for (int i = 0; i < _NbSources; ++i) {
    const ZelMathVector& s = _Sources[i];
    ZelMathVector d;
    _Metric->EvalMetric(p, ZelMathPoint(s.GetX(), s.GetY(), s.GetZ()), d, accelerator, i, false);
    if (HasDerivativeOrder(_Derx, _Dery, _Derz, i)) {
      AddSourceTerm(i, -d, count, dx, dy, dz, acc, failed);
      continue;
    }
    chunk.x[filled] = d.GetX();
    chunk.y[filled] = d.GetY();
    chunk.z[filled] = d.GetZ();
    chunk.cx[filled] = _Coefficients[i].GetX();
    chunk.cy[filled] = _Coefficients[i].GetY();
    chunk.cz[filled] = _Coefficients[i].GetZ();
    if (++filled == kChunk) flush();
  }
  flush();
  delete accelerator;
  return true;
}
