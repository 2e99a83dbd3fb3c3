// Vectorised direct sums (see ZelMathMarshSimdSums.h).
//
// The SIMD library compiles the part between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE once
// per instruction set: foreach_target.h includes this file again for each of them (it finds
// itself by HWY_TARGET_INCLUDE through the include path of the library's sources), and the
// HWY_ONCE part at the end, compiled once, holds the dispatch tables and the entry points.
//
// Lambdas carry HWY_ATTR so that every compiler builds them for the target of their function;
// those of the loops are also forced inline (ZEL_SIMD_LAMBDA), without which their accumulators
// live in memory and each group of lanes costs a call.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ZelMathMarshSimdSums.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ZelMathMarshSimdSums.cpp"
#include <hwy/foreach_target.h>  // re-includes this file

#include <hwy/highway.h>

#ifndef ZEL_SIMD_LAMBDA
#define ZEL_SIMD_LAMBDA HWY_ATTR __attribute__((always_inline))
#endif

HWY_BEFORE_NAMESPACE();
namespace zel_simd_sums {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;
using DI = hn::RebindToSigned<D>;
using VI = hn::Vec<DI>;

// rho^p for an odd p, |p| <= kZelSimdMaxPower: the multiplications of the scalar powers in the
// same order (rho rho2 rho2 ..., one division for a negative p), to the bit.
HWY_INLINE V OddPower(D d, V rho, V rho2, int p) {
  const int m = (p < 0 ? -p - 1 : p - 1) / 2;
  V r = rho;
  for (int k = 0; k < m; ++k) r = hn::Mul(r, rho2);
  return p < 0 ? hn::Div(hn::Set(d, 1.0), r) : r;
}

// Squared distance (plus c^2) from the point to the sources of slots i .. i + lanes - 1, and the
// difference vector.
HWY_INLINE V Distance(D d, const ZelMathMarshSimdArrays& src, size_t i, V ux, V uy, V uz, V c2,
                      V& dx, V& dy, V& dz) {
  dx = hn::Sub(ux, hn::Load(d, src.x + i));
  dy = hn::Sub(uy, hn::Load(d, src.y + i));
  dz = hn::Sub(uz, hn::Load(d, src.z + i));
  // ((dx dx + dy dy) + dz dz) + c^2, as the scalar sums (no fused multiply-add).
  return hn::Add(hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz)), c2);
}

HWY_INLINE V SquareNorm(V dx, V dy, V dz) {
  return hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz));
}

// Calls block(dx, dy, dz, cx, cy, cz, valid) for every group of lanes of the sources the
// request names (the runs, or every slot), then for their mirror images when asked; `valid`
// marks the lanes inside the run.
template <class Block>
HWY_INLINE void ForEachGroup(D d, const ZelMathMarshSimdArrays& src,
                             const ZelMathMarshSimdRequest& req, const Block& block) {
  const size_t lanes = hn::Lanes(d);
  const V ux = hn::Set(d, req.ux), uy = hn::Set(d, req.uy), uz = hn::Set(d, req.uz);
  const auto group = [&](size_t i, M valid) ZEL_SIMD_LAMBDA {
    // Runs start anywhere: unaligned loads.
    const V px = hn::LoadU(d, src.x + i), py = hn::LoadU(d, src.y + i),
            pz = hn::LoadU(d, src.z + i);
    const V dx = hn::Sub(ux, px), dy = hn::Sub(uy, py);
    const V cx = hn::LoadU(d, src.cx + i), cy = hn::LoadU(d, src.cy + i),
            cz = hn::LoadU(d, src.cz + i);
    block(dx, dy, hn::Sub(uz, pz), cx, cy, cz, valid);
    // u - (x, y, -z): uz - (-z) is uz + z exactly.
    if (req.mirror) block(dx, dy, hn::Add(uz, pz), cx, cy, hn::Neg(cz), valid);
  };
  const M all = hn::FirstN(d, lanes);
  if (!req.ranges) {
    for (size_t i = 0; i < static_cast<size_t>(src.slots); i += lanes) group(i, all);
    return;
  }
  for (int r = 0; r < req.nbRanges; ++r) {
    size_t i = static_cast<size_t>(req.ranges[r].begin);
    const size_t end = static_cast<size_t>(req.ranges[r].end);
    for (; i + lanes <= end; i += lanes) group(i, all);
    // The last lanes read on into the next run or the padding (finite), and are masked.
    if (i < end) group(i, hn::FirstN(d, end - i));
  }
}

