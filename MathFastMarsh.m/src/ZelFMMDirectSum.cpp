// Direct sums of the polyharmonic potential over contiguous particle ranges.
#include "ZelFMMDirectSum.h"

#include <cmath>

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

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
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
