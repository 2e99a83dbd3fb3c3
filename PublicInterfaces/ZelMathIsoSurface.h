// Level sets of a scalar field sampled on a regular grid, as triangle meshes.
//
// Method: marching tetrahedra. Every grid cell is cut into six tetrahedra around its diagonal
// from the low corner to the high corner; the same cut in every cell makes the faces of
// neighbouring cells match, so the surface has no ambiguous cases and no cracks. In each
// tetrahedron the level set of the linear interpolant is one triangle or a quadrilateral (two
// triangles). A vertex lies on a grid edge (cell edge, face diagonal or cell diagonal) at the
// linear interpolation of the two values and is shared by every triangle that meets that edge.
// A grid value within a small margin of the level (1e-7 of the spread of the first two slabs'
// values) counts as on the level: the crossings of the edges towards that grid point are the
// point itself, and the triangles that collapse there are left out, so that a level through
// grid points gives no slivers.
//
// Result: triangles oriented so that their normal (counter-clockwise order) points to growing
// values; inside the grid every edge is shared by exactly two triangles (the surface is closed
// but where it leaves the box). Grid points whose value is not finite make the extraction fail.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

struct ZelMathTriangleMesh {
  std::string Name;
  double Level = 0.0;
  std::vector<double> Vertices;  // x, y, z of each vertex
  std::vector<int> Triangles;    // three vertex indices (from 0) per triangle

  int GetNbVertices() const { return static_cast<int>(Vertices.size() / 3); }
  int GetNbTriangles() const { return static_cast<int>(Triangles.size() / 3); }
  ZelMathVector GetVertex(int i) const {
    const double* v = Vertices.data() + 3 * static_cast<std::size_t>(i);
    return ZelMathVector(v[0], v[1], v[2]);
  }
};

// A regular grid over a box: Res[a] >= 2 points along axis a, from Bounds[2a] to Bounds[2a + 1]
// (bounds in the order xlo, xhi, ylo, yhi, zlo, zhi).
struct ZELMATHMARSH_API ZelMathIsoGrid {
  double Bounds[6] = {0, 1, 0, 1, 0, 1};
  int Res[3] = {2, 2, 2};

  // A cube-like grid of `n` points along the longest side and as many along the others as
  // keeps the cells nearly cubic (at least 2).
  static ZelMathIsoGrid Around(const double bounds[6], int n);
  // Whether the bounds are finite and increasing and every Res at least 2.
  bool IsValid() const;
  double Step(int axis) const {
    return (Bounds[2 * axis + 1] - Bounds[2 * axis]) / (Res[axis] - 1);
  }
  ZelMathVector Point(int i, int j, int k) const;
};

class ZELMATHMARSH_API ZelMathIsoSurface {
 public:
  // Fills values[0 .. n) at points[0 .. n); returns 0 or a failure code.
  using Sampler = std::function<int(const ZelMathVector* points, double* values, int n)>;

  // The level sets of `levels` of the field the sampler gives, one mesh per level (Name left
  // empty, Level set). The grid is sampled one z-slab (Res[0] x Res[1] points) at a time, so the
  // memory holds three slabs of values and the meshes. 0; 2 for an invalid grid or a non-finite
  // level or value; 666 when memory runs out; else the sampler's code. The meshes are cleared
  // first. The levels are contoured on up to `threads` threads (0: the library-wide count), one
  // level per thread at a time, while the next slab is sampled: the sampler is called once per
  // slab in slab order, from one thread at a time (not always the calling thread). The meshes
  // do not depend on the number of threads.
  static int Extract(const ZelMathIsoGrid& grid, const Sampler& sampler,
                     const std::vector<double>& levels, std::vector<ZelMathTriangleMesh>& meshes,
                     int threads = 0);

  // The same on values already sampled: values[i + Res[0] (j + Res[1] k)] at grid point (i, j, k).
  static int ExtractFromValues(const ZelMathIsoGrid& grid, const double* values, double level,
                               ZelMathTriangleMesh& mesh);

 private:
  static int ExtractLevels(const ZelMathIsoGrid& grid, const Sampler& sampler,
                           const std::vector<double>& levels,
                           std::vector<ZelMathTriangleMesh>& meshes, int threads);
};
