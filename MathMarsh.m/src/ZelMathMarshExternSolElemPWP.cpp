// Piecewise-polynomial solution element: interval search over the knots, Horner evaluation of
// the interval's polynomial in rho - shift, derivative tables built once under the mutex.
#include "ZelMathMarshExternSolElemPWP.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshExternSolElemPWP";

namespace {

const char* const kPWPName = "ZelMathMarshExternSolElemPWP";
const int kMaxDerivative = 4;
// The one record layout of the element.
const short kRecordLevel = 0;
// Widths of a Long and a Double in a stream.
const long long kLongBytes = 4;
const long long kDoubleBytes = 8;

// A copy of `size` doubles, or null (with a warning) when memory runs out or there is no source.
double* CopyArray(const double* source, long long size) {
  if (source == nullptr) return nullptr;
  double* copy = new (std::nothrow) double[size];
  if (copy == nullptr) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return nullptr;
  }
  std::copy(source, source + size, copy);
  return copy;
}

}  // namespace

ZelMathMarshExternSolElemPWP::ZelMathMarshExternSolElemPWP() {
  for (std::atomic<double*>& table : _DerivativeTables) table.store(nullptr);
}

ZelMathMarshExternSolElemPWP::~ZelMathMarshExternSolElemPWP() {
  Clear();
}

void ZelMathMarshExternSolElemPWP::Clear() {
  _Knots.reset();
  _Coefficients.reset();
  _Shifts.reset();
  for (std::atomic<double*>& table : _DerivativeTables) delete[] table.exchange(nullptr);
  _NbIntervals = 0;
  _CursorLo = 0;
  _CursorHi = 0;
}

bool ZelMathMarshExternSolElemPWP::Allocate(int degree, int nbIntervals, int order) {
  Clear();
  if (degree < 0 || degree > SHRT_MAX || nbIntervals < 1 || nbIntervals >= INT_MAX ||
      order < SHRT_MIN || order > SHRT_MAX) {
    ZelMathErrorMessg("invalid parameter", ZelMathMarsh_InternalFailure, kFile, __LINE__);
    return false;
  }
  const long long nbCoefficients = static_cast<long long>(degree + 1) * nbIntervals;
  _Knots.reset(new (std::nothrow) double[nbIntervals + 1]);
  _Coefficients.reset(new (std::nothrow) double[nbCoefficients]);
  _Shifts.reset(new (std::nothrow) double[nbIntervals]);
  if (!_Knots || !_Coefficients || !_Shifts) {
    Clear();
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
    return false;
  }
  _NbIntervals = nbIntervals;
  _CursorLo = 0;
  _CursorHi = nbIntervals;
  _Degree = static_cast<short>(degree);
  _Order = static_cast<short>(order);
  return true;
}

int ZelMathMarshExternSolElemPWP::AddRef() {
  return _RefCount.Increment();
}

// Destroys the element only when the count reaches exactly 0.
int ZelMathMarshExternSolElemPWP::Release() {
  const int count = _RefCount.Decrement();
  if (count == 0) delete this;
  return count;
}

ZelMathMarshExternFunction* ZelMathMarshExternSolElemPWP::Clone() const {
  ZelMathMarshExternSolElemPWP* copy = new (std::nothrow) ZelMathMarshExternSolElemPWP();
  if (copy == nullptr) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return nullptr;
  }
  const long long p = _NbIntervals;
  copy->_Order = static_cast<short>(GetOrder());
  copy->_Degree = _Degree;
  copy->_NbIntervals = _NbIntervals;
  copy->_EnergyType = _EnergyType;
  copy->_HasCache = _HasCache;
  copy->_Knots.reset(CopyArray(_Knots.get(), p + 1));
  copy->_Coefficients.reset(CopyArray(_Coefficients.get(), (_Degree + 1) * p));
  copy->_Shifts.reset(CopyArray(_Shifts.get(), p));
  copy->_CursorLo = 0;
  copy->_CursorHi = _NbIntervals;
  return copy;
}

bool ZelMathMarshExternSolElemPWP::IsAKindOf(const char* name) const {
  if (name != nullptr && std::strcmp(name, kPWPName) == 0) return true;
  return ZelMathMarshExternSolElem::IsAKindOf(name);
}

