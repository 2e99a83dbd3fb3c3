// The `marsh` tool run as a user runs it, checked against the library called directly: the
// values it writes, the pictures and grids it draws, what it says about a MODEL, and how it
// refuses bad input (status, message, no output left).
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZelIMathMarshPPCArray.h"
#include "ZelMarshCsvReader.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshSliceWriter.h"
#include "ZelMarshToolModels.h"
#include "ZelMarshToolRunner.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelMathMarshSolver.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathStream.h"
#include "ZelTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Version of the streams the tests write their models with.
constexpr int kVersion = 1712;

// The caller gets the single reference taken here. Both users store the result in _F, so that
// TearDown gives it back. The centre (0.5, 0.5, 0.5) and the scale 2.0 are the figures the `info`
// test looks for, so a change here must be carried over there. `kernel` may be null.
ZelMathMarshFunctionImp* RandomFunction(ZelTestRng& rng, int n, int order,
                                        ZelMathMarshExternFunction* kernel) {
  auto* f = new ZelMathMarshFunctionImp();
  f->AddRef();
  ZelFillRandomFunction(*f, rng, n, order, ZelMathVector(0.5, 0.5, 0.5), 2.0, kernel);
  return f;
}

// Splits a CSV table of numbers (after its header line) into rows.
std::vector<std::vector<double>> ReadTable(const std::string& path, std::string& header) {
  return ZelReadCsvTable(path, &header);
}

// The function of a MODEL file, with one reference, or null.
ZelMathMarshFunction* LoadModelFile(const std::string& path);

// Gives each test an empty directory of its own, a random source and the reference function _F.
// The usual path through it is to build _F, stream it to a MODEL file, run the tool on that file,
// then compare what the tool wrote with what _F returns for the same request.
class ZelMarshToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterised tests have slashes in both names, such as "Requests/ZelMarshEvalTest" and
    // "ValuesMatchTheLibrary/Value". They are turned into dashes so that the result is one
    // directory name and not a nested path.
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '-';
    // The process id keeps test programs running at the same time out of each other's directories,
    // and the test name does the same for tests of one process.
    _Dir = fs::temp_directory_path() / ("zel-marsh-" + std::to_string(::getpid()) + "-" + name);
    // Process ids are reused, so a run that was cut short may have left a directory of the same
    // name. It has to go, because some tests check that a file is absent or count the entries.
    fs::remove_all(_Dir);
    fs::create_directories(_Dir);
  }
  void TearDown() override {
    // Tests that start from a constraint table do not build a reference function, and _F stays
    // null for them.
    if (_F) _F->Release();
    fs::remove_all(_Dir);
  }

  std::string Path(const std::string& name) const { return (_Dir / name).string(); }
  ZelMarshRun Run(const std::vector<std::string>& args) const {
    return ZelRunMarsh(args, _Dir.string());
  }
  // Writes `f` as a MODEL file through the library's own stream.
  std::string WriteModel(const ZelMathMarshFunction& f, const std::string& name) const {
    ZelMathMemoryStream stream(kVersion, false);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // method that returns a string.
    EXPECT_EQ(0, f.Stream(stream));
    const std::vector<unsigned char> bytes = stream.GetBytes();
    std::ofstream out(Path(name), std::ios::binary);
    // The stream's bytes go out as they are. The file is opened in binary mode so that no byte is
    // translated as a line end.
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return Path(name);
  }
  std::string WritePoints(const std::vector<ZelMathVector>& points, const std::string& name) {
    // The file is closed when `out` goes out of scope on return, so the table is complete before
    // the caller starts the tool on it.
    std::ofstream out(Path(name));
    out << "x,y,z\n";
    // Large enough for any three doubles: %.17g gives at most 24 characters, so a line needs 3 *
    // 24 + 3 separators + 1 terminator = 76.
    char line[128];
    for (const ZelMathVector& p : points) {
      // 17 significant digits bring a double back to the same bits, which lets the eval test
      // compare the points it reads back with EXPECT_EQ.
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", p.GetX(), p.GetY(), p.GetZ());
      out << line;
    }
    return Path(name);
  }
  std::vector<ZelMathVector> RandomPoints(std::size_t n) {
    std::vector<ZelMathVector> points(n);
    // The order in which the three draws are evaluated is left to the compiler, so the same random
    // sequence may give other points elsewhere. The tests do not depend on it: they ask the
    // library and the tool about the same points.
    for (ZelMathVector& p : points)
      p = ZelMathVector(_Rng.Uniform(-0.5, 1.5), _Rng.Uniform(-0.5, 1.5), _Rng.Uniform(0, 1));
    return points;
  }
  // The model the tests use: a Wu kernel, so that the threads need their own kernels.
  std::string StandardModel() {
    // Call this at most once in a test: a second call would replace _F without releasing the first
    // function. The 30 sources and order 1 are also in the text the `info` test expects.
    _F = RandomFunction(_Rng, 30, 1, CreateZelMathMarshWuFunction(3, 0.8, 2));
    return WriteModel(*_F, "model");
  }

  ZelTraceCapture _Trace;
  // One sequence serves the model and the points, so the order of the calls in a test decides the
  // numbers: drawing points before the model would give another model.
  ZelTestRng _Rng;
  // The library's side of the comparison. It holds one reference, released in TearDown, so tests
  // must not release it themselves.
  ZelMathMarshFunctionImp* _F = nullptr;
  fs::path _Dir;
};

// One request to `eval`, given twice: Options is what the tool is told, while Der and Position say
// the same thing to the code that works out the expected values. The two must agree, or the test
// compares different quantities.
struct ZelEvalCase {
  const char* Name;
  std::vector<std::string> Options;
  int Der[3];
  bool Position;
  std::size_t Points;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const ZelEvalCase& c, std::ostream* os) { *os << c.Name; }

// Adds the case parameter to the fixture, so that each case runs as a test of its own, with its
// own directory and model.
class ZelMarshEvalTest : public ZelMarshToolTest,
                         public ::testing::WithParamInterface<ZelEvalCase> {};