// The lanes of a group whose term counts: inside the run and the request's support.
HWY_INLINE M Supported(D d, const ZelMathMarshSimdRequest& req, V dx, V dy, V dz, M valid) {
  if (req.support == 0) return valid;
  const V r2 = SquareNorm(dx, dy, dz), r2max = hn::Set(d, req.r2max);
  return hn::And(valid, req.support == 2 ? hn::Lt(r2, r2max) : hn::Le(r2, r2max));
}

// The twelve sums of the low orders, one vector each: value (v) and gradient (g) of the three
// coefficient components. Named members rather than an array, which would live on the stack.
struct LowOrderAccumulators {
  V v0, v1, v2, gx0, gx1, gx2, gy0, gy1, gy2, gz0, gz1, gz2;

  explicit LowOrderAccumulators(D d) {
    v0 = v1 = v2 = hn::Zero(d);
    gx0 = gx1 = gx2 = gy0 = gy1 = gy2 = gz0 = gz1 = gz2 = v0;
  }

  // Adds the terms of one group of lanes at rho (rho2 its square, with c^2), d = u - source,
  // coefficients c; lanes outside `inside` add 0. s: the kernel's sign, se: s times its
  // exponent e.
  template <bool kValue, bool kGradient>
  HWY_INLINE void Add(D d, V s, V se, int e, M inside, V rho, V rho2, V dx, V dy, V dz, V cx,
                      V cy, V cz) {
    if (kValue) {
      const V value = hn::IfThenElseZero(inside, hn::Mul(s, OddPower(d, rho, rho2, e)));
      v0 = hn::MulAdd(cx, value, v0);
      v1 = hn::MulAdd(cy, value, v1);
      v2 = hn::MulAdd(cz, value, v2);
    }
    if (kGradient) {
      const V slope = hn::IfThenElseZero(inside, hn::Mul(se, OddPower(d, rho, rho2, e - 2)));
      const V tx = hn::Mul(slope, dx), ty = hn::Mul(slope, dy), tz = hn::Mul(slope, dz);
      gx0 = hn::MulAdd(cx, tx, gx0);
      gx1 = hn::MulAdd(cy, tx, gx1);
      gx2 = hn::MulAdd(cz, tx, gx2);
      gy0 = hn::MulAdd(cx, ty, gy0);
      gy1 = hn::MulAdd(cy, ty, gy1);
      gy2 = hn::MulAdd(cz, ty, gy2);
      gz0 = hn::MulAdd(cx, tz, gz0);
      gz1 = hn::MulAdd(cy, tz, gz1);
      gz2 = hn::MulAdd(cz, tz, gz2);
    }
  }

  // out[0 .. 2]: the value, out[3 + 3 a + c]: derivative along axis a of component c.
  template <bool kValue, bool kGradient>
  HWY_INLINE void Store(D d, double* out) const {
    if (kValue) {
      out[0] = hn::GetLane(hn::SumOfLanes(d, v0));
      out[1] = hn::GetLane(hn::SumOfLanes(d, v1));
      out[2] = hn::GetLane(hn::SumOfLanes(d, v2));
    }
    if (kGradient) {
      const V g[9] = {gx0, gx1, gx2, gy0, gy1, gy2, gz0, gz1, gz2};
      for (int j = 0; j < 9; ++j) out[3 + j] = hn::GetLane(hn::SumOfLanes(d, g[j]));
    }
  }
};

