/*
 * Stores 3D points and finds those within a radius of a centre by hanging them on a 2D grid of
 * square pixels laid over one face of their bounding box. Coordinates sit in one flat array, and
 * each pixel heads a linked list of point indices running through _Links. Adding points grows the
 * box; a search activates the grid and rebuilds it if the box has changed. The search then gathers
 * up to nine pixels around the centre and walks their lists, testing 3D distances. Pixels are at
 * least _Resolution wide, which is why larger radii are refused.
 */
#include "ZelMarshPixellisation.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelMathRandomTool.h"
#include "ZelMathTolerance.h"
#include "ZelNuvOutput.h"

namespace {

const char* const kFile = "MathMarsh.m\\src\\ZelMarshPixellisation";

// Growth of the target pixel count at each build, and its ceiling.
constexpr double kGrowthRatio = 1.47875;
constexpr double kMaxGrowthFactor = 100.0;

double SquareDistance(const double* a, const double* b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// floor(x) clamped into [0, n - 1]; `inside` is cleared when the value had to be clamped.
// Non-finite positions land on pixel 0 and count as outside.
int ClampedCell(double x, int n, bool& inside) {
  // The negated test also catches NaN, which fails every comparison and must not reach the integer
  // conversion.
  if (!(x >= 0.0)) {
    inside = false;
    return 0;
  }
  // Positive infinity takes this branch and so lands on the last pixel, not on pixel 0.
  if (x >= static_cast<double>(n)) {
    inside = false;
    return n - 1;
  }
  return std::min(static_cast<int>(x), n - 1);
}

}  // namespace

// A -1 among the neighbours ends the list, a CurrentPoint of -1 means that the next pixel list is
// entered at its head, and a CurrentPixel of -1 makes Next() refuse to run.
void ZelMarshPixellisationWalk::Reset() {
  std::fill(Neighbours, Neighbours + 9, -1);
  ListPosition = 0;
  CurrentPixel = -1;
  CurrentPoint = -1;
}

ZelMarshPixellisation::ZelMarshPixellisation(double resolution, double minResolution) {
  const double infinite = ZelGetDefaultTolerance().GetInfiniteLength();
  for (int k = 0; k < 3; ++k) {
    // The box starts inverted, minimum above maximum, so the first point sets both ends of each
    // axis and GetBoundingBox() can tell that nothing has been added.
    _Box[k] = infinite;
    _Box[k + 3] = -infinite;
  }
  _Grid[0] = -infinite;
  _Grid[1] = infinite;
  _Grid[2] = -infinite;
  _Grid[3] = infinite;
  // Until BuildGrid() runs, the grid is a single pixel spanning the whole range from -infinite to
  // infinite.
  _InvPixelSize = 1.0 / (2.0 * infinite);
  _Heads.assign(1, -1);

  const double smallest = ZelGetDefaultTolerance().GetResolution();
  // The tolerance is the floor for minResolution, and the message also appears when the two are
  // equal. The larger of the two arguments then wins: a resolution of 0.001 with a minimum of 0.01
  // gives 0.01, provided the tolerance is smaller.
  if (smallest >= minResolution) {
    ZelNuvOutput::GetOut() << "Attention utilisation de MinResolution in Pixelisation !" << smallest
                           << "\n";
    minResolution = smallest;
  }
  _Resolution = std::max(resolution, minResolution);
}

ZelMarshPixellisation::~ZelMarshPixellisation() = default;

// ---- bounding box ----------------------------------------------------------------------------

void ZelMarshPixellisation::SetBoundingBox(const ZelMathPoint& min, const ZelMathPoint& max) {
  const double lo[3] = {min.GetX(), min.GetY(), min.GetZ()};
  const double hi[3] = {max.GetX(), max.GetY(), max.GetZ()};
  SetBoundingBox(lo, hi);
}

void ZelMarshPixellisation::SetBoundingBox(const double min[3], const double max[3]) {
  for (int k = 0; k < 3; ++k) {
    _Box[k] = min[k];
    _Box[k + 3] = max[k];
  }
  // The grid is not touched here; the flag makes the next Activate() rebuild it for the new box.
  _BoxChanged = true;
}

// The two tests are independent because the first point has to move both ends of the inverted box.
// A NaN coordinate fails both and leaves the box alone. The flag is raised only when an end really
// moves, so points inside the box cause no rebuild.
void ZelMarshPixellisation::GrowBox(const double p[3]) {
  for (int k = 0; k < 3; ++k) {
    if (p[k] < _Box[k]) {
      _Box[k] = p[k];
      _BoxChanged = true;
    }
    if (p[k] > _Box[k + 3]) {
      _Box[k + 3] = p[k];
      _BoxChanged = true;
    }
  }
}

int ZelMarshPixellisation::UpdateBoundingBox(int n, const ZelMathPoint* points) {
  if (n < 1) return 0;
  if (!points) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  for (int i = 0; i < n; ++i) {
    double p[3];
    RoundPoint(points[i].GetX(), points[i].GetY(), points[i].GetZ(), p);
    GrowBox(p);
  }
  return 0;
}

int ZelMarshPixellisation::UpdateBoundingBox(int n, const double* xyz) {
  if (n < 1) return 0;
  if (!xyz) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The box grows by the raw coordinates here, whereas the ZelMathPoint version rounds them first.
  // AddOne() grows it again with the rounded values, so the stored points still fit. The index is
  // computed in 64 bits because 3 * i can exceed an int.
  for (int i = 0; i < n; ++i) GrowBox(xyz + 3 * static_cast<long long>(i));
  return 0;
}

int ZelMarshPixellisation::GetBoundingBox(ZelMathPoint& min, ZelMathPoint& max) const {
  // One inverted axis is enough to fail, and `min` and `max` are then left unchanged.
  for (int k = 0; k < 3; ++k)
    if (_Box[k] > _Box[k + 3]) return ZelMathErrorMessg("Bad Box", 1, kFile, __LINE__);
  min.SetCoord(_Box[0], _Box[1], _Box[2]);
  max.SetCoord(_Box[3], _Box[4], _Box[5]);
  return 0;
}

// Single-precision rounding of float mode, one coordinate at a time.
void ZelMarshPixellisation::RoundPoint(double x, double y, double z, double q[3]) const {
  q[0] = x;
  q[1] = y;
  q[2] = z;
  if (!_FloatMode) return;
  for (int k = 0; k < 3; ++k) {
    const float rounded = static_cast<float>(q[k]);
    q[k] = rounded;
  }
}

// ---- the point store -------------------------------------------------------------------------

// Room for k more points. The store's byte size is kept within a 32-bit signed product, so it
// holds fewer than 2^31 / 24 points; a larger request fails like an allocation failure. On
// failure the stored points and links are kept.
bool ZelMarshPixellisation::Reserve(int k) {
  if (k < 0) return false;
  // The comparison is strict, so a request that would exactly fill the store enlarges it: with
  // capacity 10 and 9 points, Reserve(1) reallocates.
  if (static_cast<long long>(_Capacity) > static_cast<long long>(_Count) + k) return true;
  const long long capacity = static_cast<long long>(_Capacity) + std::max(_GrowthStep, k);
  if (capacity * _RecordSize > INT_MAX) return false;
  try {
    // Both new arrays are allocated and filled before the swaps, which cannot throw, so points and
    // links change together or not at all. Pointers into the old arrays are invalid afterwards.
    std::vector<double> points(static_cast<std::size_t>(capacity) * 3);
    std::vector<int> links(static_cast<std::size_t>(capacity), -1);
    std::copy(_Points.begin(), _Points.begin() + 3 * static_cast<std::size_t>(_Count),
              points.begin());
    std::copy(_Links.begin(), _Links.begin() + _Count, links.begin());
    _Points.swap(points);
    _Links.swap(links);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  _Capacity = static_cast<int>(capacity);
  return true;
}

// The caller must have reserved room, since the slot at _Count is written without a check. The box
// grows first, so that a rebuild started below already covers the new point.
int ZelMarshPixellisation::AddOne(const double p[3], int& index) {
  GrowBox(p);
  double* slot = &_Points[3 * static_cast<std::size_t>(_Count)];
  slot[0] = p[0];
  slot[1] = p[1];
  slot[2] = p[2];
  index = _Count;
  // A grown box alone does not force a rebuild while adding: points outside the grid are clamped
  // to its edge pixels until the lists get too long or too many points lie outside.
  if (_PartitionActive && _BoxChanged &&
      (_MeanOccupancy > _OccupancyThreshold || _OutsideCount > _OutsideThreshold))
    BuildGrid();
  // The count goes up only after the possible rebuild, which hangs points 0 to _Count - 1. The new
  // point is therefore hung once, by the call below. Without an active partition it is only
  // stored, and the build at activation picks it up.
  ++_Count;
  if (_PartitionActive) HangPoint(index);
  return 0;
}

int ZelMarshPixellisation::AddPointInPartition(const ZelMathPoint& p, int& index) {
  index = -1;
  if (!Reserve(1)) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  double q[3];
  RoundPoint(p.GetX(), p.GetY(), p.GetZ(), q);
  return AddOne(q, index);
}

int ZelMarshPixellisation::AddTableOfPointsInPartition(int n, const ZelMathPoint* points,
                                                       int& firstIndex) {
  firstIndex = -1;
  if (n < 1) return 0;
  if (!points) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  if (!Reserve(n)) return ZelMathErrorMessg("memory", 1, kFile, __LINE__);
  // Growing the box for the whole table first means that a rebuild triggered part-way already
  // covers the points still to come.
  UpdateBoundingBox(n, points);
  for (int i = 0; i < n; ++i) {
    int index = -1;
    AddPointInPartition(points[i], index);
    if (i == 0) firstIndex = index;
  }
  return 0;
}

int ZelMarshPixellisation::AddTableOfPointsInPartition(int n, const double* xyz, int& firstIndex) {
  firstIndex = -1;
  if (n < 1) return 0;
  if (!xyz) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (!Reserve(n)) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  UpdateBoundingBox(n, xyz);
  // The points take consecutive indices, so point i of the table can be read back at firstIndex +
  // i.
  for (int i = 0; i < n; ++i) {
    const double* p = xyz + 3 * static_cast<long long>(i);
    double q[3];
    RoundPoint(p[0], p[1], p[2], q);
    int index = -1;
    AddOne(q, index);
    if (i == 0) firstIndex = index;
  }
  return 0;
}

bool ZelMarshPixellisation::GetPointInPartition(int index, ZelMathPoint& p) const {
  double q[3];
  if (!GetPointInPartition(index, q)) return false;
  p.SetCoord(q[0], q[1], q[2]);
  return true;
}

bool ZelMarshPixellisation::GetPointInPartition(int index, double p[3]) const {
  // The limit is _Count and not the array size, because the store holds spare slots beyond the
  // last point. On failure `p` is not written.
  if (index < 0 || index >= _Count || _Points.empty()) return false;
  const double* q = &_Points[3 * static_cast<std::size_t>(index)];
  p[0] = q[0];
  p[1] = q[1];
  p[2] = q[2];
  return true;
}

// ---- the grid --------------------------------------------------------------------------------

void ZelMarshPixellisation::BuildGrid() {
  _OutsideCount = 0;
  _OccupiedPixels = 0;
  _MeanOccupancy = 0;
  if (_Points.empty()) return;

  // Plane onto which the box projects with the largest area.
  const double dx = _Box[3] - _Box[0], dy = _Box[4] - _Box[1], dz = _Box[5] - _Box[2];
  // The areas are compared strictly, so a tie for the largest keeps X and Y. A box of 10 x 2 x 5
  // has areas 20, 10 and 50 for XY, YZ and ZX, which selects Z as the U axis and X as the V axis.
  _AxisU = 0;
  _AxisV = 1;
  if (dy * dz > dx * dy && dy * dz > dx * dz) {
    _AxisU = 1;
    _AxisV = 2;
  } else if (dx * dz > dx * dy && dx * dz > dy * dz) {
    _AxisU = 2;
    _AxisV = 0;
  }
  _Grid[0] = _Box[_AxisU];
  _Grid[1] = _Box[_AxisU + 3];
  _Grid[2] = _Box[_AxisV];
  _Grid[3] = _Box[_AxisV + 3];

  // The factor is stored back, so each rebuild asks for a finer grid than the last until the
  // factor reaches its ceiling or the target reaches _MaxPixels.
  _GrowthFactor = std::min(_GrowthFactor * kGrowthRatio, kMaxGrowthFactor);
  const double target =
      std::floor(std::min(static_cast<double>(_MaxPixels),
                          std::max(static_cast<double>(_NbPixels), static_cast<double>(_BasePixels)) *
                              _GrowthFactor));
  // Raising each extent to at least _Resolution keeps a flat or single-point box from dividing by
  // zero.
  const double du = std::max(_Resolution, _Grid[1] - _Grid[0]);
  const double dv = std::max(_Resolution, _Grid[3] - _Grid[2]);
  const double aspect = du / dv;
  // Here k is the number of rows that gives square pixels for the target count. With du 40, dv 10
  // and a target of 100, the aspect is 4, k is 5 and h is 2, which leads to 6 rows and 21 columns.
  double k = std::floor(std::sqrt(target / aspect));
  double h = k > 0.0 ? dv / k : dv;
  // A pixel narrower than _Resolution would let an accepted radius reach past the adjacent pixels.
  // In the same example a resolution of 3 gives h = 3.03, 4 rows and 14 columns.
  if (_Resolution > h) {
    h = 1.01 * _Resolution;
    k = std::floor(dv / h);
  }
  // The additional row receives points on the far edge of the box: with dv 10 and h 2 they compute
  // row 5, which is valid only because there are 6 rows.
  double rows = k + 1.0;
  double columns = std::floor(du / h + 1.5);
  // A very elongated box (or a tiny resolution) can ask for more pixels than the cap allows;
  // larger pixels keep every query within the 3 x 3 pixels around its own.
  while (std::isfinite(h) && rows * columns > _MaxPixels) {
    h *= 2.0;
    rows = std::floor(dv / h) + 1.0;
    columns = std::floor(du / h + 1.5);
  }
  if (!std::isfinite(h) || !(rows * columns >= 1.0) || rows * columns > _MaxPixels) {
    // Unbounded or non-finite extents: a single pixel holds everything.
    rows = columns = 1.0;
    h = std::isfinite(du) && std::isfinite(dv) ? std::max(du, dv) : HUGE_VAL;
  }
  _NbRows = static_cast<int>(rows);
  _NbColumns = static_cast<int>(columns);
  _NbPixels = _NbRows * _NbColumns;
  _PixelSize = h;
  // With an inverse of 0, any finite offset from the grid origin maps to cell 0, which suits the
  // single unbounded pixel.
  _InvPixelSize = std::isfinite(h) ? 1.0 / h : 0.0;

  try {
    _Heads.assign(static_cast<std::size_t>(_NbPixels), -1);
  } catch (const std::bad_alloc&) {
    // Empty heads mark the grid as unusable: HangPoint() then does nothing and Walk() reports an
    // error. _BoxChanged stays set, so the next Activate() tries the build again.
    _Heads.clear();
    return;
  }
  // The built-in walk holds pixel numbers of the old grid, so it is cancelled; Next() fails until
  // GetIterator() is called again.
  _Walk.CurrentPixel = -1;
  _Walk.CurrentPoint = -1;
  _Walk.ListPosition = 0;
  for (int i = 0; i < _Count; ++i) HangPoint(i);
  _BoxChanged = false;
}

void ZelMarshPixellisation::PixelOf(const double p[3], int& pixel, bool& inside) const {
  // ClampedCell() only ever clears the flag, so it has to start as true, and a point counts as
  // inside only if neither axis was clamped.
  inside = true;
  const int c = ClampedCell((p[_AxisU] - _Grid[0]) * _InvPixelSize, _NbColumns, inside);
  const int w = ClampedCell((p[_AxisV] - _Grid[2]) * _InvPixelSize, _NbRows, inside);
  pixel = w * _NbColumns + c;
}

void ZelMarshPixellisation::HangPoint(int i) {
  if (_Heads.empty()) return;
  int pixel;
  bool inside;
  PixelOf(&_Points[3 * static_cast<std::size_t>(i)], pixel, inside);
  if (!inside) ++_OutsideCount;
  if (_Heads[pixel] == -1) ++_OccupiedPixels;
  // The point becomes the new head, so a list runs from the newest point to the oldest. Each point
  // may be hung only once per build; hanging a head again would link it to itself and the walk
  // would never leave it.
  _Links[i] = _Heads[pixel];
  _Heads[pixel] = i;
  // This is an integer division, so 7 points on 2 occupied pixels give a mean of 3.
  _MeanOccupancy = _OccupiedPixels > 0 ? _Count / _OccupiedPixels : 0;
}

// Lists the pixels that the search circle can touch, using the distances from the centre to the
// four sides of its own pixel. With pixel size 10, radius 2.5 and the centre 2 from the left and
// bottom sides, the right and top neighbours drop out. The lower left corner goes too, as 4 + 4
// exceeds 6.25, leaving three pixels.
void ZelMarshPixellisation::ComputeNeighbours(ZelMarshPixellisationWalk& walk) const {
  std::fill(walk.Neighbours, walk.Neighbours + 9, -1);
  int pixel;
  bool inside;
  PixelOf(walk.Centre, pixel, inside);
  const int c = pixel % _NbColumns, w = pixel / _NbColumns;
  const double r = walk.Radius, r2 = walk.SquareRadius;
  const double dl = walk.Centre[_AxisU] - (_Grid[0] + c * _PixelSize);
  const double dr = _PixelSize - dl;
  const double db = walk.Centre[_AxisV] - (_Grid[2] + w * _PixelSize);
  const double dt = _PixelSize - db;
  // keep[row + 1][column + 1] for the offsets -1, 0, 1.
  bool keep[3][3];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) keep[a][b] = true;
  if (dl > r) keep[0][0] = keep[1][0] = keep[2][0] = false;
  if (dr > r) keep[0][2] = keep[1][2] = keep[2][2] = false;
  if (db > r) keep[0][0] = keep[0][1] = keep[0][2] = false;
  if (dt > r) keep[2][0] = keep[2][1] = keep[2][2] = false;
  if (keep[0][0] && dl * dl + db * db > r2) keep[0][0] = false;
  if (keep[0][2] && dr * dr + db * db > r2) keep[0][2] = false;
  if (keep[2][0] && dl * dl + dt * dt > r2) keep[2][0] = false;
  if (keep[2][2] && dr * dr + dt * dt > r2) keep[2][2] = false;
  keep[1][1] = true;
  int n = 0;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const int row = w + a - 1, column = c + b - 1;
      // Skipped pixels leave no gap in the list, so Walk() can stop at the first -1.
      if (!keep[a][b] || row < 0 || row >= _NbRows || column < 0 || column >= _NbColumns) continue;
      walk.Neighbours[n++] = row * _NbColumns + column;
    }
  }
}

