// MODEL files: a function written by the tool reads back the same; every damaged file gives a
// clear message naming it and nothing else (no crash, no function).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZelMarshModelFile.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathStream.h"
#include "ZelTestSupport.h"

namespace {

namespace fs = std::filesystem;

ZelMathMarshFunctionImp* RandomFunction(ZelTestRng& rng, int n, int order,
                                        ZelMathMarshExternFunction* kernel) {
  auto* f = new ZelMathMarshFunctionImp();
  f->AddRef();
  const int nbCoef = n + ZelMathMarshFunctionImp::NumberOfMonomials(order);
  f->SetOrder(order);
  f->SetKernelExponent(order);
  f->SetNumberOfSources(n);
  f->SetNumberOfCoefficients(nbCoef);
  EXPECT_EQ(0, f->ResetPointAndDer());
  EXPECT_EQ(0, f->ResetSolution());
  for (int i = 0; i < n; ++i) {
    f->Points(i) = ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
    f->Derx(i) = static_cast<short>(i % 2);
    f->Dery(i) = f->Derz(i) = 0;
  }
  for (int j = 0; j < nbCoef; ++j)
    f->Solution(j) = ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
  f->SetCenter(ZelMathVector(1.0, 2.0, -0.5));
  f->SetScale(0.3);
  f->SetMaxDerivativeOrder(1);
  f->SetMute(true);
  if (kernel) f->SetExternSolEm(kernel);
  f->ForceFunctionOK(true);
  return f;
}

class ZelModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    _Dir = fs::temp_directory_path() /
           ("zel-model-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(_Dir);
    fs::create_directories(_Dir);
  }
  void TearDown() override { fs::remove_all(_Dir); }

  std::string Path(const std::string& name) const { return (_Dir / name).string(); }
  static std::vector<unsigned char> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }
  void Put(const std::string& path, const std::vector<unsigned char>& bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Loading must fail with a message that starts with the path and holds `part`.
  void ExpectRefused(const std::string& path, const std::string& part,
                     const std::vector<unsigned char>* bytes = nullptr) const {
    ZelMarshModelHeader header;
    std::string error;
    ZelMathMarshFunction* f = bytes ? ZelMarshModelFile::LoadBytes(*bytes, path, header, error)
                                    : ZelMarshModelFile::Load(path, header, error);
    EXPECT_EQ(nullptr, f);
    if (f) f->Release();
    EXPECT_EQ(0u, error.rfind(path + ": ", 0)) << error;
    EXPECT_NE(std::string::npos, error.find(part)) << error;
  }

  ZelTraceCapture _Trace;  // the library reports what it cannot read
  fs::path _Dir;
};

TEST_F(ZelModelFileTest, RoundTripEvaluatesAsTheOriginal) {
  ZelTestRng rng;
  const struct {
    const char* Name;
    ZelMathMarshExternFunction* Kernel;
    int Order;
  } cases[] = {{"builtin", nullptr, 3},
               {"wu", CreateZelMathMarshWuFunction(3, 0.8, 2), 1},
               {"wendland", CreateZelMathMarshWedlandFunction(3, 1.2, 1), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ZelMathMarshFunctionImp* f = RandomFunction(rng, 30, c.Order, c.Kernel);
    const std::string path = Path(c.Name);
    std::string error;
    long long written = 0;
    ASSERT_TRUE(ZelMarshModelFile::Save(*f, path, error, &written)) << error;
    EXPECT_EQ(static_cast<long long>(fs::file_size(path)), written);
    ZelMarshModelHeader header;
    ZelMathMarshFunction* g = ZelMarshModelFile::Load(path, header, error);
    ASSERT_NE(nullptr, g) << error;
    EXPECT_EQ("ZelMathMarshFunctionImp", header.Tag);
    EXPECT_EQ(1, header.RecordLevel);
    EXPECT_EQ(ZelMarshModelFile::kStreamVersion, header.StreamVersion);
    EXPECT_EQ(written, header.FileSize);
    for (int i = 0; i < 50; ++i) {
      const ZelMathVector x(rng.Uniform(0, 2), rng.Uniform(1, 3), rng.Uniform(-1, 0));
      ZelMathVector a, b;
      ASSERT_EQ(0, f->EvaluateDerivative(x, 1, 0, 1, a));
      ASSERT_EQ(0, g->EvaluateDerivative(x, 1, 0, 1, b));
      EXPECT_EQ(a, b) << "the record keeps every bit";
    }
    g->Release();
    f->Release();
  }
}

TEST_F(ZelModelFileTest, EveryTruncationIsRefusedCleanly) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 6, 2, CreateZelMathMarshWuFunction(3, 0.8, 2));
  std::string error;
  ASSERT_TRUE(ZelMarshModelFile::Save(*f, Path("full"), error));
  f->Release();
  const std::vector<unsigned char> full = Bytes(Path("full"));
  for (std::size_t size = 0; size < full.size(); ++size) {
    SCOPED_TRACE(size);
    const std::vector<unsigned char> cut(full.begin(), full.begin() + size);
    ExpectRefused("cut", size < ZelMathStream::kHeaderSize ? "not a MODEL file" : "MODEL file",
                  &cut);
  }
}

