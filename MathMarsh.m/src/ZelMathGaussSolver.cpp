// Crout LU factorisation with implicit scaling, and the substitutions that use it.
//
// The factors live in the copy of A, row by row (coefficient (i, j) at i * n + j): the unit
// lower factor strictly below the diagonal, the upper factor on and above it, rows in the order
// that the exchanges left them. Step j of the elimination exchanged rows j and permutation[j].
#include "ZelMathGaussSolver.h"

#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathGaussSolver";

namespace {

inline double* Row(double* a, int n, int i) {
  return a + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
}

}  // namespace

ZelMathGaussSolver::ZelMathGaussSolver(const ZelMathNxNFullMatrix& A, double tolerance)
    : _N(A.GetDim()) {
  try {
    _LU.reset(new ZelMathNxNFullMatrix(A));
    _Permutation.reset(new int[static_cast<std::size_t>(_N)]);
  } catch (const ZelMemoryError&) {
  } catch (const std::bad_alloc&) {
  }
  if (!_LU || !_Permutation) {
    // No storage for the copy or the exchanges: the solver stays not done.
    _LU.reset();
    _Permutation.reset();
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
    return;
  }
  _Done = Factor(tolerance);
}

ZelMathGaussSolver::~ZelMathGaussSolver() = default;

bool ZelMathGaussSolver::Factor(double tolerance) {
  std::vector<double> scales;
  try {
    scales.resize(static_cast<std::size_t>(_N));
  } catch (const std::bad_alloc&) {
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
    return false;
  }
  // Implicit scaling: each row is weighed by the inverse of its largest magnitude.
  if (!ComputeRowScales(tolerance, scales.data())) return false;
  // Crout's elimination, one column at a time.
  for (int j = 0; j < _N; ++j) {
    _Permutation[j] = j;
    if (!EliminateColumn(j, tolerance, scales.data())) return false;
  }
  return true;
}

bool ZelMathGaussSolver::ComputeRowScales(double tolerance, double* scales) const {
  const int n = _N;
  const double* a = _LU->GetFullMatrixCoef();
  for (int i = 0; i < n; ++i) {
    const double* row = a + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
    double big = 0.0;
    for (int j = 0; j < n; ++j) {
      const double v = std::fabs(row[j]);
      // A NaN or infinite coefficient cannot give a meaningful factorisation.
      if (!std::isfinite(v)) return false;
      if (v > big) big = v;
    }
    // A row of zeros fails whatever the tolerance (even a negative one).
    if (big <= tolerance || big == 0.0) return false;
    scales[i] = 1.0 / big;
  }
  return true;
}

bool ZelMathGaussSolver::EliminateColumn(int j, double tolerance, double* scales) {
  const int n = _N;
  double* a = _LU->GetFullMatrixCoef();
  // 2.1 The upper factor above the diagonal.
  for (int i = 0; i < j; ++i) {
    double* ri = Row(a, n, i);
    double sum = ri[j];
    for (int k = 0; k < i; ++k) sum -= ri[k] * Row(a, n, k)[j];
    ri[j] = sum;
  }
  // 2.2 The diagonal and the lower factor, not yet divided; the largest scaled magnitude picks
  // the pivot row (the later row on equal weights).
  int p = j;
  double best = 0.0;
  for (int i = j; i < n; ++i) {
    double* ri = Row(a, n, i);
    double sum = ri[j];
    for (int k = 0; k < j; ++k) sum -= ri[k] * Row(a, n, k)[j];
    ri[j] = sum;
    const double weight = scales[i] * std::fabs(sum);
    if (weight >= best) {
      best = weight;
      p = i;
    }
  }
  // 2.3 Bring the pivot row to row j; row p keeps the scale of the row that went there.
  if (p != j) {
    double* rp = Row(a, n, p);
    double* rj = Row(a, n, j);
    for (int k = 0; k < n; ++k) {
      const double t = rp[k];
      rp[k] = rj[k];
      rj[k] = t;
    }
    scales[p] = scales[j];
  }
  // 2.4
  _Permutation[j] = p;
  // 2.5 A negligible pivot ends the factorisation; so does an exact zero under a negative
  // tolerance, and a pivot that overflowed or became NaN.
  const double pivot = Row(a, n, j)[j];
  if (!(std::fabs(pivot) > tolerance) || pivot == 0.0 || !std::isfinite(pivot)) return false;
  // 2.6 The lower factor of column j.
  if (j < n - 1) {
    const double inv = 1.0 / pivot;
    for (int i = j + 1; i < n; ++i) Row(a, n, i)[j] *= inv;
  }
  return true;
}

int ZelMathGaussSolver::Solve(const double* b, double* x, int nbRightHandSides) {
  // Guard: a factorization and one right-hand side.
  if (!_Done || !b || !x || nbRightHandSides != 1) return 0;
  const int n = _N;
  const double* a = _LU->GetFullMatrixCoef();
  const int* perm = _Permutation.get();
  // Copy the right-hand side unless solving in place.
  if (x != b)
    for (int i = 0; i < n; ++i) x[i] = b[i];
  // Forward substitution, applying the exchanges as it goes; the leading zeros of the
  // permuted right-hand side need no work with the lower factor.
  int first = -1;
  for (int i = 0; i < n; ++i) {
    const int p = perm[i];
    double sum = x[p];
    x[p] = x[i];
    if (first >= 0) {
      const double* ri = a + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
      for (int j = first; j < i; ++j) sum -= ri[j] * x[j];
    } else if (sum != 0.0) {
      first = i;
    }
    x[i] = sum;
  }
  // Back substitution with the upper factor.
  for (int i = n - 1; i >= 0; --i) {
    const double* ri = a + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
    double sum = x[i];
    for (int j = i + 1; j < n; ++j) sum -= ri[j] * x[j];
    x[i] = (1.0 / ri[i]) * sum;
  }
  // Solved.
  return 1;
}