// Writes a model and points, runs `eval` on them and recomputes each row with _F. The expected
// value is built from the plain derivative of f, to which the share of x is added when positions
// are asked for.
TEST_P(ZelMarshEvalTest, ValuesMatchTheLibrary) {
  const ZelEvalCase& c = GetParam();
  const std::string model = StandardModel();
  const std::vector<ZelMathVector> points = RandomPoints(c.Points);
  std::vector<std::string> args = {"eval", model, WritePoints(points, "p.csv"), "-o",
                                   Path("out.csv")};
  // The options follow the positional arguments, so a case can add flags without the common part
  // of the command knowing about them.
  args.insert(args.end(), c.Options.begin(), c.Options.end());
  const ZelMarshRun run = Run(args);
  ASSERT_EQ(0, run.Status) << run.Command << "\n" << run.Err;
  std::string header;
  const std::vector<std::vector<double>> rows = ReadTable(Path("out.csv"), header);
  const bool der = c.Der[0] + c.Der[1] + c.Der[2] > 0;
  // The value columns say what they hold: the displacement f, or the position x + f.
  const std::string values = c.Position ? "px,py,pz" : "ux,uy,uz";
  // With --der 0,0,1 --position, for example, the header must be "x,y,z,px,py,pz,dx,dy,dz".
  EXPECT_EQ("x,y,z," + values + (der ? ",dx,dy,dz" : ""), header);
  ASSERT_EQ(points.size(), rows.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Three coordinates and three values, plus the three derivative orders when a derivative was
    // asked for. An ASSERT, because the indexing below relies on this length.
    ASSERT_EQ(der ? 9u : 6u, rows[i].size()) << i;
    ZelMathVector expected;
    ASSERT_EQ(0, _F->EvaluateDerivative(points[i], c.Der[0], c.Der[1], c.Der[2], expected));
    if (c.Position && !der) expected += points[i];
    // The position is x + f, so a first derivative along an axis adds 1 to that axis's component:
    // for 0,0,1 the expected vector is df/dz + (0, 0, 1). For 1,1,0 the total is 2, the second
    // derivative of x is zero, and nothing is added.
    if (c.Position && c.Der[0] + c.Der[1] + c.Der[2] == 1)
      expected[c.Der[0] ? 0 : (c.Der[1] ? 1 : 2)] += 1.0;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(points[i][k], rows[i][k]) << "point " << i << " read back exactly";
      // An ASSERT, so that a wrong table stops at its first bad value and does not report
      // thousands of points in the Threads case.
      ASSERT_TRUE(ZelNear(expected[k], rows[i][3 + k], 1e-13, 1e-14)) << "point " << i;
    }
    // `der` is part of the loop condition because a row without a derivative has six fields, and
    // rows[i][6] would be past its end.
    for (int k = 0; der && k < 3; ++k) EXPECT_EQ(c.Der[k], rows[i][6 + k]);
  }
  // Reached by the Threads case alone, which has 4 * 2048 = 8192 points against 40 in the others.
  // Equal values would not show that the work was shared out, so the summary is searched for the
  // thread count.
  if (c.Points >= 4 * 2048) {
    EXPECT_NE(std::string::npos, run.Out.find("4 threads")) << run.Out;
  }
}

// The lambda turns Name into the last part of the test's name, so names must be unique and made of
// letters, digits or underscores. They also end up in the directory name made by SetUp.
INSTANTIATE_TEST_SUITE_P(
    Requests, ZelMarshEvalTest,
    ::testing::Values(
        ZelEvalCase{"Value", {}, {0, 0, 0}, false, 40},
        ZelEvalCase{"Position", {"--position"}, {0, 0, 0}, true, 40},
        ZelEvalCase{"Derivative", {"--der", "0,1,0"}, {0, 1, 0}, false, 40},
        ZelEvalCase{"PositionDerivative", {"--der", "0,0,1", "--position"}, {0, 0, 1}, true, 40},
        ZelEvalCase{"SecondDerivative", {"--der", "1,1,0", "--position"}, {1, 1, 0}, true, 40},
        ZelEvalCase{"Threads", {"--threads", "4"}, {0, 0, 0}, false, 4 * 2048}),
    [](const ::testing::TestParamInfo<ZelEvalCase>& info) { return info.param.Name; });

TEST_F(ZelMarshToolTest, EvalToStandardOutputWritesTheSameTable) {
  const std::string model = StandardModel();
  const std::string points = WritePoints(RandomPoints(7), "p.csv");
  const ZelMarshRun file = Run({"eval", model, points, "-o", Path("out.csv")});
  const ZelMarshRun out = Run({"eval", model, points, "-o", "-"});
  ASSERT_EQ(0, file.Status) << file.Err;
  ASSERT_EQ(0, out.Status) << out.Err;
  EXPECT_EQ(ZelReadFile(Path("out.csv")), out.Out);
  // With "-o -" the table takes standard output, so the summary has to go to standard error, or it
  // would be mixed with the data.
  EXPECT_EQ("wrote standard output: 7 points, 1 thread\n", out.Err);
  // The dash must mean the stream, and not a file of that name in the test's directory.
  EXPECT_FALSE(fs::exists(Path("-")));
}

// The output file exists before the run, so this shows that a failure neither truncates nor
// replaces it. The message is compared whole: path, line, column and the offending text.
TEST_F(ZelMarshToolTest, BadPointsLeaveAnExistingOutputAsItWas) {
  const std::string model = StandardModel();
  { std::ofstream(Path("out.csv")) << "previous result\n"; }
  const ZelMarshRun run = Run(
      {"eval", model, std::string(ZEL_MARSH_DATA_DIR) + "/bad_points.csv", "-o", Path("out.csv")});
  EXPECT_EQ(1, run.Status) << run.Err;
  EXPECT_EQ("marsh: error: " + std::string(ZEL_MARSH_DATA_DIR) +
                "/bad_points.csv:3: column 3 (z): 'x' is not a number\n",
            run.Err);
  EXPECT_EQ("previous result\n", ZelReadFile(Path("out.csv")));
}

