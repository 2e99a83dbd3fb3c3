#include "ZelMathMarshConstraintCheck.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

#include "CondPositiveChol2.h"
#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshLinearXYZConstraint.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelMathSaddlePoint.h"

namespace {

double Power(const ZelBasic2MarshCSTConditioner& conditioner, int n) {
  return n < 8 ? conditioner.GetOrderFactor(n) : std::pow(conditioner.InvScale(), n);
}

double MaxAbs(const ZelMathVector& v) {
  return std::max(std::fabs(v.GetX()), std::max(std::fabs(v.GetY()), std::fabs(v.GetZ())));
}

// f's derivative at the constraint minus what phi = x + g + f must add there: the displacement
// target of the constraint, in the caller's units. False when an evaluation fails.
bool Miss(ZelBasic2MarshCSTConditioner& conditioner, const ZelMathMarshPinpointConstraint& c,
          ZelMathVector& miss) {
  const int ox = c.Idx(), oy = c.Idy(), oz = c.Idz();
  const int n = ox + oy + oz;
  ZelMathVector fitted;
  if (conditioner.GetFunction()->EvaluateDerivative(c.Pnt(), ox, oy, oz, fitted) != 0) return false;
  ZelMathVector target = c.Value();
  if (ZelMathMarshFunction* pre = conditioner.GetActivePreFunc()) {
    ZelMathVector g;
    if (pre->EvaluateDerivative(c.Pnt(), ox, oy, oz, g) != 0) return false;
    target -= g;
  }
  if (n == 0) target -= c.Pnt();
  if (n == 1) target[ox == 1 ? 0 : (oy == 1 ? 1 : 2)] -= 1.0;
  miss = fitted - target;
  return true;
}

// The miss of constraint row `row` (cooked pinpoint rows first, then the rows of the cooked
// linear XYZ records) in scaled units; infinity when it cannot be evaluated.
double RowMiss(ZelBasic2MarshCSTConditioner& conditioner, int row) {
  const double failed = HUGE_VAL;
  const int p = conditioner.GetNbCookedPPC();
  if (row < p) {
    const ZelMathMarshPinpointConstraint* c = conditioner.GetCookedPPC(row);
    ZelMathVector miss;
    if (!c || !Miss(conditioner, *c, miss)) return failed;
    // A smoothed value constraint is met as f(x_i) + s_i c_i = y_i (ZelMathMarshSolverPriv.h):
    // in the normalised system its diagonal D_ii times the coefficient of its own source.
    const double s = conditioner.GetCookedSmoothing(row);
    if (s != 0.0) {
      const ZelMathVector* a = conditioner.GetFunction()->GetSolution();
      if (!a || conditioner.GetFunction()->GetNumberOfSources() <= row) return failed;
      miss += a[row] * (conditioner.SmoothingToSystem() * s);
    }
    return MaxAbs(miss) * Power(conditioner, c->Idx() + c->Idy() + c->Idz());
  }
  int first = p;
  for (int t = 0; t < conditioner.GetNbCookedLXYZC(); ++t) {
    const ZelMathMarshLinearXYZConstraint* record = conditioner.GetCookedLXYZC(t);
    if (!record) return failed;
    const int m = record->GetNbRows();
    if (row >= first + m) {
      first += m;
      continue;
    }
    // Row r of the record, sum_j A(r, j) R^(top - |alpha_j|) R^|alpha_j| miss_j in scaled
    // units, top the largest total order of the record (the assembly's weighting).
    ZelIMathMarshPPCArray* ppc = record->GetPPCArray();
    const int n = record->GetNbColumns();
    if (!ppc || ZelIMathMarshPPCArray::NbPCC(ppc) < n) return failed;
    std::vector<ZelMathVector> misses(static_cast<std::size_t>(n));
    int top = 0;
    for (int j = 0; j < n; ++j) {
      ZelMathMarshPinpointConstraint* c = nullptr;
      if (ppc->GetConstraint(j, c) != 0 || !c || !Miss(conditioner, *c, misses[j])) return failed;
      top = std::max(top, c->Idx() + c->Idy() + c->Idz());
    }
    const ZelMathMxNFullMatrix& A = record->GetMatrix();
    ZelMathVector sum(0.0, 0.0, 0.0);
    for (int j = 0; j < n; ++j)
      sum += misses[static_cast<std::size_t>(j)] * A.GetCoef(row - first, j);
    return MaxAbs(sum) * Power(conditioner, top);
  }
  return failed;
}

}  // namespace

