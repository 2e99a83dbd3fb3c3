// Conditionally positive definite Cholesky solver (null-space method).
//
// Solves the symmetric saddle-point system of a radial-basis fit
//
//   | A  P | | lambda |   | f |
//   | P' 0 | |   c    | = | 0 |
//
// where A (N x N) holds kernel values between the N constraints and P (N x M) the values of the
// M monomials at them. A is only positive definite on the lambda with P' lambda = 0, so the
// solver picks M pivot constraints on which the monomials are best determined (greedy
// Gram-Schmidt on the rows of P), eliminates the polynomial part through them and factors the
// reduced positive definite matrix of size N - M by Cholesky. With M = 0 it is a plain Cholesky
// solver of A.
//
// Storage: the input is the packed lower triangle of the (N + M) x (N + M) matrix (entry (i, j),
// i >= j, at i(i+1)/2 + j); the polynomial block sits in rows N to N + M - 1. A small factor is
// kept packed the same way, with its diagonal entries stored inverted so that the substitutions
// only multiply. From kBlockedMinimum unknowns on (see SetBlockedMinimum) the factor is kept in a blocked layout of the
// same size (two full rectangles, see CondPositiveChol.cpp) whose matrix products run through
// the BLAS, on the library-wide number of threads (ZelGetNumberOfThreads); GetFactor then builds
// the packed form on its first call. A right-hand side and a solution hold N + M doubles (N when M = 0): the N constraint
// values, then M polynomial entries (not read on input: the moment conditions are homogeneous).
//
// Outcome: numerical failures never throw. The constructor factors at once; the caller reads
// IsDone() and IsSingularMoment() afterwards, and the code returned by Solve. Reports go to the
// trace output. A progress context, when given, is held (AddRef) while the solver lives; an
// interruption through it stops the factorization (not done) or the substitution (Solve then
// returns 110). A solver belongs to one thread at a time and is not copyable.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "ZelMathLists.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMatrix.h"
#include "ZelMatrixSolver.h"

class ZelMathProgressContext;

class ZELMATHMARSH_API CondPositiveChol : public ZelMatrixSolver {
 public:
  // Factors the system held in A (size N + M; for M = 0 its leading N x N block). Nothing is
  // done (not done, no message) when N < 2 or M < 0. `pivotMin` is the smallest accepted
  // diagonal of the factor and, squared, the smallest accepted Gram-Schmidt residual of a pivot;
  // `seuilSV` the smallest accepted singular value of the monomial matrix at the pivots.
  CondPositiveChol(int N, int M, const ZelMathNxNFullSymMatrix& A, double pivotMin, double seuilSV,
                   ZelMathProgressContext* progress);
  // The same system given in two parts: `kernelPacked`, the packed lower triangle of A
  // (N(N+1)/2 doubles), and `polynomialRows`, M rows of N doubles (row k holds monomial k at the
  // N constraints, that is the transposed P). Both are read during the construction only.
  CondPositiveChol(int N, int M, const double* kernelPacked, const double* polynomialRows,
                   double pivotMin, double seuilSV, ZelMathProgressContext* progress);
  // An empty solver (not done) with a symmetry type for the mask; filled by a derived class.
  explicit CondPositiveChol(int symmetryType = 0, ZelMathProgressContext* progress = nullptr);
  ~CondPositiveChol() override;

  CondPositiveChol(const CondPositiveChol&) = delete;
  CondPositiveChol& operator=(const CondPositiveChol&) = delete;

  // Solves for nbRightHandSides right-hand sides (b and x advance by GetDim() each). Returns 0;
  // 1 when not done or b or x is null (writing "  CondPositiveChol::Solve <done>"); 666 when
  // internal data is missing; 110 when the progress context interrupted a substitution (x then
  // holds unfinished values from that right-hand side on).
  int Solve(const double* b, double* x, int nbRightHandSides) override;
  int IsDone() override { return _Done; }
  int GetDim() override { return _N + _M; }
  bool IsUnderConstraint() override { return _SingularMoment > 0; }
  int IsSingularMoment() const { return _SingularMoment; }

  // Polynomial-coefficient vectors of M entries; a null pointer makes them do nothing (0).
  void PAddProd(double* p, const double* q, double a) const;  // p := p + a q
  void PAssign(double* p, const double* q) const;             // p := q
  void PMultiply(double* p, double a) const;                  // p := a p
  double PScal(const double* p, const double* q) const;       // sum p_j q_j