template <bool kValue, bool kGradient>
void LowOrder(const ZelMathMarshSimdArrays& src, const ZelMathMarshSimdRequest& req,
              double* out) {
  const D d;
  const size_t lanes = hn::Lanes(d);
  const V ux = hn::Set(d, req.ux), uy = hn::Set(d, req.uy), uz = hn::Set(d, req.uz);
  const V c2 = hn::Set(d, req.c2), tiny = hn::Set(d, 1e-24);
  const V s = hn::Set(d, req.s), se = hn::Set(d, req.s * req.exponent);
  const int e = req.exponent;
  LowOrderAccumulators acc(d);
  for (size_t i = 0; i < static_cast<size_t>(src.slots); i += lanes) {
    V dx, dy, dz;
    const V rho2 = Distance(d, src, i, ux, uy, uz, c2, dx, dy, dz);
    const M inside = hn::Not(hn::Lt(rho2, tiny));
    const V rho = hn::Sqrt(rho2);
    const V cx = hn::Load(d, src.cx + i), cy = hn::Load(d, src.cy + i),
            cz = hn::Load(d, src.cz + i);
    acc.Add<kValue, kGradient>(d, s, se, e, inside, rho, rho2, dx, dy, dz, cx, cy, cz);
  }
  acc.Store<kValue, kGradient>(d, out);
}

// The same sums over runs of sources, mirror images or a support test (box cache, symmetric
// mode, metric copies).
template <bool kValue, bool kGradient>
void LowOrderGroups(const ZelMathMarshSimdArrays& src, const ZelMathMarshSimdRequest& req,
                    double* out) {
  const D d;
  const V c2 = hn::Set(d, req.c2), tiny = hn::Set(d, 1e-24);
  const V s = hn::Set(d, req.s), se = hn::Set(d, req.s * req.exponent);
  const int e = req.exponent;
  LowOrderAccumulators acc(d);
  ForEachGroup(d, src, req, [&](V dx, V dy, V dz, V cx, V cy, V cz, M valid) ZEL_SIMD_LAMBDA {
    const V rho2 = hn::Add(SquareNorm(dx, dy, dz), c2);
    const M inside = hn::AndNot(hn::Lt(rho2, tiny), Supported(d, req, dx, dy, dz, valid));
    acc.Add<kValue, kGradient>(d, s, se, e, inside, hn::Sqrt(rho2), rho2, dx, dy, dz, cx, cy, cz);
  });
  acc.Store<kValue, kGradient>(d, out);
}

void LowOrderSum(const ZelMathMarshSimdArrays& src, const ZelMathMarshSimdRequest& req,
                 bool value, bool gradient, double* out) {
  const bool plain = !req.ranges && !req.mirror && req.support == 0;
  if (value && gradient)
    return plain ? LowOrder<true, true>(src, req, out) : LowOrderGroups<true, true>(src, req, out);
  if (value)
    return plain ? LowOrder<true, false>(src, req, out)
                 : LowOrderGroups<true, false>(src, req, out);
  if (gradient)
    return plain ? LowOrder<false, true>(src, req, out)
                 : LowOrderGroups<false, true>(src, req, out);
}

// The partial derivative of pattern (P, Q, R) of total order n of s rho^e, q = rho^(e - 2n),
// with the operations of the scalar pattern terms in their order (no fused multiply-add), so
// that each term is the scalar one to the bit; ce[j] = s e (e - 2) ... (e - 2j + 2) (exact: small
// whole numbers) and ep[j] = e - 2j.
HWY_INLINE V Pattern(D d, int n, int P, int Q, const double* ce, const double* ep, V rho2, V q,
                     V u, V v, V w) {
  using hn::Add;
  using hn::Mul;
  const auto k = [d](double c) HWY_ATTR { return hn::Set(d, c); };
  switch (n) {
    case 0:
      return Mul(k(ce[0]), q);
    case 1:
      return Mul(Mul(k(ce[1]), u), q);
    case 2:
      if (P == 2) return Mul(Mul(k(ce[1]), Add(Mul(Mul(k(ep[1]), u), u), rho2)), q);
      return Mul(Mul(Mul(k(ce[2]), u), v), q);
    case 3:
      if (P == 3)
        return Mul(Mul(Mul(k(ce[2]), u), Add(Mul(Mul(k(ep[2]), u), u), Mul(k(3.0), rho2))), q);
      if (P == 2) return Mul(Mul(Mul(k(ce[2]), v), Add(Mul(Mul(k(ep[2]), u), u), rho2)), q);
      return Mul(Mul(Mul(Mul(k(ce[3]), u), v), w), q);
    default: {
      const V u2 = Mul(u, u);
      if (P == 4) {
        const V t = Add(Add(Mul(Mul(k(ep[2] * ep[3]), u2), u2), Mul(Mul(k(6.0 * ep[2]), u2), rho2)),
                        Mul(Mul(k(3.0), rho2), rho2));
        return Mul(Mul(k(ce[2]), t), q);
      }
      if (P == 3)
        return Mul(Mul(Mul(Mul(k(ce[3]), u), v), Add(Mul(k(ep[3]), u2), Mul(k(3.0), rho2))), q);
      if (Q == 2) {
        const V v2 = Mul(v, v);
        const V t = Add(Add(Mul(Mul(k(ep[2] * ep[3]), u2), v2), Mul(Mul(k(ep[2]), Add(u2, v2)), rho2)),
                        Mul(rho2, rho2));
        return Mul(Mul(k(ce[2]), t), q);
      }
      return Mul(Mul(Mul(Mul(k(ce[3]), v), w), Add(Mul(k(ep[3]), u2), rho2)), q);
    }
  }
}

