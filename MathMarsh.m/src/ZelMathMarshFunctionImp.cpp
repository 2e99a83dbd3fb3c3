// Construction, copy, filling, queries and modes of ZelMathMarshFunctionImp. Evaluation lives in
// ZelMathMarshFunctionImpEvaluation.cpp, the box cache and the coefficient extraction in
// ZelMathMarshFunctionImpBoxes.cpp.
#include "ZelMathMarshFunctionImp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathMarshMonomials.h"
#include "ZelMathPlane.h"
#include "ZelNuvOutput.h"
#include "ZelSoftwareConfiguration.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshFunctionImp";

namespace {

ZelMathMarshExternAsymptoticFunction* AsymptoticViewOf(ZelMathMarshExternFunction* kernel) {
  if (!kernel || !kernel->IsAKindOf("ZelMathMarshExternAsymptoticFunction")) return nullptr;
  return dynamic_cast<ZelMathMarshExternAsymptoticFunction*>(kernel);
}

ZelMathMarshExternWuFunction* WuViewOf(ZelMathMarshExternFunction* kernel) {
  return kernel ? ZelMathMarshExternWuFunction::DownCast(kernel) : nullptr;
}

// An array of n elements (an empty one for n <= 0, so that an empty array stays an array).
template <class T>
T* NewArray(int n) {
  return new (std::nothrow) T[n > 0 ? n : 0];
}

}  // namespace

// ---- Construction and lifetime ----------------------------------------------------------------

ZelMathMarshFunctionImp::ZelMathMarshFunctionImp(const ZelSoftwareConfiguration* config)
    : _Config(const_cast<ZelSoftwareConfiguration*>(config)) {
  if (_Config) _Config->AddRef();
}

ZelMathMarshFunctionImp::ZelMathMarshFunctionImp(const ZelMathMarshFunctionImp& source)
    : ZelRefCounted(), _Config(source._Config) {  // a copy starts at count 0
  if (_Config) _Config->AddRef();
  CopyFrom(source);
}

ZelMathMarshFunctionImp::~ZelMathMarshFunctionImp() {
  Init();
  if (_Config) _Config->Release();
  _Config = nullptr;
  if (_Metric) _Metric->Release();
  _Metric = nullptr;
}

ZelMathMarshFunctionImp* ZelMathMarshFunctionImp::DownCast(ZelMathMarshFunction* function) {
  if (!function || !function->IsAKindOf("ZelMathMarshFunctionImp")) return nullptr;
  return dynamic_cast<ZelMathMarshFunctionImp*>(function);
}

bool ZelMathMarshFunctionImp::IsAKindOf(const char* name) const {
  if (!name) return false;
  return std::strcmp(name, "ZelMathMarshFunctionImp") == 0 ||
         std::strcmp(name, "ZelMathMarshSolvingFunction") == 0 ||
         std::strcmp(name, "ZelMarshFunction") == 0;
}

void ZelMathMarshFunctionImp::Init() {
  _Valid = false;
  _RadialOnly = false;
  SetPolynomialPartOnly(false);
  _Order = 0;
  _KernelExponent = 0;
  _NbSources = 0;
  _NbCoefficients = 0;
  _MaxDerivativeOrder = 0;
  FreeArrays();
  ReleaseKernels();
  DestroyFastEval();
  _Symmetric = false;
  FreeBoxes();
  EmptyKernelCache();
  _R2Max = kNotCompactR2Max;
  _Center = ZelMathVector(0.0, 0.0, 0.0);
}

void ZelMathMarshFunctionImp::FreeArrays() {
  FreeSimdSources();
  delete[] _Coefficients;
  delete[] _Sources;
  delete[] _Derx;
  delete[] _Dery;
  delete[] _Derz;
  _Coefficients = nullptr;
  _Sources = nullptr;
  _Derx = _Dery = _Derz = nullptr;
}

void ZelMathMarshFunctionImp::ReleaseKernels() {
  _WuView = nullptr;
  _AsymptoticView = nullptr;
  if (_Kernel) _Kernel->Release();
  if (_SolElem) _SolElem->Release();
  _Kernel = nullptr;
  _SolElem = nullptr;
}

void ZelMathMarshFunctionImp::EmptyKernelCache() const {
  _LastRho2 = kEmptyCache;
  _LastRho = kEmptyCache;
  _HandedRho2 = kEmptyCache;
  for (int k = 0; k < 4; ++k) {
    _Phi[k] = 0.0;
    _PhiDone[k] = false;
  }
  _BoxRadiusHandedOver = false;
}

// ---- Copy -------------------------------------------------------------------------------------

