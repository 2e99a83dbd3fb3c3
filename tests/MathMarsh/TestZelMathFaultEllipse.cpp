// The fault ellipse: fields and counting, the quadratic distance against an independent rotation,
// flat zones, and its stream record read from trusted and hostile streams.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ZelMathFaultEllipse.h"
#include "ZelMathStream.h"
#include "ZelTestSupport.h"

namespace {

const double kPi = 3.14159265358979323846;

ZelMathFaultEllipse MakeSample() {
  return ZelMathFaultEllipse(ZelMathPoint(1.5, -2.0, 0.25), 0.3, -1.1, 2.4,
                             ZelMathVector(0.5, 2.0, 1.0), ZelMathVector(-3.0, 0.5, 4.0),
                             ZelMathVector(7.0, 6.0, -0.5));
}

void ExpectSameFields(const ZelMathFaultEllipse& a, const ZelMathFaultEllipse& b) {
  EXPECT_EQ(a.GetCenter(), b.GetCenter());
  EXPECT_EQ(a.GetAngleX(), b.GetAngleX());
  EXPECT_EQ(a.GetAngleY(), b.GetAngleY());
  EXPECT_EQ(a.GetAngleZ(), b.GetAngleZ());
  EXPECT_EQ(a.GetWidth(), b.GetWidth());
  EXPECT_EQ(a.GetHeight(), b.GetHeight());
  EXPECT_EQ(a.GetDepth(), b.GetDepth());
}

void ExpectAllZero(const ZelMathFaultEllipse& e) {
  EXPECT_EQ(e.GetRefCount(), 0);
  EXPECT_EQ(e.GetCenter(), ZelMathPoint());
  EXPECT_EQ(e.GetAngleX(), 0.0);
  EXPECT_EQ(e.GetAngleY(), 0.0);
  EXPECT_EQ(e.GetAngleZ(), 0.0);
  EXPECT_EQ(e.GetWidth(), ZelMathVector());
  EXPECT_EQ(e.GetHeight(), ZelMathVector());
  EXPECT_EQ(e.GetDepth(), ZelMathVector());
}

// ---- fields, copies, counting -----------------------------------------------------------------

TEST(FaultEllipse, KeepsItsFieldsAndStartsUncounted) {
  const ZelMathFaultEllipse e = MakeSample();
  EXPECT_EQ(e.GetRefCount(), 0);
  EXPECT_EQ(e.GetCenter(), ZelMathPoint(1.5, -2.0, 0.25));
  EXPECT_EQ(e.GetAngleX(), 0.3);
  EXPECT_EQ(e.GetAngleY(), -1.1);
  EXPECT_EQ(e.GetAngleZ(), 2.4);
  EXPECT_EQ(e.GetWidth(), ZelMathVector(0.5, 2.0, 1.0));
  EXPECT_EQ(e.GetHeight(), ZelMathVector(-3.0, 0.5, 4.0));
  EXPECT_EQ(e.GetDepth(), ZelMathVector(7.0, 6.0, -0.5));
  bool flag = false;
  EXPECT_TRUE(e.IsStreamable(0, flag));
}

TEST(FaultEllipse, CopiesTakeEveryFieldWithTheCount) {
  ZelMathFaultEllipse source = MakeSample();
  source.AddRef();
  source.AddRef();

  const ZelMathFaultEllipse copied(source);
  ExpectSameFields(copied, source);
  EXPECT_EQ(copied.GetRefCount(), 2);

  ZelMathFaultEllipse assigned(ZelMathPoint(), 0, 0, 0, {}, {}, {});
  assigned = source;
  ExpectSameFields(assigned, source);
  EXPECT_EQ(assigned.GetRefCount(), 2);

  ZelMathFaultEllipse moved(ZelMathPoint(), 0, 0, 0, {}, {}, {});
  moved = std::move(source);
  ExpectSameFields(moved, copied);
  EXPECT_EQ(moved.GetRefCount(), 2);
}

// The leak checker of the sanitizer build tells whether Release really destroyed the object.
TEST(FaultEllipse, ReleaseDestroysAtZero) {
  ZelMathFaultEllipse* fresh = new ZelMathFaultEllipse(MakeSample());
  EXPECT_EQ(fresh->Release(), -1);  // never counted: the first Release destroys it

  ZelMathFaultEllipse* held = new ZelMathFaultEllipse(MakeSample());
  EXPECT_EQ(held->AddRef(), 1);
  EXPECT_EQ(held->AddRef(), 2);
  EXPECT_EQ(held->Release(), 1);  // still alive
  EXPECT_EQ(held->GetRefCount(), 1);
  EXPECT_EQ(held->GetCenter(), ZelMathPoint(1.5, -2.0, 0.25));
  EXPECT_EQ(held->Release(), 0);
}

// ---- quadratic distance -------------------------------------------------------------------------

struct CheckCase {
  const char* name;
  double angleZ;
  ZelMathVector width, height, depth;
  ZelMathPoint point;
  double expected;
};

class FaultEllipseCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FaultEllipseCheck, GivesTheNormalisedDistance) {
  const CheckCase& c = GetParam();
  const ZelMathFaultEllipse e(ZelMathPoint(), 0.0, 0.0, c.angleZ, c.width, c.height, c.depth);
  EXPECT_ZEL_NEAR(e.CheckInEllipse(c.point), c.expected, 1e-14) << c.name;
}