ZelMathMarshFitReport ZelMathMarshConstraintCheck::Check(ZelBasic2MarshCSTConditioner& conditioner,
                                                         const double* rhs, int dimension,
                                                         double systemResidual,
                                                         const int* worstRows, int nbWorst) {
  ZelMathMarshFitReport report;
  report.systemResidual = std::max(systemResidual, 0.0);
  const int rows = conditioner.NbElemSecondMember3();
  if (!rhs || !conditioner.GetFunction() || rows > dimension) {
    report.functionResidual = HUGE_VAL;
    report.scale = 1.0;
    return report;
  }
  // The scale of the targets.
  double scale = 0.0;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < rows; ++i)
      scale = std::max(scale, std::fabs(rhs[static_cast<std::size_t>(k) * dimension + i]));
  scale = std::max(scale, kScaleFloor * conditioner.InvScale());
  report.scale = scale > 0.0 ? scale : DBL_MIN;
  // The sample: rows spread evenly over all of them (all when there are few), and the worst.
  std::vector<int> sample;
  if (rows <= kSampleSize) {
    for (int i = 0; i < rows; ++i) sample.push_back(i);
  } else {
    for (int s = 0; s < kSampleSize; ++s)
      sample.push_back(
          static_cast<int>(static_cast<long long>(s) * (rows - 1) / (kSampleSize - 1)));
  }
  for (int w = 0; worstRows && w < nbWorst; ++w)
    if (worstRows[w] >= 0 && worstRows[w] < rows) sample.push_back(worstRows[w]);
  std::sort(sample.begin(), sample.end());
  sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
  // The function is not marked done before it passed: it evaluates meanwhile, and keeps its
  // flag afterwards.
  ZelMathMarshFunctionImp* f = conditioner.GetFunction();
  const bool valid = f->IsValid();
  f->ForceFunctionOK(true);
  for (int row : sample) {
    const double miss = RowMiss(conditioner, row);
    // A NaN miss must not pass for a small one.
    report.functionResidual = std::isnan(miss) ? HUGE_VAL : std::max(report.functionResidual, miss);
  }
  f->ForceFunctionOK(valid);
  report.sampled = static_cast<int>(sample.size());
  const double limit = kTolerance * report.scale;
  report.met = std::isfinite(report.systemResidual) && report.systemResidual <= limit &&
               report.functionResidual <= limit;
  return report;
}

double ZelMathMarshConstraintCheck::RoundingFloor(const ZelMathNxNFullSymMatrix& A, const double* x,
                                                  int dimension, int rows) {
  const int D = A.GetDim();
  if (!x || D != dimension || rows > D || rows < 1) return 0.0;
  const double* a = A.GetFullMatrixCoef();
  // y_k(i) = sum_j |A_ij| |x_k(j)| for the constraint rows i < rows, from the lower triangle.
  std::vector<double> y(static_cast<std::size_t>(3) * rows, 0.0);
  for (int r = 0; r < D; ++r) {
    const double* row = a + static_cast<std::size_t>(r) * (r + 1) / 2;
    const int last = r < rows ? r : rows - 1;  // the block between monomials is left out
    for (int c = 0; c <= last; ++c) {
      const double v = std::fabs(row[c]);
      if (v == 0.0) continue;
      for (int k = 0; k < 3; ++k) {
        const double* xk = x + static_cast<std::size_t>(k) * dimension;
        double* yk = y.data() + static_cast<std::size_t>(k) * rows;
        if (r < rows) yk[r] += v * std::fabs(xk[c]);
        if (c != r) yk[c] += v * std::fabs(xk[r]);
      }
    }
  }
  double largest = 0.0;
  for (double v : y) largest = std::max(largest, v);
  return DBL_EPSILON * largest;
}

