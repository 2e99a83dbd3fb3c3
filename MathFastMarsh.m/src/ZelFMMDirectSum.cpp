// Direct sums of the polyharmonic potential over contiguous particle ranges.
#include "ZelFMMDirectSum.h"

#include <cmath>
#include <cstddef>

#include "ZelHardware.h"

#include <hwy/targets.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEL_FMM_HAVE_AVX2 1
#include <immintrin.h>
#endif

namespace {

double ScalarSum(const double* X, const double* Y, const double* Z, const double* Q, int first,
                 int last, double px, double py, double pz, int nu) {
  const int e = 2 * nu - 1;
  double sum = 0.0;
  for (int i = first; i < last; ++i) {
    const double dx = px - X[i], dy = py - Y[i], dz = pz - Z[i];
    const double r2 = dx * dx + dy * dy + dz * dz;
    if (!(r2 > 0.0)) continue;
    if (e == -1)
      sum += Q[i] / std::sqrt(r2);
    else if (e == 1)
      sum += Q[i] * std::sqrt(r2);
    else
      sum += Q[i] * std::pow(r2, 0.5 * e);
  }
  return sum;
}

// The exact sum over blocks [first, last) of the blocked layout, one pair at a time.
double ScalarBlockSum(const double* blocks, int first, int last, double px, double py, double pz,
                      int nu) {
  const int e = 2 * nu - 1;
  double sum = 0.0;
  for (int b = first; b < last; ++b) {
    const double* p = blocks + static_cast<std::size_t>(b) * kZelFMMBlockDoubles;
    for (int l = 0; l < kZelFMMBlock; ++l) {
      const double dx = px - p[l], dy = py - p[kZelFMMBlock + l], dz = pz - p[2 * kZelFMMBlock + l];
      const double r2 = dx * dx + dy * dy + dz * dz;
      if (!(r2 > 0.0)) continue;
      const double q = p[3 * kZelFMMBlock + l];
      if (e == -1)
        sum += q / std::sqrt(r2);
      else if (e == 1)
        sum += q * std::sqrt(r2);
      else
        sum += q * std::pow(r2, 0.5 * e);
    }
  }
  return sum;
}

#ifdef ZEL_FMM_HAVE_AVX2
__attribute__((target("avx2,fma"))) double Avx2Sum(const double* X, const double* Y,
                                                   const double* Z, const double* Q, int first,
                                                   int last, double px, double py, double pz,
                                                   int nu) {
  const __m256d vx = _mm256_set1_pd(px), vy = _mm256_set1_pd(py), vz = _mm256_set1_pd(pz);
  const __m256d zero = _mm256_setzero_pd();
  __m256d acc = zero;
  int i = first;
  for (; i + 4 <= last; i += 4) {
    const __m256d dx = _mm256_sub_pd(vx, _mm256_loadu_pd(X + i));
    const __m256d dy = _mm256_sub_pd(vy, _mm256_loadu_pd(Y + i));
    const __m256d dz = _mm256_sub_pd(vz, _mm256_loadu_pd(Z + i));
    const __m256d r2 = _mm256_fmadd_pd(dx, dx, _mm256_fmadd_pd(dy, dy, _mm256_mul_pd(dz, dz)));
    const __m256d r = _mm256_sqrt_pd(r2);
    const __m256d q = _mm256_loadu_pd(Q + i);
    if (nu == 0) {
      // A pair at distance 0 gives an infinite or undefined term: masked out.
      const __m256d keep = _mm256_cmp_pd(r2, zero, _CMP_GT_OQ);
      acc = _mm256_add_pd(acc, _mm256_and_pd(keep, _mm256_div_pd(q, r)));
    } else {
      acc = _mm256_fmadd_pd(q, r, acc);
    }
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, acc);
  const double tail = ScalarSum(X, Y, Z, Q, i, last, px, py, pz, nu);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + tail;
}

// 1/r from a single-precision reciprocal square root and three Newton steps (relative error
// about 1e-16 after them), r^2 = 0 masked out: no division and no square root, which bound the
// exact sum's speed. Lanes whose r^2 lies outside the single-precision range are summed
// exactly.
__attribute__((target("avx2,fma"))) double Avx2InverseSumNewton(const double* X, const double* Y,
                                                                const double* Z, const double* Q,
                                                                const int* ranges, int count,
                                                                double px, double py, double pz,
                                                                int nu) {
  const __m256d vx = _mm256_set1_pd(px), vy = _mm256_set1_pd(py), vz = _mm256_set1_pd(pz);
  const __m256d zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5),
                threeHalves = _mm256_set1_pd(1.5);
  const __m256d lo = _mm256_set1_pd(1e-36), hi = _mm256_set1_pd(1e36);
  __m256d acc = zero;
  double exact = 0.0;
  for (int r = 0; r < count; ++r) {
    const int last = ranges[2 * r + 1];
    int i = ranges[2 * r];
    for (; i + 4 <= last; i += 4) {
      const __m256d dx = _mm256_sub_pd(vx, _mm256_loadu_pd(X + i));
      const __m256d dy = _mm256_sub_pd(vy, _mm256_loadu_pd(Y + i));
      const __m256d dz = _mm256_sub_pd(vz, _mm256_loadu_pd(Z + i));
      const __m256d r2 =
          _mm256_fmadd_pd(dx, dx, _mm256_fmadd_pd(dy, dy, _mm256_mul_pd(dz, dz)));
      const __m256d q = _mm256_loadu_pd(Q + i);
      const __m256d inRange =
          _mm256_and_pd(_mm256_cmp_pd(r2, lo, _CMP_GE_OQ), _mm256_cmp_pd(r2, hi, _CMP_LE_OQ));
      if (_mm256_movemask_pd(inRange) != 0xF) {
        exact += ScalarSum(X, Y, Z, Q, i, i + 4, px, py, pz, nu);
        continue;
      }
      __m256d y = _mm256_cvtps_pd(_mm_rsqrt_ps(_mm256_cvtpd_ps(r2)));
      const __m256d hr2 = _mm256_mul_pd(half, r2);
      for (int k = 0; k < 3; ++k)
        y = _mm256_mul_pd(y, _mm256_fnmadd_pd(hr2, _mm256_mul_pd(y, y), threeHalves));
      // nu = 0: q / r; nu = 1: q r = q r^2 / r.
      acc = _mm256_fmadd_pd(q, nu == 0 ? y : _mm256_mul_pd(r2, y), acc);
    }
    if (i < last) exact += ScalarSum(X, Y, Z, Q, i, last, px, py, pz, nu);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, acc);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + exact;
}

