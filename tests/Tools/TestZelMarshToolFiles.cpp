// The tool's files as a user meets them: where outputs go (inputs never replaced, links,
// devices, pipes, modes, "-"), what the columns of a table mean, damaged and foreign MODEL
// files, and the picture and grid formats of `slice`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stb/stb_image.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZelMarshCsvReader.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshToolRunner.h"
#include "ZelMathMarshFunction.h"
#include "ZelTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Each test runs the real executable in a scratch directory of its own and judges it from outside:
// exit status, the two output streams and the files left behind. In these tests status 1 goes with
// a file that is refused or cannot be written, and status 2 with an option that does not fit the
// command.
class ZelMarshFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name together keep tests that run at the same time in separate
    // processes out of each other's directory.
    _Dir = fs::temp_directory_path() /
           ("zel-marsh-files-" + std::to_string(::getpid()) + "-" + info->name());
    // A leftover directory of the same name is cleared first, since several tests assert that an
    // output does not exist. A missing directory is no error here.
    fs::remove_all(_Dir);
    fs::create_directories(_Dir);
  }
  void TearDown() override { fs::remove_all(_Dir); }

  std::string Path(const std::string& name) const { return (_Dir / name).string(); }
  static std::string Data(const std::string& name) {
    return std::string(ZEL_MARSH_DATA_DIR) + "/" + name;
  }
  ZelMarshRun Run(const std::vector<std::string>& args) const {
    return ZelRunMarsh(args, _Dir.string());
  }
  // The tool with its standard input read from `input`.
  ZelMarshRun RunWithInput(const std::vector<std::string>& args, const std::string& input) const {
    // Status is assigned only when the child starts and exits by itself. After a failed spawn or a
    // death by signal it keeps the initial value of ZelMarshRun.
    ZelMarshRun run;
    std::vector<std::string> all = {ZEL_MARSH_EXECUTABLE};
    all.insert(all.end(), args.begin(), args.end());
    // argv holds pointers into the strings of `all`, so `all` must not grow or change once this
    // loop has run. The closing null pointer is what posix_spawn takes as the end of the list.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = Path(".out"), err = Path(".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these files as its descriptors 0, 1 and 2 before the program starts. Because
    // output goes to files and not to pipes, the child cannot stall on a full pipe, and the parent
    // may wait for it first and read afterwards.
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn returns 0 or an error number and does not search PATH, so the first argument has
    // to be a usable path to the executable.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.Status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The captures are read after waitpid, when the child has finished writing, and then removed
    // so that they do not stay among the files of the test.
    run.Out = ZelReadFile(out);
    run.Err = ZelReadFile(err);
    fs::remove(out);
    fs::remove(err);
    return run;
  }
  std::string Write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before the path is handed to the tool. An existing file is truncated, and binary mode keeps
    // the bytes of a MODEL unchanged.
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }
  // A fitted MODEL of the good fixture.
  std::string GoodModel() {
    // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. The path therefore comes back even when the fit failed, and the caller's
    // own checks fail after it.
    const ZelMarshRun run = Run({"fit", Data("good.csv"), "-o", Path("good.model")});
    EXPECT_EQ(0, run.Status) << run.Err;
    return Path("good.model");
  }
  // The rows of a CSV output (header dropped).
  static std::vector<std::vector<double>> Rows(const std::string& text, std::string& header) {
    // The first line goes to `header` whatever it holds, so this suits only outputs that have one.
    // A field that does not start with a number makes std::stod throw, which fails the test.
    std::istringstream in(text);
    std::getline(in, header);
    std::vector<std::vector<double>> rows;
    std::string line;
    while (std::getline(in, line)) {
      std::vector<double> row;
      std::istringstream fields(line);
      std::string field;
      while (std::getline(fields, field, ',')) row.push_back(std::stod(field));
      rows.push_back(row);
    }
    return rows;
  }

  fs::path _Dir;
};

