// Reading of the command-line tool's CSV tables: constraints (x, y, z, vx, vy, vz and optional
// derivative orders dx, dy, dz) and evaluation points (x, y, z, or a constraint table whose
// first three columns are used).
//
// Format: one record per line, fields separated by commas, blanks around a field ignored, CR LF
// line ends accepted. Blank lines and lines whose first non-blank character is '#' are skipped.
// The first record may be a header: it is one when its first field is not a number. The column
// count of the table is that of its first record (header or data) and every data line must
// have it. Every field is a finite decimal number; a derivative order is an integer in 0..3.
//
// Errors are one line of text naming the file and the line, "FILE:LINE: ...", so that a caller
// prints it as it is. A table is either read whole or not at all.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "ZelMathPoint.h"

// One constraint: at Point, the derivative (Der[0], Der[1], Der[2]) of the deformation takes
// Value; all orders 0 make Value the target position of Point.
struct ZelMarshConstraintRow {
  int Line = 0;  // line of the file, from 1
  ZelMathVector Point;
  ZelMathVector Value;
  int Der[3] = {0, 0, 0};
};

struct ZelMarshPointRow {
  int Line = 0;
  ZelMathVector Point;
};

class ZelMarshCsvReader {
 public:
  // Column names of a constraint table, in order; a table has 6 or all 9 of them.
  static const char* const kConstraintColumns[9];
  // The largest derivative order along one axis.
  static constexpr int kMaxDerivativeOrder = 3;

  // A constraint table with 6 or 9 columns. False, with `error` set and `rows` emptied, on the
  // first fault.
  static bool ReadConstraints(const std::string& path, std::vector<ZelMarshConstraintRow>& rows,
                              std::string& error);
  static bool ReadConstraints(std::istream& in, const std::string& name,
                              std::vector<ZelMarshConstraintRow>& rows, std::string& error);

  // A table of points with 3, 6 or 9 columns (a constraint table is accepted and checked as
  // one; only its points are kept).
  static bool ReadPoints(const std::string& path, std::vector<ZelMarshPointRow>& rows,
                         std::string& error);
  static bool ReadPoints(std::istream& in, const std::string& name,
                         std::vector<ZelMarshPointRow>& rows, std::string& error);
};
