// The solver front end: creation, loading and transformation of the arrays, settings, results,
// target values and display. The solves are in ZelMathMarshSolverPrivSolve.cpp.
#include "ZelMathMarshSolverPriv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelBasicMarshSolverImp.h"
#include "ZelMathDebugFactory.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathPlane.h"
#include "ZelMathProgressContext.h"
#include "ZelNuvOutput.h"
#include "ZelSystem.h"

// Collects constraint arrays for a fit, keeps the settings of the solve and hands out its result.
// Each load checks the numbers, writes the transformed points and values back into the
// constraints, raises the source count and derivative order held by the function, and then appends
// the array to one of three lists. The driver and the conditioner may be absent, so methods that
// read them test for null first. Loading marks the function as not done. The function,
// pre-function and progress context are reference counted, and each one held here costs one
// reference. Target values can be saved, restored or reset only while plain PPC arrays alone are
// loaded.
static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshSolverPriv";

namespace {

// Sum of the three derivative orders: (0,0,0) gives 0, a plain position constraint, and (1,1,0)
// gives 2.
int TotalOrder(const ZelMathMarshPinpointConstraint& c) {
  return c.Idx() + c.Idy() + c.Idz();
}

// Non-negative remainder: colour indices stay in 0 to 15 whatever the number of arrays.
int Modulo16(int value) {
  // The C++ remainder takes the sign of the dividend, hence the second step: -2 % 16 is -2, plus
  // 16 is 14, and 14 % 16 stays 14. For 17 the steps give 1, 17 and 1.
  return ((value % 16) + 16) % 16;
}

}  // namespace

