#include "ZelBasicMarshSolverImp.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "CondPositiveChol2.h"
#include "CondPositiveCholKernels.h"
#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelMathMarshConstraintCheck.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshGlobals.h"
#include "ZelMathMarshMonomials.h"
#include "ZelMathProgressContext.h"
#include "ZelMathProgressPhase.h"
#include "ZelMutex.h"
#include "ZelNuvOutput.h"
#include "ZelSafeMatrix.h"
#include "ZelSystem.h"
#include "ZelThreadSettings.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelBasicMarshSolverImp";

namespace {

constexpr int kInterrupted = 110;
constexpr double kFactorEpsilon = 1e-15;  // smallest accepted pivot of the factorisation
constexpr double kSeuilSV = 0.002;        // relative singular-value threshold of the basis
const char* const kCpc2Failed =
    "ZelBasicMarshSolverImp::NewCondPositiveChol1 : CondPositiveChol2 (CPC2) failed  ";

// A new n x n zero symmetric matrix, allocated under the global matrix lock; an exception of
// the platform is written on the trace output and gives null. The zeros are written on the
// library-wide thread count, so that the fresh pages of a large system are not all first
// touched by one thread.
ZelMathNxNFullSymMatrix* NewSymmetric(int n) {
  ZelMathNxNFullSymMatrix* matrix = nullptr;
  {
    ZelMutexGuard guard(ZelSafeMatrixMutex);
    try {
      matrix = new ZelMathNxNFullSymMatrix(n, kZelMathUninitialised);
    } catch (const ZelError& error) {
      error.Flush();
    } catch (const std::bad_alloc&) {
    }
  }
  if (matrix)
    ZelCholKernels::ZeroOnThreads(matrix->GetFullMatrixCoef(), matrix->GetNbCoefs(),
                                  ZelGetNumberOfThreads());
  return matrix;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

ZelBasicMarshSolverImp::ZelBasicMarshSolverImp(ZelBasic2MarshCSTConditioner* conditioner,
                                               short order, short level, short kernelLevel)
    : _Conditioner(conditioner), _Level(level), _KernelLevel(kernelLevel), _Order(order) {}

ZelBasicMarshSolverImp::ZelBasicMarshSolverImp(const ZelBasicMarshSolverImp& other)
    : _KeptResidual(other._KeptResidual),
      _NbPPCRows(other._NbPPCRows),
      _NbLXYZCRows(other._NbLXYZCRows),
      _NbLSCRows(other._NbLSCRows),
      _NbCentres(other._NbCentres),
      _NbUnknowns(other._NbUnknowns),
      _PolySize(other._PolySize),
      _MaxDim(other._MaxDim),
      _Dimension(other._Dimension),
      _Level(other._Level),
      _KernelLevel(other._KernelLevel),
      _Order(other._Order),
      _KeepSolution(other._KeepSolution),
      _Update(other._Update),
      _DirectMode(other._DirectMode),
      _RescueRefused(other._RescueRefused),
      _Compact(other._Compact),
      _Mute(other._Mute) {
  // The copy has no factorisation: it is not done, whatever the source is.
  for (int s = 0; s < 2; ++s) {
    _KeptPoly[s] = other._KeptPoly[s];
    _PolySizeSeen[s] = other._PolySizeSeen[s];
  }
}

ZelBasicMarshSolverImp::~ZelBasicMarshSolverImp() {
  DeleteAll();
  SetProgressContext(nullptr);
}

void ZelBasicMarshSolverImp::DeleteMatrices() {
  ZelSafeMatrix::Delete(_Matrix);
  ZelSafeMatrix::Delete(_OddMatrix);
}

void ZelBasicMarshSolverImp::DeleteFactorisations() {
  _Factorisation.reset();
  _OddFactorisation.reset();
  _Fallback.reset();
  _CheckedResidual = -1.0;
}

void ZelBasicMarshSolverImp::DeleteAll() {
  DeleteMatrices();
  ZelSafeMatrix::Delete(_FurtherMatrix);
  DeleteFactorisations();
  ZelSafeMatrix::Delete(_RescueInverse);
  _Block.reset();
  _BlockDim = 0;
  _Solution = nullptr;
}

// ---- settings and state ---------------------------------------------------------------------

void ZelBasicMarshSolverImp::SetProgressContext(ZelMathProgressContext* progress) {
  // Handing the context already held again changes nothing (and takes no second reference).
  if (progress == _Progress) return;
  if (progress) progress->AddRef();
  if (_Progress) _Progress->Release();
  _Progress = progress;
}

void ZelBasicMarshSolverImp::SetNewFirstMember(bool rebuild) {
  if (!rebuild) return;
  DeleteAll();
  _CondMinorant = kResetCondMinorant;
}

bool ZelBasicMarshSolverImp::IsRadial() const {
  return _Conditioner ? _Conditioner->IsRadial() : true;
}

bool ZelBasicMarshSolverImp::IsUnderConstrained() const {
  if (_Fallback) return _Fallback->IsUnderConstraint();
  if (_Factorisation) return _Factorisation->IsUnderConstraint();
  if (_OddFactorisation) return _OddFactorisation->IsUnderConstraint();
  return false;
}

bool ZelBasicMarshSolverImp::IsInterrupted() const {
  return _Progress && _Progress->SetOneTop();
}

// ---- the solve ----------------------------------------------------------------------------

// A factorisation or rescue inverse of another dimension than the current system is no use:
// the system is built again rather than solved with mismatched buffers.
bool ZelBasicMarshSolverImp::NeedsRebuild() const {
  if (!_Factorisation && !_RescueInverse) return true;
  if (_Factorisation && _Factorisation->GetDim() != _Dimension) return true;
  if (_RescueInverse && _RescueInverse->GetDim() != _Dimension) return true;
  if (_Fallback && _Fallback->GetDim() != _Dimension) return true;
  return false;
}

int ZelBasicMarshSolverImp::SolveTI2() {
  // A solve that does not reach its end leaves the driver not done.
  _Energy = 0.0;
  _Done = 0;
  if (!_Conditioner) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // Only a conditioner without LS rows is solved here.
  if (_Conditioner->IsLSCType())
    return ZelMathErrorMessg("bad call To SolveTI2", 101, kFile, __LINE__);
  // Sizes of the system from the conditioner.
  int rc = _Conditioner->GetSizes(_NbPPCRows, _NbLXYZCRows, _NbCentres, _NbUnknowns, _Dimension);
  if (rc != 0) return rc;
  _PolySize = ZelMathMarshMonomialCount(_Order);
  _NbLSCRows = 0;
  // The polynomial rows close the system: a driver order that disagrees with the function's
  // would put them outside the matrix.
  if (_NbPPCRows + _NbLXYZCRows + _PolySize != _Dimension || _Dimension < 1)
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // Matrix, factorisation and inverse rebuilt when their sizes no longer match.
  if (NeedsRebuild()) {
    rc = Rebuild();
    if (rc != 0) return rc;
  }
  // Solve through the inverse or the factorisation. A fallback taken by an earlier check
  // replaces the path that missed.
  if (_Fallback && !_DirectMode) return SolveWithFallback(false);
  if (!_Factorisation && !_DirectMode) return SolveWithInverse();
  return SolveWithFactorisation();
}

int ZelBasicMarshSolverImp::Rebuild() {
  // Points and derivative constraints from the conditioner.
  int rc = _Conditioner->FillPointsAndDer();
  if (rc != 0) return rc;
  // The assembly reports on its own sub-range of the context.
  DeleteMatrices();
  ZelSafeMatrix::Delete(_RescueInverse);
  rc = BuildMatrix();
  if (rc != 0) return rc;
  {
    ZelMathProgressPhase assembly(_Progress, 0.0, kAssemblyEnd);
    _Conditioner->SetProgressContext(assembly.Get());
    rc = FillMatrix1();
    _Conditioner->SetProgressContext(nullptr);
    if (rc == 0 && assembly.End()) rc = kInterrupted;
    if (rc != 0) return rc;
  }
  // The factorisation on the next sub-range.
  DeleteFactorisations();
  int rankDeficit = 0;
  ZelMathProgressPhase factorisation(_Progress, kAssemblyEnd, kFactorisationEnd);
  _FactorProgress = factorisation.Get();
  rc = BuildAlgoChol1(rankDeficit);
  _FactorProgress = nullptr;
  if (factorisation.End()) {
    _Done = 0;
    if (rc != 0 || !_Factorisation)
      ZelNuvOutput::GetOut() << "SolveTI2 : Echec d'algo Chol"
                             << "\n";
    return kInterrupted;
  }
  // A failed factorisation falls back on the regularised inverse.
  if (rc != 0 || !_Factorisation) return Rescue(rankDeficit);
  _Done = 1;
  return 0;
}

int ZelBasicMarshSolverImp::Rescue(int rankDeficit) {
  _Done = 0;
  ZelNuvOutput::GetOut() << "SolveTI2 : Echec d'algo Chol"
                         << "\n";
  if (_Progress && _Progress->SetOneTop()) return kInterrupted;
  if (!_Matrix || _RescueRefused)
    return ZelMathErrorMessg("Rattrapage non implemente", 33, nullptr, -1);
  RegulariseDiagonal(rankDeficit);
  ZelSafeMatrix::Delete(_RescueInverse);
  ZelMathNxNFullSymMatrix* inverse = NewSymmetric(_Dimension);
  if (inverse && _Matrix->Inverse(*inverse) == ZelMathDiagnostic_OK) {
    _RescueInverse = inverse;
    _Done = 1;
  } else {
    ZelSafeMatrix::Delete(inverse);
    _Done = 0;
  }
  return 0;
}

// The polynomial block of the saddle-point system is zero; small entries on its diagonal make
// the whole matrix invertible when the moment conditions alone do not determine the
// polynomial. The constant keeps 0 (it is always determined by the kernel rows).
void ZelBasicMarshSolverImp::RegulariseDiagonal(int rankDeficit) {
  const int first = _NbPPCRows + _NbLXYZCRows;
  const bool underDetermined = rankDeficit != 0 || _NbCentres < _PolySize;
  ZelMathMarshForEachMonomial(_Order, [&](int a, int b, int c, int m) {
    const int degree = a + b + c;
    double value = 0.0;
    if (degree == 1) value = 1e-8;
    if (degree >= 2) value = underDetermined ? 1.0 : 0.01;
    _Matrix->SetCoef(first + m, first + m, value);
  });
}

int ZelBasicMarshSolverImp::AllocateBlock() {
  if (_Block && _BlockDim == _Dimension) return 0;
  _Block.reset();
  _Solution = nullptr;
  _BlockDim = 0;
  const std::size_t size = 6 * static_cast<std::size_t>(_Dimension);
  _Block.reset(new (std::nothrow) double[size]());
  if (!_Block) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  _BlockDim = _Dimension;
  _Solution = _Block.get() + 3 * static_cast<std::size_t>(_Dimension);
  return 0;
}

// Measures (unless in update mode) and writes component k (1 to 3) of the solution.
int ZelBasicMarshSolverImp::FinishComponent(int k, const double* rhs, double* solution) {
  if (!_Update) {
    const int flag = (k == 3 && !IsRadial()) ? 0 : 1;
    CorrectSolve(rhs, solution, _PolySize, flag);
    _WorstRows[k - 1] = _LastWorstRow;
    _Energy += EvalEnergy(rhs, solution, _PolySize);
  }
  return _Conditioner->FillSolution(k, solution);
}

// Clears the conditioner's solution and writes the three second members, one after the other
// (_Dimension values each), into _Block.
int ZelBasicMarshSolverImp::PrepareSecondMembers() {
  int rc = _Conditioner->InitSolution(_NbUnknowns);
  if (rc == 0) rc = AllocateBlock();
  if (rc != 0) return rc;
  const std::size_t D = static_cast<std::size_t>(_Dimension);
  double* rhs = _Block.get();
  return _Conditioner->BuildSecondMember(rhs, rhs + D, rhs + 2 * D);
}

int ZelBasicMarshSolverImp::SolveWithInverse() {
  // Without the inverse the solve fails quietly: the caller sees IsDone() false.
  if (!_RescueInverse) return 0;
  int rc = PrepareSecondMembers();
  if (rc != 0) return rc;
  const std::size_t D = static_cast<std::size_t>(_Dimension);
  double* rhs = _Block.get();
  for (int k = 1; k <= 3; ++k) {
    const double* b = rhs + (k - 1) * D;
    double* x = _Solution + (k - 1) * D;
    if (_RescueInverse->Multiply(b, x) != ZelMathDiagnostic_OK)
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    rc = FinishComponent(k, b, x);
    if (rc != 0) return rc;
  }
  _Done = 1;
  return 0;
}

int ZelBasicMarshSolverImp::SolveWithFactorisation() {
  // Solve through the reduced-basis factorisation.
  _Done = 0;
  int rc = PrepareSecondMembers();
  if (rc != 0) return rc;
  const std::size_t D = static_cast<std::size_t>(_Dimension);
  double* rhs = _Block.get();
  if (!_DirectMode) {
    if (!IsRadial()) {
      if (!_OddFactorisation) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      rc = _Factorisation->Solve(rhs, _Solution, 2);
      if (rc == 0) rc = _OddFactorisation->Solve(rhs + 2 * D, _Solution + 2 * D, 1);
    } else {
      rc = _Factorisation->Solve(rhs, _Solution, 3);
    }
    // A substitution that failed or was interrupted leaves no solution to write.
    if (rc != 0) return rc;
  }
  for (int k = 1; k <= 3; ++k) {
    const double* b = rhs + (k - 1) * D;
    double* x = _Solution + (k - 1) * D;
    if (_DirectMode) {
      ZelNuvOutput::GetOut() << " On est en mode Direct !! "
                             << "\n";
      std::copy(b, b + (D - _PolySize), x);
      rc = _Conditioner->FillSolution(k, x);
    } else {
      rc = FinishComponent(k, b, x);
    }
    if (rc != 0) return rc;
  }
  _Done = 1;
  return 0;
}

// ---- the check of the fit and its fallback ----------------------------------------------------

int ZelBasicMarshSolverImp::NegateOddOrderSources() {
  ZelMathMarshFunctionImp* f = _Conditioner->GetFunction();
  if (!f || !f->GetSolution() || !f->GetDerx() || !f->GetDery() || !f->GetDerz())
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  for (int i = 0; i < f->GetNumberOfSources(); ++i)
    if ((f->Derx(i) + f->Dery(i) + f->Derz(i)) % 2 != 0) f->Solution(i) = -f->Solution(i);
  return 0;
}

// The fallback's solution of the current right-hand sides, measured and written like the other
// paths. After a check the fallback is built first, the right-hand sides are those of the solve
// just checked, and the odd-order sources are negated here as the front end did for the fit
// being replaced; on a later solve the front end negates them.
int ZelBasicMarshSolverImp::SolveWithFallback(bool afterCheck) {
  _Done = 0;
  const int N = _NbPPCRows + _NbLXYZCRows;
  if (afterCheck) {
    _Fallback.reset(new (std::nothrow) ZelMathMarshSaddleFallback());
    if (!_Fallback) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    const int rc = _Fallback->Factorize(*_Matrix, N, _PolySize);
    if (rc != 0) {
      _Fallback.reset();
      ZelNuvOutput::GetOut() << (rc == 2 ? "ZelBasicMarshSolverImp::VerifyFit : the kernel is not "
                                           "positive definite on these constraints"
                                         : "ZelBasicMarshSolverImp::VerifyFit : no fallback")
                             << "\n";
      return rc == 666 ? ZelMathErrorPtrNULL(kFile, __LINE__, 666) : rc;
    }
  }
  int rc = _Conditioner->InitSolution(_NbUnknowns);
  if (rc == 0) rc = AllocateBlock();
  if (rc != 0) return rc;
  const std::size_t D = static_cast<std::size_t>(_Dimension);
  double* rhs = _Block.get();
  if (!afterCheck) {
    rc = _Conditioner->BuildSecondMember(rhs, rhs + D, rhs + 2 * D);
    if (rc != 0) return rc;
  }
  if (_Fallback->Solve(rhs, _Solution, 3) != 0) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (!_Update) {
    _Residual = 0.0;
    _Energy = 0.0;
  }
  for (int k = 1; k <= 3; ++k) {
    rc = FinishComponent(k, rhs + (k - 1) * D, _Solution + (k - 1) * D);
    if (rc != 0) return rc;
  }
  if (afterCheck && (rc = NegateOddOrderSources()) != 0) return rc;
  _Done = 1;
  return 0;
}

int ZelBasicMarshSolverImp::VerifyFit() {
  if (!_Done || _Update || _DirectMode || !_Conditioner || !_Block) return 0;
  auto check = [this]() {
    ZelMathMarshFitReport r = ZelMathMarshConstraintCheck::Check(
        *_Conditioner, _Block.get(), _Dimension, _Residual, _WorstRows, 3);
    if (_Matrix)
      ZelMathMarshConstraintCheck::AcceptRounding(r, *_Matrix, _Solution, _Dimension,
                                                  _NbPPCRows + _NbLXYZCRows);
    return r;
  };
  ZelMathMarshFitReport report = check();
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  if (!report.met && !_Fallback && _Matrix && IsRadial()) {
    out << "ZelBasicMarshSolverImp::VerifyFit : constraints missed, relative residual = "
        << report.Relative() << " ; fallback"
        << "\n";
    if (SolveWithFallback(true) == 0) {
      report = check();
      if (report.met)
        out << "ZelBasicMarshSolverImp::VerifyFit : the fallback meets them, relative residual = "
            << report.Relative() << "\n";
    }
  }
  _CheckedResidual = report.Relative();
  if (report.roundingLimited)
    out << "ZelBasicMarshSolverImp::VerifyFit : constraints met to " << report.Relative()
        << " only, the rounding limit of this ill-conditioned system"
        << "\n";
  if (report.met) {
    _Residual = std::max(_Residual, report.functionResidual);
    return 0;
  }
  _Done = 0;
  out << "ZelBasicMarshSolverImp::VerifyFit : the fit misses its constraints, relative residual = "
      << report.Relative() << " > " << ZelMathMarshConstraintCheck::kTolerance << "\n";
  if (report.roundingExplained)
    out << "ZelBasicMarshSolverImp::VerifyFit : these are the rounding errors of a system too "
           "ill-conditioned (constraints too close or too dense for their spread; a larger "
           "confusion tolerance merges close ones)"
        << "\n";
  return ZelMathErrorMessg("Constraints not met by the fit", 200, kFile, __LINE__);
}

// ---- assembly and factorisation ---------------------------------------------------------------

int ZelBasicMarshSolverImp::BuildMatrix() {
  if (!_Conditioner) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  ZelSafeMatrix::Delete(_Matrix);
  ZelNuvOutput::GetOut() << "ZelBasicMarshSolverImp::BuildMatrix3 : taille du systeme = "
                         << _Dimension << "\n";
  _Matrix = NewSymmetric(_Dimension);
  if (!_Matrix) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

int ZelBasicMarshSolverImp::FillMatrix1() {
  if (!_Conditioner || !_Matrix) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return _Conditioner->FillMatrix(_Matrix, _OddMatrix);
}

int ZelBasicMarshSolverImp::BuildAlgoChol1(int& rankDeficit) {
  if (_Order > kMaxFactorisedOrder) return 0;
  std::unique_ptr<ZelMathMxNMatrix> energy(BuildMatrixOfEnergy());
  if (!_Matrix) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  int kept = 0;
  _Factorisation.reset(NewCondPositiveChol1(_Dimension, _PolySize, *_Matrix, kFactorEpsilon,
                                            rankDeficit, kept, energy.get(), 0));
  if (!_Factorisation)
    ZelNuvOutput::GetOut() << "ZelBasicMarshSolverImp::BuildAlgoChol1 : Echec d'algo Cholesky"
                           << "\n";
  return 0;
}

CondPositiveChol2* ZelBasicMarshSolverImp::NewCondPositiveChol1(
    int n, int p, const ZelMathNxNFullSymMatrix& matrix, double epsilon, int& rankDeficit,
    int& kept, const ZelMathMxNMatrix* energy, int s) {
  // The polynomial unknowns grouped by degree (each monomial three times, one per
  // component, when the system carries LS rows).
  rankDeficit = 0;
  kept = 0;
  s = s == 0 ? 0 : 1;
  const int d = std::max<int>(_Order, 0);
  const int copies = _NbLSCRows > 0 ? 3 : 1;
  const int monomials = ZelMathMarshMonomialCount(d);
  std::vector<std::vector<int>> groups(static_cast<std::size_t>(d));
  ZelMathMarshForEachMonomial(d, [&](int a, int b, int c, int m) {
    for (int copy = 0; copy < copies; ++copy) groups[a + b + c].push_back(m + copy * monomials);
  });
  std::vector<int*> tables(groups.size());
  std::vector<int> counts(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const int expected = static_cast<int>((g + 1) * (g + 2) / 2) * copies;
    if (static_cast<int>(groups[g].size()) != expected)
      ZelNuvOutput::GetOut()
          << "ZelBasicMarshSolverImp::NewCondPositiveChol1 :  error in the initialisation !!!  ";
    tables[g] = groups[g].data();
    counts[g] = static_cast<int>(groups[g].size());
  }
  // The reduction mode and the kept count handed over from the previous factorisation.
  int mode = 0;
  if (_Level < 12) {
    mode = _Level > 0 ? 1 : 0;
  } else {
    mode = std::max<int>(2, _KernelLevel);
    if (p != _PolySizeSeen[s]) _KeptPoly[s] = 0;
  }
  _PolySizeSeen[s] = p;
  // The factorisation, its progress reported on the factor's context when one is set.
  ZelMathProgressContext* progress = _FactorProgress ? _FactorProgress : _Progress;
  std::unique_ptr<CondPositiveChol2> solver(new (std::nothrow)
                                                CondPositiveChol2(n - p, p, mode, s, progress));
  if (!solver) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return nullptr;
  }
  solver->SetQuiet(_Mute != 0);
  if (_Level > 0) solver->SetDimension(_KeptPoly[s]);
  if (energy) solver->SetMatrix(energy);
  const int rc =
      solver->Factorize(matrix, epsilon, kSeuilSV, tables.empty() ? nullptr : tables.data(),
                        counts.empty() ? nullptr : counts.data(), d);
  // The deficit is that of the factorisation just attempted: the directions it dropped.
  kept = solver->GetNbKept();
  rankDeficit = p - kept;
  // A failed factorisation gives null; a successful one hands its kept count on.
  if (rc != 0 || !solver->IsDone()) {
    ZelNuvOutput::GetOut() << kCpc2Failed << "\n";
    return nullptr;
  }
  _KeptPoly[s] = kept;
  return solver.release();
}

// ---- polynomial weights
// --------------------------------------------------------------------------

double ZelBasicMarshSolverImp::PolyWeight(int a, int b, int c, double base) {
  const int n = a + b + c;
  if (n == 0) return 1.0 / base;
  if (n == 1) return 1.0;
  const int highest = std::max(a, std::max(b, c));
  if (n == 2) return highest == 2 ? base : 2.0 * base;
  if (n == 3) {
    const double b2 = base * base;
    if (highest == 3) return b2;
    if (highest == 2) return 3.0 * b2;
    return 6.0 * b2;
  }
  return std::pow(base, n - 1);
}

ZelMathMxNMatrix* ZelBasicMarshSolverImp::BuildMatrixOfEnergy() const {
  const int P = ZelMathMarshMonomialCount(_Order);
  if (P < 1) return nullptr;
  ZelMathMxNMatrix* energy = ZelSafeMatrix::NewMxN(P, P, 0.0);
  if (!energy) return nullptr;
  ZelMathMarshForEachMonomial(_Order, [&](int a, int b, int c, int m) {
    energy->SetCoef(m, m, PolyWeight(a, b, c, 1000.0));
  });
  return energy;
}

int ZelBasicMarshSolverImp::GetPolyWeight(double*& weights, int& count, double base) const {
  delete[] weights;
  weights = nullptr;
  const int P = ZelMathMarshMonomialCount(_Order);
  count = P;
  if (P < 1) return 1;
  weights = new (std::nothrow) double[static_cast<std::size_t>(P)];
  if (!weights) {
    count = 0;
    return 1;
  }
  ZelMathMarshForEachMonomial(_Order,
                  [&](int a, int b, int c, int m) { weights[m] = PolyWeight(a, b, c, base); });
  return 0;
}

// ---- residual and energy
// -------------------------------------------------------------------------

int ZelBasicMarshSolverImp::PrepareCorrectSolve(double*& buffer) {
  buffer = nullptr;
  if (!_Matrix) return 0;
  const std::size_t D = static_cast<std::size_t>(_Matrix->GetDim());
  buffer = new (std::nothrow) double[2 * D];
  if (!buffer) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

int ZelBasicMarshSolverImp::Multiply(const double* in, double* out, int flag) {
  const ZelMathNxNFullSymMatrix* matrix = flag != 0 ? _Matrix : _OddMatrix;
  if (!matrix || !in || !out) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // On the library-wide thread count, with the same result for every count.
  if (ZelCholKernels::SymmetricProduct(matrix->GetFullMatrixCoef(), matrix->GetDim(), in, out,
                                       ZelGetNumberOfThreads()))
    return 0;
  return matrix->Multiply(in, out) == ZelMathDiagnostic_OK ? 0 : 666;
}

int ZelBasicMarshSolverImp::CorrectSolve(const double* rhs, const double* solution, int polySize,
                                         int flag) {
  EvalCond();
  double* raw = nullptr;
  const int rc = PrepareCorrectSolve(raw);
  if (rc != 0) return rc;
  if (!raw) return 0;
  std::unique_ptr<double[]> buffer(raw);
  const int D = _Matrix->GetDim();
  std::fill(raw, raw + D, 0.0);
  if (!rhs || !solution) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (Multiply(solution, raw + D, flag) != 0) return 0;
  double largest = 0.0;
  _LastWorstRow = -1;
  for (int i = 0; i < D - polySize; ++i) {
    raw[i] = rhs[i] - raw[D + i];
    // A NaN residual is the largest of all.
    const double size = std::fabs(raw[i]);
    if (size > largest || std::isnan(size)) {
      largest = std::isnan(size) ? HUGE_VAL : size;
      _LastWorstRow = i;
    }
  }
  if (largest > _Residual) _Residual = largest;
  return 0;
}

double ZelBasicMarshSolverImp::EvalEnergy(const double* rhs, const double* solution,
                                          int polySize) const {
  if (!rhs || !solution) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 0);
    return 0.0;
  }
  double e = 0.0;
  for (int i = 0; i < _Dimension - polySize; ++i) e += rhs[i] * solution[i];
  if (!IsRadial()) e *= 2.0;
  if (e < 0.0) {
    ZelNuvOutput::GetOut() << "ZelBasicMarshSolverImp::EvalEnergy : @@@ Energy negative !!! : " << e
                           << "\n";
    return 0.0;
  }
  return e;
}