void ZelMathMarshConstraintCheck::AcceptRounding(ZelMathMarshFitReport& report,
                                                 const ZelMathNxNFullSymMatrix& A, const double* x,
                                                 int dimension, int rows) {
  if (report.met) return;
  report.roundingFloor = RoundingFloor(A, x, dimension, rows);
  const double worst = std::max(report.systemResidual, report.functionResidual);
  report.roundingExplained =
      report.roundingFloor > 0.0 && worst <= kRoundingFactor * report.roundingFloor;
  if (report.roundingExplained && report.Relative() <= kRoundingTolerance) {
    report.met = true;
    report.roundingLimited = true;
  }
}

// ---- the fallback ------------------------------------------------------------------------------

ZelMathMarshSaddleFallback::ZelMathMarshSaddleFallback() = default;
ZelMathMarshSaddleFallback::~ZelMathMarshSaddleFallback() = default;

bool ZelMathMarshSaddleFallback::IsDone() const {
  return _Solver && _Solver->IsFactored();
}

int ZelMathMarshSaddleFallback::Factorize(const ZelMathNxNFullSymMatrix& A, int N, int M) {
  _Solver.reset();
  _N = N;
  _M = M;
  _Rank = 0;
  if (N < 1 || M < 0 || A.GetDim() != N + M) return 1;
  try {
    ZelMathMxNMatrix W;
    if (M > 0) {
      // The monomial rows of A as the N x M block P.
      ZelMathMxNMatrix P(N, M, 0.0);
      const double* a = A.GetFullMatrixCoef();
      for (int j = 0; j < M; ++j) {
        const double* row = a + static_cast<std::size_t>(N + j) * (N + j + 1) / 2;
        for (int i = 0; i < N; ++i) P.SetCoef(i, j, row[i]);
      }
      _Rank = CondPositiveChol2::DeterminedDirections(P, _Basis);
      if (_Rank < 0 || _Rank > N) return 1;
      if (P.Multiply(_Basis, W) != ZelMathDiagnostic_OK) return 1;
    } else {
      W.Resize(N, 0);
      _Basis.Resize(0, 0);
    }
    _Solver.reset(new ZelMathSaddlePoint());
    const ZelMathDiagnostic rc = _Solver->Factor(A.GetFullMatrixCoef(), N, W);
    if (rc == ZelMathDiagnostic_OK) return 0;
    const bool indefinite = !_Solver->IsPositiveDefinite();
    _Solver.reset();
    if (rc == ZelMathDiagnostic_NoMemory) return 666;
    return indefinite ? 2 : 1;
  } catch (const std::bad_alloc&) {
  } catch (const ZelMemoryError&) {
  }
  _Solver.reset();
  return 666;
}

int ZelMathMarshSaddleFallback::Solve(const double* b, double* x, int count) const {
  if (!IsDone() || !b || !x) return 1;
  const std::size_t stride = static_cast<std::size_t>(_N) + _M;
  std::vector<double> y(static_cast<std::size_t>(_Rank));
  for (int r = 0; r < count; ++r, b += stride, x += stride) {
    if (_Solver->Solve(b, x, y.data()) != ZelMathDiagnostic_OK) return 1;
    for (int l = 0; l < _M; ++l) {
      double c = 0.0;
      for (int k = 0; k < _Rank; ++k) c += _Basis.GetCoef(l, k) * y[static_cast<std::size_t>(k)];
      x[_N + l] = c;
    }
  }
  return 0;
}
