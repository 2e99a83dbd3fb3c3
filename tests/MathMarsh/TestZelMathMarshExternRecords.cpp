// Stream records of the kernels and of the piecewise-polynomial element, and the factory that
// reads them back (CreateZelMathMarshExternFunction).
//
// Oracles: a record read back gives an object that evaluates exactly like the one written (or,
// for a level-0 record of a widened kernel, like a fresh unwidened kernel of the widened radius);
// the byte layout is read back field by field; records are cut at every byte and damaged field
// by field, and each must be refused with a report and without a crash. The seed corpus of the
// kernel-record fuzz target doubles as a set of golden files: it must match what the writers
// produce now (ZEL_WRITE_SEED_CORPUS=1 rewrites it after a deliberate change of layout).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathStream.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

// One reference held by the test (the holder's AddRef), released at the end of the scope:
// the kernel goes then, the element too (it goes only at exactly 0).
using KernelPtr = ZelRefPtr<ZelMathMarshExternFunction>;
using Image = std::vector<unsigned char>;

const char* const kFunctionFile = "MathMarsh.m\\src\\ZelMathMarshExternFunction";
const char* const kAsymptoticFile = "MathMarsh.m\\src\\ZelMathMarshExternAsymptoticFunction";
const char* const kElementFile = "MathMarsh.m\\src\\ZelMathMarshExternSolElemPWP";
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::string PtrNullReport(int code, const char* file) {
  return "*** ERROR : ( " + std::to_string(code) + " ) Ptr null found in " + file + " at line ";
}
std::string WarningReport(const char* file) {
  return std::string("*** WARNING : Ptr null found in ") + file + " at line ";
}
std::string ErrorReport(const char* message, int code, const char* file) {
  return std::string("****ERROR: ") + message + " rc = " + std::to_string(code) +
         " in file :" + file;
}

ZelMathMarshExternWuFunction* AsWu(const KernelPtr& kernel) {
  return ZelMathMarshExternWuFunction::DownCast(kernel.Get());
}
ZelMathMarshExternAsymptoticFunction* AsAsymptotic(const KernelPtr& kernel) {
  if (!kernel || !kernel->IsAKindOf("ZelMathMarshExternAsymptoticFunction")) return nullptr;
  return dynamic_cast<ZelMathMarshExternAsymptoticFunction*>(kernel.Get());
}
ZelMathMarshExternSolElemPWP* AsElement(const KernelPtr& kernel) {
  if (!kernel || !kernel->IsAKindOf("ZelMathMarshExternSolElemPWP")) return nullptr;
  return dynamic_cast<ZelMathMarshExternSolElemPWP*>(kernel.Get());
}

// ---- objects written by the tests ----------------------------------------------------------

struct WuSetup {
  short Kind;
  short First;
  short K;
  double Radius;
  double C;  // widening when > 0
  short CodeLevel;
};

KernelPtr MakeWu(const WuSetup& setup) {
  KernelPtr kernel(
      ZelMathMarshExternWuFunction::Create(setup.First, setup.Radius, setup.K, setup.Kind));
  if (kernel) {
    kernel->SetCodeLevel(setup.CodeLevel);
    if (setup.C > 0.0) AsWu(kernel)->SetMultiQuadC(setup.C);
  }
  return kernel;
}

// Three intervals on [0, 3] of degree 2, each with its own shift and coefficients.
KernelPtr MakeElement(int order, int energyType, bool cache) {
  KernelPtr element(CreateZelMathMarshExternSolElemPWP(2, 3, order));
  if (!element) return element;
  const double knots[] = {0.0, 1.0, 2.0, 3.0};
  const double coefficients[] = {1.0, -0.5, 0.25, 0.75, -1.5, 2.0, -0.125, 0.0625, 3.5};
  const double shifts[] = {0.0, 1.0, 2.5};
  std::memcpy(GetKnotsZelMathMarshExternSolElemPWP(element.Get()), knots, sizeof knots);
  std::memcpy(GetCoefPolZelMathMarshExternSolElemPWP(element.Get()), coefficients,
              sizeof coefficients);
  std::memcpy(GetShiftPolZelMathMarshExternSolElemPWP(element.Get()), shifts, sizeof shifts);
  ZelMathMarshExternSolElem::DownCast(element.Get())->SetEnergyType(energyType);
  element->SetHasCache(cache);
  return element;
}

Image Record(const ZelMathMarshExternFunction& kernel, int version, bool flag) {
  ZelMathMemoryStream stream(version, flag);
  EXPECT_EQ(kernel.Stream(stream), 0);
  EXPECT_FALSE(stream.IsFailed());
  return stream.GetBytes();
}

