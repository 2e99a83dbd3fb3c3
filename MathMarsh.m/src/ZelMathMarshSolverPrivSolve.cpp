// The solves of the solver front end: conditioner and driver set-up, counting of the system,
// the three SolveTI operations and SolveTIAgain.
#include <climits>
#include <cmath>
#include <new>

#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelBasicMarshSolverImp.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathProgressContext.h"
#include "ZelMathProgressPhase.h"
#include "ZelNuvOutput.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshSolverPriv";

namespace {

constexpr int kMaxOrder = 8;
constexpr int kLevelResetAfterCount = 14;  // from this level on the arrays follow the count
constexpr double kMeasureResidual = -666000000.0;
constexpr int kMaxCompactDim = 180000;
constexpr int kInterrupted = 110;
constexpr int kRefused = 2;

// With more punctual loads than the system may hold, the largest support radius offered to the
// caller is this budget divided by the number of loads.
constexpr double kPunctualRadiusBudget = 1098.8999999999999;
// The largest support radius when the loads fit: no bound in practice.
constexpr double kUnboundedRadius = 1.25e25;
// Levels from which a compactly supported kernel bounds the dimension of the system: by its
// squared support radius on the first two, by its support radius from the third on.
constexpr short kFirstSupportLevel = 7;
constexpr short kLastSquaredSupportLevel = 8;
constexpr short kFirstRadiusSupportLevel = 9;
// On the squared-support levels, a squared support radius below this caps the dimension...
constexpr double kSmallSquaredSupport = 0.27;
// ...at this many unknowns.
constexpr int kSmallSupportMaxDim = 3901;
// On the radius levels, a support radius at most this bounds the dimension...
constexpr double kSmallSupportRadius = 0.301;
// ...by this figure divided by the radius (at most kMaxCompactDim).
constexpr double kCompactDimTimesRadius = 1100.1;

// Consecutive sub-ranges of the caller's progress context: the conditioner's set-up (centre
// and scale, bucket search, cooking), the driver (assembly, factorisation, substitutions and
// write-back), then what remains up to the end. A successful solve ends with exactly one
// report of the whole range; nothing before reaches it.
constexpr double kSetupEnd = 0.08;
constexpr double kDriverEnd = 0.95;

// A dimension computed in doubles, truncated to an int (0 for what is not a positive finite
// number, INT_MAX for what does not fit).
int TruncateDim(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(value);
}

}  // namespace

// ---- conditioner and driver
// ----------------------------------------------------------------------

int ZelMathMarshSolverPriv::BuildConditionner(double confusion) {
  // The driver never keeps a pointer to a conditioner that is gone.
  if (_Driver) _Driver->SetConditionner(nullptr);
  _Conditioner.reset();
  try {
    _Conditioner.reset(new (std::nothrow) ZelBasic2MarshCSTConditioner(
        _Function, _RadiusDivisor, confusion, &_PPCList, &_LXYZCList, &_LSCList, nullptr,
        _Mute != 0, _SetupProgress));
  } catch (const ZelError& error) {
    error.Flush();
    _Conditioner.reset();
  } catch (const std::bad_alloc&) {
    _Conditioner.reset();
  }
  if (!_Conditioner) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (!_Conditioner->IsOK()) {
    _Conditioner.reset();
    return ZelMathErrorMessg("Error : BuildConditionner!!", 1, nullptr, -1);
  }
  if (_FrozenScale > 0.0) _Conditioner->FreezeScale(_FrozenCentre, _FrozenScale);
  // The set-up is over: the conditioner reports on the driver's sub-ranges from now on.
  _Conditioner->SetProgressContext(nullptr);
  return 0;
}

int ZelMathMarshSolverPriv::BuildSolveOpe() {
  if (_Driver) {
    _Driver->SetConditionner(_Conditioner.get());
    return 0;
  }
  _Driver.reset(new (std::nothrow) ZelBasicMarshSolverImp(
      _Conditioner.get(), static_cast<short>(GetOrder()), GetLevel(), _KernelLevel));
  return 0;
}