// Lowest and highest total order of the requests that have a term; nHigh < 0 when none has.
void OrderRange(const ZelMathMarshSimdRequest& req, int& nLow, int& nHigh) {
  nLow = 5;
  nHigh = -1;
  for (int k = 0; k < req.count; ++k) {
    if (req.total[k] < 0) continue;
    nLow = req.total[k] < nLow ? req.total[k] : nLow;
    nHigh = req.total[k] > nHigh ? req.total[k] : nHigh;
  }
}

void PatternSum(const ZelMathMarshSimdArrays& src, const ZelMathMarshSimdRequest& req,
                double* acc) {
  const D d;
  const V c2 = hn::Set(d, req.c2), tiny = hn::Set(d, 1e-24);
  const int e = req.exponent;
  double ep[5], ce[5];
  for (int j = 0; j < 5; ++j) ep[j] = e - 2.0 * j;
  ce[0] = req.s;
  for (int j = 1; j < 5; ++j) ce[j] = ce[j - 1] * ep[j - 1];
  int nLow, nHigh;
  OrderRange(req, nLow, nHigh);
  if (nHigh < 0) return;
  V sum[18];
  for (int j = 0; j < 3 * req.count; ++j) sum[j] = hn::Zero(d);
  ForEachGroup(d, src, req, [&](V dx, V dy, V dz, V cx, V cy, V cz, M valid) ZEL_SIMD_LAMBDA {
    const V diff[3] = {dx, dy, dz};
    const V rho2 = hn::Add(SquareNorm(dx, dy, dz), c2);
    const M inside = hn::AndNot(hn::Lt(rho2, tiny), Supported(d, req, dx, dy, dz, valid));
    const V rho = hn::Sqrt(rho2);
    // q[n] = rho^(e - 2n), from the highest order down by multiplications.
    V q[5];
    q[nHigh] = OddPower(d, rho, rho2, e - 2 * nHigh);
    for (int n = nHigh - 1; n >= nLow; --n) q[n] = hn::Mul(q[n + 1], rho2);
    for (int k = 0; k < req.count; ++k) {
      const int n = req.total[k];
      if (n < 0) continue;
      const V t = hn::IfThenElseZero(
          inside, Pattern(d, n, req.P[k], req.Q[k], ce, ep, rho2, q[n], diff[req.axes[k][0]],
                          diff[req.axes[k][1]], diff[req.axes[k][2]]));
      sum[3 * k] = hn::MulAdd(cx, t, sum[3 * k]);
      sum[3 * k + 1] = hn::MulAdd(cy, t, sum[3 * k + 1]);
      sum[3 * k + 2] = hn::MulAdd(cz, t, sum[3 * k + 2]);
    }
  });
  for (int j = 0; j < 3 * req.count; ++j) acc[j] += hn::GetLane(hn::SumOfLanes(d, sum[j]));
}

// ---- Kernel objects ---------------------------------------------------------------------------

