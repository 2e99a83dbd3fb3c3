// Base of the partition-of-unity sub-spaces: the local function, the shared parts of the
// stream records, the border points of a box and the sub-space factory.
#include "ZelPUMSubSpace.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelPUMDomainComplement.h"
#include "ZelPUMDomainComplementBB.h"
#include "ZelMathWholeRecord.h"
#include "ZelPUMStreamUtilities.h"
#include "ZelPUMSubBoundingBox.h"
#include "ZelPUMSubBox.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMSubSpace";

namespace {

const char* const kSolvingName = "ZelMathMarshSolvingFunction";
// Grid points per in-face axis are capped: a damaged or degenerate box (an extent of 0 beside
// a finite one) would otherwise ask for an unbounded grid.
const double kMaxGridPoints = 4096.0;

// Destroys a new function nobody else holds: one Release does it for every kind, those that
// start at count 0 and the multi-resolution function, which starts at 1.
void Discard(ZelMathMarshFunction* f) { f->Release(); }

// The function as a solving function when it answers to that name, else null.
ZelMathMarshSolvingFunction* AsSolving(ZelMathMarshFunction* f) {
  if (!f || !f->IsAKindOf(kSolvingName)) return nullptr;
  return dynamic_cast<ZelMathMarshSolvingFunction*>(f);
}

int GridCount(double value) {
  if (!(value >= 2.0)) return 2;  // NaN too
  return static_cast<int>(std::ceil(std::min(value, kMaxGridPoints)));
}

// A sub-space of class T read by its stream constructor; a refused record is deleted.
template <class T>
ZelPUMSubSpace* ReadSubSpace(ZelMathStream& stream, long long start) {
  return ZelMathReadWithStreamConstructor<T>(stream, start, kFile, __LINE__,
                                             [](T* subSpace) { delete subSpace; });
}

}  // namespace

// ---- Lifetime and the local function ----------------------------------------------------------

ZelPUMSubSpace::ZelPUMSubSpace(const ZelPUMSubSpace& other) : _Id(other._Id) {
  if (other._Function) SetSolvingFunction(other._Function);
}

ZelPUMSubSpace::~ZelPUMSubSpace() {
  if (_Function) _Function->Release();
}

void ZelPUMSubSpace::SetSolvingFunction(const ZelMathMarshSolvingFunction* f) {
  if (_Function) _Function->Release();
  _Function = nullptr;
  if (!f) return;
  ZelMathMarshFunction* copy = nullptr;
  f->Clone(copy, false);
  ZelMathMarshSolvingFunction* solving = AsSolving(copy);
  if (!solving) {
    if (copy) Discard(copy);
    ZelMathErrorMessg("Impossible to set solving function", 1, kFile, __LINE__);
    return;
  }
  _Function = solving;
  _Function->AddRef();
}

ZelMathVector ZelPUMSubSpace::EvaluateFunction(const ZelMathVector& p) const {
  ZelMathVector value(0.0, 0.0, 0.0);
  if (_Function) _Function->Evaluate(p, value);
  return value;
}

ZelMathVector ZelPUMSubSpace::EvaluateFunctionDerivative(const ZelMathVector& p, int ix, int iy,
                                                         int iz) const {
  ZelMathVector value(0.0, 0.0, 0.0);
  if (_Function) _Function->EvaluateDerivative(p, ix, iy, iz, value);
  return value;
}

int ZelPUMSubSpace::EvaluateFunctionDerivatives(const ZelMathVector& p, int n, const int* ix,
                                                const int* iy, const int* iz,
                                                ZelMathVector* values) const {
  if (_Function) return _Function->EvaluateDerivatives(p, n, ix, iy, iz, values);
  for (int i = 0; i < n; ++i) values[i] = ZelMathVector(0.0, 0.0, 0.0);
  return 0;
}

void ZelPUMSubSpace::SetHasCache(bool hasCache) {
  if (_Function) _Function->SetHasCache(hasCache);
}

