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
#include "ZelNuvOutput.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshSolverPriv";

namespace {

constexpr int kMaxOrder = 8;
constexpr int kLevelResetAfterCount = 14;  // from this level on the arrays follow the count
constexpr double kMeasureResidual = -666000000.0;
constexpr int kMaxCompactDim = 180000;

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
        _Mute != 0, nullptr));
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
void ZelMathMarshSolverPriv::ConfigureDriver() {
  _Driver->SetNewFirstMember(_NewFirstMember != 0);
  _Driver->SetOrder(static_cast<short>(GetOrder()));
  _Driver->SetIsCompact(_Function->IsCompact());
  _Driver->KeepSolAndSecMember(_KeepSolution);
  _Driver->SetMaxDimSystem(_MaxDim);
  _Driver->SetRatrapMode(_RescueRefused != 0);
  _Driver->SetMute(_Mute != 0);
  // The factorisation polls the caller's context, so that a long solve can be interrupted.
  _Driver->SetProgressContext(_Progress);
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
  if (TooPunctualLoad() && _Dimension > 0) return 1098.8999999999999 / _Dimension;
  return 1.25e25;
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

// Step 9 of a solve: the outcome of the driver becomes the function's.
int ZelMathMarshSolverPriv::FinishSolve() {
  if (_Driver->IsDone()) {
    const int rc = NegateOddOrderSources();
    if (rc != 0) return rc;
    SetFunctionDone(true);
    if (!_Mute)
      ZelNuvOutput::GetOut() << "ZelMathMarshSolverPriv::SolveTI : MarshMallow_Energy = "
                             << _Driver->GetEnergy() << "\n";
    _UnderConstrained = _Driver->IsUnderConstrained();
    return 0;
  }
  SetFunctionDone(false);
  if (_Progress && _Progress->SetProgressValue(0))
    return ZelMathErrorMessg(" Solver Is Interrupted", 110, kFile, __LINE__);
  return ZelMathErrorMessg(" Solver Is KO", 200, kFile, __LINE__);
}

int ZelMathMarshSolverPriv::SolveTI(double confusion) {
  // 1. A solve that does not reach its end leaves no result behind.
  if (_Function->GetNumberOfSources() < 1) return 1;
  SetFunctionDone(false);
  // 2.
  _ConfusionTolerance = confusion;
  _NewFirstMember = 1;
  // 3.
  int rc = BuildConditionner(confusion);
  if (rc != 0) return rc;
  if (!_Conditioner) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // 4.
  if (_PreFunction) {
    _Conditioner->SetPreFunc(_PreFunction);
    _Conditioner->ActivePreFunc(_PreFunctionActive != 0);
  }
  // 5.
  BuildSolveOpe();
  if (!_Driver) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // 6.
  ConfigureDriver();
  _Driver->ForceResidu(0.0);
  _Driver->SetUpdate(false);
  // 7.
  const bool resetFirst = GetLevel() < kLevelResetAfterCount;
  if (resetFirst && (rc = ResetPointAndDer()) != 0) return rc;
  rc = ComputeNbElem();
  if (rc != 0) return rc;
  if (!resetFirst && (rc = ResetPointAndDer()) != 0) return rc;
  // 8.
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  if (!_Conditioner->IsLSCType()) {
    int nbPPC = 0, nbLXYZC = 0, nbCentres = 0, nbUnknowns = 0, dimension = 0;
    _Conditioner->GetSizes(nbPPC, nbLXYZC, nbCentres, nbUnknowns, dimension);
    if (!_Mute)
      out << "ZelMathMarshSolverImp::SolveTI _NbPPC = " << nbPPC << " , _NbLXYZC = " << nbLXYZC
          << "\n";
    if (dimension > _MaxDim) {
      out << "ZelMathMarshSolverImp::SolveTI Erreur trop de contraintes : " << dimension << "\n";
      return 1;
    }
    _Driver->SolveTI2();
  } else {
    int nbPPC = 0, nbLXYZC = 0, nbLSC = 0, nbPoly = 0, nbCentres = 0, nbUnknowns = 0;
    _Conditioner->GetSizes2(nbPPC, nbLXYZC, nbLSC, nbPoly, nbCentres, nbUnknowns);
    if (!_Mute)
      out << "ZelMathMarshSolverPriv::SolveTI _NbPPC = " << nbPPC << " , _NbLXYZC = " << nbLXYZC
          << " , _NbLSC = " << nbLSC << "\n";
    const int dimension = nbLSC + 3 * (nbPPC + nbLXYZC + nbPoly);
    if (dimension > _MaxDim) {
      out << "ZelMathMarshSolverPriv::SolveTI Erreur trop de contraintes : " << dimension << "\n";
      return 1;
    }
    _Driver->SolveTI3();
  }
  // 9.
  return FinishSolve();
}

int ZelMathMarshSolverPriv::SolveTI(int order, double confusion) {
  // 1.
  if (order < 1 || order > kMaxOrder)
    return ZelMathErrorMessg("Error : Bad ORDER !!", 1, nullptr, -1);
  // 2. Each derivative order of the constraints needs one more degree of the polynomial part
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
  // 3.
  _Function->SetOrder(order);
  _Function->SetKernelExponent(order);
  _MaxDim = TruncateDim(_ScaleMaxDim * kDefaultMaxDim);
  // 4.
  return SolveTI(confusion);
}

int ZelMathMarshSolverPriv::SolveTI(ZelMathMarshExternFunction* kernel, double radiusDivisor,
                                    double confusion) {
  // 1.
  SetFunctionDone(false);
  if (!kernel) return 1;
  if (radiusDivisor > 0.0) _RadiusDivisor = radiusDivisor;
  // 2.
  _Function->SetOrder(kernel->GetOrder());
  _Function->SetKernelExponent(kernel->GetOrder());
  _Function->SetExternSolEm(kernel);
  // 3. The maximal dimension follows the support: a smaller support makes sparser rows.
  _MaxDim = TruncateDim(_ScaleMaxDim * kDefaultMaxDim + 0.5);
  const short level = GetLevel();
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  if (level == 7 || level == 8) {
    if (kernel->GetR2Max() < 0.27) _MaxDim = 3901;
  } else if (level >= 9 && kernel->GetRadius() <= 0.301) {
    const double radius = kernel->GetRadius();
    const double ratio = radius > 0.0 ? 1100.1 / radius : kMaxCompactDim;
    const int n = ratio >= kMaxCompactDim ? kMaxCompactDim : static_cast<int>(ratio);
    _MaxDim = TruncateDim(n * _ScaleMaxDim);
    if (_SymPlane) {
      if (!_Mute) out << "MaxDimSystem = " << _MaxDim;
      _MaxDim = TruncateDim(_MaxDim * 0.5 + 0.5);
      if (!_Mute) out << "  ->  " << _MaxDim << "\n";
    }
  }
  // 4.
  if (!_Mute) out << "MaxDimSystem = " << _MaxDim << "\n";
  // 5.
  return SolveTI(confusion);
}

int ZelMathMarshSolverPriv::SolveTIAgain(unsigned char measure) {
  // 1.
  if (_ConfusionTolerance > 0.0 && (!_Conditioner || !_Driver)) {
    const int rc = SolveTI(_ConfusionTolerance);
    if (rc != 0) return rc;
  }
  // 2.
  if (!IsDone()) return 1;
  if (!_Conditioner || !_Driver) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // 3.
  if (_PreFunction) {
    _Conditioner->SetPreFunc(_PreFunction);
    _Conditioner->ActivePreFunc(_PreFunctionActive != 0);
  }
  SetFunctionDone(false);
  // 5. (before 4, whose residual and update settings it would otherwise undo)
  _NewFirstMember = 0;
  ConfigureDriver();
  // 4.
  if (!measure) {
    _Driver->ForceKeepResidu(_Driver->GetResidu());
    _Driver->ForceResidu(0.0);
    _Driver->SetUpdate(true);
  } else {
    _Driver->ForceResidu(kMeasureResidual);
    _Driver->SetUpdate(false);
  }
  int rc = _Conditioner->UpdateValues();
  if (rc != 0) return rc;
  rc = ComputeNbElem();
  if (rc != 0) return rc;
  // 6.
  rc = _Conditioner->IsLSCType() ? _Driver->SolveTI3() : _Driver->SolveTI2();
  if (rc != 0 || !_Driver->IsDone())
    return ZelMathErrorMessg(" Solver Is KO", 200, kFile, __LINE__);
  rc = NegateOddOrderSources();
  if (rc != 0) return rc;
  SetFunctionDone(true);
  return 0;
}