// One block's four terms from the squared distances: q / r (nu = 0) or q r (nu = 1), r^(-1) by
// Newton steps y <- y (3/2 - r^2 y^2 / 2) from the estimate y.
#define ZEL_FMM_NEWTON(y, r2, steps)                                                       \
  do {                                                                                     \
    const __m256d hr2_ = _mm256_mul_pd(half, r2);                                          \
    for (int k_ = 0; k_ < (steps); ++k_)                                                   \
      y = _mm256_mul_pd(y, _mm256_fnmadd_pd(hr2_, _mm256_mul_pd(y, y), threeHalves));      \
  } while (0)

// Blocks summed two at a time into two accumulators (the fused multiply-add latency bounds one
// chain). Estimate: the single-precision reciprocal square root (12 bits, three steps).
__attribute__((target("avx2,fma"))) double Avx2BlockSumNewton(const double* blocks,
                                                              const int* ranges, int count,
                                                              double px, double py, double pz,
                                                              int nu) {
  const __m256d vx = _mm256_set1_pd(px), vy = _mm256_set1_pd(py), vz = _mm256_set1_pd(pz);
  const __m256d half = _mm256_set1_pd(0.5), threeHalves = _mm256_set1_pd(1.5);
  const __m256d lo = _mm256_set1_pd(1e-36), hi = _mm256_set1_pd(1e36);
  __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  double exact = 0.0;
  for (int r = 0; r < count; ++r) {
    const int last = ranges[2 * r + 1];
    for (int b = ranges[2 * r]; b < last; ++b) {
      const double* p = blocks + static_cast<std::size_t>(b) * kZelFMMBlockDoubles;
      const __m256d dx = _mm256_sub_pd(vx, _mm256_loadu_pd(p));
      const __m256d dy = _mm256_sub_pd(vy, _mm256_loadu_pd(p + 4));
      const __m256d dz = _mm256_sub_pd(vz, _mm256_loadu_pd(p + 8));
      const __m256d r2 =
          _mm256_fmadd_pd(dx, dx, _mm256_fmadd_pd(dy, dy, _mm256_mul_pd(dz, dz)));
      const __m256d inRange =
          _mm256_and_pd(_mm256_cmp_pd(r2, lo, _CMP_GE_OQ), _mm256_cmp_pd(r2, hi, _CMP_LE_OQ));
      if (_mm256_movemask_pd(inRange) != 0xF) {
        exact += ScalarBlockSum(blocks, b, b + 1, px, py, pz, nu);
        continue;
      }
      __m256d y = _mm256_cvtps_pd(_mm_rsqrt_ps(_mm256_cvtpd_ps(r2)));
      ZEL_FMM_NEWTON(y, r2, 3);
      const __m256d q = _mm256_loadu_pd(p + 12);
      acc[b & 1] = _mm256_fmadd_pd(q, nu == 0 ? y : _mm256_mul_pd(r2, y), acc[b & 1]);
    }
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(acc[0], acc[1]));
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + exact;
}