// ---- outputs ------------------------------------------------------------------------------

TEST_F(ZelMarshFilesTest, AnOutputThatIsAnInputIsRefusedBeforeAnyWork) {
  // The test works on a copy, so a tool that did overwrite its input would damage victim.csv and
  // not the shared fixture.
  const std::string original = ZelReadFile(Data("good.csv"));
  const std::string victim = Write("victim.csv", original);
  // A relative link target is resolved from the directory of the link, so alias.model leads to
  // victim.csv beside it.
  fs::create_symlink("victim.csv", Path("alias.model"));
  const std::string model = GoodModel();
  const std::string points = Write("p.csv", "x,y,z\n0.5,0.5,0.5\n");
  // A hard link is a second name for the same file and has no target to follow. Comparing path
  // names cannot find this case; the identity of the file has to be compared.
  fs::create_hard_link(points, Path("points.out"));
  fs::create_symlink("good.model", Path("view.png"));
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Input;  // the file that must stay as it was
  } cases[] = {
      {"fit onto its constraints", {"fit", victim, "-o", victim}, victim},
      {"fit through a link", {"fit", victim, "-o", Path("alias.model")}, victim},
      {"eval onto its points", {"eval", model, points, "-o", Path("points.out")}, points},
      {"eval onto its model", {"eval", model, points, "-o", model}, model},
      {"slice onto its model", {"slice", model, "-o", Path("view.png")}, model},
      {"stack onto one of its parts", {"stack", model, model, "-o", Path("view.png")}, model},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The contents are read anew for each case, because the file at stake is a table in some cases
    // and the model in others.
    const std::string before = ZelReadFile(c.Input);
    const ZelMarshRun run = Run(c.Args);
    EXPECT_EQ(1, run.Status);
    EXPECT_NE(std::string::npos, run.Err.find("is also the input")) << run.Err;
    EXPECT_EQ(before, ZelReadFile(c.Input));
    EXPECT_EQ(std::string::npos, run.Out.find("constraints:")) << "no fit was run";
  }
}