// The settings every solve hands to the driver (the residual and update mode are the caller's).
void ZelMathMarshSolverPriv::ConfigureDriver(ZelMathProgressContext* progress) {
  _Driver->SetNewFirstMember(_NewFirstMember != 0);
  _Driver->SetOrder(static_cast<short>(GetOrder()));
  _Driver->SetIsCompact(_Function->IsCompact());
  _Driver->KeepSolAndSecMember(_KeepSolution);
  _Driver->SetMaxDimSystem(_MaxDim);
  _Driver->SetRatrapMode(_RescueRefused != 0);
  _Driver->SetMute(_Mute != 0);
  // The driver reports on its sub-range of the caller's context (null: none), so that a long
  // solve can be interrupted.
  _Driver->SetProgressContext(progress);
}

// ---- counting
// -------------------------------------------------------------------------------------

int ZelMathMarshSolverPriv::ComputeNbElem() {
  if (!_Conditioner) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  int rc = 0;
  if (!_Conditioner->IsLSCType()) {
    int nbPPC = 0, nbLXYZC = 0, nbCentres = 0, nbUnknowns = 0, dimension = 0;
    rc = _Conditioner->GetSizes(nbPPC, nbLXYZC, nbCentres, nbUnknowns, dimension);
    if (rc != 0) return rc;
    _Function->SetNumberOfSources(nbCentres);
    _Function->SetNumberOfCoefficients(nbUnknowns);
    _Dimension = dimension;
    _PolySize = ZelMathMarshFunctionImp::NumberOfMonomials(GetOrder());
  } else {
    int nbPPC = 0, nbLXYZC = 0, nbLSC = 0, nbPoly = 0, nbCentres = 0, nbUnknowns = 0;
    rc = _Conditioner->GetSizes2(nbPPC, nbLXYZC, nbLSC, nbPoly, nbCentres, nbUnknowns);
    if (rc != 0) return rc;
    _PolySize = nbPoly;
    _Function->SetNumberOfSources(nbCentres);
    _Function->SetNumberOfCoefficients(nbUnknowns);
    _Dimension = nbLSC + 3 * (nbPPC + nbLXYZC + nbPoly);
  }
  if (_Dimension > _MaxDim) {
    ZelNuvOutput::GetOut() << " Error " << _Dimension << " > " << _MaxDim << "\n";
    return ZelMathErrorMessg("ComputeNbElem() Erreur trop de contraintes", 1, kFile, __LINE__);
  }
  return 0;
}

int ZelMathMarshSolverPriv::ResetPointAndDer() {
  return _Function->ResetPointAndDer();
}

bool ZelMathMarshSolverPriv::TooPunctualLoad() {
  if (_Dimension <= _MaxDim) return false;
  ZelNuvOutput::GetOut() << " TooPunctualLoad " << _Dimension << " > " << _MaxDim << "\n";
  return true;
}

double ZelMathMarshSolverPriv::GetRadiusMax() {
  if (TooPunctualLoad() && _Dimension > 0) return kPunctualRadiusBudget / _Dimension;
  return kUnboundedRadius;
}

// ---- the solves
// -------------------------------------------------------------------------------------

int ZelMathMarshSolverPriv::NegateOddOrderSources() {
  const int n = _Function->GetNumberOfSources();
  if (n < 1) return 0;
  if (!_Function->GetSolution() || !_Function->GetDerx() || !_Function->GetDery() ||
      !_Function->GetDerz())
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The system is written for the derivative with respect to the centre, the function
  // evaluates the derivative with respect to the point: they differ by (-1)^order.
  for (int i = 0; i < n; ++i) {
    const int total = _Function->Derx(i) + _Function->Dery(i) + _Function->Derz(i);
    if (total % 2 != 0) _Function->Solution(i) = -_Function->Solution(i);
  }
  return 0;
}

