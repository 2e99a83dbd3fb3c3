// The direct sum of the polyharmonic potential over a contiguous range of particles:
//   sum_{i = first..last-1} q_i |x - s_i|^(2 nu - 1),  terms at distance 0 skipped.
// For nu = 0 (1/r) and nu = 1 (r) it runs four pairs at a time with AVX2 and FMA when the
// processor has them (chosen once at run time), else one pair at a time; other nu use pow.
// The vector path sums in another order and with fused multiply-adds: its result may differ
// from the scalar one in the last bits.
#pragma once

double ZelFMMRangeSum(const double* X, const double* Y, const double* Z, const double* Q, int first,
                      int last, double px, double py, double pz, int nu);

// The same sum for nu = 0 and 1 over `count` ranges [ranges[2k], ranges[2k + 1]), without
// divisions or square roots: 1/r from a single-precision reciprocal square root refined by
// three Newton steps (each term exact to about 1e-16 relative, not to the last bit), four pairs
// at a time with AVX2 and FMA; without them, and for other nu, the scalar sum.
double ZelFMMRangeListSumNear(const double* X, const double* Y, const double* Z, const double* Q,
                              const int* ranges, int count, double px, double py, double pz,
                              int nu);

// Sources in blocks of four, the layout the local-expansion evaluator keeps: block b holds
// x[4], y[4], z[4] and q[4] at blocks[16 b ...]; one range of blocks is one contiguous stream.
constexpr int kZelFMMBlock = 4;
constexpr int kZelFMMBlockDoubles = 4 * kZelFMMBlock;

// The sum for nu = 0 and 1 over the sources of `count` block ranges [ranges[2k], ranges[2k + 1])
// (block indices), terms at distance 0 skipped. With AVX-512: two blocks a vector, 1/r from a
// 14-bit reciprocal square root and two Newton steps, r from the square root; with AVX2 and FMA:
// four pairs a vector, the single-precision reciprocal square root and three steps for both; each
// term exact to about 1e-16 relative (not to the last bit). Blocks with a distance outside
// [1e-36, 1e36] squared are summed exactly where an estimate is refined. Without either, and for
// other nu, the scalar sum one pair at a time.
double ZelFMMBlockListSumNear(const double* blocks, const int* ranges, int count, double px,
                              double py, double pz, int nu);