// Returns null when memory runs out, so the caller has to test the result.
ZelMathMarshSolver* ZelCreateMathMarshBasicSolver(const ZelSoftwareConfiguration* configuration) {
  ZelMathMarshSolverPriv* solver = nullptr;
  try {
    solver = new ZelMathMarshSolverPriv(nullptr, configuration);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The code level goes first because SetKernelLevel reads it: from level 15 on, a kernel level of
  // 1 would be raised to 2, while at 14 it stays 1.
  solver->SetLevel(14);
  solver->SetKernelLevel(1);
  return solver;
}

// ---- creation and lifetime ------------------------------------------------------------------

ZelMathMarshSolverPriv::ZelMathMarshSolverPriv(const ZelMathTransformation* transformation,
                                               const ZelSoftwareConfiguration* configuration)
    : _Function(new ZelMathMarshFunctionImp(configuration)) {
  // Must run before the transformation is stored, since it clears _Transformed. An identity
  // transformation leaves that flag at 0, so loaded constraints are then not rewritten.
  DefaultInit();
  if (transformation) {
    _Transformation = *transformation;
    _Transformed = !transformation->IsIdentity();
  }
}

// The copy gets its own function object, built from the other's, so changes to one solver's
// function do not go through the other's pointer. It is marked not done, and the copy does not
// take over the other's progress context.
ZelMathMarshSolverPriv::ZelMathMarshSolverPriv(const ZelMathMarshSolverPriv& other)
    : ZelMathMarshSolver(other),
      _PPCList(other._PPCList),
      _LXYZCList(other._LXYZCList),
      _LSCList(other._LSCList),
      _Transformation(other._Transformation),
      _RadiusDivisor(other._RadiusDivisor),
      _ConfusionTolerance(other._ConfusionTolerance),
      _ScaleMaxDim(other._ScaleMaxDim),
      _FrozenScale(other._FrozenScale),
      _Function(new ZelMathMarshFunctionImp(*other._Function)),
      _PolySize(other._PolySize),
      _MaxDim(other._MaxDim),
      _Dimension(other._Dimension),
      _NbThreads(other._NbThreads),
      _KernelLevel(other._KernelLevel),
      _Transformed(other._Transformed),
      _NewFirstMember(1),
      _KeepSolution(other._KeepSolution),
      _PreFunctionActive(other._PreFunctionActive),
      _Streamed(other._Streamed),
      _RescueRefused(other._RescueRefused),
      _Mute(other._Mute),
      _UnderConstrained(other._UnderConstrained) {
  // DefaultInit, which takes this reference in the other constructors, is not called here. Without
  // it the Release in the destructor would have no matching AddRef.
  _Function->AddRef();
  SetFunctionDone(false);
  if (other._PreFunction) {
    ZelMathMarshFunction* clone = nullptr;
    // The pre-function is cloned rather than shared, and the reference added to the clone is the
    // one DropLoads gives back. If cloning yields null, the copy simply has no pre-function.
    other._PreFunction->Clone(clone, false);
    if (clone) clone->AddRef();
    _PreFunction = clone;
  }
  if (other._SymPlane) _SymPlane.reset(new (std::nothrow) ZelMathPlane(*other._SymPlane));
}

ZelMathMarshSolverPriv::ZelMathMarshSolverPriv(ZelMathStream& stream)
    : _Function(new ZelMathMarshFunctionImp(stream)) {
  DefaultInit();
  // Set after DefaultInit, which clears it; SaveTarget refuses to work on a solver with this flag.
  _Streamed = 1;
  SetFunctionDone(false);
  // The lists are empty at this point, and the source count must agree with them because each
  // later load adds to it.
  _Function->SetNumberOfSources(0);
}

// Shared start state of the constructors that do not copy. _Function must already exist, as its
// reference is taken here. The pre-function and progress pointers are set to null directly,
// without a Release, because nothing is held yet; calling this on a solver in use would lose those
// references.
void ZelMathMarshSolverPriv::DefaultInit() {
  _NewFirstMember = 1;
  _Transformed = 0;
  _KeepSolution = 0;
  _PreFunctionActive = 0;
  _Streamed = 0;
  _RescueRefused = 0;
  _Mute = 0;
  _UnderConstrained = 0;
  _PreFunction = nullptr;
  _SymPlane.reset();
  _Progress = nullptr;
  _Function->AddRef();
  _RadiusDivisor = 1.0;
  _ScaleMaxDim = 1.0;
  _ConfusionTolerance = kNoConfusion;
  _MaxDim = kDefaultMaxDim;
  _KernelLevel = 0;
  _FrozenScale = 0.0;
}

ZelMathMarshSolverPriv::~ZelMathMarshSolverPriv() {
  // Everything Init drops, except the function's content: a caller that holds its own
  // reference keeps the fitted function, and a function held by nobody else goes anyway.
  DropLoads();
  _Driver.reset();
  _SymPlane.reset();
  SetProgressContext(nullptr);
  // The solver's reference; a caller that took its own keeps the function alive.
  _Function->Release();
}

// Empties the solver for a new set of loads. The maximum derivative order has to be put back to 0
// because loading only ever raises it. The transformation, symmetry plane, smoothing and progress
// context are kept.
void ZelMathMarshSolverPriv::Init() {
  _Function->Init();
  _Function->SetMaxDerivativeOrder(0);
  DropLoads();
}

void ZelMathMarshSolverPriv::DropLoads() {
  // Saved values are matched to arrays by list position, so they mean nothing once the lists are
  // emptied.
  CleanSavedTarget();
  _PPCList.RemoveAll();
  _LXYZCList.RemoveAll();
  _LSCList.RemoveAll();
  if (_PreFunction) _PreFunction->Release();
  _PreFunction = nullptr;
  _NewFirstMember = 1;
  // The driver is detached before the conditioner is destroyed on the next line, so that it is not
  // left with a pointer to a deleted object.
  if (_Driver) _Driver->SetConditionner(nullptr);
  _Conditioner.reset();
}

// Always fails, with the output set to null so that the caller is not left with an old pointer.
int ZelMathMarshSolverPriv::Clone(ZelMathMarshSolver*& out) const {
  out = nullptr;
  return ZelMathErrorMessg("Clone Not implemented", 33, kFile, __LINE__);
}

int ZelMathMarshSolverPriv::Stream(ZelMathStream& /*stream*/) {
  return ZelMathErrorMessg("Clone Not implemented", 33, kFile, __LINE__);
}

bool ZelMathMarshSolverPriv::IsAKindOf(const char* name) const {
  // strcmp needs a valid string, so null is answered here. The comparison is exact and case
  // sensitive.
  if (!name) return false;
  return std::strcmp(name, "ZelMathMarshSolverPriv") == 0 ||
         std::strcmp(name, "ZelMathMarshSolver") == 0 ||
         std::strcmp(name, "ZelMathMarshBasicSolver") == 0;
}

void ZelMathMarshSolverPriv::SetFunctionDone(bool done) {
  _Function->ForceFunctionOK(done);
}

// ---- loading ----------------------------------------------------------------------------------

int ZelMathMarshSolverPriv::TranformPPCA(ZelIMathMarshPPCArray* array) {
  const int n = ZelIMathMarshPPCArray::NbPCC(array);
  _Function->SetNumberOfSources(_Function->GetNumberOfSources() + n);
  for (int j = 0; j < n; ++j) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    if (array->GetConstraint(j, c) != 0 || !c) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    const int total = TotalOrder(*c);
    // The order only grows: constraints of total order 0, 2 and 1 in turn leave a maximum of 2.
    if (total > _Function->GetMaxDerivativeOrder()) _Function->SetMaxDerivativeOrder(total);
    if (!_Transformed) continue;
    const ZelMathVector& p = c->Pnt();
    const ZelMathVector& v = c->Value();
    const ZelMathPoint point = _Transformation.Apply(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ()));
    ZelMathVector value = _Transformation.Apply(v);
    // A value of total order 0 is a position, so it goes through the point form of Apply like the
    // constraint's own point. Derivative values keep the result of the vector form computed above.
    if (total == 0)
      value = _Transformation.Apply(ZelMathPoint(v.GetX(), v.GetY(), v.GetZ())).AsVector();
    // Written through the constraint pointer, so the numbers given at load are overwritten.
    // Passing the same constraints through here twice would transform them twice.
    c->ChangePnt() = point.AsVector();
    c->ChangeValue() = value;
  }
  return 0;
}

