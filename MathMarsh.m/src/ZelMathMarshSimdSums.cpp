// Vectorised direct sums of the built-in kernel (see ZelMathMarshSimdSums.h).
//
// The SIMD library compiles the part between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE once
// per instruction set: foreach_target.h includes this file again for each of them (it finds
// itself by HWY_TARGET_INCLUDE through the include path of the library's sources), and the
// HWY_ONCE part at the end, compiled once, holds the dispatch tables and the entry points.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ZelMathMarshSimdSums.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ZelMathMarshSimdSums.cpp"
#include <hwy/foreach_target.h>  // re-includes this file

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace zel_simd_sums {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;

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
HWY_INLINE V Distance(D d, const ZelMathMarshSimdSources& src, size_t i, V ux, V uy, V uz, V c2,
                      V& dx, V& dy, V& dz) {
  dx = hn::Sub(ux, hn::Load(d, src.x.get() + i));
  dy = hn::Sub(uy, hn::Load(d, src.y.get() + i));
  dz = hn::Sub(uz, hn::Load(d, src.z.get() + i));
  // ((dx dx + dy dy) + dz dz) + c^2, as the scalar sums (no fused multiply-add).
  return hn::Add(hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz)), c2);
}

template <bool kValue, bool kGradient>
void LowOrder(const ZelMathMarshSimdSources& src, const ZelMathMarshSimdRequest& req,
              double* out) {
  const D d;
  const size_t lanes = hn::Lanes(d);
  const V ux = hn::Set(d, req.ux), uy = hn::Set(d, req.uy), uz = hn::Set(d, req.uz);
  const V c2 = hn::Set(d, req.c2), tiny = hn::Set(d, 1e-24);
  const V s = hn::Set(d, req.s), se = hn::Set(d, req.s * req.exponent);
  const int e = req.exponent;
  // Twelve named accumulators (an array of vectors would live on the stack).
  V v0 = hn::Zero(d), v1 = hn::Zero(d), v2 = hn::Zero(d);
  V gx0 = v0, gx1 = v0, gx2 = v0, gy0 = v0, gy1 = v0, gy2 = v0, gz0 = v0, gz1 = v0, gz2 = v0;
  for (size_t i = 0; i < static_cast<size_t>(src.slots); i += lanes) {
    V dx, dy, dz;
    const V rho2 = Distance(d, src, i, ux, uy, uz, c2, dx, dy, dz);
    const auto inside = hn::Not(hn::Lt(rho2, tiny));
    const V rho = hn::Sqrt(rho2);
    const V cx = hn::Load(d, src.cx.get() + i), cy = hn::Load(d, src.cy.get() + i),
            cz = hn::Load(d, src.cz.get() + i);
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
  if (kValue) {
    out[0] += hn::GetLane(hn::SumOfLanes(d, v0));
    out[1] += hn::GetLane(hn::SumOfLanes(d, v1));
    out[2] += hn::GetLane(hn::SumOfLanes(d, v2));
  }
  if (kGradient) {
    const V g[9] = {gx0, gx1, gx2, gy0, gy1, gy2, gz0, gz1, gz2};
    for (int j = 0; j < 9; ++j) out[3 + j] += hn::GetLane(hn::SumOfLanes(d, g[j]));
  }
}

void LowOrderSum(const ZelMathMarshSimdSources& src, const ZelMathMarshSimdRequest& req,
                 bool value, bool gradient, double* out) {
  if (value && gradient) return LowOrder<true, true>(src, req, out);
  if (value) return LowOrder<true, false>(src, req, out);
  if (gradient) return LowOrder<false, true>(src, req, out);
}

// The partial derivative of pattern (P, Q, R) of total order n of s rho^e, q = rho^(e - 2n),
// with the operations of the scalar pattern terms in their order (no fused multiply-add), so
// that each term is the scalar one to the bit; ce[j] = s e (e - 2) ... (e - 2j + 2) (exact: small
// whole numbers) and ep[j] = e - 2j.
HWY_INLINE V Pattern(D d, int n, int P, int Q, const double* ce, const double* ep, V rho2, V q,
                     V u, V v, V w) {
  using hn::Add;
  using hn::Mul;
  const auto k = [d](double c) { return hn::Set(d, c); };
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

void PatternSum(const ZelMathMarshSimdSources& src, const ZelMathMarshSimdRequest& req,
                double* acc) {
  const D d;
  const size_t lanes = hn::Lanes(d);
  const V ux = hn::Set(d, req.ux), uy = hn::Set(d, req.uy), uz = hn::Set(d, req.uz);
  const V c2 = hn::Set(d, req.c2), tiny = hn::Set(d, 1e-24);
  const int e = req.exponent;
  double ep[5], ce[5];
  for (int j = 0; j < 5; ++j) ep[j] = e - 2.0 * j;
  ce[0] = req.s;
  for (int j = 1; j < 5; ++j) ce[j] = ce[j - 1] * ep[j - 1];
  int nLow = 5, nHigh = -1;
  for (int k = 0; k < req.count; ++k) {
    if (req.total[k] < 0) continue;
    nLow = req.total[k] < nLow ? req.total[k] : nLow;
    nHigh = req.total[k] > nHigh ? req.total[k] : nHigh;
  }
  if (nHigh < 0) return;
  V sum[18];
  for (int j = 0; j < 3 * req.count; ++j) sum[j] = hn::Zero(d);
  for (size_t i = 0; i < static_cast<size_t>(src.slots); i += lanes) {
    V diff[3];
    const V rho2 = Distance(d, src, i, ux, uy, uz, c2, diff[0], diff[1], diff[2]);
    const auto inside = hn::Not(hn::Lt(rho2, tiny));
    const V rho = hn::Sqrt(rho2);
    // q[n] = rho^(e - 2n), from the highest order down by multiplications.
    V q[5];
    q[nHigh] = OddPower(d, rho, rho2, e - 2 * nHigh);
    for (int n = nHigh - 1; n >= nLow; --n) q[n] = hn::Mul(q[n + 1], rho2);
    const V cx = hn::Load(d, src.cx.get() + i), cy = hn::Load(d, src.cy.get() + i),
            cz = hn::Load(d, src.cz.get() + i);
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
  }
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
HWY_EXPORT(Target);

std::atomic<bool>& Enabled() {
  static std::atomic<bool> enabled{[] {
    const char* v = std::getenv("ZEL_SIMD_SUMS");
    return !(v && std::strcmp(v, "0") == 0);
  }()};
  return enabled;
}
}  // namespace zel_simd_sums

void ZelMathMarshSimdLowOrderSum(const ZelMathMarshSimdSources& src,
                                 const ZelMathMarshSimdRequest& req, bool value, bool gradient,
                                 double* out) {
  HWY_DYNAMIC_DISPATCH(zel_simd_sums::LowOrderSum)(src, req, value, gradient, out);
}

void ZelMathMarshSimdPatternSum(const ZelMathMarshSimdSources& src,
                                const ZelMathMarshSimdRequest& req, double* acc) {
  HWY_DYNAMIC_DISPATCH(zel_simd_sums::PatternSum)(src, req, acc);
}

void ZelMathMarshSetSimdSums(bool on) { zel_simd_sums::Enabled().store(on); }
bool ZelMathMarshSimdSumsEnabled() { return zel_simd_sums::Enabled().load(std::memory_order_relaxed); }

const char* ZelMathMarshSimdTargetName() {
  return hwy::TargetName(HWY_DYNAMIC_DISPATCH(zel_simd_sums::Target)());
}
#endif  // HWY_ONCE