void ZelMathMarshSolverPriv::InvalidateFunction() {
  SetFunctionDone(false);
  // The counts may already be those of the failed solve while some arrays still have the sizes
  // of an earlier one: every array is made again for its count, so that no reader (evaluation,
  // stream, copy) meets an array shorter than its count. The counts stay (the number of
  // sources is also the count of punctual loads).
  _Function->ResetPointAndDer();
  if (_Function->ResetSolution() == 0 && _Function->GetSolution())
    for (int i = 0; i < _Function->GetNumberOfCoefficients(); ++i)
      _Function->Solution(i) = ZelMathVector(0.0, 0.0, 0.0);
}

int ZelMathMarshSolverPriv::FailSolve(int rc) {
  InvalidateFunction();
  _UnderConstrained = 0;
  if (_Driver) _Driver->SetProgressContext(nullptr);
  if (rc == kInterrupted || (_Progress && _Progress->IsInterrupted()))
    return ZelMathErrorMessg(" Solver Is Interrupted", kInterrupted, kFile, __LINE__);
  // Failures of the input or the sizes keep their own codes and messages.
  if (rc == kRefused || rc == 1 || rc == 666) return rc;
  ReportCoincidentConstraints();
  return ZelMathErrorMessg(" Solver Is KO", 200, kFile, __LINE__);
}

// The end of a solve: the outcome of the driver becomes the function's. A solve the driver did
// not do (a code, or not done) is a failure whatever an earlier solve left behind.
int ZelMathMarshSolverPriv::FinishSolve(int driverRc, bool writeEnergy) {
  if (driverRc != 0 || !_Driver->IsDone())
    return FailSolve(driverRc == kInterrupted ? kInterrupted : 200);
  int rc = NegateOddOrderSources();
  // A fit that misses its constraints, also after the driver's fallback, is no success.
  if (rc == 0) rc = _Driver->VerifyFit();
  if (rc != 0) return FailSolve(rc);
  SetFunctionDone(true);
  if (!_Mute && writeEnergy)
    ZelNuvOutput::GetOut() << "ZelMathMarshSolverPriv::SolveTI : MarshMallow_Energy = "
                           << _Driver->GetEnergy() << "\n";
  _UnderConstrained = _Driver->IsUnderConstrained();
  _Driver->SetProgressContext(nullptr);
  // The only report of the whole range (a stop asked now comes too late to matter).
  if (_Progress) _Progress->SetProgressValue(1.0);
  return 0;
}

int ZelMathMarshSolverPriv::SolveTI(double confusion) {
  if (_Function->GetNumberOfSources() < 1) return 1;
  // Refused input leaves everything as it was (the public overloads check it before they
  // change the order or the kernel; arrays may have changed since).
  const int rc = CheckFiniteInput();
  if (rc != 0) return rc;
  return SolveBody(confusion);
}

