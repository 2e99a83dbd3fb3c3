// Wu and Wendland kernels: phi(rho) = M (1 - t)^e P(t), t = rho / R.
//
// Evaluation follows four steps: P and its derivatives by Horner's rule on the coefficient table
// and on the derivative tables; A = (1 - t)^e and its derivatives by products; Leibniz' rule for
// the derivative of A P; the chain factor (1/R)^k and the amplitude M. The values of P, A and
// their derivatives are the evaluation's own (on its stack), and the derivative tables are
// complete from creation on, so an evaluation reads the kernel and writes nothing.
#include "ZelMathMarshExternWuFunction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshExternWuFunction";

namespace {

const char* const kWuName = "ZelMathMarshExternWuFunction";
const int kMaxDerivative = 4;
// First stream version whose readers know the level-1 record (base radius and widening).
const int kBaseRadiusVersion = 1686;

struct WuTableEntry {
  short L;
  short K;
  short Exponent;
  short Degree;
  double Coefficients[7];
};

// psi_(l,k)(t) = (1 - t)^e (c_0 + c_1 t + ... + c_deg t^deg).
const WuTableEntry kWuTables[] = {
    {2, 0, 5, 4, {1, 5, 9, 5, 1}},
    {3, 0, 7, 6, {5, 35, 101, 147, 101, 35, 5}},
    {3, 1, 6, 5, {6, 36, 82, 72, 30, 5}},
    {3, 2, 5, 4, {8, 40, 48, 25, 5}},
};

// Horner's rule on coefficients c_0 .. c_degree (lowest degree first).
double Horner(const double* coefficients, int degree, double t) {
  double value = 0.0;
  for (int i = degree; i >= 0; --i) value = value * t + coefficients[i];
  return value;
}

}  // namespace

ZelMathMarshExternWuFunction::ZelMathMarshExternWuFunction(short firstParameter, double radius,
                                                           short k, short kind)
    : _Radius(radius),
      _BaseRadius(radius),
      _FirstParameter(firstParameter),
      _Smoothness(k),
      _Kind(kind) {
  UpdateInversePowers();
}

ZelMathMarshExternWuFunction::~ZelMathMarshExternWuFunction() = default;

ZelMathMarshExternWuFunction* ZelMathMarshExternWuFunction::Create(short firstParameter,
                                                                   double radius, short k,
                                                                   short kind) {
  ZelMathMarshExternWuFunction* kernel =
      new (std::nothrow) ZelMathMarshExternWuFunction(firstParameter, radius, k, kind);
  if (kernel == nullptr) return nullptr;
  if (!kernel->BuildPolynomialTable() || !kernel->BuildDerivativeTables()) {
    delete kernel;
    return nullptr;
  }
  return kernel;
}

ZelMathMarshExternWuFunction* ZelMathMarshExternWuFunction::DownCast(
    ZelMathMarshExternFunction* kernel) {
  if (kernel == nullptr || !kernel->IsAKindOf(kWuName)) return nullptr;
  return dynamic_cast<ZelMathMarshExternWuFunction*>(kernel);
}

// False only when memory runs out; an unsupported case is reported and leaves no table.
bool ZelMathMarshExternWuFunction::BuildPolynomialTable() {
  return _Kind == KindWendland ? SetWendlandTable() : SetWuTable();
}

bool ZelMathMarshExternWuFunction::SetWuTable() {
  for (const WuTableEntry& entry : kWuTables) {
    if (entry.L != _FirstParameter || entry.K != _Smoothness) continue;
    _Coefficients.reset(new (std::nothrow) double[entry.Degree + 1]);
    if (!_Coefficients) return false;
    std::copy(entry.Coefficients, entry.Coefficients + entry.Degree + 1, _Coefficients.get());
    _Exponent = entry.Exponent;
    _Degree = entry.Degree;
    return true;
  }
  ZelMathErrorMessg("case not implemented with k>2", ZelMathMarsh_NotImplemented, kFile, __LINE__);
  return true;
}

