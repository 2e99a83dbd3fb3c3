// Level-set meshes: topology and orientation of marching tetrahedra on known fields (levels
// through grid points included), the fitted fold's surfaces, and the four writers read back by
// small readers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestZelMathImplicitSupport.h"
#include "ZelMathImplicitExamples.h"
#include "ZelMathImplicitModel.h"
#include "ZelMathIsoSurface.h"
#include "ZelMathMeshWriters.h"
#include "ZelNuvOutput.h"

namespace {

using Field = std::function<double(const ZelMathVector&)>;
using Gradient = std::function<ZelMathVector(const ZelMathVector&)>;

std::vector<double> Sample(const ZelMathIsoGrid& g, const Field& f) {
  std::vector<double> v;
  for (int k = 0; k < g.Res[2]; ++k)
    for (int j = 0; j < g.Res[1]; ++j)
      for (int i = 0; i < g.Res[0]; ++i) v.push_back(f(g.Point(i, j, k)));
  return v;
}

// The faces of the grid's box a point lies on, one bit each.
int BoxFaces(const ZelMathIsoGrid& g, const ZelMathVector& p) {
  int faces = 0;
  for (int a = 0; a < 3; ++a) {
    const double tol = 1e-9 * g.Step(a);
    if (std::fabs(p[a] - g.Bounds[2 * a]) < tol) faces |= 1 << (2 * a);
    if (std::fabs(p[a] - g.Bounds[2 * a + 1]) < tol) faces |= 1 << (2 * a + 1);
  }
  return faces;
}

struct MeshFacts {
  int BoundaryEdges = 0;
  int EulerCharacteristic = 0;
};

// No degenerate or repeated triangle; every directed edge once (consistent orientation); every
// edge shared by two triangles, but for edges on a face of the box, which have one; the normal
// towards growing values where a gradient is given.
MeshFacts CheckMesh(const ZelMathTriangleMesh& mesh, const ZelMathIsoGrid& grid,
                    const Gradient& gradient) {
  MeshFacts facts;
  const double h = std::min({grid.Step(0), grid.Step(1), grid.Step(2)});
  std::set<std::array<int, 3>> triangles;
  std::map<std::pair<int, int>, int> directed;
  for (int t = 0; t < mesh.GetNbTriangles(); ++t) {
    const int* v = mesh.Triangles.data() + 3 * t;
    for (int c = 0; c < 3; ++c) {
      EXPECT_GE(v[c], 0);
      EXPECT_LT(v[c], mesh.GetNbVertices());
    }
    const ZelMathVector a = mesh.GetVertex(v[0]), b = mesh.GetVertex(v[1]),
                        c = mesh.GetVertex(v[2]);
    const ZelMathVector n = (b - a) ^ (c - a);
    EXPECT_GT(0.5 * n.GetNorm(), 1e-10 * h * h) << "degenerate triangle " << t;
    std::array<int, 3> key = {v[0], v[1], v[2]};
    std::sort(key.begin(), key.end());
    EXPECT_TRUE(triangles.insert(key).second) << "repeated triangle " << t;
    for (int e = 0; e < 3; ++e) ++directed[{v[e], v[(e + 1) % 3]}];
    if (gradient) {
      const ZelMathVector centroid = (a + b + c) / 3.0;
      EXPECT_GT(n * gradient(centroid), 0.0) << "triangle " << t << " faces the wrong way";
    }
  }
  int edges = 0;
  for (const auto& [edge, count] : directed) {
    EXPECT_EQ(count, 1) << "edge " << edge.first << "-" << edge.second << " twice the same way";
    const bool reverse = directed.count({edge.second, edge.first}) > 0;
    if (edge.first < edge.second || !reverse) ++edges;
    if (reverse) continue;
    EXPECT_NE(
        BoxFaces(grid, mesh.GetVertex(edge.first)) & BoxFaces(grid, mesh.GetVertex(edge.second)), 0)
        << "edge " << edge.first << "-" << edge.second << " has one triangle inside the box";
    ++facts.BoundaryEdges;
  }
  facts.EulerCharacteristic = mesh.GetNbVertices() - edges + mesh.GetNbTriangles();
  return facts;
}

// ---- Known fields ---------------------------------------------------------------------------

struct FieldCase {
  const char* Name;
  ZelMathIsoGrid Grid;
  Field F;
  Gradient G;
  double Level;
  bool Closed;
  int Euler;
  double Exact;  // largest |F(v) - level| over the vertices
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.Name; }

ZelMathIsoGrid Grid(double lo, double hi, int n) {
  ZelMathIsoGrid g;
  for (int a = 0; a < 3; ++a) {
    g.Bounds[2 * a] = lo;
    g.Bounds[2 * a + 1] = hi;
    g.Res[a] = n;
  }
  return g;
}

ZelMathIsoGrid Uneven() {
  ZelMathIsoGrid g = Grid(-1, 1, 9);
  g.Res[1] = 5;
  g.Res[2] = 13;
  return g;
}

class IsoSurfaceFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(IsoSurfaceFields, ManifoldOrientedAndOnTheLevel) {
  const FieldCase& c = GetParam();
  const std::vector<double> values = Sample(c.Grid, c.F);
  ZelMathTriangleMesh mesh;
  ASSERT_EQ(ZelMathIsoSurface::ExtractFromValues(c.Grid, values.data(), c.Level, mesh), 0);
  ASSERT_GT(mesh.GetNbTriangles(), 0);
  const MeshFacts facts = CheckMesh(mesh, c.Grid, c.G);
  if (c.Closed) {
    EXPECT_EQ(facts.BoundaryEdges, 0);
  }
  EXPECT_EQ(facts.EulerCharacteristic, c.Euler);
  double worst = 0.0;
  for (int i = 0; i < mesh.GetNbVertices(); ++i)
    worst = std::max(worst, std::fabs(c.F(mesh.GetVertex(i)) - c.Level));
  EXPECT_LT(worst, c.Exact);
}

const Field kSphere = [](const ZelMathVector& p) { return p.GetSquareNorm(); };
const Gradient kSphereGradient = [](const ZelMathVector& p) { return p * 2.0; };
const Field kPlaneZ = [](const ZelMathVector& p) { return p.GetZ(); };
const Gradient kUpZ = [](const ZelMathVector&) { return ZelMathVector(0, 0, 1); };
const Field kTilted = [](const ZelMathVector& p) { return p.GetX() + 2 * p.GetY() - p.GetZ(); };
const Gradient kTiltedGradient = [](const ZelMathVector&) { return ZelMathVector(1, 2, -1); };
const Field kTorus = [](const ZelMathVector& p) {
  const double q = std::hypot(p.GetX(), p.GetY()) - 0.6;
  return q * q + p.GetZ() * p.GetZ();
};

INSTANTIATE_TEST_SUITE_P(
    Fields, IsoSurfaceFields,
    ::testing::Values(
        // A sphere inside the box: closed, genus 0; the level set of |x|^2 is off the sphere
        // by the interpolation of a quadratic along an edge (h^2 / 4 over a diagonal).
        FieldCase{"Sphere", Grid(-1, 1, 17), kSphere, kSphereGradient, 0.49, true, 2, 0.05},
        // Planes through a layer of grid points: the level equals the grid values there.
        FieldCase{"PlaneThroughGridPoints", Grid(0, 1, 5), kPlaneZ, kUpZ, 0.5, false, 1, 1e-6},
        FieldCase{"PlaneOnTheHighFace", Grid(0, 1, 5), kPlaneZ, kUpZ, 1.0, false, 1, 1e-6},
        FieldCase{"TiltedPlaneThroughGridPoints", Uneven(), kTilted, kTiltedGradient, 0.0, false, 1,
                  1e-6},
        // A torus: closed, genus 1.
        FieldCase{"Torus", Grid(-1, 1, 33), kTorus, nullptr, 0.04, true, 0, 0.01}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.Name); });