// One step of a neighbourhood walk over the grid as it stands.
int ZelMarshPixellisation::Walk(ZelMarshPixellisationWalk& walk, int& index) const {
  index = -1;
  if (_Count == 0) return -1;  // nothing stored yet: nothing can be near
  if (_Points.empty() || _Links.empty() || _Heads.empty())
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  for (;;) {
    int candidate;
    if (walk.CurrentPoint == -1) {
      if (walk.ListPosition >= 9 || walk.Neighbours[walk.ListPosition] < 0) return -1;
      const int pixel = walk.Neighbours[walk.ListPosition];
      // The pixel numbers date from when the walk was prepared; if the grid has since been rebuilt
      // with fewer pixels, the walk ends here.
      if (pixel >= static_cast<int>(_Heads.size())) return -1;
      candidate = _Heads[pixel];
    } else {
      candidate = _Links[walk.CurrentPoint];
    }
    // The -1 at the end of a list, or in the head of an empty pixel, moves the walk on to the next
    // neighbour.
    if (candidate < 0 || candidate >= _Count) {
      ++walk.ListPosition;
      walk.CurrentPoint = -1;
      continue;
    }
    walk.CurrentPoint = candidate;
    // The comparison is strict: a point exactly at the radius is not reported, and a radius of 0
    // finds nothing, not even a coincident point.
    if (SquareDistance(&_Points[3 * static_cast<std::size_t>(candidate)], walk.Centre) <
        walk.SquareRadius) {
      index = candidate;
      return 0;
    }
  }
}

