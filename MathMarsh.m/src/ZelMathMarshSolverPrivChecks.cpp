// The checks of the solver front end on the caller's constraints: non-finite numbers (refused
// before anything changes) and exactly coincident constraints (named when a solve fails).
#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelIMathMarshLSCArray.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelMathMarshCSTBucket.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshLinearXYZConstraint.h"
#include "ZelMathMarshSolverPriv.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshSolverPriv";

namespace {

constexpr int kRefused = 2;

bool Finite(const ZelMathVector& v) {
  return std::isfinite(v.GetX()) && std::isfinite(v.GetY()) && std::isfinite(v.GetZ());
}

// "point" or "value" of the first non-finite field of constraint c, or null when both are finite.
const char* NonFiniteField(const ZelMathMarshPinpointConstraint& c) {
  if (!Finite(c.Pnt())) return "point";
  if (!Finite(c.Value())) return c.Idx() + c.Idy() + c.Idz() == 0 ? "target" : "derivative value";
  return nullptr;
}

// Reports the refusal (code 2) with the place of the number in the caller's terms.
int Refuse(const std::string& where) {
  const std::string message = "Non-finite number refused: " + where;
  return ZelMathErrorMessg(message.c_str(), kRefused, kFile, __LINE__);
}

// The first non-finite point or value of `array`, described after `prefix`; empty when none.
std::string FindInPPC(ZelIMathMarshPPCArray* array, const std::string& prefix) {
  const int n = ZelIMathMarshPPCArray::NbPCC(array);
  for (int j = 0; j < n; ++j) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    if (array->GetConstraint(j, c) != 0 || !c) continue;
    if (const char* field = NonFiniteField(*c))
      return prefix + "record " + std::to_string(j) + " (" + field + ")";
  }
  return std::string();
}

std::string ArrayName(const char* kind, int position) {
  return std::string(kind) + " array " + std::to_string(position) + ", ";
}

}  // namespace

int ZelMathMarshSolverPriv::CheckFinite(ZelIMathMarshPPCArray* array, int position) const {
  const std::string found = FindInPPC(array, ArrayName("PPC", position));
  return found.empty() ? 0 : Refuse(found);
}

int ZelMathMarshSolverPriv::CheckFinite(ZelIMathMarshLXYZCArray* array, int position) const {
  int count = 0;
  array->GetSize(count);
  for (int i = 0; i < count; ++i) {
    ZelMathMarshLinearXYZConstraint* record = nullptr;
    if (array->GetConstraint(i, record) != 0 || !record) continue;
    const std::string name = ArrayName("LXYZC", position) + "record " + std::to_string(i);
    const ZelMathMxNFullMatrix& a = record->GetMatrix();
    for (int r = 0; r < a.GetNbRows(); ++r)
      for (int j = 0; j < a.GetNbColumns(); ++j)
        if (!std::isfinite(a.GetCoef(r, j)))
          return Refuse(name + " (coefficient " + std::to_string(r) + ", " + std::to_string(j) +
                        ")");
    const std::string found = FindInPPC(record->GetPPCArray(), name + ", PPC ");
    if (!found.empty()) return Refuse(found);
  }
  return 0;
}

int ZelMathMarshSolverPriv::CheckFinite(ZelIMathMarshLSCArray* array, int position) const {
  int count = 0;
  array->GetSize(count);
  for (int i = 0; i < count; ++i) {
    ZelIMathMarshPPCArray* ppc = nullptr;
    ZelMathVector* vectors = nullptr;
    int k = 0;
    array->GetPPCArray(i, ppc);
    array->GetVectors(i, vectors);
    array->GetNbRows(i, k);
    if (!ppc) continue;
    const std::string name = ArrayName("LSC", position) + "record " + std::to_string(i);
    const int n = ZelIMathMarshPPCArray::NbPCC(ppc);
    for (int v = 0; vectors && v < n * k; ++v)
      if (!Finite(vectors[v]))
        return Refuse(name + " (row " + std::to_string(v / n) + ", vector " +
                      std::to_string(v % n) + ")");
    const std::string found = FindInPPC(ppc, name + ", PPC ");
    if (!found.empty()) return Refuse(found);
  }
  return 0;
}