// Horner's rule on c_0 .. c_degree (lowest degree first), as the Wu / Wendland kernel's.
HWY_INLINE V Horner(D d, const double* c, int degree, V t) {
  V value = hn::Zero(d);
  for (int i = degree; i >= 0; --i) value = hn::Add(hn::Mul(value, t), hn::Set(d, c[i]));
  return value;
}

// Leibniz' rule for the k-th derivative of A P, in the kernel's order of operations.
HWY_INLINE V Leibniz(D d, int k, const V* A, const V* P) {
  using hn::Add;
  using hn::Mul;
  switch (k) {
    case 0:
      return Mul(A[0], P[0]);
    case 1:
      return Add(Mul(A[0], P[1]), Mul(A[1], P[0]));
    case 2:
      return Add(Add(Mul(A[0], P[2]), Mul(A[2], P[0])), Mul(Mul(hn::Set(d, 2.0), A[1]), P[1]));
    case 3:
      return Add(Add(Mul(A[0], P[3]), Mul(A[3], P[0])),
                 Mul(hn::Set(d, 3.0), Add(Mul(A[1], P[2]), Mul(A[2], P[1]))));
    default:
      return Add(Add(Add(Mul(A[0], P[4]), Mul(A[4], P[0])), Mul(Mul(hn::Set(d, 6.0), A[2]), P[2])),
                 Mul(hn::Set(d, 4.0), Add(Mul(A[1], P[3]), Mul(A[3], P[1]))));
  }
}

// phi^(k)(rho), k = 0 .. nR, of a Wu / Wendland kernel: M (1 - t)^e P(t), t = rho / R < 1, by
// the kernel's steps (P and its derivatives by Horner's rule, the derivatives of (1 - t)^e by
// products, Leibniz' rule, (1/R)^k M); 0 from t = 1 on.
HWY_INLINE void WuPhi(D d, const ZelMathMarshSimdKernel& K, V rho, int nR, V* phi) {
  const V one = hn::Set(d, 1.0);
  const V t = hn::Div(rho, hn::Set(d, K.radius));
  const M below = hn::Lt(t, one);
  const V u = hn::Sub(one, t);
  V power = u;
  for (int i = 1; i < K.exponent; ++i) power = hn::Mul(power, u);
  V A[5];
  A[0] = power;
  if (nR >= 1) {
    // A division: only when a derivative is asked.
    const V factor = hn::Div(hn::Set(d, -1.0), u);
    for (int j = 1; j <= nR; ++j)
      A[j] = hn::Mul(hn::Mul(hn::Set(d, static_cast<double>(K.exponent - j + 1)), A[j - 1]),
                     factor);
  }
  for (int j = 0; j <= nR; ++j) A[j] = hn::IfThenElseZero(below, A[j]);
  for (int j = nR + 1; j < 5; ++j) A[j] = hn::Zero(d);
  V P[5];
  P[0] = Horner(d, K.table[0], K.degree, t);
  for (int k = 0; k <= nR; ++k) {
    const int highest = k < K.degree ? k : K.degree;
    if (k == 0 || !K.truncated) {
      // Tables up to min(k, deg); the ones above k are not read by Leibniz' rule for k.
      if (k > 0) P[k] = k <= K.degree ? Horner(d, K.table[k], K.degree - k, t) : hn::Zero(d);
    } else {
      for (int j = 1; j <= highest; ++j) P[j] = Horner(d, K.table[j], K.degree - highest, t);
      for (int j = highest + 1; j <= k; ++j) P[j] = hn::Zero(d);
    }
    phi[k] = hn::Mul(hn::Mul(Leibniz(d, k, A, P), hn::Set(d, K.inversePowers[k])),
                     hn::Set(d, K.amplitude));
  }
}