// ---- the built-in iteration ------------------------------------------------------------------

void ZelMarshPixellisation::Activate() {
  if (!_PartitionActive) _PartitionActive = true;
  if (_BoxChanged) BuildGrid();
}

int ZelMarshPixellisation::StartIterator(const double centre[3], double r) {
  if (r > _Resolution) return ZelMathErrorMessg("Bad Radius", 2, kFile, __LINE__);
  // Activation must come before the walk is filled in, because a rebuild renumbers the pixels and
  // resets _Walk.
  Activate();
  _Walk.Radius = r;
  _Walk.SquareRadius = r * r;
  for (int k = 0; k < 3; ++k) _Walk.Centre[k] = centre[k];
  ComputeNeighbours(_Walk);
  _Walk.CurrentPoint = -1;
  _Walk.ListPosition = 0;
  // The centre's own pixel is always kept, so this is never -1 after a successful start, and that
  // is what allows Next() to run.
  _Walk.CurrentPixel = _Walk.Neighbours[0];
  return 0;
}

int ZelMarshPixellisation::GetIterator(const ZelMathPoint& centre, double r) {
  const double c[3] = {centre.GetX(), centre.GetY(), centre.GetZ()};
  return StartIterator(c, r);
}

int ZelMarshPixellisation::GetIterator(const double centre[3], double r) {
  if (!centre) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return StartIterator(centre, r);
}