TEST(IsoSurface, RefusesBadGridsLevelsAndValues) {
  ZelNuvNullSink quiet;
  ZelNuvOutputSink* previous = ZelNuvOutput::SetSink(&quiet);
  ZelMathIsoGrid g = Grid(0, 1, 4);
  std::vector<double> values = Sample(g, kPlaneZ);
  ZelMathTriangleMesh mesh;
  values[17] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ZelMathIsoSurface::ExtractFromValues(g, values.data(), 0.5, mesh), 2);
  values[17] = 0.0;
  // In the last slab, sampled while an earlier one is contoured.
  values.back() = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ZelMathIsoSurface::ExtractFromValues(g, values.data(), 0.5, mesh), 2);
  EXPECT_EQ(mesh.GetNbTriangles(), 0);
  values.back() = 1.0;
  EXPECT_EQ(ZelMathIsoSurface::ExtractFromValues(g, values.data(),
                                                 std::numeric_limits<double>::infinity(), mesh),
            2);
  ZelMathIsoGrid flat = g;
  flat.Res[2] = 1;
  EXPECT_EQ(ZelMathIsoSurface::ExtractFromValues(flat, values.data(), 0.5, mesh), 2);
  ZelMathIsoGrid reversed = g;
  std::swap(reversed.Bounds[0], reversed.Bounds[1]);
  EXPECT_EQ(ZelMathIsoSurface::ExtractFromValues(reversed, values.data(), 0.5, mesh), 2);
  // A level outside the values: no triangle, no failure.
  EXPECT_EQ(ZelMathIsoSurface::ExtractFromValues(g, values.data(), 7.0, mesh), 0);
  EXPECT_EQ(mesh.GetNbTriangles(), 0);
  ZelNuvOutput::SetSink(previous);
}

