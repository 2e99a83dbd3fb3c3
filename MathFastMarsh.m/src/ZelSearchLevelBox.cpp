// Sparse multi-level search grid and its cells.
#include "ZelSearchLevelBox.h"

#include <algorithm>
#include <cmath>

#include "ZelFMMSubSet.h"
#include "ZelMathMarshErrors.h"
#include "ZelNuvOutput.h"

// Sorts points into cubic grids of increasing fineness over one enclosing cube and uses them to
// gather the neighbours of a query. Each inserted point index is stored once per level, so a
// single level is enough to answer a query. Only cells that receive a point are created, and each
// keeps the bounds of its own points for skipping it by distance. The point array is borrowed, so
// it must outlive the grid and its copies, and its coordinates must not change after construction.
static const char* const kFile = "MathFastMarsh.m\\src\\ZelSearchLevelBox";
static const char* const kBoxFile = "MathFastMarsh.m\\src\\ZelSearchBox";

// ---- cell -------------------------------------------------------------------------------------

ZelSearchBox::ZelSearchBox(int id, const ZelMathPoint* points) : _Id(id), _Points(points) {}

int ZelSearchBox::AddIndex(int i) {
  if (!_Points) return ZelMathErrorPtrNULL(kBoxFile, __LINE__, 666);
  _Indices.insert(i);
  _Box.AddInside(_Points[i]);
  return 0;
}

int ZelSearchBox::Search(const ZelMathPoint& query, ZelFMMSubSet& subset) const {
  if (!_Points) return ZelMathErrorPtrNULL(kBoxFile, __LINE__, 666);
  // The bounds enclose every point added to the cell, so when they lie beyond the subset's current
  // limit no point inside can be nearer.
  if (_Box.SquareDistanceTo(query) > subset.GetSquareMaxDist()) return 0;
  for (int i : _Indices) {
    const double d2 = _Points[i].SquareDistanceTo(query);
    // A zero distance is left out, which drops the query point itself and any duplicate of it.
    if (d2 > 0.0) subset.InsertElement(i, d2, false);
  }
  return 0;
}

// ---- levels -----------------------------------------------------------------------------------

ZelSearchLevelBox::ZelSearchLevelBox(const ZelMathPoint* points, int n, const int* indices)
    : _Points(points), _NbPoints(n > 0 ? n : 0) {
  if (!_Points || _NbPoints == 0) return;
  // The cube: the points' bounds, widened to the largest extent + 0.001, centred on them.
  double lo[3] = {1e37, 1e37, 1e37}, hi[3] = {-1e37, -1e37, -1e37};
  for (int i = 0; i < _NbPoints; ++i)
    for (int a = 0; a < 3; ++a) {
      // A NaN coordinate fails both comparisons and leaves the bounds unchanged.
      lo[a] = std::min(lo[a], _Points[i][a]);
      hi[a] = std::max(hi[a], _Points[i][a]);
    }
  double extent[3];
  for (int a = 0; a < 3; ++a) extent[a] = hi[a] - lo[a];
  // The added 0.001 keeps the side above zero when all points coincide, so the inverse below stays
  // finite. Extents 4, 2 and 1 give a side of 4.001 and move the low corner by 0.0005, 1.0005 and
  // 1.5005.
  _Side = std::max({extent[0], extent[1], extent[2]}) + 0.001;
  for (int a = 0; a < 3; ++a) {
    if (extent[a] < _Side) lo[a] -= (_Side - extent[a]) / 2.0;
    _Origin[a] = lo[a];
  }
  _InvSide = 1.0 / _Side;
  for (int k = 0; k < _NbPoints; ++k) {
    const int i = indices ? indices[k] : k;
    for (int l = 0; l < _NbLevels; ++l) {
      const int id = GetIdFromPoint(_Points[i], l);
      std::unique_ptr<ZelSearchBox>& cell = _Levels[l][id];
      if (!cell) cell = std::make_unique<ZelSearchBox>(id, _Points);
      cell->AddIndex(i);
    }
  }
  for (int l = 0; l < _NbLevels; ++l)
    ZelNuvOutput::GetOut() << "Nb Boxes at level " << l << " = "
                           << static_cast<int>(_Levels[l].size()) << "\n";
}

