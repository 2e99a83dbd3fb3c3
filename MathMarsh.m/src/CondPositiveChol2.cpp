#include "CondPositiveChol2.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "CondPositiveCholKernels.h"
#include "ZelMathGaussSolver.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshMonomials.h"
#include "ZelNuvOutput.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\CondPositiveChol2";

namespace {

const char* const kEchec = "CondPositiveChol2::CondPositiveChol2 : echec ";

// Marker of a step that ended the factorization through an interruption (already reported).
constexpr int kInterrupted = 110;

// Right-hand sides handed to the inner solver at once: its blocked layout then reads the factor
// once for all of them (matrix products instead of a matrix-vector product per vector).
constexpr int kSolveBatch = 4;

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

// ---- directions determined by the points, in standardised coordinates -----------------------

namespace {

// The monomials x^a y^b z^c of an order d in the library's order (a outermost, c fastest) and
// the number of each exponent triple.
struct MonomialTable {
  explicit MonomialTable(int d) : order(d), index(static_cast<std::size_t>(d * d * d), -1) {
    ZelMathMarshForEachMonomial(d, [&](int a, int b, int c, int m) {
      index[static_cast<std::size_t>((a * d + b) * d + c)] = m;
      exps.push_back({a, b, c});
    });
  }
  // The number of x^a y^b z^c, or -1 when its degree reaches the order.
  int Find(int a, int b, int c) const {
    if (a < 0 || b < 0 || c < 0 || a + b + c >= order) return -1;
    return index[static_cast<std::size_t>((a * order + b) * order + c)];
  }
  int order;
  std::vector<int> index;
  std::vector<std::array<int, 3>> exps;
};

// The order d >= 1 whose d(d+1)(d+2)/6 monomials are M, or 0.
int OrderOfMonomialCount(int M) {
  for (int d = 1; d <= 12; ++d)
    if (ZelMathMarshMonomialCount(d) == M) return d;
  return 0;
}

// q := p (l0 + l1 x + l2 y + l3 z) over the monomials of the table; the degree of p stays below
// order - 1, so nothing is cut.
void MultiplyByAffine(const MonomialTable& table, const std::vector<double>& p, const double l[4],
                      std::vector<double>& q) {
  std::fill(q.begin(), q.end(), 0.0);
  for (std::size_t m = 0; m < p.size(); ++m) {
    if (p[m] == 0.0) continue;
    const std::array<int, 3>& e = table.exps[m];
    q[m] += p[m] * l[0];
    const int up[3] = {table.Find(e[0] + 1, e[1], e[2]), table.Find(e[0], e[1] + 1, e[2]),
                       table.Find(e[0], e[1], e[2] + 1)};
    for (int k = 0; k < 3; ++k)
      if (up[k] >= 0) q[static_cast<std::size_t>(up[k])] += p[m] * l[k + 1];
  }
}

// T (M x M): the monomials of the standardised coordinates t on the monomials of u, and Tabs,
// the same expansion of absolute values. False when no row carries a value or the spreads
// cannot be had.
bool StandardisingBasis(const ZelMathMxNMatrix& P, const MonomialTable& table, ZelMathMxNMatrix& T,
                        ZelMathMxNMatrix& Tabs) {
  const int N = P.GetNbRows();
  const int M = P.GetNbColumns();
  const int ix = table.Find(1, 0, 0), iy = table.Find(0, 1, 0), iz = table.Find(0, 0, 1);
  const double* p = P.GetFullMatrixCoef();
  auto at = [&](int i, int m) { return p[static_cast<std::size_t>(i) * M + m]; };
  // Centroid and spreads of the points of the value constraints.
  double centroid[3] = {0.0, 0.0, 0.0};
  int count = 0;
  // A value constraint's row holds exactly 1 for the constant and its point for x, y and z.
  for (int i = 0; i < N; ++i) {
    if (at(i, 0) != 1.0) continue;
    centroid[0] += at(i, ix);
    centroid[1] += at(i, iy);
    centroid[2] += at(i, iz);
    ++count;
  }
  if (count < 1) return false;
  for (double& c : centroid) c /= count;
  ZelMathNxNFullSymMatrix covariance(3, 0.0);
  for (int i = 0; i < N; ++i) {
    if (at(i, 0) != 1.0) continue;
    const double v[3] = {at(i, ix) - centroid[0], at(i, iy) - centroid[1], at(i, iz) - centroid[2]};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c <= r; ++c)
        covariance.SetCoef(r, c, covariance.GetCoef(r, c) + v[r] * v[c] / count);
  }
  ZelMathNxNMatrix axes;
  double spread[3] = {0.0, 0.0, 0.0};
  if (covariance.EvalEigenVal(axes, spread, 0.0, ZelMathEigen_Decreasing) != ZelMathDiagnostic_OK)
    return false;
  for (double& s : spread) s = std::sqrt(std::max(s, 0.0));
  if (!(spread[0] > 0.0) || !std::isfinite(spread[0])) return false;
  for (double& s : spread) s = std::max(s, CondPositiveChol2::kSpreadFloor * spread[0]);

