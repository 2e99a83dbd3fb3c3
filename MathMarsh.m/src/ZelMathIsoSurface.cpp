// Marching tetrahedra over a regular grid, one z-slab of cells at a time.
#include "ZelMathIsoSurface.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <thread>
#include <unordered_map>

#include "ZelMathMarshErrors.h"
#include "ZelThreadSettings.h"

namespace {

const char* const kFile = "MathMarsh.m\\src\\ZelMathIsoSurface";

// The six tetrahedra of a cell, as corners numbered by bits (x = 1, y = 2, z = 4): each runs
// from corner 0 to corner 7 along the cell's edges in one order of the axes. Neighbouring cells
// cut their common face along the same diagonal, so their triangles meet edge to edge.
const int kTetrahedra[6][4] = {{0, 1, 3, 7}, {0, 1, 5, 7}, {0, 2, 3, 7},
                               {0, 2, 6, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};

// Builds one level's mesh: vertices on grid edges, shared through the edge's key.
class LevelBuilder {
 public:
  LevelBuilder(const ZelMathIsoGrid& grid, double level, ZelMathTriangleMesh& mesh)
      : _Level(level), _Mesh(mesh) {
    _NbPoints = static_cast<std::uint64_t>(grid.Res[0]) * grid.Res[1] * grid.Res[2];
  }

  void SetMargin(double margin) { _Margin = margin; }
  double Level() const { return _Level; }
  // A grid value within the margin of the level counts as on the level.
  bool OnLevel(double v) const { return std::fabs(v - _Level) <= _Margin; }
  bool Inside(double v) const { return v >= _Level || OnLevel(v); }

  // One tetrahedron: values, grid ids and grid coordinates of its four corners. Corners on the
  // level count as inside; a crossing towards such a corner is the corner itself.
  void Tetrahedron(const double v[4], const std::uint64_t id[4], const ZelMathVector p[4]) {
    int inside[4], outside[4], ni = 0, no = 0;
    for (int c = 0; c < 4; ++c) (Inside(v[c]) ? inside[ni++] : outside[no++]) = c;
    if (ni == 0 || no == 0) return;
    // Towards growing values: from the corners below the level to the others (the level set
    // of the linear interpolant is a plane between the two groups).
    ZelMathVector up(0, 0, 0);
    for (int c = 0; c < ni; ++c) up += p[inside[c]] * (1.0 / ni);
    for (int c = 0; c < no; ++c) up -= p[outside[c]] * (1.0 / no);
    // a inside, b outside.
    auto vertex = [&](int a, int b) { return Vertex(v[a], v[b], id[a], id[b], p[a], p[b]); };
    if (ni == 1) {
      const int a = inside[0];
      Triangle(vertex(a, outside[0]), vertex(a, outside[1]), vertex(a, outside[2]), up);
    } else if (no == 1) {
      const int b = outside[0];
      Triangle(vertex(inside[0], b), vertex(inside[1], b), vertex(inside[2], b), up);
    } else {
      // A quadrilateral: its corners in cyclic order on the edges a-c, a-d, b-d, b-c.
      const int a = inside[0], b = inside[1], c = outside[0], d = outside[1];
      const int q0 = vertex(a, c), q1 = vertex(a, d), q2 = vertex(b, d), q3 = vertex(b, c);
      Triangle(q0, q1, q2, up);
      Triangle(q0, q2, q3, up);
    }
  }

 private:
  // The crossing on the edge from `a` (inside) to `b` (outside); a grid point on the level is
  // its own vertex, keyed as the edge from the point to itself.
  int Vertex(double va, double vb, std::uint64_t ia, std::uint64_t ib, const ZelMathVector& pa,
             const ZelMathVector& pb) {
    const bool snapped = OnLevel(va);
    const std::uint64_t key =
        snapped ? ia * _NbPoints + ia : (ia < ib ? ia * _NbPoints + ib : ib * _NbPoints + ia);
    auto found = _Edges.find(key);
    if (found != _Edges.end()) return found->second;
    if (snapped) return NewVertex(key, pa);
    // The crossing from the end with the smaller id, so that both cells sharing the edge
    // compute the same point bit for bit.
    const bool forward = ia < ib;
    const double v0 = forward ? va : vb, v1 = forward ? vb : va;
    const ZelMathVector& p0 = forward ? pa : pb;
    const ZelMathVector& p1 = forward ? pb : pa;
    const double t = (_Level - v0) / (v1 - v0);
    return NewVertex(key, p0 + (p1 - p0) * t);
  }

  int NewVertex(std::uint64_t key, const ZelMathVector& x) {
    const int index = _Mesh.GetNbVertices();
    _Mesh.Vertices.insert(_Mesh.Vertices.end(), {x.GetX(), x.GetY(), x.GetZ()});
    _Edges.emplace(key, index);
    return index;
  }

  // Triangles that collapsed onto a grid point on the level are left out.
  void Triangle(int a, int b, int c, const ZelMathVector& up) {
    if (a == b || b == c || a == c) return;
    const ZelMathVector pa = _Mesh.GetVertex(a);
    const ZelMathVector n = (_Mesh.GetVertex(b) - pa) ^ (_Mesh.GetVertex(c) - pa);
    if (n * up < 0.0) std::swap(b, c);
    _Mesh.Triangles.insert(_Mesh.Triangles.end(), {a, b, c});
  }

  double _Level;
  double _Margin = 0.0;
  ZelMathTriangleMesh& _Mesh;
  std::uint64_t _NbPoints = 0;
  std::unordered_map<std::uint64_t, int> _Edges;
};

bool AllFinite(const double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

ZelMathIsoGrid ZelMathIsoGrid::Around(const double bounds[6], int n) {
  ZelMathIsoGrid grid;
  double longest = 0.0;
  for (int a = 0; a < 6; ++a) grid.Bounds[a] = bounds[a];
  for (int a = 0; a < 3; ++a) longest = std::max(longest, bounds[2 * a + 1] - bounds[2 * a]);
  n = std::max(n, 2);
  for (int a = 0; a < 3; ++a) {
    const double side = bounds[2 * a + 1] - bounds[2 * a];
    const double cells = longest > 0.0 ? (n - 1) * side / longest : 1.0;
    grid.Res[a] = std::max(2, static_cast<int>(std::lround(cells)) + 1);
  }
  return grid;
}

bool ZelMathIsoGrid::IsValid() const {
  for (int a = 0; a < 3; ++a) {
    if (!(std::isfinite(Bounds[2 * a]) && std::isfinite(Bounds[2 * a + 1]))) return false;
    if (!(Bounds[2 * a] < Bounds[2 * a + 1]) || Res[a] < 2) return false;
  }
  // Grid ids and edge keys are 64-bit; keep the number of points well inside that.
  return static_cast<double>(Res[0]) * Res[1] * Res[2] < 4e9;
}

ZelMathVector ZelMathIsoGrid::Point(int i, int j, int k) const {
  return ZelMathVector(Bounds[0] + i * Step(0), Bounds[2] + j * Step(1), Bounds[4] + k * Step(2));
}

int ZelMathIsoSurface::Extract(const ZelMathIsoGrid& grid, const Sampler& sampler,
                               const std::vector<double>& levels,
                               std::vector<ZelMathTriangleMesh>& meshes, int threads) {
  try {
    return ExtractLevels(grid, sampler, levels, meshes, threads);
  } catch (const std::bad_alloc&) {
    meshes.clear();
    return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  }
}

int ZelMathIsoSurface::ExtractLevels(const ZelMathIsoGrid& grid, const Sampler& sampler,
                                     const std::vector<double>& levels,
                                     std::vector<ZelMathTriangleMesh>& meshes, int threads) {
  meshes.clear();
  if (!grid.IsValid() || !sampler)
    return ZelMathErrorMessg("Iso-surface: invalid grid", ZelMathMarsh_BadArgument, kFile,
                             __LINE__);
  for (double level : levels)
    if (!std::isfinite(level))
      return ZelMathErrorMessg("Iso-surface: level not finite", ZelMathMarsh_BadArgument, kFile,
                               __LINE__);
  meshes.resize(levels.size());
  std::vector<LevelBuilder> builders;
  builders.reserve(levels.size());
  for (std::size_t l = 0; l < levels.size(); ++l) {
    meshes[l].Level = levels[l];
    builders.emplace_back(grid, levels[l], meshes[l]);
  }
  const int nx = grid.Res[0], ny = grid.Res[1], nz = grid.Res[2];
  const std::size_t slab = static_cast<std::size_t>(nx) * ny;
  std::vector<ZelMathVector> points(slab);
  std::vector<double> below(slab), above(slab), ahead(slab);
  auto sample = [&](int k, std::vector<double>& values) {
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        points[i + static_cast<std::size_t>(nx) * j] = grid.Point(i, j, k);
    const int rc = sampler(points.data(), values.data(), static_cast<int>(slab));
    if (rc != 0) return rc;
    if (!AllFinite(values.data(), slab))
      return ZelMathErrorMessg("Iso-surface: the field is not finite on the grid",
                               ZelMathMarsh_BadArgument, kFile, __LINE__);
    return 0;
  };
  // The next slab is sampled on a helper thread while this one is contoured.
  auto sampleAhead = [&](int k, int& code) {
    try {
      code = sample(k, ahead);
    } catch (const std::bad_alloc&) {
      code = ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
    }
  };
  int rc = sample(0, below);
  if (rc == 0) rc = sample(1, above);
  if (rc != 0) {
    meshes.clear();
    return rc;
  }
  // The margin: a small share of the field's spread over the first two slabs.
  const auto range0 = std::minmax_element(below.begin(), below.end());
  const auto range1 = std::minmax_element(above.begin(), above.end());
  const double spread =
      std::max(*range0.second, *range1.second) - std::min(*range0.first, *range1.first);
  for (LevelBuilder& b : builders) b.SetMargin(1e-7 * spread + 1e-14 * std::fabs(b.Level()));
  const int workers = std::min<int>(static_cast<int>(builders.size()),
                                    threads > 0 ? threads : ZelGetNumberOfThreads());
  for (int k = 0; k + 1 < nz; ++k) {
    int aheadCode = 0;
    std::thread helper;
    if (k + 2 < nz) {
      try {
        helper = std::thread(sampleAhead, k + 2, std::ref(aheadCode));
      } catch (...) {
        sampleAhead(k + 2, aheadCode);  // no thread to spare: sampled before the contouring
      }
    }
    // The levels are independent: each worker contours its share of them over this slab.
    auto contour = [&](LevelBuilder& b) {
      for (int j = 0; j + 1 < ny; ++j)
        for (int i = 0; i + 1 < nx; ++i) {
          double v[8];
          std::uint64_t id[8];
          ZelMathVector p[8];
          double lo = HUGE_VAL, hi = -HUGE_VAL;
          for (int c = 0; c < 8; ++c) {
            const int ci = i + (c & 1), cj = j + ((c >> 1) & 1), ck = (c >> 2) & 1;
            const std::size_t at = ci + static_cast<std::size_t>(nx) * cj;
            v[c] = ck ? above[at] : below[at];
            lo = std::min(lo, v[c]);
            hi = std::max(hi, v[c]);
          }
          if (b.Inside(lo) || !b.Inside(hi)) continue;
          for (int c = 0; c < 8; ++c) {
            const int ci = i + (c & 1), cj = j + ((c >> 1) & 1), ck = k + ((c >> 2) & 1);
            id[c] =
                ci + static_cast<std::uint64_t>(nx) * (cj + static_cast<std::uint64_t>(ny) * ck);
            p[c] = grid.Point(ci, cj, ck);
          }
          for (const int* t : kTetrahedra) {
            const double tv[4] = {v[t[0]], v[t[1]], v[t[2]], v[t[3]]};
            const std::uint64_t tid[4] = {id[t[0]], id[t[1]], id[t[2]], id[t[3]]};
            const ZelMathVector tp[4] = {p[t[0]], p[t[1]], p[t[2]], p[t[3]]};
            b.Tetrahedron(tv, tid, tp);
          }
        }
    };
    // A failure here must not leave the helper running.
    struct JoinOnExit {
      std::thread& Helper;
      ~JoinOnExit() {
        if (Helper.joinable()) Helper.join();
      }
    } joinOnExit{helper};
    if (workers <= 1) {
      for (LevelBuilder& b : builders) contour(b);
    } else {
      std::vector<std::thread> pool;
      std::atomic<bool> exhausted{false};
      auto share = [&](int t) {
        try {
          for (std::size_t l = t; l < builders.size(); l += workers) contour(builders[l]);
        } catch (const std::bad_alloc&) {
          exhausted = true;  // reported by the calling thread once every worker is back
        }
      };
      int started = 0;
      try {
        for (; started < workers; ++started) pool.emplace_back(share, started);
      } catch (...) {
        // No more threads: the shares not started run here.
      }
      for (int t = started; t < workers; ++t) share(t);
      for (std::thread& w : pool) w.join();
      if (exhausted) throw std::bad_alloc();
    }
    if (helper.joinable()) helper.join();
    if (aheadCode != 0) {
      meshes.clear();
      return aheadCode;
    }
    below.swap(above);
    above.swap(ahead);
  }
  return 0;
}

int ZelMathIsoSurface::ExtractFromValues(const ZelMathIsoGrid& grid, const double* values,
                                         double level, ZelMathTriangleMesh& mesh) {
  mesh = ZelMathTriangleMesh();
  if (!values) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  if (!grid.IsValid())
    return ZelMathErrorMessg("Iso-surface: invalid grid", ZelMathMarsh_BadArgument, kFile,
                             __LINE__);
  const std::size_t slab = static_cast<std::size_t>(grid.Res[0]) * grid.Res[1];
  int next = 0;
  // The sampler hands out the slabs in order.
  Sampler slabs = [&](const ZelMathVector*, double* out, int n) {
    std::copy(values + slab * next, values + slab * next + n, out);
    ++next;
    return 0;
  };
  std::vector<ZelMathTriangleMesh> meshes;
  const int rc = Extract(grid, slabs, std::vector<double>{level}, meshes);
  if (rc == 0) mesh = std::move(meshes[0]);
  return rc;
}