TEST(IsoSurface, GridAroundABoxKeepsCellsNearlyCubic) {
  const double box[6] = {0, 4, 0, 2, -1, 0};
  const ZelMathIsoGrid g = ZelMathIsoGrid::Around(box, 41);
  EXPECT_EQ(g.Res[0], 41);
  EXPECT_EQ(g.Res[1], 21);
  EXPECT_EQ(g.Res[2], 11);
  EXPECT_DOUBLE_EQ(g.Step(0), 0.1);
  EXPECT_TRUE(g.IsValid());
}

TEST(IsoSurface, FittedFoldSurfacesAreManifoldAndFaceTheGradient) {
  ZelImplicitExample e;
  ASSERT_TRUE(ZelImplicitExample::Get("fold", e));
  const auto model = FitExample(e);
  ASSERT_TRUE(model);
  const ZelMathIsoGrid grid = ZelMathIsoGrid::Around(e.Box, 28);
  std::vector<ZelMathTriangleMesh> meshes;
  ASSERT_EQ(model->ExtractSurfaces(grid, meshes), 0);
  ASSERT_EQ(meshes.size(), 3u);
  const Gradient gradient = [&](const ZelMathVector& p) {
    ZelMathVector g;
    EXPECT_EQ(model->EvaluateGradient(p, g), 0);
    return g;
  };
  for (const ZelMathTriangleMesh& mesh : meshes) {
    SCOPED_TRACE(mesh.Name);
    const MeshFacts facts = CheckMesh(mesh, grid, gradient);
    // Each surface is a sheet across the box: a disk.
    EXPECT_EQ(facts.EulerCharacteristic, 1);
    EXPECT_GT(facts.BoundaryEdges, 0);
  }
}

// ---- Writers read back ------------------------------------------------------------------------

struct ReadMesh {
  std::string Name;
  std::vector<double> Vertices;
  std::vector<int> Triangles;
};

ReadMesh ReadObj(const std::string& text) {
  ReadMesh m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind;
    l >> kind;
    if (kind == "o") l >> m.Name;
    double x;
    int n;
    if (kind == "v") {
      for (int i = 0; i < 3 && (l >> x); ++i) m.Vertices.push_back(x);
    } else if (kind == "f") {
      for (int i = 0; i < 3 && (l >> n); ++i) m.Triangles.push_back(n - 1);
    }
  }
  return m;
}

ReadMesh ReadTSurf(const std::string& text) {
  ReadMesh m;
  std::istringstream in(text);
  std::string line;
  EXPECT_TRUE(std::getline(in, line) && line == "GOCAD TSurf 1");
  bool ended = false;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind;
    l >> kind;
    if (line.rfind("name:", 0) == 0) m.Name = line.substr(5);
    if (kind == "VRTX") {
      int id;
      l >> id;
      EXPECT_EQ(id, static_cast<int>(m.Vertices.size() / 3) + 1);
      double x;
      for (int i = 0; i < 3 && (l >> x); ++i) m.Vertices.push_back(x);
    }
    if (kind == "TRGL") {
      int n;
      for (int i = 0; i < 3 && (l >> n); ++i) m.Triangles.push_back(n - 1);
    }
    if (kind == "END") ended = true;
  }
  EXPECT_TRUE(ended);
  return m;
}

