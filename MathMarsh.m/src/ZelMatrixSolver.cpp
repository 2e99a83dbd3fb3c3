/*
 * Computes a pseudo-inverse from a singular value decomposition, dropping small singular values so
 * that they do not blow up when inverted. The public method checks the result's shape and turns
 * memory failures into an error code, while the helper does the numeric work.
 */
#include "ZelMatrixSolver.h"

#include <cmath>
#include <new>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathMatrix.h"
#include "ZelNuvOutput.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMatrixSolver";

namespace {

int ComputePseudoInverse(const ZelMathMxNMatrix& Q, ZelMathMxNMatrix& result, double tolerance,
                         double ratio) {
  int m = 0;
  int n = 0;
  Q.GetSizeOfMatrix(m, n);
  ZelMathMxNMatrix U;
  ZelMathMxNMatrix V;
  std::vector<double> w(static_cast<std::size_t>(n > 0 ? n : 0), 0.0);
  if (n < 1 || m < 1 || Q.SVD(U, w.data(), V) != ZelMathDiagnostic_OK)
    return ZelMathErrorMessg(" Echec de SVD!", 1, kFile, __LINE__);

  // Cut the small values that follow a gap in the spectrum.
  const double threshold = tolerance > 1e-17 ? w[0] * tolerance + 1.1e-21 : 0.0;
  // With w = 1, 2e-3, 9e-4, 1e-5, tolerance 1e-3 and ratio 0.1, the threshold is about 1e-3. 9e-4
  // is below it but not below 0.1 * 2e-3, so it stays; 1e-5 is below 0.1 * 9e-4 and is cut.
  bool cutting = false;
  for (int i = 1; i < n; ++i) {
    const double previous = w[static_cast<std::size_t>(i - 1)];
    double& value = w[static_cast<std::size_t>(i)];
    if (!(value < threshold)) continue;
    // The gap is tested only until the first cut; afterwards the previous value is 0 and the test
    // could not succeed for later ones.
    if (!cutting && !(value < ratio * previous)) continue;
    if (!cutting) ZelNuvOutput::GetOut() << " First w[i] eliminate = " << value << "\n";
    cutting = true;
    value = 0.0;
  }
  // From here w holds reciprocals, with 0 for dropped directions, which the product loop then
  // skips.
  for (double& value : w) value = std::fabs(value) <= 1e-14 ? 0.0 : 1.0 / value;

  // result(j, i) = sum_k V(j, k) / w(k) U(i, k).
  ZelMathMxNMatrix pinv(n, m, 0.0);
  const double* u = U.GetFullMatrixCoef();
  const double* v = V.GetFullMatrixCoef();
  double* out = pinv.GetFullMatrixCoef();
  const int uColumns = U.GetNbColumns();
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n && k < uColumns; ++k) {
      const double factor = v[j * n + k] * w[static_cast<std::size_t>(k)];
      if (factor == 0.0) continue;
      for (int i = 0; i < m; ++i) out[j * m + i] += factor * u[i * uColumns + k];
    }
  // Assigned last, so a failed decomposition leaves the caller's result untouched.
  result = std::move(pinv);
  return 0;
}

}  // namespace

int ZelMatrixSolver::PseudoInverse(const ZelMathMxNMatrix& Q, ZelMathMxNMatrix& result,
                                   double tolerance, double ratio) {
  int m = 0;
  int n = 0;
  Q.GetSizeOfMatrix(m, n);
  if (!result.AcceptsShape(n, m))
    return ZelMathErrorMessg("PseudoInverse: the result cannot take the transposed shape", 2, kFile,
                             __LINE__);
  try {
    return ComputePseudoInverse(Q, result, tolerance, ratio);
  } catch (const std::bad_alloc&) {
  } catch (const ZelMemoryError&) {
  }
  return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
}
