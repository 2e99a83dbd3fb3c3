// Points read from a file into flat arrays, the file read in parallel pieces when it is large:
// the same points, lines and first error as the row reader of the same text on one thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ZelMarshCsvReader.h"
#include "ZelMarshToolRunner.h"

namespace {

class ZelCsvPointArrays : public ZelMarshDirTest {
 protected:
  ZelCsvPointArrays() : ZelMarshDirTest("zel-csv-arrays-") {}

  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The arrays of `path` on `threads` threads against the rows of the same text on one.
  void ExpectSameAsRows(const std::string& path, const std::string& text, int threads) {
    std::vector<ZelMarshPointRow> rows;
    std::string error;
    ASSERT_TRUE(ZelMarshCsvReader::ReadPointsText(text, path, rows, error, nullptr, 1)) << error;
    ZelMarshPointArrays points;
    ASSERT_TRUE(ZelMarshCsvReader::ReadPointArrays(path, points, error, nullptr, threads)) << error;
    ASSERT_EQ(rows.size(), points.Count);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      wrong += points.Lines[i] != rows[i].Line;
      for (int k = 0; k < 3; ++k) wrong += !(points.Coordinates[3 * i + k] == rows[i].Point[k]);
    }
    EXPECT_EQ(0u, wrong) << threads << " threads";
  }
};

// Larger than two of the reader's parallel pieces (4 MB), with comments, blank lines, CR LF
// ends and columns a table of points ignores.
std::string LargeTable() {
  std::string text = "# generated\n\nx,y,z,ux,uy,uz\n";
  char line[160];
  for (int i = 0; i < 150000; ++i) {
    if (i % 997 == 0) text += "\n# a comment\n";
    std::snprintf(line, sizeof line, "%.17g,%.17g,%d,%.17g,-0.%d,%de-3%s\n", i * 0.001,
                  1.0 / (i + 1), i % 7, std::sin(i), i, i % 11, i % 3 == 0 ? "\r" : "");
    text += line;
  }
  return text;
}

TEST_F(ZelCsvPointArrays, LargeFilesReadInPiecesAsTheRowsOfOneThread) {
  const std::string text = LargeTable();
  ASSERT_GT(text.size(), std::size_t(9) << 20);
  const std::string path = Write("big.csv", text);
  for (int threads : {1, 5}) ExpectSameAsRows(path, text, threads);
}

// The rows go straight into the arrays, each piece of lines from the place its line count
// gives: pieces that hold only comments, blank lines or CR LF ends, wherever the pieces are
// cut (several thread counts), and a last line without its end.
TEST_F(ZelCsvPointArrays, PiecesOfCommentsAndALastLineWithoutItsEnd) {
  std::string text = "x,y,z\r\n";
  char line[96];
  for (int i = 0; i < 60000; ++i) {
    std::snprintf(line, sizeof line, "%.17g,%d,%.6g\r\n", i * 0.37, -i, 1.0 / (i + 3));
    text += line;
  }
  // About 3 MB of comments and blank lines: whole pieces without a row.
  for (int i = 0; i < 100000; ++i) text += i % 2 ? "\r\n" : "# nothing here, just words\n";
  for (int i = 0; i < 60000; ++i) {
    std::snprintf(line, sizeof line, "%d,%.9g,%d\n", i, i * 1e-5, i % 13);
    text += line;
  }
  text += "1,2,3\r";  // no line end
  ASSERT_GT(text.size(), 2 * ZelMarshCsvReader::kParallelBytes);
  const std::string path = Write("pieces.csv", text);
  for (int threads : {1, 2, 3, 7, 15}) ExpectSameAsRows(path, text, threads);
  ZelMarshPointArrays points;
  std::string error;
  ASSERT_TRUE(ZelMarshCsvReader::ReadPointArrays(path, points, error, nullptr, 7)) << error;
  ASSERT_EQ(120001u, points.Count);
  EXPECT_EQ(2 + 60000 + 100000 + 60000, points.Lines[points.Count - 1]);
  EXPECT_EQ(3.0, points.Coordinates[3 * points.Count - 1]);
}

TEST_F(ZelCsvPointArrays, SmallTablesAndErrorsAsTheRowReader) {
  const std::string text = "x;y;z\r\n# c\n1;2;3\r\n\n-4.5;+.5;3e-4\n";
  ExpectSameAsRows(Write("small.csv", text), text, 4);
  // The first error of a damaged large file, wherever the pieces are cut.
  std::string damaged = LargeTable();
  damaged.insert(damaged.size() - 100, "\n0,0,0,0,0,oops\n");
  damaged.insert(damaged.rfind("\n", damaged.size() / 2) + 1, "1,2,nan,4,5,6\n");
  const std::string path = Write("damaged.csv", damaged);
  std::vector<ZelMarshPointRow> rows;
  std::string serial, parallel;
  EXPECT_FALSE(ZelMarshCsvReader::ReadPointsText(damaged, path, rows, serial, nullptr, 1));
  ZelMarshPointArrays points;
  EXPECT_FALSE(ZelMarshCsvReader::ReadPointArrays(path, points, parallel, nullptr, 5));
  EXPECT_EQ(serial, parallel);
  EXPECT_NE(std::string::npos, serial.find("non-finite value 'nan'")) << serial;
  EXPECT_EQ(0u, points.Count);
  // Files that cannot be read.
  EXPECT_FALSE(ZelMarshCsvReader::ReadPointArrays(Path("missing.csv"), points, parallel));
  EXPECT_NE(std::string::npos, parallel.find("missing.csv: cannot open")) << parallel;
  EXPECT_FALSE(ZelMarshCsvReader::ReadPointArrays(_Dir.string(), points, parallel));
  EXPECT_NE(std::string::npos, parallel.find("is a directory")) << parallel;
  EXPECT_FALSE(ZelMarshCsvReader::ReadPointArrays(Write("empty.csv", ""), points, parallel));
  EXPECT_NE(std::string::npos, parallel.find("no data lines")) << parallel;
}

}  // namespace