// Width (0, 2, 0), height (0, 0, 4), depth (0, 6, 0): half-lengths 1, 2, 3 along the turned y, z
// and x axes.
const ZelMathVector kW(0, 2, 0), kH(0, 0, 4), kD(0, 6, 0);

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultEllipseCheck,
    ::testing::Values(
        CheckCase{"depth along x", 0, kW, kH, kD, {3, 0, 0}, 1.0},
        CheckCase{"width along y", 0, kW, kH, kD, {0, 1, 0}, 1.0},
        CheckCase{"height along z", 0, kW, kH, kD, {0, 0, 2}, 1.0},
        CheckCase{"centre", 0, kW, kH, kD, {0, 0, 0}, 0.0},
        CheckCase{"outside", 0, kW, kH, kD, {3, 1, 2}, 3.0},
        // The x component of a diameter does not count: depth (6, 0, 0) has length 0.
        CheckCase{"x component ignored", 0, kW, kH, {6, 0, 0}, {5, 1, 0}, 1.0},
        // Angle Z turns about x: the offset (0, 1, 0) becomes (0, 0, 1), measured by height.
        CheckCase{"turn about x", kPi / 2, kW, kH, kD, {0, 1, 0}, 0.25},
        CheckCase{"turn about x back", kPi / 2, kW, kH, kD, {0, 0, -1}, 1.0},
        // One flat axis: its term is dropped, the zone is tested in its own plane.
        CheckCase{"flat width", 0, {0, 0, 0}, kH, kD, {3, 100, 2}, 2.0},
        CheckCase{"flat height", 0, kW, {0, 0, 0}, kD, {3, 1, 100}, 2.0},
        CheckCase{"flat depth", 0, kW, kH, {0, 0, 0}, {100, 1, 2}, 2.0},
        // Two flat axes: tested along the remaining one.
        CheckCase{"only depth", 0, {}, {}, kD, {1.5, 7, -9}, 0.25},
        CheckCase{"only width", 0, kW, {}, {}, {-8, 0.5, 3}, 0.25},
        CheckCase{"only height", 0, {}, kH, {}, {4, -4, 1}, 0.25},
        // No extent at all: the centre is in, everything else far out (finite).
        CheckCase{"point zone centre", 0, {}, {}, {}, {0, 0, 0}, 0.0},
        CheckCase{"point zone elsewhere", 0, {}, {}, {}, {0, 1e-9, 0}, DBL_MAX}),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// Oracle: the three turns as rotation matrices (the turn about y goes from z towards x, which is
// the rotation by -angle Y in the right-hand sense).
double ReferenceDistance(const ZelMathFaultEllipse& e, const ZelMathPoint& p) {
  const Eigen::Matrix3d turn = (Eigen::AngleAxisd(e.GetAngleX(), Eigen::Vector3d::UnitZ()) *
                                Eigen::AngleAxisd(-e.GetAngleY(), Eigen::Vector3d::UnitY()) *
                                Eigen::AngleAxisd(e.GetAngleZ(), Eigen::Vector3d::UnitX()))
                                   .toRotationMatrix();
  const ZelMathVector d = p - e.GetCenter();
  const Eigen::Vector3d q = turn * Eigen::Vector3d(d.GetX(), d.GetY(), d.GetZ());
  const auto half2 = [](const ZelMathVector& v) {
    return (v.GetY() * v.GetY() + v.GetZ() * v.GetZ()) / 4.0;
  };
  return q.x() * q.x() / half2(e.GetDepth()) + q.y() * q.y() / half2(e.GetWidth()) +
         q.z() * q.z() / half2(e.GetHeight());
}