// phi^(k)(rho), k = 0 .. nR <= 2, of the asymptotic kernel, as its Evaluate.
HWY_INLINE void AsymptoticPhi(D d, const ZelMathMarshSimdKernel& K, V rho, int nR, V* phi) {
  using hn::Add;
  using hn::Div;
  using hn::Mul;
  using hn::Sub;
  const M far = hn::Ge(rho, hn::Set(d, K.switchDistance));
  const V rr = Mul(rho, rho);
  const V w = Add(rr, hn::Set(d, K.a2));
  const V root = hn::Sqrt(w);
  const V gamma = hn::Set(d, K.gamma);
  phi[0] = hn::IfThenElse(
      far, Sub(Div(hn::Set(d, 1.0), rho), hn::Set(d, K.cfa)),
      hn::Neg(Add(Add(hn::Set(d, K.alpha), Mul(hn::Set(d, K.beta), rho)), Div(gamma, root))));
  if (nR >= 1)
    phi[1] = hn::IfThenElse(far, Div(hn::Set(d, -1.0), rr),
                            hn::Neg(Sub(hn::Set(d, K.beta), Div(Mul(gamma, rho), Mul(w, root)))));
  if (nR >= 2)
    phi[2] = hn::IfThenElse(
        far, Div(hn::Set(d, 2.0), Mul(rr, rho)),
        Div(Mul(hn::Neg(gamma), Sub(Mul(Mul(hn::Set(d, 3.0), rho), rho), w)), Mul(Mul(w, w), root)));
}

// phi^(k)(rho), k = 0 .. nR <= pieceDegree, of a piecewise-polynomial element: the interval by
// bisection over the knots (the element's search without its cursor, which finds the same
// interval), the coefficients of the k-th derivative as the element's tables hold them
// (c_i (i + k) (i + k - 1) ... (i + 1), products from the innermost), Horner's rule in
// rho - shift.
HWY_INLINE void PiecewisePhi(D d, const ZelMathMarshSimdKernel& K, V rho, int nR, V* phi) {
  const DI di;
  VI lo = hn::Zero(di), hi = hn::Set(di, K.nbIntervals);
  const VI one = hn::Set(di, 1);
  for (;;) {
    const auto active = hn::Gt(hn::Sub(hi, lo), one);
    if (hn::AllFalse(di, active)) break;
    const VI mid = hn::ShiftRight<1>(hn::Add(lo, hi));
    const auto above = hn::RebindMask(di, hn::Gt(hn::GatherIndex(d, K.knots, mid), rho));
    hi = hn::IfThenElse(hn::And(active, above), mid, hi);
    lo = hn::IfThenElse(hn::AndNot(above, active), mid, lo);
  }
  const int g = K.pieceDegree;
  const V u = hn::Sub(rho, hn::GatherIndex(d, K.shifts, lo));
  // Index of interval l's first coefficient, l (g + 1), through doubles (exact).
  const VI base = hn::ConvertTo(di, hn::Mul(hn::ConvertTo(d, lo), hn::Set(d, g + 1.0)));
  for (int k = 0; k <= nR; ++k) {
    V value = hn::Zero(d);
    for (int i = g - k; i >= 0; --i) {
      V c = hn::GatherIndex(d, K.coefficients, hn::Add(base, hn::Set(di, i + k)));
      for (int j = k; j >= 1; --j) c = hn::Mul(hn::Set(d, static_cast<double>(i + j)), c);
      value = hn::Add(hn::Mul(value, u), c);
    }
    phi[k] = value;
  }
}

