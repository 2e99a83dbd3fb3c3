// Writing of the command-line tool's CSV tables: the results of an evaluation, with the column
// names of ZelMarshCsvReader, so that an output reads back as a table of points or of
// constraints with the same meaning.
//
//   displacement u = f(x)      x,y,z,ux,uy,uz
//   target position x + f(x)   x,y,z,px,py,pz
//   scalar field s             x,y,z,value
// followed by dx,dy,dz (the same orders on every row) when a derivative was evaluated.
//
// Numbers are printed by std::to_chars in their shortest form that reads back as the same
// double. Large tables are formatted in parallel chunks of rows on the library-wide number of
// threads and written in order; the bytes are those of a serial formatting.
#pragma once

#include <string>
#include <vector>

#include "ZelMarshCsvReader.h"
#include "ZelMathPoint.h"

class ZelMarshOutputFile;

class ZelMarshCsvWriter {
 public:
  // Rows below this count are formatted on one thread.
  static constexpr std::size_t kParallelRows = 20000;

  // The header line, its line end included; `orders` null for values.
  static std::string Header(ZelMarshFieldKind kind, const int* orders);
  // The header and the rows: values[i] holds the three components (the first is printed for a
  // scalar field). `threads` < 1 takes the library-wide number. Empty when the sizes differ.
  static std::string Format(ZelMarshFieldKind kind, const std::vector<ZelMathVector>& points,
                            const std::vector<ZelMathVector>& values, const int* orders,
                            int threads = 0);
  // The same, written to an open output file chunk after chunk (not committed).
  static bool Write(ZelMarshOutputFile& out, ZelMarshFieldKind kind,
                    const std::vector<ZelMathVector>& points,
                    const std::vector<ZelMathVector>& values, const int* orders,
                    std::string& error, int threads = 0);
  // Appends `value` in the shortest form that reads back as the same double.
  static void AppendNumber(std::string& out, double value);
};
