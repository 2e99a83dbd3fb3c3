// Box cache of ZelMathMarshFunctionImp (building, the two box evaluations) and the extraction of
// coefficients and basis values (radial, symmetric, polynomial), and linear combinations.
//
// The lazy build of the cache (first evaluation or GetBoxes) runs once under _BoxMutex; the
// cache is published by the release store of _Boxes, and readers load it with acquire. Without
// cache mode the evaluations and extractions below write nothing else: the neighbour ids are the
// call's own, and the hand-over of rho^2 (a cache-mode device) is left alone.
#include <algorithm>
#include <cmath>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathMarshMonomials.h"
#include "ZelMathMarshSimdSums.h"
#include "ZelNuvOutput.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshFunctionImp";

namespace {

inline double SquareNorm(const ZelMathVector& d) {
  return d.GetX() * d.GetX() + d.GetY() * d.GetY() + d.GetZ() * d.GetZ();
}

inline bool IsNeighbour(const ZelMarsh3DBox& box, int i, int j, int k) {
  return std::abs(box.GetI() - i) < 2 && std::abs(box.GetJ() - j) < 2 &&
         std::abs(box.GetK() - k) < 2;
}

// Calls visit(i) for every source index i in [0, n) that a box next to the cell of the
// normalised point u holds, box by box in list order.
template <class Visit>
void ForEachNeighbourSource(const ZelListPtrZelMarsh3DBox& boxes, const ZelMathVector& u,
                            int subdivisions, int n, Visit&& visit) {
  const int ci = ZelMarsh3DBox::GetCellCoordinate(u.GetX(), subdivisions);
  const int cj = ZelMarsh3DBox::GetCellCoordinate(u.GetY(), subdivisions);
  const int ck = ZelMarsh3DBox::GetCellCoordinate(u.GetZ(), subdivisions);
  for (int b = 1; b <= boxes.Size(); ++b) {
    const ZelMarsh3DBox& box = *boxes[b];
    if (!IsNeighbour(box, ci, cj, ck)) continue;
    const ZelRawCollint& points = box.GetPoints();
    for (int p = 1; p <= points.Size(); ++p) {
      const int i = points[p];
      if (i >= 0 && i < n) visit(i);
    }
  }
}

void DeleteBoxes(std::vector<ZelMarsh3DBox*>& boxes) {
  for (ZelMarsh3DBox* box : boxes) delete box;
  boxes.clear();
}

}  // namespace

// ---- Building ---------------------------------------------------------------------------------

bool ZelMathMarshFunctionImp::NeedsLazyBoxes() const {
  return _R2Max <= 1.0 && _CodeLevel >= 7 && !Boxes();
}

// Double-checked: a published cache costs one acquire load; the first callers wait on the lock
// while one of them builds. A build that fails leaves no cache, and the next call tries again.
void ZelMathMarshFunctionImp::EnsureLazyBoxes() const {
  if (!NeedsLazyBoxes()) return;
  std::lock_guard<std::mutex> lock(_BoxMutex);
  if (NeedsLazyBoxes()) BuildListofBoxes();
}

void ZelMathMarshFunctionImp::FreeBoxes() const {
  // A source copy laid out for this list goes with it (a new list may take its address).
  const ZelMathMarshSimdSources* copy = _SimdSources.load(std::memory_order_acquire);
  if (copy && copy->boxes) FreeSimdSources();
  ZelListPtrZelMarsh3DBox* boxes = _Boxes.exchange(nullptr, std::memory_order_acq_rel);
  if (boxes) {
    CleanBoxes(boxes);
    delete boxes;
  }
  delete[] _BoxIds;
  _BoxIds = nullptr;
  _NbSubdiv = 0;
  _NewBoxEval = false;
}

int ZelMathMarshFunctionImp::CleanBoxes(ZelListPtrZelMarsh3DBox* list) {
  if (!list) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  for (int p = 1; p <= list->Size(); ++p) delete (*list)[p];
  list->RemoveAll();
  return 0;
}

