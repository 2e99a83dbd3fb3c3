// The tool's CSV reader: accepted layouts, and the exact report of each malformed line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ZelMarshCsvReader.h"

namespace {

// Feeds CSV texts to ZelMarshCsvReader and compares the rows, the line numbers and the wording of
// its errors. A table of malformed inputs drives one parameterised test; the other tests hold
// their inputs locally and go through the stream, path and in-memory entry points. Small literal
// tables cover delimiters, header names and the conversion of each kind of value, and a generated
// one compares a single thread with five. The tests share no data, but the last one swaps the
// process's standard input and has to put it back before it can fail.
bool ReadConstraints(const std::string& text, std::vector<ZelMarshConstraintRow>& rows,
                     std::string& error) {
  std::istringstream in(text);
  return ZelMarshCsvReader::ReadConstraints(in, "t.csv", rows, error);
}

// Name also becomes the test's suffix, so names must stay distinct once their punctuation is
// replaced by underscores. Error is the whole message, not a fragment of it.
struct ZelCsvFault {
  const char* Name;
  const char* Text;
  const char* Error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ZelCsvFault. Without it a failing case would be printed as the raw bytes of three pointers.
void PrintTo(const ZelCsvFault& c, std::ostream* os) { *os << c.Name; }

const ZelCsvFault kConstraintFaults[] = {
    {"too few columns", "0,0,0,1,1\n",
     "t.csv:1: wrong column count: 5 fields, expected 6 or 9 "
     "(x,y,z,vx,vy,vz[,dx,dy,dz])"},
    {"seven columns", "0,0,0,1,1,1,0\n",
     "t.csv:1: wrong column count: 7 fields, expected 6 or 9 "
     "(x,y,z,vx,vy,vz[,dx,dy,dz])"},
    {"count changes", "0,0,0,1,1,1\n\n1,1,1,2,2,2,0,0,0\n",
     "t.csv:3: wrong column count: 9 fields, expected 6 as on line 1"},
    {"header fixes the count", "x,y,z,vx,vy,vz,dx,dy,dz\n0,0,0,1,1,1\n",
     "t.csv:2: wrong column count: 6 fields, expected 9 as on line 1"},
    {"trailing comma", "0,0,0,1,1,1,\n",
     "t.csv:1: wrong column count: 7 fields, expected 6 or 9 "
     "(x,y,z,vx,vy,vz[,dx,dy,dz])"},
    {"word", "0,0,0,1,1,1\n0,0,zero,1,1,1\n", "t.csv:2: column 3 (z): 'zero' is not a number"},
    {"number and text", "0,0,0,1.5abc,1,1\n", "t.csv:1: column 4 (vx): '1.5abc' is not a number"},
    {"two numbers in a field", "0,0,0,1 2,1,1\n", "t.csv:1: column 4 (vx): '1 2' is not a number"},
    {"second header", "x,y,z,vx,vy,vz\nx,y,z,vx,vy,vz\n",
     "t.csv:2: column 1 (x): 'x' is not a number"},
    {"control byte shown escaped", "0,0,0,1,1,\x01\n",
     "t.csv:1: column 6 (vz): '\\x01' is not a number"},
    {"empty field", "0,,0,1,1,1\n", "t.csv:1: column 2 (y): empty field"},
    {"blank field", "0,0,0,1,  ,1\n", "t.csv:1: column 5 (vy): empty field"},
    {"infinity", "0,0,0,1,1,-inf\n", "t.csv:1: column 6 (vz): non-finite value '-inf'"},
    {"nan", "NaN,0,0,1,1,1\n", "t.csv:1: column 1 (x): non-finite value 'NaN'"},
    {"overflow", "0,1e400,0,1,1,1\n", "t.csv:1: column 2 (y): non-finite value '1e400'"},
    {"order 4", "0,0,0,1,1,1,4,0,0\n",
     "t.csv:1: column 7 (dx): derivative order 4 is outside 0..3"},
    {"order -1", "0,0,0,1,1,1,0,-1,0\n",
     "t.csv:1: column 8 (dy): derivative order -1 is outside 0..3"},
    {"order 1.5", "0,0,0,1,1,1,0,0,1.5\n",
     "t.csv:1: column 9 (dz): derivative order 1.5 is not an integer in 0..3"},
    {"order not a number", "0,0,0,1,1,1,0,0,one\n",
     "t.csv:1: column 9 (dz): 'one' is not a number"},
    {"hexadecimal", "0,0,0,1,1,0x10\n", "t.csv:1: column 6 (vz): '0x10' is not a number"},
    {"exponent without digits", "0,0,0,1e,1,1\n", "t.csv:1: column 4 (vx): '1e' is not a number"},
    {"two signs", "0,0,0,+-1,1,1\n", "t.csv:1: column 4 (vx): '+-1' is not a number"},
    {"decimal comma", "0;0;0;1,5;1;1\n", "t.csv:1: column 4 (vx): '1,5' is not a number"},
    {"line ends with another delimiter", "0;0;0;1;1;1\n0,0,0,1,1,1\n",
     "t.csv:2: wrong column count: 1 fields, expected 6 as on line 1"},
    {"unknown name", "x,y,z,vx,vy,w\n0,0,0,1,1,1\n",
     "t.csv:1: column 6: unknown column name 'w' (known: x,y,z, px,py,pz, ux,uy,uz, value, "
     "dx,dy,dz, vx,vy,vz)"},
    {"repeated name", "x,y,z,x,px,py,pz\n", "t.csv:1: column 4: 'x' repeats column 1"},
    {"two kinds of values", "x,y,z,px,py,uz\n",
     "t.csv:1: column 6: 'uz' mixes two kinds of values (px,py,pz and ux,uy,uz); a table holds "
     "one"},
    {"part of a group", "x,y,z,ux,uy\n", "t.csv:1: the header has only part of ux,uy,uz; give all three"},
    {"no point", "x,y,value\n", "t.csv:1: the header has no column 'z' (a table needs x,y,z)"},
    {"no values", "x,y,z,dx,dy,dz\n",
     "t.csv:1: the header has no value columns: give px,py,pz (target position), ux,uy,uz "
     "(displacement) or value (scalar field)"},
    {"part of the orders", "x,y,z,value,dx\n",
     "t.csv:1: the header has 1 of the derivative orders dx,dy,dz; give all three or none"},
    {"order named by the header", "dz,x,y,z,value,dx,dy\n4,0,0,0,1,0,0\n",
     "t.csv:2: column 1 (dz): derivative order 4 is outside 0..3"},
    {"nothing", "", "t.csv: no data lines"},
    {"comments and a header only", "# c\n\nx,y,z,vx,vy,vz\r\n  \n", "t.csv: no data lines"},
};

class ZelCsvFaultTest : public ::testing::TestWithParam<ZelCsvFault> {};

TEST_P(ZelCsvFaultTest, ReportsFileLineAndCause) {
  // Starts with three rows so that the emptiness check below proves the reader cleared them; an
  // empty vector would pass even if the reader never touched it.
  std::vector<ZelMarshConstraintRow> rows(3);
  std::string error;
  EXPECT_FALSE(ReadConstraints(GetParam().Text, rows, error));
  EXPECT_EQ(GetParam().Error, error);
  EXPECT_TRUE(rows.empty()) << "a failed table must not be half returned";
}

INSTANTIATE_TEST_SUITE_P(Constraints, ZelCsvFaultTest, ::testing::ValuesIn(kConstraintFaults),
                         [](const ::testing::TestParamInfo<ZelCsvFault>& info) {
                           std::string name = info.param.Name;
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name: "order 1.5" becomes order_1_5 and "order -1" becomes
                           // order__1. The cast matters because isalnum is undefined for negative
                           // char values.
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(ZelCsvReader, ReadsSixColumnsWithHeaderCommentsAndBlanks) {
  // Mixes what a valid table may contain: a CR LF end, blanks around fields, a comment indented by
  // a tab, an explicit plus sign and a number ending in its decimal point.
  const std::string text =
      "# deformation\n"
      "x, y, z, vx, vy, vz\r\n"
      "\n"
      "  1, 2.5, -3 , 1e-3, +4, 16.\r\n"
      "\t# a comment between the lines\n"
      "0,0,0,0,0,0\n";
  std::vector<ZelMarshConstraintRow> rows;
  std::string error;
  ASSERT_TRUE(ReadConstraints(text, rows, error)) << error;
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(4, rows[0].Line);
  EXPECT_EQ(ZelMathVector(1.0, 2.5, -3.0), rows[0].Point);
  EXPECT_EQ(ZelMathVector(1e-3, 4.0, 16.0), rows[0].Value);
  EXPECT_EQ(6, rows[1].Line);
  // A table without dx,dy,dz columns must give order 0 on every axis, not leave the orders unset.
  for (const ZelMarshConstraintRow& r : rows)
    for (int a = 0; a < 3; ++a) EXPECT_EQ(0, r.Der[a]);
}

TEST(ZelCsvReader, ReadsDerivativeOrders) {
  // The second row uses order 3, the highest allowed, and differs on each axis, so swapped order
  // columns would show.
  const std::string text = "0,0,0,1,0,0,1,0,0\n1,1,1,0,0,0,0,3,2\n2,2,2,5,5,5,0,0,0\n";
  std::vector<ZelMarshConstraintRow> rows;
  std::string error;
  ASSERT_TRUE(ReadConstraints(text, rows, error)) << error;
  ASSERT_EQ(3u, rows.size());
  const int expected[3][3] = {{1, 0, 0}, {0, 3, 2}, {0, 0, 0}};
  for (int r = 0; r < 3; ++r)
    for (int a = 0; a < 3; ++a) EXPECT_EQ(expected[r][a], rows[r].Der[a]) << r << " " << a;
  EXPECT_EQ(ZelMathVector(1.0, 1.0, 1.0), rows[1].Point);
}

TEST(ZelCsvReader, PointsAcceptThreeSixOrNineColumnsAndKeepThePoints) {
  // Without a header the column count alone tells the layout, and the point is the first three
  // columns in each of them.
  const char* tables[] = {"1,2,3\n", "1,2,3,9,9,9\n", "1,2,3,9,9,9,1,0,0\n"};
  for (const char* text : tables) {
    std::istringstream in(text);
    std::vector<ZelMarshPointRow> rows;
    std::string error;
    ASSERT_TRUE(ZelMarshCsvReader::ReadPoints(in, "p.csv", rows, error)) << text << error;
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(ZelMathVector(1.0, 2.0, 3.0), rows[0].Point);
  }
}

TEST(ZelCsvReader, PointsCheckEveryColumnOfAConstraintTable) {
  const struct {
    const char* Text;
    const char* Error;
  } cases[] = {
      {"1,2\n",
       "p.csv:1: wrong column count: 2 fields, expected 3, 6 or 9 "
       "(x,y,z or x,y,z,vx,vy,vz[,dx,dy,dz])"},
      {"x,y,z\n1,2,3\n4,5\n", "p.csv:3: wrong column count: 2 fields, expected 3 as on line 1"},
      {"1,2,3,4,5,6,0,0,7\n", "p.csv:1: column 9 (dz): derivative order 7 is outside 0..3"},
      {"1,2,3,4,inf,6\n", "p.csv:1: column 5 (vy): non-finite value 'inf'"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.Text);
    std::vector<ZelMarshPointRow> rows;
    std::string error;
    EXPECT_FALSE(ZelMarshCsvReader::ReadPoints(in, "p.csv", rows, error)) << c.Text;
    EXPECT_EQ(c.Error, error);
  }
}

TEST(ZelCsvReader, FilesThatCannotBeRead) {
  std::vector<ZelMarshConstraintRow> rows;
  std::string error;
  // The path overload puts the path, as it was given, in front of the system's text for the failed
  // open.
  EXPECT_FALSE(ZelMarshCsvReader::ReadConstraints("/nonexistent/dir/c.csv", rows, error));
  EXPECT_EQ("/nonexistent/dir/c.csv: cannot open: No such file or directory", error);
  // On Linux a directory can be opened for reading and fails only at the first read, so it needs a
  // report of its own. The case relies on /tmp being a directory.
  EXPECT_FALSE(ZelMarshCsvReader::ReadConstraints("/tmp", rows, error));
  EXPECT_EQ("/tmp: cannot open: is a directory", error);
}

// The same table in each delimiter: the same rows.
TEST(ZelCsvReader, DelimitersAreDetectedOnTheFirstRecord) {
  // The tab case keeps blanks around 0.5 to show that a tab wins over spaces and that the field is
  // then trimmed. In the "blanks" case leading blanks, runs of them and a tab all separate fields,
  // and the delimiter is still reported as a single space.
  const struct {
    const char* Name;
    const char* Text;
    char Delimiter;
  } cases[] = {
      {"comma", "x,y,z,px,py,pz\n1,2,3,4,5,6\n-1, 0.5 ,2e1,0,0,.5\n", ','},
      {"semicolon", "x;y;z;px;py;pz\n1;2;3;4;5;6\n-1; 0.5 ;2e1;0;0;.5\n", ';'},
      {"tab", "x\ty\tz\tpx\tpy\tpz\n1\t2\t3\t4\t5\t6\n-1\t 0.5 \t2e1\t0\t0\t.5\n", '\t'},
      {"blanks", "  x y   z px py pz\n1 2 3 4 5 6\n\t-1   0.5 2e1 0 0 .5  \n", ' '},
      {"blanks without header", "1 2 3 4 5 6\n-1 0.5 2e1 0 0 .5\n", ' '},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<ZelMarshConstraintRow> rows;
    std::string error;
    ZelMarshTableInfo info;
    ASSERT_TRUE(ZelMarshCsvReader::ReadConstraintsText(c.Text, "t.csv", rows, error, &info))
        << error;
    EXPECT_EQ(c.Delimiter, info.Delimiter);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(ZelMathVector(1, 2, 3), rows[0].Point);
    // Target positions are stored unchanged, so the six columns appear in the row as written. The
    // case without a header gives the same value, so six bare columns are read as positions too.
    EXPECT_EQ(ZelMathVector(4, 5, 6), rows[0].Value);
    EXPECT_EQ(ZelMathVector(-1, 0.5, 20), rows[1].Point);
    EXPECT_EQ(ZelMathVector(0, 0, 0.5), rows[1].Value);
  }
}

TEST(ZelCsvReader, AHeaderFindsColumnsByName) {
  // Each text holds the same point (1,2,3) and value (4,5,6) with its columns named or ordered
  // differently, so one pair of checks serves them all. In the first, the columns z,y,x hold
  // 3,2,1. The names vx,vy,vz are taken as a position, since nothing is added to the value.
  const struct {
    const char* Name;
    const char* Text;
  } cases[] = {
      {"reversed point", "z,y,x,pz,py,px\n3,2,1,6,5,4\n"},
      {"any case, quoted", "\"X\",Y,z,PX,\"py\",Pz\n1,2,3,4,5,6\n"},
      {"orders first", "dx,dy,dz,px,py,pz,x,y,z\n0,0,0,4,5,6,1,2,3\n"},
      {"older value names", "x,y,z,vx,vy,vz\n1,2,3,4,5,6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<ZelMarshConstraintRow> rows;
    std::string error;
    ASSERT_TRUE(ZelMarshCsvReader::ReadConstraintsText(c.Text, "t.csv", rows, error)) << error;
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(ZelMathVector(1, 2, 3), rows[0].Point);
    EXPECT_EQ(ZelMathVector(4, 5, 6), rows[0].Value);
  }
}

// Each kind of row, converted to what the deformation p = x + u must take.
TEST(ZelCsvReader, EachKindOfRowBecomesAConstraintOfTheDeformation) {
  // A position is kept as it is. A displacement of order zero gains the point: (1,2,3) +
  // (0.5,0,-1) = (1.5,2,2). Its first derivative gains the derivative of x itself, a unit vector:
  // along y, (0.5,0,-1) becomes (0.5,1,-1). From total order two on, that term is zero and the
  // value stays. A scalar stands for the same displacement on all three axes, so 0.25 becomes
  // (1.25,2.25,3.25), and its z derivative (0.25,0.25,1.25).
  const struct {
    const char* Name;
    const char* Text;
    ZelMarshFieldKind Kind;
    ZelMathVector Value;  // of the deformation
    int Der[3];
  } cases[] = {
      {"target position", "x,y,z,px,py,pz\n1,2,3,1.5,2,3\n", ZelMarshFieldKind::Position,
       {1.5, 2, 3}, {0, 0, 0}},
      {"displacement", "x,y,z,ux,uy,uz\n1,2,3,0.5,0,-1\n", ZelMarshFieldKind::Displacement,
       {1.5, 2, 2}, {0, 0, 0}},
      {"first derivative of the displacement", "x,y,z,ux,uy,uz,dx,dy,dz\n1,2,3,0.5,0,-1,0,1,0\n",
       ZelMarshFieldKind::Displacement, {0.5, 1, -1}, {0, 1, 0}},
      {"second derivative of the displacement",
       "x,y,z,ux,uy,uz,dx,dy,dz\n1,2,3,0.5,0,-1,1,0,1\n", ZelMarshFieldKind::Displacement,
       {0.5, 0, -1}, {1, 0, 1}},
      {"derivative of the position", "x,y,z,px,py,pz,dx,dy,dz\n1,2,3,1,0,0,1,0,0\n",
       ZelMarshFieldKind::Position, {1, 0, 0}, {1, 0, 0}},
      {"scalar field", "x,y,z,value\n1,2,3,0.25\n", ZelMarshFieldKind::Scalar, {1.25, 2.25, 3.25},
       {0, 0, 0}},
      {"derivative of a scalar field", "x,y,z,value,dx,dy,dz\n1,2,3,0.25,0,0,1\n",
       ZelMarshFieldKind::Scalar, {0.25, 0.25, 1.25}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<ZelMarshConstraintRow> rows;
    std::string error;
    ZelMarshTableInfo info;
    ASSERT_TRUE(ZelMarshCsvReader::ReadConstraintsText(c.Text, "t.csv", rows, error, &info))
        << error;
    EXPECT_EQ(c.Kind, info.Kind);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(ZelMathVector(1, 2, 3), rows[0].Point);
    // Exact comparison works here because halves and quarters have exact binary forms, so the
    // additions do not round.
    EXPECT_EQ(c.Value, rows[0].Value);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(c.Der[a], rows[0].Der[a]);
  }
}

TEST(ZelCsvReader, PointsTakeAnyKnownTableAndRefuseUnknownNames) {
  // The columns after the point can be of any known kind; the scalar table even carries orders,
  // and only x,y,z reach the row.
  const char* accepted[] = {"x,y,z\n1,2,3\n", "z,x,y\n3,1,2\n", "x,y,z,ux,uy,uz\n1,2,3,0,0,0\n",
                            "x,y,z,value,dx,dy,dz\n1,2,3,7,1,0,0\n", "x y z px py pz\n1 2 3 0 0 0\n"};
  for (const char* text : accepted) {
    std::vector<ZelMarshPointRow> rows;
    std::string error;
    ASSERT_TRUE(ZelMarshCsvReader::ReadPointsText(text, "p.csv", rows, error)) << text << error;
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(ZelMathVector(1, 2, 3), rows[0].Point);
  }
  std::vector<ZelMarshPointRow> rows;
  std::string error;
  EXPECT_FALSE(ZelMarshCsvReader::ReadPointsText("x,y,z,t\n1,2,3,4\n", "p.csv", rows, error));
  // Compares the start of the message only: find returns 0 when the text stands at the very
  // beginning. The list of known names that follows is checked in the fault table.
  EXPECT_EQ(0u, error.find("p.csv:1: column 4: unknown column name 't'")) << error;
  EXPECT_FALSE(ZelMarshCsvReader::ReadPointsText("x,y\n1,2\n", "p.csv", rows, error));
  EXPECT_EQ("p.csv:1: the header has no column 'z' (a table needs x,y,z)", error);
}

// A table large enough to be cut into chunks reads as a serial reading does: the same rows and
// lines, and the same first error, wherever the chunks are cut.
TEST(ZelCsvReader, ParallelChunksReadAsOneThreadDoes) {
  std::string text = "# generated\nx,y,z,ux,uy,uz\n";
  char line[160];
  for (int i = 0; i < 60000; ++i) {
    // Adds two lines without data at intervals, so that a chunk has to count lines and not rows to
    // number its rows correctly.
    if (i % 997 == 0) text += "\n# a comment\n";
    // Row lengths vary, and every third row ends in CR LF, so evenly spaced cuts fall at different
    // places within a row. The 17 significant digits bring each double back exactly.
    std::snprintf(line, sizeof line, "%.17g,%.17g,%d,%.17g,-0.%d,%de-3%s\n", i * 0.001,
                  1.0 / (i + 1), i % 7, std::sin(i), i, i % 11, i % 3 == 0 ? "\r" : "");
    text += line;
  }
  // Guards the test itself: were the text too small to be cut up, both readings would be serial
  // and their agreement would prove nothing.
  ASSERT_GT(text.size(), 2 * ZelMarshCsvReader::kParallelBytes);
  std::vector<ZelMarshConstraintRow> one, many;
  std::string error;
  ZelMarshTableInfo info;
  ASSERT_TRUE(ZelMarshCsvReader::ReadConstraintsText(text, "big.csv", one, error, &info, 1));
  EXPECT_EQ(1, info.Threads);
  ASSERT_TRUE(ZelMarshCsvReader::ReadConstraintsText(text, "big.csv", many, error, &info, 5));
  EXPECT_EQ(5, info.Threads);
  ASSERT_EQ(60000u, one.size());
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    ASSERT_EQ(one[i].Line, many[i].Line) << i;
    ASSERT_EQ(one[i].Point, many[i].Point) << i;
    ASSERT_EQ(one[i].Value, many[i].Value) << i;
  }
  EXPECT_EQ(5, one.front().Line);  // after the header, a blank line and a comment
  // Errors near the end, so that they fall in a late chunk: the first one is reported.
  std::string damaged = text;
  // Finds a line end about 5000 bytes before the end, so that the five-field line goes in between
  // two whole rows.
  const std::size_t late = damaged.rfind("\n", damaged.size() - 5000);
  damaged.insert(late + 1, "1,2,3,4,5\n");
  // This place may lie inside a row, which the leading line break then splits. Whatever errors
  // that makes come after the five-field line, so they must not be the ones reported.
  damaged.insert(damaged.size() - 100, "\n0,0,0,0,0,oops\n");
  std::string serial, parallel;
  EXPECT_FALSE(ZelMarshCsvReader::ReadConstraintsText(damaged, "big.csv", one, serial, nullptr, 1));
  EXPECT_FALSE(
      ZelMarshCsvReader::ReadConstraintsText(damaged, "big.csv", many, parallel, nullptr, 5));
  EXPECT_EQ(serial, parallel);
  EXPECT_NE(std::string::npos, serial.find("wrong column count: 5 fields, expected 6 as on line 2"))
      << serial;
  // The vector still held the 60000 rows of the good reading, so the failed one must have cleared
  // it.
  EXPECT_TRUE(many.empty());
}

TEST(ZelCsvReader, DashReadsStandardInput) {
  // The process id keeps test processes running at the same time from sharing the file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("zel-csv-" + std::to_string(::getpid()))).string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading below.
  std::ofstream(path) << "x,y,z\n1,2,3\n";
  // Keeps a second descriptor for the real standard input, as dup2 closes descriptor 0 when it
  // replaces it.
  const int saved = ::dup(STDIN_FILENO);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  std::vector<ZelMarshPointRow> rows;
  std::string error;
  // The result is stored and asserted only after the clean-up: a failing ASSERT returns at once
  // and would leave standard input redirected for later tests and the file on disk.
  const bool ok = ZelMarshCsvReader::ReadPoints("-", rows, error);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  // Reaching the end of the input can leave the end-of-file state set on std::cin, and putting the
  // descriptor back does not reset it.
  std::cin.clear();
  std::remove(path.c_str());
  ASSERT_TRUE(ok) << error;
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(ZelMathVector(1, 2, 3), rows[0].Point);
  // Messages name it.
  std::istringstream bad("x,y,z\n1,2\n");
  EXPECT_FALSE(ZelMarshCsvReader::ReadPoints(bad, "standard input", rows, error));
  EXPECT_EQ(0u, error.find("standard input:2: ")) << error;
}

}  // namespace
