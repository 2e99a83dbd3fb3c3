// Reduced-basis variant of the conditionally positive definite Cholesky solver.
//
// Solves the same saddle-point system as CondPositiveChol, but first replaces the M monomials of
// the polynomial block by an orthonormal basis of the K directions that the constraint points
// really determine: a singular value decomposition of the monomial matrix P (N x M) drops the
// directions whose singular values are too small (for instance all points on a plane), the kept
// directions may be rotated so that they use low-degree monomials first, the monomials that a
// symmetry excludes are left out, and the reduced system of size N + K is factored by a
// CondPositiveChol (or, when K = N, the N x N polynomial system by a Gauss solver: the fit is
// then purely polynomial). Solve maps the K reduced coefficients back to the M monomials and,
// when linear conditions on the polynomial part were given (SetMatrix), moves them inside the
// null directions of P towards those conditions in the least-squares sense.
//
// The selection compares singular values of P in the function's normalised coordinates, where
// one isotropic scale makes the monomials of a thin direction (a horizon 10 km wide and 20 m
// thick) or of a cloud far from the frozen centre tiny although the points determine them. So
// when it drops directions, the points are asked again in standardised coordinates (centroid,
// principal axes, unit spreads: DeterminedDirections): when they determine every direction
// there, all are kept, in that well-conditioned basis (IsStandardised()); only points that
// really cannot determine some (exactly coplanar or collinear, on a quadric, fewer than the
// monomials) keep the reduced basis of the selection. A selection that keeps every direction is
// left exactly as it was.
//
// Use: construct, optionally SetDimension / SetMatrix / SetQuiet, Factorize once, then any
// number of Solve calls. IsDone() tells whether the factorization exists. Right-hand sides and
// solutions hold N + M doubles each. Failures never throw; reports go to the trace output.
#pragma once

#include <memory>
#include <vector>

#include "CondPositiveChol.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMatrix.h"

class ZelMathProgressContext;

class ZELMATHMARSH_API CondPositiveChol2 : public CondPositiveChol {
 public:
  // Outcome of the selection of the kept directions.
  struct Selection {
    int kept = 0;                // K
    int significant = 0;         // T: kept, or dropped with a value above 1e-6 of the threshold
    double threshold = 0.0;      // max(seuil, 1e-20) x sigma_0
    double lastKept = -666;      // the last kept value (-666 when none)
    double firstRemoved = -666;  // the largest dropped value (-666 when none)
  };

  // N constraint rows, M monomials, the reduction level (from 2 and from 3 on it adds dropping
  // rules; above 0 it changes the threshold of the degree rotation) and the symmetry type of the
  // mask (0 none, 1 leaves out the monomials even in z, 2 those odd in z).
  CondPositiveChol2(int N, int M, int level, int symmetryType, ZelMathProgressContext* progress);
  ~CondPositiveChol2() override;

  // That many leading directions stay whatever their size (unless <= 1e-20). Returns 0, or 1
  // ("Pb of dimension!") when minimumKept > M.
  int SetDimension(int minimumKept);
  // Linear conditions on the polynomial coefficients (a matrix with M columns), copied. Null
  // does nothing; a second call fails with " Re Set INterdit " (1). Returns 0 on success.
  int SetMatrix(const ZelMathMxNMatrix* conditions);
  // Suppresses the dimension report of Factorize.
  void SetQuiet(bool quiet) { _Quiet = quiet; }

  // Factors the packed system A of size N + M (polynomial block in rows N to N + M - 1).
  // `monomialsByDegree[d]` lists the monomial numbers (0 to M - 1) of degree d and
  // `countsByDegree[d]` their count, for d < maxDegree; when given they drive the degree
  // rotation. Returns 0 or an error code; the outcome is read with IsDone().
  int Factorize(const ZelMathNxNFullSymMatrix& A, double pivotMin, double seuil,
                int** monomialsByDegree, int* countsByDegree, int maxDegree);

  // Solves nbRightHandSides systems (b and x advance by N + M each). Returns 0; 1 when not done;
  // 666 when b, x or the inner solver is missing; the inner solver's code when it fails.
  int Solve(const double* b, double* x, int nbRightHandSides) override;
  int IsDone() override { return _Inner ? 1 : 0; }
  int GetDim() override { return _NbRows + _NbMonomials; }
  bool IsUnderConstraint() override { return _NbKept < _NbMonomials; }

