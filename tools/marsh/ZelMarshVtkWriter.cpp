/*
 * Builds the complete text or bytes of a VTK image in one string, in either the legacy ASCII or
 * the XML format, and leaves writing it to the caller. Both builders first check the array sizes
 * against the grid and return an empty string on a mismatch. They then emit the grid's header, all
 * vectors and all scalars, in that order. The ASCII path prints numbers as shortest text, while
 * the XML path does so only for origin and spacing and appends the samples as raw little-endian
 * bytes.
 */
#include "ZelMarshVtkWriter.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

// The shortest text that reads back as the same double.
void AppendDouble(std::string& out, double value) {
  // The longest shortest form of a double takes 24 characters, as in -2.2250738585072014e-308, so
  // 32 are enough. to_chars writes no terminating null, hence the append up to r.ptr.
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
}

// "x y z", each the shortest text of its double.
void AppendSpaced(std::string& out, const ZelMathVector& v) {
  AppendDouble(out, v.GetX());
  out += ' ';
  AppendDouble(out, v.GetY());
  out += ' ';
  AppendDouble(out, v.GetZ());
}

// "x y z" and the end of the line.
void AppendTriple(std::string& out, const ZelMathVector& v) {
  AppendSpaced(out, v);
  out += '\n';
}

// One vector and one scalar for each point of a grid that has points.
bool SizesMatch(const ZelMarshGrid& grid, const std::vector<ZelMathVector>& vectors,
                const std::vector<double>& scalars) {
  const long long n = grid.Size();
  return n >= 1 && static_cast<long long>(vectors.size()) == n &&
         static_cast<long long>(scalars.size()) == n;
}

// Little-endian bytes of an unsigned 64-bit count and of a double.
void AppendU64(std::string& out, std::uint64_t value) {
  // Shifting takes the low byte first whatever the host's byte order: 258 becomes 02 01 and six
  // zero bytes.
  for (int b = 0; b < 8; ++b) out += static_cast<char>((value >> (8 * b)) & 0xFF);
}

void AppendBinaryDouble(std::string& out, double value) {
  std::uint64_t bits = 0;
  // Copies the bit pattern rather than converting the value, so 1.0 is written as six zero bytes,
  // then F0 3F.
  std::memcpy(&bits, &value, sizeof bits);
  AppendU64(out, bits);
}

// Text safe inside an XML attribute or comment.
std::string XmlSafe(const std::string& text, bool comment) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Control characters, line breaks included, become blanks; bytes from 0x80 up pass through
    // unchanged.
    if (u < 0x20 || u == 0x7f) out += ' ';
    else if (c == '&') out += comment ? "&" : "&amp;";
    else if (c == '<') out += comment ? "<" : "&lt;";
    else if (c == '>') out += comment ? ">" : "&gt;";
    else if (c == '"') out += comment ? "\"" : "&quot;";
    else if (c == '-' && comment && !out.empty() && out.back() == '-') out += " -";
    else out += c;
  }
  // XML forbids "--" inside a comment and a '-' right before its end. The loop therefore turns
  // "a--b" into "a- -b", and a trailing '-' gets a blank here.
  if (comment && !out.empty() && out.back() == '-') out += ' ';
  return out;
}

}  // namespace