// Replaces the cache by one built for the function's own sources. The new list is built aside
// and published last, after the ids, the subdivisions and the layout flag.
void ZelMathMarshFunctionImp::BuildListofBoxes() const {
  const bool newLayout = (_CodeLevel >= 9 && _R2Max < 0.0841) || (_R2Max < 10.0841 && _Symmetric);
  FreeBoxes();
  _NewBoxEval = newLayout;
  ZelListPtrZelMarsh3DBox* list = nullptr;
  int* ids = nullptr;
  int nbSubdiv = 0;
  BuildListofBoxes(_NbSources, _Sources, list, ids, nbSubdiv, newLayout);
  _BoxIds = ids;
  _NbSubdiv = nbSubdiv;
  _Boxes.store(list, std::memory_order_release);
}

int ZelMathMarshFunctionImp::BuildListofBoxes(int n, const ZelMathVector* points,
                                              ZelListPtrZelMarsh3DBox*& list, int*& ids,
                                              int& nbSubdiv, bool newLayout) const {
  // Drop the old cache.
  if (list) {
    CleanBoxes(list);
    delete list;
    list = nullptr;
  }
  delete[] ids;
  ids = nullptr;
  nbSubdiv = 0;
  // A support too wide for a useful grid (or not a number): no cache.
  double r = std::sqrt(_R2Max);
  if (!(r <= 1.91)) return 0;
  if (n > 0 && !points) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // Cells at least as wide as the support; the ids must fit in an int, which wider cells
  // keep true for the smallest radii.
  r = std::max(r, 0.001);
  const int s = std::min(static_cast<int>(std::floor(2.0 / r)), ZelMarsh3DBox::kMaxNbSubdiv);
  if (2.0 / s < r) ZelNuvOutput::GetOut() << "Pb NbSubdiv ..." << r - 2.0 / s << "\n";
  // Sources into their cells.
  std::vector<ZelMarsh3DBox*> boxes;
  std::unordered_map<int, std::size_t> position;
  for (int i = 0; i < n; ++i) {
    const ZelMathVector& p = points[i];
    if (_Symmetric && p.GetZ() < 0.0)
      ZelNuvOutput::GetOut() << " Passage de l'autre cote du mirroire (" << i << ") !!"
                             << "\n";
    const int id = ZelMarsh3DBox::GetCellId(p.GetX(), p.GetY(), p.GetZ(), s);
    auto found = position.find(id);
    if (found == position.end()) {
      ZelMarsh3DBox* box = new (std::nothrow) ZelMarsh3DBox(id, s);
      if (!box || !box->IsValid()) {
        delete box;
        DeleteBoxes(boxes);
        return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      }
      found = position.emplace(id, boxes.size()).first;
      boxes.push_back(box);
    }
    boxes[found->second]->AddPoint(i);
  }
  // Boxes in the order they were met, or (new layout) sorted by id.
  const int count = static_cast<int>(boxes.size());
  // The new layout sorts boxes and ids by id.
  if (newLayout) {
    std::sort(boxes.begin(), boxes.end(), [](const ZelMarsh3DBox* a, const ZelMarsh3DBox* b) {
      return a->GetId() < b->GetId();
    });
    ids = new (std::nothrow) int[count > 0 ? count : 1];
    if (!ids) {
      DeleteBoxes(boxes);
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    }
    for (int b = 0; b < count; ++b) ids[b] = boxes[b]->GetId();
  }
  list = new (std::nothrow) ZelListPtrZelMarsh3DBox;
  if (!list) {
    DeleteBoxes(boxes);
    delete[] ids;
    ids = nullptr;
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  list->Reserve(count);
  for (ZelMarsh3DBox* box : boxes) list->Append(box);
  nbSubdiv = s;
  if (!_Mute)
    ZelNuvOutput::GetOut() << "Nb boxes = " << count << " rayon  = " << r
                           << " NbSubdiv = " << nbSubdiv << "\n";
  return 0;
}

ZelMarsh3DBox* ZelMathMarshFunctionImp::SearchBox(int id, int first, int last) const {
  ZelListPtrZelMarsh3DBox* boxes = Boxes();
  if (!boxes || !_BoxIds) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return nullptr;
  }
  first = std::max(first, 0);
  last = std::min(last, boxes->Size() - 1);
  while (first <= last) {
    const int middle = first + (last - first) / 2;
    if (_BoxIds[middle] == id) return (*boxes)[middle + 1];
    if (_BoxIds[middle] < id)
      first = middle + 1;
    else
      last = middle - 1;
  }
  return nullptr;
}