ReadMesh ReadPly(const std::string& bytes) {
  ReadMesh m;
  const std::size_t end = bytes.find("end_header\n");
  EXPECT_NE(end, std::string::npos);
  std::istringstream header(bytes.substr(0, end));
  std::string line;
  int nv = -1, nf = -1;
  while (std::getline(header, line)) {
    std::istringstream l(line);
    std::string a, b;
    l >> a >> b;
    if (a == "format") {
      EXPECT_EQ(b, "binary_little_endian");
    }
    if (a == "comment" && b == "name") l >> m.Name;
    if (a == "element" && b == "vertex") l >> nv;
    if (a == "element" && b == "face") l >> nf;
  }
  std::size_t at = end + 11;
  EXPECT_EQ(bytes.size(),
            at + 24 * static_cast<std::size_t>(nv) + 13 * static_cast<std::size_t>(nf));
  auto take = [&](void* out, std::size_t n) {
    std::memcpy(out, bytes.data() + at, n);  // the test machines are little-endian
    at += n;
  };
  for (int i = 0; i < 3 * nv; ++i) {
    double x;
    take(&x, 8);
    m.Vertices.push_back(x);
  }
  for (int f = 0; f < nf; ++f) {
    unsigned char count;
    take(&count, 1);
    EXPECT_EQ(count, 3);
    for (int c = 0; c < 3; ++c) {
      std::int32_t v;
      take(&v, 4);
      m.Triangles.push_back(v);
    }
  }
  return m;
}

// The text of the DataArray named `name`.
std::string DataArray(const std::string& xml, const std::string& name) {
  const std::size_t at = xml.find("Name=\"" + name + "\"");
  EXPECT_NE(at, std::string::npos) << name;
  const std::size_t open = xml.find('>', at) + 1, close = xml.find("</DataArray>", open);
  return xml.substr(open, close - open);
}

ReadMesh ReadVtp(const std::string& xml, const std::string& name) {
  ReadMesh m;
  m.Name = name;
  EXPECT_NE(xml.find("<VTKFile type=\"PolyData\""), std::string::npos);
  std::istringstream points(DataArray(xml, name)), connectivity(DataArray(xml, "connectivity")),
      offsets(DataArray(xml, "offsets"));
  for (double x; points >> x;) m.Vertices.push_back(x);
  for (int v; connectivity >> v;) m.Triangles.push_back(v);
  int expected = 0;
  for (int o; offsets >> o;) EXPECT_EQ(o, expected += 3);
  EXPECT_EQ(expected, static_cast<int>(m.Triangles.size()));
  const std::size_t piece = xml.find("NumberOfPoints=\"");
  EXPECT_EQ(std::stoi(xml.substr(piece + 16)), static_cast<int>(m.Vertices.size() / 3));
  return m;
}

TEST(MeshWriters, EveryFormatReadsBackExactly) {
  const ZelMathIsoGrid grid = Grid(-1, 1, 9);
  const std::vector<double> values = Sample(grid, kSphere);
  ZelMathTriangleMesh mesh;
  ASSERT_EQ(ZelMathIsoSurface::ExtractFromValues(grid, values.data(), 0.5, mesh), 0);
  mesh.Name = "top sand <&\"\n";
  // Untrusted names become safe ones, the same in every format.
  const std::string name = ZelMathMeshWriters::SafeName(mesh.Name);
  EXPECT_EQ(name, "top_sand_____");
  const ReadMesh read[] = {
      ReadObj(ZelMathMeshWriters::ToObj(mesh)), ReadPly(ZelMathMeshWriters::ToPly(mesh)),
      ReadVtp(ZelMathMeshWriters::ToVtp(mesh), name), ReadTSurf(ZelMathMeshWriters::ToTSurf(mesh))};
  for (const ReadMesh& r : read) {
    EXPECT_EQ(r.Name, name);
    EXPECT_EQ(r.Vertices, mesh.Vertices);
    EXPECT_EQ(r.Triangles, mesh.Triangles);
  }
  ZelMathMeshWriters::Format f;
  ASSERT_TRUE(ZelMathMeshWriters::ParseFormat("TS", f));
  EXPECT_EQ(f, ZelMathMeshWriters::TSurf);
  EXPECT_FALSE(ZelMathMeshWriters::ParseFormat("stl", f));
  EXPECT_EQ(ZelMathMeshWriters::SafeName(""), "surface");
}

TEST(MeshWriters, AnEmptyMeshIsAValidFile) {
  ZelMathTriangleMesh empty;
  empty.Name = "none";
  EXPECT_TRUE(ReadObj(ZelMathMeshWriters::ToObj(empty)).Vertices.empty());
  EXPECT_TRUE(ReadPly(ZelMathMeshWriters::ToPly(empty)).Triangles.empty());
  EXPECT_TRUE(ReadVtp(ZelMathMeshWriters::ToVtp(empty), "none").Vertices.empty());
  EXPECT_TRUE(ReadTSurf(ZelMathMeshWriters::ToTSurf(empty)).Triangles.empty());
}

}  // namespace
