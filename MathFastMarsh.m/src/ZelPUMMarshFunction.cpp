// The partition-of-unity function: the Marsh function interface over a PUM geometry.
#include "ZelPUMMarshFunction.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "ZelIMathMarshLSCArray.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelPUMStreamUtilities.h"

// Presents a partition-of-unity geometry as an ordinary solving function. The object holds one
// counted reference to a geometry, and its evaluations, source queries and sub-function calls pass
// through to that geometry after a null check. Keep is the usual way to exchange the reference;
// the stream constructor instead takes over the one its factory returns. In the calls that name a
// sub-space or evaluate, an out-of-range exception from the geometry ends here as a reported
// error. Interface operations with no counterpart in the geometry print a line and return a fixed
// failure value.
static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMMarshFunction";
// Stream writes this text and the stream constructor hands it to ReadHeader, so both sides must go
// on sharing one constant.
static const char* const kTag = "ZelPUMMarshFunction";

namespace {

// Runs `evaluate` and turns the geometry's out-of-range exception (an id the covering gives
// without a sub-space: a damaged geometry) into a report and 666.
template <typename Evaluate>
int Guarded(Evaluate evaluate, int line) {
  // The callable runs at once, inside this call, so the lambdas below can capture the caller's
  // arguments by reference. Other exception types pass through to the caller. The line argument
  // comes from the calling method, so the report points there and not into this helper.
  try {
    return evaluate();
  } catch (const std::out_of_range& e) {
    return ZelMathErrorMessg(e.what(), 666, kFile, line);
  }
}

void Trace(const char* text) {
  ZelNuvOutput::GetOut() << text << "\n";
}

}  // namespace

// ---- Lifetime ---------------------------------------------------------------------------------

ZelPUMMarshFunction::ZelPUMMarshFunction(ZelPUMMarshGeometry* geometry) {
  // The geometry is shared, not copied: Keep adds a reference and the caller still has to release
  // its own. Null is accepted and leaves a function without geometry.
  Keep(geometry);
}

ZelPUMMarshFunction::ZelPUMMarshFunction(const ZelPUMMarshFunction& other)
    : ZelMathMarshSolvingFunction(other) {
  *this = other;
}

// Assignment makes a deep copy, so later changes to one function's geometry do not reach the
// other. The reference count is left alone because it belongs to the holders of each object.
ZelPUMMarshFunction& ZelPUMMarshFunction::operator=(const ZelPUMMarshFunction& other) {
  if (this == &other) return *this;
  ZelPUMMarshGeometry* copy = nullptr;
  // The clone is made while the old geometry is still held; Keep drops the old one only
  // afterwards.
  if (other._Geometry) other._Geometry->Clone(copy);
  Keep(copy);
  // The clone arrives with count 1, Keep raises it to 2, and this call brings it back to 1.
  // Without it the geometry would outlive its last holder.
  if (copy) copy->Release();  // the clone's own reference: this function now holds one
  return *this;
}

// Reads in the order Stream writes: the header first, then the geometry. A constructor has no
// return code, so each failure is recorded in _ReadFailed, which the creator has to check before
// using the object.
ZelPUMMarshFunction::ZelPUMMarshFunction(ZelMathStream& stream) {
  if (!ZelMathMarshFunctionImp::CheckStreamVersion(stream.GetVersion())) {
    _ReadFailed = true;
    return;
  }
  if (!ZelPUMStream::ReadHeader(stream, kTag, kFile, __LINE__)) {
    _ReadFailed = true;
    return;
  }
  // Assigned directly and not through Keep, which would add a second reference that nobody
  // releases.
  _Geometry = CreateZelPUMMarshGeometry(stream);  // count 1: the reference this function holds
  if (!_Geometry) {
    ZelMathErrorMessg("no geometry could be read", 1, kFile, __LINE__);
    _ReadFailed = true;
  }
}

ZelPUMMarshFunction::~ZelPUMMarshFunction() {
  // Gives up this function's reference only; a geometry that others still hold lives on.
  Keep(nullptr);
}

void ZelPUMMarshFunction::Keep(ZelPUMMarshGeometry* geometry) {
  // The new reference is taken before the old one is dropped. If the same geometry is passed again
  // with count 1, it goes to 2 and back to 1; the reverse order would reach 0 and delete it while
  // it is being stored.
  if (geometry) geometry->AddRef();
  ZelPUMMarshGeometry* previous = _Geometry;
  _Geometry = geometry;
  if (previous) previous->Release();
}

