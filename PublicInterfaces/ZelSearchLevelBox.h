// Neighbour search helpers: a sparse multi-level grid of cells over a point set.
//
// ZelSearchLevelBox puts a cube of side s = (largest extent + 0.001) around the points, centred
// on them, and divides it at levels 0..7 into 2^(l+1) cells per axis; each level keeps only its
// non-empty cells (ZelSearchBox), by id (ix c + iy) c + iz. CompleteSubSet fills a ZelFMMSubSet
// with neighbours of a query from the finest level whose cell around the query is still well
// filled. The point array is the caller's (not owned) and must outlive the object; copies are
// deep (each owns its cells). One thread at a time.
#pragma once

#include <map>
#include <memory>
#include <set>

#include "ZelMathBox.h"
#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelFMMSubSet;

class ZELMATHMARSH_API ZelSearchBox {
 public:
  ZelSearchBox(int id, const ZelMathPoint* points);
  virtual ~ZelSearchBox() = default;

  // Adds point i (index and bounds); a null point array reports a null pointer (666).
  int AddIndex(int i);
  void RemoveIndex(int i) { _Indices.erase(i); }
  // Offers the points of the cell to `subset` unless the cell's box lies farther from the query
  // than the subset's largest distance; the query itself (distance 0) is never offered.
  int Search(const ZelMathPoint& query, ZelFMMSubSet& subset) const;

  int GetId() const { return _Id; }
  const ZelMathBox& GetBox() const { return _Box; }
  const std::set<int>& GetIndices() const { return _Indices; }

 private:
  int _Id;
  ZelMathBox _Box;
  const ZelMathPoint* _Points;
  std::set<int> _Indices;
};

class ZELMATHMARSH_API ZelSearchLevelBox {
 public:
  static constexpr int kLevels = 8;

  // Cube from the first n points; the points inserted are indices[0..n-1], or 0..n-1 without
  // indices. Writes "Nb Boxes at level l = count" for each level to the trace output.
  ZelSearchLevelBox(const ZelMathPoint* points, int n, const int* indices = nullptr);
  ZelSearchLevelBox(const ZelSearchLevelBox& other);
  ZelSearchLevelBox& operator=(const ZelSearchLevelBox& other);
  ~ZelSearchLevelBox();

  int GetIdFromPoint(const ZelMathPoint& p, int level) const;
  // (u, v, w): coordinates already normalised to the cube (0..1 inside).
  int GetIdFromPoint(double u, double v, double w, int level) const;
  // Fills `subset` with neighbours of `query`; 666 without levels or subset.
  int CompleteSubSet(const ZelMathPoint& query, ZelFMMSubSet* subset) const;
  // Removes point i from its cell at every level (the cells' boxes are not shrunk).
  int RemoveIndex(int i);

  double GetSide() const { return _Side; }
  const double* GetOrigin() const { return _Origin; }
  int GetNumberOfCells(int level) const { return static_cast<int>(_Levels[level].size()); }
  // The cell of that id at that level, null when empty.
  const ZelSearchBox* GetCell(int level, int id) const;

 private:
  using Level = std::map<int, std::unique_ptr<ZelSearchBox>>;
  void CopyFrom(const ZelSearchLevelBox& other);

  double _Origin[3] = {0.0, 0.0, 0.0};
  double _Side = 1.0;
  double _InvSide = 1.0;
  const ZelMathPoint* _Points = nullptr;
  Level _Levels[kLevels];
  int _NbLevels = kLevels;
  int _NbPoints = 0;
};
