// The partition-of-unity geometry: sub-space bookkeeping, the queries over all sub-spaces and
// the two geometry factories.
#include "ZelPUMMarshGeometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelMathStream.h"
#include "ZelMathWholeRecord.h"
#include "ZelNuvOutput.h"
#include "ZelPUMKdTreeGeometry.h"
#include "ZelPUMKdTreeGeometryBB.h"
#include "ZelPUMStreamUtilities.h"
#include "ZelPUMSubSpace.h"

// Keeps the sub-spaces of a partition-of-unity covering in a map from id to owned pointer and
// answers questions about the covering by walking that map, hence in ascending id order. Derived
// geometries hand their sub-spaces over through Store, and evaluation functions are attached
// afterwards by id. Queries that need a function skip sub-spaces that have none yet. The two
// factories at the end choose the concrete geometry, one from a type number after checking the
// arguments, the other from the tag found in a stream.
static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMMarshGeometry";

// ---- Lifetime ---------------------------------------------------------------------------------

ZelPUMMarshGeometry::ZelPUMMarshGeometry() = default;

ZelPUMMarshGeometry::ZelPUMMarshGeometry(const ZelPUMMarshGeometry& other) {
  *this = other;
}

ZelPUMMarshGeometry& ZelPUMMarshGeometry::operator=(const ZelPUMMarshGeometry& other) {
  if (this == &other) return *this;
  // The clones are gathered in a separate map, so the current sub-spaces stay in place until
  // copying is done. A sub-space that yields no clone is reported and its id is absent from the
  // result.
  std::map<int, ZelPUMSubSpace*> copies;
  for (const auto& entry : other._SubSpaces) {
    ZelPUMSubSpace* copy = nullptr;
    entry.second->Clone(copy);
    if (copy)
      copies[entry.first] = copy;
    else
      ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  ClearSubSpaces();
  // The map was just emptied, so after the swap the local one holds nothing and ownership of the
  // clones lies with this object alone.
  _SubSpaces.swap(copies);
  return *this;
}

ZelPUMMarshGeometry::~ZelPUMMarshGeometry() {
  ClearSubSpaces();
}

int ZelPUMMarshGeometry::AddRef() {
  return ++_RefCount;
}

int ZelPUMMarshGeometry::Release() {
  const int count = --_RefCount;
  if (count < 1) delete this;
  return count;
}

void ZelPUMMarshGeometry::ClearSubSpaces() {
  // The map owns its sub-spaces; clearing it without these deletes would leak them.
  for (auto& entry : _SubSpaces) delete entry.second;
  _SubSpaces.clear();
}

void ZelPUMMarshGeometry::Store(ZelPUMSubSpace* subSpace) {
  // Takes ownership of a sub-space, which must not be null. For a new id, operator[] creates a
  // null slot and the delete below does nothing; for a known id the earlier sub-space is
  // destroyed.
  ZelPUMSubSpace*& slot = _SubSpaces[subSpace->id()];
  // Storing the same pointer twice must not delete the object that is about to be kept.
  if (slot != subSpace) delete slot;
  slot = subSpace;
}

const ZelPUMSubSpace* ZelPUMMarshGeometry::GetSubSpace(int id) const {
  // Uses find because operator[] would insert a null entry for an unknown id, and the loops here
  // dereference their entries. The pointer returned stays owned by the map.
  const auto it = _SubSpaces.find(id);
  return it == _SubSpaces.end() ? nullptr : it->second;
}

// ---- Virtual operations of the base -----------------------------------------------------------

std::vector<int> ZelPUMMarshGeometry::whichSubProblemsId(const ZelMathVector& p) const {
  std::vector<int> ids;
  // Tests every sub-space. Where sub-spaces overlap several ids come back, and a point outside all
  // of them gives an empty list.
  for (const auto& entry : _SubSpaces)
    if (entry.second->IsContaining(p)) ids.push_back(entry.first);
  return ids;
}

bool ZelPUMMarshGeometry::isStreamable() const {
  // The base declares itself not streamable and its Stream writes nothing, so a derived geometry
  // that can be saved has to override both.
  return false;
}

int ZelPUMMarshGeometry::Stream(ZelMathStream&) const {
  return 0;
}

bool ZelPUMMarshGeometry::AllSubSpacesStreamable() const {
  for (const auto& entry : _SubSpaces)
    if (!entry.second->isStreamable()) return false;
  return true;
}

int ZelPUMMarshGeometry::StreamSubSpaces(ZelMathStream& record) const {
  // The number of sub-spaces goes before them so that a reader knows how many to expect. Writing
  // stops at the first nonzero code, which is returned.
  record.WriteLong(static_cast<int>(_SubSpaces.size()), "");
  for (const auto& entry : _SubSpaces) {
    const int rc = entry.second->Stream(record);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- Queries ----------------------------------------------------------------------------------

std::vector<int> ZelPUMMarshGeometry::problemsId() const {
  std::vector<int> ids;
  ids.reserve(_SubSpaces.size());
  for (const auto& entry : _SubSpaces) ids.push_back(entry.first);
  return ids;
}

bool ZelPUMMarshGeometry::hasComplement() const {
  for (const auto& entry : _SubSpaces)
    if (entry.second->IsComplement()) return true;
  return false;
}

int ZelPUMMarshGeometry::idComplement() const {
  for (const auto& entry : _SubSpaces)
    if (entry.second && entry.second->IsComplement()) return entry.first;
  // Marks that there is no complement; callers must test for it, or ask hasComplement, before
  // using the result as an id.
  return -666;
}

double ZelPUMMarshGeometry::meanSubSpaceSize() const {
  double sum = 0.0;
  int count = 0;
  for (const auto& entry : _SubSpaces) {
    // The complement is left out of both sum and count: sizes 2 and 4 beside a complement give 3.
    // With nothing counted the result is 0 instead of a division by zero.
    if (entry.second->IsComplement()) continue;
    sum += entry.second->MeanSize();
    ++count;
  }
  return count > 0 ? sum / count : 0.0;
}

bool ZelPUMMarshGeometry::hasCache() const {
  // One cached sub-space is enough for true, whereas SetHasCache switches all of them.
  for (const auto& entry : _SubSpaces)
    if (entry.second->hasCache()) return true;
  return false;
}

void ZelPUMMarshGeometry::SetHasCache(bool hasCache) {
  for (auto& entry : _SubSpaces) entry.second->SetHasCache(hasCache);
}

void ZelPUMMarshGeometry::SetPolynomialPartOnly(bool polynomialOnly) {
  // Sub-spaces without a function are passed over, so a function attached later does not receive
  // this setting from here.
  for (auto& entry : _SubSpaces)
    if (entry.second->HasFunction()) entry.second->SetPolynomialPartOnly(polynomialOnly);
}

void ZelPUMMarshGeometry::setSubFunction(int id, const ZelMathMarshSolvingFunction* f) {
  const auto it = _SubSpaces.find(id);
  // An unknown id throws instead of creating an entry; ZelPUMMarshFunction::setSubFunction catches
  // this type and reports it.
  if (it == _SubSpaces.end()) throw std::out_of_range("invalid map<K, T> key");
  it->second->SetSolvingFunction(f);
}

int ZelPUMMarshGeometry::GetNumberOfSources() const {
  // Summed in a wider type and capped at the int maximum: two functions of 1,500,000,000 sources
  // add up to 3,000,000,000 and return 2,147,483,647. A negative count is taken as 0.
  long long total = 0;
  for (const auto& entry : _SubSpaces)
    if (entry.second->HasFunction())
      total += std::max(0, entry.second->GetFunction()->GetNumberOfSources());
  return static_cast<int>(std::min<long long>(total, std::numeric_limits<int>::max()));
}

ZelMathPoint* ZelPUMMarshGeometry::GetPoints() const {
  const int total = GetNumberOfSources();
  // The caller owns this array and frees it with delete[]. With no sources it has length zero but
  // is not null.
  ZelMathPoint* points = new ZelMathPoint[static_cast<std::size_t>(total)];
  int next = 0;
  for (const auto& entry : _SubSpaces) {
    if (!entry.second->HasFunction()) continue;
    const ZelMathMarshSolvingFunction* f = entry.second->GetFunction();
    const int n = std::max(0, f->GetNumberOfSources());
    ZelMathPoint* own = f->GetPoints();
    // The index advances even when a function gives no array, so the points of later functions
    // keep their place. With counts 3 and 2 and no array from the first, slots 0 to 2 stay as
    // constructed and 3 and 4 are filled. The test against total keeps writes inside the array.
    for (int i = 0; i < n && next < total; ++i, ++next)
      if (own) points[next] = own[i];
    delete[] own;
  }
  return points;
}

int ZelPUMMarshGeometry::Display(ZelMathDebugFactory* factory) const {
  for (const auto& entry : _SubSpaces) entry.second->Display(factory);
  return 0;
}

void ZelPUMMarshGeometry::displayStats() const {
  std::map<int, double> shares;
  for (int draw = 0; draw < 10000; ++draw) {
    const ZelMathPoint p = RandomPoint();
    const int k = static_cast<int>(whichSubProblemsId(p.AsVector()).size());
    // Each of the 10000 draws adds 1/10000, so the shares sum to about 1. If 2500 points lie in
    // two sub-spaces, the entry for 2 shows about 0.25.
    shares[k] += 0.0001;
  }
  for (const auto& share : shares)
    ZelNuvOutput::GetOut() << "A proportion of " << share.second << " points are in "
                           << share.first << " subproblems"
                           << "\n";
}

// ---- Factories --------------------------------------------------------------------------------

namespace {

bool AllFinite(const std::vector<ZelMathPoint>& points) {
  for (const ZelMathPoint& p : points)
    if (!std::isfinite(p.GetX()) || !std::isfinite(p.GetY()) || !std::isfinite(p.GetZ()))
      return false;
  return true;
}

// The arguments that no covering can be built from; reports and returns false for them.
bool CheckArguments(double m, const std::vector<ZelMathPoint>& points, const ZelMathBox& domain,
                    short type) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is rejected
  // as well.
  if (!(m >= 1.0)) {
    ZelMathErrorMessg("Maximum number of points per box below 1: no geometry built", 1, kFile,
                      __LINE__);
    return false;
  }
  if (!AllFinite(points)) {
    ZelMathErrorMessg("Point with a coordinate that is not finite: no geometry built", 1,
                      kFile, __LINE__);
    return false;
  }
  if (type == 1) {
    // Type 1 is judged by the extent of the points themselves, and the domain is not examined. An
    // empty point list passes AllFinite and is stopped here.
    const ZelMathOBB box(points);
    if (box.IsEmpty() || !(box.GetLargestHalfExtent() > 0.0)) {
      ZelMathErrorMessg("No point or all points at one place: no geometry built", 1, kFile,
                        __LINE__);
      return false;
    }
    return true;
  }
  double b[6];
  domain.GetExtremities(b);
  if (domain.IsEmpty() || !ZelPUMStream::AllFinite(b, 6) || !(domain.GetLargestLength() > 0.0)) {
    ZelMathErrorMessg("Domain box empty, flat or not finite: no geometry built", 1, kFile,
                      __LINE__);
    return false;
  }
  return true;
}

template <typename Geometry>
ZelPUMMarshGeometry* ReadGeometry(ZelMathStream& stream, long long start) {
  // Geometries are reference counted, so the cleanup passed to the reader calls Release instead of
  // deleting directly.
  return ZelMathReadWithStreamConstructor<Geometry>(stream, start, kFile, __LINE__,
                                                    [](Geometry* g) { g->Release(); });
}

}  // namespace

// Returns a geometry whose single reference belongs to the caller, or null. Types 1 and 3 build a
// covering once CheckArguments accepts the input; their output line appears before that check, so
// it is no proof of success.
ZelPUMMarshGeometry* CreateZelPUMMarshGeometry(double m, double r,
                                               const std::vector<ZelMathPoint>& points,
                                               const ZelMathBox& domain, bool withComplement,
                                               short type, double c) {
  ZelPUMMarshGeometry* geometry = nullptr;
  switch (type) {
    case 1:
      ZelNuvOutput::GetOut() << "Kd tree geometry bb"
                             << "\n";
      if (!CheckArguments(m, points, domain, type)) return nullptr;
      geometry = new (std::nothrow) ZelPUMKdTreeGeometryBB(m, r, points, domain, withComplement, c);
      break;
    case 3:
      ZelNuvOutput::GetOut() << "Kd tree geometry"
                             << "\n";
      if (!CheckArguments(m, points, domain, type)) return nullptr;
      geometry = new (std::nothrow) ZelPUMKdTreeGeometry(m, r, points, domain, withComplement, c);
      break;
    case 2:
      // Type 2 yields null in either case; the message appears only if c is below DBL_MAX. Other
      // unknown types return null silently.
      if (c < DBL_MAX)
        ZelNuvOutput::GetOut() << "Unable to have max covering with this geometry"
                               << "\n";
      return nullptr;
    default:
      return nullptr;
  }
  if (!geometry) ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return geometry;
}

ZelPUMMarshGeometry* CreateZelPUMMarshGeometry(ZelMathStream& stream) {
  // Taken before ReadTag moves the stream on, so that the reader also knows where the record
  // begins.
  const long long start = stream.GetCurrentPosition();
  const ZelPUMStream::Tag tag = ZelPUMStream::ReadTag(stream);
  if (!tag.Text) return nullptr;
  if (tag.Is("ZelPUMKdTreeGeometryBB")) return ReadGeometry<ZelPUMKdTreeGeometryBB>(stream, start);
  if (tag.Is("ZelPUMKdTreeGeometry")) return ReadGeometry<ZelPUMKdTreeGeometry>(stream, start);
  // A missing or unknown tag gives null without a report here; the function's stream constructor
  // reports it and marks the read as failed.
  return nullptr;
}