// The partial derivative of pattern (P, Q) of total order n of phi(|d|) from the radial
// derivatives phi[0 .. n], with the operations of the function's kernel terms in their order;
// the limits at the centre (rho^2 < 1e-12) where they exist, 0 elsewhere there.
HWY_INLINE V ObjectPattern(D d, int n, int P, int Q, const V* phi, V r, M centre, V u, V v, V w) {
  using hn::Add;
  using hn::Div;
  using hn::Mul;
  using hn::Sub;
  const auto k = [d](double c) HWY_ATTR { return hn::Set(d, c); };
  if (n == 0) return phi[0];
  const V r2 = Mul(r, r);
  const V d1 = Div(phi[1], r);
  const V d2 = n >= 2 ? Div(Sub(Mul(r, phi[2]), phi[1]), Mul(r2, r)) : hn::Zero(d);
  const V d3 = n >= 3 ? Div(Add(Sub(Mul(r2, phi[3]), Mul(Mul(k(3.0), r), phi[2])), Mul(k(3.0), phi[1])),
                            Mul(Mul(r2, r2), r))
                      : hn::Zero(d);
  const V d4 =
      n >= 4 ? Div(Sub(Add(Sub(Mul(Mul(r2, r), phi[4]), Mul(Mul(k(6.0), r2), phi[3])),
                           Mul(Mul(k(15.0), r), phi[2])),
                       Mul(k(15.0), phi[1])),
                   Mul(Mul(Mul(r2, r2), r2), r))
             : hn::Zero(d);
  const V u2 = Mul(u, u);
  V general, atCentre;
  switch (n) {
    case 1:
      general = Mul(u, d1);
      atCentre = Mul(u, phi[2]);
      break;
    case 2:
      general = P == 2 ? Add(d1, Mul(u2, d2)) : Mul(Mul(u, v), d2);
      atCentre = P == 2 ? phi[2] : hn::Zero(d);
      break;
    case 3:
      if (P == 3)
        general = Add(Mul(Mul(k(3.0), u), d2), Mul(Mul(u2, u), d3));
      else if (P == 2)
        general = Add(Mul(v, d2), Mul(Mul(u2, v), d3));
      else
        general = Mul(Mul(Mul(u, v), w), d3);
      atCentre = hn::Zero(d);
      break;
    default:
      if (P == 4) {
        general = Add(Add(Mul(k(3.0), d2), Mul(Mul(Mul(k(6.0), u), u), d3)), Mul(Mul(Mul(u2, u), u), d4));
        atCentre = phi[4];
      } else if (P == 3) {
        general = Add(Mul(Mul(Mul(k(3.0), u), v), d3), Mul(Mul(Mul(u2, u), v), d4));
        atCentre = hn::Zero(d);
      } else if (Q == 2) {
        general = Add(Add(d2, Mul(Add(u2, Mul(v, v)), d3)), Mul(Mul(Mul(u2, v), v), d4));
        atCentre = Div(phi[4], k(3.0));
      } else {
        general = Add(Mul(Mul(v, w), d3), Mul(Mul(Mul(u2, v), w), d4));
        atCentre = hn::Zero(d);
      }
      break;
  }
  return hn::IfThenElse(centre, atCentre, general);
}

void KernelSum(const ZelMathMarshSimdArrays& src, const ZelMathMarshSimdRequest& req,
               const ZelMathMarshSimdKernel& kernel, double* acc) {
  const D d;
  int nLow, nHigh;
  OrderRange(req, nLow, nHigh);
  if (nHigh < 0) return;
  // The radial orders the requests read (a first derivative reads phi'' at the centre).
  int nR = 0;
  for (int k = 0; k < req.count; ++k) {
    const int n = req.total[k];
    const int need = n == 1 ? 2 : n;
    nR = need > nR ? need : nR;
  }
  const V widen = hn::Set(d, kernel.widen), centreBound = hn::Set(d, 1e-12);
  const bool widened = kernel.widen > 0.0;
  V sum[18];
  for (int j = 0; j < 3 * req.count; ++j) sum[j] = hn::Zero(d);
  ForEachGroup(d, src, req, [&](V dx, V dy, V dz, V cx, V cy, V cz, M valid) ZEL_SIMD_LAMBDA {
    const V diff[3] = {dx, dy, dz};
    const V plain = SquareNorm(dx, dy, dz);
    const M keep = Supported(d, req, dx, dy, dz, valid);
    if (hn::AllFalse(d, keep)) return;
    const V rho2 = widened ? hn::Add(plain, widen) : plain;
    const V rho = hn::Sqrt(rho2);
    const M centre = hn::Lt(rho2, centreBound);
    V phi[5];
    if (kernel.family == ZelMathMarshSimdKernel::kWu)
      WuPhi(d, kernel, rho, nR, phi);
    else if (kernel.family == ZelMathMarshSimdKernel::kAsymptotic)
      AsymptoticPhi(d, kernel, rho, nR, phi);
    else
      PiecewisePhi(d, kernel, rho, nR, phi);
    for (int k = 0; k < req.count; ++k) {
      const int n = req.total[k];
      if (n < 0) continue;
      const V t = hn::IfThenElseZero(
          keep, ObjectPattern(d, n, req.P[k], req.Q[k], phi, rho, centre, diff[req.axes[k][0]],
                              diff[req.axes[k][1]], diff[req.axes[k][2]]));
      sum[3 * k] = hn::MulAdd(cx, t, sum[3 * k]);
      sum[3 * k + 1] = hn::MulAdd(cy, t, sum[3 * k + 1]);
      sum[3 * k + 2] = hn::MulAdd(cz, t, sum[3 * k + 2]);
    }
  });
  for (int j = 0; j < 3 * req.count; ++j) acc[j] += hn::GetLane(hn::SumOfLanes(d, sum[j]));
}