ZelListPtrZelMarsh3DBox* ZelMathMarshFunctionImp::GetBoxes() const {
  EnsureLazyBoxes();
  return Boxes();
}

// ---- Box evaluations --------------------------------------------------------------------------

// The sources of one box, as in the direct sum; in plain mode rho^2 is computed here, tested
// against the support and, in cache mode, handed over to the kernel step.
void ZelMathMarshFunctionImp::AddBoxSources(const ZelMarsh3DBox& box, const ZelMathVector& u,
                                            int count, const int* dx, const int* dy, const int* dz,
                                            bool below, double* acc, bool& failed) const {
  const ZelRawCollint& points = box.GetPoints();
  for (int p = 1; p <= points.Size(); ++p) {
    const int i = points[p];
    if (i < 0 || i >= _NbSources) continue;
    AddBoxSource(i, u, count, dx, dy, dz, below, acc, failed);
  }
}

void ZelMathMarshFunctionImp::AddBoxSource(int i, const ZelMathVector& u, int count,
                                           const int* dx, const int* dy, const int* dz, bool below,
                                           double* acc, bool& failed) const {
  if (_Symmetric) {
    AddSymmetricTerms(i, u, below, true, count, dx, dy, dz, acc, failed);
    return;
  }
  const ZelMathVector d = u - _Sources[i];
  const double rho2 = SquareNorm(d);
  if (!(rho2 <= _R2Max)) return;
  // Without cache mode the kernel step computes rho^2 itself (the same value).
  if (_CacheMode) _HandedRho2 = rho2;
  const ZelMathVector& c = _Coefficients[i];
  for (int k = count - 1; k >= 0; --k) {
    if (static_cast<long long>(dx[k]) + dy[k] + dz[k] > 7) continue;
    const short gamma[3] = {static_cast<short>(_Derx[i] + dx[k]),
                            static_cast<short>(_Dery[i] + dy[k]),
                            static_cast<short>(_Derz[i] + dz[k])};
    const double v = SolEm(d, gamma, failed);
    acc[3 * k] += c.GetX() * v;
    acc[3 * k + 1] += c.GetY() * v;
    acc[3 * k + 2] += c.GetZ() * v;
  }
}

