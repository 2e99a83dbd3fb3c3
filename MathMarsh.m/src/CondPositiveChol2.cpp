#include "CondPositiveChol2.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "CondPositiveCholKernels.h"
#include "ZelMathGaussSolver.h"
#include "ZelMathMarshErrors.h"
#include "ZelNuvOutput.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\CondPositiveChol2";

namespace {

const char* const kEchec = "CondPositiveChol2::CondPositiveChol2 : echec ";

// Marker of a step that ended the factorization through an interruption (already reported).
constexpr int kInterrupted = 110;

}  // namespace

CondPositiveChol2::CondPositiveChol2(int N, int M, int level, int symmetryType,
                                     ZelMathProgressContext* progress)
    : CondPositiveChol(symmetryType, progress), _NbRows(N), _NbMonomials(M), _Level(level) {
  BuildMask(M);  // an unknown layout is reported there and leaves the mask empty
}

CondPositiveChol2::~CondPositiveChol2() = default;

int CondPositiveChol2::SetDimension(int minimumKept) {
  if (minimumKept > _NbMonomials) return ZelMathErrorMessg("Pb of dimension!", 1, kFile, __LINE__);
  _MinimumKept = minimumKept;
  return 0;
}

int CondPositiveChol2::SetMatrix(const ZelMathMxNMatrix* conditions) {
  if (_Conditions) return ZelMathErrorMessg(" Re Set INterdit ", 1, kFile, __LINE__);
  if (!conditions) return 0;
  if (conditions->GetNbColumns() != _NbMonomials || conditions->GetNbRows() < 1)
    return ZelMathErrorMessg("Wrong correction matrix size !!", 1, kFile, __LINE__);
  _Conditions.reset(new (std::nothrow) ZelMathMxNMatrix(*conditions));
  if (!_Conditions) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

// ---- selection of the kept directions ------------------------------------------------------

CondPositiveChol2::Selection CondPositiveChol2::SelectDirections(double* sigma, int M, double seuil,
                                                                 int level, int minimumKept) {
  Selection s;
  if (M < 1 || !sigma) return s;
  const double thr = std::max(seuil, 1e-20) * sigma[0];
  s.threshold = thr;
  for (int k = 0; k < M; ++k) {
    const double value = sigma[k];
    const double last = s.lastKept;
    const bool candidate = value > thr || (k >= 1 && value > 0.3 * last);
    bool drop = !candidate;
    if (level >= 2) {
      drop = drop || (k >= 1 && value < 2.31 * thr && value < 0.149 * last) ||
             (level >= 3 && value < 0.61 * thr && value < 0.385 * last);
    }
    if (k < minimumKept && value > 1e-20) drop = false;
    if (drop) {
      s.firstRemoved = std::max(s.firstRemoved, value);
      if (value > 1e-6 * thr) ++s.significant;
      sigma[k] = 0.0;
    } else {
      ++s.kept;
      ++s.significant;
      s.lastKept = value;
    }
  }
  return s;
}

void CondPositiveChol2::ReportDimension(const Selection& s) const {
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  out << "CondPositiveChol2::CondPositiveChol2 : Non singular dim = " << s.kept << " / "
      << _NbMonomials << " ( " << _MinimumKept << ")"
      << "\n";
  out << "CondPositiveChol2::CondPositiveChol2 LastKeep = " << s.lastKept;
  if (s.firstRemoved > 0)
    out << "  FirstRemove = " << s.firstRemoved
        << "  FirstRemove / SSM =" << s.firstRemoved / s.threshold;
  if (s.significant != s.kept) out << " _trueP = " << s.significant << "\n";
  out << "\n";
}

// ---- degree rotation -----------------------------------------------------------------------

int CondPositiveChol2::RemoveHighDegreeMonomial(ZelMathMxNMatrix& B, int r, int firstRow, int count,
                                                double t2) {
  int rows = 0;
  int K = 0;
  B.GetSizeOfMatrix(rows, K);
  if (r < 0 || r >= K || firstRow < 0 || count < 0 || firstRow + count > rows) return -1;
  if (count == 0) return 0;
  const int width = K - r;
  ZelMathMxNMatrix group(count, width, 0.0);
  for (int a = 0; a < count; ++a)
    for (int c = 0; c < width; ++c) group.SetCoef(a, c, B.GetCoef(firstRow + a, r + c));
  ZelMathMxNMatrix U;
  ZelMathMxNMatrix V;
  std::vector<double> w(static_cast<std::size_t>(width), 0.0);
  if (group.SVD(U, w.data(), V) != ZelMathDiagnostic_OK) {
    ZelMathErrorMessg(" Echec de SVD!", 1, kFile, __LINE__);
    return -1;
  }
  int q = 0;
  while (q < width && w[static_cast<std::size_t>(q)] > t2) ++q;
  // Columns r to K - 1 of every row turn by V.
  std::vector<double> turned(static_cast<std::size_t>(width));
  for (int row = 0; row < rows; ++row) {
    for (int c = 0; c < width; ++c) {
      double s = 0.0;
      for (int l = 0; l < width; ++l) s += B.GetCoef(row, r + l) * V.GetCoef(l, c);
      turned[static_cast<std::size_t>(c)] = s;
    }
    const bool higher = row >= firstRow + count;
    for (int c = 0; c < width; ++c)
      B.SetCoef(row, r + c, higher && c < q ? 0.0 : turned[static_cast<std::size_t>(c)]);
  }
  return q;
}

int CondPositiveChol2::RotateByDegree(double t2, int** monomialsByDegree, int* countsByDegree,
                                      int maxDegree) {
  const int M = _NbMonomials;
  const int K = _NbKept;
  // The rows of B are the monomials in the order of the tables (degree 0 first); the tables
  // must list every monomial number once.
  std::vector<int> order;
  std::vector<char> seen(static_cast<std::size_t>(M), 0);
  for (int d = 0; d < maxDegree; ++d) {
    const int count = countsByDegree[d];
    if (count < 0 || (count > 0 && !monomialsByDegree[d]))
      return ZelMathErrorMessg(" ???", 2, kFile, __LINE__);
    for (int e = 0; e < count; ++e) {
      const int j = monomialsByDegree[d][e];
      if (j < 0 || j >= M || seen[static_cast<std::size_t>(j)])
        return ZelMathErrorMessg(" ???", 2, kFile, __LINE__);
      seen[static_cast<std::size_t>(j)] = 1;
      order.push_back(j);
    }
  }
  if (static_cast<int>(order.size()) != M) return ZelMathErrorMessg(" ???", 2, kFile, __LINE__);

  ZelMathMxNMatrix B(M, K, 0.0);
  for (int row = 0; row < M; ++row)
    for (int k = 0; k < K; ++k) B.SetCoef(row, k, _V->GetCoef(order[row], k));
  int r = 0;
  int first = 0;
  for (int d = 0; d < maxDegree && r < K; ++d) {
    const int q = RemoveHighDegreeMonomial(B, r, first, countsByDegree[d], t2);
    if (q < 0) return ZelMathErrorMessg(" Echec de RemoveHighDegreeMonomial!", 2, kFile, __LINE__);
    r += q;
    first += countsByDegree[d];
  }
  for (int row = 0; row < M; ++row)
    for (int k = 0; k < K; ++k) _V->SetCoef(order[row], k, B.GetCoef(row, k));
  return 0;
}

// ---- factorization -------------------------------------------------------------------------

int CondPositiveChol2::FactorWithoutPolynomial(const ZelMathNxNFullSymMatrix& A, double pivotMin) {
  _Inner.reset(new (std::nothrow)
                   CondPositiveChol(_NbRows, 0, A, pivotMin, 0.01, GetProgressContext()));
  if (!_Inner || !_Inner->IsDone()) {
    ZelNuvOutput::GetOut() << kEchec << "\n";
    _Inner.reset();
  }
  return 0;
}

bool CondPositiveChol2::BuildMonomialMatrix(const ZelMathNxNFullSymMatrix& A,
                                            ZelMathMxNMatrix& P) const {
  const int N = _NbRows;
  const int M = _NbMonomials;
  std::vector<char> masked(static_cast<std::size_t>(M), 0);
  const ZelRawCollint& mask = GetMask();
  for (int position = 1; position <= mask.Size(); ++position)
    if (mask[position] >= 0 && mask[position] < M)
      masked[static_cast<std::size_t>(mask[position])] = 1;
  P.Resize(N, M, 0.0);
  const double* a = A.GetFullMatrixCoef();
  double* p = P.GetFullMatrixCoef();
  for (int j = 0; j < M; ++j) {
    if (masked[static_cast<std::size_t>(j)]) continue;
    const double* row = a + ZelCholKernels::RowStart(N + j);
    for (int i = 0; i < N; ++i) p[static_cast<std::size_t>(i) * M + j] = row[i];
  }
  return true;
}

void CondPositiveChol2::MaskBasis() {
  if (GetSymmetryType() == 0) return;
  const ZelRawCollint& mask = GetMask();
  double largest = 0.0;
  for (int position = 1; position <= mask.Size(); ++position) {
    const int j = mask[position];
    if (j < 0 || j >= _NbMonomials) continue;
    for (int k = 0; k < _NbKept; ++k) {
      largest = std::max(largest, std::fabs(_V->GetCoef(j, k)));
      _V->SetCoef(j, k, 0.0);
    }
  }
  if (largest > 0) ZelNuvOutput::GetOut() << " Max Cf Parite in Base = " << largest << "\n";
}

// W = P V; its first K columns are normalised, their inverse norms kept as the scales.
int CondPositiveChol2::NormaliseColumns(const ZelMathMxNMatrix& P, ZelMathMxNMatrix& W) {
  if (P.Multiply(*_V, W) != ZelMathDiagnostic_OK) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int N = _NbRows;
  const int M = _NbMonomials;
  double* w = W.GetFullMatrixCoef();
  for (int k = 0; k < _NbKept; ++k) {
    double norm2 = 0.0;
    for (int i = 0; i < N; ++i)
      norm2 += w[static_cast<std::size_t>(i) * M + k] * w[static_cast<std::size_t>(i) * M + k];
    const double norm = std::sqrt(norm2);
    if (norm >= 1e-20) {
      _Scales[static_cast<std::size_t>(k)] = 1.0 / norm;
      for (int i = 0; i < N; ++i) w[static_cast<std::size_t>(i) * M + k] /= norm;
    } else {
      ZelNuvOutput::GetOut()
          << "CondPositiveChol2::CondPositiveChol2 : Singular direction after high monomial "
             "removal !! "
          << "\n"
          << "CondPositiveChol2::CondPositiveChol2 : This should not happen !! "
          << "\n";
    }
  }
  return IncrementProgressBar(0.02) != 0 ? kInterrupted : 0;
}

// The null directions D of P (columns T to M - 1 of V) and the pseudo-inverse of
// (conditions x D), used by Solve to move the polynomial coefficients inside D.
int CondPositiveChol2::PrepareCorrection(const ZelMathMxNMatrix& W) {
  const int M = _NbMonomials;
  const int T = _NbSignificant;
  if (!_Conditions || T >= M || GetSymmetryType() != 0) return 0;
  _Dropped.reset(new ZelMathMxNMatrix(M, M - T, 0.0));
  for (int i = 0; i < M; ++i)
    for (int c = 0; c < M - T; ++c) _Dropped->SetCoef(i, c, _V->GetCoef(i, T + c));
  ZelMathMxNMatrix Q;
  if (_Conditions->Multiply(*_Dropped, Q) != ZelMathDiagnostic_OK)
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (IncrementProgressBar(0.01) != 0) return kInterrupted;
  _PseudoInverse.reset(new ZelMathMxNMatrix());
  const int rc = PseudoInverse(Q, *_PseudoInverse);
  if (rc != 0) {
    _PseudoInverse.reset();
    _Dropped.reset();
    return rc;
  }
  if (IncrementProgressBar(0.02) != 0) return kInterrupted;
  _WTransposed.reset(new ZelMathMxNMatrix(W.Transpose()));
  return 0;
}

int CondPositiveChol2::BuildInnerSolver(const ZelMathNxNFullSymMatrix& A, const ZelMathMxNMatrix& W,
                                        double pivotMin, double threshold) {
  const int N = _NbRows;
  const int M = _NbMonomials;
  const int K = _NbKept;
  if (K < N) {
    // The reduced system: A's kernel block, bordered by the K normalised columns of W. It is
    // handed over in two parts, so A's block is read in place rather than copied.
    std::vector<double> rows(static_cast<std::size_t>(K) * N);
    const double* w = W.GetFullMatrixCoef();
    for (int k = 0; k < K; ++k) {
      for (int i = 0; i < N; ++i)
        rows[static_cast<std::size_t>(k) * N + i] = w[static_cast<std::size_t>(i) * M + k];
      if (IncrementProgressBar(0.05) != 0) return kInterrupted;
    }
    _Inner.reset(new (std::nothrow)
                     CondPositiveChol(N, K, A.GetFullMatrixCoef(), rows.data(), pivotMin,
                                      0.001 * threshold, GetProgressContext()));
    if (!_Inner) ZelMathWarningPtrNULL(kFile, __LINE__);
    return 0;
  }
  if (K == N) {
    ZelNuvOutput::GetOut() << "CondPositiveChol2::CondPositiveChol2 :NewP == N !! "
                           << "\n";
    ZelMathNxNFullMatrix G(N, 0.0);
    for (int i = 0; i < N; ++i)
      for (int k = 0; k < N; ++k) G.SetCoef(i, k, W.GetCoef(i, k));
    _Inner.reset(new (std::nothrow) ZelMathGaussSolver(G, pivotMin));
    _Gauss = true;
    if (!_Inner) ZelMathWarningPtrNULL(kFile, __LINE__);
    return 0;
  }
  ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

int CondPositiveChol2::Factorize(const ZelMathNxNFullSymMatrix& A, double pivotMin, double seuil,
                                 int** monomialsByDegree, int* countsByDegree, int maxDegree) {
  // A factorization starts from nothing (also when it is asked for again).
  _Inner.reset();
  _Gauss = false;
  _Work2.clear();
  _Dropped.reset();
  _PseudoInverse.reset();
  _WTransposed.reset();
  if (_NbRows < 1) return ZelMathErrorMessg("N is null !!", 1, kFile, __LINE__);
  if (_NbMonomials < 0) return ZelMathErrorMessg("P is null !!", 1, kFile, __LINE__);
  if (_NbMonomials == 0) return FactorWithoutPolynomial(A, pivotMin);
  if (pivotMin <= 0) return ZelMathErrorMessg("Wrong pivot_min !!", 1, kFile, __LINE__);
  if (A.GetDim() != _NbRows + _NbMonomials)
    return ZelMathErrorMessg("Wrong matrix size !!", 1, kFile, __LINE__);
  int rc = 0;
  try {
    rc = FactorReduced(A, pivotMin, seuil, monomialsByDegree, countsByDegree, maxDegree);
  } catch (const std::bad_alloc&) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    rc = 666;
  } catch (const ZelMemoryError&) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    rc = 666;
  }
  if (rc != 0) _Inner.reset();
  return rc;
}