TEST_F(ZelMarshToolTest, ModelWithoutASolutionIsRefused) {
  // A null kernel, unlike StandardModel. What matters to this test is the validity flag cleared on
  // the next line.
  _F = RandomFunction(_Rng, 5, 2, nullptr);
  _F->ForceFunctionOK(false);  // a record without a solution is refused when read
  const std::string model = WriteModel(*_F, "invalid");
  const ZelMarshRun run =
      Run({"eval", model, WritePoints(RandomPoints(3), "p.csv"), "-o", Path("out.csv")});
  EXPECT_EQ(1, run.Status);
  // The points file is good, so the refusal can come from the model alone, and the message must
  // name the model's path.
  EXPECT_EQ("marsh: error: " + model + ": the record holds no valid function\n", run.Err);
  EXPECT_FALSE(fs::exists(Path("out.csv")));
}

// The picture has the asked size, and a pixel of the field has the colour of the library's
// value at the point it shows.
TEST_F(ZelMarshToolTest, SlicePictureHasTheAskedSizeAndTheLibrarysColours) {
  const std::string model = StandardModel();
  // Square, wide and tall pictures, one of them with odd sizes, while the box keeps the same
  // shape. The field therefore has to be fitted into frames of different proportions.
  const struct {
    const char* Res;
    int Width, Height;
  } cases[] = {{"64", 64, 64}, {"300x200", 300, 200}, {"161x65", 161, 65}, {"120x240", 120, 240}};
  // The same numbers as the --box text passed to the tool, just as lo and hi repeat --range.
  // Change them together, or the probes look at other points than the picture shows.
  const double box[6] = {-0.5, 1.5, -0.25, 1.25, 0.0, 1.0};
  const double lo = -3.0, hi = 3.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Res);
    const std::string png = Path(std::string("s") + c.Res + ".png");
    const ZelMarshRun run =
        Run({"slice", model, "--plane", "z=0.4", "--box", "-0.5,1.5,-0.25,1.25,0,1", "--res", c.Res,
             "--component", "y", "--range", "-3,3", "-o", png});
    ASSERT_EQ(0, run.Status) << run.Err;
    int w = 0, h = 0, channels = 0;
    // The last argument asks stb_image for 3 bytes per pixel whatever the file holds, which is
    // what the offset computed below counts on. `channels` gets the number in the file.
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &channels, 3);
    ASSERT_NE(nullptr, pixels);
    EXPECT_EQ(c.Width, w);
    EXPECT_EQ(c.Height, h);
    // The field covers only part of the picture, and the layout tells where. The aspect ratio is
    // that of the box in the plane z = 0.4: 2 wide by 1.5 high, so 4/3.
    const ZelMarshSliceLayout l =
        ZelMarshSliceLayout::Compute(w, h, (box[1] - box[0]) / (box[3] - box[2]));
    for (int probe = 0; probe < 5; ++probe) {
      const int i = _Rng.Int(0, l.PlotWidth - 1), j = _Rng.Int(0, l.PlotHeight - 1);
      // A pixel shows the point at its centre, hence the 0.5: in a field 100 pixels wide, pixel 0
      // is at x = -0.5 + 2 * 0.5 / 100 = -0.49. Picture rows run downwards, so y is counted down
      // from the top of the box.
      const ZelMathVector x(box[0] + (box[1] - box[0]) * (i + 0.5) / l.PlotWidth,
                            box[3] - (box[3] - box[2]) * (j + 0.5) / l.PlotHeight, 0.4);
      ZelMathVector value;
      ASSERT_EQ(0, _F->Evaluate(x, value));
      unsigned char expected[3];
      // The range is mapped linearly onto 0 to 1: -3 gives 0, 0 gives 0.5 and 3 gives 1. The y
      // component is used because the command says --component y.
      ZelMarshSliceWriter::ColourOf((value.GetY() - lo) / (hi - lo), expected);
      // Rows are stored one after another, w pixels each, so the field's own row and column are
      // shifted by PlotY and PlotX before the offset is taken.
      const unsigned char* got = pixels + (std::size_t(l.PlotY + j) * w + l.PlotX + i) * 3;
      // The casts to int make a failure print numbers, where unsigned char would be printed as a
      // character.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(int(expected[k]), int(got[k])) << i << "," << j;
    }
    stbi_image_free(pixels);
  }
}

// Reads the text grid back with plain stream extraction, first the header and then the vectors,
// and recomputes each node with _F from the origin and spacing found in the file.
TEST_F(ZelMarshToolTest, VtkGridHoldsTheLibrarysValues) {
  const std::string model = StandardModel();
  const std::string vtk = Path("grid.vtk");
  const ZelMarshRun run =
      Run({"slice", model, "--box", "0,1,0,2,-1,1", "--res", "5x4x3", "--der", "1,0,0", "-o", vtk});
  ASSERT_EQ(0, run.Status) << run.Err;
  std::ifstream in(vtk);
  std::string line, word;
  // Skips the four opening lines. What follows is read as a keyword and its numbers, and `word`
  // swallows the keywords unchecked.
  for (int i = 0; i < 4; ++i) std::getline(in, line);
  int n[3];
  double origin[3], spacing[3];
  long long count = 0;
  in >> word >> n[0] >> n[1] >> n[2] >> word >> origin[0] >> origin[1] >> origin[2] >> word >>
      spacing[0] >> spacing[1] >> spacing[2] >> word >> count;
  EXPECT_EQ(5, n[0]);
  EXPECT_EQ(4, n[1]);
  EXPECT_EQ(3, n[2]);
  EXPECT_EQ(60, count);
  // The nodes include both ends of the box, so the spacing is the extent over n - 1: 1 / 4 = 0.25,
  // 2 / 3, and 2 / 2 = 1. Dividing by n would miss the far faces.
  const double expectedOrigin[3] = {0, 0, -1}, expectedSpacing[3] = {0.25, 2.0 / 3.0, 1.0};
  for (int a = 0; a < 3; ++a) {
    EXPECT_DOUBLE_EQ(expectedOrigin[a], origin[a]);
    EXPECT_DOUBLE_EQ(expectedSpacing[a], spacing[a]);
  }
  std::string name, type;
  in >> word >> name >> type;
  EXPECT_EQ("derivative_100", name);
  // x varies fastest, then y, then z. The loops must keep this nesting, because the vectors are
  // read in file order and matched to a node by position alone.
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i) {
        const ZelMathVector x(origin[0] + i * spacing[0], origin[1] + j * spacing[1],
                              origin[2] + k * spacing[2]);
        ZelMathVector expected, got;
        ASSERT_EQ(0, _F->EvaluateDerivative(x, 1, 0, 0, expected));
        in >> got[0] >> got[1] >> got[2];
        for (int a = 0; a < 3; ++a)
          ASSERT_TRUE(ZelNear(expected[a], got[a], 1e-12, 1e-14)) << i << j << k;
      }
}