int ZelMathMarshFunctionImp::EvalBox(const ZelMathVector& u, int count, const int* dx,
                                     const int* dy, const int* dz, double* acc,
                                     bool& failed) const {
  // The cache and the argument arrays must be there.
  ZelListPtrZelMarsh3DBox* boxes = Boxes();
  if (!boxes || !_BoxIds || !dx || !dy || !dz || !acc)
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (_Metric) return ZelMathErrorMessg("Not implemented", 33, kFile, __LINE__);
  // The symmetric mode searches around the image above the mirror.
  bool below = false;
  double zSearch = u.GetZ();
  if (_Symmetric) {
    below = u.GetZ() < 0.0;
    zSearch = std::fabs(u.GetZ());
  } else if (_CacheMode) {
    _BoxRadiusHandedOver = true;
  }
  // The neighbour ids are this call's own.
  int neighbourIds[ZelMarsh3DBox::kMaxAdjacent];
  int nbIds = 0;
  ZelMarsh3DBox::GetAdjacentId(u.GetX(), u.GetY(), zSearch, _NbSubdiv, neighbourIds, nbIds);
  const int last = boxes->Size() - 1;
  // The positions of the neighbour boxes in the sorted list, for the vectorised sums. The ids
  // come in increasing order (the last axis fastest), so each search starts after the box found
  // before, and the next cell along the last axis is most often the next box.
  int positions[ZelMarsh3DBox::kMaxAdjacent];
  int nbPositions = 0;
  int from = 0;
  for (int b = 0; b < nbIds; ++b) {
    // Ids out of order would search from the start.
    if (b > 0 && neighbourIds[b] <= neighbourIds[b - 1]) from = 0;
    if (from <= last && _BoxIds[from] == neighbourIds[b]) {
      positions[nbPositions++] = from++;
      continue;
    }
    int first = from, end = last;
    while (first <= end) {
      const int middle = first + (end - first) / 2;
      if (_BoxIds[middle] == neighbourIds[b]) {
        positions[nbPositions++] = middle;
        first = middle + 1;
        break;
      }
      if (_BoxIds[middle] < neighbourIds[b])
        first = middle + 1;
      else
        end = middle - 1;
    }
    // Found or not, every box before `first` has a smaller id than the ids still to come.
    from = first;
  }
  if (!SimdSum(u, count, dx, dy, dz, positions, nbPositions, below, acc, failed)) {
    for (int b = 0; b < nbPositions; ++b)
      AddBoxSources(*(*boxes)[positions[b] + 1], u, count, dx, dy, dz, below, acc, failed);
  }
  // The box radius is handed over once per evaluation.
  if (_CacheMode) _BoxRadiusHandedOver = false;
  return 0;
}

int ZelMathMarshFunctionImp::EvalBox_Old(const ZelMathVector& u, int count, const int* dx,
                                         const int* dy, const int* dz, double* acc,
                                         bool& failed) const {
  ZelListPtrZelMarsh3DBox* boxes = Boxes();
  if (!boxes) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (_Symmetric)
    return ZelMathErrorMessg("EvalBox_OldForbidden in Symetric Mode", 1, kFile, __LINE__);
  if (!_CacheMode)
    return ZelMathErrorMessg("EvalBox Forbidden in no cache Mode", 1, kFile, __LINE__);
  if (_Metric) return ZelMathErrorMessg("Not implemented", 33, kFile, __LINE__);
  const int i = ZelMarsh3DBox::GetCellCoordinate(u.GetX(), _NbSubdiv);
  const int j = ZelMarsh3DBox::GetCellCoordinate(u.GetY(), _NbSubdiv);
  const int k = ZelMarsh3DBox::GetCellCoordinate(u.GetZ(), _NbSubdiv);
  _BoxRadiusHandedOver = true;
  // The neighbour boxes in list order, for the vectorised sums (27 at most: one box per cell).
  int positions[ZelMarsh3DBox::kMaxAdjacent];
  int nbPositions = 0;
  bool tooMany = false;
  for (int p = 1; p <= boxes->Size(); ++p) {
    if (!IsNeighbour(*(*boxes)[p], i, j, k)) continue;
    if (nbPositions == ZelMarsh3DBox::kMaxAdjacent) {
      tooMany = true;
      break;
    }
    positions[nbPositions++] = p - 1;
  }
  if (tooMany || !SimdSum(u, count, dx, dy, dz, positions, nbPositions, false, acc, failed)) {
    for (int p = 1; p <= boxes->Size(); ++p) {
      const ZelMarsh3DBox* box = (*boxes)[p];
      if (IsNeighbour(*box, i, j, k)) AddBoxSources(*box, u, count, dx, dy, dz, false, acc, failed);
    }
  }
  _BoxRadiusHandedOver = false;
  return 0;
}

// ---- Coefficients -----------------------------------------------------------------------------