// The solve proper; every failure after the first check goes through FailSolve.
int ZelMathMarshSolverPriv::SolveBody(double confusion) {
  // A solve that does not reach its end leaves no result behind.
  if (_Function->GetNumberOfSources() < 1) return 1;
  SetFunctionDone(false);
  // Tolerance and a new right-hand side.
  _ConfusionTolerance = confusion;
  _NewFirstMember = 1;
  // The set-up on the first sub-range of the caller's context.
  int rc = 0;
  {
    ZelMathProgressPhase setup(_Progress, 0.0, kSetupEnd);
    _SetupProgress = setup.Get();
    rc = BuildConditionner(confusion);
    _SetupProgress = nullptr;
    if (setup.End()) return FailSolve(kInterrupted);
  }
  if (rc != 0) return FailSolve(rc);
  if (!_Conditioner) return FailSolve(ZelMathErrorPtrNULL(kFile, __LINE__, 666));
  _Conditioner->SetSmoothing(_Smoothing, _SmoothingWeights);
  _SmoothingChanged = false;
  // The pre-function, if any.
  if (_PreFunction) {
    _Conditioner->SetPreFunc(_PreFunction);
    _Conditioner->ActivePreFunc(_PreFunctionActive != 0);
  }
  // The driver.
  BuildSolveOpe();
  if (!_Driver) return FailSolve(ZelMathErrorPtrNULL(kFile, __LINE__, 666));
  // The driver on the next sub-range.
  ZelMathProgressPhase driverPhase(_Progress, kSetupEnd, kDriverEnd);
  ConfigureDriver(driverPhase.Get());
  _Driver->ForceResidu(0.0);
  _Driver->SetUpdate(false);
  // Counting of the system and the arrays of points and derivatives.
  const bool resetFirst = GetLevel() < kLevelResetAfterCount;
  if (resetFirst && (rc = ResetPointAndDer()) != 0) return FailSolve(rc);
  rc = ComputeNbElem();
  if (rc != 0) return FailSolve(rc);
  if (!resetFirst && (rc = ResetPointAndDer()) != 0) return FailSolve(rc);
  // The size check and the driver's solve.
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  if (!_Conditioner->IsLSCType()) {
    int nbPPC = 0, nbLXYZC = 0, nbCentres = 0, nbUnknowns = 0, dimension = 0;
    _Conditioner->GetSizes(nbPPC, nbLXYZC, nbCentres, nbUnknowns, dimension);
    if (!_Mute)
      out << "ZelMathMarshSolverImp::SolveTI _NbPPC = " << nbPPC << " , _NbLXYZC = " << nbLXYZC
          << "\n";
    if (dimension > _MaxDim) {
      out << "ZelMathMarshSolverImp::SolveTI Erreur trop de contraintes : " << dimension << "\n";
      return FailSolve(1);
    }
    rc = _Driver->SolveTI2();
  } else {
    int nbPPC = 0, nbLXYZC = 0, nbLSC = 0, nbPoly = 0, nbCentres = 0, nbUnknowns = 0;
    _Conditioner->GetSizes2(nbPPC, nbLXYZC, nbLSC, nbPoly, nbCentres, nbUnknowns);
    if (!_Mute)
      out << "ZelMathMarshSolverPriv::SolveTI _NbPPC = " << nbPPC << " , _NbLXYZC = " << nbLXYZC
          << " , _NbLSC = " << nbLSC << "\n";
    const int dimension = nbLSC + 3 * (nbPPC + nbLXYZC + nbPoly);
    if (dimension > _MaxDim) {
      out << "ZelMathMarshSolverPriv::SolveTI Erreur trop de contraintes : " << dimension << "\n";
      return FailSolve(1);
    }
    rc = _Driver->SolveTI3();
  }
  if (rc == 0 && driverPhase.End()) rc = kInterrupted;
  if (driverPhase.Interrupted()) rc = kInterrupted;
  return FinishSolve(rc, true);
}

int ZelMathMarshSolverPriv::SolveTI(int order, double confusion) {
  if (order < 1 || order > kMaxOrder)
    return ZelMathErrorMessg("Error : Bad ORDER !!", 1, nullptr, -1);
  // Refused input leaves everything as it was.
  const int rc = _Function->GetNumberOfSources() < 1 ? 0 : CheckFiniteInput();
  if (rc != 0) return rc;
  // Each derivative order of the constraints needs one more degree of the polynomial part
  // (one less with a multiquadric parameter, whose kernel is smooth at its centre).
  const int highest = _Function->GetMaxDerivativeOrder();
  const int least = highest + (GetMultiQuadC() > 0.0 ? 1 : 2);
  if (order < least) {
    order = least;
    if (!_Mute) {
      ZelNuvOutput::GetOut() << "ZelMathMarshSolverPriv::SolveTI ordre max contrainte =  "
                             << highest << "\n";
      ZelNuvOutput::GetOut() << "ZelMathMarshSolverPriv::SolveTI ordre force a  " << order << "\n";
    }
  }
  // The order, the kernel's exponent and the maximal dimension.
  _Function->SetOrder(order);
  _Function->SetKernelExponent(order);
  _MaxDim = TruncateDim(_ScaleMaxDim * kDefaultMaxDim);
  return SolveTI(confusion);
}

