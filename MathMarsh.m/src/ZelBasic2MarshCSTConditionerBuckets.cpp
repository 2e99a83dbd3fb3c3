// Conditioner: placing raw constraints into buckets, and the voxel index that finds the buckets
// near a constraint.
//
// The voxel index covers the scaled domain with a grid of n cells per axis (plus one border
// layer): a voxel exists for every cell that holds a point of some bucket, and lists the buckets
// (by their index in the bucket list) that have a point in it. Cells are at least 2000 confusion
// tolerances wide, while constraints are confused within at most 100 of them, so the 27 voxels
// around a point hold every bucket the point can be confused with.
#include <algorithm>
#include <new>
#include <vector>

#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelMarshPixellisation.h"
#include "ZelMathMarshCSTBucket.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelNuvOutput.h"
#include "ZelSoftwareConfiguration.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelBasic2MarshCSTConditioner";

// ---- Buckets -----------------------------------------------------------------------------------

int ZelBasic2MarshCSTConditioner::UpdateBuckets(int kind, int listIndex, int item, int mirrored) {
  if (!_Buckets || !_Function) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  ZelRawCollint ids;
  ZelRawCollint found;
  bool searched = false;
  // The constraint must exist whole: its points, and for an LS record its rows.
  int rc = SearchNearBuckets(kind, listIndex, item, mirrored, searched, ids, found);
  if (rc != 0) return rc;
  // Without pixellisation every bucket is asked.
  if (!searched)
    for (int b = 1; b <= _Buckets->Size(); ++b)
      AskBucket(b, kind, listIndex, item, mirrored, found);
  // A bucket of its own, or the first found (the others merged into it).
  return PlaceInBuckets(kind, listIndex, item, mirrored, ids, found);
}