int ZelMathMarshFunctionImp::GetFunctionCoef(ZelMathVector*& coefficients, int& nbRadial,
                                             int& nbPolynomial) {
  coefficients = _Coefficients;
  nbRadial = _NbSources;
  nbPolynomial = GetNumberOfMonomials();
  return nbRadial + nbPolynomial;
}

int ZelMathMarshFunctionImp::GetPolynomialCoef(const double* points, int nbPoints, double*& values,
                                               bool allocate) const {
  const int m = GetNumberOfMonomials();
  const long long size = static_cast<long long>(nbPoints) * m;
  if (size < 1) return 0;
  if (allocate) {
    delete[] values;
    values = new (std::nothrow) double[static_cast<std::size_t>(size)];
  }
  if (!values || !points) return ZelMathErrorPtrNULL(kFile, __LINE__, -666);
  for (int p = 0; p < nbPoints; ++p) {
    ZelMathVector u;
    NormalisePoint(points + 3 * p, u);
    double* row = values + static_cast<std::size_t>(p) * m;
    ZelMathMarshForEachMonomial(_Order, [&](int a, int b, int c, int j) {
      row[j] = Polm(u, a, b, c, 0, 0, 0);
    });
  }
  return m;
}

int ZelMathMarshFunctionImp::GetRadialCoef(const double* x, double*& values, int& count,
                                           ZelRawCollint* indices, bool allocate) const {
  if (_Symmetric) return ZelMathErrorMessg("Forbidden in Symetric Mode", 1, kFile, __LINE__);
  const int n = _NbSources;
  if (allocate) {
    delete[] values;
    values = new (std::nothrow) double[n > 0 ? n : 1];
  }
  if (!values || !x || !_Sources || !_Derx || !_Dery || !_Derz)
    return ZelMathErrorPtrNULL(kFile, __LINE__, -666);
  if (Boxes()) return GetRadialCoefByBox(x, values, count, indices);
  ZelMathVector u;
  NormalisePoint(x, u);
  if (_CacheMode) _BoxRadiusHandedOver = false;
  ZelMathMarshMetric::Accelerator* accelerator = _Metric ? _Metric->NewAccelerator(u, -1) : nullptr;
  const ZelMathPoint p(u.GetX(), u.GetY(), u.GetZ());
  bool failed = false;
  for (int i = 0; i < n; ++i) {
    const short gamma[3] = {_Derx[i], _Dery[i], _Derz[i]};
    ZelMathVector d = u - _Sources[i];
    if (_Metric) {
      // The metric's difference is negated as in the direct sum, so that the basis values
      // reproduce the evaluation also for sources of odd derivative order.
      const ZelMathVector& s = _Sources[i];
      _Metric->EvalMetric(p, ZelMathPoint(s.GetX(), s.GetY(), s.GetZ()), d, accelerator, i, false);
      d = -d;
    }
    values[i] = SolEm(d, gamma, failed);
  }
  delete accelerator;
  count = n;
  if (failed) return 1;
  return n;
}

int ZelMathMarshFunctionImp::GetRadialCoefByBox(const double* x, double* values, int& count,
                                                ZelRawCollint* indices) const {
  ZelListPtrZelMarsh3DBox* boxes = Boxes();
  if (!x || !values || !boxes || !_Sources || !_Derx || !_Dery || !_Derz)
    return ZelMathErrorPtrNULL(kFile, __LINE__, -666);
  if (_Symmetric)
    return ZelMathErrorMessg("GetRadialCoefByBox Forbidden in Symetric Mode", -1, kFile, __LINE__);
  if (!_CacheMode)
    return ZelMathErrorMessg("GetRadialCoefByBox Forbidden in No Cache Mode", -1, kFile, __LINE__);
  if (_Metric) return ZelMathErrorMessg("Not implemented", 33, kFile, __LINE__);
  if (indices) indices->RemoveAll();
  const int n = _NbSources;
  std::fill(values, values + n, 0.0);
  ZelMathVector u;
  NormalisePoint(x, u);
  const bool former = _BoxRadiusHandedOver;
  const bool handOver = _CodeLevel >= 14;
  _BoxRadiusHandedOver = handOver;
  bool failed = false;
  count = 0;
  ForEachNeighbourSource(*boxes, u, _NbSubdiv, n, [&](int i) {
    const ZelMathVector d = u - _Sources[i];
    const double rho2 = SquareNorm(d);
    if (handOver) {
      if (rho2 > _R2Max) return;
      _HandedRho2 = rho2;
    }
    const short gamma[3] = {_Derx[i], _Dery[i], _Derz[i]};
    values[i] = SolEm(d, gamma, failed);
    // A source counts when it lies inside the support (tested on its own distance).
    if (handOver || rho2 < _R2Max) {
      if (indices) indices->Append(i);
      ++count;
    }
  });
  _BoxRadiusHandedOver = former;
  if (failed) return 1;
  return n;
}

