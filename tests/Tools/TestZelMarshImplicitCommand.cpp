// marsh implicit and marsh surfaces: the tables they read, the model file, and the tool run from
// tables to surface files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZelMarshImplicitCommand.h"
#include "ZelMarshImplicitModelFile.h"
#include "ZelMarshToolRunner.h"
#include "ZelMathImplicitExamples.h"
#include "ZelMathImplicitModel.h"

namespace {

// Feeds small hand-written tables and built-in examples to the implicit modelling code, first
// through its reading, encoding and decoding functions and then through whole runs of the tool.
// Each test works in its own temporary directory, which Write fills and TearDown deletes. The
// layer cake example is turned back into two tables, fitted to a model file and sampled into
// surfaces, so that the heights of the vertices can be checked against known values. Failing runs
// are checked for their message and for the absence of output files.
class ImplicitTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zel-implicit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    _Dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(_Dir); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = _Dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the file is complete when
    // the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(_Dir + "/" + name); }

  std::string _Dir;
};

// The layer cake as the two tables a user would write.
std::string InterfacesTable(const ZelImplicitExample& e) {
  // Seventeen significant digits bring each coordinate back as the same double. This table has a
  // comment line, a header and commas, while the orientations use another layout, so the fits
  // below exercise both.
  std::ostringstream s;
  s.precision(17);
  s << "# interfaces\nx,y,z,surface\n";
  for (const ZelImplicitInterface& in : e.Interfaces)
    s << in.Point.GetX() << "," << in.Point.GetY() << "," << in.Point.GetZ() << "," << in.Surface
      << "\n";
  return s.str();
}

// There is no header here, so the six columns are taken by position as point and normal.
// Semicolons and CRLF line ends are used on purpose to differ from the interfaces table.
std::string OrientationsTable(const ZelImplicitExample& e) {
  std::ostringstream s;
  s.precision(17);
  for (const ZelImplicitOrientation& o : e.Orientations)
    s << o.Point.GetX() << ";" << o.Point.GetY() << ";" << o.Point.GetZ() << ";" << o.Normal.GetX()
      << ";" << o.Normal.GetY() << ";" << o.Normal.GetZ() << "\r\n";
  return s.str();
}

TEST_F(ImplicitTool, TablesReadByNameOrPositionAndInAngles) {
  std::vector<ZelImplicitInterface> in;
  std::string error;
  // The header sets the meaning of the columns: under surface,z,x,y the row "top",1,2,3 gives z =
  // 1, x = 2, y = 3, hence the point (2, 3, 1). The quotes are dropped from the name and the blank
  // line is skipped, which leaves two rows.
  ASSERT_TRUE(ZelMarshReadInterfaces(Write("a.csv", "surface,z,x,y\n\"top\",1,2,3\n\nbase,0,0,0\n"),
                                     in, error))
      << error;
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].Surface, "top");
  EXPECT_EQ(in[0].Point, ZelMathVector(2, 3, 1));
  // The vector still holds the rows of the first table, so finding the new point at index 0 shows
  // that a read replaces the contents and does not append.
  ASSERT_TRUE(ZelMarshReadInterfaces(Write("b.csv", "1\t2\t3\tbase\n"), in, error)) << error;
  EXPECT_EQ(in[0].Point, ZelMathVector(1, 2, 3));

  std::vector<ZelImplicitOrientation> o;
  // The x part of the normal is sin(dip) * sin(azimuth) and the z part cos(dip), times the
  // polarity. Dip 90 with azimuth 90 gives (1, 0, 0). Dip 30 with azimuth 270 gives (-0.5, 0,
  // 0.866), and polarity -1 turns it into (0.5, 0, -0.866).
  ASSERT_TRUE(ZelMarshReadOrientations(
      Write("c.csv", "x,y,z,dip,azimuth,polarity\n0,0,0,90,90,1\n1,1,1,30,270,-1\n"), o, error))
      << error;
  ASSERT_EQ(o.size(), 2u);
  EXPECT_NEAR((o[0].Normal - ZelMathVector(1, 0, 0)).GetNorm(), 0.0, 1e-12);
  EXPECT_NEAR((o[1].Normal - ZelMathVector(0.5, 0, -std::sqrt(0.75))).GetNorm(), 0.0, 1e-12);
  // Six columns without a header are a point and a normal vector, not angles. The length 2 must
  // survive the reading, so the vector is not scaled to one.
  ASSERT_TRUE(ZelMarshReadOrientations(Write("d.csv", "0,0,0,0,0,2\n"), o, error)) << error;
  EXPECT_EQ(o[0].Normal, ZelMathVector(0, 0, 2));
  // Without polarity the beds are the right way up.
  ASSERT_TRUE(ZelMarshReadOrientations(Write("e.csv", "x,y,z,dip,azimuth\n0,0,0,0,0\n"), o, error));
  EXPECT_EQ(o[0].Normal.GetZ(), 1.0);
}