int ZelMarshPixellisation::GetIterator(int index, double r) {
  double c[3];
  if (!GetPointInPartition(index, c)) return ZelMathErrorMessg("Bad num", 2, kFile, __LINE__);
  // The centre is a stored point, so with a positive radius the search normally reports that point
  // as well.
  return StartIterator(c, r);
}

int ZelMarshPixellisation::Next(int& index) {
  index = -1;
  if (_Walk.CurrentPixel < 0) return ZelMathErrorMessg("missing GetIterator", 2, kFile, __LINE__);
  return Walk(_Walk, index);
}

bool ZelMarshPixellisation::ExistePointInPartition(const ZelMathPoint& p, double r) {
  double q[3];
  // The query is rounded like the stored points, so that in float mode a point still matches its
  // own stored copy.
  RoundPoint(p.GetX(), p.GetY(), p.GetZ(), q);
  return ExistePointInPartition(q, r);
}

bool ZelMarshPixellisation::ExistePointInPartition(const double p[3], double r) {
  // The search runs on the shared _Walk and so replaces any GetIterator() sequence in progress. A
  // refused radius gives false, just like a point that was not found.
  if (!p || StartIterator(p, r) != 0) return false;
  int index;
  return Walk(_Walk, index) == 0;
}

// ---- filtering -------------------------------------------------------------------------------