int ZelPUMMarshFunction::AddRef() {
  return ++_RefCount;
}

int ZelPUMMarshFunction::Release() {
  // The count is copied to a local because the member no longer exists once the object has deleted
  // itself.
  const int count = --_RefCount;
  if (count <= 0) delete this;
  return count;
}

bool ZelPUMMarshFunction::IsAKindOf(const char* name) const {
  // strcmp needs two real strings, so null is answered first. The names accepted are this class
  // and the two interface names listed with it.
  if (!name) return false;
  return std::strcmp(name, "ZelPUMMarshFunction") == 0 ||
         std::strcmp(name, "ZelMathMarshSolvingFunction") == 0 ||
         std::strcmp(name, "ZelMarshFunction") == 0;
}

void ZelPUMMarshFunction::Init() {
  Keep(nullptr);
  _RefCount = 0;
}

int ZelPUMMarshFunction::Clone(ZelMathMarshFunction*& out, bool) const {
  // Goes through the copy constructor, so the geometry is cloned too. Whatever out pointed to
  // before is overwritten without being released.
  out = new (std::nothrow) ZelPUMMarshFunction(*this);
  if (!out) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

// ---- Evaluation -------------------------------------------------------------------------------

int ZelPUMMarshFunction::NoGeometryForEvaluation(int line) {
  // Shared exit of the evaluating methods when no geometry is held: one line in the output and one
  // error report carrying the caller's line.
  Trace("No geometry for evaluation");
  return ZelMathErrorPtrNULL(kFile, line, 666);
}

int ZelPUMMarshFunction::Evaluate(const ZelMathVector& x, ZelMathVector& value) const {
  if (!_Geometry) return NoGeometryForEvaluation(__LINE__);
  return Guarded([&] { return _Geometry->Evaluate(x, value); }, __LINE__);
}

int ZelPUMMarshFunction::EvaluateDerivative(const ZelMathVector& x, int dx, int dy, int dz,
                                            ZelMathVector& value) const {
  if (!_Geometry) return NoGeometryForEvaluation(__LINE__);
  return Guarded([&] { return _Geometry->EvaluateDerivative(x, dx, dy, dz, value); }, __LINE__);
}

int ZelPUMMarshFunction::EvaluateDerivatives(const ZelMathVector& x, int count, const int* dx,
                                             const int* dy, const int* dz,
                                             ZelMathVector* values) const {
  if (!_Geometry) return NoGeometryForEvaluation(__LINE__);
  return Guarded([&] { return _Geometry->EvaluateDerivatives(x, count, dx, dy, dz, values); },
                 __LINE__);
}

// ---- Other operations of the function interface ------------------------------------------

void ZelPUMMarshFunction::NotImplemented(const char* what) {
  // Common answer of the unsupported operations. Besides this line, those returning int give 1,
  // pointers null, bools false and doubles -1.0, and their output arguments stay untouched, so
  // callers must look at the result before reading them.
  ZelNuvOutput::GetOut() << what << "\n";
}

void ZelPUMMarshFunction::GetCenter(ZelMathVector&) const {
  NotImplemented("GetCenter not implemented");
}

void ZelPUMMarshFunction::SetPolynomialPartOnly(bool polynomialOnly) {
  // Trace returns void, so returning its call reports the problem and leaves the method in one
  // statement. The other void forwarders do the same.
  if (!_Geometry) return Trace("No geometry for setting polypart only");
  _Geometry->SetPolynomialPartOnly(polynomialOnly);
}

int ZelPUMMarshFunction::GetNumberOfSources() const {
  if (!_Geometry) {
    Trace("No geometry for number of sources");
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  return _Geometry->GetNumberOfSources();
}

ZelMathPoint* ZelPUMMarshFunction::GetPointSources() const {
  NotImplemented("GetPointSources not implemented");
  return nullptr;
}

void ZelPUMMarshFunction::SetHasCache(bool hasCache) {
  if (!_Geometry) return Trace("No geometry for cache");
  _Geometry->SetHasCache(hasCache);
}

bool ZelPUMMarshFunction::HasCache() const {
  // A function without geometry simply has no cache, so the query stays silent where the setter
  // above reports.
  return _Geometry && _Geometry->hasCache();
}

int ZelPUMMarshFunction::EvalMesh(int, const ZelMathVector*, ZelMathVector*) const {
  NotImplemented("EvalMesh not implemented");
  return 1;
}

ZelMathMarshFunction* ZelPUMMarshFunction::CreateLinearCombinationWith(int, ZelMathMarshFunction**,
                                                                       double*) const {
  NotImplemented("CreateLinearCombinationWith not implemented");
  return nullptr;
}

bool ZelPUMMarshFunction::IsStreamable(int, bool&) const {
  // Without a geometry the answer is true, since Stream then has only the tag to write.
  return !_Geometry || _Geometry->isStreamable();
}

int ZelPUMMarshFunction::Stream(ZelMathStream& stream) const {
  // The tag has to come first because the stream constructor checks the header before it looks for
  // a geometry.
  stream.WriteString(kTag, "");
  if (!_Geometry) return stream.IsFailed() ? 1 : 0;
  return _Geometry->Stream(stream);
}

bool ZelPUMMarshFunction::IsIsotrope() const {
  NotImplemented("IsIsotrope not implemented");
  return false;
}

// ---- Solving-function operations --------------------------------------------------------------

int ZelPUMMarshFunction::SetFastEvalMode(bool, double, ZelMathProgressContext*) {
  NotImplemented("SetFastEvalMode not implemented");
  return 1;
}

bool ZelPUMMarshFunction::GetFastEvalMode(double&) const {
  NotImplemented("GetFastEvalMode not implemented");
  return false;
}

bool ZelPUMMarshFunction::IsFastModeAvailable() const {
  NotImplemented("IsFastModeAvailable implemented");
  return false;
}

bool ZelPUMMarshFunction::IsCompact() const {
  NotImplemented("IsCompact not implemented");
  return false;
}

bool ZelPUMMarshFunction::HasSymPlane() const {
  NotImplemented("HasSymPlane not implemented");
  return false;
}

int ZelPUMMarshFunction::GetFunctionCoef(ZelMathVector*&, int&, int&) {
  NotImplemented("GetFunctionCoef not implemented");
  return 1;
}

ZelMathPoint* ZelPUMMarshFunction::GetPoints() const {
  if (!_Geometry) {
    Trace("No geometry for GetPoints");
    return nullptr;
  }
  // The geometry allocates this array with new[] and passes ownership on, so the caller must free
  // it with delete[].
  return _Geometry->GetPoints();
}

int ZelPUMMarshFunction::GetRadialCoef(const double*, double*&, int&, ZelRawCollint*, bool) const {
  NotImplemented("GetRadialCoef not implemented");
  return 1;
}

int ZelPUMMarshFunction::GetSymCoef(const double*, double*&, double*&, int&, ZelRawCollint*,
                                    bool) const {
  NotImplemented("GetSymCoef not implemented");
  return 1;
}

int ZelPUMMarshFunction::GetRadialCoefByBox(const double*, double*, int&, ZelRawCollint*) const {
  NotImplemented("GetRadialCoefByBox not implemented");
  return 1;
}

int ZelPUMMarshFunction::GetPolynomialCoef(const double*, int, double*&, bool) const {
  NotImplemented("GetPolynomialCoef not implemented");
  return 1;
}

ZelListPtrZelMarsh3DBox* ZelPUMMarshFunction::GetBoxes() const {
  NotImplemented("GetBoxes not implemented");
  return nullptr;
}

double ZelPUMMarshFunction::GetScale() const {
  NotImplemented("GetScale not implemented");
  return -1.0;
}

double ZelPUMMarshFunction::GetMultiQuadC() const {
  NotImplemented("GetMultiQuadC not implemented");
  return -1.0;
}

int ZelPUMMarshFunction::SetMultiQuadC(double) {
  NotImplemented("SetMultiQuadC not implemented");
  return 1;
}

double ZelPUMMarshFunction::GetMaxMultiQuad(double) const {
  NotImplemented("GetMaxMultiQuad not implemented");
  return -1.0;
}

double ZelPUMMarshFunction::GetRadius(bool) const {
  NotImplemented("GetRadius not implemented");
  return -1.0;
}

// ---- Forwarders -------------------------------------------------------------------------------

int ZelPUMMarshFunction::EvaluateSubFunctionDeriv(int id, const ZelMathVector& p, int ix, int iy,
                                                  int iz, ZelMathVector& value) const {
  if (!_Geometry) return NoGeometryForEvaluation(__LINE__);
  // An id without a sub-space can make the geometry throw; Guarded turns that into an error code
  // like those of the other evaluations.
  return Guarded([&] { return _Geometry->EvaluateSubFunctionDeriv(id, p, ix, iy, iz, value); },
                 __LINE__);
}

double ZelPUMMarshFunction::EvaluateSubWeight(int id, const ZelMathVector& p) const {
  if (!_Geometry) return NoGeometryForEvaluation(__LINE__);
  // Guarded is not used here because it returns int and would cut a weight such as 0.75 down to 0.
  // The error exits convert their integer code to double.
  try {
    return _Geometry->EvaluateSubWeight(id, p);
  } catch (const std::out_of_range& e) {
    return ZelMathErrorMessg(e.what(), 666, kFile, __LINE__);
  }
}

std::vector<int> ZelPUMMarshFunction::problemsId() const {
  if (!_Geometry) {
    Trace("No geometry for problemsId");
    return {};
  }
  return _Geometry->problemsId();
}

void ZelPUMMarshFunction::setSubFunction(int id, const ZelMathMarshSolvingFunction* f) {
  if (!_Geometry) return Trace("No geometry for setSubFunction");
  try {
    // The geometry throws when the id is unknown. This method returns nothing, so the report is
    // the only sign that the function was not set.
    _Geometry->setSubFunction(id, f);
  } catch (const std::out_of_range& e) {
    ZelMathErrorMessg(e.what(), 666, kFile, __LINE__);
  }
}

std::vector<int> ZelPUMMarshFunction::whichSubProblemsId(const ZelMathVector& p) const {
  if (!_Geometry) {
    Trace("No geometry for whichSubProblemsId");
    return {};
  }
  return _Geometry->whichSubProblemsId(p);
}

// ---- Points of the constraints ----------------------------------------------------------------

namespace {

void AppendPoints(ZelIMathMarshPPCArray* array, std::vector<ZelMathPoint>& points) {
  // Rows count from 0 to n - 1. A row whose lookup returns a nonzero code or gives no constraint
  // is skipped, so fewer than n points may be added and a point's position need not equal its row.
  const int n = ZelIMathMarshPPCArray::NbPCC(array);
  for (int r = 0; r < n; ++r) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    if (array->GetConstraint(r, c) == 0 && c) points.push_back(c->PntConverted());
  }
}

template <typename List>
void AppendRecordPoints(const List& list, const char* warning, std::vector<ZelMathPoint>& points) {
  // These lists count from 1 to Size(), while the records inside each array count from 0. A null
  // array is reported and skipped so that the remaining ones still contribute.
  for (int a = 1; a <= list.Size(); ++a) {
    auto* array = list[a];
    if (!array) {
      Trace(warning);
      continue;
    }
    // Starts at 0 so that the loop does nothing if GetSize leaves it unset.
    int n = 0;
    array->GetSize(n);
    for (int r = 0; r < n; ++r) {
      ZelIMathMarshPPCArray* constraints = nullptr;
      array->GetPPCArray(r, constraints);
      if (constraints) AppendPoints(constraints, points);
    }
  }
}

}  // namespace

std::vector<ZelMathPoint> ZelPUMMarshFunction::constraintsToPoints(
    const ZelListPtrZelIMathMarshPPCArray& ppc, const ZelListPtrZelIMathMarshLXYZCArray& lxyzc,
    const ZelListPtrZelIMathMarshLSCArray& lsc) {
  // Points are appended in a fixed order: ppc, then lxyzc, then lsc, and by list position within
  // each. If ppc holds arrays giving 3 and 2 points, they take indices 0 to 4 and the first lxyzc
  // point follows at 5. Equal points are not merged.
  std::vector<ZelMathPoint> points;
  for (int a = 1; a <= ppc.Size(); ++a) {
    if (!ppc[a]) {
      Trace("Warning, null pointer in ZelPUMMarshGeometry::constructSubFunctions l65");
      continue;
    }
    AppendPoints(ppc[a], points);
  }
  AppendRecordPoints(
      lxyzc, "Warning, null pointer in ZelPUMMarshGeometry::constructSubFunctions l91", points);
  AppendRecordPoints(
      lsc, "Warning, null pointer in ZelPUMMarshGeometry::constructSubFunctions l130", points);
  return points;
}
