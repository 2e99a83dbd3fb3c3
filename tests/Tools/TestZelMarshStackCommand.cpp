// `marsh stack`: several MODEL files summed into one multi-resolution MODEL file, and the
// commands that read it (info, eval on several threads, slice), checked against the parts read
// and evaluated through the library.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZelMarshModelFile.h"
#include "ZelMarshToolModels.h"
#include "ZelMarshToolRunner.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelMathStream.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Takes over the one reference of a new function (Adopt).
using Holder = ZelRefPtr<ZelMathMarshFunction>;

// A valid function of n random sources (one reference held by the caller).
ZelMathMarshFunctionImp* RandomFunction(ZelTestRng& rng, int n, int order, double scale,
                                        ZelMathMarshExternFunction* kernel) {
  // The reference added here is the one that Holder::Adopt later takes over without adding
  // another.
  auto* f = new ZelMathMarshFunctionImp();
  f->AddRef();
  // The sources are drawn from the caller's generator, so the order of calls decides what each
  // model contains.
  ZelFillRandomFunction(*f, rng, n, order, ZelMathVector(0.5, 0.5, 0.5), scale, kernel);
  return f;
}

// Save and Load go through the library, while Run starts the tool, so each test can compare the
// tool's result with functions it holds itself. Models and sample points draw from the one
// generator _Rng, so adding or moving a draw changes the data that follows.
class MarshStack : public ZelMarshDirTest {
 protected:
  MarshStack() : ZelMarshDirTest("zel-marsh-stack-") {}
  std::string Save(const ZelMathMarshFunction& f, const std::string& name, bool scalar = false) {
    std::string error;
    ZelMarshModelOptions options;
    options.ScalarField = scalar;
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one. The path comes back even after a failed save.
    EXPECT_TRUE(ZelMarshModelFile::Save(f, Path(name), error, nullptr, options)) << error;
    return Path(name);
  }
  Holder Load(const std::string& path, ZelMarshModelHeader& header) {
    std::string error;
    // Adopt takes over the reference that Load returns. On failure the holder is null, so a caller
    // that uses the function should assert on it first.
    Holder f = Holder::Adopt(ZelMarshModelFile::Load(path, header, error));
    EXPECT_NE(nullptr, f) << error;
    return f;
  }
  // Three models: order 2 built-in, a sum of two of its own, order 1 with a Wu kernel.
  std::vector<std::string> ThreeModels() {
    Holder a = Holder::Adopt(RandomFunction(_Rng, 40, 2, 1.0, nullptr));
    Holder b =
        Holder::Adopt(RandomFunction(_Rng, 25, 1, 2.0, CreateZelMathMarshWuFunction(3, 0.8, 2)));
    // This model is a sum already. Stacking must keep it as one part, so the stacked file counts
    // three parts and not four.
    ZelMathMarshFunction* inner[2] = {RandomFunction(_Rng, 10, 2, 0.5, nullptr),
                                      RandomFunction(_Rng, 12, 3, 1.5, nullptr)};
    Holder c = Holder::Adopt(new ZelMathMarshFunctionMultiResImp(inner, 2));
    // The order is a, c, b, which differs from the order of creation. It puts b last, and the info
    // check on 25 sources relies on that.
    return {Save(*a, "a.model"), Save(*c, "c.model"), Save(*b, "b.model")};
  }

  ZelTestRng _Rng;
};

