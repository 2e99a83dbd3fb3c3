// Vectorised direct sums of the built-in polyharmonic kernel s rho^e (e = 2k - 3, odd) over a
// structure-of-arrays copy of a function's sources. The instruction set (AVX-512, AVX2, SSE4 or
// plain scalar code) is chosen at run time for the processor by the dispatch of the SIMD library.
//
// Only the sources without derivative orders are copied; they are summed without a branch: a
// source closer than sqrt(1e-24) contributes 0 (as in the scalar sum), and the copy is padded
// with sources of zero coefficient. The sources with a derivative order keep to the scalar terms.
//
// Each term C_i t_i is computed by the operations of the scalar sums of ZelMathMarshFunctionImp
// in their order, so that t_i is the scalar term to the bit; only the order of the additions
// differs (lane by lane, then across lanes, with a fused multiply-add for C_i t_i): the results
// differ from the scalar sums by rounding only, within 1e-14 sum_i |C_i t_i|, which the tests
// check on every pattern.
#pragma once

#include <vector>

#include <hwy/aligned_allocator.h>

struct ZelMathMarshSimdSources {
  // Number of copied sources, and of slots (a multiple of kPadding).
  static constexpr int kPadding = 16;
  int count = 0;
  int slots = 0;
  // Normalised positions and coefficients of the sources without derivative orders.
  hwy::AlignedFreeUniquePtr<double[]> x, y, z, cx, cy, cz;
  // Indices of the sources with a derivative order, increasing.
  std::vector<int> derivative;
  // The arrays and count the copy was made from; a copy that does not match is not used.
  const void* sources = nullptr;
  const void* coefficients = nullptr;
  int nbSources = 0;
};

// One sum: the point u (normalised), the kernel sign and exponent, the multiquadric c^2, and
// up to six requests by their total order n (-1 for a term that is 0), sorted orders
// P >= Q >= R and the axes of u, v, w (see the scalar pattern terms).
struct ZelMathMarshSimdRequest {
  double ux = 0.0, uy = 0.0, uz = 0.0;
  double s = 1.0;
  int exponent = 1;
  double c2 = 0.0;
  int count = 0;
  int total[6] = {-1, -1, -1, -1, -1, -1};
  int P[6] = {}, Q[6] = {};
  int axes[6][3] = {};
};

// Largest |e - 2n| the vectorised powers take (by multiplications, as the scalar powers);
// beyond, the scalar sum (whose powers there go through the power function).
constexpr int kZelSimdMaxPower = 7;

// Values and first derivatives (every request of total order 0 or 1): adds to out[0..2] the
// value sums and, when `gradient`, to out[3 + 3 a + c] the sums of the derivative along axis a
// (component c). `value` false leaves out[0..2] alone.
void ZelMathMarshSimdLowOrderSum(const ZelMathMarshSimdSources& src,
                                 const ZelMathMarshSimdRequest& req, bool value, bool gradient,
                                 double* out);
// Every request up to total order 4: adds to acc[3 k + c].
void ZelMathMarshSimdPatternSum(const ZelMathMarshSimdSources& src,
                                const ZelMathMarshSimdRequest& req, double* acc);

// Process-wide switch between the vectorised and the scalar sums (on by default; the
// environment variable ZEL_SIMD_SUMS=0 turns it off at start). For tests and benchmarks.
void ZelMathMarshSetSimdSums(bool on);
bool ZelMathMarshSimdSumsEnabled();
// Name of the instruction set the dispatch chose on this processor, e.g. "AVX3".
const char* ZelMathMarshSimdTargetName();