int64_t Target() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace zel_simd_sums
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zel_simd_sums {
HWY_EXPORT(LowOrderSum);
HWY_EXPORT(PatternSum);
HWY_EXPORT(KernelSum);
HWY_EXPORT(Target);

// The entry of the dispatch tables the sums use, chosen once: the dispatch macro asks the SIMD
// library for its choice at every call (a call into the shared library and an atomic load), a
// fixed cost of every sum. -1 until chosen; a test may choose another instruction set.
std::atomic<int> g_index{-1};

// The table index the dispatch picks when the processor supports `targets` (the index of
// HWY_DYNAMIC_DISPATCH, without touching the library's own choice).
int IndexFor(int64_t targets) {
  hwy::ChosenTarget probe;
  probe.Update(targets);
  return static_cast<int>(probe.GetIndex());
}

int Index() {
  int index = g_index.load(std::memory_order_relaxed);
  if (index < 0) {
    index = IndexFor(hwy::SupportedTargets());
    g_index.store(index, std::memory_order_relaxed);
  }
  return index;
}

std::atomic<bool>& Enabled() {
  static std::atomic<bool> enabled{[] {
    const char* v = std::getenv("ZEL_SIMD_SUMS");
    return !(v && std::strcmp(v, "0") == 0);
  }()};
  return enabled;
}
}  // namespace zel_simd_sums

void ZelMathMarshSimdLowOrderSum(const ZelMathMarshSimdArrays& src,
                                 const ZelMathMarshSimdRequest& req, bool value, bool gradient,
                                 double* out) {
  HWY_DISPATCH_TABLE(zel_simd_sums::LowOrderSum)[zel_simd_sums::Index()](src, req, value, gradient,
                                                                       out);
}

void ZelMathMarshSimdPatternSum(const ZelMathMarshSimdArrays& src,
                                const ZelMathMarshSimdRequest& req, double* acc) {
  HWY_DISPATCH_TABLE(zel_simd_sums::PatternSum)[zel_simd_sums::Index()](src, req, acc);
}

void ZelMathMarshSimdKernelSum(const ZelMathMarshSimdArrays& src,
                               const ZelMathMarshSimdRequest& req,
                               const ZelMathMarshSimdKernel& kernel, double* acc) {
  HWY_DISPATCH_TABLE(zel_simd_sums::KernelSum)[zel_simd_sums::Index()](src, req, kernel, acc);
}

void ZelMathMarshSetSimdSums(bool on) { zel_simd_sums::Enabled().store(on); }
bool ZelMathMarshSimdSumsEnabled() { return zel_simd_sums::Enabled().load(std::memory_order_relaxed); }

const char* ZelMathMarshSimdTargetName() {
  return hwy::TargetName(HWY_DISPATCH_TABLE(zel_simd_sums::Target)[zel_simd_sums::Index()]());
}

std::vector<long long> ZelMathMarshSimdTargets() {
  std::vector<long long> out;
  for (const int64_t t : hwy::SupportedAndGeneratedTargets()) out.push_back(t);
  return out;
}

bool ZelMathMarshSetSimdTarget(long long target) {
  if (target == 0) {
    zel_simd_sums::g_index.store(zel_simd_sums::IndexFor(hwy::SupportedTargets()));
    return true;
  }
  bool known = false;
  for (const int64_t t : hwy::SupportedAndGeneratedTargets()) known = known || t == target;
  if (!known) return false;
  zel_simd_sums::g_index.store(zel_simd_sums::IndexFor(target));
  return true;
}
#endif  // HWY_ONCE
