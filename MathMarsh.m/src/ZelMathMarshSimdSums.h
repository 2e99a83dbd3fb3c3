// Vectorised direct sums of a Marsh function's kernel over a structure-of-arrays copy of its
// sources. The instruction set (AVX-512, AVX2, SSE4 or plain scalar code) is chosen at run time
// for the processor by the dispatch of the SIMD library.
//
// Kernels: the built-in polyharmonic kernel s rho^e (e = 2k - 3, odd), and the kernel objects
// of the library by family: the compactly supported Wu / Wendland kernels, the asymptotic
// kernel and the piecewise-polynomial element. A kernel object's radial derivatives phi^(k) are
// computed from its parameters (ZelMathMarshSimdKernel) by the operations of its own Evaluate in
// their order, and turned into partial derivatives by those of the function's kernel terms.
//
// Only the sources without derivative orders are copied; they are summed without a branch: a
// term that is 0 on the scalar path (a built-in source closer than sqrt(1e-24), a source beyond
// the support, a mirror image outside the box support) is selected away, and the copy is padded
// with sources of zero coefficient. The sources with a derivative order keep to the scalar terms.
//
// Each term C_i t_i is computed by the operations of the scalar terms in their order, so that
// t_i is the scalar term to the bit; only the order of the additions differs (lane by lane,
// then across lanes, with a fused multiply-add for C_i t_i): the results differ from the scalar
// sums by rounding only, within 1e-14 sum_i |C_i t_i|, which the tests check on every pattern
// and kernel family.
#pragma once

#include <vector>

#include <hwy/aligned_allocator.h>

// A view of copied sources: normalised positions and coefficients, `slots` entries (a multiple
// of ZelMathMarshSimdSources::kPadding, the entries beyond the sources finite with zero
// coefficients). A view with runs (ZelMathMarshSimdRequest::ranges) must be readable, with
// finite values, for kPadding entries past the end of its last run.
struct ZelMathMarshSimdArrays {
  const double* x = nullptr;
  const double* y = nullptr;
  const double* z = nullptr;
  const double* cx = nullptr;
  const double* cy = nullptr;
  const double* cz = nullptr;
  int slots = 0;
};

// Copied sources [begin, end) (slots). No initialiser: arrays of runs are filled as needed.
struct ZelMathMarshSimdRange {
  int begin;
  int end;
};

struct ZelMathMarshSimdSources {
  // Number of copied sources, and of slots (a multiple of kPadding).
  static constexpr int kPadding = 16;
  int count = 0;
  int slots = 0;
  // Normalised positions and coefficients of the sources without derivative orders.
  hwy::AlignedFreeUniquePtr<double[]> x, y, z, cx, cy, cz;
  // Indices of the sources with a derivative order, increasing (box by box with a box layout).
  std::vector<int> derivative;
  // The arrays and count the copy was made from; a copy that does not match is not used.
  const void* sources = nullptr;
  const void* coefficients = nullptr;
  int nbSources = 0;
  // Box layout (null `boxes`: index order): the copy follows the box list `boxes`, box b
  // (0-based position in the list) holding slots boxStart[b] .. boxStart[b + 1] - 1 and the
  // derivative sources derivative[derivativeStart[b] .. derivativeStart[b + 1] - 1].
  const void* boxes = nullptr;
  std::vector<int> boxStart, derivativeStart;

  ZelMathMarshSimdArrays View() const {
    ZelMathMarshSimdArrays a;
    a.x = x.get();
    a.y = y.get();
    a.z = z.get();
    a.cx = cx.get();
    a.cy = cy.get();
    a.cz = cz.get();
    a.slots = slots;
    return a;
  }
};

// One sum: the point u (normalised), the kernel sign and exponent, the multiquadric c^2 (built-in
// kernel), and `count` requests (up to six) by their total order n (-1 for a term that is 0),
// sorted orders P >= Q >= R and the axes of u, v, w (see the scalar pattern terms). The request
// arrays have no initialiser (zeroing them was a fixed cost of every call): entries 0 .. count - 1
// are set by whoever fills the request, P, Q and axes where total >= 0.
struct ZelMathMarshSimdRequest {
  double ux = 0.0, uy = 0.0, uz = 0.0;
  double s = 1.0;
  int exponent = 1;
  double c2 = 0.0;
  int count = 0;
  int total[6];
  int P[6], Q[6];
  int axes[6][3];
  // The sources summed: the runs `ranges` (nbRanges of them), or every slot when null.
  const ZelMathMarshSimdRange* ranges = nullptr;
  int nbRanges = 0;
  // Each source also acts through its mirror image (x, y, -z) with coefficient (cx, cy, -cz)
  // (symmetric mode, sources of order 0).
  bool mirror = false;
  // Support test on the plain squared distance |u - p|^2 of each image: 0 none, 1 <= r2max,
  // 2 < r2max.
  int support = 0;
  double r2max = 0.0;
};