TEST_F(MarshStack, TheSumEvaluatesAsItsPartsAddedUp) {
  const std::vector<std::string> models = ThreeModels();
  const ZelMarshRun stack = Run({"stack", models[0], models[1], models[2], "-o", Path("sum")});
  ASSERT_EQ(0, stack.Status) << stack.Err;
  EXPECT_NE(std::string::npos, stack.Out.find("stacked 3 models")) << stack.Out;

  // The file holds the three records, unchanged, as the parts of a sum.
  ZelMarshModelHeader header;
  Holder sum = Load(Path("sum"), header);
  ASSERT_NE(nullptr, sum);
  // The kind is asserted first because the static_cast below does no check of its own.
  ASSERT_TRUE(sum->IsAKindOf("ZelMathMarshFunctionMultiResImp"));
  const auto& multi = static_cast<const ZelMathMarshFunctionMultiResImp&>(*sum);
  ASSERT_EQ(3, multi.GetNumberOfParts());
  std::vector<Holder> parts;
  for (int i = 0; i < 3; ++i) {
    ZelMarshModelHeader partHeader;
    parts.push_back(Load(models[i], partHeader));
    // Both functions are streamed with the same version, so equal bytes mean that stacking left
    // the record as it was.
    ZelMathMemoryStream original(ZelMarshModelFile::kStreamVersion, false);
    ZelMathMemoryStream stored(ZelMarshModelFile::kStreamVersion, false);
    ASSERT_EQ(0, parts.back()->Stream(original));
    // GetPart counts from 1, while models and parts count from 0.
    ASSERT_EQ(0, multi.GetPart(i + 1)->Stream(stored));
    EXPECT_EQ(original.GetBytes(), stored.GetBytes()) << i;
  }

  // eval on several threads, values and a derivative, against the parts added up here.
  std::ofstream points(Path("points.csv"));
  points << "x,y,z\n";
  std::vector<ZelMathVector> xs;
  for (int i = 0; i < 9000; ++i) {
    // In x and y the points reach half a unit beyond 0..1 on both sides, so evaluation away from
    // the middle of the sources is covered too.
    xs.emplace_back(_Rng.Uniform(-0.5, 1.5), _Rng.Uniform(-0.5, 1.5), _Rng.Uniform(0, 1));
    char line[128];
    // Seventeen significant digits bring a double back exactly, so the tool evaluates the very
    // points kept in xs. Fewer digits could break the 1e-12 comparison. Three numbers of at most
    // 24 characters each fit the buffer easily.
    std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", xs.back().GetX(), xs.back().GetY(),
                  xs.back().GetZ());
    points << line;
  }
  // Closing flushes the file before the tool, a separate process, reads it.
  points.close();
  struct Case {
    const char* name;
    std::vector<std::string> Extra;
    int Dx, Dy, Dz;
  };
  // The text after --der and the numbers Dx, Dy, Dz describe the same derivative, once for the
  // tool and once for the library, and must be changed together.
  const Case cases[] = {{"values", {}, 0, 0, 0}, {"d/dy", {"--der", "0,1,0"}, 0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "eval", Path("sum"), Path("points.csv"), "-o", Path("out.csv"), "--threads", "3"};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    const ZelMarshRun eval = Run(args);
    ASSERT_EQ(0, eval.Status) << eval.Err;
    const std::vector<std::vector<double>> rows = ZelReadCsvTable(Path("out.csv"));
    // The row count is asserted before rows is indexed by point. Equal counts also show that no
    // thread's share of the points was lost.
    ASSERT_EQ(xs.size(), rows.size());
    // Each seventh row is compared, 1286 of the 9000. Since row i is matched with point i, rows
    // written out of order would show up.
    for (std::size_t i = 0; i < xs.size(); i += 7) {
      ZelMathVector expected(0.0, 0.0, 0.0);
      for (const Holder& part : parts) {
        ZelMathVector v;
        ASSERT_EQ(0, part->EvaluateDerivative(xs[i], c.Dx, c.Dy, c.Dz, v));
        expected = expected + v;
      }
      // Columns 0 to 2 of a row repeat the point, and the three components of the result follow
      // from column 3.
      for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(ZelNear(expected[k], rows[i][3 + k], 1e-12, 1e-12)) << i << " " << k;
    }
  }

  const ZelMarshRun info = Run({"info", Path("sum")});
  ASSERT_EQ(0, info.Status) << info.Err;
  EXPECT_NE(std::string::npos, info.Out.find("ZelMathMarshFunctionMultiResImp")) << info.Out;
  EXPECT_NE(std::string::npos, info.Out.find("parts:         3")) << info.Out;
  // The 25 sources are those of b, the last model given to stack.
  EXPECT_NE(std::string::npos, info.Out.find("sources:       25 (the last part)")) << info.Out;

  const ZelMarshRun slice = Run({"slice", Path("sum"), "--res", "64", "-o", Path("s.png")});
  EXPECT_EQ(0, slice.Status) << slice.Err;
  EXPECT_TRUE(fs::exists(Path("s.png")));
}