TEST(FaultEllipse, TurnedZoneMatchesRotationMatrices) {
  ZelTestRng rng;
  for (int trial = 0; trial < 200; ++trial) {
    const ZelMathFaultEllipse e(
        ZelMathPoint(rng.Uniform(-5, 5), rng.Uniform(-5, 5), rng.Uniform(-5, 5)),
        rng.Uniform(-kPi, kPi), rng.Uniform(-kPi, kPi), rng.Uniform(-kPi, kPi),
        ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(0.5, 3), rng.Uniform(0.5, 3)),
        ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-3, -0.5), rng.Uniform(0.5, 3)),
        ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(0.5, 3), rng.Uniform(-3, -0.5)));
    const ZelMathPoint p(rng.Uniform(-8, 8), rng.Uniform(-8, 8), rng.Uniform(-8, 8));
    ASSERT_ZEL_NEAR(e.CheckInEllipse(p), ReferenceDistance(e, p), 1e-12) << "trial " << trial;
  }
}

// ---- stream record ------------------------------------------------------------------------------

std::vector<unsigned char> RecordImage(const ZelMathFaultEllipse& e) {
  ZelMathMemoryStream out(1712, false);
  e.Stream(out);
  EXPECT_FALSE(out.IsFailed());
  return out.GetBytes();
}

TEST(FaultEllipseStream, RecordHoldsTheFieldsInOrder) {
  ZelMathMemoryStream s(1712, false);
  MakeSample().Stream(s);
  ASSERT_TRUE(s.Reset());
  std::unique_ptr<char[]> tag(s.ReadString());
  ASSERT_NE(tag, nullptr);
  EXPECT_STREQ(tag.get(), "ZelMathFaultEllipse");
  EXPECT_EQ(s.ReadDouble(), 0.3);
  EXPECT_EQ(s.ReadDouble(), -1.1);
  EXPECT_EQ(s.ReadDouble(), 2.4);
  EXPECT_EQ(s.ReadVector(), ZelMathVector(0.5, 2.0, 1.0));
  EXPECT_EQ(s.ReadVector(), ZelMathVector(-3.0, 0.5, 4.0));
  EXPECT_EQ(s.ReadVector(), ZelMathVector(7.0, 6.0, -0.5));
  EXPECT_EQ(s.ReadPoint(), ZelMathPoint(1.5, -2.0, 0.25));
  EXPECT_FALSE(s.IsFailed());
  EXPECT_EQ(s.GetRemainingBytes(), 0);
}

TEST(FaultEllipseStream, RoundTripThroughMemoryAndFile) {
  ZelTraceCapture trace;
  ZelMathFaultEllipse original = MakeSample();
  original.AddRef();  // the count is not part of the record

  // Two records back to back: each reader stops at the end of its own.
  ZelMathMemoryStream memory(999, true);
  original.Stream(memory);
  const ZelMathFaultEllipse other(ZelMathPoint(9, 8, 7), -0.5, 0.25, 1.0, {1, 2, 3}, {4, 5, 6},
                                  {7, 8, 9});
  other.Stream(memory);
  ASSERT_TRUE(memory.Reset());
  const ZelMathFaultEllipse first(memory);
  const ZelMathFaultEllipse second(memory);
  ExpectSameFields(first, original);
  ExpectSameFields(second, other);
  EXPECT_EQ(first.GetRefCount(), 0);
  EXPECT_EQ(memory.GetRemainingBytes(), 0);

  const std::string path = ::testing::TempDir() + "fault_ellipse_round_trip.bin";
  {
    ZelMathFileStream file(path.c_str(), ZelMathFileStream::Write, 1712, false);
    original.Stream(file);
    ASSERT_TRUE(file.Close());
  }
  ZelMathFileStream file(path.c_str(), ZelMathFileStream::Read);
  ASSERT_FALSE(file.IsFailed());
  const ZelMathFaultEllipse read(file);
  ExpectSameFields(read, original);
  EXPECT_EQ(read.GetRefCount(), 0);
  EXPECT_FALSE(file.IsFailed());
  std::remove(path.c_str());
  EXPECT_EQ(trace.Text(), "");
}

struct BadRecordCase {
  const char* name;
  bool nullTag;
  const char* tag;
  const char* message;
};

class FaultEllipseBadHeader : public ZelTraceTest,
                              public ::testing::WithParamInterface<BadRecordCase> {};

