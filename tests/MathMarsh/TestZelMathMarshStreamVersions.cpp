// Stream versions: every version the library writes reads back; a version outside 1 .. the
// newest known one (a stream of a later release, or a damaged header) is refused by each record
// reader with a report naming it, before any field is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

using Image = std::vector<unsigned char>;

// A small valid function with a Wu kernel (so that a kernel record is nested in it).
ZelMathMarshFunctionImp* SmallFunction() {
  auto* f = new ZelMathMarshFunctionImp();
  f->AddRef();
  const int n = 4, order = 1;
  f->SetOrder(order);
  f->SetKernelExponent(order);
  f->SetNumberOfSources(n);
  f->SetNumberOfCoefficients(n + ZelMathMarshFunctionImp::NumberOfMonomials(order));
  EXPECT_EQ(0, f->ResetPointAndDer());
  EXPECT_EQ(0, f->ResetSolution());
  for (int i = 0; i < n; ++i) {
    f->Points(i) = ZelMathVector(0.1 * i, 0.2 * i - 0.3, 0.05 * i * i);
    f->Derx(i) = f->Dery(i) = f->Derz(i) = 0;
  }
  for (int j = 0; j < f->GetNumberOfCoefficients(); ++j)
    f->Solution(j) = ZelMathVector(0.3 - 0.1 * j, 0.2 * j, 1.0 / (j + 1));
  f->SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.9, 2));
  f->SetMute(true);
  f->ForceFunctionOK(true);
  return f;
}

// The image of a stream written at `written`, its header then saying `stated`.
Image Restated(Image image, int stated) {
  const unsigned u = static_cast<unsigned>(stated);
  for (int b = 0; b < 4; ++b) image[4 + b] = static_cast<unsigned char>(u >> (8 * b));
  return image;
}

std::string VersionReport(int version) {
  return "unknown stream version " + std::to_string(version);
}

TEST(ZelMathMarshStreamVersions, TheNewestVersionIsTheOneTheLevelsKnow) {
  EXPECT_EQ(1712, ZelMathMarshFunctionImp::kNewestStreamVersion);
  EXPECT_EQ(1, ZelMathMarshFunctionImp::GetMaxLevelOfStream(
                   ZelMathMarshFunctionImp::kNewestStreamVersion));
}

TEST(ZelMathMarshStreamVersions, FunctionRecordsOfEveryWrittenVersionReadBack) {
  ZelMathMarshFunctionImp* f = SmallFunction();
  const ZelMathVector x(0.15, -0.05, 0.2);
  ZelMathVector expected;
  ASSERT_EQ(0, f->Evaluate(x, expected));
  for (int version : {1, 999, 1685, 1686, 1711, 1712}) {
    SCOPED_TRACE(version);
    ZelTraceCapture trace;
    ZelMathMemoryStream out(version, false);
    ASSERT_EQ(0, f->Stream(out));
    ZelMathMemoryStream in(out.GetBytes());
    ZelMathMarshFunction* g = CreateZelMathMarshFunction(in);
    ASSERT_NE(nullptr, g) << trace.Text();
    g->AddRef();
    ZelMathVector value;
    ASSERT_EQ(0, g->Evaluate(x, value));
    EXPECT_ZEL_NEAR(expected.GetX(), value.GetX(), 1e-12);
    EXPECT_ZEL_NEAR(expected.GetZ(), value.GetZ(), 1e-12);
    EXPECT_EQ(0, in.GetRemainingBytes());
    g->Release();
  }
  f->Release();
}

TEST(ZelMathMarshStreamVersions, UnknownVersionsAreRefusedByEveryReader) {
  ZelMathMarshFunctionImp* f = SmallFunction();
  ZelMathMemoryStream function(1712, false);
  ASSERT_EQ(0, f->Stream(function));
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 0.9, 2);
  wu->AddRef();
  ZelMathMemoryStream kernel(1712, false);
  ASSERT_EQ(0, wu->Stream(kernel));
  wu->Release();
  // A partition-of-unity record is refused on its version before its tag is even followed.
  ZelMathMemoryStream blend(1712, false);
  blend.WriteString("ZelPUMMarshFunction");

  for (int version : {0, -1, 1713, 2000, 99999}) {
    SCOPED_TRACE(version);
    {
      ZelTraceCapture trace;
      ZelMathMemoryStream in(Restated(function.GetBytes(), version));
      EXPECT_EQ(nullptr, CreateZelMathMarshFunction(in));
      EXPECT_TRUE(trace.Contains(VersionReport(version))) << trace.Text();
      // ReadRecord itself, as a caller holding a function uses it.
      ZelMathMemoryStream again(Restated(function.GetBytes(), version));
      const auto g = ZelMakeRef<ZelMathMarshFunctionImp>();
      EXPECT_NE(0, g->ReadRecord(again));
      EXPECT_FALSE(g->IsValid());
    }
    {
      ZelTraceCapture trace;
      ZelMathMemoryStream in(Restated(kernel.GetBytes(), version));
      EXPECT_EQ(nullptr, CreateZelMathMarshExternFunction(in));
      EXPECT_TRUE(trace.Contains(VersionReport(version))) << trace.Text();
    }
    {
      ZelTraceCapture trace;
      ZelMathMemoryStream in(Restated(blend.GetBytes(), version));
      EXPECT_EQ(nullptr, CreateZelMathMarshFunction(in));
      EXPECT_TRUE(trace.Contains(VersionReport(version))) << trace.Text();
    }
  }
  f->Release();
}

}  // namespace