// even[i] and odd[i] for source i at the normalised point u.
int ZelMathMarshFunctionImp::FillSymCoef(const ZelMathVector& u, int i, double* even, double* odd,
                                         bool& failed) const {
  const ZelMathVector& p = _Sources[i];
  const short gamma[3] = {_Derx[i], _Dery[i], _Derz[i]};
  const double sign = (_Derz[i] % 2 != 0) ? -1.0 : 1.0;
  const double a = SolEm(u - p, gamma, failed);
  const double b = SolEm(u - ZelMathVector(p.GetX(), p.GetY(), -p.GetZ()), gamma, failed);
  even[i] = a + sign * b;
  odd[i] = a - sign * b;
  return 0;
}

int ZelMathMarshFunctionImp::GetSymCoef(const double* x, double*& even, double*& odd, int& count,
                                        ZelRawCollint* indices, bool allocate) const {
  if (!_Symmetric) return ZelMathErrorMessg("Forbidden in No Symetric Mode", -1, kFile, __LINE__);
  if (_Metric) return ZelMathErrorMessg("Not implemented", 33, kFile, __LINE__);
  const int n = _NbSources;
  if (allocate) {
    delete[] even;
    delete[] odd;
    even = new (std::nothrow) double[n > 0 ? n : 1];
    odd = new (std::nothrow) double[n > 0 ? n : 1];
  }
  if (!even || !odd || !x || !_Sources || !_Derx || !_Dery || !_Derz)
    return ZelMathErrorPtrNULL(kFile, __LINE__, -666);
  if (Boxes()) return GetSymCoefByBox(x, even, odd, count, indices);
  ZelMathVector u;
  NormalisePoint(x, u);
  if (_CacheMode) _BoxRadiusHandedOver = false;
  bool failed = false;
  for (int i = 0; i < n; ++i) FillSymCoef(u, i, even, odd, failed);
  count = n;
  if (failed) return 1;
  return n;
}