bool ZelPUMSubSpace::hasCache() const {
  return _Function && _Function->HasCache();
}

void ZelPUMSubSpace::SetPolynomialPartOnly(bool polynomialOnly) {
  if (!_Function) {
    ZelMathErrorMessg("Don't have rbf of subspace yet", 1, kFile, __LINE__);
    return;
  }
  _Function->SetPolynomialPartOnly(polynomialOnly);
}

std::vector<double> ZelPUMSubSpace::WeightDerivatives(const ZelMathVector& p, int n,
                                                      const int* ix, const int* iy,
                                                      const int* iz) const {
  std::vector<double> values;
  if (n <= 0) return values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(WeightDerivative(p, ix[i], iy[i], iz[i]));
  return values;
}

bool ZelPUMSubSpace::isStreamable() const {
  return false;
}

int ZelPUMSubSpace::Stream(ZelMathStream&) const {
  return ZelMathErrorMessg("Not Implemented!!", 1, kFile, __LINE__);
}

// ---- Stream records ---------------------------------------------------------------------------

int ZelPUMSubSpace::StreamRecord(ZelMathStream& stream, const char* tag, const char* file,
                                 const std::function<void(ZelMathStream&)>& fields) const {
  return ZelMathWriteWholeRecord(stream, file, __LINE__, 1, [&](ZelMathStream& record) {
    record.WriteString(tag, "");
    record.WriteLong(_Id, "");
    record.WriteBoolean(_Function != nullptr, "");
    if (_Function) {
      const int rc = _Function->Stream(record);
      if (rc != 0)
        return ZelMathErrorMessg("the local function cannot be written", rc, file, __LINE__);
    }
    fields(record);
    return 0;
  });
}

bool ZelPUMSubSpace::ReadHead(ZelMathStream& stream, const char* tag, const char* file,
                              MissingFunction missing) {
  if (!ZelPUMStream::ReadHeader(stream, tag, file, __LINE__)) return false;
  const int id = stream.ReadLong("");
  const bool present = stream.ReadBoolean("");
  if (stream.IsFailed()) {
    ZelMathErrorMessg("truncated record", 1, file, __LINE__);
    return false;
  }
  _Id = id;
  ZelMathMarshSolvingFunction* function = nullptr;
  if (present) {
    ZelMathMarshFunction* made = CreateZelMathMarshFunction(stream);
    function = AsSolving(made);
    if (made && !function) Discard(made);
    if (stream.IsFailed()) {
      if (function) Discard(function);
      ZelMathErrorMessg("truncated record", 1, file, __LINE__);
      return false;
    }
    // A function record that could not be read leaves the stream somewhere inside it: the
    // fields that follow cannot be found.
    if (!made) {
      ZelMathErrorMessg("damaged record", 1, file, __LINE__);
      return false;
    }
  }
  if (function) {
    _Function = function;
    _Function->AddRef();
  } else if (missing == MissingFunction::Trace) {
    ZelNuvOutput::GetOut() << "Unexpected"
                           << "\n";
  } else if (missing == MissingFunction::Report) {
    ZelMathErrorMessg("Rbf is not a solving function", 1, file, __LINE__);
  }
  return true;
}

void ZelPUMSubSpace::FailRead(const char* why, const char* file, int line) {
  if (why) ZelMathErrorMessg(why, 1, file, line);
  if (_Function) _Function->Release();
  _Function = nullptr;
  _Id = 0;
  _ReadFailed = true;
}

