// The anchor of bench_evaluation: a plain loop over contiguous arrays computing the sums of the
// order-2 built-in kernel (phi = -rho): value, and value + gradient. This file alone is compiled
// with -O3 -march=native -fno-math-errno -fopenmp-simd, so that the compiler vectorises the
// loop (the reductions through `omp simd`) for the processor the run is on, the instruction set
// the library's dispatch picks.
#include <cmath>
#include <cstddef>

void ZelBenchAnchorValue(std::size_t n, const double* x, const double* y, const double* z,
                         const double* cx, const double* cy, const double* cz, const double* p,
                         double* out) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
#pragma omp simd reduction(+ : s0, s1, s2)
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = p[0] - x[i], dy = p[1] - y[i], dz = p[2] - z[i];
    const double v = -std::sqrt(dx * dx + dy * dy + dz * dz);
    s0 += cx[i] * v;
    s1 += cy[i] * v;
    s2 += cz[i] * v;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
}

// out[0..2] the value, out[3 + 3 a + c] the derivative along axis a of component c.
void ZelBenchAnchorValueGradient(std::size_t n, const double* x, const double* y,
                                 const double* z, const double* cx, const double* cy,
                                 const double* cz, const double* p, double* out) {
  double v0 = 0, v1 = 0, v2 = 0, g0 = 0, g1 = 0, g2 = 0, g3 = 0, g4 = 0, g5 = 0, g6 = 0, g7 = 0,
         g8 = 0;
#pragma omp simd reduction(+ : v0, v1, v2, g0, g1, g2, g3, g4, g5, g6, g7, g8)
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = p[0] - x[i], dy = p[1] - y[i], dz = p[2] - z[i];
    const double r2 = dx * dx + dy * dy + dz * dz;
    const double r = std::sqrt(r2);
    const double v = -r;
    const double slope = r2 > 1e-24 ? -1.0 / r : 0.0;
    v0 += cx[i] * v;
    v1 += cy[i] * v;
    v2 += cz[i] * v;
    const double tx = slope * dx, ty = slope * dy, tz = slope * dz;
    g0 += cx[i] * tx;
    g1 += cy[i] * tx;
    g2 += cz[i] * tx;
    g3 += cx[i] * ty;
    g4 += cy[i] * ty;
    g5 += cz[i] * ty;
    g6 += cx[i] * tz;
    g7 += cy[i] * tz;
    g8 += cz[i] * tz;
  }
  const double g[12] = {v0, v1, v2, g0, g1, g2, g3, g4, g5, g6, g7, g8};
  for (int j = 0; j < 12; ++j) out[j] = g[j];
}

// Values of a compactly supported kernel M (1 - t)^e P(t), t = rho / R < 1 (0 beyond), P of
// degree `degree` with coefficients c[0..degree]: the plain loop of the kernel-object sums.
void ZelBenchAnchorWuValue(std::size_t n, const double* x, const double* y, const double* z,
                           const double* cx, const double* cy, const double* cz, const double* p,
                           double radius, int exponent, int degree, const double* c,
                           double* out) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
  const double inverse = 1.0 / radius;
#pragma omp simd reduction(+ : s0, s1, s2)
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = p[0] - x[i], dy = p[1] - y[i], dz = p[2] - z[i];
    const double t = std::sqrt(dx * dx + dy * dy + dz * dz) * inverse;
    const double u = 1.0 - t;
    double power = u;
    for (int k = 1; k < exponent; ++k) power *= u;
    double poly = 0.0;
    for (int k = degree; k >= 0; --k) poly = poly * t + c[k];
    const double v = t < 1.0 ? power * poly : 0.0;
    s0 += cx[i] * v;
    s1 += cy[i] * v;
    s2 += cz[i] * v;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
}