TEST_F(ZelMarshToolTest, InfoTellsWhatTheFileHolds) {
  const std::string model = StandardModel();
  const ZelMarshRun run = Run({"info", model});
  ASSERT_EQ(0, run.Status) << run.Err;
  // Each line is searched for separately, so their order is free, but the padding must match. The
  // figures follow from StandardModel: 30 radial and 1 polynomial coefficient make 31, and the
  // kernel radius 0.8 over the scale 2 is the support radius 0.4 in model units.
  const char* expected[] = {"kind:          ZelMathMarshFunctionImp (record level 1)\n",
                            "valid:         yes\n",
                            "sources:       30\n",
                            "coefficients:  31 (30 radial, 1 polynomial)\n",
                            "order:         1 (1 monomials)\n",
                            "kernel:        Wu, l = 3, k = 2, radius 0.8 (normalised)\n",
                            "scale:         2\n",
                            "centre:        (0.5, 0.5, 0.5)\n",
                            "compact:       yes, support radius 0.4 (0.8 normalised)\n",
                            "symmetric:     no\n",
                            "streamable:    yes, record level 1 at stream version 1712\n"};
  for (const char* line : expected)
    EXPECT_NE(std::string::npos, run.Out.find(line)) << line << run.Out;
}

TEST_F(ZelMarshToolTest, DamagedModelsAreRefusedWithoutACrash) {
  const std::string model = StandardModel();
  const std::string bytes = ZelReadFile(model);
  // From an empty file to one that lacks just its last byte, so the damage falls at the very
  // start, in the middle and at the very end of the record.
  for (std::size_t size :
       {std::size_t(0), std::size_t(5), std::size_t(20), bytes.size() / 2, bytes.size() - 1}) {
    // The temporary stream is destroyed at the end of the statement, so the cut file is written
    // and closed before the tool opens it.
    std::ofstream(Path("cut"), std::ios::binary) << bytes.substr(0, size);
    const ZelMarshRun run = Run({"info", Path("cut")});
    // Checked apart from the status, so that a process ended by a signal is told from one that
    // refused the file and exited with 1.
    EXPECT_EQ(0, run.Signal) << size;
    EXPECT_EQ(1, run.Status) << size << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find("marsh: error: " + Path("cut") + ": ")) << run.Err;
  }
}

// ---- fit ---------------------------------------------------------------------------------------

struct ZelFitCase {
  const char* Name;
  const char* Fixture;
  // What the tool is told. The fields after it describe the same fit to DirectFit, so an option
  // added here needs its counterpart there.
  std::vector<std::string> Options;
  int Kernel;  // 0 built-in, 1 Wu (3, 2), 2 Wendland (3, 1), 3 asymptotic 2
  // DirectFit reads this for the built-in kernel alone. The overload of SolveTI that takes a
  // kernel gets no order, so the value in those cases has no effect.
  int Order;
  // In the table's units, as given to the tool: the support radius of a compact kernel and the
  // multiquadric parameter (0: none).
  double Radius = 0.0;
  double MultiQuad = 0.0;
};

void PrintTo(const ZelFitCase& c, std::ostream* os) { *os << c.Name; }

// The radius of the constraint cloud, found here by brute force: the largest distance from the
// middle of the points' bounding box (the solver normalises lengths by it).
double CloudRadius(const std::vector<ZelMarshConstraintRow>& rows) {
  // Starts the box from the first row, so the table must have at least one.
  ZelMathVector lo = rows[0].Point, hi = rows[0].Point;
  for (const ZelMarshConstraintRow& r : rows)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], r.Point[a]);
      hi[a] = std::max(hi[a], r.Point[a]);
    }
  const ZelMathVector centre = (lo + hi) * 0.5;
  double radius = 0.0;
  // For a cube of points from 0 to 30, the centre is (15, 15, 15) and the radius is 15 * sqrt(3),
  // about 25.98.
  for (const ZelMarshConstraintRow& r : rows) radius = std::max(radius, (r.Point - centre).GetNorm());
  return radius;
}