// Wendland's psi_(d,k) for k <= 2, normalised to P(0) = 1: e = floor(d/2) + 2k + 1 and
// P = 1, 1 + e t, 1 + e t + (e^2 - 1)/3 t^2.
bool ZelMathMarshExternWuFunction::SetWendlandTable() {
  if (_Smoothness < 0 || _Smoothness > 2) {
    ZelMathErrorMessg("case not implemented with k>2", ZelMathMarsh_NotImplemented, kFile,
                      __LINE__);
    return true;
  }
  const int e = _FirstParameter / 2 + 2 * _Smoothness + 1;
  _Coefficients.reset(new (std::nothrow) double[_Smoothness + 1]);
  if (!_Coefficients) return false;
  _Coefficients[0] = 1.0;
  if (_Smoothness >= 1) _Coefficients[1] = e;
  if (_Smoothness == 2) _Coefficients[2] = e * (e - 1) / 2.0 - (e - 2) * (e - 1) / 6.0;
  _Exponent = static_cast<short>(e);
  _Degree = _Smoothness;
  return true;
}

void ZelMathMarshExternWuFunction::UpdateInversePowers() {
  _InvRadius = _Radius > 0.0 ? 1.0 / _Radius : 1.0;
  _InvRadiusPowers[0] = 1.0;
  for (int i = 1; i <= kMaxDerivative; ++i)
    _InvRadiusPowers[i] = _InvRadiusPowers[i - 1] * _InvRadius;
}

void ZelMathMarshExternWuFunction::SetCodeLevel(short level) {
  _CodeLevel = level;
}

int ZelMathMarshExternWuFunction::AddRef() {
  return _RefCount.Increment();
}

int ZelMathMarshExternWuFunction::Release() {
  const int count = _RefCount.Decrement();
  if (count <= 0) {
    delete this;
    return 0;
  }
  return count;
}

ZelMathMarshExternFunction* ZelMathMarshExternWuFunction::Clone() const {
  ZelMathMarshExternWuFunction* copy = Create(_FirstParameter, _BaseRadius, _Smoothness, _Kind);
  if (copy == nullptr) return nullptr;
  copy->SetCodeLevel(_CodeLevel);
  if (_MultiQuadC > 0.0) copy->SetMultiQuadC(_MultiQuadC);
  return copy;
}

bool ZelMathMarshExternWuFunction::IsAKindOf(const char* name) const {
  return name != nullptr && std::strcmp(name, kWuName) == 0;
}

int ZelMathMarshExternWuFunction::SetCompactRadius(double radius) {
  _BaseRadius = radius;
  _Radius = radius;
  _MultiQuadC = 0.0;
  // Without widening the amplitude is 1, as in a new kernel of this radius.
  _Amplitude = 1.0;
  UpdateInversePowers();
  return 0;
}

int ZelMathMarshExternWuFunction::SetMultiQuadC(double c) {
  if (_MultiQuadC == 0.0) {
    const double t0 = 0.2 * _BaseRadius;
    _Zeta = t0 > 0.0 ? std::log(Evaluate(t0, 0)) / t0 : 0.0;
  }
  _MultiQuadC = c;
  // Negated tests so that a NaN (log of a non-positive value) counts as wrong.
  if (!(_Zeta > 0.0) || !(_BaseRadius > 0.0) || !(c / _BaseRadius > 0.0)) {
    ZelMathErrorMessg("Wrong parameters", ZelMathMarsh_Failure, kFile, __LINE__);
    return 0;
  }
  _Radius = std::sqrt(_BaseRadius * _BaseRadius + c * c);
  const double ratio = _BaseRadius / _Radius;
  _Amplitude = ratio * ratio * ratio;
  UpdateInversePowers();
  return 0;
}

// Tables 1 to min(deg, 4) of P^(j): entry i of table j = (i + 1) * entry i + 1 of table j - 1;
// deg - j + 1 entries. False when memory runs out; nothing to build without a polynomial table.
bool ZelMathMarshExternWuFunction::BuildDerivativeTables() {
  const double* previous = _Coefficients.get();
  if (previous == nullptr) return true;
  for (int j = 1; j <= kMaxDerivative && j <= _Degree; ++j) {
    const int size = _Degree - j + 1;
    std::unique_ptr<double[]>& table = _DerivativeTables[j - 1];
    table.reset(new (std::nothrow) double[size]);
    if (!table) return false;
    for (int i = 0; i < size; ++i) table[i] = (i + 1) * previous[i + 1];
    previous = table.get();
  }
  return true;
}