// Returns 1 for a null array, 2 for refused numbers, otherwise the result of TranformPPCA.
int ZelMathMarshSolverPriv::Load(ZelIMathMarshPPCArray* array) {
  if (!array) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return 1;
  }
  // Non-finite numbers are refused before anything is loaded or transformed.
  if (CheckFinite(array, _PPCList.Size() + 1) != 0) return 2;
  SetFunctionDone(false);
  const int rc = TranformPPCA(array);
  // Appended whatever the result, since TranformPPCA has already added the array to the source
  // count.
  _PPCList.Append(array);
  return rc;
}

// Every record must have its PPC array, and the numbers must be finite, before anything of the
// array is loaded or transformed.
template <class Array, class List>
int ZelMathMarshSolverPriv::LoadRecords(Array* array, List& list) {
  if (!array) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return 1;
  }
  int count = 0;
  array->GetSize(count);
  for (int i = 0; i < count; ++i) {
    ZelIMathMarshPPCArray* ppc = nullptr;
    array->GetPPCArray(i, ppc);
    if (!ppc) {
      ZelMathWarningPtrNULL(kFile, __LINE__);
      return 1;
    }
  }
  if (CheckFinite(array, list.Size() + 1) != 0) return 2;
  SetFunctionDone(false);
  int rc = 0;
  for (int i = 0; i < count && rc == 0; ++i) {
    ZelIMathMarshPPCArray* ppc = nullptr;
    array->GetPPCArray(i, ppc);
    rc = TranformPPCA(ppc);
  }
  list.Append(array);
  return rc;
}

int ZelMathMarshSolverPriv::Load(ZelIMathMarshLXYZCArray* array) {
  return LoadRecords(array, _LXYZCList);
}

int ZelMathMarshSolverPriv::Load(ZelIMathMarshLSCArray* array) {
  return LoadRecords(array, _LSCList);
}