int ZelMathMarshSolverPriv::CheckFiniteInput() const {
  for (int i = 1; i <= _PPCList.Size(); ++i)
    if (_PPCList[i] && CheckFinite(_PPCList[i], i) != 0) return kRefused;
  for (int i = 1; i <= _LXYZCList.Size(); ++i)
    if (_LXYZCList[i] && CheckFinite(_LXYZCList[i], i) != 0) return kRefused;
  for (int i = 1; i <= _LSCList.Size(); ++i)
    if (_LSCList[i] && CheckFinite(_LSCList[i], i) != 0) return kRefused;
  // A frozen frame that is not finite would carry every point to NaN.
  if (_FrozenScale > 0.0 &&
      !(std::isfinite(_FrozenScale) && std::isfinite(_FrozenCentre.GetX()) &&
        std::isfinite(_FrozenCentre.GetY()) && std::isfinite(_FrozenCentre.GetZ())))
    return Refuse("frozen centre and scale (FreezeScale)");
  // The setters refuse what is not finite; the weights must still match what is loaded now.
  if (!_SmoothingWeights.empty()) {
    long long pinpoints = 0;
    for (int i = 1; i <= _PPCList.Size(); ++i)
      pinpoints += ZelIMathMarshPPCArray::NbPCC(_PPCList[i]);
    if (pinpoints != static_cast<long long>(_SmoothingWeights.size())) {
      const std::string message =
          "Smoothing weights refused: " + std::to_string(_SmoothingWeights.size()) +
          " weights for " + std::to_string(pinpoints) + " pinpoint constraints";
      return ZelMathErrorMessg(message.c_str(), kRefused, kFile, __LINE__);
    }
  }
  return 0;
}

// ---- coincident constraints ---------------------------------------------------------------------

namespace {

// A pinpoint constraint that became a cooked constraint of its own: its point and orders, and
// where the caller put it.
struct PinpointKey {
  std::array<double, 3> Point;
  std::array<int, 3> Orders;
  int ListIndex;
  int Item;
  int Mirrored;
  bool operator<(const PinpointKey& o) const {
    if (Point != o.Point) return Point < o.Point;
    return Orders < o.Orders;
  }
  bool SameAs(const PinpointKey& o) const { return Point == o.Point && Orders == o.Orders; }
};

std::string Describe(const PinpointKey& k) {
  std::string s = "PPC array " + std::to_string(k.ListIndex) + " record " + std::to_string(k.Item);
  if (k.Mirrored) s += " (mirrored)";
  return s;
}

}  // namespace

int ZelMathMarshSolverPriv::ReportCoincidentConstraints() const {
  if (!_Conditioner) return 0;
  const ZelListPtrZelMathMarshCSTBucket* buckets = _Conditioner->GetBuckets();
  if (!buckets) return 0;
  // Each bucket of pinpoint constraints is one centre of the system: two of them at exactly the
  // same point with the same orders make two equal rows, which no solve can separate.
  std::vector<PinpointKey> keys;
  for (int b = 1; b <= buckets->Size(); ++b) {
    ZelMathMarshCSTBucket* bucket = (*buckets)[b];
    if (!bucket || bucket->GetNbCentres() < 1 || bucket->GetNbMembers() < 1) continue;
    const ZelMathMarshCSTMember* member = (*bucket)[1];
    if (!member || member->Kind != 1) continue;
    PinpointKey key;
    const ZelMathVector& p = bucket->GetCentrePoint(0);
    key.Point = {p.GetX(), p.GetY(), p.GetZ()};
    bucket->GetCentreOrders(0, key.Orders[0], key.Orders[1], key.Orders[2]);
    key.ListIndex = member->ListIndex;
    key.Item = member->Item;
    key.Mirrored = member->Mirrored;
    keys.push_back(key);
  }
  std::stable_sort(keys.begin(), keys.end());
  int pairs = 0;
  const PinpointKey* first = nullptr;
  const PinpointKey* second = nullptr;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (!keys[i].SameAs(keys[i - 1])) continue;
    if (pairs++ == 0) {
      first = &keys[i - 1];
      second = &keys[i];
    }
  }
  if (pairs == 0) return 0;
  // The caller's order: the earlier load first.
  if (std::make_pair(second->ListIndex, second->Item) <
      std::make_pair(first->ListIndex, first->Item))
    std::swap(first, second);
  std::ostringstream message;
  message << "Coincident constraints: " << Describe(*first) << " and " << Describe(*second)
          << " have the same point and derivative orders";
  if (pairs > 1) message << " (" << pairs - 1 << " more such pairs)";
  message << "; a positive confusion tolerance merges them";
  ZelMathErrorMessg(message.str().c_str(), 200, kFile, __LINE__);
  return pairs;
}