int ZelMarshPixellisation::Filter(int n, const ZelMathPoint* points, const std::vector<int>& order,
                                  double r, unsigned char*& mask) {
  UpdateBoundingBox(n, points);
  mask = new (std::nothrow) unsigned char[static_cast<std::size_t>(n)];
  if (!mask) return -1;
  std::fill(mask, mask + n, static_cast<unsigned char>(1));
  // Points are judged in the given order, and a point is kept and stored only if nothing stored so
  // far lies within r, including points added before the call. On a line with r = 1, the points 0,
  // 0.6 and 1.2 taken in that order keep 0 and 1.2. The mask is indexed by original position, not
  // by rank in `order`.
  for (int position : order) {
    if (ExistePointInPartition(points[position], r)) {
      mask[position] = 0;
    } else {
      int index;
      AddPointInPartition(points[position], index);
    }
  }
  return 0;
}

int ZelMarshPixellisation::Filtrage(int n, const ZelMathPoint* points, double r,
                                    unsigned char*& mask) {
  if (n >= 1 && !points) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The mask passed in must be null or come from new[], since it is freed here. The new one
  // belongs to the caller, with 1 for a kept point and 0 for a dropped one.
  delete[] mask;
  mask = nullptr;
  if (n < 1) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  std::vector<int> order;
  try {
    order.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  }
  for (int i = 0; i < n; ++i) order[i] = i;
  if (Filter(n, points, order, r, mask) != 0) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  return 0;
}