// Bisection over the knots for t_l <= rho < t_(l+1), the first interval below t_0 and the last
// one from t_p on. The cached search starts from the last bracket [lo, hi] and widens it only on
// the side rho has left.
int ZelMathMarshExternSolElemPWP::FindInterval(double rho) {
  const int p = _NbIntervals;
  if (!_Knots || p < 1) return -1;
  const double* t = _Knots.get();
  int lo = 0;
  int hi = p;
  if (_HasCache) {
    if (_CursorLo >= 0 && _CursorLo < _CursorHi && _CursorHi <= p) {
      lo = _CursorLo;
      hi = _CursorHi;
    }
    if (rho < t[lo]) lo = 0;
    // rho == t_hi belongs to the interval that starts there.
    if (rho >= t[hi]) hi = p;
  }
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (t[mid] > rho)
      hi = mid;
    else
      lo = mid;
  }
  if (_HasCache) {
    _CursorLo = lo;
    _CursorHi = hi;
  }
  return lo;
}

double ZelMathMarshExternSolElemPWP::Evaluate(const double& rho, int k) {
  if (!_Knots || !_Coefficients || !_Shifts || _NbIntervals < 1) {
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_OK);
    return 0.0;
  }
  const int l = FindInterval(rho);
  if (k > _Degree) {
    ZelMathErrorMessg(" Ordre de derivation trop grand", ZelMathMarsh_OK, kFile, __LINE__);
    return 0.0;
  }
  if (k < 0 || k > kMaxDerivative) {
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_OK);
    return 0.0;
  }
  const double* table = k == 0 ? _Coefficients.get() : DerivativeTable(k);
  if (table == nullptr) return 0.0;
  const int size = _Degree - k + 1;
  const double* c = table + static_cast<long long>(l) * size;
  const double u = rho - _Shifts[l];
  double value = 0.0;
  for (int j = size - 1; j >= 0; --j) value = value * u + c[j];
  return value;
}

const double* ZelMathMarshExternSolElemPWP::DerivativeTable(int j) {
  const double* table = _DerivativeTables[j - 1].load(std::memory_order_acquire);
  return table != nullptr ? table : BuildDerivativeTables(j);
}

// Builds every missing table 1 .. k; table j holds, for each interval, g - j + 1 coefficients,
// coefficient i = (i + 1) * coefficient i + 1 of table j - 1 (table 0: the coefficients). Each
// table is complete before it is published, so readers never see a partial one.
const double* ZelMathMarshExternSolElemPWP::BuildDerivativeTables(int k) {
  ZelMutexGuard guard(_Mutex);
  if (k > _Degree) {
    ZelMathErrorMessg(" Ordre de derivation trop grand", ZelMathMarsh_InternalFailure, kFile,
                      __LINE__);
    return nullptr;
  }
  const long long p = _NbIntervals;
  for (int j = 1; j <= k; ++j) {
    if (_DerivativeTables[j - 1].load(std::memory_order_relaxed) != nullptr) continue;
    const double* previous =
        j == 1 ? _Coefficients.get() : _DerivativeTables[j - 2].load(std::memory_order_relaxed);
    const int size = _Degree - j + 1;
    const int previousSize = size + 1;
    double* table = new (std::nothrow) double[size * p];
    if (table == nullptr) {
      ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
      return nullptr;
    }
    for (long long l = 0; l < p; ++l)
      for (int i = 0; i < size; ++i)
        table[l * size + i] = (i + 1) * previous[l * previousSize + i + 1];
    _DerivativeTables[j - 1].store(table, std::memory_order_release);
  }
  return _DerivativeTables[k - 1].load(std::memory_order_relaxed);
}

bool ZelMathMarshExternSolElemPWP::IsStreamable(int version, bool& flag) const {
  (void)version;
  (void)flag;
  return true;
}

