// Regular grid of boxes of the single-level partition.
#include "ZelEvalFastBoxGrid.h"

#include <cmath>

// Cuts a region into equal boxes and finds the box of a point either by arithmetic in constant
// time or by a linear search. Boxes are created with z varying fastest, and the arithmetic lookup
// relies on that order. The counts must be positive because they divide the extents.
ZelEvalFastBoxGrid::ZelEvalFastBoxGrid(int nx, int ny, int nz, const double bounds[6])
    : _N{nx, ny, nz} {
  for (int a = 0; a < 6; ++a) _Bounds[a] = bounds[a];
  const double d[3] = {(bounds[1] - bounds[0]) / nx, (bounds[3] - bounds[2]) / ny,
                       (bounds[5] - bounds[4]) / nz};
  _Boxes.reserve(static_cast<std::size_t>(nx) * ny * nz);
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j)
      for (int k = 0; k < nz; ++k) {
        auto box = std::make_unique<ZelEvalFastBox>();
        const double b[6] = {bounds[0] + i * d[0], bounds[0] + (i + 1) * d[0],
                             bounds[2] + j * d[1], bounds[2] + (j + 1) * d[1],
                             bounds[4] + k * d[2], bounds[4] + (k + 1) * d[2]};
        box->SetBounds(b);
        box->SetId(static_cast<std::int64_t>(_Boxes.size()));
        _Boxes.push_back(std::move(box));
      }
}

ZelEvalFastBox* ZelEvalFastBoxGrid::GetBox(int position) const {
  if (position < 0 || position >= GetCount()) return nullptr;
  return _Boxes[position].get();
}

ZelEvalFastBox* ZelEvalFastBoxGrid::GetBoxByArithmetic(double x, double y, double z) const {
  const double p[3] = {x, y, z};
  int c[3];
  for (int a = 0; a < 3; ++a) {
    // Over 0 to 10 with 5 cells, 4 gives t = 2 and so cell 2, the upper neighbour; 10 gives 5 and
    // is rejected.
    const double t = (p[a] - _Bounds[2 * a]) * _N[a] / (_Bounds[2 * a + 1] - _Bounds[2 * a]);
    // A point beyond the grid (or not a number) has no box.
    if (!(t >= 0.0) || !(t < _N[a])) return nullptr;
    c[a] = static_cast<int>(t);
  }
  // In a 2 by 3 by 4 grid, cell (1, 2, 3) gives (3 + 2) * 4 + 3 = 23, the last box.
  return GetBox((c[0] * _N[1] + c[1]) * _N[2] + c[2]);
}

ZelEvalFastBox* ZelEvalFastBoxGrid::GetBoxBySearch(double x, double y, double z) const {
  // A point on an inner face matches no box here, although the arithmetic lookup gives it one.
  for (const auto& box : _Boxes)
    if (box->ContainsPoint(x, y, z)) return box.get();
  return nullptr;
}
