// marsh fit by a partition of unity: taken above the single-fit limit (which it prints) and on
// --pum, its MODEL read by eval, slice and info, the values those give against the library's
// own reading of the file, and the refusals of its options.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZelMarshModelFile.h"
#include "ZelMarshToolRunner.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathPoint.h"

namespace fs = std::filesystem;

namespace {

class ZelMarshPumFit : public ZelMarshDirTest {
 protected:
  ZelMarshPumFit() : ZelMarshDirTest("zel-marsh-pum-") {}
  // n value constraints of a smooth field in [0, 2] x [0, 1.5] x [0, 1].
  std::string Constraints(int n) const {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::ofstream out(Path("c.csv"));
    out << "x,y,z,vx,vy,vz\n";
    char line[256];
    for (int i = 0; i < n; ++i) {
      const double x = 2 * u(rng), y = 1.5 * u(rng), z = u(rng);
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n", x, y, z,
                    x + 0.3 * std::sin(2 * x + y) * std::cos(z), y + 0.2 * std::cos(x - 1.5 * y),
                    z + 0.25 * std::sin(x * y + z));
      out << line;
    }
    return Path("c.csv");
  }
};

TEST_F(ZelMarshPumFit, AboveTheLimitTheFitIsAPartitionOfUnity) {
  const std::string constraints = Constraints(3500);
  // One system of 3504 equations needs about 104 MB: more than the fit may take here.
  const ZelMarshRun fit = Run({"fit", constraints, "-o", Path("m.model"), "--max-per-box", "600",
                               "--threads", "2", "--memory", "50M", "--progress", "never"});
  ASSERT_EQ(0, fit.Status) << fit.Err;
  EXPECT_NE(std::string::npos,
            fit.Out.find("note:          one system of 3504 equations would need 104 MB, more "
                         "than the 52.4 MB a fit may take (--memory): fitting by a partition of "
                         "unity"))
      << fit.Out;
  EXPECT_NE(std::string::npos, fit.Out.find("partition:")) << fit.Out;
  EXPECT_NE(std::string::npos, fit.Out.find("threads:       2")) << fit.Out;
  // The constraint error line: every constraint met.
  const std::string errorLine = "constraint error: max ";
  const std::size_t misfit = fit.Out.find(errorLine);
  ASSERT_NE(std::string::npos, misfit);
  EXPECT_LT(std::strtod(fit.Out.c_str() + misfit + errorLine.size(), nullptr), 1e-6) << fit.Out;

  const ZelMarshRun info = Run({"info", Path("m.model")});
  ASSERT_EQ(0, info.Status) << info.Err;
  EXPECT_NE(std::string::npos, info.Out.find("ZelPUMMarshFunction (partition of unity)"));
  EXPECT_NE(std::string::npos, info.Out.find("and a complement"));

  // eval gives what the library reads from the file, inside and beyond the domain.
  {
    std::ofstream points(Path("p.csv"));
    points << "x,y,z\n0.5,0.5,0.5\n1.9,1.4,0.1\n-0.4,0.7,0.5\n3,3,3\n";
  }
  const ZelMarshRun eval =
      Run({"eval", Path("m.model"), Path("p.csv"), "-o", Path("v.csv"), "--progress", "never"});
  ASSERT_EQ(0, eval.Status) << eval.Err;
  ZelMarshModelHeader header;
  std::string error;
  ZelMathMarshFunction* f = ZelMarshModelFile::Load(Path("m.model"), header, error);
  ASSERT_NE(nullptr, f) << error;
  std::ifstream values(Path("v.csv"));
  std::string line;
  std::getline(values, line);
  int rows = 0;
  while (std::getline(values, line)) {
    double v[6];
    ASSERT_EQ(6, std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3],
                             &v[4], &v[5]));
    ZelMathVector expected;
    ASSERT_EQ(0, f->Evaluate(ZelMathVector(v[0], v[1], v[2]), expected));
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(expected[k], v[3 + k], 1e-12 * (1 + std::fabs(v[3 + k])));
    ++rows;
  }
  EXPECT_EQ(4, rows);
  f->Release();

  const ZelMarshRun slice =
      Run({"slice", Path("m.model"), "-o", Path("s.png"), "--res", "32", "--progress", "never"});
  EXPECT_EQ(0, slice.Status) << slice.Err;
  EXPECT_TRUE(fs::exists(Path("s.png")));
}

TEST_F(ZelMarshPumFit, OnRequestAndRefusals) {
  const std::string constraints = Constraints(400);
  const ZelMarshRun pum = Run({"fit", constraints, "-o", Path("m.model"), "--pum", "--max-per-box",
                               "150", "--mute", "--progress", "never"});
  ASSERT_EQ(0, pum.Status) << pum.Err;
  EXPECT_EQ(std::string::npos, pum.Out.find("more than one system"));
  EXPECT_NE(std::string::npos, pum.Out.find("partition:")) << pum.Out;

  struct Case {
    std::vector<std::string> Args;
    int Status;
    const char* Message;
  };
  const Case cases[] = {
      {{"--pum", "--overlap", "0"}, 2, "--overlap: expected 0 < R <= 0.5"},
      {{"--pum", "--max-per-box", "1"}, 2, "--max-per-box: expected N >= 2"},
      {{"--pum", "--freeze-scale", "0,0,0,1"}, 2, "not available with a partition of unity"},
      // A limit that not even the complement's problem fits: named, and no MODEL.
      {{"--pum", "--max-per-box", "150", "--max-dim-scale", "0.02"}, 1,
       "partition-of-unity fit: the complement's fit failed: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"fit",    constraints,  "-o",   Path("bad.model"),
                                     "--mute", "--progress", "never"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const ZelMarshRun run = Run(args);
    EXPECT_EQ(c.Status, run.Status) << run.Command << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find(c.Message)) << run.Command << run.Err;
    EXPECT_FALSE(fs::exists(Path("bad.model"))) << run.Command;
  }
}

}  // namespace