int ZelMathMarshSolverPriv::ReplaceLoad(ZelIMathMarshPPCArray* old,
                                        ZelIMathMarshPPCArray* replacement) {
  if (!old || !replacement) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (_Transformed) ZelMathErrorMessg("Not implemented", 33, kFile, __LINE__);
  // List positions start at 1, so anything lower means the array was never loaded.
  const int position = _PPCList.Locate(old);
  if (position < 1) return ZelMathErrorMessg("PPCArray to replace not find !", 1, kFile, __LINE__);
  if (CheckFinite(replacement, position) != 0) return 2;
  SetFunctionDone(false);
  // The old array's constraints are taken off here and TranformPPCA adds the new ones: with 100
  // sources, replacing 30 constraints by 50 goes through 70 to 120. This relies on the old array
  // still having the length it had when loaded. The maximum derivative order is not lowered.
  _Function->SetNumberOfSources(_Function->GetNumberOfSources() -
                                ZelIMathMarshPPCArray::NbPCC(old));
  const int rc = TranformPPCA(replacement);
  // The replacement takes the same position, which is how RestoreTarget matches arrays with saved
  // values.
  _PPCList[position] = replacement;
  return rc;
}

int ZelMathMarshSolverPriv::LocatePPCA(ZelIMathMarshPPCArray* array) {
  return array ? _PPCList.Locate(array) : 0;
}

ZelIMathMarshPPCArray* ZelMathMarshSolverPriv::GetPPCA(int position) {
  // Positions run from 1 to the list size; anything else gives null.
  if (position < 1 || position > _PPCList.Size()) return nullptr;
  return _PPCList[position];
}

int ZelMathMarshSolverPriv::NumberOfPunctualLoad() {
  // Counts constraints, not arrays, and includes those inside the LXYZC and LSC records.
  return _Function->GetNumberOfSources();
}