TEST_F(ImplicitTool, BadTablesNameTheFileLineAndColumn) {
  struct Case {
    bool Orientations;
    const char* Text;
    const char* Message;
  };
  const Case cases[] = {
      {false, "x,y,z,surface\n1,2,nan,top\n",
       "t.csv:2: column 3 (z): 'nan' is not a finite number"},
      {false, "x,y,z,surface\n1,2,3,\n", "t.csv:2: column 4 (surface): empty name"},
      {false, "x,y,surface\n1,2,top\n", "the column 'z' is missing"},
      {false, "x,y,z,surface,colour\n1,2,3,top,red\n", "unknown column 'colour'"},
      {false, "1,2,3,top\n1,2,top\n", "t.csv:2: 3 fields, the first line has 4"},
      {false, "# nothing\n", "no data line"},
      {true, "1,2,3,0,0\n", "5 columns; without a header the table has 6"},
      {true, "x,y,z,dip,azimuth,polarity\n0,0,0,45,10,2\n", "column 6 (polarity): 1 or -1"},
      {true, "x,y,z,dip,azimuth\n0,0,0,200,10\n", "column 4 (dip): outside 0 to 180"},
      {true, "0,0,0,0,0,0\n", "t.csv:1: the normal is zero"},
      {true, "x,y,z,nx,ny,nz\n0,0,0,0x1,0,1\n", "column 4 (nx): '0x1' is not a finite number"},
  };
  for (const Case& c : cases) {
    // The file name stays the same in each round because the expected messages quote it.
    const std::string path = Write("t.csv", c.Text);
    std::string error;
    std::vector<ZelImplicitInterface> in;
    std::vector<ZelImplicitOrientation> o;
    EXPECT_FALSE(c.Orientations ? ZelMarshReadOrientations(path, o, error)
                                : ZelMarshReadInterfaces(path, in, error))
        << c.Text;
    EXPECT_NE(error.find(c.Message), std::string::npos) << error;
  }
}

