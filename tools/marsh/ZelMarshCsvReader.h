// Reading of the command-line tool's CSV tables: constraints of a fit and points of an
// evaluation.
//
// Columns (kColumnHelp says the same for the users). With a header, columns are found by their
// names, in any order, case not mattering; a name the table kind does not know is refused:
//   x,y,z      the point
//   px,py,pz   target position: where the point goes, p(x) = x + u(x); on a row with derivative
//              orders, that derivative of p
//   ux,uy,uz   displacement u(x) = p(x) - x; on a row with orders, that derivative of u
//   value      a scalar field s(x); on a row with orders, that derivative of s. It is fitted as
//              the displacement (s, s, s), whose three components are equal
//   dx,dy,dz   the derivative orders of the row, whole numbers 0..3 (none or all three; a row
//              whose orders are all 0 is a value row)
//   vx,vy,vz   the older name of px,py,pz, with the meaning it always had in a constraint table
// A constraint table has x,y,z, one value group (px,py,pz or ux,uy,uz or value or vx,vy,vz) and
// optionally dx,dy,dz. A table of points has x,y,z; the other known columns are checked and
// ignored, so that a constraint table or an evaluation output can serve as points.
// Without a header, columns are positional as they always were: x,y,z,vx,vy,vz[,dx,dy,dz] for
// constraints, x,y,z (or a positional constraint table) for points.
//
// Format: one record per line, CR LF line ends accepted. Blank lines and lines whose first
// non-blank character is '#' are skipped. The first record is a header when its first field
// is not a number. The delimiter is found on the first record: a semicolon when it holds one,
// else a comma, else a tab, else runs of blanks; blanks around a field are ignored. Every data
// line has the first record's field count. A field is a finite decimal number (an optional
// sign, digits with an optional point, an optional exponent: "1", "-2.5", "+.5", "3e-4");
// hexadecimal, "inf" and "nan" are refused. A derivative order is an integer in 0..3.
//
// Large tables are read and parsed in parallel chunks of lines on the library-wide number of
// threads; the result and the first reported error are those of a serial reading.
//
// Errors are one line of text naming the file and the line, "FILE:LINE: ...", so that a caller
// prints it as it is. A table is either read whole or not at all. The path "-" reads standard
// input (named "standard input" in the messages).
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "ZelMathPoint.h"

// What the value columns of a table hold.
enum class ZelMarshFieldKind {
  Position,      // px,py,pz (or the older vx,vy,vz, and positional tables)
  Displacement,  // ux,uy,uz
  Scalar         // value
};

// One constraint, in the form the library's pinpoint constraint takes: at Point, the derivative
// (Der[0], Der[1], Der[2]) of the deformation p(x) = x + u(x) takes Value. The reader converts
// the table's columns to it: a position is taken as it is, a displacement u becomes x + u (the
// identity's column added for a first derivative), a scalar s the displacement (s, s, s).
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

// The points of a table as flat arrays, for many points (left uninitialised until they are
// filled, in parallel): point i is Coordinates[3 i .. 3 i + 2], from line Lines[i] of the file.
struct ZelMarshPointArrays {
  std::unique_ptr<double[]> Coordinates;
  std::unique_ptr<int[]> Lines;
  std::size_t Count = 0;
  // The table's bytes as read (null when it came from a stream), kept with the arrays so that
  // a caller can release all of them together, at a time that suits it.
  std::unique_ptr<char[]> Text;
};

// How a table was read.
struct ZelMarshTableInfo {
  ZelMarshFieldKind Kind = ZelMarshFieldKind::Position;
  bool HasHeader = false;
  bool HasOrders = false;
  char Delimiter = ',';  // ',', ';', '\t', or ' ' for runs of blanks
  int Columns = 0;
  int Threads = 1;  // threads the parsing used
};

class ZelMarshCsvReader {
 public:
  // Positional column names of a constraint table, in order; a table has 6 or all 9 of them.
  static const char* const kConstraintColumns[9];
  // The largest derivative order along one axis.
  static constexpr int kMaxDerivativeOrder = 3;
  // What --help and the README say about the columns.
  static const char* const kColumnHelp;
  // Tables smaller than this are parsed on one thread.
  static constexpr std::size_t kParallelBytes = 1u << 20;

  // A constraint table. False, with `error` set and `rows` emptied, on the first fault.
  // `threads` < 1 takes the library-wide number.
  static bool ReadConstraints(const std::string& path, std::vector<ZelMarshConstraintRow>& rows,
                              std::string& error, ZelMarshTableInfo* info = nullptr,
                              int threads = 0);
  static bool ReadConstraints(std::istream& in, const std::string& name,
                              std::vector<ZelMarshConstraintRow>& rows, std::string& error,
                              ZelMarshTableInfo* info = nullptr, int threads = 0);

  // A table of points.
  static bool ReadPoints(const std::string& path, std::vector<ZelMarshPointRow>& rows,
                         std::string& error, ZelMarshTableInfo* info = nullptr, int threads = 0);
  static bool ReadPoints(std::istream& in, const std::string& name,
                         std::vector<ZelMarshPointRow>& rows, std::string& error,
                         ZelMarshTableInfo* info = nullptr, int threads = 0);
  // The same as flat arrays.
  static bool ReadPointArrays(const std::string& path, ZelMarshPointArrays& points,
                              std::string& error, ZelMarshTableInfo* info = nullptr,
                              int threads = 0);
  // The same, from text held in memory (what the others come to).
  static bool ReadPointsText(const std::string& text, const std::string& name,
                             std::vector<ZelMarshPointRow>& rows, std::string& error,
                             ZelMarshTableInfo* info = nullptr, int threads = 0);
  static bool ReadConstraintsText(const std::string& text, const std::string& name,
                                  std::vector<ZelMarshConstraintRow>& rows, std::string& error,
                                  ZelMarshTableInfo* info = nullptr, int threads = 0);

  // One field as a number under the rules above; false when it is not one (a non-finite
  // value is returned as such, for the caller to refuse).
  static bool ParseDecimal(const char* first, const char* last, double& value);
};
