// The tool's CSV reader: accepted layouts, and the exact report of each malformed line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ZelMarshCsvReader.h"

namespace {

bool ReadConstraints(const std::string& text, std::vector<ZelMarshConstraintRow>& rows,
                     std::string& error) {
  std::istringstream in(text);
  return ZelMarshCsvReader::ReadConstraints(in, "t.csv", rows, error);
}

struct ZelCsvFault {
  const char* Name;
  const char* Text;
  const char* Error;
};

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
    {"nothing", "", "t.csv: no data lines"},
    {"comments and a header only", "# c\n\nx,y,z,vx,vy,vz\r\n  \n", "t.csv: no data lines"},
};

class ZelCsvFaultTest : public ::testing::TestWithParam<ZelCsvFault> {};

TEST_P(ZelCsvFaultTest, ReportsFileLineAndCause) {
  std::vector<ZelMarshConstraintRow> rows(3);
  std::string error;
  EXPECT_FALSE(ReadConstraints(GetParam().Text, rows, error));
  EXPECT_EQ(GetParam().Error, error);
  EXPECT_TRUE(rows.empty()) << "a failed table must not be half returned";
}

INSTANTIATE_TEST_SUITE_P(Constraints, ZelCsvFaultTest, ::testing::ValuesIn(kConstraintFaults),
                         [](const ::testing::TestParamInfo<ZelCsvFault>& info) {
                           std::string name = info.param.Name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(ZelCsvReader, ReadsSixColumnsWithHeaderCommentsAndBlanks) {
  const std::string text =
      "# deformation\n"
      "x, y, z, vx, vy, vz\r\n"
      "\n"
      "  1, 2.5, -3 , 1e-3, +4, 0x10\r\n"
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
  for (const ZelMarshConstraintRow& r : rows)
    for (int a = 0; a < 3; ++a) EXPECT_EQ(0, r.Der[a]);
}

TEST(ZelCsvReader, ReadsDerivativeOrders) {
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
  EXPECT_FALSE(ZelMarshCsvReader::ReadConstraints("/nonexistent/dir/c.csv", rows, error));
  EXPECT_EQ("/nonexistent/dir/c.csv: cannot open: No such file or directory", error);
  EXPECT_FALSE(ZelMarshCsvReader::ReadConstraints("/tmp", rows, error));
  EXPECT_EQ("/tmp: cannot open: is a directory", error);
}

}  // namespace