// Reads one object from the image and checks that the record was consumed whole.
KernelPtr ReadWhole(const Image& image) {
  ZelMathMemoryStream stream(image);
  KernelPtr kernel(CreateZelMathMarshExternFunction(stream));
  EXPECT_FALSE(stream.IsFailed()) << stream.GetFailureMessage();
  EXPECT_EQ(stream.GetRemainingBytes(), 0);
  return kernel;
}

// Builds a stream with `write`, then reads one object from its start.
KernelPtr ReadFrom(const std::function<void(ZelMathStream&)>& write) {
  ZelMathMemoryStream stream(1712, false);
  write(stream);
  stream.Reset();
  return KernelPtr(CreateZelMathMarshExternFunction(stream));
}

// phi^(k) of both kernels agree bit for bit at distances across the support and beyond.
void ExpectSameValues(ZelMathMarshExternFunction& a, ZelMathMarshExternFunction& b, double scale,
                      int maxOrder) {
  const double fractions[] = {0.0, 0.1, 0.37, 0.5, 0.93, 1.0, 1.2, 2.7};
  for (double f : fractions) {
    for (int k = 0; k <= maxOrder; ++k) {
      const double rho = f * scale;
      EXPECT_EQ(a.Evaluate(rho, k), b.Evaluate(rho, k)) << "rho " << rho << " k " << k;
    }
  }
}

// ---- Wu and Wendland kernels ---------------------------------------------------------------

struct WuRecordCase {
  const char* Name;
  WuSetup Setup;
  int Version;
  bool Flag;
  short Level;  // expected record level
};

std::ostream& operator<<(std::ostream& out, const WuRecordCase& c) {
  return out << c.Name;
}

const WuRecordCase kWuRecordCases[] = {
    {"WuAt1686", {0, 3, 2, 2.0, 0.0, 1}, 1686, false, 1},
    {"WuWidenedAt1686", {0, 3, 2, 1.0, 0.5, 1}, 1686, false, 1},
    {"WuWidenedAt1685WithFlag", {0, 3, 2, 1.0, 0.5, 1}, 1685, true, 1},
    {"WuWidenedAt1685", {0, 3, 2, 1.0, 0.5, 1}, 1685, false, 0},
    {"WuLegacyCodeLevelAt999", {0, 3, 0, 1.7, 0.0, 0}, 999, false, 0},
    {"WuWidenedAt999WithFlag", {0, 2, 0, 1.5, 1.0, 0}, 999, true, 1},
    {"Wu31WidenedAt1712", {0, 3, 1, 0.6, 0.2, 1}, 1712, false, 1},
    {"WendlandAt1685", {1, 3, 1, 1.0, 0.0, 1}, 1685, false, 0},
    // Widening a Wendland kernel is refused (zeta < 0): c is kept, R and M are not changed.
    {"WendlandRefusedWideningAt1712", {1, 3, 2, 0.8, 0.3, 0}, 1712, false, 1},
};

class WuRecordTest : public ZelTraceTest, public ::testing::WithParamInterface<WuRecordCase> {};

TEST_P(WuRecordTest, RecordHoldsTheFieldsInOrder) {
  const WuRecordCase& c = GetParam();
  KernelPtr kernel = MakeWu(c.Setup);
  ASSERT_TRUE(kernel);
  ZelMathMarshExternWuFunction* wu = AsWu(kernel);
  ZelMathMemoryStream stream(Record(*kernel, c.Version, c.Flag));
  std::unique_ptr<char[]> tag(stream.ReadString(""));
  ASSERT_TRUE(tag);
  EXPECT_STREQ(tag.get(), "ZelMathMarshExternWuFunction");
  EXPECT_EQ(stream.ReadShort(""), c.Level);
  EXPECT_EQ(stream.ReadDouble(""), wu->GetRadius());
  EXPECT_EQ(stream.ReadShort(""), c.Setup.First);
  EXPECT_EQ(stream.ReadShort(""), c.Setup.K);
  EXPECT_EQ(stream.ReadShort(""), c.Setup.Kind);
  EXPECT_EQ(stream.ReadShort(""), c.Setup.CodeLevel);
  if (c.Level == 1) {
    EXPECT_EQ(stream.ReadDouble(""), c.Setup.Radius);
    EXPECT_EQ(stream.ReadDouble(""), c.Setup.C);
  }
  EXPECT_FALSE(stream.IsFailed());
  EXPECT_EQ(stream.GetRemainingBytes(), 0);
}

