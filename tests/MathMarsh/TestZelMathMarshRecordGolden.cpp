// Golden files: records written once by this version of the library (tests/data/records). Each
// must still be read, and writing the object read back to a stream of the same version and flag
// must give the file's bytes again, so that any change of the byte layout shows here.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathStream.h"
#include "ZelTestSupport.h"

namespace {

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

class RecordGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordGolden, IsReadAndWrittenBackByteForByte) {
  const std::string name = GetParam();
  const std::vector<unsigned char> bytes = ReadFile(ZelTestDataPath("records/" + name + ".zms"));
  ASSERT_GT(bytes.size(), ZelMathStream::kHeaderSize) << name;
  ZelTraceCapture trace;
  ZelMathMemoryStream in(bytes);
  ASSERT_FALSE(in.IsFailed());
  ZelMathMemoryStream out(in.GetVersion(), in.GetFlag());
  if (name.rfind("function_", 0) == 0) {
    ZelMathMarshFunction* f = CreateZelMathMarshFunction(in);
    ASSERT_NE(nullptr, f) << trace.Text();
    f->AddRef();
    EXPECT_EQ(0, f->Stream(out));
    f->Release();
  } else {
    ZelMathMarshExternFunction* k = CreateZelMathMarshExternFunction(in);
    ASSERT_NE(nullptr, k) << trace.Text();
    k->AddRef();
    EXPECT_EQ(0, k->Stream(out));
    k->Release();
  }
  EXPECT_EQ(0, in.GetRemainingBytes()) << "the reader stopped early";
  EXPECT_TRUE(out.GetBytes() == bytes) << name << ": the byte layout changed";
  EXPECT_EQ(std::string::npos, trace.Text().find("ERROR")) << trace.Text();
}

INSTANTIATE_TEST_SUITE_P(Files, RecordGolden,
                         ::testing::Values("function_asymptotic", "function_builtin_level0",
                                           "function_builtin_level1", "function_element",
                                           "function_polynomial_only",
                                           "function_symmetric_wu_boxes",
                                           "function_wendland_level0", "kernel_asymptotic",
                                           "kernel_element", "kernel_wendland_flag",
                                           "kernel_wu_level0", "kernel_wu_level1_widened"));

}  // namespace