void ZelMathMarshFunctionImp::CopyFrom(const ZelMathMarshFunctionImp& source) {
  _Order = source._Order;
  _KernelExponent = source._KernelExponent;
  _NbSources = source._NbSources;
  _NbCoefficients = source._NbCoefficients;
  _MaxDerivativeOrder = source._MaxDerivativeOrder;
  _PolynomialOnly = source._PolynomialOnly;
  _RadialOnly = source._RadialOnly;
  _Valid = source._Valid;
  _CacheMode = source._CacheMode;
  _Center = source._Center;
  std::memcpy(_ScalePowers, source._ScalePowers, sizeof(_ScalePowers));
  _R2Max = source._R2Max;
  _MultiQuadC2 = source._MultiQuadC2;
  _FastTol = source._FastTol;
  _CodeLevel = source._CodeLevel;
  _Symmetric = source._Symmetric;
  _Mute = source._Mute;
  if (source._Valid && !CopyArrays(source)) _Valid = false;
  _Kernel = source._Kernel;
  _SolElem = source._SolElem;
  _WuView = source._WuView;
  _AsymptoticView = source._AsymptoticView;
  _Metric = source._Metric;
  if (_Kernel) _Kernel->AddRef();
  if (_SolElem) _SolElem->AddRef();
  if (_Metric) _Metric->AddRef();
  if (source._Boxes) BuildListofBoxes();
}

