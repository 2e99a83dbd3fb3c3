// Direct sums of the polyharmonic potential over contiguous particle ranges.
#include "ZelFMMDirectSum.h"

#include <cmath>

#include "ZelHardware.h"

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

bool HasAvx2() { return ZelCpuHasAvx2Fma(); }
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
