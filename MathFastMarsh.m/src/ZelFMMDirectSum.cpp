// Direct sums of the polyharmonic potential over contiguous particle ranges.
#include "ZelFMMDirectSum.h"

#include <cmath>
#include <cstddef>

#include "ZelHardware.h"

#include <hwy/targets.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Sums q r^(2 nu - 1) over particles, either from separate coordinate arrays or from a layout of
// small blocks, at one evaluation point. The three functions at the end are the entry points: they
// choose by degree and processor between vector code, written for nu = 0 and nu = 1 only, and
// scalar loops that take other degrees too. The vector code in turn hands range remainders, or
// groups with distances it cannot treat, to the scalar loops. Ranges are half-open, and nothing is
// kept between calls except the result of the processor test.
#define ZEL_FMM_HAVE_AVX2 1
#include <immintrin.h>
#endif

namespace {

// Reference form of the sum, for any degree: e is the power of r, so nu = 0 gives 1/r, nu = 1
// gives r, and nu = 2 gives r^3, computed as r2^1.5. The vector versions also use it for their
// leftovers.
double ScalarSum(const double* X, const double* Y, const double* Z, const double* Q, int first,
                 int last, double px, double py, double pz, int nu) {
  const int e = 2 * nu - 1;
  double sum = 0.0;
  for (int i = first; i < last; ++i) {
    const double dx = px - X[i], dy = py - Y[i], dz = pz - Z[i];
    const double r2 = dx * dx + dy * dy + dz * dz;
    // Leaves out a source at the evaluation point itself, whose 1/r would be infinite. The negated
    // test also skips a NaN distance.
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
    // The index is widened before the multiplication, so that large block numbers do not overflow
    // an int.
    const double* p = blocks + static_cast<std::size_t>(b) * kZelFMMBlockDoubles;
    // A block stores its x values, then y, z and q. Each slot is summed, so an unused slot must
    // hold a charge of 0.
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
// Four particles at a time with true square root and division. Only nu = 0 and nu = 1 are
// meaningful here: any other degree would be summed as nu = 1, so the caller must test it first.
__attribute__((target("avx2,fma"))) double Avx2Sum(const double* X, const double* Y,
                                                   const double* Z, const double* Q, int first,
                                                   int last, double px, double py, double pz,
                                                   int nu) {
  const __m256d vx = _mm256_set1_pd(px), vy = _mm256_set1_pd(py), vz = _mm256_set1_pd(pz);
  const __m256d zero = _mm256_setzero_pd();
  __m256d acc = zero;
  int i = first;
  // Unaligned loads let the range begin anywhere. For ten particles from 0, two vectors take 0 to
  // 7 and the scalar tail takes 8 and 9.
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
      // No mask is needed for nu = 1: at distance 0 the term is q times 0.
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
  // These bounds keep r2 well inside what a float can hold, since the estimate below goes through
  // single precision. A distance of 0 falls below the lower one.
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
      // One lane out of range sends all four to the scalar sum, which skips zero distances. The
      // comparisons are ordered, so a NaN fails them as well.
      if (_mm256_movemask_pd(inRange) != 0xF) {
        exact += ScalarSum(X, Y, Z, Q, i, i + 4, px, py, pz, nu);
        continue;
      }
      // About 12 bits are right here, and each step squares the relative error and multiplies it
      // by about 1.5: from 2.4e-4 to 9e-8, then 1.2e-14, then below double rounding. Two steps
      // would therefore not be enough.
      __m256d y = _mm256_cvtps_pd(_mm_rsqrt_ps(_mm256_cvtpd_ps(r2)));
      const __m256d hr2 = _mm256_mul_pd(half, r2);
      // With r2 = 4, hr2 is 2 and an estimate of 0.4 becomes 0.4 (1.5 - 2 * 0.16) = 0.472, then
      // about 0.4977, then 0.49998, approaching 1/2.
      for (int k = 0; k < 3; ++k)
        y = _mm256_mul_pd(y, _mm256_fnmadd_pd(hr2, _mm256_mul_pd(y, y), threeHalves));
      // nu = 0: q / r; nu = 1: q r = q r^2 / r.
      acc = _mm256_fmadd_pd(q, nu == 0 ? y : _mm256_mul_pd(r2, y), acc);
    }
    // The one to three particles left at the end of each range; the ranges are not joined, so many
    // short ranges spend much of their time here.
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
  // ZEL_FMM_NEWTON refers to half and threeHalves by name, so a function that uses the macro must
  // define both.
  const __m256d half = _mm256_set1_pd(0.5), threeHalves = _mm256_set1_pd(1.5);
  const __m256d lo = _mm256_set1_pd(1e-36), hi = _mm256_set1_pd(1e36);
  __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  double exact = 0.0;
  for (int r = 0; r < count; ++r) {
    const int last = ranges[2 * r + 1];
    // Here the ranges count blocks, not particles. The fixed offsets 4, 8 and 12 below rely on
    // blocks of four particles, stored as x, y, z, q; another block size would need other code.
    for (int b = ranges[2 * r]; b < last; ++b) {
      const double* p = blocks + static_cast<std::size_t>(b) * kZelFMMBlockDoubles;
      const __m256d dx = _mm256_sub_pd(vx, _mm256_loadu_pd(p));
      const __m256d dy = _mm256_sub_pd(vy, _mm256_loadu_pd(p + 4));
      const __m256d dz = _mm256_sub_pd(vz, _mm256_loadu_pd(p + 8));
      const __m256d r2 =
          _mm256_fmadd_pd(dx, dx, _mm256_fmadd_pd(dy, dy, _mm256_mul_pd(dz, dz)));
      const __m256d inRange =
          _mm256_and_pd(_mm256_cmp_pd(r2, lo, _CMP_GE_OQ), _mm256_cmp_pd(r2, hi, _CMP_LE_OQ));
      // The whole block is redone by the scalar sum, and nothing of it reaches the accumulators,
      // so no term is counted twice.
      if (_mm256_movemask_pd(inRange) != 0xF) {
        exact += ScalarBlockSum(blocks, b, b + 1, px, py, pz, nu);
        continue;
      }
      __m256d y = _mm256_cvtps_pd(_mm_rsqrt_ps(_mm256_cvtpd_ps(r2)));
      ZEL_FMM_NEWTON(y, r2, 3);
      const __m256d q = _mm256_loadu_pd(p + 12);
      // Neighbouring blocks have indices of different parity and so go to different accumulators,
      // which lets their additions overlap.
      acc[b & 1] = _mm256_fmadd_pd(q, nu == 0 ? y : _mm256_mul_pd(r2, y), acc[b & 1]);
    }
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(acc[0], acc[1]));
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + exact;
}

// The same with AVX-512: two consecutive blocks of a range in one 512-bit vector (their x, y, z
// and q halves paired by one shuffle each), a range's last odd block in the 256-bit form.
// 1/r from the 14-bit estimate and two Newton steps (no conversions); r from the square root
// itself, which this width computes about as fast as the estimate and its steps (and exactly:
// no range to check). (The zero-masked forms of the intrinsics: their plain forms start from an
// undefined register, which the compiler warns of.)
#define ZEL_FMM_NEWTON512(y, r2)                                                           \
  do {                                                                                     \
    const __m512d hr2_ = _mm512_mul_pd(half8, r2);                                         \
    y = _mm512_mul_pd(y, _mm512_fnmadd_pd(hr2_, _mm512_mul_pd(y, y), threeHalves8));       \
    y = _mm512_mul_pd(y, _mm512_fnmadd_pd(hr2_, _mm512_mul_pd(y, y), threeHalves8));       \
  } while (0)

// The degree is a template parameter, so the tests on Nu inside the loops are settled at compile
// time. Each Nu other than 1 takes the 1/r path, so only 0 and 1 may be used.
template <int Nu>
__attribute__((target("avx2,fma,avx512f,avx512vl"))) double Avx512BlockSumNewtonNu(
    const double* blocks, const int* ranges, int count, double px, double py, double pz) {
  const __m512d vx = _mm512_set1_pd(px), vy = _mm512_set1_pd(py), vz = _mm512_set1_pd(pz);
  // ZEL_FMM_NEWTON512 picks up half8 and threeHalves8 by name, as the 256-bit macro does with half
  // and threeHalves.
  const __m512d half8 = _mm512_set1_pd(0.5), threeHalves8 = _mm512_set1_pd(1.5);
  // The estimate works in double precision here, but the lower bound is still needed: at r2 = 0 it
  // would be infinite, and the Newton step would turn 0 times infinity into NaN.
  const __m512d lo8 = _mm512_set1_pd(1e-36), hi8 = _mm512_set1_pd(1e36);
  const __m256d vx4 = _mm256_set1_pd(px), vy4 = _mm256_set1_pd(py), vz4 = _mm256_set1_pd(pz);
  const __m256d half = _mm256_set1_pd(0.5), threeHalves = _mm256_set1_pd(1.5);
  const __m256d lo = _mm256_set1_pd(1e-36), hi = _mm256_set1_pd(1e36);
  __m512d acc[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
  __m256d acc4 = _mm256_setzero_pd();
  double exact = 0.0;
  // Chooses the accumulator. The block index cannot serve, as in the 256-bit version, because b
  // advances by 2 and its parity stays the same throughout a range.
  int parity = 0;
  for (int r = 0; r < count; ++r) {
    const int last = ranges[2 * r + 1];
    int b = ranges[2 * r];
    for (; b + 2 <= last; b += 2) {
      const double* p = blocks + static_cast<std::size_t>(b) * kZelFMMBlockDoubles;
      // One load takes x and y of a block, the next its z and q; p + 16 is the start of the
      // following block, so the two must be adjacent in memory.
      const __m512d xy0 = _mm512_loadu_pd(p), zq0 = _mm512_loadu_pd(p + 8);
      const __m512d xy1 = _mm512_loadu_pd(p + 16), zq1 = _mm512_loadu_pd(p + 24);
      // 0x44 joins the lower halves of its two operands and 0xEE the upper halves: the first gives
      // the four x of block b followed by the four x of block b + 1, the second does the same for
      // y.
      const __m512d dx = _mm512_sub_pd(vx, _mm512_maskz_shuffle_f64x2(0xFF, xy0, xy1, 0x44));
      const __m512d dy = _mm512_sub_pd(vy, _mm512_maskz_shuffle_f64x2(0xFF, xy0, xy1, 0xEE));
      const __m512d dz = _mm512_sub_pd(vz, _mm512_maskz_shuffle_f64x2(0xFF, zq0, zq1, 0x44));
      const __m512d r2 =
          _mm512_fmadd_pd(dx, dx, _mm512_fmadd_pd(dy, dy, _mm512_mul_pd(dz, dz)));
      const __m512d q = _mm512_maskz_shuffle_f64x2(0xFF, zq0, zq1, 0xEE);
      if (Nu == 1) {
        // The square root of 0 is 0, so a source at the point adds nothing and needs neither mask
        // nor range test.
        acc[parity] = _mm512_fmadd_pd(q, _mm512_maskz_sqrt_pd(0xFF, r2), acc[parity]);
      } else {
        const __mmask8 inRange =
            _mm512_cmp_pd_mask(r2, lo8, _CMP_GE_OQ) & _mm512_cmp_pd_mask(r2, hi8, _CMP_LE_OQ);
        // One lane out of eight is enough to send both blocks to the scalar sum.
        if (inRange != 0xFF) {
          exact += ScalarBlockSum(blocks, b, b + 2, px, py, pz, Nu);
          continue;
        }
        // Starting from 14 bits, the error goes from 6e-5 to about 6e-9 and then to about 5e-17,
        // below double rounding, so two steps suffice where the 12-bit estimate needs three.
        __m512d y = _mm512_maskz_rsqrt14_pd(0xFF, r2);
        ZEL_FMM_NEWTON512(y, r2);
        acc[parity] = _mm512_fmadd_pd(q, y, acc[parity]);
      }
      parity ^= 1;
    }
    // Reached when a range has an odd number of blocks: for [3, 8) the pairs are 3-4 and 5-6, and
    // block 7 is done here.
    if (b < last) {
      const double* p = blocks + static_cast<std::size_t>(b) * kZelFMMBlockDoubles;
      const __m256d dx = _mm256_sub_pd(vx4, _mm256_loadu_pd(p));
      const __m256d dy = _mm256_sub_pd(vy4, _mm256_loadu_pd(p + 4));
      const __m256d dz = _mm256_sub_pd(vz4, _mm256_loadu_pd(p + 8));
      const __m256d r2 =
          _mm256_fmadd_pd(dx, dx, _mm256_fmadd_pd(dy, dy, _mm256_mul_pd(dz, dz)));
      const __m256d q = _mm256_loadu_pd(p + 12);
      if (Nu == 1) {
        acc4 = _mm256_fmadd_pd(q, _mm256_sqrt_pd(r2), acc4);
        // Inside this branch, continue moves on to the next range, because the loop over pairs has
        // already ended.
        continue;
      }
      const __mmask8 inRange =
          _mm256_cmp_pd_mask(r2, lo, _CMP_GE_OQ) & _mm256_cmp_pd_mask(r2, hi, _CMP_LE_OQ);
      if (inRange != 0xF) {
        exact += ScalarBlockSum(blocks, b, b + 1, px, py, pz, Nu);
        continue;
      }
      __m256d y = _mm256_rsqrt14_pd(r2);
      ZEL_FMM_NEWTON(y, r2, 2);
      acc4 = _mm256_fmadd_pd(q, y, acc4);
    }
  }
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, _mm512_add_pd(acc[0], acc[1]));
  alignas(32) double tail[4];
  _mm256_store_pd(tail, acc4);
  // Folds the upper four lanes onto the lower four together with the 256-bit accumulator, then
  // adds the terms that were summed by the scalar code.
  return ((lanes[0] + lanes[4] + tail[0]) + (lanes[1] + lanes[5] + tail[1])) +
         ((lanes[2] + lanes[6] + tail[2]) + (lanes[3] + lanes[7] + tail[3])) + exact;
}
#undef ZEL_FMM_NEWTON512

// Turns the run-time degree into the template argument. A degree other than 0 would be treated as
// 1, so the caller has to exclude the rest.
double Avx512BlockSumNewton(const double* blocks, const int* ranges, int count, double px,
                            double py, double pz, int nu) {
  return nu == 0 ? Avx512BlockSumNewtonNu<0>(blocks, ranges, count, px, py, pz)
                 : Avx512BlockSumNewtonNu<1>(blocks, ranges, count, px, py, pz);
}
#undef ZEL_FMM_NEWTON

bool HasAvx2() { return ZelCpuHasAvx2Fma(); }

// AVX-512 with its 256-bit forms, as the vector library's run-time dispatch sees the processor
// (and the system's saving of its registers).
bool HasAvx512() {
  // Evaluated once, on the first call. The AVX2 and FMA test is included because the 512-bit
  // function also uses those instructions.
  static const bool has = HasAvx2() && (hwy::SupportedTargets() & (HWY_AVX3 | HWY_AVX3_DL)) != 0;
  return has;
}
#endif

}  // namespace

// Sum over one range by true square roots. The processor is tested before the vector version is
// called, since running it without AVX2 would stop the program with an illegal instruction.
double ZelFMMRangeSum(const double* X, const double* Y, const double* Z, const double* Q, int first,
                      int last, double px, double py, double pz, int nu) {
#ifdef ZEL_FMM_HAVE_AVX2
  if ((nu == 0 || nu == 1) && HasAvx2()) return Avx2Sum(X, Y, Z, Q, first, last, px, py, pz, nu);
#endif
  return ScalarSum(X, Y, Z, Q, first, last, px, py, pz, nu);
}

// Sum over several ranges: ranges holds count pairs, first index and one past the last, so range r
// is [ranges[2r], ranges[2r+1]). No ranges, or only empty ones, give 0. Overlapping ranges would
// count their particles twice.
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

// As ZelFMMRangeListSumNear, but on the blocked layout, with pairs that are block numbers. The
// widest available version is tried first. The versions add the terms in different orders, so the
// last digits can differ between processors.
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