// A kernel object as the vectorised sums compute it.
struct ZelMathMarshSimdKernel {
  enum Family { kNone = 0, kWu = 1, kAsymptotic = 2, kPiecewise = 3 };
  int family = kNone;
  // Added to rho^2 after the support test (the multiquadric widening of kernels other than
  // Wu / Wendland at code level 13 and above), 0 for none.
  double widen = 0.0;
  // Wu / Wendland: t = rho / radius (radius > 0), P of degree `degree` and its derivative
  // tables table[j] (deg - j + 1 entries, lowest degree first), (1 - t)^exponent, the powers
  // 1 / radius^k and the amplitude. `truncated`: code level 0, where the derivative tables are
  // summed up to degree deg - min(k, deg) for phi^(k). The tables have no initialiser (set up
  // at every box sum): entries beyond deg - j are never read.
  double radius = 1.0;
  double inversePowers[5] = {1.0, 1.0, 1.0, 1.0, 1.0};
  double amplitude = 1.0;
  int exponent = 0;
  int degree = -1;
  bool truncated = false;
  double table[5][8];
  // Asymptotic: 1/rho - cfa from `switchDistance` on, the core -(alpha + beta rho +
  // gamma / sqrt(rho^2 + a2)) below (a2 > 0).
  double alpha = 0.0, beta = 0.0, gamma = 0.0, cfa = 0.0, a2 = 0.0, switchDistance = 1.0;
  // Piecewise-polynomial element: nbIntervals + 1 knots, (pieceDegree + 1) coefficients per
  // interval (lowest degree first) and one shift per interval.
  const double* knots = nullptr;
  const double* coefficients = nullptr;
  const double* shifts = nullptr;
  int nbIntervals = 0;
  int pieceDegree = 0;
};

// Largest |e - 2n| the vectorised powers take (by multiplications, as the scalar powers);
// beyond, the scalar sum (whose powers there go through the power function).
constexpr int kZelSimdMaxPower = 7;

// Built-in kernel, values and first derivatives (every request of total order 0 or 1): writes
// out[0..2], the value sums, when `value` and out[3 + 3 a + c], the sums of the derivative along
// axis a (component c), when `gradient`; the others are left alone.
void ZelMathMarshSimdLowOrderSum(const ZelMathMarshSimdArrays& src,
                                 const ZelMathMarshSimdRequest& req, bool value, bool gradient,
                                 double* out);
// Built-in kernel, every request up to total order 4: adds to acc[3 k + c].
void ZelMathMarshSimdPatternSum(const ZelMathMarshSimdArrays& src,
                                const ZelMathMarshSimdRequest& req, double* acc);
// A kernel object, every request up to total order 4 (the kernel's radial derivatives up to
// the order the requests need must exist: see ZelMathMarshFunctionImpSimd.cpp): adds to
// acc[3 k + c]. The support test of the kernel term (|u - p|^2 <= r2max) is the request's.
void ZelMathMarshSimdKernelSum(const ZelMathMarshSimdArrays& src,
                               const ZelMathMarshSimdRequest& req,
                               const ZelMathMarshSimdKernel& kernel, double* acc);

// Process-wide switch between the vectorised and the scalar sums (on by default; the
// environment variable ZEL_SIMD_SUMS=0 turns it off at start). For tests and benchmarks.
void ZelMathMarshSetSimdSums(bool on);
bool ZelMathMarshSimdSumsEnabled();
// Name of the instruction set the sums run on, e.g. "AVX3".
const char* ZelMathMarshSimdTargetName();
// For tests: the instruction sets compiled into the sums that this processor runs (target bits
// of the SIMD library, best first), and the choice of one of them for every later sum (0: the
// dispatch's own choice, the default). False, nothing changed, for a target not in the list.
// Not for use while other threads evaluate.
std::vector<long long> ZelMathMarshSimdTargets();
bool ZelMathMarshSetSimdTarget(long long target);