int ZelMathMarshExternSolElemPWP::Stream(ZelMathStream& stream) const {
  const long long p = _NbIntervals;
  const long long nbCoefficients = (static_cast<long long>(_Degree) + 1) * p;
  if (!_Knots || !_Coefficients || !_Shifts || p < 1 || nbCoefficients > INT_MAX)
    return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  stream.WriteString(kPWPName, "");
  stream.WriteShort(kRecordLevel, "");
  stream.WriteLong(_EnergyType, "");
  stream.WriteLong(_NbIntervals, "");
  stream.WriteShort(_Order, "");
  stream.WriteShort(_Degree, "");
  stream.WriteDouble(_Knots.get(), _NbIntervals + 1, "");
  stream.WriteDouble(_Coefficients.get(), static_cast<int>(nbCoefficients), "");
  stream.WriteDouble(_Shifts.get(), _NbIntervals, "");
  if (stream.IsFailed()) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
  return ZelMathMarsh_OK;
}

namespace {

// Destroys an element nobody holds (count 0: only a Release that reaches exactly 0 destroys).
void Discard(ZelMathMarshExternSolElemPWP* element) {
  element->AddRef();
  element->Release();
}

// Bytes the three arrays of an element with p intervals of degree g take in a record (counts
// included), or -1 when their counts do not fit a Long.
long long ArrayBytes(long long p, long long g) {
  const long long nbCoefficients = (g + 1) * p;
  if (p + 1 > INT_MAX || nbCoefficients > INT_MAX) return -1;
  const long long nbValues = (p + 1) + nbCoefficients + p;
  return 3 * kLongBytes + nbValues * kDoubleBytes;
}

}  // namespace

ZelMathMarshExternSolElemPWP* ZelMathMarshExternSolElemPWP::ReadRecord(ZelMathStream& stream) {
  const short level = stream.ReadShort("");
  if (stream.IsFailed()) {
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  ZelMathMarshExternSolElemPWP* element = new (std::nothrow) ZelMathMarshExternSolElemPWP();
  if (element == nullptr) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return nullptr;
  }
  if (level != kRecordLevel) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return element;
  }
  const int energyType = stream.ReadLong("");
  const int p = stream.ReadLong("");
  const short order = stream.ReadShort("");
  const short degree = stream.ReadShort("");
  // The counts decide the allocation: they must describe an element and fit in what is left.
  const long long bytes = p >= 1 && degree >= 0 ? ArrayBytes(p, degree) : -1;
  if (stream.IsFailed() || bytes < 0 || bytes > stream.GetRemainingBytes()) {
    Discard(element);
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  if (!element->Allocate(degree, p, order)) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return element;
  }
  const int nbCoefficients = (degree + 1) * p;
  if (!stream.ReadDouble(element->_Knots.get(), p + 1, "") ||
      !stream.ReadDouble(element->_Coefficients.get(), nbCoefficients, "") ||
      !stream.ReadDouble(element->_Shifts.get(), p, "")) {
    Discard(element);
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  element->SetEnergyType(CastToEnergyType(energyType));
  return element;
}

ZelMathMarshExternSolElem* CreateZelMathMarshExternSolElemPWP(int degree, int nbIntervals,
                                                              int order) {
  ZelMathMarshExternSolElemPWP* element = new (std::nothrow) ZelMathMarshExternSolElemPWP();
  if (element == nullptr) return nullptr;
  if (!element->Allocate(degree, nbIntervals, order)) {
    // The count is 0 and only a Release that brings it to exactly 0 destroys.
    element->AddRef();
    element->Release();
    return nullptr;
  }
  return element;
}

namespace {

ZelMathMarshExternSolElemPWP* AsPWP(ZelMathMarshExternFunction* element) {
  if (element == nullptr || !element->IsAKindOf(kPWPName)) return nullptr;
  return dynamic_cast<ZelMathMarshExternSolElemPWP*>(element);
}

}  // namespace

double* GetCoefPolZelMathMarshExternSolElemPWP(ZelMathMarshExternFunction* element) {
  ZelMathMarshExternSolElemPWP* pwp = AsPWP(element);
  return pwp != nullptr ? pwp->GetCoefficients() : nullptr;
}

double* GetKnotsZelMathMarshExternSolElemPWP(ZelMathMarshExternFunction* element) {
  ZelMathMarshExternSolElemPWP* pwp = AsPWP(element);
  return pwp != nullptr ? pwp->GetKnots() : nullptr;
}

double* GetShiftPolZelMathMarshExternSolElemPWP(ZelMathMarshExternFunction* element) {
  ZelMathMarshExternSolElemPWP* pwp = AsPWP(element);
  return pwp != nullptr ? pwp->GetShifts() : nullptr;
}