int ZelMathMarshSolverPriv::LoadSymPlane(const ZelMathPlane* plane) {
  // The previous plane goes first, so a null argument removes it and still returns an error. The
  // solver keeps its own copy of the plane passed in.
  _SymPlane.reset();
  if (!plane) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  _SymPlane.reset(new (std::nothrow) ZelMathPlane(*plane));
  if (!_SymPlane) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

// ---- settings -----------------------------------------------------------------------------------

short ZelMathMarshSolverPriv::GetLevel() const {
  return _Function->GetCodeLevel();
}

int ZelMathMarshSolverPriv::GetOrder() const {
  return _Function->GetOrder();
}

int ZelMathMarshSolverPriv::SetLevel(short level) {
  _Function->SetCodeLevel(level);
  // Only an unset kernel level of 0 is replaced; a level chosen earlier is kept.
  if (level >= 15 && _KernelLevel == 0) _KernelLevel = 1;
  return 0;
}

int ZelMathMarshSolverPriv::SetKernelLevel(short level) {
  _KernelLevel = level;
  // At code level 15 and above the kernel level is at least 2, so asking for 0 or 1 there stores
  // 2. The test uses the code level at the time of the call, so the order of the two setters
  // matters.
  if (GetLevel() >= 15 && _KernelLevel < 2) _KernelLevel = 2;
  return 0;
}

void ZelMathMarshSolverPriv::SetMute(unsigned char mute) {
  _Mute = mute != 0;
  _Function->SetMute(_Mute != 0);
}

int ZelMathMarshSolverPriv::SetMultiQuadC(double c) {
  // With a compact kernel the number is taken as its radius, otherwise as the multiquadric
  // constant. The kernel therefore has to be chosen before this call; GetMultiQuadC makes the same
  // choice when reading.
  if (_Function->IsCompact()) return _Function->SetCompactRadius(c, true);
  _Function->SetMultiQuadC(c);
  return 0;
}

double ZelMathMarshSolverPriv::GetMultiQuadC() {
  if (_Function->IsCompact()) return _Function->GetRadius(true);
  return _Function->GetMultiQuadC();
}

int ZelMathMarshSolverPriv::SetPreFunc(ZelMathMarshFunction* preFunction) {
  // The new reference is taken before the old one is released, so passing the function already
  // held cannot destroy it in between.
  if (preFunction) preFunction->AddRef();
  if (_PreFunction) _PreFunction->Release();
  _PreFunction = preFunction;
  // Setting a pre-function also switches it on, which overrides an earlier ActivatePreFunc(0).
  _PreFunctionActive = 1;
  return 0;
}

int ZelMathMarshSolverPriv::ActivatePreFunc(unsigned char active) {
  _PreFunctionActive = active != 0;
  return 0;
}

int ZelMathMarshSolverPriv::SetMetric(ZelMathMarshMetric* metric) {
  return _Function->SetMetric(metric);
}

int ZelMathMarshSolverPriv::SetScaleMaxDim(double scale) {
  _ScaleMaxDim = scale;
  return 0;
}

int ZelMathMarshSolverPriv::FreezeScale(const ZelMathPoint& centre, double scale) {
  _FrozenCentre = centre;
  _FrozenScale = scale;
  return 0;
}

int ZelMathMarshSolverPriv::SetSmoothing(double smoothing) {
  // NaN, infinite and negative values return 2 and leave the current smoothing as it was.
  if (!std::isfinite(smoothing) || smoothing < 0.0)
    return ZelMathErrorMessg("Smoothing refused: not a finite number of 0 or more", 2, kFile,
                             __LINE__);
  // Raised only by a real change: setting 0.5 twice in a row raises it the first time only. It is
  // not lowered here.
  if (smoothing != _Smoothing) _SmoothingChanged = true;
  _Smoothing = smoothing;
  return 0;
}

int ZelMathMarshSolverPriv::SetSmoothingWeights(const double* weights, int count) {
  // A null pointer or a count of 0 or less removes the weights, and this counts as a change only
  // if there were some.
  if (!weights || count <= 0) {
    if (!_SmoothingWeights.empty()) _SmoothingChanged = true;
    _SmoothingWeights.clear();
    return 0;
  }
  // All weights are checked before any is stored, so a refused array leaves the previous weights
  // in place.
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(weights[i]) || weights[i] < 0.0) {
      const std::string message =
          "Smoothing weight " + std::to_string(i) + " refused: not a finite number of 0 or more";
      return ZelMathErrorMessg(message.c_str(), 2, kFile, __LINE__);
    }
  _SmoothingWeights.assign(weights, weights + count);
  // Raised for any accepted array, even one equal to the weights already held.
  _SmoothingChanged = true;
  return 0;
}

void ZelMathMarshSolverPriv::SetRatrapMode(unsigned char refused) {
  _RescueRefused = refused != 0;
  // The choice is also kept in the solver, because there may be no driver yet to receive it.
  if (_Driver) _Driver->SetRatrapMode(_RescueRefused != 0);
}

void ZelMathMarshSolverPriv::SetProgressContext(ZelMathProgressContext* progress) {
  // The context already held keeps its one reference.
  if (progress == _Progress) return;
  // The caller keeps its own reference; the solver adds one and gives it back when the context is
  // replaced or the solver destroyed.
  if (progress) progress->AddRef();
  if (_Progress) _Progress->Release();
  _Progress = progress;
}

// ---- operations that are not available
// ------------------------------------------------------------

int ZelMathMarshSolverPriv::GetPolyPart(ZelMathVector*& coefficients, int& count) {
  // The outputs are cleared before the non-zero return, so a caller that ignores the code finds
  // null and 0.
  coefficients = nullptr;
  count = 0;
  return 29;
}

int ZelMathMarshSolverPriv::GetSolAndSecMember(double*& solution, double*& secondMember,
                                               int& dimension) {
  solution = nullptr;
  secondMember = nullptr;
  dimension = 0;
  return 29;
}

int ZelMathMarshSolverPriv::KeepSolAndSecMember(int /*keep*/) {
  return 29;
}

// ---- results ------------------------------------------------------------------------------------

bool ZelMathMarshSolverPriv::IsDone() const {
  return _Function->IsValid();
}