// An output that cannot be written is found before the work: no fit, no model read.
TEST_F(ZelMarshFilesTest, AnOutputThatCannotBeWrittenIsRefusedBeforeAnyWork) {
  // This directory is never created, so neither the model below it nor the demo's files can be
  // opened for writing.
  const std::string missing = Path("no-such-directory");
  const struct {
    const char* Name;
    std::vector<std::string> Args;
  } cases[] = {
      // The part does not exist either: the output is what is reported.
      {"stack", {"stack", Path("absent.model"), "-o", missing + "/sum.model"}},
      {"demo", {"demo", "-d", missing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const ZelMarshRun run = Run(c.Args);
    EXPECT_EQ(1, run.Status);
    EXPECT_NE(std::string::npos, run.Err.find(missing)) << run.Err;
    EXPECT_EQ(std::string::npos, run.Err.find("absent.model")) << run.Err;
    EXPECT_EQ("", run.Out) << "nothing was fitted";
  }
  // The refusal must not create the directory as a side effect either.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ZelMarshFilesTest, OutputsGoWhereTheirTargetSays) {
  const std::string model = GoodModel();
  const std::string points = Write("p.csv", "x,y,z\n0.5,0.5,0.5\n0.1,0.2,0.3\n");
  // An existing private file keeps its mode; a link is written through.
  const std::string kept = Write("private.csv", "old\n");
  // The mode is set explicitly because the one given at creation depends on the umask of whoever
  // runs the tests.
  ASSERT_EQ(0, ::chmod(kept.c_str(), 0600));
  ASSERT_EQ(0, Run({"eval", model, points, "-o", kept}).Status);
  struct stat info;
  ASSERT_EQ(0, ::stat(kept.c_str(), &info));
  // st_mode also carries the type of the file; the mask leaves the nine permission bits.
  EXPECT_EQ(0600u, info.st_mode & 0777u);
  // This table is the reference for the rest of the test: the link, the pipe and standard output
  // must all deliver the same bytes.
  const std::string table = ZelReadFile(kept);
  EXPECT_EQ(0u, table.find("x,y,z,ux,uy,uz\n"));
  fs::create_symlink("private.csv", Path("link.csv"));
  // The target is set back to other text first. Without this the comparison below would pass on
  // the table left by the previous run, even if nothing went through the link.
  Write("private.csv", "old\n");
  ASSERT_EQ(0, Run({"eval", model, points, "-o", Path("link.csv")}).Status);
  // An output put in place by renaming a new file over the name would turn the link into a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(Path("link.csv")));
  EXPECT_EQ(table, ZelReadFile(kept));
  // A pipe is written in place.
  const std::string pipe = Path("pipe");
  ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
  std::string received;
  // Opening a pipe blocks until its other end is opened too, so the reader needs a thread of its
  // own, started before the tool runs.
  std::thread reader([&] { received = ZelReadFile(pipe); });
  const ZelMarshRun piped = Run({"eval", model, points, "-o", pipe});
  // The reader finishes when the tool closes its end. Joining comes before `received` is looked
  // at, since the thread writes to it.
  reader.join();
  EXPECT_EQ(0, piped.Status) << piped.Err;
  EXPECT_EQ(table, received);
  // Standard input and output.
  const ZelMarshRun dash = RunWithInput({"eval", model, "-", "-o", "-"}, points);
  EXPECT_EQ(0, dash.Status) << dash.Err;
  EXPECT_EQ(table, dash.Out);
  const ZelMarshRun modelIn = RunWithInput({"eval", "-", points, "-o", "-"}, model);
  EXPECT_EQ(0, modelIn.Status) << modelIn.Err;
  EXPECT_EQ(table, modelIn.Out);
}

// "-o -" for every output: the output alone on standard output, the summary on standard error.
TEST_F(ZelMarshFilesTest, StandardOutputCarriesTheOutputAlone) {
  const ZelMarshRun fit = Run({"fit", Data("good.csv"), "-o", "-"});
  ASSERT_EQ(0, fit.Status) << fit.Err;
  // Finding the mark at position 0, and not merely somewhere, shows that no summary text was
  // printed ahead of the model.
  EXPECT_EQ(0u, fit.Out.find("ZMF1"));
  EXPECT_NE(std::string::npos, fit.Err.find("constraints:")) << fit.Err;
  // The captured bytes are stored and given back to the tool, which shows that they form a
  // readable model and not just a correct beginning.
  const std::string model = Write("piped.model", fit.Out);
  const ZelMarshRun info = Run({"info", model});
  EXPECT_EQ(0, info.Status) << info.Err;
  // "-" has no extension to tell the format by. Without --format the picture is written, as the
  // PNG signature below shows; the grid needs --format vti.
  const ZelMarshRun png = Run({"slice", model, "--res", "40", "-o", "-"});
  ASSERT_EQ(0, png.Status) << png.Err;
  EXPECT_EQ(0u, png.Out.find("\x89PNG"));
  const ZelMarshRun vti = Run({"slice", model, "--res", "4", "--format", "vti", "-o", "-"});
  ASSERT_EQ(0, vti.Status) << vti.Err;
  EXPECT_EQ(0u, vti.Out.find("<?xml"));
  // The same model may be named twice and counts as two parts, hence "stacked 2 models" below.
  const ZelMarshRun sum = Run({"stack", model, model, "-o", "-"});
  ASSERT_EQ(0, sum.Status) << sum.Err;
  EXPECT_EQ(0u, sum.Out.find("ZMF1"));
  EXPECT_NE(std::string::npos, sum.Err.find("stacked 2 models into standard output")) << sum.Err;
  const ZelMarshRun sumInfo = Run({"info", Write("sum.model", sum.Out)});
  EXPECT_EQ(0, sumInfo.Status) << sumInfo.Err;
  const ZelMarshRun bad = Run({"slice", model, "--format", "jpg", "-o", "-"});
  EXPECT_EQ(2, bad.Status);
  EXPECT_NE(std::string::npos, bad.Err.find("--format: expected png, vti or vtk")) << bad.Err;
}

TEST_F(ZelMarshFilesTest, AFullDeviceFailsTheCommand) {
  struct stat info;
  // /dev/full is a character device on which every write fails for lack of space. Systems without
  // it skip the test.
  if (::stat("/dev/full", &info) != 0 || !S_ISCHR(info.st_mode)) GTEST_SKIP() << "no /dev/full";
  const std::string model = GoodModel();
  const std::vector<std::vector<std::string>> commands = {
      {"fit", Data("good.csv"), "-o", "/dev/full"},
      {"eval", model, Data("points.csv"), "-o", "/dev/full"},
      {"stack", model, "-o", "/dev/full"},
  };
  for (const auto& args : commands) {
    const ZelMarshRun run = Run(args);
    EXPECT_EQ(1, run.Status) << run.Command;
    // The message must name the output and end in the system's own text for the error, so a failed
    // write is not taken for success.
    EXPECT_NE(std::string::npos, run.Err.find("/dev/full: write failed: No space left on device"))
        << run.Err;
  }
  // The device itself must survive: a tool that removed or replaced its output after the failure
  // would leave no character device here.
  ASSERT_EQ(0, ::stat("/dev/full", &info));
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// ---- columns ------------------------------------------------------------------------------

// The good fixture written in other columns and layouts: every one fits the same model.
TEST_F(ZelMarshFilesTest, ColumnsAreFoundByNameInEveryLayout) {
  std::vector<ZelMarshConstraintRow> rows;
  std::string error;
  ASSERT_TRUE(ZelMarshCsvReader::ReadConstraints(Data("good.csv"), rows, error)) << error;
  // Builds one table from the rows of the fixture. Only point and value are written, not the
  // derivative orders of a row, so the tables match the fixture only while it holds plain values.
  auto table = [&](const char* header, const char* sep, bool displacement, bool reversed) {
    std::string text = std::string(header) + "\n";
    char line[256];
    for (const ZelMarshConstraintRow& r : rows) {
      // The reader delivers values as target positions, so a displacement is the value minus the
      // point: a point at x = 0.5 with target 0.75 is written as 0.25.
      ZelMathVector v = displacement ? r.Value - r.Point : r.Value;
      double f[6] = {r.Point[0], r.Point[1], r.Point[2], v[0], v[1], v[2]};
      if (reversed) {
        // The first and third number of each triple change places, as in the header
        // z,y,x,pz,py,px.
        std::swap(f[0], f[2]);
        std::swap(f[3], f[5]);
      }
      // Seventeen significant digits bring a double back exactly. A number takes at most 24
      // characters in this format, so six of them with separators stay well within the 256 bytes.
      std::snprintf(line, sizeof line, "%.17g%s%.17g%s%.17g%s%.17g%s%.17g%s%.17g\n", f[0], sep,
                    f[1], sep, f[2], sep, f[3], sep, f[4], sep, f[5]);
      text += line;
    }
    return text;
  };
  // For the case without a header the table starts with a bare line break, which substr(1) cuts
  // off, so that the first line is already a row of data.
  const struct {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"reversed columns", table("z,y,x,pz,py,px", ",", false, true)},
      {"displacement", table("x,y,z,ux,uy,uz", ",", true, false)},
      {"semicolons", table("x;y;z;px;py;pz", ";", false, false)},
      {"tabs", table("x\ty\tz\tpx\tpy\tpz", "\t", false, false)},
      {"blanks, no header", table("", " ", false, false).substr(1)},
  };
  // The models are compared by what they evaluate to and not by their bytes. Writing displacements
  // rounds once more, which can change the last digits of a constraint; the tolerance of 1e-9
  // leaves room for that.
  const std::string reference = GoodModel();
  const std::string points = Data("points.csv");
  ASSERT_EQ(0, Run({"eval", reference, points, "-o", Path("reference.csv")}).Status);
  std::string header;
  const auto expected = Rows(ZelReadFile(Path("reference.csv")), header);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string csv = Write("c.csv", c.Text);
    const ZelMarshRun fit = Run({"fit", csv, "-o", Path("m.model")});
    ASSERT_EQ(0, fit.Status) << fit.Err;
    ASSERT_EQ(0, Run({"eval", Path("m.model"), points, "-o", Path("out.csv")}).Status);
    const auto got = Rows(ZelReadFile(Path("out.csv")), header);
    // The sizes are asserted before the loop because it indexes `expected` by the rows of `got`.
    ASSERT_EQ(expected.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      for (std::size_t k = 0; k < got[i].size(); ++k)
        EXPECT_NEAR(expected[i][k], got[i][k], 1e-9) << i << "," << k;
  }
}

// A scalar field: fitted from x,y,z,value and evaluated as one value column that meets the
// constraints.
TEST_F(ZelMarshFilesTest, AScalarFieldIsFittedAndPrintsOneValue) {
  std::string text = "x,y,z,value\n";
  std::vector<std::vector<double>> samples;
  char line[160];
  // Samples cover the 27 points with coordinates 0, 0.5 and 1. They are stored in the order of the
  // lines written, so row r of the evaluation can be held against samples[r].
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) {
        const double x = 0.5 * i, y = 0.5 * j, z = 0.5 * k;
        const double s = std::sin(x) + y * z - 0.25 * x * x;
        samples.push_back({x, y, z, s});
        // The short %g loses nothing for the coordinates, which are 0, 0.5 or 1; the value needs
        // the full 17 digits.
        std::snprintf(line, sizeof line, "%g,%g,%g,%.17g\n", x, y, z, s);
        text += line;
      }
  const std::string csv = Write("scalar.csv", text);
  const ZelMarshRun fit = Run({"fit", csv, "-o", Path("s.model")});
  ASSERT_EQ(0, fit.Status) << fit.Err;
  ZelMarshModelHeader header;
  std::string error;
  // Load returns null on failure, with the cause in `error`. The caller gives the function back
  // through Release and must not use it afterwards.
  ZelMathMarshFunction* f = ZelMarshModelFile::Load(Path("s.model"), header, error);
  ASSERT_NE(nullptr, f) << error;
  EXPECT_TRUE(header.ScalarField);
  f->Release();
  // The constraint table doubles as the list of points, although it has a value column of its own.
  // The output must still have exactly four columns, with the value taken from the model.
  const ZelMarshRun eval = Run({"eval", Path("s.model"), csv, "-o", "-"});
  ASSERT_EQ(0, eval.Status) << eval.Err;
  std::string names;
  const auto rows = Rows(eval.Out, names);
  EXPECT_EQ("x,y,z,value", names);
  ASSERT_EQ(samples.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(4u, rows[r].size());
    EXPECT_NEAR(samples[r][3], rows[r][3], 1e-8) << r;
  }
  const ZelMarshRun position = Run({"eval", Path("s.model"), csv, "--position", "-o", "-"});
  EXPECT_EQ(2, position.Status);
  EXPECT_NE(std::string::npos, position.Err.find("is a scalar field")) << position.Err;
}

TEST_F(ZelMarshFilesTest, TablesRefusedWithTheirCause) {
  const struct {
    const char* Name;
    const char* Text;
    const char* Error;
  } cases[] = {
      {"hexadecimal", "x,y,z,px,py,pz\n0,0,0,0x10,0,0\n", "c.csv:2: column 4 (px): '0x10' is not a number"},
      {"unknown name", "x,y,z,tx,ty,tz\n0,0,0,1,1,1\n", "c.csv:1: column 4: unknown column name 'tx'"},
      {"two kinds", "x,y,z,px,py,pz,value\n", "mixes two kinds of values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const ZelMarshRun run = Run({"fit", Write("c.csv", c.Text), "-o", Path("m.model")});
    EXPECT_EQ(1, run.Status);
    EXPECT_NE(std::string::npos, run.Err.find(c.Error)) << run.Err;
    // The output name is the same for all cases, so it must be absent after each one.
    EXPECT_FALSE(fs::exists(Path("m.model")));
  }
}

// The README's worked example of each kind of row reads as the README says.
TEST_F(ZelMarshFilesTest, TheReadmeExamplesOfRowsMeanWhatTheySay) {
  const std::string readme = ZelReadFile(std::string(ZEL_MARSH_DATA_DIR) + "/../../../README.md");
  const std::size_t section = readme.find("### Columns of a table");
  ASSERT_NE(std::string::npos, section);
  std::vector<std::string> blocks;
  // Collects the first four csv blocks after the heading. Adding 7 steps over the opening fence
  // with its line break, and the next search starts inside the block just taken; a closing fence
  // is not followed by "csv" and so does not match.
  for (std::size_t at = readme.find("```csv\n", section);
       at != std::string::npos && blocks.size() < 4; at = readme.find("```csv\n", at)) {
    at += 7;
    blocks.push_back(readme.substr(at, readme.find("```", at) - at));
  }
  // The loop below indexes four blocks, so a shorter list has to end the test here.
  ASSERT_EQ(4u, blocks.size());
  // The index follows the order of the blocks in the README: positions, displacements,
  // derivatives, scalar field. Another csv block placed ahead of these would shift them all.
  std::vector<ZelMarshConstraintRow> rows[4];
  ZelMarshTableInfo info[4];
  std::string error;
  for (int b = 0; b < 4; ++b)
    ASSERT_TRUE(ZelMarshCsvReader::ReadConstraintsText(blocks[b], "README", rows[b], error, &info[b]))
        << error << "\n" << blocks[b];
  EXPECT_EQ(ZelMarshFieldKind::Position, info[0].Kind);
  EXPECT_EQ(ZelMarshFieldKind::Displacement, info[1].Kind);
  EXPECT_EQ(ZelMarshFieldKind::Scalar, info[3].Kind);
  // Target positions and displacements: the same constraints.
  ASSERT_EQ(rows[0].size(), rows[1].size());
  for (std::size_t r = 0; r < rows[0].size(); ++r)
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(rows[0][r].Value[a], rows[1][r].Value[a], 1e-15);
  // The first derivative of u at the origin, as a derivative of p: "0,0,0,1.1,0,0,1,0,0".
  ASSERT_EQ(3u, rows[2].size());
  // Since p = x + u, the first derivative of p along x is (1,0,0) plus that of u, so 1.1 for p
  // means 0.1 for u.
  EXPECT_EQ(ZelMathVector(1.1, 0, 0), rows[2][1].Value);
  EXPECT_EQ(1, rows[2][1].Der[0]);
  EXPECT_NE(std::string::npos, readme.find("`0,0,0,1.1,0,0,1,0,0`"));
  EXPECT_EQ(ZelMathVector(0, 0, 0), rows[2][2].Value) << "second order: p and u agree";
  // The scalar field: u = (s, s, s), so p = x + (2.5, 2.5, 2.5) at (1,0,0), and the z
  // derivative 0 of s is the identity's column of p.
  EXPECT_EQ(ZelMathVector(3.5, 2.5, 2.5), rows[3][1].Value);
  EXPECT_EQ(ZelMathVector(0, 0, 1), rows[3][2].Value);
}

// ---- MODEL files ----------------------------------------------------------------------------

TEST_F(ZelMarshFilesTest, DamagedAndForeignModelsAreRefused) {
  const std::string model = GoodModel();
  std::string bytes = ZelReadFile(model);
  // The intact model must be accepted first; otherwise the refusals below would prove nothing
  // about the damage.
  const ZelMarshRun info = Run({"info", model});
  ASSERT_EQ(0, info.Status) << info.Err;
  // One flipped bit in a coefficient: the record would still read, the checksum does not.
  bytes[bytes.size() - 20] ^= 0x04;
  const std::string flipped = Write("flipped.model", bytes);
  // A stream of a later release: stream header "ZMS1", version 99999, flag 0, then a record.
  const std::string future = Write("future.model", std::string("ZMS1\x9F\x86\x01\x00\x00", 9) +
                                                       std::string(30, '\0'));
  const struct {
    std::string Model;
    const char* Error;
  } cases[] = {
      {flipped, "corrupt MODEL file (checksum mismatch"},
      {future, "stream version 99999 is unknown to this release"},
  };
  // Both commands have to refuse each file with the same cause, and eval must not leave a table
  // behind.
  for (const auto& c : cases)
    for (const char* command : {"info", "eval"}) {
      SCOPED_TRACE(std::string(command) + " " + c.Model);
      const ZelMarshRun run =
          std::string(command) == "info"
              ? Run({"info", c.Model})
              : Run({"eval", c.Model, Data("points.csv"), "-o", Path("out.csv")});
      EXPECT_EQ(1, run.Status);
      EXPECT_NE(std::string::npos, run.Err.find(c.Error)) << run.Err;
      EXPECT_FALSE(fs::exists(Path("out.csv")));
    }
}

// ---- slice formats --------------------------------------------------------------------------

TEST_F(ZelMarshFilesTest, SliceWritesPicturesWithAxesAndXmlImages) {
  const std::string model = GoodModel();
  const ZelMarshRun png =
      Run({"slice", model, "--res", "320x240", "--iso", "4", "-o", Path("s.png")});
  ASSERT_EQ(0, png.Status) << png.Err;
  int w = 0, h = 0, channels = 0;
  // The final 3 asks for three bytes per pixel whatever the file stores; `channels` receives the
  // file's own count. The buffer belongs to stb and goes back through stbi_image_free.
  unsigned char* pixels = stbi_load(Path("s.png").c_str(), &w, &h, &channels, 3);
  ASSERT_NE(nullptr, pixels);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
  // Black ink of the title in the top rows.
  int ink = 0;
  // Counts pixels whose red byte is 0 in the first 14 rows. Pixel (x, y) starts at byte (y * w +
  // x) * 3, and row 0 is the top of the picture.
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < w; ++x) ink += pixels[(y * w + x) * 3] == 0;
  EXPECT_GT(ink, 20);
  stbi_image_free(pixels);

  // Here the extension .vti chooses the grid format. A resolution of 6 means six points along each
  // axis, and the extent names the first and last index, hence 0 to 5.
  const ZelMarshRun vti = Run({"slice", model, "--res", "6", "-o", Path("g.vti")});
  ASSERT_EQ(0, vti.Status) << vti.Err;
  const std::string xml = ZelReadFile(Path("g.vti"));
  EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\"?>"));
  EXPECT_NE(std::string::npos, xml.find("<ImageData WholeExtent=\"0 5 0 5 0 5\""));
  EXPECT_NE(std::string::npos, xml.find("<AppendedData encoding=\"raw\">"));
  // Contour lines belong to the picture only, so --iso with a grid output is an error of usage and
  // gives status 2.
  const ZelMarshRun iso = Run({"slice", model, "--iso", "3", "-o", Path("g2.vti")});
  EXPECT_EQ(2, iso.Status);
  EXPECT_NE(std::string::npos, iso.Err.find("--iso: a grid holds the values themselves"));
}

}  // namespace