TEST_F(ImplicitTool, ModelFileRoundTripAndDamage) {
  ZelImplicitExample e;
  ASSERT_TRUE(ZelImplicitExample::Get("fault-east", e));
  ZelImplicitSettings settings;
  settings.Stratigraphy = e.Stratigraphy;
  std::unique_ptr<ZelMathImplicitModel> model;
  std::string error;
  ASSERT_EQ(ZelMathImplicitModel::Fit(e.Interfaces, e.Orientations, settings, model, error), 0);
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(ZelMarshEncodeImplicitModel(*model, bytes, error)) << error;
  const auto back = ZelMarshDecodeImplicitModel(bytes, "m", error);
  ASSERT_TRUE(back) << error;
  // The level is compared exactly, so the file has to keep its full precision.
  EXPECT_EQ(back->GetLevel(1), model->GetLevel(1));

  struct Damage {
    std::size_t At;  // byte changed, or the size kept when Truncate
    bool Truncate;
    const char* Message;
  };
  // Each row pairs a kind of damage with the cause that must be named. A changed byte 5 has to be
  // reported as a later release and not as a checksum error. Losing the last byte is a matter of
  // size, while a file cut to 10 bytes is no longer recognised as a model at all.
  const Damage damages[] = {{0, false, "not an implicit model file"},
                            {5, false, "later release"},
                            {bytes.size() - 40, false, "checksum"},
                            {bytes.size() - 1, true, "size"},
                            {10, true, "not an implicit model file"}};
  for (const Damage& d : damages) {
    // Damage is done to a fresh copy, so the rows do not add up. The exclusive or with 0x5a
    // changes any byte, whatever its value, because the mask is not zero.
    std::vector<unsigned char> bad = bytes;
    if (d.Truncate)
      bad.resize(d.At);
    else
      bad[d.At] ^= 0x5a;
    EXPECT_FALSE(ZelMarshDecodeImplicitModel(bad, "m", error));
    EXPECT_NE(error.find(d.Message), std::string::npos) << error;
  }
}

TEST_F(ImplicitTool, TablesToSurfaceFilesAndASection) {
  ZelImplicitExample e;
  ASSERT_TRUE(ZelImplicitExample::Get("layercake", e));
  const std::string interfaces = Write("interfaces.csv", InterfacesTable(e));
  const std::string orientations = Write("orientations.csv", OrientationsTable(e));
  const std::string model = _Dir + "/cake.model";
  ZelMarshRun fit = ZelRunMarsh({"implicit", interfaces, orientations, "-o", model,
                                 "--stratigraphy", "base,middle,top", "--step", "1"},
                                _Dir);
  ASSERT_EQ(fit.Status, 0) << fit.Err;
  EXPECT_NE(fit.Out.find("3 surfaces"), std::string::npos) << fit.Out;

  ZelMarshRun out =
      ZelRunMarsh({"surfaces", model, "-o", _Dir + "/out", "--box", "0,4,0,4,-0.5,2.5", "--res",
                   "17", "--format", "obj,ts", "--section", "x=2", "--section-res", "40",
                   "--threads", "2"},
                  _Dir);
  ASSERT_EQ(out.Status, 0) << out.Err;
  // The index in this list doubles as the expected height: base lies at z = 0, middle at 1 and top
  // at 2. The box from -0.5 to 2.5 encloses all three.
  const char* names[] = {"base", "middle", "top"};
  for (int s = 0; s < 3; ++s) {
    EXPECT_TRUE(Exists(std::string("out/") + names[s] + ".ts"));
    // Only obj and ts were asked for, so a ply file would mean that the format list was ignored.
    EXPECT_FALSE(Exists(std::string("out/") + names[s] + ".ply"));
    std::istringstream obj(ZelReadFile(_Dir + "/out/" + names[s] + ".obj"));
    int vertices = 0;
    for (std::string line; std::getline(obj, line);) {
      // The blank after the v matters: it keeps vertex positions and drops lines such as normals,
      // which begin with vn.
      if (line.rfind("v ", 0) != 0) continue;
      double x, y, z;
      ASSERT_EQ(std::sscanf(line.c_str(), "v %lf %lf %lf", &x, &y, &z), 3);
      EXPECT_NEAR(z, s, 1e-6) << names[s];
      ++vertices;
    }
    // Without this count a file with no vertices would pass, since the height check above would
    // never run.
    EXPECT_GT(vertices, 100) << names[s];
  }
  // A PNG file starts with the byte 0x89, so its letters are found at positions 1 to 3.
  EXPECT_EQ(ZelReadFile(_Dir + "/out/section.png").substr(1, 3), "PNG");

  // marsh slice of the implicit model draws the same section; what serves only function
  // MODEL files is refused.
  const ZelMarshRun slice = ZelRunMarsh({"slice", model, "-o", _Dir + "/slice.png", "--plane",
                                         "x=2", "--box", "0,4,0,4,-0.5,2.5", "--res", "40"},
                                        _Dir);
  ASSERT_EQ(slice.Status, 0) << slice.Err;
  // The bytes can only agree because plane, box and resolution match: --res 40 here is the
  // counterpart of --section-res 40 above.
  EXPECT_EQ(ZelReadFile(_Dir + "/slice.png"), ZelReadFile(_Dir + "/out/section.png"));
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"slice", model, "-o", _Dir + "/grid.vti"},
        std::vector<std::string>{"slice", model, "-o", _Dir + "/d.png", "--der", "1,0,0"}}) {
    const ZelMarshRun run = ZelRunMarsh(refused, _Dir);
    // Options that do not suit the kind of model end with status 2, while the refused inputs in
    // the other tests end with status 1.
    EXPECT_EQ(run.Status, 2) << run.Command;
    EXPECT_NE(run.Err.find("implicit model"), std::string::npos) << run.Err;
  }
}