ZelMathMarshFunction* ZelMathMarshSolverPriv::GetResult() {
  // No reference is added. A caller that wants the function to outlive the solver must take its
  // own.
  return _Function;
}

ZelMathMarshSolvingFunction* ZelMathMarshSolverPriv::GetFunction() {
  return _Function;
}

double ZelMathMarshSolverPriv::GetEnergy() {
  // Without a driver this is 0.0, so a zero does not by itself show that a solve took place.
  return _Driver ? _Driver->GetEnergy() : 0.0;
}

double ZelMathMarshSolverPriv::GetResidu() {
  return _Driver ? _Driver->GetResidu() : 0.0;
}

double ZelMathMarshSolverPriv::GetConfusion() {
  // The conditioner is dropped by Init, so this has to be read before the loads are cleared.
  // Without it an error is reported and 0.0 returned.
  if (!_Conditioner) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 0);
    return 0.0;
  }
  return _Conditioner->GetConfusionValue();
}

int ZelMathMarshSolverPriv::GetConfusedCenter(ZelListValZelMathPoint& centres) {
  // Emptied first, so the list never keeps centres from an earlier call, even on failure.
  centres.RemoveAll();
  if (!_Conditioner) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return _Conditioner->GetConfusedCenter(centres);
}

int ZelMathMarshSolverPriv::GetPolyWeight(double*& weights, int& count, double base) {
  count = 0;
  if (!_Driver) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return _Driver->GetPolyWeight(weights, count, base);
}

// ---- target values ------------------------------------------------------------------------------

bool ZelMathMarshSolverPriv::OnlyPPCLoaded() const {
  // The target methods walk _PPCList only, so they refuse to run when records of the other two
  // kinds are loaded, whose constraints they would miss.
  return _PPCList.Size() > 0 && _LXYZCList.Size() == 0 && _LSCList.Size() == 0;
}

void ZelMathMarshSolverPriv::CleanSavedTarget() {
  _SavedValues.clear();
  _HasSavedValues = false;
}