std::string ZelMarshVtkWriter::ImageXml(const ZelMarshGrid& grid,
                                        const std::vector<ZelMathVector>& vectors,
                                        const std::string& vectorName,
                                        const std::vector<double>& scalars,
                                        const std::string& scalarName, const std::string& title) {
  if (!SizesMatch(grid, vectors, scalars)) return std::string();
  const long long n = grid.Size();
  // These byte counts serve twice, as the length prefixes of the appended arrays and in the scalar
  // array's offset, so they must agree with what the loops below write.
  const std::uint64_t vectorBytes = static_cast<std::uint64_t>(n) * 3 * 8;
  const std::uint64_t scalarBytes = static_cast<std::uint64_t>(n) * 8;
  std::string extent;
  // Extents are inclusive index ranges, not counts: 5 samples along an axis give "0 4", and a
  // plane's normal axis gives "0 0".
  for (int a = 0; a < 3; ++a)
    extent += std::string(a ? " " : "") + "0 " + std::to_string(grid.Count[a] - 1);
  std::string origin, spacing;
  AppendSpaced(origin, grid.Origin);
  AppendSpaced(spacing, grid.Spacing);
  const std::string vname = XmlSafe(vectorName, false), sname = XmlSafe(scalarName, false);
  std::string out;
  out.reserve(1024 + vectorBytes + scalarBytes + 16);
  out += "<?xml version=\"1.0\"?>\n";
  out += "<!-- " + XmlSafe(title.substr(0, 255), true) + " -->\n";
  out += "<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\" "
         "header_type=\"UInt64\">\n";
  out += "  <ImageData WholeExtent=\"" + extent + "\" Origin=\"" + origin + "\" Spacing=\"" +
         spacing + "\">\n";
  out += "    <Piece Extent=\"" + extent + "\">\n";
  out += "      <PointData Vectors=\"" + vname + "\" Scalars=\"" + sname + "\">\n";
  out += "        <DataArray type=\"Float64\" Name=\"" + vname +
         "\" NumberOfComponents=\"3\" format=\"appended\" offset=\"0\"/>\n";
  // The scalars start after the vectors' 8-byte count and their data: with 2 points that is 8 + 48
  // = 56.
  out += "        <DataArray type=\"Float64\" Name=\"" + sname +
         "\" format=\"appended\" offset=\"" + std::to_string(8 + vectorBytes) + "\"/>\n";
  out += "      </PointData>\n      <CellData/>\n    </Piece>\n  </ImageData>\n";
  // Offset 0 is the byte right after the underscore, so nothing may come between it and the first
  // count.
  out += "  <AppendedData encoding=\"raw\">\n   _";
  AppendU64(out, vectorBytes);
  for (const ZelMathVector& v : vectors) {
    AppendBinaryDouble(out, v.GetX());
    AppendBinaryDouble(out, v.GetY());
    AppendBinaryDouble(out, v.GetZ());
  }
  AppendU64(out, scalarBytes);
  for (double s : scalars) AppendBinaryDouble(out, s);
  out += "\n  </AppendedData>\n</VTKFile>\n";
  return out;
}

std::string ZelMarshVtkWriter::Image(const ZelMarshGrid& grid,
                                     const std::vector<ZelMathVector>& vectors,
                                     const std::string& vectorName,
                                     const std::vector<double>& scalars,
                                     const std::string& scalarName, const std::string& title) {
  if (!SizesMatch(grid, vectors, scalars)) return std::string();
  const long long n = grid.Size();
  std::string out;
  // Only a capacity estimate; the string still grows if the numbers print longer.
  out.reserve(static_cast<std::size_t>(n) * 80 + 256);
  // The title line is at most 256 characters and one line.
  std::string oneLine = title.substr(0, 255);
  // The format gives the title exactly one line, so a line break in it would push ASCII and
  // DATASET off the lines where readers expect them.
  for (char& c : oneLine)
    if (c == '\n' || c == '\r') c = ' ';
  out += "# vtk DataFile Version 3.0\n" + oneLine + "\nASCII\nDATASET STRUCTURED_POINTS\n";
  out += "DIMENSIONS " + std::to_string(grid.Count[0]) + " " + std::to_string(grid.Count[1]) + " " +
         std::to_string(grid.Count[2]) + "\n";
  out += "ORIGIN ";
  AppendTriple(out, grid.Origin);
  out += "SPACING ";
  AppendTriple(out, grid.Spacing);
  out += "POINT_DATA " + std::to_string(n) + "\n";
  // Unlike in the XML format, the name goes out unescaped, and a blank in it would split this
  // header line into extra words.
  out += "VECTORS " + vectorName + " double\n";
  for (const ZelMathVector& v : vectors) AppendTriple(out, v);
  out += "SCALARS " + scalarName + " double 1\nLOOKUP_TABLE default\n";
  for (double s : scalars) {
    AppendDouble(out, s);
    out += '\n';
  }
  return out;
}