int ZelBasic2MarshCSTConditioner::SearchNearBuckets(int kind, int listIndex, int item, int mirrored,
                                                    bool& searched, ZelRawCollint& ids,
                                                    ZelRawCollint& found) {
  // The constraint's points and the largest total order among them.
  const int m = GetPPCNumber(kind, listIndex, item);
  if (m < 1) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (kind == 3) {
    ZelIMathMarshPPCArray* ppc = nullptr;
    ZelMathVector* vectors = nullptr;
    int k = 0;
    if (GetLSRecord(listIndex, item, ppc, vectors, k) != 0)
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  std::vector<ZelMathPoint> points(static_cast<std::size_t>(m));
  int t = 0;
  for (int p = 0; p < m; ++p) {
    int dx = 0, dy = 0, dz = 0;
    const int rc = GetPointAndDeriv(kind, listIndex, item, kind == 1 ? 0 : p, mirrored,
                                    points[static_cast<std::size_t>(p)], dx, dy, dz);
    if (rc != 0) return rc;
    t = std::max(t, dx + dy + dz);
  }
  if (!_Pixellisation) return 0;
  searched = true;
  // The search radius grows with the derivative order.
  const double d = GetConfusionValue();
  const double rho = t >= 2 ? d * 100.0 : (t == 1 ? d * 10.0 : d);
  // A warning for points closer to the symmetry plane than the radius.
  if (_Function->HasSymPlane())
    for (const ZelMathPoint& p : points)
      if (p.GetZ() < rho)
        ZelNuvOutput::GetOut() << " Contrainte trop proche du plan..."
                               << "\n";
  // Whether a point lies near one already placed; then the points join the partition.
  bool near = false;
  for (const ZelMathPoint& p : points)
    if (_Pixellisation->ExistePointInPartition(p, rho)) {
      near = true;
      break;
    }
  int first = -1;
  int rc = _Pixellisation->AddTableOfPointsInPartition(m, points.data(), first);
  if (rc != 0) return rc;
  rc = BuildIDList(m, points.data(), ids);
  if (rc != 0) return rc;
  if (!near) return 0;
  // One voxel: the buckets of it and its neighbours; several: every bucket.
  if (ids.Size() != 1) {
    for (int b = 1; b <= _Buckets->Size(); ++b)
      AskBucket(b, kind, listIndex, item, mirrored, found);
    return 0;
  }
  int adjacent[ZelMarsh3DBox::kMaxAdjacent];
  int count = 0;
  ZelMarsh3DBox::GetAdjacentId(ids[1], VoxelSubdiv(), adjacent, count);
  for (int a = 0; a < count; ++a) {
    const ZelMarsh3DBox* voxel = SearchBox(adjacent[a], 1, _VoxelIds.Size());
    if (!voxel) continue;
    const ZelRawCollint& registered = voxel->GetPoints();
    for (int q = 1; q <= registered.Size(); ++q)
      AskBucket(registered[q], kind, listIndex, item, mirrored, found);
  }
  found.RemoveDuplicates();
  return 0;
}

void ZelBasic2MarshCSTConditioner::AskBucket(int index, int kind, int listIndex, int item,
                                             int mirrored, ZelRawCollint& found) {
  if (index < 1 || index > _Buckets->Size()) return;
  ZelMathMarshCSTBucket* bucket = (*_Buckets)[index];
  if (!bucket) return;
  ZelMathPoint midpoint;
  if (!bucket->IsConfused(kind, listIndex, item, mirrored, midpoint)) return;
  found.Append(index);
  _ConfusedCentres.Append(midpoint);
}

int ZelBasic2MarshCSTConditioner::PlaceInBuckets(int kind, int listIndex, int item, int mirrored,
                                                 const ZelRawCollint& ids, ZelRawCollint& found) {
  // A constraint confused with nothing opens a bucket of its own.
  if (found.Size() == 0) {
    ZelMathMarshCSTBucket* bucket =
        new (std::nothrow) ZelMathMarshCSTBucket(this, GetConfusionValue());
    if (!bucket) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    const int rc = bucket->AddMember(kind, listIndex, item, mirrored);
    if (rc != 0) {
      delete bucket;
      return rc;
    }
    _Buckets->Append(bucket);
    return UpdateVoxels(ids, _Buckets->Size());
  }
  // It joins the first bucket found; the others are merged into that one.
  const int f = found[1];
  ZelMathMarshCSTBucket* target = (*_Buckets)[f];
  int rc = target->AddMember(kind, listIndex, item, mirrored);
  if (rc != 0) return rc;
  rc = UpdateVoxels(ids, f);
  for (int q = found.Size(); q >= 2; --q) {
    const int g = found[q];
    ZelMathMarshCSTBucket* other = (*_Buckets)[g];
    const int merged = target->Merge(other);
    if (rc == 0) rc = merged;
    delete other;
    (*_Buckets)[g] = nullptr;
    ZelNuvOutput::GetOut() << "Attention fusion de bucket !"
                           << "\n";
    for (int v = 1; v <= _Voxels.Size(); ++v) {
      ZelMarsh3DBox* voxel = _Voxels[v];
      if (!voxel) {
        const int missing = ZelMathErrorPtrNULL(kFile, __LINE__, 666);
        if (rc == 0) rc = missing;
        continue;
      }
      voxel->ReplacePoint(g, f);
    }
  }
  return rc;
}

int ZelBasic2MarshCSTConditioner::UpdateValues() {
  // The lists may have been touched since the last lookup.
  ResetPointCache();
  if (!_Buckets) return 0;
  for (int i = 1; i <= _Buckets->Size(); ++i) {
    ZelMathMarshCSTBucket* bucket = (*_Buckets)[i];
    if (!bucket) continue;
    if (bucket->GetKind() == 3)
      bucket->ComputeCookedSecondMember3();
    else
      bucket->ComputeCookedSecondMember();
  }
  return 0;
}

// ---- Voxel index -------------------------------------------------------------------------------

int ZelBasic2MarshCSTConditioner::VoxelSubdiv() const {
  // More cells than kMaxNbSubdiv would overflow the ids, and a grid needs one cell at least;
  // wider cells only make the neighbourhood larger, never miss a close bucket.
  return std::min(std::max(_NbSubdiv, 1), kMaxNbSubdiv);
}

int ZelBasic2MarshCSTConditioner::BuildIDList(int count, const ZelMathPoint* points,
                                              ZelRawCollint& ids) const {
  ids.RemoveAll();
  if (!points || count < 1 || !_Function) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  ZelMathVector centre;
  _Function->GetCenter(centre);
  const double scale = _Function->GetScale();
  const int n = VoxelSubdiv();
  auto idOf = [&](const ZelMathPoint& p) {
    return ZelMarsh3DBox::GetCellId((p.GetX() - centre.GetX()) * scale,
                                    (p.GetY() - centre.GetY()) * scale,
                                    (p.GetZ() - centre.GetZ()) * scale, n);
  };
  const int first = idOf(points[0]);
  ids.Append(first);
  for (int i = 1; i < count; ++i) {
    const int id = idOf(points[i]);
    if (id != first && ids.Locate(id) == 0) ids.Append(id);
  }
  return 0;
}

int ZelBasic2MarshCSTConditioner::SearchPositionID(int id, int& position) const {
  const int count = _VoxelIds.Size();
  if (count == 0) {
    position = 0;
    return -2;
  }
  if (id <= _VoxelIds[1]) {
    position = 1;
    return id == _VoxelIds[1] ? 0 : -1;
  }
  if (id >= _VoxelIds[count]) {
    position = count;
    return id == _VoxelIds[count] ? 0 : -2;
  }
  // Invariant: ids[low] < id < ids[high].
  int low = 1, high = count;
  while (high - low > 1) {
    const int mid = (low + high) / 2;
    const int value = _VoxelIds[mid];
    if (value == id) {
      position = mid;
      return 0;
    }
    if (value < id)
      low = mid;
    else
      high = mid;
  }
  position = high;
  return -1;
}

int ZelBasic2MarshCSTConditioner::UpdateVoxels(const ZelRawCollint& ids, int bucketIndex) {
  const bool strict = GetNuvConfigLevel() >= ZelNuvVersionLevel_NuvQ417K;
  // Without subdivisions the voxel is built as such (and refused under the strict level).
  const int n = _NbSubdiv < 1 ? _NbSubdiv : VoxelSubdiv();
  for (int q = 1; q <= ids.Size(); ++q) {
    const int id = ids[q];
    int position = 0;
    const int found = SearchPositionID(id, position);
    ZelMarsh3DBox* voxel = nullptr;
    if (found == 0) {
      voxel = _Voxels[position];
    } else {
      voxel = new (std::nothrow) ZelMarsh3DBox(id, n, strict);
      if (!voxel) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      // An invalid voxel never enters the index.
      if (!voxel->IsValid()) {
        delete voxel;
        return ZelMathErrorMessg("Box is not valid", 1, kFile, __LINE__);
      }
      if (found == -2) {
        _Voxels.Append(voxel);
        _VoxelIds.Append(id);
      } else {
        _Voxels.InsertAt(position, voxel);
        _VoxelIds.InsertAt(position, id);
      }
    }
    if (!voxel) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    voxel->AddPointIfAbsent(bucketIndex);
  }
  return 0;
}

ZelMarsh3DBox* ZelBasic2MarshCSTConditioner::SearchBox(int id, int low, int high) const {
  low = std::max(low, 1);
  high = std::min(high, _VoxelIds.Size());
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    const int value = _VoxelIds[mid];
    if (value == id) return _Voxels[mid];
    if (value < id)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return nullptr;
}

ZelMarsh3DBox* ZelBasic2MarshCSTConditioner::SearchBox(
    int id, int low, int high, const int* ids, const ZelListPtrZelMarsh3DBox* voxels) const {
  if (!ids || !voxels) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return nullptr;
  }
  // Array positions from 0; the voxel of position i stands at i + 1 in the list.
  low = std::max(low, 0);
  high = std::min(high, voxels->Size() - 1);
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    if (ids[mid] == id) return (*voxels)[mid + 1];
    if (ids[mid] < id)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return nullptr;
}
