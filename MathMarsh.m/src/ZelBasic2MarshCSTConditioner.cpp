// Conditioner: construction, set-up, centre and scale, raw constraint access and queries.
// The buckets and the voxel index are in ZelBasic2MarshCSTConditionerBuckets.cpp, the system
// assembly in ZelBasic2MarshCSTConditionerAssembly.cpp.
#include "ZelBasic2MarshCSTConditioner.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "ZelMarshPixellisation.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathPlane.h"
#include "ZelMathProgressContext.h"
#include "ZelNuvOutput.h"
#include "ZelSoftwareConfiguration.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelBasic2MarshCSTConditioner";

namespace {

// Start values of the bounding box: any constraint point moves both corners.
constexpr double kBoxStart = 1e40;
// Least subdivision width (scaled units), and the factor from the confusion tolerance to it.
constexpr double kMinSubdivWidth = 0.001;
constexpr double kSubdivPerTolerance = 2000.0;
// The radius divisor is used only above this.
constexpr double kMinRadiusDivisor = 1e-9;
// A function code level above this enables the pixellisation during set-up.
constexpr short kPixellisationLevel = 8;
// Resolution of the pixellisation, in confusion distances.
constexpr double kPixellisationResolution = 1000.0;
// Share of the set-up's progress range taken by gathering the pinpoint constraints.
constexpr double kGatherShare = 0.8;

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

ZelBasic2MarshCSTConditioner::ZelBasic2MarshCSTConditioner(
    ZelMathMarshFunctionImp* function, double radiusDivisor, double confusionTolerance,
    ZelListPtrZelIMathMarshPPCArray* ppcList, ZelListPtrZelIMathMarshLXYZCArray* lxyzcList,
    ZelListPtrZelIMathMarshLSCArray* lscList, const ZelMathPlane* plane, bool mute,
    ZelMathProgressContext* progress)
    : _Function(function),
      _ActivePreFunc(nullptr),
      _SymPlane(nullptr),
      _OrderFactors{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      _NbCookedPPC(0),
      _NbCookedLXYZC(0),
      _NbCookedLSC(0),
      _NbCentresWithoutLS(0),
      _CodeLevel(0),
      _OK(0),
      _StoredPreFunc(nullptr),
      _PPCList(ppcList),
      _LXYZCList(lxyzcList),
      _LSCList(lscList),
      _Buckets(nullptr),
      _Pixellisation(nullptr),
      _Progress(progress),
      _CacheArray(nullptr),
      _CacheListIndex(-101),
      _CacheItem(-101),
      _CacheKind(0),
      _RawTabCapacity(0),
      _ScmTabCapacity(0),
      _ConfusionTolerance(confusionTolerance),
      _NbSubdiv(0),
      _RadiusDivisor(radiusDivisor),
      _InvScale(0.0),
      _Frozen(0),
      _Mute(mute ? 1 : 0) {
  if (_Progress) _Progress->AddRef();
  _OK = PerformInit(plane) == 0 ? 1 : 0;
}

ZelBasic2MarshCSTConditioner::~ZelBasic2MarshCSTConditioner() {
  delete _Pixellisation;
  DeleteVoxels();
  if (_Buckets) {
    for (int i = 1; i <= _Buckets->Size(); ++i) delete (*_Buckets)[i];
    delete _Buckets;
  }
  delete _SymPlane;
  if (_Progress) _Progress->Release();
}

// ---- Set-up ------------------------------------------------------------------------------------

int ZelBasic2MarshCSTConditioner::PerformInit(const ZelMathPlane* plane) {
  // The symmetry plane, if any.
  int rc = SetSymmetryPlane(plane);
  if (rc != 0) return rc;
  const bool degraded = IsDegraded();
  // Centre and scale of the function.
  rc = ComputeCenterAndScale();
  if (rc != 0) return rc;
  // The list of buckets.
  _Buckets = new (std::nothrow) ZelListPtrZelMathMarshCSTBucket();
  if (!_Buckets) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The pixellisation finds close constraints in about constant time per constraint.
  if (_Function && _Function->GetCodeLevel() > kPixellisationLevel) {
    _CodeLevel = 1;
    const double d = GetConfusionValue();
    try {
      _Pixellisation = new (std::nothrow) ZelMarshPixellisation(kPixellisationResolution * d, d);
    } catch (...) {
      _Pixellisation = nullptr;
    }
    if (!_Pixellisation) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    _Pixellisation->SetBoundingBox(_BoxLow, _BoxHigh);
  }
  // Many loads need the second code level.
  if (_CodeLevel < 2 && GetNuvConfigLevel() >= ZelNuvVersionLevel_Marsh_ManyLoad) _CodeLevel = 2;
  // The constraints gathered into buckets, kind by kind.
  int initialPPC = 0, initialLXYZC = 0, initialLSC = 0;
  rc = GatherPPC(degraded, initialPPC);
  if (rc == 0) rc = GatherRecords(2, initialLXYZC);
  if (rc == 0) rc = GatherRecords(3, initialLSC);
  if (rc != 0) return rc;
  // Buckets numbered, cooked arrays made and filled.
  rc = NumberBuckets();
  if (rc != 0) return rc;
  // The pixellisation and the voxels only serve the search of close constraints.
  delete _Pixellisation;
  _Pixellisation = nullptr;
  DeleteVoxels();
  // The cooked constraints handed over to the metric.
  rc = HandOverToMetric();
  if (rc != 0) return rc;
  WriteCookedWarnings(initialPPC, initialLXYZC, initialLSC);
  return 0;
}

int ZelBasic2MarshCSTConditioner::SetSymmetryPlane(const ZelMathPlane* plane) {
  if (!plane || !_Function) return 0;
  _SymPlane = new (std::nothrow) ZelMathPlane(*plane);
  if (!_SymPlane) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  _Function->SetSymPlane(_SymPlane);
  if (_Function->HasSymPlane()) {
    // The function mirrors its sources itself (symmetric assembly).
    ZelNuvOutput::GetOut() << "ZelBasic2MarshCSTConditioner:: Symetrie en Z reconnue !"
                           << "\n";
  } else {
    // Degraded mode: every pinpoint constraint is entered as itself and mirrored.
    ZelNuvOutput::GetOut() << "@@@@ Symetrie non Z reconnue ! => Mode degrader !"
                           << "\n";
    _SymTransformation = ZelMathTransformation(*_SymPlane);
  }
  return 0;
}

int ZelBasic2MarshCSTConditioner::GatherPPC(bool degraded, int& initial) {
  if (!_PPCList) return 0;
  for (int li = 1; li <= _PPCList->Size(); ++li) {
    // The share of the arrays gathered so far (the set-up's range ends with the cooking).
    if (li % kProgressArrayStep == 0 &&
        PollProgress(kGatherShare * (li - 1) / _PPCList->Size()) != 0)
      return 110;
    ZelIMathMarshPPCArray* array = (*_PPCList)[li];
    if (!array) continue;
    const int n = ZelIMathMarshPPCArray::NbPCC(array);
    initial += n;
    for (int j = 0; j < n; ++j) {
      int rc = UpdateBuckets(1, li, j, 0);
      if (rc == 0 && degraded) rc = UpdateBuckets(1, li, j, 1);
      if (rc != 0) return ZelMathErrorMessg("Echec dans le conditionneur", 2, kFile, __LINE__);
    }
  }
  return 0;
}

int ZelBasic2MarshCSTConditioner::GatherRecords(int kind, int& initial) {
  const int nbArrays =
      kind == 2 ? (_LXYZCList ? _LXYZCList->Size() : 0) : (_LSCList ? _LSCList->Size() : 0);
  for (int li = 1; li <= nbArrays; ++li) {
    int n = 0;
    if (kind == 2) {
      ZelIMathMarshLXYZCArray* array = (*_LXYZCList)[li];
      if (!array) continue;
      array->GetSize(n);
    } else {
      ZelIMathMarshLSCArray* array = (*_LSCList)[li];
      if (!array) continue;
      array->GetSize(n);
    }
    initial += n;
    for (int j = 0; j < n; ++j)
      if (UpdateBuckets(kind, li, j, 0) != 0)
        return ZelMathErrorMessg("Echec dans le conditionneur", 2, kFile, __LINE__);
  }
  return 0;
}

int ZelBasic2MarshCSTConditioner::NumberBuckets() {
  // Each bucket's index is its position among the buckets of its kind.
  int counts[3] = {0, 0, 0};
  for (int i = 1; i <= _Buckets->Size(); ++i) {
    ZelMathMarshCSTBucket* bucket = (*_Buckets)[i];
    if (!bucket) continue;
    const int kind = bucket->GetKind();
    if (kind < 1 || kind > 3) continue;
    bucket->SetIndex(counts[kind - 1]++);
  }
  // The cooked slots, one per bucket, all empty.
  try {
    _CookedPPC.resize(static_cast<std::size_t>(counts[0]));
    _CookedLXYZC.resize(static_cast<std::size_t>(counts[1]));
    _CookedLSC.resize(static_cast<std::size_t>(counts[2]));
  } catch (...) {
    _CookedPPC.clear();
    _CookedLXYZC.clear();
    _CookedLSC.clear();
  }
  // The counts are those of the slots that exist.
  _NbCookedPPC = static_cast<int>(_CookedPPC.size());
  _NbCookedLXYZC = static_cast<int>(_CookedLXYZC.size());
  _NbCookedLSC = static_cast<int>(_CookedLSC.size());
  if (_NbCookedPPC != counts[0] || _NbCookedLXYZC != counts[1] || _NbCookedLSC != counts[2])
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // Each bucket writes its cooked record.
  for (int i = 1; i <= _Buckets->Size(); ++i)
    if (ZelMathMarshCSTBucket* bucket = (*_Buckets)[i]) bucket->Perform();
  return 0;
}

int ZelBasic2MarshCSTConditioner::HandOverToMetric() {
  ZelMathMarshMetric* metric = _Function ? _Function->GetMetric() : nullptr;
  if (!metric) return 0;
  ZelMathVector centre;
  _Function->GetCenter(centre);
  metric->SetNormalization(centre, _Function->GetScale());
  if (_NbCookedLXYZC > 0 || _NbCookedLSC > 0)
    return ZelMathErrorMessg("Not yet implemented", 33, kFile, __LINE__);
  for (int i = 0; i < _NbCookedPPC; ++i)
    if (_CookedPPC[i]) metric->AddPSourcePoint(_CookedPPC[i]->PntConverted());
  return 0;
}

void ZelBasic2MarshCSTConditioner::WriteCookedWarnings(int initialPPC, int initialLXYZC,
                                                       int initialLSC) const {
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  if (_NbCookedPPC > initialPPC)
    out << "WARNING NbCooked PPC ( " << _NbCookedPPC << " ) > NbInit PPC : " << initialPPC << "\n";
  if (_NbCookedLXYZC > initialLXYZC)
    out << "WARNING NbCooked LXYZC ( " << _NbCookedLXYZC << " ) > NbInit LXYZC : " << initialLXYZC
        << "\n";
  if (_NbCookedLSC > initialLSC)
    out << "WARNING NbCooked LSC ( " << _NbCookedLSC << " ) > NbInit LSC : " << initialLSC << "\n";
}

void ZelBasic2MarshCSTConditioner::DeleteVoxels() {
  for (int i = 1; i <= _Voxels.Size(); ++i) delete _Voxels[i];
  _Voxels.RemoveAll();
  _VoxelIds.RemoveAll();
}

// ---- Centre and scale --------------------------------------------------------------------------

template <class Visit>
void ZelBasic2MarshCSTConditioner::ForEachRawPoint(Visit visit) const {
  auto visitArray = [&visit](ZelIMathMarshPPCArray* array) {
    const int n = ZelIMathMarshPPCArray::NbPCC(array);
    for (int j = 0; j < n; ++j) {
      ZelMathMarshPinpointConstraint* c = nullptr;
      if (array->GetConstraint(j, c) == 0 && c) visit(c->PntConverted());
    }
  };
  for (int li = 1; _PPCList && li <= _PPCList->Size(); ++li)
    if ((*_PPCList)[li]) visitArray((*_PPCList)[li]);
  for (int li = 1; _LXYZCList && li <= _LXYZCList->Size(); ++li) {
    ZelIMathMarshLXYZCArray* array = (*_LXYZCList)[li];
    int n = 0;
    if (!array || array->GetSize(n) != 0) continue;
    for (int j = 0; j < n; ++j) {
      ZelIMathMarshPPCArray* ppc = nullptr;
      if (array->GetPPCArray(j, ppc) == 0 && ppc) visitArray(ppc);
    }
  }
  for (int li = 1; _LSCList && li <= _LSCList->Size(); ++li) {
    ZelIMathMarshLSCArray* array = (*_LSCList)[li];
    int n = 0;
    if (!array || array->GetSize(n) != 0) continue;
    for (int j = 0; j < n; ++j) {
      ZelIMathMarshPPCArray* ppc = nullptr;
      if (array->GetPPCArray(j, ppc) == 0 && ppc) visitArray(ppc);
    }
  }
}

void ZelBasic2MarshCSTConditioner::ComputeBoundingBox() {
  double low[3] = {kBoxStart, kBoxStart, kBoxStart};
  double high[3] = {-kBoxStart, -kBoxStart, -kBoxStart};
  ForEachRawPoint([&](const ZelMathPoint& p) {
    for (int a = 0; a < 3; ++a) {
      low[a] = std::min(low[a], p[a]);
      high[a] = std::max(high[a], p[a]);
    }
  });
  _BoxLow.SetCoord(low[0], low[1], low[2]);
  _BoxHigh.SetCoord(high[0], high[1], high[2]);
}

double ZelBasic2MarshCSTConditioner::LargestSquareDistance(const ZelMathPoint& centre) const {
  double r2 = 0.0;
  ForEachRawPoint([&](const ZelMathPoint& p) { r2 = std::max(r2, p.SquareDistanceTo(centre)); });
  return r2;
}

void ZelBasic2MarshCSTConditioner::ComputeSubdivisions() {
  // Cells at least as wide as t, itself at least 2000 confusion tolerances: the 27 cells
  // around a point hold every constraint close enough to be confused with it.
  const double t = std::max(kMinSubdivWidth, kSubdivPerTolerance * _ConfusionTolerance);
  int n = static_cast<int>(std::floor(2.0 / t));
  if (n > 0 && t > 2.0 / n) ZelNuvOutput::GetOut() << "Pb NbSubdiv ..." << 2.0 / n - t << "\n";
  // A cap on the count of subdivisions.
  const short level = GetNuvConfigLevel();
  const bool cap = level >= ZelNuvVersionLevel_MarshConditionner_NbSudiv_Overflow ||
                   ZelGetEnv("ZelSurfacicNbSubdiv") != nullptr;
  if (cap && n > kMaxNbSubdiv) n = kMaxNbSubdiv;
  // At least one subdivision.
  if (level >= ZelNuvVersionLevel_MarshConditionner_NbSudiv_StrictlyPositiv && n <= 0) {
    n = 1;
    ZelNuvOutput::GetOut() << "Force nbSubdiv = 1  "
                           << "\n";
  }
  _NbSubdiv = n;
}

void ZelBasic2MarshCSTConditioner::SetScaleFactors(double inverseScale, double scale) {
  _InvScale = inverseScale;
  _OrderFactors[0] = 1.0;
  for (int k = 1; k < 8; ++k) _OrderFactors[k] = _OrderFactors[k - 1] * inverseScale;
  _Function->SetScale(scale);
}

int ZelBasic2MarshCSTConditioner::ComputeCenterAndScale() {
  // A frozen centre and scale stay as they are.
  if (_Frozen) return 0;
  if (!_Function) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The bounding box of the constraints, about the origin.
  _Function->SetCenter(ZelMathVector(0.0, 0.0, 0.0));
  ComputeBoundingBox();
  // The centre: the middle of the box, on the symmetry plane if there is one.
  ZelMathPoint centre((_BoxLow[0] + _BoxHigh[0]) * 0.5, (_BoxLow[1] + _BoxHigh[1]) * 0.5,
                      (_BoxLow[2] + _BoxHigh[2]) * 0.5);
  if (_SymPlane) centre = _SymPlane->Project(centre);
  _Function->SetCenter(centre.AsVector());
  // The squared distance to the farthest constraint.
  const double r2 = std::max(0.0, LargestSquareDistance(centre));
  // The subdivisions of the search grid.
  ComputeSubdivisions();
  // The scale: one over the radius (the radius first divided by the radius divisor, if set).
  double r = std::sqrt(r2);
  if (_RadiusDivisor > kMinRadiusDivisor) r /= _RadiusDivisor;
  const double scale = r > 0.0 ? 1.0 / r : 0.0;
  SetScaleFactors(r, scale);
  if (!_Mute) {
    ZelNuvOutput& out = ZelNuvOutput::GetOut();
    out << "ZelBasic2MarshCSTConditioner::ComputeCenterAndScale : Scale =" << scale << "\n";
    out << "ZelBasic2MarshCSTConditioner::ComputeCenterAndScale : Center (X,Y,Z) =" << centre.GetX()
        << "," << centre.GetY() << "," << centre.GetZ() << "\n";
  }
  return 0;
}

int ZelBasic2MarshCSTConditioner::FreezeScale(const ZelMathPoint& centre, double scale) {
  if (!_Function) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // A scale that is not positive has no inverse: nothing is changed.
  if (!(scale > 0.0) || !std::isfinite(scale)) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  _Function->SetCenter(centre.AsVector());
  SetScaleFactors(1.0 / scale, scale);
  if (!_Mute) {
    ZelNuvOutput& out = ZelNuvOutput::GetOut();
    out << "ZelBasic2MarshCSTConditioner::FreezeScale : Scale =" << scale << "\n";
    out << "ZelBasic2MarshCSTConditioner::FreezeScale : Center (X,Y,Z) =" << centre.GetX() << ","
        << centre.GetY() << "," << centre.GetZ() << "\n";
  }
  if (ZelMathMarshMetric* metric = _Function->GetMetric())
    metric->SetNormalization(centre.AsVector(), scale);
  _Frozen = 1;
  return 0;
}

void ZelBasic2MarshCSTConditioner::SetProgressContext(ZelMathProgressContext* progress) {
  if (progress == _Progress) return;
  if (progress) progress->AddRef();
  if (_Progress) _Progress->Release();
  _Progress = progress;
}

// ---- Queries -----------------------------------------------------------------------------------

short ZelBasic2MarshCSTConditioner::GetNuvConfigLevel() const {
  if (!_Function) return 0;
  return GetNuvLevel(_Function->GetSoftwareModification(), "Bid");
}

bool ZelBasic2MarshCSTConditioner::IsRadial() const {
  return !_Function || !_Function->HasSymPlane();
}

bool ZelBasic2MarshCSTConditioner::IsDegraded() const {
  return _SymPlane && _Function && !_Function->HasSymPlane();
}

int ZelBasic2MarshCSTConditioner::GetConfusedCenter(ZelListValZelMathPoint& list) const {
  list.RemoveAll();
  for (int i = 1; i <= _ConfusedCentres.Size(); ++i) list.Append(_ConfusedCentres[i]);
  return 0;
}

namespace {

// A scratch buffer of at least n vectors: reallocated (contents lost) only when n exceeds the
// capacity; null, with capacity 0, when the allocation fails.
ZelMathVector* Lend(std::unique_ptr<ZelMathVector[]>& buffer, int& capacity, int n) {
  if (n > capacity) {
    buffer.reset();
    buffer.reset(new (std::nothrow) ZelMathVector[n]);
    capacity = buffer ? n : 0;
  }
  return buffer.get();
}

// Slot i of a kind's cooked records, or null outside them.
template <class Record>
Record* Slot(const std::vector<std::unique_ptr<Record>>& slots, int i) {
  return (i >= 0 && static_cast<std::size_t>(i) < slots.size()) ? slots[i].get() : nullptr;
}

template <class Record>
bool Replace(std::vector<std::unique_ptr<Record>>& slots, int i, std::unique_ptr<Record> record) {
  if (!record || i < 0 || static_cast<std::size_t>(i) >= slots.size()) return false;
  slots[i] = std::move(record);
  return true;
}

}  // namespace

ZelMathVector* ZelBasic2MarshCSTConditioner::GetRawTab(int n) {
  return Lend(_RawTab, _RawTabCapacity, n);
}

ZelMathVector* ZelBasic2MarshCSTConditioner::GetScmTab(int n) {
  return Lend(_ScmTab, _ScmTabCapacity, n);
}

const ZelMathMarshPinpointConstraint* ZelBasic2MarshCSTConditioner::GetCookedPPC(int i) const {
  return Slot(_CookedPPC, i);
}

const ZelMathMarshLinearXYZConstraint* ZelBasic2MarshCSTConditioner::GetCookedLXYZC(int i) const {
  return Slot(_CookedLXYZC, i);
}

const ZelMathMarshLSConstraint* ZelBasic2MarshCSTConditioner::GetCookedLSC(int i) const {
  return Slot(_CookedLSC, i);
}

bool ZelBasic2MarshCSTConditioner::ReplaceCooked(
    int index, std::unique_ptr<ZelMathMarshPinpointConstraint> record) {
  return Replace(_CookedPPC, index, std::move(record));
}

bool ZelBasic2MarshCSTConditioner::ReplaceCooked(
    int index, std::unique_ptr<ZelMathMarshLinearXYZConstraint> record) {
  return Replace(_CookedLXYZC, index, std::move(record));
}

bool ZelBasic2MarshCSTConditioner::ReplaceCooked(int index,
                                                 std::unique_ptr<ZelMathMarshLSConstraint> record) {
  return Replace(_CookedLSC, index, std::move(record));
}

bool ZelBasic2MarshCSTConditioner::SetCookedValue(int kind, int index, int centre,
                                                  const ZelMathVector& value) {
  if (kind == 1) {
    ZelMathMarshPinpointConstraint* record = Slot(_CookedPPC, index);
    if (!record || centre != 0) return false;
    record->ChangeValue() = value;
    return true;
  }
  ZelIMathMarshPPCArray* ppc = nullptr;
  if (kind == 2) {
    if (const ZelMathMarshLinearXYZConstraint* record = Slot(_CookedLXYZC, index))
      ppc = record->GetPPCArray();
  } else if (kind == 3) {
    if (const ZelMathMarshLSConstraint* record = Slot(_CookedLSC, index))
      ppc = record->GetPPCArray();
  }
  // The array would throw for a centre outside it.
  if (!ppc || centre < 0 || centre >= ZelIMathMarshPPCArray::NbPCC(ppc)) return false;
  return ppc->SetValue(centre, value) == 0;
}

// ---- Settings ----------------------------------------------------------------------------------

int ZelBasic2MarshCSTConditioner::SetPreFunc(ZelMathMarshFunction* function) {
  _StoredPreFunc = function;
  _ActivePreFunc = function;
  return 0;
}

int ZelBasic2MarshCSTConditioner::ActivePreFunc(bool active) {
  _ActivePreFunc = active ? _StoredPreFunc : nullptr;
  return 0;
}

// ---- Raw constraints ---------------------------------------------------------------------------

ZelIMathMarshPPCArray* ZelBasic2MarshCSTConditioner::FindPPCArray(int kind, int listIndex,
                                                                  int item) const {
  ZelIMathMarshPPCArray* ppc = nullptr;
  if (kind == 1) {
    if (_PPCList && listIndex >= 1 && listIndex <= _PPCList->Size()) ppc = (*_PPCList)[listIndex];
  } else if (kind == 2) {
    if (_LXYZCList && listIndex >= 1 && listIndex <= _LXYZCList->Size())
      if (ZelIMathMarshLXYZCArray* array = (*_LXYZCList)[listIndex]) array->GetPPCArray(item, ppc);
  } else if (kind == 3) {
    if (_LSCList && listIndex >= 1 && listIndex <= _LSCList->Size())
      if (ZelIMathMarshLSCArray* array = (*_LSCList)[listIndex]) array->GetPPCArray(item, ppc);
  }
  return ppc;
}

const ZelMathMarshLinearXYZConstraint* ZelBasic2MarshCSTConditioner::FindLXYZCRecord(
    int listIndex, int item) const {
  if (!_LXYZCList || listIndex < 1 || listIndex > _LXYZCList->Size()) return nullptr;
  ZelIMathMarshLXYZCArray* array = (*_LXYZCList)[listIndex];
  ZelMathMarshLinearXYZConstraint* record = nullptr;
  if (!array || array->GetConstraint(item, record) != 0) return nullptr;
  return record;
}

int ZelBasic2MarshCSTConditioner::GetLSRecord(int listIndex, int item, ZelIMathMarshPPCArray*& ppc,
                                              ZelMathVector*& vectors, int& k) const {
  ppc = nullptr;
  vectors = nullptr;
  k = 0;
  if (!_LSCList || listIndex < 1 || listIndex > _LSCList->Size()) return 666;
  ZelIMathMarshLSCArray* array = (*_LSCList)[listIndex];
  if (!array || array->GetPPCArray(item, ppc) != 0 || !ppc) return 666;
  array->GetVectors(item, vectors);
  array->GetNbRows(item, k);
  // Rows need their vectors.
  if (k < 0 || (k > 0 && !vectors)) return 666;
  return 0;
}

const ZelMathMarshPinpointConstraint* ZelBasic2MarshCSTConditioner::FindRawConstraint(
    int kind, int listIndex, int item, int pointIndex) const {
  ZelIMathMarshPPCArray* array = FindPPCArray(kind, listIndex, item);
  ZelMathMarshPinpointConstraint* c = nullptr;
  if (!array || array->GetConstraint(kind == 1 ? item : pointIndex, c) != 0) return nullptr;
  return c;
}

void ZelBasic2MarshCSTConditioner::ResetPointCache() {
  _CacheArray = nullptr;
  _CacheListIndex = -101;
  _CacheItem = -101;
  _CacheKind = 0;
}

int ZelBasic2MarshCSTConditioner::GetPPCNumber(int kind, int listIndex, int item) {
  if (kind == 1) return 1;
  if (kind != 2 && kind != 3) return 0;
  return ZelIMathMarshPPCArray::NbPCC(FindPPCArray(kind, listIndex, item));
}

int ZelBasic2MarshCSTConditioner::GetPointAndDeriv(int kind, int listIndex, int item,
                                                   int pointIndex, int mirrored,
                                                   ZelMathPoint& point, int& dx, int& dy, int& dz) {
  // A pinpoint constraint has one point: any other point index is refused, cached or not.
  if (kind == 1 && pointIndex != 0) return 1;
  ZelIMathMarshPPCArray* array = nullptr;
  if (_CacheArray && kind == _CacheKind && listIndex == _CacheListIndex &&
      (kind == 1 || item == _CacheItem)) {
    array = _CacheArray;
  } else {
    array = FindPPCArray(kind, listIndex, item);
    if (!array) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    _CacheArray = array;
    _CacheKind = kind;
    _CacheListIndex = listIndex;
    _CacheItem = item;
  }
  // The array checks the index: an index outside it is refused, never read.
  ZelMathMarshPinpointConstraint* c = nullptr;
  const int rc = array->GetConstraint(kind == 1 ? item : pointIndex, c);
  if (rc != 0) return rc;
  if (!c) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  point = c->PntConverted();
  if (mirrored) point = _SymTransformation.Apply(point);
  dx = c->Idx();
  dy = c->Idy();
  dz = c->Idz();
  return 0;
}
