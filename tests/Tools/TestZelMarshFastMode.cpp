// marsh eval --fast and marsh slice --fast: the values of fast mode within the tolerance of
// the direct ones, and the refusals in the library's words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZelMarshToolModels.h"
#include "ZelMarshToolRunner.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Runs the tool on files the fixture writes to a scratch directory, then judges it by exit status,
// error text and the tables or pictures left there. Model and Points draw from one shared
// generator, so the order of their calls decides the data a test gets. The direct run supplies the
// reference table, and the fast runs are measured against it. The refusal test feeds a Wu kernel
// and a negative tolerance and expects status 1.
class ZelMarshFastModeTest : public ZelMarshDirTest {
 protected:
  ZelMarshFastModeTest() : ZelMarshDirTest("zel-marsh-fast-") {}

  // A deformation of n sources (order 2 built-in kernel, or a Wu kernel), written as a MODEL.
  std::string Model(int n, bool wu, const std::string& name) {
    const auto f = ZelMakeRef<ZelMathMarshFunctionImp>();
    // The Wu model gets order 1 and its own kernel; the null kernel leaves the built-in one, with
    // order 2.
    ZelFillRandomFunction(*f, _Rng, n, wu ? 1 : 2, ZelMathVector(0.5, 0.5, 0.5), 2.0,
                          wu ? CreateZelMathMarshWuFunction(3, 0.8, 2) : nullptr, 1e-3);
    ZelMathMemoryStream stream(1712, false);
    EXPECT_EQ(0, f->Stream(stream));
    const std::vector<unsigned char> bytes = stream.GetBytes();
    std::ofstream out(Path(name), std::ios::binary);
    // The stream is a local, so it is flushed and closed before the caller can hand the path to
    // the tool.
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return Path(name);
  }

  std::string Points(int n) {
    std::ofstream out(Path("points.csv"));
    out << "x,y,z\n";
    for (int i = 0; i < n; ++i) {
      // A double printed with %.17g takes at most 24 characters, so three of them with separators
      // and the final zero need 76 of the 128 bytes. Seventeen digits also bring back the same
      // double when the tool reads the table.
      char line[128];
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", _Rng.Uniform(-0.5, 1.5),
                    _Rng.Uniform(-0.5, 1.5), _Rng.Uniform(0, 1));
      out << line;
    }
    return Path("points.csv");
  }

  ZelTestRng _Rng;
  ZelTraceCapture _Trace;
};

}  // namespace

TEST_F(ZelMarshFastModeTest, EvalFastAgreesWithTheDirectValuesWithinTheTolerance) {
  // Enough points for two workers of the tool (2048 each).
  const std::string model = Model(600, false, "model");
  const std::string points = Points(4200);
  const ZelMarshRun direct = Run({"eval", model, points, "-o", Path("direct.csv")});
  ASSERT_EQ(0, direct.Status) << direct.Err;
  const double tol = 1e-7;
  for (const char* threads : {"1", "4"}) {
    const ZelMarshRun fast = Run(
        {"eval", model, points, "-o", Path("fast.csv"), "--fast", "1e-7", "--threads", threads});
    ASSERT_EQ(0, fast.Status) << fast.Err;
    const auto a = ZelReadCsvTable(Path("direct.csv")), b = ZelReadCsvTable(Path("fast.csv"));
    ASSERT_EQ(a.size(), b.size());
    double worst = 0.0;
    // Columns 0 to 2 stay out of the comparison, which starts at column 3.
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t c = 3; c < a[i].size(); ++c)
        worst = std::max(worst, std::fabs(a[i][c] - b[i][c]));
    // With tol at 1e-7 the largest accepted difference is 1e-6.
    EXPECT_LE(worst, 10.0 * tol) << threads;
    EXPECT_GT(worst, 0.0);  // the values did come from the partitions
  }
  // A derivative stays direct: the same table.
  const ZelMarshRun d1 = Run({"eval", model, points, "-o", Path("d1.csv"), "--der", "1,0,0"});
  const ZelMarshRun d2 =
      Run({"eval", model, points, "-o", Path("d2.csv"), "--der", "1,0,0", "--fast", "1e-7"});
  ASSERT_EQ(0, d2.Status) << d2.Err;
  // The files are compared as text, so a change in the last digit would fail here.
  EXPECT_EQ(ZelReadFile(Path("d1.csv")), ZelReadFile(Path("d2.csv")));
}

TEST_F(ZelMarshFastModeTest, SliceFastDrawsThePicture) {
  const std::string model = Model(600, false, "model");
  const ZelMarshRun run =
      Run({"slice", model, "-o", Path("slice.png"), "--res", "64", "--fast", "1e-6"});
  ASSERT_EQ(0, run.Status) << run.Err;
  EXPECT_TRUE(fs::exists(Path("slice.png")));
}

TEST_F(ZelMarshFastModeTest, ModelsThatCannotTakeFastModeAreRefusedWithTheReason) {
  // The Wu kernel is what makes this model unfit for fast mode; the built-in model further down is
  // accepted as such, so there only the tolerance can be the cause.
  const std::string wu = Model(50, true, "wu");
  const std::string points = Points(10);
  const ZelMarshRun eval = Run({"eval", wu, points, "-o", Path("out.csv"), "--fast", "1e-6"});
  EXPECT_EQ(1, eval.Status);
  EXPECT_NE(std::string::npos,
            eval.Err.find("fast mode refused: Fast Mode not authorized (code 100)"))
      << eval.Err;
  // A refused run must not leave an output behind, not even an empty one.
  EXPECT_FALSE(fs::exists(Path("out.csv")));
  const ZelMarshRun slice = Run({"slice", wu, "-o", Path("s.png"), "--fast", "1e-6"});
  EXPECT_EQ(1, slice.Status);
  EXPECT_NE(std::string::npos, slice.Err.find("Fast Mode not authorized")) << slice.Err;
  EXPECT_FALSE(fs::exists(Path("s.png")));
  const std::string model = Model(50, false, "model");
  const ZelMarshRun negative = Run({"eval", model, points, "-o", Path("out.csv"), "--fast", "-1"});
  EXPECT_EQ(1, negative.Status);
  EXPECT_NE(std::string::npos, negative.Err.find("--fast: the tolerance must be a positive number"))
      << negative.Err;
}