TEST_P(FaultEllipseBadHeader, LeavesEveryFieldZero) {
  const BadRecordCase& c = GetParam();
  ZelMathMemoryStream s(1712, false);
  s.WriteString(c.nullTag ? nullptr : c.tag);
  // The rest of a genuine record follows, so that reading on would fill the fields.
  s.WriteDouble(1.0);
  s.WriteDouble(2.0);
  s.WriteDouble(3.0);
  for (int i = 0; i < 3; ++i) s.WriteVector(ZelMathVector(1, 2, 3));
  s.WritePoint(ZelMathPoint(4, 5, 6));
  ASSERT_TRUE(s.Reset());
  const ZelMathFaultEllipse e(s);
  ExpectAllZero(e);
  EXPECT_EQ(_Trace.Text(), std::string(c.message) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultEllipseBadHeader,
    ::testing::Values(BadRecordCase{"null_tag", true, nullptr, "no header"},
                      BadRecordCase{"other_class", false, "ZelMathMarshFunctionImp", "bad header"},
                      BadRecordCase{"empty_tag", false, "", "bad header"},
                      BadRecordCase{"longer_tag", false, "ZelMathFaultEllipseX", "bad header"},
                      BadRecordCase{"shorter_tag", false, "ZelMathFaultEllips", "bad header"}),
    [](const ::testing::TestParamInfo<BadRecordCase>& info) { return info.param.name; });

TEST_F(ZelTraceTest, FaultEllipseTagWithTrailingBytesIsAnotherTag) {
  // A stored tag "ZelMathFaultEllipse" NUL "xy": its text reads as the type name, its length
  // does not.
  const std::string tag = std::string("ZelMathFaultEllipse") + '\0' + "xy";
  ZelMathMemoryStream s(1712, false);
  s.WriteLong(static_cast<int>(tag.size()));
  for (char ch : tag) s.WriteUChar(static_cast<unsigned char>(ch));
  for (int i = 0; i < 15; ++i) s.WriteDouble(1.0);
  ASSERT_TRUE(s.Reset());
  const ZelMathFaultEllipse e(s);
  ExpectAllZero(e);
  EXPECT_EQ(_Trace.Text(), "bad header\n");
}

// Every prefix of a record: a cut inside the tag reads no tag, a cut after it a short record.
// Nothing is half-read and nothing crashes.
TEST_F(ZelTraceTest, FaultEllipseTruncatedRecordsStayZero) {
  const std::vector<unsigned char> image = RecordImage(MakeSample());
  const std::size_t header = ZelMathStream::kHeaderSize;
  const std::size_t tagBytes = 4 + std::string("ZelMathFaultEllipse").size();
  for (std::size_t cut = header; cut < image.size(); ++cut) {
    ZelMathMemoryStream s(image.data(), cut);
    ASSERT_FALSE(s.IsFailed()) << cut;
    const ZelMathFaultEllipse e(s);
    ExpectAllZero(e);
    const std::string expected = cut - header < tagBytes ? "no header\n" : "truncated record\n";
    EXPECT_EQ(_Trace.Take(), expected) << "cut at " << cut;
    EXPECT_TRUE(s.IsFailed());
  }
  // A stream whose image has no valid header at all reads no tag either.
  ZelMathMemoryStream broken(image.data(), 3);
  const ZelMathFaultEllipse e(broken);
  ExpectAllZero(e);
  EXPECT_EQ(_Trace.Take(), "no header\n");
}

TEST_F(ZelTraceTest, FaultEllipseHostileTagLengthAllocatesNothing) {
  // A tag length far beyond the data: the stream refuses it before allocating.
  ZelMathMemoryStream s(1712, false);
  s.WriteLong(0x7FFFFFF0);
  s.WriteDouble(1.0);
  ASSERT_TRUE(s.Reset());
  const ZelMathFaultEllipse e(s);
  ExpectAllZero(e);
  EXPECT_EQ(_Trace.Text(), "no header\n");
}

TEST(FaultEllipseStreamDeathTest, WritingWithoutAFileStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ZelMathFaultEllipse e = MakeSample();
  EXPECT_DEATH(
      {
        ZelMathFileStream nowhere(nullptr, ZelMathFileStream::Write, 1712, false);
        e.Stream(nowhere);
      },
      "unexpected null pointer in MathMarsh.m.src.ZelMathFaultEllipse");
}

}  // namespace