int CondPositiveChol2::FactorReduced(const ZelMathNxNFullSymMatrix& A, double pivotMin,
                                     double seuil, int** monomialsByDegree, int* countsByDegree,
                                     int maxDegree) {
  const int N = _NbRows;
  const int M = _NbMonomials;
  ZelMathMxNMatrix P;
  BuildMonomialMatrix(A, P);
  ZelMathMxNMatrix U;
  _V.reset(new ZelMathMxNMatrix());
  _Scales.assign(static_cast<std::size_t>(M), 0.0);
  if (P.SVD(U, _Scales.data(), *_V) != ZelMathDiagnostic_OK)
    return ZelMathErrorMessg(" Echec de SVD!", 1, kFile, __LINE__);
  const Selection selection = SelectDirections(_Scales.data(), M, seuil, _Level, _MinimumKept);
  _NbKept = selection.kept;
  _NbSignificant = selection.significant;
  if (_NbKept < M && !_Quiet) ReportDimension(selection);
  if (IncrementProgressBar(0.02) != 0) return kInterrupted;
  for (double& s : _Scales)
    if (s > 0) s = 1.0 / s;

  if (_NbKept < M && monomialsByDegree && _NbKept != N) {
    if (!countsByDegree) return ZelMathErrorMessg(" ???", 2, kFile, __LINE__);
    const double t2 = _Level > 0 ? 0.01 * _Scales[0] : std::max(selection.threshold, 1e-20);
    const int rc = RotateByDegree(t2, monomialsByDegree, countsByDegree, maxDegree);
    if (rc != 0) return rc;
  }
  MaskBasis();
  ZelMathMxNMatrix W;
  int rc = NormaliseColumns(P, W);
  if (rc == 0) rc = PrepareCorrection(W);
  if (rc == 0) rc = BuildInnerSolver(A, W, pivotMin, selection.threshold);
  if (rc != 0) return rc;
  if (IncrementProgressBar(0.01) != 0) return kInterrupted;
  if (!_Inner || !_Inner->IsDone()) {
    ZelNuvOutput::GetOut() << kEchec << "\n";
    _Inner.reset();
  }
  return 0;
}