class ZelMarshFitTest : public ZelMarshToolTest, public ::testing::WithParamInterface<ZelFitCase> {
 protected:
  // The same fit through the library's solver; the function with one reference, or null.
  static ZelMathMarshFunction* DirectFit(const ZelFitCase& c,
                                         const std::vector<ZelMarshConstraintRow>& rows) {
    ZelIMathMarshPPCArray* array = CreateMarshPPCArray(static_cast<int>(rows.size()));
    array->AddRef();
    for (std::size_t i = 0; i < rows.size(); ++i)
      array->SetConstraint(
          int(i), ZelMathMarshPinpointConstraint(rows[i].Point, rows[i].Value, rows[i].Der[0],
                                                 rows[i].Der[1], rows[i].Der[2]));
    // The library works in normalised units: lengths over the cloud's radius.
    const double R = CloudRadius(rows);
    // The case gives its radius in table units, hence the division by R: with R = 0.5, a radius of
    // 0.7 would become 1.4. Null stands for the built-in kernel and selects the other SolveTI
    // below.
    ZelMathMarshExternFunction* kernel =
        c.Kernel == 1   ? CreateZelMathMarshWuFunction(3, c.Radius / R, 2)
        : c.Kernel == 2 ? CreateZelMathMarshWedlandFunction(3, c.Radius / R, 1)
        : c.Kernel == 3 ? CreateZelMathMarshAsymptoticFunction(2.0)
                        : nullptr;
    // This reference keeps the kernel alive until the solver has been deleted. It is given back
    // after that, as is the array's.
    if (kernel) kernel->AddRef();
    ZelMathMarshSolver* solver = ZelCreateMathMarshBasicSolver(nullptr);
    solver->SetMute(1);
    solver->Load(array);
    // Has to come before the solve to have an effect on it. It is a length too, so it is
    // normalised like the radius.
    if (c.MultiQuad > 0.0) solver->SetMultiQuadC(c.MultiQuad / R);
    const int rc = kernel ? solver->SolveTI(kernel, 0.0, 1e-5) : solver->SolveTI(c.Order, 1e-5);
    // A copy: the solver empties its function when it goes.
    ZelMathMarshFunction* f = nullptr;
    // Each condition guards the next: no result is cloned after a failed solve, and a reference is
    // taken on a real copy alone. After any failure f stays null, which the test asserts against.
    if (rc == 0 && solver->GetResult()->Clone(f, true) == 0 && f) f->AddRef();
    delete solver;
    if (kernel) kernel->Release();
    array->Release();
    return f;
  }
  // The function of a MODEL file (checksum verified), with one reference, or null.
  static ZelMathMarshFunction* ReadModel(const std::string& path) {
    ZelMarshModelHeader header;
    std::string error;
    // The header and the error text are dropped: a null return is enough for the callers here.
    return ZelMarshModelFile::Load(path, header, error);
  }
};

// The tool's MODEL evaluates like a fit made with the library directly, and both interpolate
// the constraints.
TEST_P(ZelMarshFitTest, ModelMatchesADirectFitAndTheConstraints) {
  const ZelFitCase& c = GetParam();
  const std::string csv = std::string(ZEL_MARSH_DATA_DIR) + "/" + c.Fixture;
  std::vector<std::string> args = {"fit", csv, "-o", Path("model"), "--mute"};
  args.insert(args.end(), c.Options.begin(), c.Options.end());
  const ZelMarshRun run = Run(args);
  ASSERT_EQ(0, run.Status) << run.Command << "\n" << run.Err;
  for (const char* field : {"constraints:", "sources:", "residual:", "energy:", "time:", "wrote "})
    EXPECT_NE(std::string::npos, run.Out.find(field)) << field << "\n" << run.Out;

  std::vector<ZelMarshConstraintRow> rows;
  std::string error;
  ASSERT_TRUE(ZelMarshCsvReader::ReadConstraints(csv, rows, error)) << error;
  ZelMathMarshFunction* direct = DirectFit(c, rows);
  ZelMathMarshFunction* model = ReadModel(Path("model"));
  ASSERT_NE(nullptr, direct);
  ASSERT_NE(nullptr, model);
  // The probes reach a little outside the unit cube, so the two fits are compared between and
  // beyond the constraints and not just at them.
  for (int probe = 0; probe < 40; ++probe) {
    const ZelMathVector x(_Rng.Uniform(-0.2, 1.2), _Rng.Uniform(-0.2, 1.2),
                          _Rng.Uniform(-0.2, 1.2));
    ZelMathVector a, b;
    ASSERT_EQ(0, direct->Evaluate(x, a));
    ASSERT_EQ(0, model->Evaluate(x, b));
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(ZelNear(a[k], b[k], 1e-12, 1e-14)) << probe;
  }
  for (const ZelMarshConstraintRow& r : rows) {
    ZelMathVector v;
    ASSERT_EQ(0, model->EvaluateDerivative(r.Point, r.Der[0], r.Der[1], r.Der[2], v));
    const int total = r.Der[0] + r.Der[1] + r.Der[2];
    // A row's value is a target position, or a derivative of the position, while the model returns
    // the displacement f. So x is added for a plain row and 1 on the axis of a first derivative;
    // for higher orders f's derivative is the whole answer.
    if (total == 0) v += r.Point;
    if (total == 1) v[r.Der[0] ? 0 : (r.Der[1] ? 1 : 2)] += 1.0;
    // Looser than the comparison above: this one measures how well the linear system was solved,
    // and not whether two runs of the same solve agree.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.Value[k], v[k], 1e-9) << "line " << r.Line;
  }
  direct->Release();
  model->Release();
}

// Each case states its fit as tool options and again as solver arguments. The radius 0.7, for
// example, appears as text after --radius and as the last number, both in table units.
INSTANTIATE_TEST_SUITE_P(
    Kernels, ZelMarshFitTest,
    ::testing::Values(
        ZelFitCase{"Builtin", "good.csv", {}, 0, 2},
        ZelFitCase{"BuiltinOrder3", "good.csv", {"--order", "3"}, 0, 3},
        ZelFitCase{"Derivatives", "good_derivatives.csv", {"--order", "3"}, 0, 3},
        ZelFitCase{"Wu", "good.csv", {"--kernel", "wu", "--radius", "0.7"}, 1, 0, 0.7},
        ZelFitCase{"Wendland",
                   "good.csv",
                   {"--kernel", "wendland", "--kernel-param", "3", "--kernel-k", "1", "--radius",
                    "1.3"},
                   2,
                   0,
                   1.3},
        ZelFitCase{"MultiQuadric", "good.csv", {"--multiquad", "0.2"}, 0, 2, 0.0, 0.2},
        ZelFitCase{"Asymptotic", "good.csv", {"--kernel", "asymptotic", "--core", "2"}, 3, 1}),
    [](const ::testing::TestParamInfo<ZelFitCase>& info) { return info.param.Name; });

