/*
 * Divides the cube from -1 to 1 into nbSubdiv cells per axis, adds a border cell at each end, and
 * numbers the cells with a single integer id. Coordinates are clamped to cell indices, packed by
 * GetCellId() and unpacked by DecodeId(), and the neighbour lookups build on these steps. A box
 * also keeps a list of point indices, to which points are added only while IsValid() holds.
 */
#include "ZelMarsh3DBox.h"

#include <cmath>

#include "ZelMathMarshErrors.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMarsh3DBox";

namespace {

// Number of cells of the grid of S subdivisions along one axis: S cells and two border cells.
long long CellsPerAxis(int nbSubdiv) {
  return static_cast<long long>(nbSubdiv) + 2;
}

}  // namespace

ZelMarsh3DBox::ZelMarsh3DBox(int id, int nbSubdiv, bool flag) : _Id(id) {
  if (nbSubdiv < 1) {
    ZelMathErrorMessg("Wrong Order", 1, kFile, __LINE__);
    const int value = flag ? kInvalidCoordinate : 0;
    _I = _J = _K = value;
    return;
  }
  DecodeId(id, nbSubdiv, _I, _J, _K);
}

int ZelMarsh3DBox::AddPoint(int index) {
  if (!IsValid()) return 1;
  _Points.Append(index);
  return 0;
}

int ZelMarsh3DBox::AddPointIfAbsent(int index) {
  if (!IsValid()) return 1;
  if (_Points.Locate(index) == 0) _Points.Append(index);
  return 0;
}

int ZelMarsh3DBox::ReplacePoint(int a, int b) {
  // Positions count from 1, so 0 means that the point is absent. If a different point b is already
  // listed, the entry of a is removed rather than overwritten, which keeps b from appearing twice.
  const int position = _Points.Locate(a);
  if (position == 0) return 1;
  if (_Points.Locate(b) != 0)
    _Points.RemovePosition(position);
  else
    _Points[position] = b;
  return 0;
}

// Cells 1 to nbSubdiv cover -1 up to but not including 1. With nbSubdiv 4, u = -1 gives cell 1, u
// = 0 gives cell 3, and u = 1 gives cell 5, the upper border cell.
int ZelMarsh3DBox::GetCellCoordinate(double u, int nbSubdiv) {
  // Clamp in floating point first, so that huge or non-finite coordinates never reach the
  // integer conversion.
  const double cell = std::floor((u + 1.0) * nbSubdiv / 2.0 + 1.0);
  if (!(cell > 0.0)) return 0;  // also NaN
  if (cell > nbSubdiv + 1.0) return nbSubdiv + 1;
  return static_cast<int>(cell);
}

int ZelMarsh3DBox::GetCellId(int i, int j, int k, int nbSubdiv) {
  const long long n = CellsPerAxis(nbSubdiv);
  // With nbSubdiv 4 there are 6 cells per axis, so (1, 2, 3) becomes (1 * 6 + 2) * 6 + 3 = 51.
  // DecodeId() recovers the three indices by dividing by 6 again.
  return static_cast<int>((i * n + j) * n + k);
}

int ZelMarsh3DBox::GetCellId(double x, double y, double z, int nbSubdiv) {
  return GetCellId(GetCellCoordinate(x, nbSubdiv), GetCellCoordinate(y, nbSubdiv),
                   GetCellCoordinate(z, nbSubdiv), nbSubdiv);
}

bool ZelMarsh3DBox::DecodeId(int id, int nbSubdiv, int& i, int& j, int& k) {
  const long long n = CellsPerAxis(nbSubdiv);
  if (nbSubdiv < 1 || id < 0 || id >= n * n * n) {
    i = j = k = kInvalidCoordinate;
    return false;
  }
  k = static_cast<int>(id % n);
  j = static_cast<int>((id / n) % n);
  i = static_cast<int>(id / (n * n));
  return true;
}

// The cell itself is part of the result, so `ids` needs room for 27 entries; a corner cell yields
// 8. The loop order delivers the ids in ascending order.
void ZelMarsh3DBox::Adjacent(int i, int j, int k, int nbSubdiv, int ids[], int& count) {
  count = 0;
  const int last = nbSubdiv + 1;
  for (int a = i - 1; a <= i + 1; ++a) {
    if (a < 0 || a > last) continue;
    for (int b = j - 1; b <= j + 1; ++b) {
      if (b < 0 || b > last) continue;
      for (int c = k - 1; c <= k + 1; ++c) {
        if (c < 0 || c > last) continue;
        ids[count++] = GetCellId(a, b, c, nbSubdiv);
      }
    }
  }
}

void ZelMarsh3DBox::GetAdjacentId(double x, double y, double z, int nbSubdiv, int ids[],
                                  int& count) {
  count = 0;
  if (nbSubdiv < 1) return;
  Adjacent(GetCellCoordinate(x, nbSubdiv), GetCellCoordinate(y, nbSubdiv),
           GetCellCoordinate(z, nbSubdiv), nbSubdiv, ids, count);
}

void ZelMarsh3DBox::GetAdjacentId(int id, int nbSubdiv, int ids[], int& count) {
  count = 0;
  int i, j, k;
  if (!DecodeId(id, nbSubdiv, i, j, k)) return;
  Adjacent(i, j, k, nbSubdiv, ids, count);
}