// ---- solve ---------------------------------------------------------------------------------

int CondPositiveChol2::Solve(const double* b, double* x, int nbRightHandSides) {
  if (!IsDone()) return 1;
  if (!b || !x) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (_NbMonomials == 0) return _Inner->Solve(b, x, nbRightHandSides);
  if (_Work2.empty()) {
    std::size_t size = static_cast<std::size_t>(_Gauss ? _NbMonomials : _NbRows + _NbMonomials);
    if (_Conditions && _Dropped)
      size += static_cast<std::size_t>(_Conditions->GetNbRows()) + _Dropped->GetNbColumns() +
              _NbMonomials;
    try {
      _Work2.assign(size, 0.0);
    } catch (const std::bad_alloc&) {
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    }
  }
  const std::size_t stride = static_cast<std::size_t>(_NbRows) + _NbMonomials;
  for (int r = 0; r < nbRightHandSides; ++r, b += stride, x += stride) {
    const int rc = SolveOne(b, x);
    if (rc != 0) return rc;
  }
  return 0;
}

int CondPositiveChol2::SolveOne(const double* b, double* x) {
  const int N = _NbRows;
  const int M = _NbMonomials;
  const int K = _NbKept;
  double* work = _Work2.data();
  double* reduced = work;  // the K reduced polynomial coefficients, then zeros up to M
  if (!_Gauss) {
    std::fill(work + N + K, work + N + M, 0.0);
    const int rc = _Inner->Solve(b, work, 1);
    if (rc != 0) return rc;
    std::copy(work, work + N, x);
    reduced = work + N;
  } else {
    std::fill(work + K, work + M, 0.0);
    if (_Inner->Solve(b, work, 1) != 1) return 1;
    std::fill(x, x + N, 0.0);
  }
  for (int k = 0; k < K; ++k) reduced[k] *= _Scales[static_cast<std::size_t>(k)];
  double* c = x + N;
  const double* v = _V->GetFullMatrixCoef();
  for (int i = 0; i < M; ++i)
    c[i] = ZelCholKernels::Dot(v + static_cast<std::size_t>(i) * M, reduced, M);
  Correct(c, work + (_Gauss ? M : N + M));
  return 0;
}

// c moves by t = D z, z = pseudo-inverse x (-(conditions x c)), when t is not negligible.
void CondPositiveChol2::Correct(double* c, double* scratch) {
  if (!_Conditions || !_Dropped || !_PseudoInverse) return;
  const int rows = _Conditions->GetNbRows();
  const int free = _Dropped->GetNbColumns();
  double* y = scratch;
  double* z = y + rows;
  double* t = z + free;
  _Conditions->Multiply(c, y);
  for (int i = 0; i < rows; ++i) y[i] = -y[i];
  _PseudoInverse->Multiply(y, z);
  _Dropped->Multiply(z, t);
  double norm2 = 0.0;
  for (int i = 0; i < _NbMonomials; ++i) norm2 += t[i] * t[i];
  if (norm2 > 1.21e-18)
    for (int i = 0; i < _NbMonomials; ++i) c[i] += t[i];
}