// --smoothing reaches the solver: the MODEL is the library's smoothed fit, which does not
// interpolate the positions, and the summary says so.
TEST_F(ZelMarshToolTest, SmoothedFitIsTheLibrarysSmoothedFit) {
  const std::string csv = std::string(ZEL_MARSH_DATA_DIR) + "/good.csv";
  const ZelMarshRun run = Run({"fit", csv, "-o", Path("model"), "--mute", "--smoothing", "0.05"});
  ASSERT_EQ(0, run.Status) << run.Err;
  EXPECT_NE(std::string::npos, run.Out.find("smoothing:     0.05")) << run.Out;
  std::vector<ZelMarshConstraintRow> rows;
  std::string error;
  ASSERT_TRUE(ZelMarshCsvReader::ReadConstraints(csv, rows, error)) << error;
  ZelIMathMarshPPCArray* array = CreateMarshPPCArray(static_cast<int>(rows.size()));
  array->AddRef();
  for (std::size_t i = 0; i < rows.size(); ++i)
    array->SetConstraint(int(i),
                         ZelMathMarshPinpointConstraint(rows[i].Point, rows[i].Value, 0, 0, 0));
  // The concrete solver class is used here, because the test needs SetSmoothing on it.
  ZelMathMarshSolverPriv solver(nullptr, nullptr);
  solver.SetMute(1);
  solver.Load(array);
  // Smoothing is set before the solve that has to take it into account. The order 2 passed below
  // is the tool's own default, since the command gives no --order.
  ASSERT_EQ(0, solver.SetSmoothing(0.05));
  ASSERT_EQ(0, solver.SolveTI(2, 1e-5));
  ZelMarshModelHeader header;
  ZelMathMarshFunction* model = ZelMarshModelFile::Load(Path("model"), header, error);
  ASSERT_NE(nullptr, model) << error;
  double miss = 0.0;
  for (const ZelMarshConstraintRow& r : rows) {
    ZelMathVector a, b;
    ASSERT_EQ(0, model->Evaluate(r.Point, a));
    ASSERT_EQ(0, solver.GetResult()->Evaluate(r.Point, b));
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(ZelNear(a[k], b[k], 1e-12, 1e-14)) << r.Line;
    // The model gives a displacement, so the deformed position is a + r.Point, and what is kept is
    // its largest distance from a target.
    miss = std::max(miss, (a + r.Point - r.Value).GetNorm());
  }
  // Without this the test could pass if both sides ignored the smoothing: an interpolating fit of
  // the same table meets its targets to 1e-9.
  EXPECT_GT(miss, 1e-6);
  model->Release();
  solver.Init();
  array->Release();
}

// A fit the solver refuses writes nothing and keeps the MODEL that was there, and the error is
// one line that quotes the library's own message and code and says what to try. (Two
// constraints at one point with different targets: the solver cannot meet both.)
TEST_F(ZelMarshToolTest, FailedFitKeepsThePreviousModel) {
  { std::ofstream(Path("model")) << "previous model\n"; }
  { std::ofstream(Path("c.csv")) << "x,y,z,vx,vy,vz\n0,0,0,0,0,0\n0,0,0,1,1,1\n"; }
  const ZelMarshRun run = Run({"fit", Path("c.csv"), "-o", Path("model")});
  EXPECT_EQ(1, run.Status) << run.Out;
  // A find result of 0 means that the message starts with this text, not merely that it contains
  // it.
  EXPECT_EQ(0u, run.Err.find("marsh: error: fit failed: the library says \"Solver Is KO\" (code "
                             "200: "))
      << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find("; try: ")) << run.Err;
  EXPECT_EQ(1, std::count(run.Err.begin(), run.Err.end(), '\n')) << run.Err;
  EXPECT_EQ("previous model\n", ZelReadFile(Path("model")));
  // The two entries are the table and the earlier model, so a temporary file left by the failed
  // fit would show up here.
  EXPECT_EQ(2u, std::distance(fs::directory_iterator(_Dir), fs::directory_iterator()));
}

// fit, then eval at the constraint points: the deformed positions are the targets.
TEST_F(ZelMarshToolTest, FitThenEvalGivesBackTheTargets) {
  const std::string csv = std::string(ZEL_MARSH_DATA_DIR) + "/good.csv";
  ASSERT_EQ(0, Run({"fit", csv, "-o", Path("model"), "--mute"}).Status);
  // The constraint table itself serves as the list of points. --position is needed because the
  // table holds target positions, and plain `eval` would write displacements.
  const ZelMarshRun run = Run({"eval", Path("model"), csv, "--position", "-o", Path("out.csv")});
  ASSERT_EQ(0, run.Status) << run.Err;
  std::string header;
  const std::vector<std::vector<double>> got = ReadTable(Path("out.csv"), header);
  std::vector<ZelMarshConstraintRow> rows;
  std::string error;
  ASSERT_TRUE(ZelMarshCsvReader::ReadConstraints(csv, rows, error));
  ASSERT_EQ(rows.size(), got.size());
  // Output rows keep the order of the input, so row i answers constraint i. Columns 0 to 2 repeat
  // the point and the values start at 3.
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rows[i].Value[k], got[i][3 + k], 1e-9) << i;
}

// ---- messages ----------------------------------------------------------------------------------