// Table j of P^(j) (table 0 is P itself); null beyond the degree.
const double* ZelMathMarshExternWuFunction::DerivativeTable(int j) const {
  if (j <= 0) return _Coefficients.get();
  if (j > kMaxDerivative || j > _Degree) return nullptr;
  return _DerivativeTables[j - 1].get();
}

// P, P', ... up to min(k, deg) into p[0..4]; higher derivatives are 0. At code level 0 the
// derivative tables are summed only up to degree deg - min(k, deg), the evaluation that stored
// kernels of that level were fitted with.
bool ZelMathMarshExternWuFunction::EvaluatePolynomial(double t, int k, double* p) const {
  const int highest = std::min<int>(k, _Degree);
  for (int j = 0; j <= kMaxDerivative; ++j) p[j] = 0.0;
  p[0] = Horner(_Coefficients.get(), _Degree, t);
  for (int j = 1; j <= highest; ++j) {
    const double* table = DerivativeTable(j);
    if (table == nullptr) {
      ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
      return false;
    }
    const int degree = _CodeLevel == 0 ? _Degree - highest : _Degree - j;
    p[j] = Horner(table, degree, t);
  }
  return true;
}

// A = (1 - t)^e and A^(j) = (e - j + 1) A^(j-1) * (-1 / (1 - t)) for t < 1, into a[0..4]; 0
// beyond.
bool ZelMathMarshExternWuFunction::EvaluatePowerFactor(double t, int k, double* a) const {
  for (int j = 0; j <= kMaxDerivative; ++j) a[j] = 0.0;
  if (t >= 1.0) return true;
  if (_Exponent < 4 || _Exponent > 11) {
    ZelMathErrorMessg("Case NOT Implemented !!", ZelMathMarsh_Failure, kFile, __LINE__);
    return false;
  }
  const double u = 1.0 - t;
  double power = u;
  for (int i = 1; i < _Exponent; ++i) power *= u;
  a[0] = power;
  const double factor = -1.0 / u;
  const int highest = std::min(k, kMaxDerivative);
  for (int j = 1; j <= highest; ++j) a[j] = (_Exponent - j + 1) * a[j - 1] * factor;
  return true;
}

double ZelMathMarshExternWuFunction::CombineLeibniz(int k, const double* A, const double* P) {
  switch (k) {
    case 0:
      return A[0] * P[0];
    case 1:
      return A[0] * P[1] + A[1] * P[0];
    case 2:
      return A[0] * P[2] + A[2] * P[0] + 2.0 * A[1] * P[1];
    case 3:
      return A[0] * P[3] + A[3] * P[0] + 3.0 * (A[1] * P[2] + A[2] * P[1]);
    case 4:
      return A[0] * P[4] + A[4] * P[0] + 6.0 * A[2] * P[2] + 4.0 * (A[1] * P[3] + A[3] * P[1]);
    default:
      return 0.0;
  }
}

double ZelMathMarshExternWuFunction::Evaluate(const double& rho, int k) {
  if (k < 0 || k > kMaxDerivative) {
    ZelMathErrorMessg("Ordre de derivation incorrecte", ZelMathMarsh_BadArgument, kFile, __LINE__);
    return 0.0;
  }
  if (!_Coefficients) {
    ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
    return 0.0;
  }
  const double t = _Radius > 0.0 ? rho / _Radius : rho;
  double p[kMaxDerivative + 1];
  double a[kMaxDerivative + 1];
  if (!EvaluatePolynomial(t, k, p)) return 0.0;
  if (!EvaluatePowerFactor(t, k, a)) return 0.0;
  return CombineLeibniz(k, a, p) * _InvRadiusPowers[k] * _Amplitude;
}

bool ZelMathMarshExternWuFunction::IsStreamable(int version, bool& flag) const {
  (void)version;
  (void)flag;
  return true;
}

