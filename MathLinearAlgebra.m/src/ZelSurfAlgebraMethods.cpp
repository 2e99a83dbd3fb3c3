// Raw-array vector algebra.
//
// The element-wise operations run eight elements per step as four two-lane vectors, then four
// as two, then the rest one at a time. Each lane does exactly the scalar operations of the plain
// loop (one product, one sum, each rounded once; no fused multiply-add), so the results equal
// the plain loop's bit for bit. When the two arrays of an operation overlap, a later element
// may depend on an earlier result, and only the plain loop in index order is right; it is used
// then.
#include "ZelSurfAlgebraMethods.h"

#include <cmath>
#include <cstdint>

#include "ZelMathMarshErrors.h"
#include "ZelMathTolerance.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static const char* const kFile = "MathLinearAlgebra.m\\src\\ZelSurfAlgebraMethods";

namespace {

// Two doubles processed together. SSE2 where the target has it, GCC vector extensions
// elsewhere; unaligned loads and stores in both cases.
#if defined(__SSE2__)
using Lanes = __m128d;
inline Lanes Load(const double* p) {
  return _mm_loadu_pd(p);
}
inline void Store(double* p, Lanes v) {
  _mm_storeu_pd(p, v);
}
inline Lanes Splat(double s) {
  return _mm_set1_pd(s);
}
inline Lanes Add(Lanes a, Lanes b) {
  return _mm_add_pd(a, b);
}
inline Lanes Sub(Lanes a, Lanes b) {
  return _mm_sub_pd(a, b);
}
inline Lanes Mul(Lanes a, Lanes b) {
  return _mm_mul_pd(a, b);
}
#else
typedef double Lanes __attribute__((vector_size(16)));
inline Lanes Load(const double* p) {
  Lanes v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(double* p, Lanes v) {
  __builtin_memcpy(p, &v, sizeof v);
}
inline Lanes Splat(double s) {
  return Lanes{s, s};
}
inline Lanes Add(Lanes a, Lanes b) {
  return a + b;
}
inline Lanes Sub(Lanes a, Lanes b) {
  return a - b;
}
inline Lanes Mul(Lanes a, Lanes b) {
  return a * b;
}
#endif

// True when [x, x + n) and [y, y + n) share an element (n >= 1).
bool Overlap(const double* x, const double* y, int n) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(x);
  const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(y);
  const std::uintptr_t bytes = static_cast<std::uintptr_t>(n) * sizeof(double);
  return a < b + bytes && b < a + bytes;
}

// y[i] = op(y[i], x[i]) over n elements: eight, then four, then one per step. `Vec` and
// `Scalar` must perform the same rounded operations.
template <class Vec, class Scalar>
void TwoArrays(const double* x, double* y, int n, Vec vec, Scalar scalar) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const Lanes y0 = vec(Load(y + i), Load(x + i));
    const Lanes y1 = vec(Load(y + i + 2), Load(x + i + 2));
    const Lanes y2 = vec(Load(y + i + 4), Load(x + i + 4));
    const Lanes y3 = vec(Load(y + i + 6), Load(x + i + 6));
    Store(y + i, y0);
    Store(y + i + 2, y1);
    Store(y + i + 4, y2);
    Store(y + i + 6, y3);
  }
  for (; i + 4 <= n; i += 4) {
    const Lanes y0 = vec(Load(y + i), Load(x + i));
    const Lanes y1 = vec(Load(y + i + 2), Load(x + i + 2));
    Store(y + i, y0);
    Store(y + i + 2, y1);
  }
  for (; i < n; ++i) y[i] = scalar(y[i], x[i]);
}

// The plain loop, for overlapping arrays.
template <class Scalar>
void TwoArraysInOrder(const double* x, double* y, int n, Scalar scalar) {
  for (int i = 0; i < n; ++i) y[i] = scalar(y[i], x[i]);
}