  // K, the number of kept directions (the non-singular dimension), and T.
  int GetNbKept() const { return _NbKept; }
  int GetNbSignificant() const { return _NbSignificant; }
  int GetMinimumKept() const { return _MinimumKept; }
  int GetLevel() const { return _Level; }
  // The solver of the reduced system (null while not done).
  const ZelMatrixSolver* GetInnerSolver() const { return _Inner.get(); }
  // V: its first K columns are the reduced basis (null before Factorize got that far).
  const ZelMathMxNMatrix* GetBasis() const { return _V.get(); }
  // True when the unscaled selection dropped directions that the points determine, so that
  // every direction was kept in the standardised basis of DeterminedDirections instead.
  bool IsStandardised() const { return _Standardised; }

  // Decides which of the M singular values (decreasing) are kept; dropped ones become 0.
  static Selection SelectDirections(double* sigma, int M, double seuil, int level, int minimumKept);

  // The polynomial directions that the rows of the monomial matrix P (N x M, M = d(d+1)(d+2)/6
  // monomials of an order d >= 2 in the library's monomial order) determine, judged in
  // standardised coordinates so that the answer does not depend on how the cloud is centred,
  // stretched or turned.
  //
  // The points of the value constraints (the rows whose constant column is exactly 1, their
  // columns x, y, z being the point) give a centroid and principal axes; t = diag(1/s) R'(u -
  // centroid) maps the cloud onto unit spreads (each spread s_k at least kSpreadFloor of the
  // largest, so that exactly flat clouds stay flat). The monomials of t span the same polynomials
  // as those of u: T (M x M) expresses them on the monomials of u, and P T holds the same
  // functionals in the standardised basis. Its rows are normalised (the rank does not change) and
  // its singular values s~ decide: a direction is determined when s~_k > kRankTolerance s~_0 and
  // s~_k exceeds ten times the rounding noise of forming P T (machine epsilon times the sums of |P|
  // |T|).
  //
  // Returns the number r of determined directions and puts into `basis` (M x r) their
  // coefficients on the monomials of u (T times the leading right singular vectors): P basis
  // has well-conditioned columns spanning what the points determine. Returns -1, leaving
  // `basis` alone, when M is not such a count, no row is a value constraint's (order 2 and
  // above), or a decomposition fails.
  static int DeterminedDirections(const ZelMathMxNMatrix& P, ZelMathMxNMatrix& basis);
  // Standardised spreads below this fraction of the largest count as this fraction.
  static constexpr double kSpreadFloor = 1e-4;
  // Relative singular value of the standardised block under which a direction is undetermined.
  static constexpr double kRankTolerance = 1e-6;
  // Rotates columns r to K - 1 of B (rows ordered by degree) so that the first q of them use
  // only the monomials up to the degree of rows [firstRow, firstRow + count): the singular value
  // decomposition of those rows gives q, the number of leading singular values above t2; rows
  // after the group lose those q columns. Returns q, or -1 (" Echec de SVD!") on failure.
  static int RemoveHighDegreeMonomial(ZelMathMxNMatrix& B, int r, int firstRow, int count,
                                      double t2);

 private:
  int FactorWithoutPolynomial(const ZelMathNxNFullSymMatrix& A, double pivotMin);
  int FactorReduced(const ZelMathNxNFullSymMatrix& A, double pivotMin, double seuil,
                    int** monomialsByDegree, int* countsByDegree, int maxDegree);
  bool BuildMonomialMatrix(const ZelMathNxNFullSymMatrix& A, ZelMathMxNMatrix& P) const;
  void ReportDimension(const Selection& selection) const;
  int RotateByDegree(double threshold, int** monomialsByDegree, int* countsByDegree, int maxDegree);
  void MaskBasis();
  int NormaliseColumns(const ZelMathMxNMatrix& P, ZelMathMxNMatrix& W);
  int PrepareCorrection(const ZelMathMxNMatrix& W);
  int BuildInnerSolver(const ZelMathNxNFullSymMatrix& A, const ZelMathMxNMatrix& W, double pivotMin,
                       double threshold);
  int SolveBatch(const double* b, double* x, int count, std::size_t slot);
  void Correct(double* c, double* scratch);

  std::unique_ptr<ZelMatrixSolver> _Inner;
  std::unique_ptr<ZelMathMxNMatrix> _V;
  std::unique_ptr<ZelMathMxNMatrix> _WTransposed;
  std::unique_ptr<ZelMathMxNMatrix> _Conditions;
  std::unique_ptr<ZelMathMxNMatrix> _Dropped;
  std::unique_ptr<ZelMathMxNMatrix> _PseudoInverse;
  std::vector<double> _Scales;
  std::vector<double> _Work2;  // the solve's work, then the correction's scratch
  int _NbRows = 0;
  int _NbMonomials = 0;
  int _NbKept = 0;
  int _NbSignificant = 0;
  int _MinimumKept = 0;
  int _Level = 0;
  bool _Quiet = false;
  bool _Gauss = false;         // the inner solver is the Gauss solver of the K = N case
  bool _Standardised = false;  // every direction kept, in the standardised basis
};