int ZelMarshPixellisation::FiltrageAlea(int n, const ZelMathPoint* points, double r,
                                        unsigned char*& mask) {
  if (n >= 1 && !points) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  delete[] mask;
  mask = nullptr;
  if (n < 1) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  std::vector<int> order;
  try {
    order.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  // The filter result depends on the order of the points, so they are visited in shuffled order
  // rather than in input order.
  for (int i = 0; i < n; ++i) order[i] = i;
  // Reproducible shuffle: the draw k selects the position swapped with position k (1-based).
  ZelMathRandomTool random(0);
  random.SRand(1);
  const double scale = 1.0 / static_cast<double>(random.RandMax());
  for (int k = 1; k <= n; ++k) {
    const double draw = static_cast<double>(random.Rand()) * scale;
    // A draw from 0 to 1 maps to positions 1 to n: with n = 5 and a draw of 0.6, 1 + int(2.4)
    // gives 3. The cap holds the result to the last position.
    const int position = std::min(n, 1 + static_cast<int>(draw * (n - 1)));
    std::swap(order[k - 1], order[position - 1]);
  }
  if (Filter(n, points, order, r, mask) != 0) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

// ---- external iterators ----------------------------------------------------------------------

int ZelMarshPixellisation::GetSafeIterator(const ZelMathPoint& centre, double r,
                                           ZelMarshPixellisationIterator*& it) {
  if (r > _Resolution) return ZelMathErrorMessg("Bad Radius", 2, kFile, __LINE__);
  {
    // The mutex covers only the activation, where the grid may be built, and is released before
    // the iterator is set up.
    ZelMutexGuard guard(_Mutex);
    Activate();
  }
  // An iterator passed in is reused, and a null one is replaced by a new object that the caller
  // receives. If it then reports failure it stays in `it`, so the caller still holds it.
  if (it) {
    it->Update(centre, r, this);
  } else {
    it = new (std::nothrow) ZelMarshPixellisationIterator(centre, r, this);
    if (!it) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  if (!it->IsOK()) return ZelMathErrorMessg("GetIterator FAILED", 3, kFile, __LINE__);
  return 0;
}

int ZelMarshPixellisation::GetSafeIterator(int index, double r,
                                           ZelMarshPixellisationIterator*& it) {
  ZelMathPoint centre;
  if (!GetPointInPartition(index, centre)) return ZelMathErrorMessg("Bad num", 2, kFile, __LINE__);
  return GetSafeIterator(centre, r, it);
}