TEST_F(MarshStack, FastModeReachesThePartsThatOfferIt) {
  // Only one of the two parts can run in fast mode. The sum must still accept --fast, using it for
  // this part and evaluating the other directly.
  Holder fast = Holder::Adopt(RandomFunction(_Rng, 600, 2, 1.0, nullptr));
  // Order 3: no fast mode.
  Holder direct = Holder::Adopt(RandomFunction(_Rng, 30, 3, 1.0, nullptr));
  const std::string a = Save(*fast, "fast.model"), b = Save(*direct, "direct.model");
  ASSERT_EQ(0, Run({"stack", a, b, "-o", Path("sum")}).Status);
  std::ofstream points(Path("points.csv"));
  // As in the test above, 17 digits keep the written points equal to xs.
  points.precision(17);
  points << "x,y,z\n";
  std::vector<ZelMathVector> xs;
  for (int i = 0; i < 5000; ++i) {
    xs.emplace_back(_Rng.Uniform(0, 1), _Rng.Uniform(0, 1), _Rng.Uniform(0, 1));
    points << xs.back().GetX() << "," << xs.back().GetY() << "," << xs.back().GetZ() << "\n";
  }
  points.close();
  const ZelMarshRun eval = Run({"eval", Path("sum"), Path("points.csv"), "-o", Path("out.csv"),
                                "--fast", "1e-6", "--threads", "2"});
  ASSERT_EQ(0, eval.Status) << eval.Err;
  const std::vector<std::vector<double>> rows = ZelReadCsvTable(Path("out.csv"));
  ASSERT_EQ(xs.size(), rows.size());
  for (std::size_t i = 0; i < xs.size(); i += 11) {
    // Fast mode serves the first component, within the tolerance of the direct value.
    ZelMathVector u, v;
    fast->Evaluate(xs[i], u);
    direct->Evaluate(xs[i], v);
    // Only column 3, the first component, is compared. The bound of 1e-4 is wider than the 1e-6
    // passed to --fast, which leaves room for the error of the approximation.
    ASSERT_NEAR(u[0] + v[0], rows[i][3], 1e-4) << i;
  }
  // The order 3 model is stacked twice, which is allowed, and gives a sum without any part that
  // has a fast mode. Asking for it must then fail with a message rather than fall back to direct
  // evaluation.
  ASSERT_EQ(0, Run({"stack", b, b, "-o", Path("slow")}).Status);
  const ZelMarshRun refused =
      Run({"eval", Path("slow"), Path("points.csv"), "-o", Path("slow.csv"), "--fast", "1e-6"});
  EXPECT_EQ(1, refused.Status);
  EXPECT_NE(std::string::npos, refused.Err.find("no part of the sum offers fast mode"))
      << refused.Err;
}

TEST_F(MarshStack, ScalarFieldOnlyWhenEveryInputIsOne) {
  Holder a = Holder::Adopt(RandomFunction(_Rng, 8, 2, 1.0, nullptr));
  Holder b = Holder::Adopt(RandomFunction(_Rng, 9, 2, 1.0, nullptr));
  // The files sb and vb hold the same function and differ only in the ScalarField option, so the
  // second case turns on that flag alone.
  const std::string sa = Save(*a, "sa", true), sb = Save(*b, "sb", true), vb = Save(*b, "vb");
  struct Case {
    const char* name;
    std::string First, Second;
    bool Scalar;
  };
  const Case cases[] = {{"both scalar", sa, sb, true}, {"one vector field", sa, vb, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write to the same path, so the second run also has to replace the file of the
    // first.
    const ZelMarshRun run = Run({"stack", c.First, c.Second, "-o", Path("sum")});
    ASSERT_EQ(0, run.Status) << run.Err;
    ZelMarshModelHeader header;
    Holder sum = Load(Path("sum"), header);
    EXPECT_EQ(c.Scalar, header.ScalarField);
  }
}

TEST_F(MarshStack, BadInputWritesNothing) {
  Holder a = Holder::Adopt(RandomFunction(_Rng, 8, 2, 1.0, nullptr));
  const std::string good = Save(*a, "good");
  {
    // The inner scope closes the stream, so the bytes are on disk before the tool opens the file.
    std::ofstream bad(Path("bad"), std::ios::binary);
    bad << "not a model";
  }
  struct Case {
    const char* name;
    std::vector<std::string> Args;
    int Status;
    const char* Message;
  };
  // Status 1 stands for an input file that cannot be used and status 2 for an incomplete command
  // line. The missing file comes after a good one and the corrupt file before one, so a failure at
  // either place is covered.
  const Case cases[] = {
      {"missing input", {"stack", good, Path("none"), "-o", Path("sum")}, 1, "none"},
      {"corrupt input", {"stack", Path("bad"), good, "-o", Path("sum")}, 1, "bad"},
      {"no output", {"stack", good}, 2, "output"},
      {"no input", {"stack", "-o", Path("sum")}, 2, "models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZelMarshRun run = Run(c.Args);
    EXPECT_EQ(c.Status, run.Status) << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find(c.Message)) << run.Err;
    // The cases share this path and none may create it, not even the one where a good model was
    // given before the failing one.
    EXPECT_FALSE(fs::exists(Path("sum")));
  }
  // The help says what it does.
  const ZelMarshRun help = Run({"help", "stack"});
  EXPECT_EQ(0, help.Status);
  EXPECT_NE(std::string::npos, help.Out.find("multi-resolution")) << help.Out;
}

}  // namespace