ZelPUMSubSpace* ZelPUMSubSpace::CreateSubSpace(ZelMathStream& stream) {
  // Read the record's tag.
  const long long start = stream.GetCurrentPosition();
  const ZelPUMStream::Tag tag = ZelPUMStream::ReadTag(stream);
  if (!tag.Text) {
    ZelMathErrorMessg("no header", 1, kFile, __LINE__);
    return nullptr;
  }
  // Dispatch on the tag.
  if (tag.Is("ZelPUMDomainComplementBB"))
    return ReadSubSpace<ZelPUMDomainComplementBB>(stream, start);
  if (tag.Is("ZelPUMSubBoundingBox")) return ReadSubSpace<ZelPUMSubBoundingBox>(stream, start);
  if (tag.Is("ZelPUMSubBox")) return ReadSubSpace<ZelPUMSubBox>(stream, start);
  if (tag.Is("ZelPUMDomainComplement"))
    return ReadSubSpace<ZelPUMDomainComplement>(stream, start);
  ZelMathErrorMessg("bad header", 1, kFile, __LINE__);
  return nullptr;
}

// ---- Border points and display colours ---------------------------------------------------------

std::vector<ZelMathPoint> ZelPUMSubSpace::BoxBorderPoints(
    const ZelMathBox& box, const ZelPUMSubSpace* complement, int n, double h, double d,
    const std::function<ZelMathPoint(const ZelMathPoint&)>& toWorld,
    const std::function<bool(const ZelMathPoint&)>& contains) {
  std::vector<ZelMathPoint> points;
  if (!complement || box.IsEmpty()) return points;
  // At least 8 points along each edge.
  n = std::max(n, 8);
  const ZelMathPoint& low = box.GetLow();
  const ZelMathPoint& high = box.GetHigh();
  // Faces x-low, x-high, y-low, y-high, z-low, z-high.
  for (int face = 0; face < 6; ++face) {
    const int normal = face / 2;
    const bool upper = (face % 2) == 1;
    const int a = normal == 0 ? 1 : 0;
    const int b = normal == 2 ? 1 : 2;
    const double planeCoord = upper ? high[normal] : low[normal];
    auto facePoint = [&](double ca, double cb) {
      ZelMathPoint q;
      q[normal] = planeCoord;
      q[a] = ca;
      q[b] = cb;
      return q;
    };
    // The whole face lies in the complement's region.
    const ZelMathPoint probes[5] = {
        facePoint(low[a], low[b]), facePoint(high[a], low[b]), facePoint(low[a], high[b]),
        facePoint(high[a], high[b]),
        facePoint(0.5 * (low[a] + high[a]), 0.5 * (low[b] + high[b]))};
    bool used = true;
    for (const ZelMathPoint& q : probes) used = used && complement->IsContaining(toWorld(q));
    if (!used) continue;
    // Grid counts along the two directions of the face.
    const double ea = high[a] - low[a];
    const double eb = high[b] - low[b];
    int na = GridCount(ea / h);
    int nb = GridCount(eb / h);
    if (n < 2.0 * na * nb) {
      na = GridCount(std::sqrt(ea / eb * n * 0.5));
      nb = GridCount(std::sqrt(eb / ea * n * 0.5));
    }
    // Points set just inside the face.
    const double inward = upper ? -0.8 * d : 0.8 * d;
    for (int i = 0; i < na; ++i) {
      for (int j = 0; j < nb; ++j) {
        const ZelMathPoint q = facePoint(low[a] + ea * i / (na - 1), low[b] + eb * j / (nb - 1));
        ZelMathPoint inner = q;
        inner[normal] += inward;
        const ZelMathPoint pq = toWorld(q);
        const ZelMathPoint pi = toWorld(inner);
        if (contains(pq) && contains(pi)) {
          points.push_back(pq);
          points.push_back(pi);
        }
      }
    }
  }
  return points;
}

void ZelPUMSubSpace::Colour(int id, int& r, int& g, int& b) {
  // C++ division truncates toward zero and % keeps the dividend's sign, as the colours expect;
  // 64-bit products keep every id in range.
  const long long v = (9LL * id) % 4096;
  r = static_cast<int>(v % 16);
  g = static_cast<int>((v / 16) % 16);
  b = static_cast<int>((v / 256) % 16);
}
