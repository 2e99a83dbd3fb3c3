// `marsh eval` of tables of many blocks: a replaced file is written while the points are
// evaluated, standard output once every value is known; both give the same bytes on any number
// of threads, and a non-finite value anywhere leaves the old file and no temporary one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ZelMarshToolRunner.h"

namespace {

namespace fs = std::filesystem;

class ZelMarshEvalStreaming : public ZelMarshFittedDirTest {
 protected:
  ZelMarshEvalStreaming() : ZelMarshFittedDirTest("zel-marsh-stream-") {}

  // `n` random points in and around the unit cube, with `far` rows at the given places.
  std::string Points(std::size_t n, const std::vector<std::size_t>& far = {}) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-0.2, 1.2);
    std::string text = "x,y,z\n";
    char line[96];
    for (std::size_t i = 0; i < n; ++i) {
      const bool isFar = std::find(far.begin(), far.end(), i) != far.end();
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", isFar ? 1e200 : u(rng), u(rng),
                    u(rng));
      text += line;
    }
    const std::string path = Path("points.csv");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Files of the test's directory other than the inputs.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(_Dir)) {
      const std::string name = e.path().filename().string();
      if (name != "cube.model" && name != "points.csv" && name != "old.csv") names.push_back(name);
    }
    return names;
  }
};

TEST_F(ZelMarshEvalStreaming, FilesAndStandardOutputGiveTheSameBytesOnAnyThreads) {
  // 20000 points: 79 blocks of the entry point, many writes.
  const std::string points = Points(20000);
  const std::vector<std::vector<std::string>> options = {
      {}, {"--position"}, {"--der", "1,0,0", "--position"}, {"--der", "0,2,0"}};
  std::vector<std::string> tables;
  for (const auto& extra : options) {
    SCOPED_TRACE(extra.empty() ? "values" : extra[0] + " " + extra.back());
    std::vector<std::string> base = {"eval", _Model, points, "--quiet", "-o"};
    auto args = [&](const std::string& out, const char* threads) {
      std::vector<std::string> a = base;
      a.push_back(out);
      a.insert(a.end(), {"--threads", threads});
      a.insert(a.end(), extra.begin(), extra.end());
      return a;
    };
    const ZelMarshRun file4 = Run(args(Path("four.csv"), "4"));
    const ZelMarshRun file1 = Run(args(Path("one.csv"), "1"));
    const ZelMarshRun out3 = Run(args("-", "3"));
    ASSERT_EQ(0, file4.Status) << file4.Err;
    ASSERT_EQ(0, file1.Status) << file1.Err;
    ASSERT_EQ(0, out3.Status) << out3.Err;
    const std::string table = ZelReadFile(Path("four.csv"));
    EXPECT_EQ(20001, std::count(table.begin(), table.end(), '\n'));
    EXPECT_EQ(table, ZelReadFile(Path("one.csv")));
    EXPECT_EQ(table, out3.Out);
    tables.push_back(table);
  }
  // The position is the point plus the displacement, row by row (written by the workers).
  const std::string valuesPath = Path("values.csv"), positionPath = Path("position.csv");
  std::ofstream(valuesPath) << tables[0];
  std::ofstream(positionPath) << tables[1];
  const auto u = ZelReadCsvTable(valuesPath), p = ZelReadCsvTable(positionPath);
  ASSERT_EQ(u.size(), p.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < u.size(); ++i)
    for (int k = 0; k < 3; ++k)
      worst = std::max(worst, std::fabs(p[i][3 + k] - u[i][k] - u[i][3 + k]));
  EXPECT_LT(worst, 1e-12);
  EXPECT_EQ(0u, tables[1].find("x,y,z,px,py,pz\n"));
  EXPECT_EQ(0u, tables[3].find("x,y,z,ux,uy,uz,dx,dy,dz\n"));
}

TEST_F(ZelMarshEvalStreaming, ANonFiniteValueLateInATableLeavesTheOldFileAlone) {
  // Far points (whose values overflow) after many blocks were already written.
  const std::string points = Points(20000, {12345, 17000});
  const std::string old = Path("old.csv");
  std::ofstream(old) << "old\n";
  for (const char* threads : {"1", "4"}) {
    const ZelMarshRun run = Run({"eval", _Model, points, "-o", old, "--threads", threads});
    EXPECT_EQ(1, run.Status) << run.Err;
    // Line 12347: the header, then the row of index 12345.
    EXPECT_NE(std::string::npos, run.Err.find("points.csv:12347: the value at (1e+200, "))
        << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find("and 1 more values after it; no output written"))
        << run.Err;
    EXPECT_EQ("old\n", ZelReadFile(old)) << threads;
    EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
  }
}

}  // namespace
