// The multi-resolution function: a sum of Marsh functions, its stream record and its reader.
#include "ZelMathMarshFunctionMultiResImp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelMathStream.h"
#include "ZelMathWholeRecord.h"
#include "ZelNuvOutput.h"
#include "ZelSystem.h"

static const char* const kFile = "ZelMathMarshFunctionMultiResImp";

namespace {

const char* const kTag = "ZelMathMarshFunctionMultiResImp";
const char* const kSolvingName = "ZelMathMarshSolvingFunction";
const char* const kForceFastEvalVariable = "ZelImplicit_ForceFastEval";
// The environment's tolerance is divided by this before it reaches the parts.
const double kForcedToleranceDivisor = 3.01;
// Derivatives asked of a part in one call: the most a radial-basis function answers.
const int kPartChunk = ZelMathMarshFunctionImp::kMaxDerivatives;

// Multi-resolution records being read on this thread, one inside the other.
thread_local int gNesting = 0;

struct NestingScope {
  NestingScope() { ++gNesting; }
  ~NestingScope() { --gNesting; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;
};

// The tag as read, with its stored length: a longer tag that only begins with the name and a
// NUL byte is another tag.
bool IsTag(const char* text, long long length, const char* name) {
  return text && length == static_cast<long long>(std::strlen(name)) &&
         std::strcmp(text, name) == 0;
}

// The part as a solving function when it answers to that name, else null.
ZelMathMarshSolvingFunction* AsSolving(ZelMathMarshFunction* part) {
  if (!part || !part->IsAKindOf(kSolvingName)) return nullptr;
  return dynamic_cast<ZelMathMarshSolvingFunction*>(part);
}

// The tolerance ZelImplicit_ForceFastEval asks for, or 0 when it is unset or holds no positive
// number (atof gives 0 for text that is not a number).
double ForcedFastTolerance() {
  const char* text = ZelGetEnv(kForceFastEvalVariable);
  if (!text) return 0.0;
  const double tolerance = std::atof(text) / kForcedToleranceDivisor;
  return (tolerance > 0.0 && std::isfinite(tolerance)) ? tolerance : 0.0;
}

void Trace(const char* line) {
  ZelNuvOutput::GetOut() << std::string(line) + "\n";
}

// The sum over the non-null parts of evaluate(part, out): the first part writes the sum's start
// straight into the output (the sum starts from zero), the later ones into a term that is added.
// Returns the first code that is not 0.
template <typename Evaluate>
int SumOverParts(const ZelListPtrZelMathMarshFunction& parts, ZelMathVector& value,
                 Evaluate evaluate) {
  ZelMathVector sum(0.0, 0.0, 0.0);
  bool first = true;
  int result = 0;
  for (int i = 1; i <= parts.GetSize(); ++i) {
    const ZelMathMarshFunction* part = parts[i];
    if (!part) continue;
    ZelMathVector term(0.0, 0.0, 0.0);
    const int rc = evaluate(*part, first ? sum : term);
    if (rc != 0 && result == 0) result = rc;
    if (!first) sum += term;
    first = false;
  }
  value = sum;
  return result;
}

}  // namespace

// ---- Construction and lifetime ----------------------------------------------------------------

ZelMathMarshFunctionMultiResImp::ZelMathMarshFunctionMultiResImp(ZelMathMarshFunction** functions,
                                                                 int count) {
  if (!functions) return;
  for (int i = 0; i < count; ++i) _Parts.Append(functions[i]);
}

ZelMathMarshFunctionMultiResImp::ZelMathMarshFunctionMultiResImp(ZelMathStream& stream) {
  _ReadFailed = ReadRecord(stream) != 0;
}

ZelMathMarshFunctionMultiResImp::ZelMathMarshFunctionMultiResImp(
    const ZelMathMarshFunctionMultiResImp& other)
    : ZelRefCounted(other) {
  SetRefCount(other.GetRefCount());
  ShareParts(other._Parts);
}

ZelMathMarshFunctionMultiResImp& ZelMathMarshFunctionMultiResImp::operator=(
    const ZelMathMarshFunctionMultiResImp& other) {
  if (this == &other) return *this;
  // The other's parts first: a part held by both must not reach 0 in between.
  ZelListPtrZelMathMarshFunction previous(_Parts);
  _Parts.RemoveAll(1);
  ShareParts(other._Parts);
  for (int i = 1; i <= previous.GetSize(); ++i)
    if (previous[i]) previous[i]->Release();
  SetRefCount(other.GetRefCount());
  return *this;
}

ZelMathMarshFunctionMultiResImp::~ZelMathMarshFunctionMultiResImp() {
  ReleaseParts();
}

void ZelMathMarshFunctionMultiResImp::AddHolder(ZelMathMarshFunction* part) {
  // Count 0: the part has one holder without a counted reference, whose Release destroys it;
  // the new holder takes two so that the count then equals the number of holders.
  if (part && part->AddRef() == 1) part->AddRef();
}

void ZelMathMarshFunctionMultiResImp::ReleaseParts() {
  for (int i = 1; i <= _Parts.GetSize(); ++i)
    if (_Parts[i]) _Parts[i]->Release();
  _Parts.RemoveAll(1);
}

void ZelMathMarshFunctionMultiResImp::ShareParts(const ZelListPtrZelMathMarshFunction& parts) {
  for (int i = 1; i <= parts.GetSize(); ++i) {
    AddHolder(parts[i]);
    _Parts.Append(parts[i]);
  }
}

int ZelMathMarshFunctionMultiResImp::Clone(ZelMathMarshFunctionMultiResImp*& out,
                                           bool /*deep*/) const {
  auto* copy = new (std::nothrow) ZelMathMarshFunctionMultiResImp(nullptr, 0);
  if (!copy) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  copy->CopyAndCloneExt(*this);
  out = copy;
  return 0;
}

void ZelMathMarshFunctionMultiResImp::CopyAndCloneExt(
    const ZelMathMarshFunctionMultiResImp& source) {
  if (&source != this) {
    ZelListPtrZelMathMarshFunction previous(_Parts);
    _Parts.RemoveAll(1);
    ShareParts(source._Parts);
    for (int i = 1; i <= previous.GetSize(); ++i)
      if (previous[i]) previous[i]->Release();
  }
  SetRefCount(1);
}

int ZelMathMarshFunctionMultiResImp::SetFastEvalMode(double tolerance) {
  int result = 0;
  for (int i = 1; i <= _Parts.GetSize(); ++i) {
    ZelMathMarshSolvingFunction* part = AsSolving(_Parts[i]);
    if (!part || !part->IsFastModeAvailable()) continue;
    double current = 0.0;
    if (part->GetFastEvalMode(current) && current >= tolerance) continue;
    const int rc = part->SetFastEvalMode(true, tolerance, nullptr);
    if (rc != 0 && result == 0) result = rc;
  }
  return result;
}

// ---- The function interface -------------------------------------------------------------------

bool ZelMathMarshFunctionMultiResImp::IsAKindOf(const char* name) const {
  if (!name) return false;
  return std::strcmp(name, "ZelMathMarshFunctionMultiResImp") == 0 ||
         std::strcmp(name, "ZelMarshFunction") == 0;
}

void ZelMathMarshFunctionMultiResImp::Init() {
  Trace("Pas fonction Init()");
}

int ZelMathMarshFunctionMultiResImp::Clone(ZelMathMarshFunction*& /*out*/, bool /*deep*/) const {
  Trace("Pas fonction Clone()");
  return 0;
}

int ZelMathMarshFunctionMultiResImp::Evaluate(const ZelMathVector& x, ZelMathVector& value) const {
  return SumOverParts(_Parts, value, [&x](const ZelMathMarshFunction& part, ZelMathVector& out) {
    return part.Evaluate(x, out);
  });
}

int ZelMathMarshFunctionMultiResImp::EvaluateDerivative(const ZelMathVector& x, int dx, int dy,
                                                        int dz, ZelMathVector& value) const {
  return SumOverParts(_Parts, value, [&](const ZelMathMarshFunction& part, ZelMathVector& out) {
    return part.EvaluateDerivative(x, dx, dy, dz, out);
  });
}

int ZelMathMarshFunctionMultiResImp::EvaluateDerivatives(const ZelMathVector& x, int count,
                                                         const int* dx, const int* dy,
                                                         const int* dz,
                                                         ZelMathVector* values) const {
  // At most _NbMaxDerivative derivatives per call.
  if (count > _NbMaxDerivative)
    return ZelMathErrorMessg("Not Implemented", ZelMathMarsh_NotImplemented, kFile, __LINE__);
  if (count <= 0) return 0;
  if (!dx || !dy || !dz || !values) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  // Each part in chunks it accepts: the first part straight into the values (the sum
  // starts from zero), the later ones into scratch of this call that is added. Without any
  // part the values are zero.
  int result = 0;
  bool firstPart = true;
  ZelMathVector scratch[kPartChunk];
  const int nbParts = _Parts.GetSize();
  for (int i = 1; i <= nbParts; ++i) {
    const ZelMathMarshFunction* part = _Parts[i];
    if (!part) continue;
    for (int first = 0; first < count; first += kPartChunk) {
      const int n = std::min(kPartChunk, count - first);
      ZelMathVector* out = firstPart ? values + first : scratch;
      const int rc = part->EvaluateDerivatives(x, n, dx + first, dy + first, dz + first, out);
      if (rc != 0 && result == 0) result = rc;
      if (!firstPart)
        for (int k = 0; k < n; ++k) values[first + k] += scratch[k];
    }
    firstPart = false;
  }
  if (firstPart)
    for (int k = 0; k < count; ++k) values[k] = ZelMathVector(0.0, 0.0, 0.0);
  return result;
}

void ZelMathMarshFunctionMultiResImp::GetCenter(ZelMathVector& /*centre*/) const {
  Trace("Pas fonction GetCenter()");
}

void ZelMathMarshFunctionMultiResImp::SetPolynomialPartOnly(bool polynomialOnly) {
  for (int i = 1; i <= _Parts.GetSize(); ++i)
    if (_Parts[i]) _Parts[i]->SetPolynomialPartOnly(polynomialOnly);
}

int ZelMathMarshFunctionMultiResImp::GetNumberOfSources() const {
  const int n = _Parts.GetSize();
  if (n < 1 || !_Parts[n]) return ZelMathErrorMessg(" NotImplemented", -777, kFile, __LINE__);
  return _Parts[n]->GetNumberOfSources();
}

ZelMathPoint* ZelMathMarshFunctionMultiResImp::GetPointSources() const {
  const int n = _Parts.GetSize();
  if (n < 1) return nullptr;
  const ZelMathMarshSolvingFunction* last = AsSolving(_Parts[n]);
  return last ? last->GetPoints() : nullptr;
}

void ZelMathMarshFunctionMultiResImp::SetHasCache(bool hasCache) {
  for (int i = 1; i <= _Parts.GetSize(); ++i)
    if (_Parts[i]) _Parts[i]->SetHasCache(hasCache);
}

bool ZelMathMarshFunctionMultiResImp::HasCache() const {
  for (int i = 1; i <= _Parts.GetSize(); ++i)
    if (_Parts[i] && _Parts[i]->HasCache()) return true;
  return false;
}

int ZelMathMarshFunctionMultiResImp::EvalMesh(int, const ZelMathVector*, ZelMathVector*) const {
  return ZelMathErrorMessg(" NotImplemented", ZelMathMarsh_MeshNotImplemented, kFile, __LINE__);
}

ZelMathMarshFunction* ZelMathMarshFunctionMultiResImp::CreateLinearCombinationWith(
    int, ZelMathMarshFunction**, double*) const {
  Trace("Pas fonction CreateLinearCombinationWith()");
  return nullptr;
}

bool ZelMathMarshFunctionMultiResImp::IsIsotrope() const {
  for (int i = 1; i <= _Parts.GetSize(); ++i)
    if (_Parts[i] && !_Parts[i]->IsIsotrope()) return false;
  return true;
}

// ---- Stream record ----------------------------------------------------------------------------

bool ZelMathMarshFunctionMultiResImp::IsStreamable(int version, bool& flag) const {
  flag = true;
  bool local = true;
  for (int i = 1; i <= _Parts.GetSize(); ++i) {
    const ZelMathMarshFunction* part = _Parts[i];
    if (!part) return false;
    const bool streamable = part->IsStreamable(version, local);
    if (!local) flag = false;
    if (!streamable) return false;
  }
  return true;
}

int ZelMathMarshFunctionMultiResImp::Stream(ZelMathStream& stream) const {
  bool flag = stream.GetFlag();
  if (!IsStreamable(stream.GetVersion(), flag) ||
      _Parts.GetSize() > std::numeric_limits<short>::max())
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // Composed apart and copied once every part was written.
  return ZelMathWriteWholeRecord(stream, kFile, __LINE__, 666,
                                 [this](ZelMathStream& record) { return WriteRecord(record); });
}

int ZelMathMarshFunctionMultiResImp::WriteRecord(ZelMathStream& stream) const {
  stream.WriteString(kTag, "");
  stream.WriteShort(static_cast<short>(0), "");
  stream.WriteShort(static_cast<short>(_Parts.GetSize()), "");
  for (int i = 1; i <= _Parts.GetSize(); ++i) {
    const int rc = _Parts[i]->Stream(stream);
    if (rc != 0) return rc;
  }
  return 0;
}

int ZelMathMarshFunctionMultiResImp::ReadRecord(ZelMathStream& stream) {
  NestingScope nesting;
  // The fast tolerance the environment forces on the parts read, if any.
  const double fastTolerance = ForcedFastTolerance();
  // A stream of a later release may hold parts this one cannot read.
  if (!ZelMathMarshFunctionImp::CheckStreamVersion(stream.GetVersion())) return 1;
  const long long start = stream.GetCurrentPosition();
  std::unique_ptr<char[]> tag(stream.ReadString(""));
  const long long tagLength = stream.GetCurrentPosition() - start - 4;
  if (!tag) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  if (!IsTag(tag.get(), tagLength, kTag))
    return ZelMathErrorMessg("bad header", 1, kFile, __LINE__);
  // Record level.
  const short level = stream.ReadShort("");
  if (stream.IsFailed()) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  if (level != 0) return ZelMathErrorMessg("bad Level", 1, kFile, __LINE__);
  // Number of parts, then the parts.
  const short count = stream.ReadShort("");
  if (stream.IsFailed()) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  if (gNesting > kMaxNesting)
    return ZelMathErrorMessg(" Bad  number of element", 1, kFile, __LINE__);
  for (int i = 1; i <= count; ++i) {
    // A part that cannot be read leaves the stream somewhere inside its record: what follows
    // cannot be found, so the reading stops there.
    ZelMathMarshFunction* part = CreateZelMathMarshFunction(stream);
    if (!part) break;
    _Parts.Append(part);
    ZelMathMarshSolvingFunction* solving = AsSolving(part);
    if (fastTolerance > 0.0 && solving && solving->IsFastModeAvailable())
      solving->SetFastEvalMode(true, fastTolerance, nullptr);
  }
  // Every announced part must have been read.
  if (_Parts.GetSize() != count || stream.IsFailed())
    return ZelMathErrorMessg(" Bad  number of element", 1, kFile, __LINE__);
  return 0;
}