  // Read access for callers that inspect the factorization.
  int GetN() const { return _N; }
  int GetM() const { return _M; }
  int GetSymmetryType() const { return _SymmetryType; }
  // Monomials that the symmetry leaves out (filled by BuildMask), as 0-based numbers.
  const ZelRawCollint& GetMask() const { return _Mask; }
  // The M pivot constraints in order of choice, the N - M others in increasing order (null
  // before a successful preparation).
  const int* GetPivots() const { return _Pivots.empty() ? nullptr : _Pivots.data(); }
  const int* GetNonPivots() const { return _NonPivots.empty() ? nullptr : _NonPivots.data(); }
  // Packed factor of the reduced matrix (of A when M = 0), diagonal inverted; null when absent.
  // For a blocked factor the packed copy is made on the first call (as much memory again) and
  // kept while the factor lives.
  const double* GetFactor() const;
  // Size of the reduced matrix from which the factor is blocked and multiplied through the BLAS
  // by default.
  static constexpr int kBlockedMinimum = 512;
  // Sets that size for the process (a value < 1 restores kBlockedMinimum) and returns the former
  // one. For tests and measurements.
  static int SetBlockedMinimum(int n);
  // Fraction of the work reported to the progress context so far, in [0, 1].
  double GetProgress() const { return _ProgressFraction; }
  // The progress context held (null when none).
  ZelMathProgressContext* GetProgressContext() const { return _Progress; }

 protected:
  // Returns the fields to the empty state and takes a reference to the progress context.
  virtual void Init();
  // Lists in the mask the monomials of a block of `nbMonomials` that the symmetry type leaves
  // out: type 1 the powers of z that are even, type 2 the odd ones. Returns 0, or 33 ("Error in
  // BuildMask") for a count that is no known layout.
  int BuildMask(int nbMonomials);
  // progress := min(1, progress + delta), reported to the context; 110 ("Interrupt") when the
  // context asks to stop, else 0.
  int IncrementProgressBar(double delta);

 private:
  struct Input;

  void Factor(const Input& input, double pivotMin, double seuilSV);
  // Null-space preparation for M > 0; leaves the solver done or not.
  void PrepareSolve(const Input& input, double pivotMin, double seuilSV);
  bool ChoosePivots(const Input& input, double pivotMin);
  bool BuildReduction(const Input& input, double seuilSV);
  bool ComputeL(const Input& input, int n);
  // Cholesky factorization in place of the packed n x n matrix in _L with threshold t.
  bool CholeskyFactor(int n, double t);
  bool FactorDiagonalBlock(int n, int j0, int j1, double t, double* inverses);
  // The same on the blocked layout, its products through the BLAS.
  bool CholeskyFactorBlocked(int n, double t);
  // Factors in place the diagonal block of columns [j0, j1) of an n x n factor whose entry
  // (j0 + a, j0 + b) is at block[a rowStride + b columnStride], with the per-column sums,
  // thresholds, messages and progress of FactorDiagonalBlock (diagonal left as d).
  bool FactorDenseBlock(int n, int j0, int j1, double t, double* block, std::size_t rowStride,
                        std::size_t columnStride, std::vector<double>& scratch);
  // Allocates _L for an n x n factor (blocked from kBlockedMinimum on) and fills its lower
  // triangle row by row: row(i, c0, c1, out) writes entries (i, c0..c1 - 1), c1 <= i + 1, to
  // out (for a blocked factor by segments, from several threads at once, on distinct segments).
  template <class RowWriter>
  bool FillFactor(int n, const RowWriter& row);
  // L(i, j) -= sum_t X(i, t) Y(j, t), i >= j, on the blocked factor (X, Y: n x k column-major).
  void SubtractProductBlocked(int n, int k, const double* X, const double* Y);
  // z := (L L')^-1 z over n entries, for `count` vectors `stride` apart; false when
  // interrupted.
  bool Solve2(double* z, int n, int count, std::size_t stride);
  bool Solve2Blocked(double* z, int n, int count, std::size_t stride);
  int SolvePlain(const double* b, double* x, int nbRightHandSides);
  int SolveReduced(const double* b, double* x, int nbRightHandSides);
  void ReleaseAll();

  // Frees the factor's storage (allocated aligned for the factorization's kernels).
  struct FactorDeleter {
    void operator()(double* factor) const;
  };

  ZelRawCollint _Mask;
  std::unique_ptr<double[], FactorDeleter> _L;
  // Packed copy of a blocked factor, made by GetFactor.
  mutable std::unique_ptr<double[], FactorDeleter> _PackedCopy;
  bool _Blocked = false;
  const double* _ACoefs = nullptr;
  ZelMathProgressContext* _Progress = nullptr;
  int _N = 0;
  int _M = 0;
  int _Done = 0;
  int _SymmetryType = 0;
  std::vector<int> _NonPivots;
  std::vector<int> _Pivots;
  std::vector<double> _Work;
  std::unique_ptr<ZelMathMxNMatrix> _F;
  std::unique_ptr<ZelMathNxNMatrix> _G;
  std::unique_ptr<ZelMathMxNMatrix> _C;
  std::unique_ptr<ZelMathNxNMatrix> _BInv;
  double _ProgressFraction = 0.0;
  int _SingularMoment = 0;
};