  // T: the monomials of t_k = sum_j axes(j, k) (u_j - centroid_j) / spread_k on those of u,
  // and |T|, the same expansion of the absolute values (the size of the terms it sums).
  double affine[3][4], absolute[3][4];
  for (int k = 0; k < 3; ++k) {
    double shift = 0.0;
    for (int j = 0; j < 3; ++j) {
      // Coordinates in the order x, y, z of the monomials.
      const double b = axes.GetCoef(j, k) / spread[k];
      affine[k][j + 1] = b;
      absolute[k][j + 1] = std::fabs(b);
      shift += b * centroid[j];
    }
    affine[k][0] = -shift;
    absolute[k][0] = std::fabs(shift);
  }
  std::vector<double> poly(static_cast<std::size_t>(M)), polyAbs(poly.size()), next(poly.size());
  for (int m = 0; m < M; ++m) {
    std::fill(poly.begin(), poly.end(), 0.0);
    poly[0] = 1.0;
    polyAbs = poly;
    const std::array<int, 3>& e = table.exps[static_cast<std::size_t>(m)];
    for (int k = 0; k < 3; ++k)
      for (int power = 0; power < e[static_cast<std::size_t>(k)]; ++power) {
        MultiplyByAffine(table, poly, affine[k], next);
        poly.swap(next);
        MultiplyByAffine(table, polyAbs, absolute[k], next);
        polyAbs.swap(next);
      }
    for (int l = 0; l < M; ++l) {
      T.SetCoef(l, m, poly[static_cast<std::size_t>(l)]);
      Tabs.SetCoef(l, m, polyAbs[static_cast<std::size_t>(l)]);
    }
  }

  return true;
}

}  // namespace