TEST_F(ImplicitTool, RefusedInputLeavesNoModel) {
  struct Case {
    std::vector<std::string> Extra;
    std::string Interfaces;
    const char* Message;
  };
  // Surface a has three points and b has two, so the table itself is acceptable. The first case
  // adds one lone point for c; the other two keep the table and spoil the options instead.
  const std::string good = "x,y,z,surface\n0,0,0,a\n1,0,0,a\n0,1,0,a\n0,0,1,b\n1,1,1,b\n";
  const Case cases[] = {
      {{}, good + "3,3,3,c\n", "surface 'c' has a single interface point"},
      {{"--stratigraphy", "a,x"}, good, "the order names 'x', which no interface belongs to"},
      {{"--step", "1"}, good, "needs their order"},
  };
  const std::string orientations = Write("o.csv", "0,0,0,0,0,1\n");
  for (const Case& c : cases) {
    std::vector<std::string> args = {"implicit", Write("i.csv", c.Interfaces), orientations, "-o",
                                     _Dir + "/m.model"};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    const ZelMarshRun run = ZelRunMarsh(args, _Dir);
    EXPECT_EQ(run.Status, 1) << run.Out;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
    // All cases share this path, so a model left by one of them would also be noticed in the next.
    EXPECT_FALSE(Exists("m.model"));
  }
  // One table together with --example is already a conflict, even though a full set of tables was
  // not given.
  const ZelMarshRun both =
      ZelRunMarsh({"implicit", orientations, "--example", "fold", "-o", _Dir + "/m.model"}, _Dir);
  EXPECT_EQ(both.Status, 1);
  EXPECT_NE(both.Err.find("not both"), std::string::npos) << both.Err;
  EXPECT_FALSE(Exists("m.model"));
  // The text begins with ZMF1, the mark of a function MODEL file, so a reader that accepted that
  // mark alone would be caught here.
  const ZelMarshRun none =
      ZelRunMarsh({"surfaces", Write("junk.model", "ZMF1 not mine"), "-o", _Dir + "/s"}, _Dir);
  EXPECT_EQ(none.Status, 1);
  EXPECT_NE(none.Err.find("not an implicit model file"), std::string::npos) << none.Err;
}

}  // namespace

// The outputs are checked before the fit or the sampling, '-o -' carries the model alone, and
// --quiet and --verbose work as on the other commands.
class ImplicitToolOutputs : public ImplicitTool {
 protected:
  void SetUp() override {
    // The base must run first, as it creates the directory that Write needs.
    ImplicitTool::SetUp();
    ZelImplicitExample e;
    ASSERT_TRUE(ZelImplicitExample::Get("layercake", e));
    _Interfaces = Write("interfaces.csv", InterfacesTable(e));
    _Orientations = Write("orientations.csv", OrientationsTable(e));
  }
  // Only builds the argument list; the caller runs it, and may append further options first. With
  // "-" as output the model goes to standard output.
  std::vector<std::string> Fit(const std::string& output) const {
    return {"implicit",       _Interfaces,       _Orientations, "-o", output,
            "--stratigraphy", "base,middle,top", "--step",      "1"};
  }
  std::string _Interfaces, _Orientations;
};

