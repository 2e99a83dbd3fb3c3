// A growing set of 3-D points hung on a uniform 2-D grid, for fast "which stored points lie
// within r of q" questions with r no larger than a resolution fixed at construction.
//
// The grid lies on the coordinate plane onto which the points' bounding box projects with the
// largest area; its square pixels are never smaller than the resolution, so a query only walks
// the (at most nine) pixels around the query's own pixel and tests the true 3-D distance. The
// grid is built lazily, by the first neighbourhood request, and rebuilt when the bounding box
// grew and the pixels became crowded (mean occupancy above 50) or too many points fell outside
// it (more than 2500).
//
// Point indices are 0-based, in order of addition. Return codes: 0 success, 1, 2 ("Bad Radius",
// "Bad num"), 3 ("Not ready"), 666 (missing array); failures are reported on the trace output.
//
// Threads: the object is single-writer. Adding points, filtering, the built-in iteration
// (GetIterator / Next / ExistePointInPartition) and the bounding-box operations take no lock.
// Several threads may iterate at once through their own ZelMarshPixellisationIterator obtained
// with GetSafeIterator (which serialises the lazy first grid build); no point may be added while
// such iterators are in use.
#pragma once

#include <vector>

#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"
#include "ZelMutex.h"

class ZelMarshPixellisationIterator;

// The state of one neighbourhood walk: centre, radius, the candidate pixels and where the walk
// stands. Shared by the built-in iteration and the external iterators.
struct ZelMarshPixellisationWalk {
  double Centre[3] = {0.0, 0.0, 0.0};
  double Radius = 0.0;
  double SquareRadius = 0.0;
  int Neighbours[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};  // filled from the front, -1 empty
  int ListPosition = 0;
  int CurrentPixel = -1;  // -1: no walk started
  int CurrentPoint = -1;  // -1: not yet inside a chain
  void Reset();
};

class ZELMATHMARSH_API ZelMarshPixellisation {
 public:
  // `resolution` is the largest admissible query radius and the least pixel size. When the
  // default tolerance's smallest length is not below `minResolution`, a warning is written and
  // that length serves as minimal resolution. The resolution is the larger of the two.
  ZelMarshPixellisation(double resolution, double minResolution);
  virtual ~ZelMarshPixellisation();
  ZelMarshPixellisation(const ZelMarshPixellisation&) = delete;
  ZelMarshPixellisation& operator=(const ZelMarshPixellisation&) = delete;

  // In float mode incoming coordinates are rounded to single precision where stated below.
  void SetFloatMode(bool floatMode) { _FloatMode = floatMode; }

  void SetBoundingBox(const ZelMathPoint& min, const ZelMathPoint& max);
  void SetBoundingBox(const double min[3], const double max[3]);
  // Grows the box over n points (rounded first in float mode). n < 1 does nothing.
  int UpdateBoundingBox(int n, const ZelMathPoint* points);
  // The same over 3 n packed doubles, never rounded.
  int UpdateBoundingBox(int n, const double* xyz);
  // 0 and the box, or "Bad Box" (1) when it is empty along some axis.
  int GetBoundingBox(ZelMathPoint& min, ZelMathPoint& max) const;

  // Stores p (rounded in float mode) and hangs it on its pixel once the grid is active.
  int AddPointInPartition(const ZelMathPoint& p, int& index);
  // Reserves room for n points, grows the box over all of them, then adds them in order.
  // firstIndex: index of the first added point, -1 when none.
  int AddTableOfPointsInPartition(int n, const ZelMathPoint* points, int& firstIndex);
  // The same on 3 n packed doubles; the box grows from the unrounded values, each point is
  // rounded in float mode when it is stored.
  int AddTableOfPointsInPartition(int n, const double* xyz, int& firstIndex);

  // True when a stored point lies strictly closer than r to p. Uses the built-in iteration.
  // The point form rounds p in float mode, the array form does not.
  bool ExistePointInPartition(const ZelMathPoint& p, double r);
  bool ExistePointInPartition(const double p[3], double r);

  // Keeps the points (in order) that lie at least r from every point kept before them and from
  // every point stored beforehand; the kept points are added. `mask` is freed (delete[]) and
  // replaced by a new array of n bytes (1 kept, 0 dropped) that the caller frees with delete[].
  int Filtrage(int n, const ZelMathPoint* points, double r, unsigned char*& mask);
  // The same, visiting the points in a shuffled order that depends only on n.
  int FiltrageAlea(int n, const ZelMathPoint* points, double r, unsigned char*& mask);