TEST_P(WuRecordTest, ReadsBackAsWrittenForItsLevel) {
  const WuRecordCase& c = GetParam();
  KernelPtr kernel = MakeWu(c.Setup);
  ASSERT_TRUE(kernel);
  ZelMathMarshExternWuFunction* wu = AsWu(kernel);
  KernelPtr back = ReadWhole(Record(*kernel, c.Version, c.Flag));
  ASSERT_TRUE(back);
  ZelMathMarshExternWuFunction* read = AsWu(back);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GetRefCount(), 1);  // 0 when built, plus the holder's reference
  EXPECT_EQ(read->GetKind(), c.Setup.Kind);
  EXPECT_EQ(read->GetFirstParameter(), c.Setup.First);
  EXPECT_EQ(read->GetSmoothness(), c.Setup.K);
  EXPECT_EQ(read->GetCodeLevel(), c.Setup.CodeLevel);
  EXPECT_EQ(read->GetRadius(), wu->GetRadius());
  if (c.Level == 1) {
    // The widening is rebuilt from R0 and c: the same state and the same values.
    EXPECT_EQ(read->GetBaseRadius(), wu->GetBaseRadius());
    EXPECT_EQ(read->GetMultiQuadC(), wu->GetMultiQuadC());
    EXPECT_EQ(read->GetAmplitude(), wu->GetAmplitude());
    ExpectSameValues(*back, *kernel, wu->GetRadius(), 4);
    return;
  }
  // Level 0 keeps the radius in use only: the kernel comes back unwidened, equal to a fresh
  // kernel of that radius, and its values differ from the widened ones by the amplitude.
  EXPECT_EQ(read->GetBaseRadius(), wu->GetRadius());
  EXPECT_EQ(read->GetMultiQuadC(), 0.0);
  EXPECT_EQ(read->GetAmplitude(), 1.0);
  KernelPtr fresh =
      MakeWu({c.Setup.Kind, c.Setup.First, c.Setup.K, wu->GetRadius(), 0.0, c.Setup.CodeLevel});
  ExpectSameValues(*back, *fresh, wu->GetRadius(), 4);
  for (double rho : {0.0, 0.3 * wu->GetRadius(), 0.8 * wu->GetRadius()})
    EXPECT_ZEL_NEAR(back->Evaluate(rho, 0) * wu->GetAmplitude(), kernel->Evaluate(rho, 0), 1e-13);
}

INSTANTIATE_TEST_SUITE_P(Records, WuRecordTest, ::testing::ValuesIn(kWuRecordCases),
                         [](const ::testing::TestParamInfo<WuRecordCase>& info) {
                           return std::string(info.param.Name);
                         });

// A Wu kernel widened by c = 0.5 from R0 = 1: R = sqrt(1.25) and M = 1.25^(-3/2).
TEST(WuRecordWidening, SurvivesLevelOneAndFallsBackToTheWidenedRadiusAtLevelZero) {
  ZelTraceCapture quiet;
  KernelPtr kernel = MakeWu({0, 3, 2, 1.0, 0.5, 1});
  ASSERT_TRUE(kernel);
  const double widened = std::sqrt(1.25);
  const double amplitude = std::pow(1.25, -1.5);
  ASSERT_ZEL_NEAR(kernel->GetRadius(), widened, 1e-15);
  ASSERT_ZEL_NEAR(AsWu(kernel)->GetAmplitude(), amplitude, 1e-15);

  KernelPtr at1686 = ReadWhole(Record(*kernel, 1686, false));
  ASSERT_NE(AsWu(at1686), nullptr);
  EXPECT_EQ(AsWu(at1686)->GetBaseRadius(), 1.0);
  EXPECT_EQ(AsWu(at1686)->GetMultiQuadC(), 0.5);
  EXPECT_ZEL_NEAR(at1686->GetRadius(), widened, 1e-15);
  EXPECT_ZEL_NEAR(AsWu(at1686)->GetAmplitude(), amplitude, 1e-15);

  KernelPtr at1685 = ReadWhole(Record(*kernel, 1685, false));
  ASSERT_NE(AsWu(at1685), nullptr);
  EXPECT_ZEL_NEAR(AsWu(at1685)->GetBaseRadius(), widened, 1e-15);
  EXPECT_EQ(AsWu(at1685)->GetMultiQuadC(), 0.0);
  EXPECT_ZEL_NEAR(at1685->GetRadius(), widened, 1e-15);
  EXPECT_EQ(AsWu(at1685)->GetAmplitude(), 1.0);
  // phi(0) of Wu (3, 2) is 8 times the amplitude.
  EXPECT_ZEL_NEAR(at1686->Evaluate(0.0, 0), 8.0 * amplitude, 1e-14);
  EXPECT_EQ(at1685->Evaluate(0.0, 0), 8.0);
}