// The same with the 14-bit estimate of AVX-512 (its 256-bit form): two steps, no conversions.
__attribute__((target("avx2,fma,avx512f,avx512vl"))) double Avx512BlockSumNewton(
    const double* blocks, const int* ranges, int count, double px, double py, double pz, int nu) {
  const __m256d vx = _mm256_set1_pd(px), vy = _mm256_set1_pd(py), vz = _mm256_set1_pd(pz);
  const __m256d half = _mm256_set1_pd(0.5), threeHalves = _mm256_set1_pd(1.5);
  const __m256d lo = _mm256_set1_pd(1e-36), hi = _mm256_set1_pd(1e36);
  __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  double exact = 0.0;
  for (int r = 0; r < count; ++r) {
    const int last = ranges[2 * r + 1];
    for (int b = ranges[2 * r]; b < last; ++b) {
      const double* p = blocks + static_cast<std::size_t>(b) * kZelFMMBlockDoubles;
      const __m256d dx = _mm256_sub_pd(vx, _mm256_loadu_pd(p));
      const __m256d dy = _mm256_sub_pd(vy, _mm256_loadu_pd(p + 4));
      const __m256d dz = _mm256_sub_pd(vz, _mm256_loadu_pd(p + 8));
      const __m256d r2 =
          _mm256_fmadd_pd(dx, dx, _mm256_fmadd_pd(dy, dy, _mm256_mul_pd(dz, dz)));
      const __mmask8 inRange =
          _mm256_cmp_pd_mask(r2, lo, _CMP_GE_OQ) & _mm256_cmp_pd_mask(r2, hi, _CMP_LE_OQ);
      if (inRange != 0xF) {
        exact += ScalarBlockSum(blocks, b, b + 1, px, py, pz, nu);
        continue;
      }
      __m256d y = _mm256_rsqrt14_pd(r2);
      ZEL_FMM_NEWTON(y, r2, 2);
      const __m256d q = _mm256_loadu_pd(p + 12);
      acc[b & 1] = _mm256_fmadd_pd(q, nu == 0 ? y : _mm256_mul_pd(r2, y), acc[b & 1]);
    }
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(acc[0], acc[1]));
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + exact;
}
#undef ZEL_FMM_NEWTON

bool HasAvx2() { return ZelCpuHasAvx2Fma(); }

// AVX-512 with its 256-bit forms, as the vector library's run-time dispatch sees the processor
// (and the system's saving of its registers).
bool HasAvx512() {
  static const bool has = HasAvx2() && (hwy::SupportedTargets() & (HWY_AVX3 | HWY_AVX3_DL)) != 0;
  return has;
}
#endif

}  // namespace

double ZelFMMRangeSum(const double* X, const double* Y, const double* Z, const double* Q, int first,
                      int last, double px, double py, double pz, int nu) {
#ifdef ZEL_FMM_HAVE_AVX2
  if ((nu == 0 || nu == 1) && HasAvx2()) return Avx2Sum(X, Y, Z, Q, first, last, px, py, pz, nu);
#endif
  return ScalarSum(X, Y, Z, Q, first, last, px, py, pz, nu);
}

double ZelFMMRangeListSumNear(const double* X, const double* Y, const double* Z, const double* Q,
                              const int* ranges, int count, double px, double py, double pz,
                              int nu) {
#ifdef ZEL_FMM_HAVE_AVX2
  if ((nu == 0 || nu == 1) && HasAvx2())
    return Avx2InverseSumNewton(X, Y, Z, Q, ranges, count, px, py, pz, nu);
#endif
  double sum = 0.0;
  for (int r = 0; r < count; ++r)
    sum += ScalarSum(X, Y, Z, Q, ranges[2 * r], ranges[2 * r + 1], px, py, pz, nu);
  return sum;
}

double ZelFMMBlockListSumNear(const double* blocks, const int* ranges, int count, double px,
                              double py, double pz, int nu) {
#ifdef ZEL_FMM_HAVE_AVX2
  if (nu == 0 || nu == 1) {
    if (HasAvx512()) return Avx512BlockSumNewton(blocks, ranges, count, px, py, pz, nu);
    if (HasAvx2()) return Avx2BlockSumNewton(blocks, ranges, count, px, py, pz, nu);
  }
#endif
  double sum = 0.0;
  for (int r = 0; r < count; ++r)
    sum += ScalarBlockSum(blocks, ranges[2 * r], ranges[2 * r + 1], px, py, pz, nu);
  return sum;
}