// A command that succeeds writes nothing on standard error unless asked: the library's traces
// (some French) reach it only with --verbose; --quiet also silences the summary.
TEST_F(ZelMarshToolTest, StandardErrorStaysCleanAndQuietMeansQuiet) {
  const std::string csv = std::string(ZEL_MARSH_DATA_DIR) + "/good.csv";
  // Makes the model that the commands below read. None of them writes to this name, so they all
  // work from the same file.
  ASSERT_EQ(0, Run({"fit", csv, "-o", Path("model")}).Status);
  const std::string points = WritePoints(RandomPoints(5), "p.csv");
  const std::vector<std::vector<std::string>> commands = {
      {"fit", csv, "-o", Path("m2")},
      {"eval", Path("model"), points, "-o", Path("v.csv")},
      {"slice", Path("model"), "--res", "16", "-o", Path("s.png")},
      {"slice", Path("model"), "--res", "4", "-o", Path("g.vtk")},
      {"info", Path("model")},
      {"stack", Path("model"), Path("model"), "-o", Path("sum.model")},
  };
  for (const std::vector<std::string>& command : commands) {
    const ZelMarshRun plain = Run(command);
    EXPECT_EQ(0, plain.Status) << plain.Command << plain.Err;
    EXPECT_EQ("", plain.Err) << plain.Command;
    // The summary must be there in a plain run, or the empty output asked of the quiet run would
    // prove nothing.
    EXPECT_NE("", plain.Out) << plain.Command;
    std::vector<std::string> quiet = command;
    quiet.push_back("--quiet");
    const ZelMarshRun silent = Run(quiet);
    EXPECT_EQ(0, silent.Status) << silent.Command << silent.Err;
    EXPECT_EQ("", silent.Out) << silent.Command;
    EXPECT_EQ("", silent.Err) << silent.Command;
  }
  const ZelMarshRun verbose = Run({"fit", csv, "-o", Path("m3"), "--verbose"});
  EXPECT_EQ(0, verbose.Status);
  // Shows that the traces exist and are merely held back in the plain runs above.
  EXPECT_NE(std::string::npos, verbose.Err.find("MarshMallow_Energy")) << verbose.Err;
}

// The order the library raised, said once in the summary; nothing on standard error.
TEST_F(ZelMarshToolTest, RaisedOrderIsReportedOnce) {
  // Plain positions raise order 1 to 2, and the table with derivatives raises 2 to 3. The last
  // case asks for more than is needed and ends its line right after the number, so no remark about
  // raising may follow.
  const struct {
    const char* Fixture;
    const char* Order;
    const char* Line;
  } cases[] = {
      {"good.csv", "1", "order:         2 (raised from 1 by the library"},
      {"good_derivatives.csv", "2", "order:         3 (raised from 2 by the library"},
      {"good_derivatives.csv", "4", "order:         4\n"},
  };
  for (const auto& c : cases) {
    const ZelMarshRun run = Run({"fit", std::string(ZEL_MARSH_DATA_DIR) + "/" + c.Fixture, "-o",
                                 Path("model"), "--order", c.Order});
    ASSERT_EQ(0, run.Status) << run.Err;
    EXPECT_EQ("", run.Err);
    const std::size_t at = run.Out.find(c.Line);
    EXPECT_NE(std::string::npos, at) << run.Out;
    // Searching from at + 1 steps over the line just found, so any hit is a second mention.
    EXPECT_EQ(std::string::npos, run.Out.find("order:", at + 1)) << run.Out;
  }
}

// --confusion is a distance in the table's units: two points closer than it are merged into
// one source, farther ones are not, whatever the size of the cloud (radius about 26 here).
TEST_F(ZelMarshToolTest, ConfusionIsADistanceInTheTablesUnits) {
  const double gap = 0.01;
  {
    std::ofstream out(Path("c.csv"));
    out << "x,y,z,vx,vy,vz\n";
    // A 3 x 3 x 3 grid with a step of 15 makes 27 points, so with the extra one below the table
    // has 28 rows. The targets differ slightly from the points to give the fit some displacement.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k)
          out << 15 * i << "," << 15 * j << "," << 15 * k << "," << 15 * i + 0.1 * j << ","
              << 15 * j << "," << 15 * k + 0.2 * i << "\n";
    // The grid point at the origin has displacement zero, and so has this one, whose target equals
    // its point. Merging the two therefore brings no conflicting demands.
    out << gap << ",0,0," << gap << ",0,0\n";  // beside (0, 0, 0), the same displacement
  }
  const struct {
    double Confusion;
    // 0.02 is more than the gap of 0.01, so the pair merges and 27 sources remain; 0.005 is less,
    // so 28 stay. Taken as a normalised length, 0.005 would be about 0.13 in table units and the
    // second case would merge as well.
    const char* Sources;
  } cases[] = {{2 * gap, "sources:       27\n"}, {gap / 2, "sources:       28\n"}};
  for (const auto& c : cases) {
    // Merged constraints are met in the least-squares sense: the tolerance lets that through.
    const ZelMarshRun run = Run({"fit", Path("c.csv"), "-o", Path("model"), "--confusion",
                                 std::to_string(c.Confusion), "--tolerance", "0.01"});
    ASSERT_EQ(0, run.Status) << run.Err;
    EXPECT_NE(std::string::npos, run.Out.find(c.Sources)) << c.Confusion << "\n" << run.Out;
  }
}

// The summary's largest constraint error is the one found by evaluating the written MODEL at
// every row; above the tolerance the fit fails, and --tolerance lets it through.
TEST_F(ZelMarshToolTest, ConstraintErrorIsMeasuredAndHeldToTheTolerance) {
  const std::string csv = std::string(ZEL_MARSH_DATA_DIR) + "/close_targets.csv";
  const ZelMarshRun refused = Run({"fit", csv, "-o", Path("model")});
  EXPECT_EQ(1, refused.Status);
  EXPECT_FALSE(fs::exists(Path("model")));
  const ZelMarshRun run = Run({"fit", csv, "-o", Path("model"), "--tolerance", "1"});
  ASSERT_EQ(0, run.Status) << run.Err;
  const std::string label = "constraint error: max ";
  const std::size_t at = run.Out.find(label);
  ASSERT_NE(std::string::npos, at) << run.Out;
  // Reads the number that directly follows the label; strtod stops by itself at the first
  // character that is not part of it.
  const double reported = std::strtod(run.Out.c_str() + at + label.size(), nullptr);

  std::vector<ZelMarshConstraintRow> rows;
  std::string error;
  ASSERT_TRUE(ZelMarshCsvReader::ReadConstraints(csv, rows, error)) << error;
  ZelMathMarshFunction* model = LoadModelFile(Path("model"));
  ASSERT_NE(nullptr, model);
  double largest = 0.0;
  for (const ZelMarshConstraintRow& r : rows) {
    ZelMathVector v;
    ASSERT_EQ(0, model->Evaluate(r.Point, v));
    largest = std::max(largest, (r.Point + v - r.Value).GetNorm());
  }
  model->Release();
  // Makes sure the error is a real one. If it were close to zero, the comparison below would say
  // little.
  EXPECT_GT(largest, 0.1);
  // The margin is relative, since the summary prints a rounded figure.
  EXPECT_NEAR(largest, reported, 1e-3 * largest);
}

