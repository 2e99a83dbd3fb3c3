// A constraint table read by parts (byte ranges), as the ranks of a distributed fit read it:
// the parts' rows, in order, are the rows of the whole table read at once, with the file's
// line numbers, for every number of parts and layout; a bad line in a late part is reported
// at its line of the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ZelMarshCsvReader.h"
#include "ZelMarshTableRange.h"

namespace {

std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Every part read and parsed, the newlines before each summed in order, as the ranks do.
bool ReadByParts(const std::string& path, int parts, std::vector<ZelMarshConstraintRow>& rows,
                 std::string& error) {
  rows.clear();
  long long before = 0;
  for (int k = 0; k < parts; ++k) {
    std::string text;
    bool prefixed = false;
    long long newlines = 0;
    if (!ZelMarshTableRange::Read(path, k, parts, text, prefixed, newlines, error)) return false;
    std::vector<ZelMarshConstraintRow> part;
    if (!ZelMarshTableRange::Parse(path, text, prefixed, before, part, error, 1)) return false;
    rows.insert(rows.end(), part.begin(), part.end());
    before += newlines;
  }
  return true;
}

struct TableCase {
  const char* Name;
  std::string Text;
};

std::string Lines(const char* head, int n, const char* eol) {
  std::string text = head;
  for (int i = 0; i < n; ++i) {
    text += std::to_string(i * 0.125) + "," + std::to_string(i % 7) + ",0.5," +
            std::to_string(i * 0.25) + ",1," + std::to_string(-i) + eol;
    if (i % 9 == 4) text += std::string("# a comment") + eol + eol;
  }
  return text;
}

TEST(ZelMarshTableRange, PartsInOrderAreTheWholeTable) {
  const std::vector<TableCase> cases = {
      {"header", Lines("x,y,z,px,py,pz\n", 40, "\n")},
      {"no header", Lines("", 40, "\n")},
      {"comments first, CR LF", Lines("# made by a test\r\n\r\nx,y,z,ux,uy,uz\r\n", 40, "\r\n")},
      {"no final newline", Lines("x,y,z,px,py,pz\n", 25, "\n") + "9,9,9,1,1,1"},
      {"semicolons", "x;y;z;px;py;pz\n1;2;3;4;5;6\n2;3;4;5;6;7\n3;4;5;6;7;8\n"},
  };
  for (const TableCase& c : cases) {
    const std::string path = WriteFile("table_range.csv", c.Text);
    std::vector<ZelMarshConstraintRow> whole;
    std::string error;
    ASSERT_TRUE(ZelMarshCsvReader::ReadConstraints(path, whole, error)) << c.Name << error;
    for (int parts : {1, 2, 3, 5, 8, 64}) {
      std::vector<ZelMarshConstraintRow> rows;
      ASSERT_TRUE(ReadByParts(path, parts, rows, error)) << c.Name << " " << parts << " " << error;
      ASSERT_EQ(whole.size(), rows.size()) << c.Name << " " << parts;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(whole[i].Line, rows[i].Line) << c.Name << " " << parts << " row " << i;
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(whole[i].Point[k], rows[i].Point[k]);
          EXPECT_EQ(whole[i].Value[k], rows[i].Value[k]);
          EXPECT_EQ(whole[i].Der[k], rows[i].Der[k]);
        }
      }
    }
    std::remove(path.c_str());
  }
}

TEST(ZelMarshTableRange, BadLineOfALatePartNamesItsLineOfTheFile) {
  std::string text = Lines("x,y,z,px,py,pz\n", 60, "\n");
  std::vector<ZelMarshConstraintRow> whole;
  std::string wholeError;
  text += "1,2,three,4,5,6\n" + Lines("", 5, "\n");
  const std::string path = WriteFile("table_range_bad.csv", text);
  ASSERT_FALSE(ZelMarshCsvReader::ReadConstraints(path, whole, wholeError));
  for (int parts : {1, 2, 4, 7}) {
    std::vector<ZelMarshConstraintRow> rows;
    std::string error;
    EXPECT_FALSE(ReadByParts(path, parts, rows, error));
    EXPECT_EQ(wholeError, error) << parts;
  }
  std::remove(path.c_str());
}

TEST(ZelMarshTableRange, MissingFileIsRefused) {
  std::string text, error;
  bool prefixed = false;
  long long newlines = 0;
  EXPECT_FALSE(ZelMarshTableRange::Read(::testing::TempDir() + "no_such_table.csv", 0, 2, text,
                                        prefixed, newlines, error));
  EXPECT_NE(std::string::npos, error.find("no_such_table.csv"));
}

}  // namespace