TEST_F(ImplicitToolOutputs, AnOutputThatIsAnInputIsRefusedBeforeTheWork) {
  // The contents are kept from before the run, to show afterwards that the input was not
  // overwritten.
  const std::string table = ZelReadFile(_Interfaces);
  const ZelMarshRun onto = ZelRunMarsh(Fit(_Interfaces), _Dir);
  EXPECT_EQ(onto.Status, 1);
  EXPECT_NE(onto.Err.find("is also the input"), std::string::npos) << onto.Err;
  EXPECT_EQ(onto.Out.find("fitted"), std::string::npos) << "no fit was run";
  EXPECT_EQ(table, ZelReadFile(_Interfaces));
  // A model kept where one of its surface files would go.
  ASSERT_EQ(ZelRunMarsh(Fit(_Dir + "/m.model"), _Dir).Status, 0);
  std::filesystem::create_directories(_Dir + "/out");
  // The surface named middle would be written to out/middle.obj, which is exactly where this copy
  // of the model lies.
  const std::string model = Write("out/middle.obj", ZelReadFile(_Dir + "/m.model"));
  const ZelMarshRun surfaces =
      ZelRunMarsh({"surfaces", model, "-o", _Dir + "/out", "--res", "9", "--format", "obj"}, _Dir);
  EXPECT_EQ(surfaces.Status, 1);
  EXPECT_NE(surfaces.Err.find("is also the input"), std::string::npos) << surfaces.Err;
  EXPECT_EQ(surfaces.Out.find("sampled"), std::string::npos) << "no sampling was run";
  EXPECT_EQ(ZelReadFile(_Dir + "/m.model"), ZelReadFile(model));
  // An absent base.obj shows that the clash over middle.obj stopped the run before any other
  // surface was written.
  EXPECT_FALSE(Exists("out/base.obj"));
}

TEST_F(ImplicitToolOutputs, StandardOutputAndMessageOptions) {
  // Standard output carries the model bytes here, so the summary has to move to standard error or
  // it would end up inside the model.
  const ZelMarshRun piped = ZelRunMarsh(Fit("-"), _Dir);
  ASSERT_EQ(piped.Status, 0) << piped.Err;
  EXPECT_NE(piped.Err.find("surfaces fitted"), std::string::npos) << piped.Err;
  const std::string model = Write("piped.model", piped.Out);
  std::string error;
  EXPECT_NE(ZelMarshLoadImplicitModel(model, error), nullptr) << error;
  const std::vector<std::vector<std::string>> commands = {
      Fit(_Dir + "/m.model"),
      {"surfaces", model, "-o", _Dir + "/out", "--res", "9", "--format", "obj"}};
  // Each command runs three times onto the same outputs, so files left by the previous round must
  // not make it fail. The plain run has to print something, otherwise the silence of the quiet one
  // would prove nothing.
  for (const std::vector<std::string>& command : commands) {
    const ZelMarshRun plain = ZelRunMarsh(command, _Dir);
    EXPECT_EQ(plain.Status, 0) << plain.Err;
    EXPECT_NE(plain.Out, "") << command[0];
    std::vector<std::string> quiet = command;
    quiet.push_back("--quiet");
    const ZelMarshRun silent = ZelRunMarsh(quiet, _Dir);
    EXPECT_EQ(silent.Status, 0) << silent.Err;
    EXPECT_EQ(silent.Out, "") << command[0];
    EXPECT_EQ(silent.Err, "") << command[0];
    std::vector<std::string> verbose = command;
    verbose.push_back("--verbose");
    EXPECT_EQ(ZelRunMarsh(verbose, _Dir).Status, 0) << command[0];
  }
}
