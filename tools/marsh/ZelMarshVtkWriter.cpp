#include "ZelMarshVtkWriter.h"

#include <charconv>

namespace {

// The shortest text that reads back as the same double.
void AppendDouble(std::string& out, double value) {
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
}

void AppendTriple(std::string& out, double x, double y, double z) {
  AppendDouble(out, x);
  out += ' ';
  AppendDouble(out, y);
  out += ' ';
  AppendDouble(out, z);
  out += '\n';
}

}  // namespace

std::string ZelMarshVtkWriter::Image(const ZelMarshGrid& grid,
                                     const std::vector<ZelMathVector>& vectors,
                                     const std::string& vectorName,
                                     const std::vector<double>& scalars,
                                     const std::string& scalarName, const std::string& title) {
  const long long n = grid.Size();
  if (n < 1 || static_cast<long long>(vectors.size()) != n ||
      static_cast<long long>(scalars.size()) != n)
    return std::string();
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 80 + 256);
  // The title line is at most 256 characters and one line.
  std::string oneLine = title.substr(0, 255);
  for (char& c : oneLine)
    if (c == '\n' || c == '\r') c = ' ';
  out += "# vtk DataFile Version 3.0\n" + oneLine + "\nASCII\nDATASET STRUCTURED_POINTS\n";
  out += "DIMENSIONS " + std::to_string(grid.Count[0]) + " " + std::to_string(grid.Count[1]) + " " +
         std::to_string(grid.Count[2]) + "\n";
  out += "ORIGIN ";
  AppendTriple(out, grid.Origin.GetX(), grid.Origin.GetY(), grid.Origin.GetZ());
  out += "SPACING ";
  AppendTriple(out, grid.Spacing.GetX(), grid.Spacing.GetY(), grid.Spacing.GetZ());
  out += "POINT_DATA " + std::to_string(n) + "\n";
  out += "VECTORS " + vectorName + " double\n";
  for (const ZelMathVector& v : vectors) AppendTriple(out, v.GetX(), v.GetY(), v.GetZ());
  out += "SCALARS " + scalarName + " double 1\nLOOKUP_TABLE default\n";
  for (double s : scalars) {
    AppendDouble(out, s);
    out += '\n';
  }
  return out;
}