// ---- asymptotic kernel ---------------------------------------------------------------------

class AsymptoticRecordTest : public ZelTraceTest, public ::testing::WithParamInterface<double> {};

TEST_P(AsymptoticRecordTest, HoldsTheCoreParameterAndReadsBackTheSameKernel) {
  const double a = GetParam();
  KernelPtr kernel(CreateZelMathMarshAsymptoticFunction(a));
  ASSERT_TRUE(kernel);
  const Image image = Record(*kernel, 1712, false);
  {
    ZelMathMemoryStream stream(image);
    std::unique_ptr<char[]> tag(stream.ReadString(""));
    ASSERT_TRUE(tag);
    EXPECT_STREQ(tag.get(), "ZelMathMarshExternAsymptoticFunction");
    EXPECT_EQ(stream.ReadShort(""), 0);
    EXPECT_EQ(stream.ReadDouble(""), std::sqrt(AsAsymptotic(kernel)->GetA2()));
    EXPECT_EQ(stream.GetRemainingBytes(), 0);
  }
  _Trace.Take();
  KernelPtr back = ReadWhole(image);
  ZelMathMarshExternAsymptoticFunction* read = AsAsymptotic(back);
  ASSERT_NE(read, nullptr);
  const ZelMathMarshExternAsymptoticFunction* original = AsAsymptotic(kernel);
  EXPECT_EQ(read->GetA2(), original->GetA2());
  EXPECT_EQ(read->GetAlpha(), original->GetAlpha());
  EXPECT_EQ(read->GetBeta(), original->GetBeta());
  EXPECT_EQ(read->GetGamma(), original->GetGamma());
  EXPECT_EQ(read->GetCfA(), original->GetCfA());
  ExpectSameValues(*back, *kernel, 1.0, 2);
  // Reading initialises as creation does, coefficients on the trace output included.
  if (original->GetA2() > 0.0) {
    EXPECT_TRUE(_Trace.Contains(" _Gamma = "));
  }
}

// 1.41 is above the creation threshold but not above sqrt(2): the kernel stays uninitialised
// and reads back uninitialised.
INSTANTIATE_TEST_SUITE_P(Records, AsymptoticRecordTest, ::testing::Values(2.0, 3.5, 1.5, 1.41));

// ---- piecewise-polynomial element ----------------------------------------------------------

TEST(ElementRecord, RecordHoldsTheFieldsInOrder) {
  KernelPtr element = MakeElement(2, 9, true);
  ASSERT_TRUE(element);
  ZelMathMemoryStream stream(Record(*element, 1712, false));
  std::unique_ptr<char[]> tag(stream.ReadString(""));
  ASSERT_TRUE(tag);
  EXPECT_STREQ(tag.get(), "ZelMathMarshExternSolElemPWP");
  EXPECT_EQ(stream.ReadShort(""), 0);
  EXPECT_EQ(stream.ReadLong(""), 9);
  EXPECT_EQ(stream.ReadLong(""), 3);
  EXPECT_EQ(stream.ReadShort(""), 2);
  EXPECT_EQ(stream.ReadShort(""), 2);
  const struct {
    const double* Values;
    int Count;
  } arrays[] = {{GetKnotsZelMathMarshExternSolElemPWP(element.Get()), 4},
                {GetCoefPolZelMathMarshExternSolElemPWP(element.Get()), 9},
                {GetShiftPolZelMathMarshExternSolElemPWP(element.Get()), 3}};
  for (const auto& array : arrays) {
    int count = 0;
    std::unique_ptr<double[]> values(stream.ReadDoubleArray(count, ""));
    ASSERT_EQ(count, array.Count);
    for (int i = 0; i < count; ++i) EXPECT_EQ(values[i], array.Values[i]);
  }
  EXPECT_FALSE(stream.IsFailed());
  EXPECT_EQ(stream.GetRemainingBytes(), 0);
}

struct ElementRecordCase {
  int Order;
  int EnergyType;
  bool Cache;
  int EnergyTypeRead;
};

void PrintTo(const ElementRecordCase& c, std::ostream* os) {
  *os << "order=" << c.Order << " energy=" << c.EnergyType << " cache=" << c.Cache
      << " read=" << c.EnergyTypeRead;
}

class ElementRecordTest : public ZelTraceTest,
                          public ::testing::WithParamInterface<ElementRecordCase> {};