int CondPositiveChol2::DeterminedDirections(const ZelMathMxNMatrix& P, ZelMathMxNMatrix& basis) {
  const int N = P.GetNbRows();
  const int M = P.GetNbColumns();
  const int d = OrderOfMonomialCount(M);
  if (d == 0 || N < 1) return -1;
  const MonomialTable table(d);
  const double* p = P.GetFullMatrixCoef();
  auto at = [&](int i, int m) { return p[static_cast<std::size_t>(i) * M + m]; };
  ZelMathMxNMatrix T(M, M, 0.0), Tabs(M, M, 0.0);
  if (d == 1) {
    // The constant alone: nothing to standardise.
    T.SetCoef(0, 0, 1.0);
    Tabs.SetCoef(0, 0, 1.0);
  } else if (!StandardisingBasis(P, table, T, Tabs)) {
    return -1;
  }

  // The standardised block P T, its rows normalised, and the rounding noise of forming it.
  ZelMathMxNMatrix Pabs(N, M, 0.0);
  for (int i = 0; i < N; ++i)
    for (int m = 0; m < M; ++m) Pabs.SetCoef(i, m, std::fabs(at(i, m)));
  ZelMathMxNMatrix standard, bound;
  if (P.Multiply(T, standard) != ZelMathDiagnostic_OK ||
      Pabs.Multiply(Tabs, bound) != ZelMathDiagnostic_OK)
    return -1;
  std::vector<double> rows;
  rows.reserve(static_cast<std::size_t>(N) * M);
  double noise2 = 0.0;
  int kept = 0;
  const double eps = std::numeric_limits<double>::epsilon();
  for (int i = 0; i < N; ++i) {
    const double* r = standard.GetFullMatrixCoef() + static_cast<std::size_t>(i) * M;
    const double* b = bound.GetFullMatrixCoef() + static_cast<std::size_t>(i) * M;
    double norm2 = 0.0;
    for (int m = 0; m < M; ++m) norm2 += r[m] * r[m];
    if (!(norm2 > 0.0) || !std::isfinite(norm2)) continue;
    const double norm = std::sqrt(norm2);
    for (int m = 0; m < M; ++m) {
      rows.push_back(r[m] / norm);
      const double e = M * eps * b[m] / norm;
      noise2 += e * e;
    }
    ++kept;
  }
  if (kept < 1) return -1;
  const ZelMathMxNMatrix normalised(kept, M, rows.data());
  ZelMathMxNMatrix U, Vs;
  std::vector<double> sigma(static_cast<std::size_t>(M), 0.0);
  if (normalised.SVD(U, sigma.data(), Vs) != ZelMathDiagnostic_OK) return -1;
  const double floor = std::max(kRankTolerance * sigma[0], 10.0 * std::sqrt(noise2));
  int rank = 0;
  while (rank < M && sigma[static_cast<std::size_t>(rank)] > floor) ++rank;

  // The determined directions on the monomials of u.
  ZelMathMxNMatrix directions;
  if (T.Multiply(Vs, directions) != ZelMathDiagnostic_OK) return -1;
  basis.Resize(M, rank, 0.0);
  for (int l = 0; l < M; ++l)
    for (int k = 0; k < rank; ++k) basis.SetCoef(l, k, directions.GetCoef(l, k));
  return rank;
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
  // Would the values alone drop directions (a minimum kept from an earlier solve may hide it)?
  bool drops = false;
  if (_MinimumKept > 0) {
    std::vector<double> plain(_Scales);
    drops = SelectDirections(plain.data(), M, seuil, _Level, 0).kept < M;
  }
  const Selection selection = SelectDirections(_Scales.data(), M, seuil, _Level, _MinimumKept);
  _NbKept = selection.kept;
  _NbSignificant = selection.significant;
  _Standardised = false;
  drops = drops || _NbKept < M;
  // The selection compares singular values of the unscaled monomials, which a thin or
  // off-centre cloud makes small although its points determine every direction: then every
  // direction is kept, in the standardised basis (its columns of P V are well conditioned).
  if (drops && GetSymmetryType() == 0 && GetMask().Size() == 0) {
    ZelMathMxNMatrix basis;
    if (DeterminedDirections(P, basis) == M) {
      *_V = std::move(basis);
      _NbKept = M;
      _NbSignificant = M;
      _Standardised = true;
    }
  }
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
  const std::size_t stride = static_cast<std::size_t>(_NbRows) + _NbMonomials;
  // The work: per right-hand side of a batch the inner system's vector (N + K entries, the
  // inner solver's stride; M for the Gauss solver), then the M reduced polynomial coefficients,
  // then the correction's scratch.
  const std::size_t slot =
      static_cast<std::size_t>(_Gauss ? _NbMonomials : _NbRows + _NbKept);
  const int batch = _Gauss ? 1 : std::max(1, std::min(kSolveBatch, nbRightHandSides));
  std::size_t size = slot * batch + _NbMonomials;
  if (_Conditions && _Dropped)
    size += static_cast<std::size_t>(_Conditions->GetNbRows()) + _Dropped->GetNbColumns() +
            _NbMonomials;
  if (_Work2.size() < size) {
    try {
      _Work2.assign(size, 0.0);
    } catch (const std::bad_alloc&) {
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    }
  }
  for (int r0 = 0; r0 < nbRightHandSides; r0 += batch) {
    const int count = std::min(batch, nbRightHandSides - r0);
    const int rc = SolveBatch(b + r0 * stride, x + r0 * stride, count, slot);
    if (rc != 0) return rc;
  }
  return 0;
}

// `count` right-hand sides `stride` = N + M apart; the inner solver takes them all at once.
int CondPositiveChol2::SolveBatch(const double* b, double* x, int count, std::size_t slot) {
  const int N = _NbRows;
  const int M = _NbMonomials;
  const int K = _NbKept;
  const std::size_t stride = static_cast<std::size_t>(N) + M;
  double* work = _Work2.data();
  double* reduced = work + slot * count;  // K coefficients, then zeros up to M
  double* scratch = reduced + M;
  if (!_Gauss) {
    // The inner solver reads the constraint rows of b only: they are copied to its stride.
    for (int r = 0; r < count; ++r) std::copy(b + r * stride, b + r * stride + N, work + r * slot);
    const int rc = _Inner->Solve(work, work, count);
    if (rc != 0) return rc;
  } else if (_Inner->Solve(b, work, 1) != 1) {
    return 1;
  }
  const double* v = _V->GetFullMatrixCoef();
  for (int r = 0; r < count; ++r) {
    double* xr = x + r * stride;
    const double* solved = work + r * slot;
    if (!_Gauss) {
      std::copy(solved, solved + N, xr);
      solved += N;
    } else {
      std::fill(xr, xr + N, 0.0);
    }
    for (int k = 0; k < K; ++k) reduced[k] = solved[k] * _Scales[static_cast<std::size_t>(k)];
    std::fill(reduced + K, reduced + M, 0.0);
    double* c = xr + N;
    for (int i = 0; i < M; ++i)
      c[i] = ZelCholKernels::Dot(v + static_cast<std::size_t>(i) * M, reduced, M);
    Correct(c, scratch);
  }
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