int ZelMathMarshSolverPriv::SolveTI(ZelMathMarshExternFunction* kernel, double radiusDivisor,
                                    double confusion) {
  // Refused input leaves everything as it was.
  if (!kernel) {
    SetFunctionDone(false);
    return 1;
  }
  const int rc = _Function->GetNumberOfSources() < 1 ? 0 : CheckFiniteInput();
  if (rc != 0) return rc;
  SetFunctionDone(false);
  if (radiusDivisor > 0.0) _RadiusDivisor = radiusDivisor;
  // The order and the kernel come from the external kernel.
  _Function->SetOrder(kernel->GetOrder());
  _Function->SetKernelExponent(kernel->GetOrder());
  _Function->SetExternSolEm(kernel);
  // The maximal dimension follows the support: a smaller support makes sparser rows.
  _MaxDim = TruncateDim(_ScaleMaxDim * kDefaultMaxDim + 0.5);
  const short level = GetLevel();
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  if (level == kFirstSupportLevel || level == kLastSquaredSupportLevel) {
    if (kernel->GetR2Max() < kSmallSquaredSupport) _MaxDim = kSmallSupportMaxDim;
  } else if (level >= kFirstRadiusSupportLevel && kernel->GetRadius() <= kSmallSupportRadius) {
    const double radius = kernel->GetRadius();
    const double ratio = radius > 0.0 ? kCompactDimTimesRadius / radius : kMaxCompactDim;
    const int n = ratio >= kMaxCompactDim ? kMaxCompactDim : static_cast<int>(ratio);
    _MaxDim = TruncateDim(n * _ScaleMaxDim);
    if (_SymPlane) {
      if (!_Mute) out << "MaxDimSystem = " << _MaxDim;
      _MaxDim = TruncateDim(_MaxDim * 0.5 + 0.5);
      if (!_Mute) out << "  ->  " << _MaxDim << "\n";
    }
  }
  if (!_Mute) out << "MaxDimSystem = " << _MaxDim << "\n";
  return SolveTI(confusion);
}

int ZelMathMarshSolverPriv::SolveTIAgain(unsigned char measure) {
  // Refused input leaves everything as it was.
  int rc = CheckFiniteInput();
  if (rc != 0) return rc;
  // A smoothing changed since the last assembly changes the matrix: assembled again.
  if (_ConfusionTolerance > 0.0 && (!_Conditioner || !_Driver || _SmoothingChanged)) {
    rc = SolveTI(_ConfusionTolerance);
    if (rc != 0) return rc;
  }
  // Only a done solve can be solved again.
  if (!IsDone()) return 1;
  if (!_Conditioner || !_Driver) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The pre-function, if any.
  if (_PreFunction) {
    _Conditioner->SetPreFunc(_PreFunction);
    _Conditioner->ActivePreFunc(_PreFunctionActive != 0);
  }
  SetFunctionDone(false);
  // The driver is configured before the residual and update settings below, which it would
  // otherwise undo. The new values
  // on the first sub-range of the caller's context, the driver on the next.
  _NewFirstMember = 0;
  ZelMathProgressPhase update(_Progress, 0.0, kSetupEnd);
  ZelMathProgressPhase driverPhase(_Progress, kSetupEnd, kDriverEnd);
  ConfigureDriver(driverPhase.Get());
  // Residual and update: an update keeps the last residual, a measure asks for one.
  if (!measure) {
    _Driver->ForceKeepResidu(_Driver->GetResidu());
    _Driver->ForceResidu(0.0);
    _Driver->SetUpdate(true);
  } else {
    _Driver->ForceResidu(kMeasureResidual);
    _Driver->SetUpdate(false);
  }
  rc = _Conditioner->UpdateValues();
  if (rc != 0) return FailSolve(rc);
  if (update.End()) return FailSolve(kInterrupted);
  rc = ComputeNbElem();
  if (rc != 0) return FailSolve(rc);
  // The driver's solve on the new values.
  rc = _Conditioner->IsLSCType() ? _Driver->SolveTI3() : _Driver->SolveTI2();
  if (rc == 0 && driverPhase.End()) rc = kInterrupted;
  if (driverPhase.Interrupted()) rc = kInterrupted;
  return FinishSolve(rc, false);
}