int ZelMathMarshFunctionImp::GetSymCoefByBox(const double* x, double* even, double* odd, int& count,
                                             ZelRawCollint* indices) const {
  ZelListPtrZelMarsh3DBox* boxes = Boxes();
  if (!x || !even || !odd || !boxes || !_Sources || !_Derx || !_Dery || !_Derz)
    return ZelMathErrorPtrNULL(kFile, __LINE__, -666);
  if (!_Symmetric)
    return ZelMathErrorMessg("GetSymCoefByBox Forbidden in No Symetric Mode", -1, kFile, __LINE__);
  if (_Metric) return ZelMathErrorMessg("Not implemented", 33, kFile, __LINE__);
  if (_CodeLevel < 14)
    return ZelMathErrorMessg("GetSymCoefByBox Forbidden if Level < 14", 1, kFile, __LINE__);
  ZelMathVector u;
  NormalisePoint(x, u);
  if (!(u.GetZ() > 0.0))
    return ZelMathErrorMessg("GetSymCoefByBox Not implemented for Z < 0 !!", 1, kFile, __LINE__);
  if (indices) indices->RemoveAll();
  const int n = _NbSources;
  std::fill(even, even + n, 0.0);
  std::fill(odd, odd + n, 0.0);
  // The hand-over is a cache-mode device (the kernel step ignores it otherwise): without cache
  // mode it is left alone, so that the extraction writes nothing.
  const bool former = _BoxRadiusHandedOver;
  bool failed = false;
  count = 0;
  ForEachNeighbourSource(*boxes, u, _NbSubdiv, n, [&](int i) {
    const ZelMathVector& s = _Sources[i];
    const ZelMathVector d[2] = {u - s, u - ZelMathVector(s.GetX(), s.GetY(), -s.GetZ())};
    const double rho2[2] = {SquareNorm(d[0]), SquareNorm(d[1])};
    if (rho2[0] > _R2Max && rho2[1] > _R2Max) return;
    const short gamma[3] = {_Derx[i], _Dery[i], _Derz[i]};
    double value[2] = {0.0, 0.0};
    for (int image = 0; image < 2; ++image) {
      if (rho2[image] > _R2Max) continue;
      if (_CacheMode) {
        _HandedRho2 = rho2[image];
        _BoxRadiusHandedOver = true;
      }
      value[image] = SolEm(d[image], gamma, failed);
    }
    const double sign = (_Derz[i] % 2 != 0) ? -1.0 : 1.0;
    even[i] = value[0] + sign * value[1];
    odd[i] = value[0] - sign * value[1];
    if (indices) indices->Append(i);
    ++count;
  });
  if (_CacheMode) _BoxRadiusHandedOver = former;
  if (failed) return 1;
  return n;
}

// ---- Linear combinations ----------------------------------------------------------------------

ZelMathMarshFunction* ZelMathMarshFunctionImp::CreateLinearCombinationWith(
    int count, ZelMathMarshFunction** functions, double* weights) const {
  // Only a valid function combines.
  if (!_Valid) return nullptr;
  // Nothing to combine: a copy of this function.
  if (count < 1) {
    ZelMathMarshFunctionImp* copy = new (std::nothrow) ZelMathMarshFunctionImp(*this);
    if (copy) copy->AddRef();
    return copy;
  }
  // Same sources, orders and layout of coefficients everywhere.
  if (!functions || !weights || !_Coefficients || !_Sources || !_Derx || !_Dery || !_Derz)
    return nullptr;
  std::vector<const ZelMathMarshFunctionImp*> others(count);
  for (int j = 0; j < count; ++j) {
    const ZelMathMarshFunctionImp* g = DownCast(functions[j]);
    if (!g || !g->_Valid || g->_Order != _Order || g->_NbSources != _NbSources ||
        g->_NbCoefficients != _NbCoefficients || g->GetScale() != GetScale() || !g->_Coefficients ||
        !g->_Sources || !g->_Derx || !g->_Dery || !g->_Derz)
      return nullptr;
    for (int i = 0; i < _NbSources; ++i)
      if (g->_Sources[i] != _Sources[i] || g->_Derx[i] != _Derx[i] || g->_Dery[i] != _Dery[i] ||
          g->_Derz[i] != _Derz[i])
        return nullptr;
    others[j] = g;
  }
  // C + sum_j w_j (C^(j) - C), coefficient by coefficient.
  ZelMathMarshFunctionImp* result = new (std::nothrow) ZelMathMarshFunctionImp(*this);
  if (!result) return nullptr;
  result->AddRef();
  if (!result->_Coefficients) return result;
  for (int i = 0; i < _NbCoefficients; ++i) {
    ZelMathVector c = _Coefficients[i];
    for (int j = 0; j < count; ++j)
      c += (others[j]->_Coefficients[i] - _Coefficients[i]) * weights[j];
    result->_Coefficients[i] = c;
  }
  // New coefficients: no source copy of the vectorised sums may keep the copied ones.
  result->DropSimdSources();
  return result;
}