bool ZelMathMarshFunctionImp::CopyArrays(const ZelMathMarshFunctionImp& source) {
  const int n = source._NbSources;
  const int nc = source._NbCoefficients;
  bool ok = true;
  // Empty arrays are copied as empty arrays: a function without sources (polynomial part only)
  // needs its arrays to evaluate.
  if (source._Coefficients) {
    _Coefficients = NewArray<ZelMathVector>(nc);
    ok = ok && _Coefficients;
    if (_Coefficients && nc > 0)
      std::copy(source._Coefficients, source._Coefficients + nc, _Coefficients);
  }
  if (source._Sources) {
    _Sources = NewArray<ZelMathVector>(n);
    ok = ok && _Sources;
    if (_Sources && n > 0) std::copy(source._Sources, source._Sources + n, _Sources);
  }
  const short* from[3] = {source._Derx, source._Dery, source._Derz};
  short** to[3] = {&_Derx, &_Dery, &_Derz};
  for (int a = 0; a < 3; ++a) {
    if (!from[a]) continue;
    *to[a] = NewArray<short>(n);
    ok = ok && *to[a];
    if (*to[a] && n > 0) std::copy(from[a], from[a] + n, *to[a]);
  }
  if (!ok) {
    FreeArrays();
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  return ok;
}

int ZelMathMarshFunctionImp::Clone(ZelMathMarshFunction*& out, bool deep) const {
  ZelMathMarshFunctionImp* copy = new (std::nothrow) ZelMathMarshFunctionImp(*this);
  out = copy;
  if (!copy) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (!deep) return 0;
  // A kernel that cannot be cloned stays shared: dropping it would silently turn the copy into
  // a function of the built-in kernel.
  if (_Kernel) {
    ZelMathMarshExternFunction* kernel = _Kernel->Clone();
    if (kernel) {
      kernel->AddRef();
      copy->_Kernel->Release();
      copy->_Kernel = kernel;
      if (copy->_WuView) copy->_WuView = WuViewOf(kernel);
      if (copy->_AsymptoticView) copy->_AsymptoticView = AsymptoticViewOf(kernel);
    }
  }
  if (_SolElem) {
    ZelMathMarshExternFunction* clone = _SolElem->Clone();
    ZelMathMarshExternSolElem* element = dynamic_cast<ZelMathMarshExternSolElem*>(clone);
    if (element) {
      element->AddRef();
      copy->_SolElem->Release();
      copy->_SolElem = element;
    } else if (clone) {
      clone->AddRef();
      clone->Release();
    }
  }
  // The copy builds its own partitions (they are not shared between functions).
  if (_FastEval) {
    ZelNuvOutput::GetOut() << "Warning Clone of FMM is not optimal"
                           << "\n";
    copy->SetFastEvalMode(true, _FastTol, nullptr);
  }
  return 0;
}

// ---- Filling ----------------------------------------------------------------------------------

int ZelMathMarshFunctionImp::ResetPointAndDer() {
  // The sources and their orders are allocated and freed together.
  const auto freeSources = [this] {
    delete[] _Sources;
    delete[] _Derx;
    delete[] _Dery;
    delete[] _Derz;
    _Sources = nullptr;
    _Derx = _Dery = _Derz = nullptr;
  };
  FreeSimdSources();
  freeSources();
  // The boxes index the old sources; they go with them (the radius setters and the first
  // evaluation build them again).
  FreeBoxes();
  EmptyKernelCache();
  if (_FastEval) {
    DestroyFastEval();
    ZelNuvOutput::GetOut() << "Reset of FMMFunc compute must be do..."
                           << "\n";
  }
  const int n = _NbSources;
  if (n < 0) return 0;
  // new T[0] gives a valid empty array, so that a function without sources still has its arrays.
  _Sources = new (std::nothrow) ZelMathVector[n];
  _Derx = new (std::nothrow) short[n];
  _Dery = new (std::nothrow) short[n];
  _Derz = new (std::nothrow) short[n];
  if (!_Sources || !_Derx || !_Dery || !_Derz) {
    freeSources();
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  for (int i = 0; i < n; ++i) _Derx[i] = _Dery[i] = _Derz[i] = 0;
  return 0;
}

int ZelMathMarshFunctionImp::ResetSolution() {
  FreeSimdSources();
  delete[] _Coefficients;
  _Coefficients = nullptr;
  if (_NbCoefficients < 0) return 0;
  _Coefficients = new (std::nothrow) ZelMathVector[_NbCoefficients];
  if (!_Coefficients) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

void ZelMathMarshFunctionImp::SetScale(double scale) {
  _ScalePowers[0] = 1.0;
  for (int e = 1; e < 8; ++e) _ScalePowers[e] = _ScalePowers[e - 1] * scale;
}

void ZelMathMarshFunctionImp::SetExternSolEm(ZelMathMarshExternFunction* kernel) {
  if (!kernel) return;
  _R2Max = kernel->GetR2Max();
  _WuView = nullptr;
  _AsymptoticView = nullptr;
  ZelMathMarshExternSolElem* element = kernel->IsAKindOf("ZelMathMarshExternSolElemPWP")
                                           ? dynamic_cast<ZelMathMarshExternSolElem*>(kernel)
                                           : nullptr;
  if (element) {
    element->AddRef();
    if (_SolElem) _SolElem->Release();
    _SolElem = element;
  } else {
    kernel->AddRef();
    if (_Kernel) _Kernel->Release();
    _Kernel = kernel;
    if (kernel->IsAKindOf("ZelMathMarshExternWuFunction"))
      _WuView = WuViewOf(kernel);
    else
      _AsymptoticView = AsymptoticViewOf(kernel);
  }
  // The cached radial derivatives belong to the previous kernel, and boxes built for the
  // previous support radius may be too small for the new one.
  EmptyKernelCache();
  if (_Boxes) BuildListofBoxes();
  if (!_CacheMode) SetHasCache(false);
  // The partitions were built for the previous kernel.
  if (_FastEval) UpdateFastCoef(0.0, nullptr);
}

int ZelMathMarshFunctionImp::SetMetric(ZelMathMarshMetric* metric) {
  if (_Metric) return ZelMathErrorMessg("Metric is yet setted", 33, kFile, __LINE__);
  if (_FastEval)
    return ZelMathErrorMessg("Metric is not compatible with Fast Eval", 33, kFile, __LINE__);
  _Metric = metric;
  if (_Metric) _Metric->AddRef();
  return 0;
}

int ZelMathMarshFunctionImp::SetSymPlane(const ZelMathPlane* plane) {
  const bool wasSymmetric = _Symmetric;
  _Symmetric = false;
  int rc = 0;
  if (plane) {
    const ZelMathVector normal = plane->GetNormal();
    const ZelMathVector vertical(0.0, 0.0, 1.0);
    // A degenerate plane has no normal: it is refused as well.
    if (plane->IsDegenerate() || !normal.IsParallel(vertical)) {
      ZelNuvOutput::GetOut() << " The Normal is not on Z angle = " << normal.GetAngleTo(vertical)
                             << "\n";
      rc = 33;
    } else {
      _Symmetric = true;
    }
  }
  // The box layout depends on the symmetric mode, and so do the partitions of fast mode.
  if (_Symmetric != wasSymmetric && _Boxes) BuildListofBoxes();
  if (_Symmetric != wasSymmetric && _FastEval) UpdateFastCoef(0.0, nullptr);
  return rc;
}

int ZelMathMarshFunctionImp::SetCompactRadius(double radius, bool normalised) {
  if (!_WuView) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (!normalised && _ScalePowers[1] != 0.0) radius *= _ScalePowers[1];
  _WuView->SetCompactRadius(radius);
  _R2Max = _WuView->GetR2Max();
  EmptyKernelCache();
  BuildListofBoxes();
  return 0;
}

int ZelMathMarshFunctionImp::SetMultiQuadC(double c) {
  const double oldR2Max = _R2Max;
  _MultiQuadC2 = c * c;
  EmptyKernelCache();
  // The partitions of fast mode sum the kernel without the parameter: fast mode ends.
  if (_FastEval && _MultiQuadC2 > 0.0) UpdateFastCoef(0.0, nullptr);
  if (_WuView) {
    _WuView->SetMultiQuadC(c);
    _R2Max = _WuView->GetR2Max();
    BuildListofBoxes();
    ZelNuvOutput::GetOut() << "R2Max frrom " << oldR2Max << " to " << _R2Max << "\n";
    return 0;
  }
  if (_Kernel) return ZelMathErrorMessg(" Not Implemented!", 1, kFile, __LINE__);
  if (_SolElem) return _SolElem->SetMultiQuadC(c);
  return 0;
}

void ZelMathMarshFunctionImp::SetHasCache(bool hasCache) {
  _CacheMode = hasCache;
  if (_Kernel) _Kernel->SetHasCache(hasCache);
  if (_SolElem) _SolElem->SetHasCache(hasCache);
  if (_WuView) _WuView->SetHasCache(hasCache);
}

bool ZelMathMarshFunctionImp::HasCache() const {
  return _CacheMode || (_Kernel && _Kernel->HasCache()) || (_SolElem && _SolElem->HasCache()) ||
         (_WuView && _WuView->HasCache());
}

// ---- Queries ----------------------------------------------------------------------------------

int ZelMathMarshFunctionImp::NumberOfMonomials(int order) {
  // Saturates at the largest int for orders no fit uses (above 2343), instead of overflowing:
  // the order may come from a record.
  return ZelMathMarshMonomialCountSaturated(order);
}

ZelMathPoint* ZelMathMarshFunctionImp::GetPoints() const {
  if (_NbSources < 1 || !_Sources) return nullptr;
  ZelMathPoint* points = new (std::nothrow) ZelMathPoint[_NbSources];
  if (!points) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return nullptr;
  }
  const double scale = _ScalePowers[1];
  const double factor = scale > 1e-18 ? 1.0 / scale : 1.0;
  for (int i = 0; i < _NbSources; ++i) {
    const ZelMathVector& p = _Sources[i];
    points[i].SetCoord(p.GetX() * factor + _Center.GetX(), p.GetY() * factor + _Center.GetY(),
                       p.GetZ() * factor + _Center.GetZ());
  }
  return points;
}

double ZelMathMarshFunctionImp::GetRadius(bool normalised) const {
  const double r = std::sqrt(_R2Max);
  const double scale = _ScalePowers[1];
  return (!normalised && scale != 0.0) ? r / scale : r;
}

double ZelMathMarshFunctionImp::GetMultiQuadC() const {
  return _MultiQuadC2 > 0.0 ? std::sqrt(_MultiQuadC2) : 0.0;
}

double ZelMathMarshFunctionImp::GetMaxMultiQuad(double tolerance) const {
  if (HasKernelObject()) return 0.0;
  const double c = GetMultiQuadC();
  double sum = 0.0;
  // The coefficient array holds _NbCoefficients entries, whatever n says.
  if (_Coefficients)
    for (int i = 0; i < std::min(_NbSources, _NbCoefficients); ++i)
      sum += _Coefficients[i].GetNorm();
  // Without a polynomial order or without radial weight there is no bound to derive: the
  // current parameter is kept.
  if (_Order < 1 || !(sum > 0.0)) return c;
  const double v = std::pow(tolerance / sum, 1.0 / _Order);
  return _MultiQuadC2 > 0.0 ? c + (2.0 / _Order) * v : v;
}

bool ZelMathMarshFunctionImp::IsIsotrope() const {
  if (!_Coefficients) return true;
  for (int i = 0; i < _NbCoefficients; ++i) {
    const ZelMathVector& c = _Coefficients[i];
    if (!(std::fabs(c.GetX() - c.GetY()) <= 1e-14) || !(std::fabs(c.GetZ() - c.GetY()) <= 1e-14))
      return false;
  }
  return true;
}

int ZelMathMarshFunctionImp::EvalMesh(int, const ZelMathVector*, ZelMathVector*) const {
  return ZelMathErrorMessg(" NotImplemented", 777, kFile, __LINE__);
}

// Fast evaluation: ZelMathMarshFunctionImpFast.cpp.
