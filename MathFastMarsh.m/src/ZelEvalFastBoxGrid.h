// The regular grid of boxes of the single-level partition: nx ny nz boxes over [x0, x1] x
// [y0, y1] x [z0, z1], box (i, j, k) at position (i ny + j) nz + k.
#pragma once

#include <memory>
#include <vector>

#include "ZelEvalFastBox.h"

class ZelEvalFastBoxGrid {
 public:
  ZelEvalFastBoxGrid(int nx, int ny, int nz, const double bounds[6]);
  virtual ~ZelEvalFastBoxGrid() = default;

  virtual int GetCount() const { return static_cast<int>(_Boxes.size()); }
  // Null outside 0..count-1.
  virtual ZelEvalFastBox* GetBox(int position) const;
  // The box whose cell the point falls in by arithmetic (truncation, no clamping): a point on
  // an inner face belongs to the upper box; null outside the grid.
  virtual ZelEvalFastBox* GetBoxByArithmetic(double x, double y, double z) const;
  // The first box, in position order, that strictly contains the point; null when none.
  virtual ZelEvalFastBox* GetBoxBySearch(double x, double y, double z) const;

  int GetNx() const { return _N[0]; }
  int GetNy() const { return _N[1]; }
  int GetNz() const { return _N[2]; }

 private:
  int _N[3];
  double _Bounds[6];
  std::vector<std::unique_ptr<ZelEvalFastBox>> _Boxes;
};