template <class Vec, class Scalar>
void ElementWise(const double* x, double* y, int n, Vec vec, Scalar scalar) {
  if (Overlap(x, y, n))
    TwoArraysInOrder(x, y, n, scalar);
  else
    TwoArrays(x, y, n, vec, scalar);
}

// Compensated running sum of x[i] * y[i] * factor (factor 1 leaves the products as they are).
double CompensatedDot(const double* x, const double* y, int n, double factor, bool scaled) {
  double r = 0.0;
  double c = 0.0;
  for (int i = 0; i < n; ++i) {
    const double term = scaled ? x[i] * y[i] * factor : x[i] * y[i];
    const double t = term - c;
    const double u = r + t;
    c = (u - r) - t;
    r = u;
  }
  return r;
}

}  // namespace

int ZelSurfAlgebraMethods::AddScaledVector(const double* x, double s, double* y, int n) {
  if (!x || !y) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
  if (n < 1) return ZelMathMarsh_OK;
  const Lanes sv = Splat(s);
  ElementWise(
      x, y, n, [sv](Lanes a, Lanes b) { return Add(a, Mul(sv, b)); },
      [s](double a, double b) { return a + s * b; });
  return ZelMathMarsh_OK;
}

int ZelSurfAlgebraMethods::AddVector(const double* x, double* y, int n) {
  if (!x || !y) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
  if (n < 1) return ZelMathMarsh_OK;
  ElementWise(
      x, y, n, [](Lanes a, Lanes b) { return Add(a, b); },
      [](double a, double b) { return a + b; });
  return ZelMathMarsh_OK;
}

int ZelSurfAlgebraMethods::SubstractVector(const double* x, double* y, int n) {
  if (!x || !y) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
  if (n < 1) return ZelMathMarsh_OK;
  ElementWise(
      x, y, n, [](Lanes a, Lanes b) { return Sub(a, b); },
      [](double a, double b) { return a - b; });
  return ZelMathMarsh_OK;
}

int ZelSurfAlgebraMethods::ScaleVector(double* x, double s, int n) {
  if (!x) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
  if (n < 1) return ZelMathMarsh_OK;
  // One array: every element depends on itself only, so the vector path is always right.
  const Lanes sv = Splat(s);
  TwoArrays(
      x, x, n, [sv](Lanes a, Lanes) { return Mul(a, sv); },
      [s](double a, double) { return a * s; });
  return ZelMathMarsh_OK;
}

int ZelSurfAlgebraMethods::VectorDotProduct(const double* x, const double* y, int n, double& r) {
  if (!x || !y) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
  r = 0.0;
  if (n < 1) return ZelMathMarsh_OK;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += x[i] * y[i];
  r = sum;
  return ZelMathMarsh_OK;
}

int ZelSurfAlgebraMethods::VectorDotProduct2(const double* x, const double* y, int n, double& r) {
  if (!x || !y) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
  r = 0.0;
  if (n < 1) return ZelMathMarsh_OK;
  r = CompensatedDot(x, y, n, 1.0, false);
  return ZelMathMarsh_OK;
}

int ZelSurfAlgebraMethods::VectorDotProductNormalised(const double* x, const double* y, int n,
                                                      double& r) {
  if (!x || !y) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
  r = 0.0;
  if (n < 1) return ZelMathMarsh_OK;
  // The norms, kept away from 0 by the smallest meaningful length.
  const double eps = ZelGetDefaultTolerance().GetResolution();
  double nx = std::sqrt(CompensatedDot(x, x, n, 1.0, false));
  double ny = std::sqrt(CompensatedDot(y, y, n, 1.0, false));
  if (nx < eps) nx = eps;
  if (ny < eps) ny = eps;
  // The compensated sum of the scaled terms, then scaled back.
  const double s = CompensatedDot(x, y, n, 1.0 / (nx * ny), true);
  r = ny * nx * s;
  return ZelMathMarsh_OK;
}