  // Starts the built-in iteration around a point, or around the stored point `index`. r above
  // the resolution gives "Bad Radius" (2); a bad index "Bad num" (2).
  int GetIterator(const ZelMathPoint& centre, double r);
  int GetIterator(const double centre[3], double r);
  int GetIterator(int index, double r);
  // Next stored point strictly within r of the centre: 0 and its index, or -1 and index -1 at
  // the end (another code and -1 on error). Pixel by pixel, newest point first in a pixel.
  int Next(int& index);

  // Creates (when `it` is null) or re-aims an external iterator, activating the grid under the
  // object's mutex. The caller owns the iterator and deletes it. An iterator that is not OK is
  // still handed back, with "GetIterator FAILED" (3).
  int GetSafeIterator(const ZelMathPoint& centre, double r, ZelMarshPixellisationIterator*& it);
  int GetSafeIterator(int index, double r, ZelMarshPixellisationIterator*& it);

  bool GetPointInPartition(int index, ZelMathPoint& p) const;
  bool GetPointInPartition(int index, double p[3]) const;
  int GetSizeOfPartition() const { return _Count; }

  // Read-only views for inspection and tests.
  double GetResolution() const { return _Resolution; }
  bool IsPartitionActive() const { return _PartitionActive; }
  int GetNbPixels() const { return _NbPixels; }
  void GetGridSize(int& nx, int& ny) const {
    nx = _NbColumns;
    ny = _NbRows;
  }
  double GetPixelSize() const { return _PixelSize; }
  void GetPlaneAxes(short& u, short& v) const {
    u = _AxisU;
    v = _AxisV;
  }
  int GetOutsideCount() const { return _OutsideCount; }
  int GetMeanOccupancy() const { return _MeanOccupancy; }
  int GetCapacity() const { return _Capacity; }

 private:
  friend class ZelMarshPixellisationIterator;

  bool Reserve(int k);
  void RoundPoint(double x, double y, double z, double q[3]) const;
  void GrowBox(const double p[3]);
  int AddOne(const double p[3], int& index);
  void BuildGrid();
  void PixelOf(const double p[3], int& pixel, bool& inside) const;
  void HangPoint(int i);
  void ComputeNeighbours(ZelMarshPixellisationWalk& walk) const;
  int Walk(ZelMarshPixellisationWalk& walk, int& index) const;
  int StartIterator(const double centre[3], double r);
  void Activate();
  int Filter(int n, const ZelMathPoint* points, const std::vector<int>& order, double r,
             unsigned char*& mask);

  bool _PartitionActive = false;
  bool _FloatMode = false;
  double _Box[6];  // xmin, ymin, zmin, xmax, ymax, zmax
  bool _BoxChanged = false;
  std::vector<double> _Points;  // 3 per point, capacity entries
  int _GrowthStep = 262144;
  int _RecordSize = 24;
  int _Capacity = 0;
  short _AxisU = 0;
  short _AxisV = 1;
  std::vector<int> _Links;  // next point on the same pixel, -1 at the end
  int _Count = 0;
  std::vector<int> _Heads;  // first point of each pixel, -1 when empty
  int _MaxPixels = 500000;
  int _BasePixels = 10000;
  int _OccupancyThreshold = 50;
  int _OutsideCount = 0;
  int _OccupiedPixels = 0;
  int _MeanOccupancy = 0;
  int _OutsideThreshold = 2500;
  int _NbColumns = 1;
  int _NbRows = 1;
  int _NbPixels = 1;
  double _PixelSize = 0.0;
  double _InvPixelSize;
  double _Resolution;
  double _Grid[4];  // umin, umax, vmin, vmax
  ZelMarshPixellisationWalk _Walk;
  double _GrowthFactor = 1.0;
  ZelMutex _Mutex;
};

// A neighbourhood walk whose state lives outside the pixellisation, so that several threads
// can iterate at once. Reads the pixellisation's grid without locking.
class ZELMATHMARSH_API ZelMarshPixellisationIterator {
 public:
  ZelMarshPixellisationIterator(const ZelMathPoint& centre, double r, ZelMarshPixellisation* pix);
  virtual ~ZelMarshPixellisationIterator();
  ZelMarshPixellisationIterator(const ZelMarshPixellisationIterator&) = default;
  ZelMarshPixellisationIterator& operator=(const ZelMarshPixellisationIterator&) = default;

  // Re-aims the iterator; on any failure reports "NotOk" and returns 1.
  int Update(const ZelMathPoint& centre, double r, ZelMarshPixellisation* pix);
  // As ZelMarshPixellisation::Next, on the iterator's own state.
  int Next(int& index);
  bool IsOK() const { return _OK; }

 private:
  int Aim(const ZelMathPoint& centre, double r, ZelMarshPixellisation* pix);

  ZelMarshPixellisation* _Pix = nullptr;
  ZelMarshPixellisationWalk _Walk;
  bool _OK = false;
};
