// VTK image files of a vector field sampled on a regular grid, with one scalar field beside it,
// for visualisation programs: the legacy format (ASCII STRUCTURED_POINTS, .vtk) and the XML
// image format (ImageData, .vti) with the arrays appended in binary.
//
// Samples are ordered with x varying fastest, then y, then z, as both formats want. A plane is
// a grid with one sample along its normal axis.
//
// The .vti file: an XML header naming the grid (WholeExtent, Origin, Spacing) and two Float64
// point arrays (the vectors, 3 components, and the scalars) in "appended" format, then
// <AppendedData encoding="raw">, an underscore, and for each array a UInt64 byte count followed
// by its values, all little-endian. The arrays' offsets count from the byte after the
// underscore. The title is an XML comment.
#pragma once

#include <string>
#include <vector>

#include "ZelMathPoint.h"

struct ZelMarshGrid {
  int Count[3] = {1, 1, 1};  // samples along x, y, z (at least 1 each)
  ZelMathVector Origin;      // the first sample
  ZelMathVector Spacing{1.0, 1.0, 1.0};

  long long Size() const { return static_cast<long long>(Count[0]) * Count[1] * Count[2]; }
  // Sample (i, j, k) of the grid.
  ZelMathVector Point(int i, int j, int k) const {
    return ZelMathVector(Origin.GetX() + i * Spacing.GetX(), Origin.GetY() + j * Spacing.GetY(),
                         Origin.GetZ() + k * Spacing.GetZ());
  }
};

class ZelMarshVtkWriter {
 public:
  // The file's text: `vectors` and `scalars` hold grid.Size() values each in the grid's order.
  // Names are VTK array names (no blanks). Empty text when the sizes do not match.
  static std::string Image(const ZelMarshGrid& grid, const std::vector<ZelMathVector>& vectors,
                           const std::string& vectorName, const std::vector<double>& scalars,
                           const std::string& scalarName, const std::string& title);
  // The same grid and arrays as a binary .vti file's bytes; empty when the sizes do not match.
  static std::string ImageXml(const ZelMarshGrid& grid, const std::vector<ZelMathVector>& vectors,
                              const std::string& vectorName, const std::vector<double>& scalars,
                              const std::string& scalarName, const std::string& title);
};