ZelSearchLevelBox::ZelSearchLevelBox(const ZelSearchLevelBox& other) {
  CopyFrom(other);
}

ZelSearchLevelBox& ZelSearchLevelBox::operator=(const ZelSearchLevelBox& other) {
  // Copying onto itself would clear the cells before they were read.
  if (this != &other) CopyFrom(other);
  return *this;
}

ZelSearchLevelBox::~ZelSearchLevelBox() = default;

void ZelSearchLevelBox::CopyFrom(const ZelSearchLevelBox& other) {
  std::copy(other._Origin, other._Origin + 3, _Origin);
  _Side = other._Side;
  _InvSide = other._InvSide;
  _Points = other._Points;
  _NbLevels = other._NbLevels;
  _NbPoints = other._NbPoints;
  for (int l = 0; l < kLevels; ++l) {
    _Levels[l].clear();
    for (const auto& [id, cell] : other._Levels[l])
      _Levels[l][id] = std::make_unique<ZelSearchBox>(*cell);
  }
}

int ZelSearchLevelBox::GetIdFromPoint(const ZelMathPoint& p, int level) const {
  return GetIdFromPoint((p.GetX() - _Origin[0]) * _InvSide, (p.GetY() - _Origin[1]) * _InvSide,
                        (p.GetZ() - _Origin[2]) * _InvSide, level);
}

int ZelSearchLevelBox::GetIdFromPoint(double u, double v, double w, int level) const {
  // Each axis has 2 cells at level 0 and twice as many at each further level. At level 1, (0.3,
  // 0.6, 0.9) falls in cells 1, 2 and 3, giving id (1 * 4 + 2) * 4 + 3 = 27. Ids repeat between
  // levels, so one means nothing without its level.
  const int c = 1 << (level + 1);
  auto cellOf = [c](double t) {
    const double f = std::floor(c * t);
    // A coordinate that is not a number lands in cell 0.
    if (!(f > 0.0)) return 0;
    // Coordinates past the cube go to the last cell, and comparing before the cast keeps huge
    // values out of the int conversion.
    return f >= c ? c - 1 : static_cast<int>(f);
  };
  return (cellOf(u) * c + cellOf(v)) * c + cellOf(w);
}

const ZelSearchBox* ZelSearchLevelBox::GetCell(int level, int id) const {
  if (level < 0 || level >= kLevels) return nullptr;
  // A lookup with find never creates a cell, so a region without points gives null.
  const auto it = _Levels[level].find(id);
  return it == _Levels[level].end() ? nullptr : it->second.get();
}

int ZelSearchLevelBox::CompleteSubSet(const ZelMathPoint& query, ZelFMMSubSet* subset) const {
  if (!subset || _NbLevels < 1) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The finest level whose cell around the query still holds more than t points, looked
  // for while the previous cell examined held more than 8 t.
  const std::size_t t = static_cast<std::size_t>(subset->GetMaxSize() + 5);
  int chosen = 0;
  std::size_t previous = static_cast<std::size_t>(-1);
  // With t = 15, own cells of 500, 90 and 12 points choose level 1: 90 exceeds 15 but not 120, so
  // level 2 is not examined. If no cell qualifies, level 0 is used.
  for (int l = 0; l < _NbLevels && previous > 8 * t; ++l) {
    const ZelSearchBox* cell = GetCell(l, GetIdFromPoint(query, l));
    previous = cell ? cell->GetIndices().size() : 0;
    if (cell && previous > t) chosen = l;
  }
  // The query's own cell first, then every other cell of the level by id.
  const int own = GetIdFromPoint(query, chosen);
  if (const ZelSearchBox* cell = GetCell(chosen, own)) cell->Search(query, *subset);
  for (const auto& [id, cell] : _Levels[chosen])
    if (id != own) cell->Search(query, *subset);
  return 0;
}

int ZelSearchLevelBox::RemoveIndex(int i) {
  if (!_Points) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  for (int l = 0; l < _NbLevels; ++l) {
    // The cell is found again from the point's coordinates, so a point moved since insertion would
    // be looked up in the wrong cell. An emptied cell stays in its level.
    const auto it = _Levels[l].find(GetIdFromPoint(_Points[i], l));
    if (it != _Levels[l].end()) it->second->RemoveIndex(i);
  }
  return 0;
}