// A derivative the model cannot give is refused with the reason, before any evaluation (the
// library would give zeros, or fail point by point); the highest one it gives is computed.
TEST_F(ZelMarshToolTest, DerivativesBeyondTheModelAreRefused) {
  const std::string data = std::string(ZEL_MARSH_DATA_DIR) + "/";
  // The limit is on the sum of the three orders. For "values", 2,1,1 makes 4 and passes while
  // 2,2,1 makes 5; for "slopes", the limit is 4 - 1 = 3, so 1,1,2 is refused.
  const struct {
    const char* Name;
    std::vector<std::string> Fit;
    const char* Der;
    const char* Refusal;  // null: evaluated
  } cases[] = {
      {"values", {data + "good.csv"}, "2,1,1", nullptr},
      {"values", {data + "good.csv"}, "2,2,1", "total order 5 is more than"},
      {"slopes", {data + "good_derivatives.csv"}, "1,1,1", nullptr},
      {"slopes", {data + "good_derivatives.csv"}, "1,1,2",
       "(3: its kernel's derivatives stop at order 4, and its derivative constraints use 1)"},
      {"blend", {data + "good.csv", "--pum", "--max-per-box", "10"}, "1,1,0", nullptr},
      {"blend", {data + "good.csv", "--pum", "--max-per-box", "10"}, "2,1,0",
       "(2: a partition of unity blends derivatives up to order 2)"},
  };
  const std::string points = WritePoints(RandomPoints(4), "p.csv");
  for (const auto& c : cases) {
    const std::string model = Path(c.Name);
    // Rows with the same Name share one model, which is fitted at the first of them. Rows with the
    // same name must therefore have the same Fit arguments.
    if (!fs::exists(model)) {
      std::vector<std::string> fit = {"fit"};
      fit.insert(fit.end(), c.Fit.begin(), c.Fit.end());
      fit.insert(fit.end(), {"-o", model, "--tolerance", "1e-5"});
      ASSERT_EQ(0, Run(fit).Status) << c.Name;
    }
    // Removes the output of the previous case, so that a file found after a refusal can come from
    // this run alone.
    fs::remove(Path("v.csv"));
    const ZelMarshRun run = Run({"eval", model, points, "--der", c.Der, "-o", Path("v.csv")});
    if (!c.Refusal) {
      EXPECT_EQ(0, run.Status) << c.Name << " " << c.Der << run.Err;
      continue;
    }
    // Status 2 sets a request the model cannot serve apart from bad input data and failed fits,
    // which end with 1.
    EXPECT_EQ(2, run.Status) << c.Name << " " << c.Der;
    EXPECT_NE(std::string::npos, run.Err.find(c.Refusal)) << run.Err;
    EXPECT_FALSE(fs::exists(Path("v.csv")));
  }
}

// --threads sets the library-wide thread count (the dense factorization reads it).
TEST_F(ZelMarshToolTest, ThreadsReachTheLibrary) {
  const std::string csv = std::string(ZEL_MARSH_DATA_DIR) + "/good.csv";
  const ZelMarshRun run = Run({"fit", csv, "-o", Path("model"), "--threads", "3"});
  ASSERT_EQ(0, run.Status) << run.Err;
  // The line end is part of the text, so that 3 is not matched by a number that merely begins with
  // it.
  EXPECT_NE(std::string::npos, run.Out.find("threads:       3\n")) << run.Out;
}

// ---- help ----------------------------------------------------------------------------------------

TEST_F(ZelMarshToolTest, HelpShowsDefaultsVersionAndCodes) {
  // Each entry pairs a command with pieces its help must contain, in any order. A piece such as
  // "--order INT=2" ties the help to the default value, so changing a default means changing it
  // here. The space after "--radius LENGTH" leaves no room for one.
  const struct {
    std::vector<std::string> Args;
    std::vector<const char*> Lines;
  } cases[] = {
      {{"fit", "--help"},
       {"--order INT=2", "--kernel TEXT=builtin", "--kernel-k INT=2", "--overlap R=0.2",
        "--radius LENGTH ", "in the table's units", "--progress MODE:{auto,always,never}=auto",
        "--quiet", "--verbose"}},
      {{"eval", "--help"}, {"--fast TOL=0", "--threads N", "--quiet"}},
      {{"slice", "--help"}, {"--res TEXT=512", "--component TEXT=length", "--quiet"}},
      {{"help", "slice"}, {"--res TEXT=512"}},
      {{"help", "codes"},
       {"    1  ", "    2  ", "   33  ", "  110  ", "  200  ", "  666  ", "try: "}},
      {{"help"}, {"fit", "eval", "slice", "info", "demo", "marsh help codes"}},
  };
  for (const auto& c : cases) {
    const ZelMarshRun run = Run(c.Args);
    EXPECT_EQ(0, run.Status) << run.Command << run.Err;
    for (const char* line : c.Lines)
      EXPECT_NE(std::string::npos, run.Out.find(line)) << run.Command << ": " << line << "\n"
                                                        << run.Out;
  }
  const ZelMarshRun version = Run({"--version"});
  EXPECT_EQ(0, version.Status);
  // The output must start with the program's name, and some digit must follow. The number itself
  // is left free so that a new version does not break the test.
  EXPECT_EQ(0u, version.Out.find("marsh ")) << version.Out;
  EXPECT_NE(std::string::npos, version.Out.find_first_of("0123456789")) << version.Out;
}

// Does the same as ZelMarshFitTest::ReadModel, which is protected in its class, for tests of the
// plain fixture. The caller must release the function, and gets null if the file cannot be loaded.
ZelMathMarshFunction* LoadModelFile(const std::string& path) {
  ZelMarshModelHeader header;
  std::string error;
  return ZelMarshModelFile::Load(path, header, error);
}

}  // namespace