TEST_F(ZelModelFileTest, DamagedFilesAreRefusedWithTheirCause) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 4, 2, nullptr);
  std::string error;
  ASSERT_TRUE(ZelMarshModelFile::Save(*f, Path("good"), error));
  const std::vector<unsigned char> good = Bytes(Path("good"));

  std::vector<unsigned char> trailing = good;
  trailing.push_back(0);
  Put(Path("trailing"), trailing);
  ExpectRefused(Path("trailing"), "corrupt MODEL file (1 unexpected bytes after the record)");

  std::vector<unsigned char> magic = good;
  magic[0] = 'X';
  Put(Path("magic"), magic);
  ExpectRefused(Path("magic"), "not a MODEL file (bad or missing stream header)");

  // A kernel record is a valid stream, but not a function.
  ZelMathMemoryStream kernel(ZelMarshModelFile::kStreamVersion, false);
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 1.0, 2);
  wu->AddRef();
  ASSERT_EQ(0, wu->Stream(kernel));
  wu->Release();
  Put(Path("kernel"), kernel.GetBytes());
  ExpectRefused(Path("kernel"),
                "no Marsh function in this file (record type 'ZelMathMarshExternWuFunction')");

  // A function record without a solution.
  f->ForceFunctionOK(false);
  ZelMathMemoryStream invalid(ZelMarshModelFile::kStreamVersion, false);
  ASSERT_EQ(0, f->Stream(invalid));
  Put(Path("invalid"), invalid.GetBytes());
  ExpectRefused(Path("invalid"), "the record holds no valid function");

  // A record level no reader knows.
  std::vector<unsigned char> level = good;
  const std::size_t levelAt =
      ZelMathStream::kHeaderSize + 4 + std::strlen("ZelMathMarshFunctionImp");
  level[levelAt] = 7;
  Put(Path("level"), level);
  ExpectRefused(Path("level"), "corrupt MODEL file");

  ExpectRefused(Path("missing"), "cannot open: No such file or directory");
  ExpectRefused(_Dir.string(), "cannot open: is a directory");
  f->Release();
}

// Random byte damage anywhere in the record: either a function that evaluates, or a refusal;
// never a crash (the sanitizer builds check the reading itself).
TEST_F(ZelModelFileTest, RandomDamageNeverCrashes) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 5, 2, CreateZelMathMarshWuFunction(3, 0.9, 1));
  std::string error;
  ASSERT_TRUE(ZelMarshModelFile::Save(*f, Path("good"), error));
  f->Release();
  const std::vector<unsigned char> good = Bytes(Path("good"));
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<unsigned char> bytes = good;
    const int flips = rng.Int(1, 4);
    for (int k = 0; k < flips; ++k)
      bytes[rng.Int(ZelMathStream::kHeaderSize, int(bytes.size()) - 1)] ^=
          static_cast<unsigned char>(1 << rng.Int(0, 7));
    ZelMarshModelHeader header;
    ZelMathMarshFunction* g = ZelMarshModelFile::LoadBytes(bytes, "damaged", header, error);
    if (g) {
      ZelMathVector value;
      EXPECT_EQ(0, g->Evaluate(ZelMathVector(0.5, 0.5, 0.5), value)) << trial;
      g->Release();
    } else {
      EXPECT_EQ(0u, error.rfind("damaged: ", 0)) << error;
    }
  }
}

// A metric that keeps the Euclidean difference.
class ZelPlainMetric : public ZelMathMarshMetric {
 public:
  int ComputeMetric(const ZelMathPoint& p, const ZelMathPoint& source, ZelMathVector& d,
                    const Accelerator*, int, bool) override {
    d = p - source;
    return 0;
  }
};

TEST_F(ZelModelFileTest, FunctionThatCannotBeStreamedWritesNoFile) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 4, 2, nullptr);
  ASSERT_EQ(0, f->SetMetric(new ZelPlainMetric()));
  std::string error;
  EXPECT_FALSE(ZelMarshModelFile::Save(*f, Path("metric"), error));
  EXPECT_EQ(Path("metric") + ": this function cannot be written to a MODEL file", error);
  EXPECT_FALSE(fs::exists(Path("metric")));
  EXPECT_TRUE(fs::is_empty(_Dir));
  f->Release();
}

}  // namespace