TEST_P(ElementRecordTest, ReadsBackAnElementThatEvaluatesIdentically) {
  const ElementRecordCase& c = GetParam();
  KernelPtr element = MakeElement(c.Order, c.EnergyType, c.Cache);
  ASSERT_TRUE(element);
  KernelPtr back = ReadWhole(Record(*element, 1685, false));
  ZelMathMarshExternSolElemPWP* read = AsElement(back);
  ASSERT_NE(read, nullptr);
  const ZelMathMarshExternSolElemPWP* original = AsElement(element);
  EXPECT_EQ(read->GetRefCount(), 1);  // 0 when built, plus the holder's reference
  EXPECT_EQ(read->GetNbIntervals(), 3);
  EXPECT_EQ(read->GetDegree(), 2);
  EXPECT_EQ(read->GetStoredOrder(), c.Order);
  EXPECT_EQ(read->GetOrder(), original->GetOrder());
  EXPECT_EQ(read->GetEnergyType(), c.EnergyTypeRead);
  // The cache flag is not stored; the cursor starts at interval 0 of p.
  EXPECT_TRUE(read->HasCache());
  int lo = -1, hi = -1;
  read->GetCursor(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 3);
  EXPECT_EQ(std::memcmp(read->GetKnots(), original->GetKnots(), 4 * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(read->GetCoefficients(), original->GetCoefficients(), 9 * sizeof(double)),
            0);
  EXPECT_EQ(std::memcmp(read->GetShifts(), original->GetShifts(), 3 * sizeof(double)), 0);
  ExpectSameValues(*back, *element, 3.0, 2);
}

// Type 13 is read back as 14 (CastToEnergyType); order 0 is kept as stored (GetOrder() is 1).
INSTANTIATE_TEST_SUITE_P(Records, ElementRecordTest,
                         ::testing::Values(ElementRecordCase{2, 9, true, 9},
                                           ElementRecordCase{0, 13, false, 14},
                                           ElementRecordCase{5, 16, true, 16}));

TEST(ElementRecord, ElementWithoutItsArraysWritesNothingAndReports666) {
  ZelTraceCapture trace;
  KernelPtr empty(new ZelMathMarshExternSolElemPWP());
  ZelMathMemoryStream stream(1712, false);
  EXPECT_EQ(empty->Stream(stream), 666);
  EXPECT_EQ(stream.GetSize(), 0);
  EXPECT_EQ(trace.Text().rfind(PtrNullReport(666, kElementFile), 0), 0u) << trace.Text();
}

// ---- several records and files -------------------------------------------------------------

TEST(KernelRecords, SeveralRecordsReadBackInOrderThroughAFile) {
  ZelTraceCapture quiet;
  KernelPtr wu = MakeWu({0, 3, 2, 1.0, 0.5, 1});
  KernelPtr element = MakeElement(2, 9, true);
  KernelPtr asymptotic(CreateZelMathMarshAsymptoticFunction(2.0));
  ASSERT_TRUE(wu && element && asymptotic);
  const std::string path = ::testing::TempDir() + "zel_kernel_records.bin";
  {
    ZelMathFileStream file(path.c_str(), ZelMathFileStream::Write, 1712, false);
    for (const KernelPtr* kernel : {&wu, &element, &asymptotic})
      ASSERT_EQ((*kernel)->Stream(file), 0);
    ASSERT_TRUE(file.Close());
  }
  ZelMathFileStream file(path.c_str(), ZelMathFileStream::Read);
  ASSERT_FALSE(file.IsFailed());
  KernelPtr wuBack(CreateZelMathMarshExternFunction(file));
  KernelPtr elementBack(CreateZelMathMarshExternFunction(file));
  KernelPtr asymptoticBack(CreateZelMathMarshExternFunction(file));
  EXPECT_FALSE(file.IsFailed());
  EXPECT_EQ(file.GetRemainingBytes(), 0);
  ASSERT_TRUE(AsWu(wuBack) && AsElement(elementBack) && AsAsymptotic(asymptoticBack));
  ExpectSameValues(*wuBack, *wu, wu->GetRadius(), 4);
  ExpectSameValues(*elementBack, *element, 3.0, 2);
  ExpectSameValues(*asymptoticBack, *asymptotic, 1.0, 2);
  std::remove(path.c_str());
}

// ---- refused records -----------------------------------------------------------------------

// Writes a tag of `length` bytes whose text is `text` padded with NUL bytes.
void WriteRawTag(ZelMathStream& s, const char* text, int length) {
  s.WriteLong(length, "");
  const std::size_t n = std::strlen(text);
  for (int i = 0; i < length; ++i)
    s.WriteUChar(static_cast<std::size_t>(i) < n ? static_cast<unsigned char>(text[i]) : 0, "");
}

void WriteWu(ZelMathStream& s, short level, double radius, short kind, double baseRadius,
             double c) {
  s.WriteString("ZelMathMarshExternWuFunction", "");
  s.WriteShort(level, "");
  s.WriteDouble(radius, "");
  s.WriteShort(3, "");
  s.WriteShort(2, "");
  s.WriteShort(kind, "");
  s.WriteShort(1, "");
  s.WriteDouble(baseRadius, "");
  s.WriteDouble(c, "");
}

void WriteAsymptotic(ZelMathStream& s, short level, double a) {
  s.WriteString("ZelMathMarshExternAsymptoticFunction", "");
  s.WriteShort(level, "");
  s.WriteDouble(a, "");
}

// An element header with the given counts, followed by `values` doubles written as plain
// values (enough for the arrays of a small element, or not).
void WriteElement(ZelMathStream& s, short level, int p, short degree, int values) {
  s.WriteString("ZelMathMarshExternSolElemPWP", "");
  s.WriteShort(level, "");
  s.WriteLong(9, "");
  s.WriteLong(p, "");
  s.WriteShort(2, "");
  s.WriteShort(degree, "");
  for (int i = 0; i < values; ++i) s.WriteDouble(0.5 * i, "");
}

struct RefusedCase {
  const char* Name;
  std::function<void(ZelMathStream&)> Write;
  std::string Report;  // the trace output starts with it; "" when nothing is written
};

std::ostream& operator<<(std::ostream& out, const RefusedCase& c) {
  return out << c.Name;
}

const std::string kNotImplemented = ErrorReport("Not yet Implemented!!", 33, kFunctionFile);
const std::string kWrongLevel = ErrorReport("Wrong Unstream Level", 666, kFunctionFile);
const std::string kUnreadableRecord = PtrNullReport(1, kFunctionFile);
const std::string kUnreadableAsymptotic = PtrNullReport(1, kAsymptoticFile);
const std::string kUnreadableElement = PtrNullReport(1, kElementFile);

std::vector<RefusedCase> RefusedCases() {
  return {
      {"NullTag", [](ZelMathStream& s) { s.WriteString(nullptr, ""); }, ""},
      {"EmptyStream", [](ZelMathStream&) {}, kUnreadableRecord},
      {"UnknownTag", [](ZelMathStream& s) { s.WriteString("ZelMathMarshExternFoo", ""); },
       kNotImplemented},
      {"FunctionRecord",
       [](ZelMathStream& s) {
         s.WriteString("ZelMathMarshFunctionImp", "");
         s.WriteShort(1, "");
       },
       kNotImplemented},
      {"TagWithTrailingNul",
       [](ZelMathStream& s) {
         WriteRawTag(s, "ZelMathMarshExternWuFunction", 30);
         WriteWu(s, 1, 1.0, 0, 1.0, 0.0);
       },
       kNotImplemented},
      {"WuLevel2", [](ZelMathStream& s) { WriteWu(s, 2, 1.0, 0, 1.0, 0.0); }, kWrongLevel},
      {"WuNegativeLevel", [](ZelMathStream& s) { WriteWu(s, -1, 1.0, 0, 1.0, 0.0); }, kWrongLevel},
      {"WuNaNRadius", [](ZelMathStream& s) { WriteWu(s, 0, kNaN, 0, 0.0, 0.0); },
       kUnreadableRecord},
      {"WuNegativeRadius", [](ZelMathStream& s) { WriteWu(s, 0, -2.0, 0, 0.0, 0.0); },
       kUnreadableRecord},
      {"WuInfiniteBaseRadius", [](ZelMathStream& s) { WriteWu(s, 1, 1.0, 0, kInf, 0.0); },
       kUnreadableRecord},
      {"WuNaNWidening", [](ZelMathStream& s) { WriteWu(s, 1, 1.0, 0, 1.0, kNaN); },
       kUnreadableRecord},
      {"WuWideningOverflows", [](ZelMathStream& s) { WriteWu(s, 1, 1.0, 0, 1.0, 1e300); },
       kUnreadableRecord},
      {"WuUnknownKind", [](ZelMathStream& s) { WriteWu(s, 1, 1.0, 2, 1.0, 0.0); },
       kUnreadableRecord},
      {"AsymptoticInfinite", [](ZelMathStream& s) { WriteAsymptotic(s, 0, kInf); },
       kUnreadableAsymptotic},
      {"AsymptoticNaN", [](ZelMathStream& s) { WriteAsymptotic(s, 0, kNaN); },
       kUnreadableAsymptotic},
      {"AsymptoticCoefficientsOverflow", [](ZelMathStream& s) { WriteAsymptotic(s, 0, 1e200); },
       kUnreadableAsymptotic},
      {"ElementWithoutInterval", [](ZelMathStream& s) { WriteElement(s, 0, 0, 2, 8); },
       kUnreadableElement},
      {"ElementNegativeIntervals", [](ZelMathStream& s) { WriteElement(s, 0, -4, 2, 8); },
       kUnreadableElement},
      {"ElementNegativeDegree", [](ZelMathStream& s) { WriteElement(s, 0, 1, -1, 8); },
       kUnreadableElement},
      {"ElementIntervalsBeyondTheStream",
       [](ZelMathStream& s) { WriteElement(s, 0, 1 << 28, 0, 8); }, kUnreadableElement},
      {"ElementCoefficientCountOverflows",
       [](ZelMathStream& s) { WriteElement(s, 0, 1 << 30, 32767, 8); }, kUnreadableElement},
      {"ElementMostIntervals", [](ZelMathStream& s) { WriteElement(s, 0, 0x7FFFFFFF, 0, 8); },
       kUnreadableElement},
      // p = 2, g = 1: knots are stored with count 2 instead of 3, the bytes would suffice.
      {"ElementKnotCountMismatch",
       [](ZelMathStream& s) {
         WriteElement(s, 0, 2, 1, 0);
         const double values[] = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
         s.WriteDouble(values, 2, "");
         s.WriteDouble(values, 4, "");
         s.WriteDouble(values, 2, "");
         s.WriteDouble(values, 8, "");
       },
       kUnreadableElement},
  };
}

class RefusedRecordTest : public ZelTraceTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRecordTest, GivesNullWithItsReport) {
  const RefusedCase& c = GetParam();
  KernelPtr kernel = ReadFrom(c.Write);
  EXPECT_FALSE(kernel);
  if (c.Report.empty()) {
    EXPECT_EQ(_Trace.Text(), "");
  } else {
    EXPECT_EQ(_Trace.Text().rfind(c.Report, 0), 0u) << _Trace.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Records, RefusedRecordTest, ::testing::ValuesIn(RefusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           return std::string(info.param.Name);
                         });

class KernelRecordLevelTest : public ZelTraceTest {};

// Records that read as an object left in its uninitialised or empty state, with a report.
TEST_F(KernelRecordLevelTest, UnknownLevelsOfTheAsymptoticKernelAndTheElementGiveEmptyObjects) {
  KernelPtr asymptotic = ReadFrom([](ZelMathStream& s) { WriteAsymptotic(s, 1, 2.0); });
  ASSERT_NE(AsAsymptotic(asymptotic), nullptr);
  EXPECT_EQ(AsAsymptotic(asymptotic)->GetA2(), 0.0);
  EXPECT_EQ(AsAsymptotic(asymptotic)->GetCfA(), 0.0);
  EXPECT_EQ(_Trace.Take().rfind(WarningReport(kAsymptoticFile), 0), 0u);

  KernelPtr element = ReadFrom([](ZelMathStream& s) { WriteElement(s, 1, 1, 0, 8); });
  ASSERT_NE(AsElement(element), nullptr);
  EXPECT_EQ(AsElement(element)->GetNbIntervals(), 0);
  EXPECT_EQ(AsElement(element)->GetKnots(), nullptr);
  EXPECT_EQ(_Trace.Take().rfind(WarningReport(kElementFile), 0), 0u);
}

// Reading has no a > 1.4 test: a = 1.2 gives the uninitialised kernel after its report.
TEST_F(KernelRecordLevelTest, SmallAsymptoticParameterReadsAsAnUninitialisedKernel) {
  KernelPtr kernel = ReadFrom([](ZelMathStream& s) { WriteAsymptotic(s, 0, 1.2); });
  ASSERT_NE(AsAsymptotic(kernel), nullptr);
  EXPECT_EQ(AsAsymptotic(kernel)->GetA2(), 0.0);
  EXPECT_EQ(_Trace.Text().rfind(ErrorReport("not yet Implemented", 33, kAsymptoticFile), 0), 0u);
}

// ---- truncation ----------------------------------------------------------------------------

struct ValidRecord {
  const char* Name;
  std::function<Image()> Build;
};

std::ostream& operator<<(std::ostream& out, const ValidRecord& r) {
  return out << r.Name;
}

std::vector<ValidRecord> ValidRecords() {
  return {
      {"WuLevel0",
       [] {
         return Record(*MakeWu({0, 3, 2, 2.0, 0.0, 1}), 1685, false);
       }},
      {"WuLevel1",
       [] {
         return Record(*MakeWu({0, 3, 2, 1.0, 0.5, 1}), 1686, false);
       }},
      {"Wendland",
       [] {
         return Record(*MakeWu({1, 3, 2, 0.8, 0.0, 0}), 999, true);
       }},
      {"Asymptotic",
       [] { return Record(*KernelPtr(CreateZelMathMarshAsymptoticFunction(2.0)), 1712, false); }},
      {"Element", [] { return Record(*MakeElement(2, 9, true), 1712, false); }},
  };
}

class TruncatedRecordTest : public ZelTraceTest,
                            public ::testing::WithParamInterface<ValidRecord> {};

// Every cut of a valid record, from no data at all to one byte short, is refused with a
// report; the whole record reads.
TEST_P(TruncatedRecordTest, EveryCutIsRefusedWithAReport) {
  const Image image = GetParam().Build();
  const std::size_t header = ZelMathStream::kHeaderSize;
  ASSERT_GT(image.size(), header);
  for (std::size_t cut = header; cut < image.size(); ++cut) {
    _Trace.Take();
    ZelMathMemoryStream stream(image.data(), cut);
    ASSERT_FALSE(stream.IsFailed());
    KernelPtr kernel(CreateZelMathMarshExternFunction(stream));
    EXPECT_FALSE(kernel) << "cut at data byte " << cut - header;
    EXPECT_TRUE(_Trace.Contains("( 1 ) Ptr null found in "))
        << "cut at data byte " << cut - header << ": " << _Trace.Text();
  }
  EXPECT_TRUE(ReadWhole(image));
}

INSTANTIATE_TEST_SUITE_P(Records, TruncatedRecordTest, ::testing::ValuesIn(ValidRecords()),
                         [](const ::testing::TestParamInfo<ValidRecord>& info) {
                           return std::string(info.param.Name);
                         });

// ---- seed corpus of the fuzz target --------------------------------------------------------

Image Concatenate(const std::vector<Image>& images) {
  Image all(images.front().begin(), images.front().begin() + ZelMathStream::kHeaderSize);
  for (const Image& image : images)
    all.insert(all.end(), image.begin() + ZelMathStream::kHeaderSize, image.end());
  return all;
}

// File name and bytes of each seed: the valid records above, three of them in a row, and two
// records that read as objects left empty or unchanged.
std::vector<std::pair<std::string, Image>> SeedCorpus() {
  const char* const names[] = {"wu_level0", "wu_level1_widened", "wendland_flag", "asymptotic",
                               "element"};
  std::vector<std::pair<std::string, Image>> seeds;
  const std::vector<ValidRecord> records = ValidRecords();
  for (std::size_t i = 0; i < records.size(); ++i) seeds.emplace_back(names[i], records[i].Build());
  seeds.emplace_back("sequence", Concatenate({seeds[1].second, seeds[4].second, seeds[3].second}));
  ZelMathMemoryStream badLevel(1712, false);
  WriteElement(badLevel, 1, 1, 0, 0);
  seeds.emplace_back("element_unknown_level", badLevel.GetBytes());
  ZelMathMemoryStream refusedWidening(1686, false);
  MakeWu({1, 3, 2, 0.8, 0.3, 0})->Stream(refusedWidening);
  seeds.emplace_back("wendland_refused_widening", refusedWidening.GetBytes());
  return seeds;
}

std::string CorpusDirectory() {
  std::string dir = ZelTestDataPath("");
  // tests/data/ -> tests/fuzz/corpus/fuzz_kernel_records
  dir.erase(dir.size() - std::string("data/").size());
  return dir + "fuzz/corpus/fuzz_kernel_records/";
}

TEST(KernelRecordSeedCorpus, MatchesWhatTheWritersProduce) {
  ZelTraceCapture quiet;
  const bool rewrite = std::getenv("ZEL_WRITE_SEED_CORPUS") != nullptr;
  for (const auto& seed : SeedCorpus()) {
    const std::string path = CorpusDirectory() + seed.first;
    if (rewrite) {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.second.data()),
                static_cast<std::streamsize>(seed.second.size()));
      ASSERT_TRUE(out.good()) << path;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing seed " << path;
    const Image stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, seed.second) << "the record layout changed: " << seed.first;
  }
}

}  // namespace