// Level 1 adds R0 and c, from which the reader rebuilds the widening; streams for older
// releases (version below 1686, flag not set) get level 0, which keeps the radius in use only.
int ZelMathMarshExternWuFunction::Stream(ZelMathStream& stream) const {
  const short level = (stream.GetFlag() || stream.GetVersion() >= kBaseRadiusVersion) ? 1 : 0;
  stream.WriteString(kWuName, "");
  stream.WriteShort(level, "");
  stream.WriteDouble(_Radius, "");
  stream.WriteShort(_FirstParameter, "");
  stream.WriteShort(_Smoothness, "");
  stream.WriteShort(_Kind, "");
  stream.WriteShort(_CodeLevel, "");
  if (level == 1) {
    stream.WriteDouble(_BaseRadius, "");
    stream.WriteDouble(_MultiQuadC, "");
  }
  if (stream.IsFailed()) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
  return ZelMathMarsh_OK;
}

ZelMathMarshExternFunction* CreateZelMathMarshWuFunction(short l, double radius, short k) {
  return ZelMathMarshExternWuFunction::Create(l, radius, k, ZelMathMarshExternWuFunction::KindWu);
}

ZelMathMarshExternFunction* CreateZelMathMarshWedlandFunction(short d, double radius, short k) {
  return ZelMathMarshExternWuFunction::Create(d, radius, k,
                                              ZelMathMarshExternWuFunction::KindWendland);
}

// ---- Record reader ----------------------------------------------------------------------------

namespace {

// The reader's reports name the kernel interface as their source, as they always have.
const char* const kReaderFile = "MathMarsh.m\\src\\ZelMathMarshExternFunction";
// Highest level of the Wu / Wendland record this release reads.
const short kWuMaxLevel = 1;

// Takes and drops one reference: destroys a kernel nobody holds.
void Discard(ZelMathMarshExternFunction* kernel) {
  kernel->AddRef();
  kernel->Release();
}

// A radius a kernel can be built with: a finite number, not negative (0 is the kernel's own
// degenerate case, where t = rho).
bool IsRadius(double radius) {
  return std::isfinite(radius) && radius >= 0.0;
}

}  // namespace

// The kernel is built as the creation functions build it, from R0 at level 1 (R at level 0),
// then takes the stored code level and the widening by c when c > 0, which recomputes R and the
// amplitude.
ZelMathMarshExternFunction* ZelMathMarshExternWuFunction::ReadRecord(ZelMathStream& stream) {
  const short level = stream.ReadShort("");
  if (stream.IsFailed()) {
    ZelMathErrorPtrNULL(kReaderFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  if (level < 0 || level > kWuMaxLevel) {
    ZelMathErrorMessg("Wrong Unstream Level", ZelMathMarsh_InternalFailure, kReaderFile, __LINE__);
    return nullptr;
  }
  double radius = stream.ReadDouble("");
  const short firstParameter = stream.ReadShort("");
  const short k = stream.ReadShort("");
  const short kind = stream.ReadShort("");
  const short codeLevel = stream.ReadShort("");
  double c = 0.0;
  if (level == 1) {
    radius = stream.ReadDouble("");
    c = stream.ReadDouble("");
  }
  const bool knownKind = kind == ZelMathMarshExternWuFunction::KindWu ||
                         kind == ZelMathMarshExternWuFunction::KindWendland;
  if (stream.IsFailed() || !IsRadius(radius) || !std::isfinite(c) || !knownKind) {
    ZelMathErrorPtrNULL(kReaderFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  ZelMathMarshExternWuFunction* kernel =
      ZelMathMarshExternWuFunction::Create(firstParameter, radius, k, kind);
  if (kernel == nullptr) {
    ZelMathErrorPtrNULL(kReaderFile, __LINE__, ZelMathMarsh_InternalFailure);
    return nullptr;
  }
  kernel->SetCodeLevel(codeLevel);
  if (c > 0.0) kernel->SetMultiQuadC(c);
  // sqrt(R0^2 + c^2) overflows for huge stored values.
  if (!std::isfinite(kernel->GetRadius())) {
    Discard(kernel);
    ZelMathErrorPtrNULL(kReaderFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  return kernel;
}
