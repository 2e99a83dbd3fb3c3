// Mesh writers: OBJ, binary PLY, VTK XML polydata and GOCAD TSurf, built in memory.
#include "ZelMathMeshWriters.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ZelMathIsoSurface.h"

namespace {

// Seventeen significant digits let a reader get back exactly the same double. The longest result,
// such as -1.7976931348623157e+308, takes 24 characters plus the terminator, so 32 bytes are
// enough.
void AppendNumber(std::string& out, double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  out += buffer;
}

void AppendVertex(std::string& out, const ZelMathTriangleMesh& mesh, int i) {
  // The index is widened before the multiplication, so the offset of a large vertex number does
  // not overflow an int.
  const double* v = mesh.Vertices.data() + 3 * static_cast<std::size_t>(i);
  for (int a = 0; a < 3; ++a) {
    // Every coordinate brings its own leading space, so a prefix such as "v" needs none at its
    // end.
    out += ' ';
    AppendNumber(out, v[a]);
  }
}

// One line a vertex: `prefix` (with the vertex's number from 1 after it when `numbered`), then
// its coordinates.
void AppendVertexLines(std::string& out, const ZelMathTriangleMesh& mesh, const char* prefix,
                       bool numbered) {
  for (int i = 0; i < mesh.GetNbVertices(); ++i) {
    out += prefix;
    if (numbered) out += std::to_string(i + 1);
    AppendVertex(out, mesh, i);
    out += '\n';
  }
}

// One line a triangle: `prefix`, then its three vertex indices plus `base`, spaced.
void AppendTriangleLines(std::string& out, const ZelMathTriangleMesh& mesh, const char* prefix,
                         int base) {
  // Testing t + 2 rather than size - 2 keeps an empty list from wrapping the unsigned size, and
  // drops an incomplete last group: 7 indices give the triangles at 0 and 3.
  for (std::size_t t = 0; t + 2 < mesh.Triangles.size(); t += 3)
    out += prefix + std::to_string(mesh.Triangles[t] + base) + ' ' +
           std::to_string(mesh.Triangles[t + 1] + base) + ' ' +
           std::to_string(mesh.Triangles[t + 2] + base) + '\n';
}

// T fixes the number of bytes written, so callers must pass exactly the width their header
// declares.
template <class T>
void AppendBinary(std::string& out, T value) {
  // Little-endian whatever the host: byte by byte from the unsigned image.
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  // The value 1 has its low byte first only on a little-endian host. Elsewhere the byte read is 0
  // and the image is reversed; a one-byte T then makes no swap.
  std::uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  if (first != 1)
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  // The explicit length keeps zero bytes, which would end a C string.
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

std::string LevelText(double level) {
  std::string s;
  AppendNumber(s, level);
  return s;
}

}  // namespace

// Works byte by byte, so spaces, quotes, line breaks and angle brackets cannot break a header line
// or an XML attribute. "a b" becomes "a_b", and a two-byte UTF-8 letter becomes two underscores.
std::string ZelMathMeshWriters::SafeName(const std::string& name) {
  std::string s;
  for (char c : name) {
    // std::isalnum is undefined for negative char values, hence the unsigned copy; the u < 128
    // test also rejects letters that a locale might add.
    const unsigned char u = static_cast<unsigned char>(c);
    s += (std::isalnum(u) || c == '_' || c == '-' || c == '.') && u < 128 ? c : '_';
  }
  return s.empty() ? std::string("surface") : s;
}

std::string ZelMathMeshWriters::ToObj(const ZelMathTriangleMesh& mesh) {
  std::string out = "# level " + LevelText(mesh.Level) + "\no " + SafeName(mesh.Name) + "\n";
  AppendVertexLines(out, mesh, "v", false);
  // OBJ counts vertices from 1, so mesh index 0 is written as 1.
  AppendTriangleLines(out, mesh, "f ", 1);
  return out;
}

// A text header followed by raw bytes: the types, counts and order declared there must match what
// the loops below append.
std::string ZelMathMeshWriters::ToPly(const ZelMathTriangleMesh& mesh) {
  std::string out = "ply\nformat binary_little_endian 1.0\ncomment name " + SafeName(mesh.Name) +
                    "\ncomment level " + LevelText(mesh.Level) + "\nelement vertex " +
                    std::to_string(mesh.GetNbVertices()) +
                    "\nproperty double x\nproperty double y\nproperty double z\nelement face " +
                    std::to_string(mesh.GetNbTriangles()) +
                    "\nproperty list uchar int vertex_indices\nend_header\n";
  for (double v : mesh.Vertices) AppendBinary(out, v);
  for (std::size_t t = 0; t + 2 < mesh.Triangles.size(); t += 3) {
    // Each face is a one-byte count and three 32-bit indices, 13 bytes in all, with no separator.
    AppendBinary(out, static_cast<unsigned char>(3));
    for (int c = 0; c < 3; ++c) AppendBinary(out, static_cast<std::int32_t>(mesh.Triangles[t + c]));
  }
  return out;
}

std::string ZelMathMeshWriters::ToVtp(const ZelMathTriangleMesh& mesh) {
  const int nv = mesh.GetNbVertices(), nt = mesh.GetNbTriangles();
  std::string out =
      "<?xml version=\"1.0\"?>\n<VTKFile type=\"PolyData\" version=\"0.1\" "
      "byte_order=\"LittleEndian\">\n<PolyData>\n<FieldData>\n<DataArray type=\"Float64\" "
      "Name=\"level\" NumberOfTuples=\"1\" format=\"ascii\">";
  AppendNumber(out, mesh.Level);
  out += "</DataArray>\n</FieldData>\n<Piece NumberOfPoints=\"" + std::to_string(nv) +
         "\" NumberOfVerts=\"0\" NumberOfLines=\"0\" NumberOfStrips=\"0\" NumberOfPolys=\"" +
         std::to_string(nt) + "\">\n<Points>\n<DataArray type=\"Float64\" Name=\"" +
         SafeName(mesh.Name) + "\" NumberOfComponents=\"3\" format=\"ascii\">\n";
  AppendVertexLines(out, mesh, "", false);
  out +=
      "</DataArray>\n</Points>\n<Polys>\n<DataArray type=\"Int32\" Name=\"connectivity\" "
      "format=\"ascii\">\n";
  // VTK connectivity counts from 0, so the indices go out unchanged.
  AppendTriangleLines(out, mesh, "", 0);
  out += "</DataArray>\n<DataArray type=\"Int32\" Name=\"offsets\" format=\"ascii\">\n";
  // An offset is the end position of its triangle in the connectivity list: 3, 6, 9 and so on.
  // Lines break after 16 values and after the last one.
  for (int t = 1; t <= nt; ++t)
    out += std::to_string(3 * t) + (t % 16 == 0 || t == nt ? '\n' : ' ');
  out += "</DataArray>\n</Polys>\n</Piece>\n</PolyData>\n</VTKFile>\n";
  return out;
}

std::string ZelMathMeshWriters::ToTSurf(const ZelMathTriangleMesh& mesh) {
  std::string out = "GOCAD TSurf 1\nHEADER {\nname:" + SafeName(mesh.Name) + "\n}\n";
  out += "PROPERTY_CLASS_HEADER Z {\nis_z:on\n}\n";
  out += "# level " + LevelText(mesh.Level) + "\nTFACE\n";
  // Vertices are numbered from 1 here, and the base of 1 on the triangle lines must agree with it.
  AppendVertexLines(out, mesh, "VRTX ", true);
  AppendTriangleLines(out, mesh, "TRGL ", 1);
  out += "END\n";
  return out;
}

std::string ZelMathMeshWriters::Encode(const ZelMathTriangleMesh& mesh, Format format) {
  switch (format) {
    case Obj:
      return ToObj(mesh);
    case Ply:
      return ToPly(mesh);
    case Vtp:
      return ToVtp(mesh);
    case TSurf:
      return ToTSurf(mesh);
  }
  // Reached only by a value outside the four formats; the caller then gets an empty string.
  return std::string();
}

// Ignores case and accepts the same words that Extension returns, without a dot. On false,
// `format` keeps its earlier value.
bool ZelMathMeshWriters::ParseFormat(const std::string& name, Format& format) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "obj")
    format = Obj;
  else if (lower == "ply")
    format = Ply;
  else if (lower == "vtp")
    format = Vtp;
  else if (lower == "ts")
    format = TSurf;
  else
    return false;
  return true;
}

// Returns string literals, which the caller must not free.
const char* ZelMathMeshWriters::Extension(Format format) {
  switch (format) {
    case Obj:
      return "obj";
    case Ply:
      return "ply";
    case Vtp:
      return "vtp";
    case TSurf:
      return "ts";
  }
  return "";
}