// Copies the values as they stand now, after any transformation made at load. Array i of the list,
// counted from 1, goes to entry i - 1.
int ZelMathMarshSolverPriv::SaveTarget() {
  if (_Streamed)
    return ZelMathErrorMessg(" this is a streamed Object, SaveTarget() is not available", 33, kFile,
                             __LINE__);
  if (!OnlyPPCLoaded()) return ZelMathErrorMessg(" Case not implemented ", 33, kFile, __LINE__);
  CleanSavedTarget();
  try {
    _SavedValues.resize(static_cast<std::size_t>(_PPCList.Size()));
    for (int i = 1; i <= _PPCList.Size(); ++i) {
      ZelIMathMarshPPCArray* array = _PPCList[i];
      const int n = ZelIMathMarshPPCArray::NbPCC(array);
      std::vector<ZelMathVector>& saved = _SavedValues[static_cast<std::size_t>(i - 1)];
      saved.reserve(static_cast<std::size_t>(n));
      for (int j = 0; j < n; ++j) {
        ZelMathMarshPinpointConstraint* c = nullptr;
        // A constraint that cannot be read ends this array's copy early; RestoreTarget then writes
        // back only the values that were saved.
        if (array->GetConstraint(j, c) != 0 || !c) break;
        saved.push_back(c->Value());
      }
    }
  } catch (const std::bad_alloc&) {
    // A partial copy is thrown away, so RestoreTarget sees either a complete pass over the arrays
    // or no save.
    CleanSavedTarget();
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  _HasSavedValues = true;
  return 0;
}

int ZelMathMarshSolverPriv::RestoreTarget() {
  if (!OnlyPPCLoaded()) return ZelMathErrorMessg(" Case not implemented ", 33, kFile, __LINE__);
  if (!_HasSavedValues)
    return ZelMathErrorMessg(" Pas de Save => Pas de Restore!", 999, kFile, __LINE__);
  // Arrays loaded or replaced since the save get back at most what was saved for their place.
  const int arrays = std::min<int>(_PPCList.Size(), static_cast<int>(_SavedValues.size()));
  for (int i = 1; i <= arrays; ++i) {
    ZelIMathMarshPPCArray* array = _PPCList[i];
    const std::vector<ZelMathVector>& saved = _SavedValues[static_cast<std::size_t>(i - 1)];
    // If 3 values were saved and the array now has 5 constraints, the first 3 are written and the
    // last 2 left alone. The saved values are kept, so a restore can be repeated.
    const int n =
        std::min<int>(ZelIMathMarshPPCArray::NbPCC(array), static_cast<int>(saved.size()));
    for (int j = 0; j < n; ++j) array->SetValue(j, saved[static_cast<std::size_t>(j)]);
  }
  return 0;
}

int ZelMathMarshSolverPriv::RazTarget() {
  if (!OnlyPPCLoaded()) return ZelMathErrorMessg(" Case not implemented ", 33, kFile, __LINE__);
  for (int i = 1; i <= _PPCList.Size(); ++i) {
    ZelIMathMarshPPCArray* array = _PPCList[i];
    const int n = ZelIMathMarshPPCArray::NbPCC(array);
    for (int j = 0; j < n; ++j) {
      ZelMathMarshPinpointConstraint* c = nullptr;
      if (array->GetConstraint(j, c) != 0 || !c) break;
      // The undeformed state phi(x) = x: the point itself, the unit vector of the axis of a
      // first derivative, zero for higher derivatives.
      ZelMathVector value(0.0, 0.0, 0.0);
      const int total = TotalOrder(*c);
      // The point is the one stored at load, already transformed if the solver has a
      // transformation.
      if (total == 0) value = c->Pnt();
      // With a total of 1 and non-negative orders, the orders themselves form the unit vector:
      // (0,1,0) gives the Y axis.
      if (total == 1) value.SetCoord(c->Idx(), c->Idy(), c->Idz());
      array->SetValue(j, value);
    }
  }
  return 0;
}

// ---- display
// --------------------------------------------------------------------------------------

int ZelMathMarshSolverPriv::DisplayPPCA(ZelMathDebugFactory* factory) {
  // Draws the constraints through the factory, or prints them when it is null. The return value
  // counts the points created; lines are not counted, and printing returns 0.
  const int arrays = _PPCList.Size();
  // Spreads the colours over the arrays: 3 arrays give a step of 5, hence first colours 0, 5, 10
  // and second colours 15, 10, 5. With more than 15 arrays the division gives 0, and the minimum
  // of 1 keeps neighbouring arrays distinct.
  const int step = std::max(1, arrays > 0 ? 15 / arrays : 15);
  int drawn = 0;
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  for (int i = 0; i < arrays; ++i) {
    ZelIMathMarshPPCArray* array = _PPCList[i + 1];
    const int first = Modulo16(i * step);
    // Goes negative from the 17th array on when the step is 1, which is why Modulo16 corrects the
    // sign.
    const int second = Modulo16(15 - i * step);
    const int n = ZelIMathMarshPPCArray::NbPCC(array);
    for (int j = 0; j < n; ++j) {
      ZelMathMarshPinpointConstraint* c = nullptr;
      if (array->GetConstraint(j, c) != 0 || !c) break;
      if (!factory) {
        out << "PPC " << i << ", " << j << "order derive = ( " << c->Idx() << " ; " << c->Idy()
            << " ; " << c->Idz() << " )"
            << "\n";
        out << c->Pnt() << "\n";
        out << c->Value() << "\n";
        continue;
      }
      const ZelMathPoint point = c->PntConverted();
      if (factory->CreatePoint(point, first, second, 0) == 0) ++drawn;
      // Only a value of order 0 is a position, so only then can a line run from the point to its
      // target.
      if (TotalOrder(*c) == 0) {
        const ZelMathVector& v = c->Value();
        factory->CreateLine(point, ZelMathPoint(v.GetX(), v.GetY(), v.GetZ()), first, second, 0);
      }
    }
  }
  return drawn;
}
