// The partition-of-unity geometries: construction over the points, the queries against brute
// force over the sub-spaces, the local functions, copies, the factories and the stream records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "TestZelPUMSupport.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"
#include "ZelPUMKdTreeGeometry.h"
#include "ZelPUMKdTreeGeometryBB.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelPUMSubBoundingBox.h"
#include "ZelPUMSubBox.h"
#include "ZelPUMSubSpace.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

using ZelPUMTest::UniformPoints;

// Takes over a new geometry's reference (count 1 when built) and releases it at the end of a
// scope.
using Hold = ZelRefPtr<ZelPUMMarshGeometry>;

// Points in a slanted slab, so that the oriented box is turned against the world axes.
std::vector<ZelMathPoint> SlabPoints(ZelTestRng& rng, int n) {
  const double half[3] = {4, 2, 0.5};
  const ZelMathOBB frame = ZelPUMTest::RotatedBox(0.5, 0.3, -0.4, half, ZelMathPoint(1, 2, 3));
  std::vector<ZelMathPoint> points;
  for (int i = 0; i < n; ++i)
    points.push_back(frame.UVWtoXYZ(
        ZelMathPoint(rng.Uniform(-4, 4), rng.Uniform(-2, 2), rng.Uniform(-0.5, 0.5))));
  return points;
}

const ZelMathBox kDomain(-1, 3, 0, 2, 0, 1);

ZelPUMMarshGeometry* MakeAxisAligned(ZelTestRng& rng, int n, double m, bool complement) {
  return CreateZelPUMMarshGeometry(m, 0.1, UniformPoints(rng, n, kDomain), kDomain, complement,
                                   3, DBL_MAX);
}

ZelPUMMarshGeometry* MakeOriented(ZelTestRng& rng, int n, double m, bool complement) {
  return CreateZelPUMMarshGeometry(m, 0.1, SlabPoints(rng, n), ZelMathBox(), complement, 1,
                                   DBL_MAX);
}

// The ids of every sub-space whose region contains p, in increasing order.
std::vector<int> Scan(const ZelPUMMarshGeometry& g, const ZelMathVector& p) {
  std::vector<int> ids;
  for (int id : g.problemsId())
    if (g.GetSubSpace(id)->IsContaining(p)) ids.push_back(id);
  return ids;
}

std::vector<int> Sorted(std::vector<int> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ZelPUMKdTreeGeometry, BuildsBoxesAComplementAndItsBand) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const Hold g = Hold::Adopt(MakeAxisAligned(rng, 3000, 200, true));
  ASSERT_NE(nullptr, g.Get());
  EXPECT_TRUE(trace.Contains("Kd tree geometry\n"));
  EXPECT_TRUE(trace.Contains(
      "Partition of unity : we wanted to cover domain defined by [(-1, 0, 0), (3, 2, 1)]\n"));
  EXPECT_TRUE(trace.Contains("Partition of unity : we constructed a kd-tree like covering on "
                             "domain defined by [(-1.4, -0.4, -0.4), (3.4, 2.4, 1.4)]\n"));
  const std::vector<int> ids = g->problemsId();
  ASSERT_GT(ids.size(), 2u);
  EXPECT_EQ(-1, ids.front());
  EXPECT_EQ(-1, g->idComplement());
  EXPECT_TRUE(g->hasComplement());
  EXPECT_TRUE(trace.Contains("Our covering contains " + std::to_string(ids.size() - 1) +
                             " boxes of various sizes\n"));
  EXPECT_NEAR(0.4 - 0.004, g->BorderDepth(), 1e-15);
  EXPECT_EQ(200, g->MaxPointsPerBox());
  double sum = 0;
  for (int id : ids)
    if (id >= 0) sum += g->GetSubSpace(id)->MeanSize();
  EXPECT_DOUBLE_EQ(sum / (ids.size() - 1), g->meanSubSpaceSize());
  // Queries against a scan of every sub-space: inside, in the band, outside.
  const ZelMathBox around(-2, 4, -1, 3, -1, 2);
  for (const ZelMathPoint& p : UniformPoints(rng, 500, around))
    EXPECT_EQ(Scan(*g, p.AsVector()), Sorted(g->whichSubProblemsId(p.AsVector())));
  // Outside the evaluation domain only the complement; inside the domain box never.
  EXPECT_EQ((std::vector<int>{-1}), g->whichSubProblemsId(ZelMathVector(3.5, 1, 0.5)));
  EXPECT_FALSE(g->IsInDomain(ZelMathPoint(3.5, 1, 0.5)));
  EXPECT_TRUE(g->IsInDomain(ZelMathPoint(3.3, 1, 0.5)));
  for (const ZelMathPoint& p : UniformPoints(rng, 100, kDomain)) {
    const std::vector<int> in = g->whichSubProblemsId(p.AsVector());
    EXPECT_FALSE(in.empty());
    EXPECT_EQ(in.end(), std::find(in.begin(), in.end(), -1));
  }
  // The complement's band ends where the boxes do: just inside the evaluation domain both
  // apply, with a complement weight below 1/8.
  const ZelMathVector edge(3.39, 1, 0.5);
  const std::vector<int> both = g->whichSubProblemsId(edge);
  EXPECT_EQ(-1, both.back());
  EXPECT_GT(both.size(), 1u);
  EXPECT_LT(g->GetSubSpace(-1)->Weight(edge), 1.0 / 8);
}

TEST(ZelPUMKdTreeGeometry, EdgeCasesOfTheCovering) {
  ZelTestRng rng;
  {
    // Fewer points than m: one box over the evaluation domain and no complement.
    ZelTraceCapture trace;
    const Hold g = Hold::Adopt(MakeAxisAligned(rng, 50, 100, true));
    EXPECT_EQ((std::vector<int>{0}), g->problemsId());
    EXPECT_EQ(-666, g->idComplement());
    EXPECT_FALSE(g->hasComplement());
    const auto* box = dynamic_cast<const ZelPUMSubBox*>(g->GetSubSpace(0));
    ASSERT_NE(nullptr, box);
    EXPECT_EQ(ZelMathBox(-1.4, 3.4, -0.4, 2.4, -0.4, 1.4), box->GetBox());
    EXPECT_TRUE(trace.Contains("Our covering contains 1 boxes of various sizes\n"));
  }
  {
    ZelTraceCapture trace;
    const Hold g = Hold::Adopt(CreateZelPUMMarshGeometry(
        10, 0.1, UniformPoints(rng, 30, kDomain), ZelMathBox(0, 10, 0, 4, 0, 2), true, 3, DBL_MAX));
    EXPECT_NEAR(0.99, g->BorderDepth(), 1e-15);
  }
}

TEST(ZelPUMKdTreeGeometryBB, CoversTheFittedBoxInItsFrame) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const std::vector<ZelMathPoint> points = SlabPoints(rng, 3000);
  const Hold g =
      Hold::Adopt(CreateZelPUMMarshGeometry(250, 0.1, points, ZelMathBox(), true, 1, DBL_MAX));
  ASSERT_NE(nullptr, g.Get());
  EXPECT_TRUE(trace.Contains("Kd tree geometry bb\n"));
  EXPECT_FALSE(trace.Contains("Partition of unity : we wanted"));
  const auto* bb = dynamic_cast<const ZelPUMKdTreeGeometryBB*>(g.Get());
  ASSERT_NE(nullptr, bb);
  const ZelMathOBB domain(points);
  const double h = domain.GetLargestHalfExtent();
  EXPECT_NEAR(0.2 * h - 0.001 * h, g->BorderDepth(), 1e-12);
  const std::vector<int> ids = g->problemsId();
  EXPECT_EQ(-1, ids.front());
  EXPECT_TRUE(trace.Contains("Our covering contains " + std::to_string(ids.size() - 1) +
                             " bounding boxes of various sizes\n"));
  for (int id : ids) {
    if (id < 0) continue;
    const auto* box = dynamic_cast<const ZelPUMSubBoundingBox*>(g->GetSubSpace(id));
    ASSERT_NE(nullptr, box);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(0.0, (box->GetBox().GetAxis(k) - domain.GetAxis(k)).GetNorm());
  }
  // Every input point is in some covering box; the queries agree with a scan away from faces.
  for (const ZelMathPoint& p : points) {
    const std::vector<int> in = g->whichSubProblemsId(p.AsVector());
    ASSERT_FALSE(in.empty());
    EXPECT_NE(-1, in.front());
  }
  const ZelMathBox around = bb->GetEvaluationDomain().GetBoundingBox();
  for (const ZelMathPoint& p : UniformPoints(rng, 500, around))
    EXPECT_EQ(Scan(*g, p.AsVector()), Sorted(g->whichSubProblemsId(p.AsVector())));
  // Random points lie in the domain box, so in some covering box and never in the complement.
  std::srand(12345);
  for (int i = 0; i < 200; ++i) {
    const ZelMathPoint p = g->RandomPoint();
    EXPECT_TRUE(domain.IsContaining(p, 1e-9));
    EXPECT_TRUE(g->IsInDomain(p));
  }
}

TEST(ZelPUMMarshGeometry, DisplayStatsSharesAddUpToOne) {
  ZelTestRng rng;
  for (const bool oriented : {false, true}) {
    ZelTraceCapture trace;
    const Hold g = Hold::Adopt(oriented ? MakeOriented(rng, 2000, 200, true)
                                        : MakeAxisAligned(rng, 2000, 200, true));
    trace.Take();
    std::srand(20261222);  // the draws of this test only
    g->displayStats();
    std::istringstream lines(trace.Take());
    std::string line;
    double total = 0;
    int previous = -1, count = 0;
    while (std::getline(lines, line)) {
      double share = 0;
      int k = 0;
      ASSERT_EQ(2, std::sscanf(line.c_str(), "A proportion of %lf points are in %d subproblems",
                               &share, &k))
          << line;
      EXPECT_GT(k, previous);
      previous = k;
      total += share;
      ++count;
    }
    EXPECT_GT(count, 1);
    EXPECT_NEAR(1.0, total, 1e-6);
  }
}

TEST(ZelPUMMarshGeometry, LocalFunctionsSourcesAndClones) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const Hold g = Hold::Adopt(MakeAxisAligned(rng, 2000, 300, true));
  // No function yet: no source and an empty array.
  EXPECT_EQ(0, g->GetNumberOfSources());
  ZelMathPoint* none = g->GetPoints();
  EXPECT_NE(nullptr, none);
  delete[] none;
  EXPECT_FALSE(g->hasCache());
  // Functions on the complement and on two boxes.
  const std::vector<int> ids = g->problemsId();
  const int chosen[3] = {ids[0], ids[1], ids[3]};
  std::vector<ZelMathPoint> expected;
  for (int i = 0; i < 3; ++i) {
    ZelMathMarshFunctionImp* f = ZelPUMTest::MakeFunction(rng, 3 + i, ZelMathVector(i, 0, 0));
    f->AddRef();
    g->setSubFunction(chosen[i], f);
    ZelMathPoint* own = f->GetPoints();
    expected.insert(expected.end(), own, own + f->GetNumberOfSources());
    delete[] own;
    f->Release();
  }
  EXPECT_EQ(3 + 4 + 5, g->GetNumberOfSources());
  ZelMathPoint* points = g->GetPoints();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], points[i]);
  delete[] points;
  g->SetHasCache(true);
  EXPECT_TRUE(g->hasCache());
  trace.Take();
  g->SetPolynomialPartOnly(false);  // only sub-spaces with a function are asked
  EXPECT_EQ("", trace.Text());
  // An id without sub-space.
  try {
    g->setSubFunction(123456, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("invalid map<K, T> key", e.what());
  }
  // A clone is independent: a function set on it leaves the source unchanged.
  ZelPUMMarshGeometry* raw = nullptr;
  g->Clone(raw);
  const Hold clone = Hold::Adopt(raw);
  ASSERT_NE(nullptr, clone.Get());
  EXPECT_EQ(1, clone->GetRefCount());
  EXPECT_EQ(g->problemsId(), clone->problemsId());
  EXPECT_NE(g->GetSubSpace(chosen[0])->GetFunction(), clone->GetSubSpace(chosen[0])->GetFunction());
  ZelMathMarshFunctionImp* other = ZelPUMTest::MakeFunction(rng, 9, ZelMathVector());
  other->AddRef();
  clone->setSubFunction(ids[2], other);
  other->Release();
  EXPECT_FALSE(g->GetSubSpace(ids[2])->HasFunction());
  EXPECT_EQ(12, g->GetNumberOfSources());
  EXPECT_EQ(21, clone->GetNumberOfSources());
  // Display visits every sub-space in increasing id.
  ZelPUMTest::RecordingFactory factory;
  EXPECT_EQ(0, g->Display(&factory));
  ASSERT_EQ(ids.size(), factory.Drawings.size());
  EXPECT_EQ("Partition complement of id -1", factory.Drawings[0].Name);
  // Counting: AddRef then two Release destroy.
  g->AddRef();
  EXPECT_EQ(1, g->Release());
}

TEST(ZelPUMMarshGeometry, FactoryTypesAndRefusedArguments) {
  ZelTestRng rng;
  const std::vector<ZelMathPoint> points = UniformPoints(rng, 100, kDomain);
  {
    ZelTraceCapture trace;
    EXPECT_EQ(nullptr, CreateZelPUMMarshGeometry(10, 0.1, points, kDomain, true, 2, 1.0));
    EXPECT_EQ("Unable to have max covering with this geometry\n", trace.Take());
    EXPECT_EQ(nullptr, CreateZelPUMMarshGeometry(10, 0.1, points, kDomain, true, 2, DBL_MAX));
    EXPECT_EQ(nullptr, CreateZelPUMMarshGeometry(10, 0.1, points, kDomain, true, 7, 1.0));
    EXPECT_EQ("", trace.Text());
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ZelMathPoint> withNan = points;
  withNan[3] = ZelMathPoint(nan, 0, 0);
  struct Refused { double M; const std::vector<ZelMathPoint>* Points; ZelMathBox Domain; short Type; };
  const std::vector<ZelMathPoint> onePlace(10, ZelMathPoint(1, 1, 1));
  const std::vector<ZelMathPoint> empty;
  const Refused refused[] = {{0.5, &points, kDomain, 3},
                             {nan, &points, kDomain, 1},
                             {10, &withNan, kDomain, 3},
                             {10, &withNan, kDomain, 1},
                             {10, &points, ZelMathBox(), 3},
                             {10, &points, ZelMathBox(1, 1, 2, 2, 3, 3), 3},
                             {10, &points, ZelMathBox(0, INFINITY, 0, 1, 0, 1), 3},
                             {10, &empty, kDomain, 1},
                             {10, &onePlace, kDomain, 1}};
  for (const Refused& k : refused) {
    ZelTraceCapture trace;
    EXPECT_EQ(nullptr, CreateZelPUMMarshGeometry(k.M, 0.1, *k.Points, k.Domain, true, k.Type, 1.0));
    EXPECT_TRUE(trace.Contains("****ERROR: ")) << trace.Text();
  }
}

// ---- Stream records ---------------------------------------------------------------------------

// A geometry with functions on a few sub-spaces, written to a stream.
std::vector<unsigned char> Record(ZelPUMMarshGeometry& g, ZelTestRng& rng) {
  const std::vector<int> ids = g.problemsId();
  for (std::size_t i = 0; i < ids.size(); i += 3) {
    ZelMathMarshFunctionImp* f = ZelPUMTest::MakeFunction(rng, 4, ZelMathVector(0.5, 1, 0.5));
    f->AddRef();
    g.setSubFunction(ids[i], f);
    f->Release();
  }
  ZelMathMemoryStream s(1712, false);
  EXPECT_TRUE(g.isStreamable());
  EXPECT_EQ(0, g.Stream(s));
  return ZelPUMTest::DataOf(s);
}

class ZelPUMGeometryRecord : public ::testing::TestWithParam<bool> {
 protected:
  ZelPUMMarshGeometry* Make(ZelTestRng& rng) {
    return GetParam() ? MakeOriented(rng, 1500, 300, true) : MakeAxisAligned(rng, 1500, 300, true);
  }
  ZelTraceCapture _Trace;
};

TEST_P(ZelPUMGeometryRecord, RoundTripRewritesTheSameBytes) {
  ZelTestRng rng;
  const Hold g = Hold::Adopt(Make(rng));
  const std::vector<unsigned char> data = Record(*g, rng);
  ZelMathMemoryStream in = ZelPUMTest::Truncated(data, data.size());
  const Hold back = Hold::Adopt(CreateZelPUMMarshGeometry(in));
  ASSERT_NE(nullptr, back.Get());
  EXPECT_EQ(0, in.GetRemainingBytes());
  EXPECT_EQ(1, back->GetRefCount());
  const ZelPUMMarshGeometry& written = *g;
  const ZelPUMMarshGeometry& read = *back;
  EXPECT_EQ(typeid(written), typeid(read));
  EXPECT_EQ(g->problemsId(), back->problemsId());
  EXPECT_EQ(g->GetNumberOfSources(), back->GetNumberOfSources());
  EXPECT_EQ(g->BorderDepth(), back->BorderDepth());
  EXPECT_EQ(0, back->MaxPointsPerBox());  // not part of the record
  for (const ZelMathPoint& p : UniformPoints(rng, 100, ZelMathBox(-3, 5, -2, 6, -2, 6))) {
    EXPECT_EQ(g->whichSubProblemsId(p.AsVector()), back->whichSubProblemsId(p.AsVector()));
    EXPECT_EQ(g->IsInDomain(p), back->IsInDomain(p));
  }
  ZelMathMemoryStream again(1712, false);
  ASSERT_EQ(0, back->Stream(again));
  EXPECT_EQ(data, ZelPUMTest::DataOf(again));
}

TEST_P(ZelPUMGeometryRecord, DamagedRecordsGiveNullWithAReport) {
  ZelTestRng rng;
  const Hold g = Hold::Adopt(Make(rng));
  const std::vector<unsigned char> data = Record(*g, rng);
  // Truncation: every 7th byte and the last few (each cut costs a read of the record so far).
  // A cut inside the type tag reads as no tag, which the factory answers with null silently.
  const std::size_t tagEnd = 4 + (GetParam() ? 22 : 20);
  for (std::size_t size = 0; size < data.size(); size += (size + 8 > data.size() ? 1 : 7)) {
    ZelMathMemoryStream cut = ZelPUMTest::Truncated(data, size);
    _Trace.Take();
    EXPECT_EQ(nullptr, CreateZelPUMMarshGeometry(cut)) << size;
    if (size >= tagEnd) {
      EXPECT_TRUE(_Trace.Contains("ERROR")) << size;
    }
  }
  // A huge count of sub-spaces: refused at the first record that is not there.
  const std::size_t countAt = tagEnd;
  std::vector<unsigned char> huge = data;
  huge[countAt] = huge[countAt + 1] = huge[countAt + 2] = 0xff;
  huge[countAt + 3] = 0x7f;
  {
    ZelMathMemoryStream s = ZelPUMTest::Truncated(huge, huge.size());
    _Trace.Take();
    EXPECT_EQ(nullptr, CreateZelPUMMarshGeometry(s));
    EXPECT_TRUE(_Trace.Contains("ERROR"));
  }
  // Fewer sub-spaces than the tree's leaves name: the record is refused.
  {
    ZelMathMemoryStream s(1712, false);
    s.WriteString(GetParam() ? "ZelPUMKdTreeGeometryBB" : "ZelPUMKdTreeGeometry", "");
    const std::vector<int> ids = g->problemsId();
    s.WriteLong(static_cast<int>(ids.size()) - 1, "");
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) g->GetSubSpace(ids[i])->Stream(s);
    const auto* axis = dynamic_cast<const ZelPUMKdTreeGeometry*>(g.Get());
    const auto* oriented = dynamic_cast<const ZelPUMKdTreeGeometryBB*>(g.Get());
    (axis ? axis->GetTree() : oriented->GetTree()).Stream(s);
    for (int i = 0; i < (GetParam() ? 30 : 12); ++i) s.WriteDouble(1.0, "");
    s.Reset();
    _Trace.Take();
    EXPECT_EQ(nullptr, CreateZelPUMMarshGeometry(s));
    EXPECT_TRUE(_Trace.Contains("damaged record"));
  }
  // Unknown and null tags: null without a report; the stream constructor reports.
  ZelMathMemoryStream other(1712, false);
  other.WriteString("ZelPUMKdTreeGeometryBBB", "");
  other.Reset();
  _Trace.Take();
  EXPECT_EQ(nullptr, CreateZelPUMMarshGeometry(other));
  EXPECT_EQ("", _Trace.Text());
  other.Reset();
  ZelPUMKdTreeGeometry* direct = new ZelPUMKdTreeGeometry(other);
  EXPECT_TRUE(direct->IsReadFailed());
  EXPECT_TRUE(direct->problemsId().empty());
  EXPECT_TRUE(_Trace.Contains("bad header"));
  direct->Release();
}

// Golden files written once by this version (60 points in [0, 4] x [0, 2] x [0, 1], m = 20 and
// 25, rate 0.1, with a complement and a local function): still read, and written back byte for
// byte, so that any change of the layout shows here.
TEST(ZelPUMGeometryGolden, FilesAreReadAndWrittenBackByteForByte) {
  for (const char* name : {"pum_geometry_kdtree", "pum_geometry_bb"}) {
    std::ifstream file(ZelTestDataPath(std::string("records/") + name + ".zms"), std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), ZelMathStream::kHeaderSize) << name;
    ZelTraceCapture trace;
    ZelMathMemoryStream in(bytes);
    const Hold g = Hold::Adopt(CreateZelPUMMarshGeometry(in));
    ASSERT_NE(nullptr, g.Get()) << name << trace.Text();
    EXPECT_EQ(0, in.GetRemainingBytes());
    EXPECT_EQ(-1, g->idComplement());
    EXPECT_EQ(3, g->GetNumberOfSources());
    ZelMathMemoryStream out(in.GetVersion(), in.GetFlag());
    ASSERT_EQ(0, g->Stream(out));
    EXPECT_TRUE(out.GetBytes() == bytes) << name << ": the byte layout changed";
    // The oriented file's complement has no function, which its reader reports.
    const std::string text = trace.Text();
    const std::size_t error = text.find("ERROR");
    if (std::string(name) == "pum_geometry_bb") {
      EXPECT_NE(std::string::npos, text.find("ERROR: Rbf is not a solving function"));
      EXPECT_EQ(error, text.rfind("ERROR")) << text;
    } else {
      EXPECT_EQ(std::string::npos, error) << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZelPUMGeometryRecord, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "oriented" : "axis_aligned";
                         });

}  // namespace

// A damaged record whose tree gives two leaves the same id, the later one with an empty box and
// the earlier one without a sub-space (found by fuzzing): refused, instead of read as a geometry
// whose queries name a sub-space it does not hold.
TEST(ZelPUMGeometryDamaged, RepeatedLeafIdWithoutSubSpaceIsRefused) {
  std::ifstream file(ZelTestDataPath("records/pum_geometry_repeated_leaf_id.zms"),
                     std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), ZelMathStream::kHeaderSize);
  ZelTraceCapture trace;
  ZelMathMemoryStream in(bytes);
  const Hold g = Hold::Adopt(CreateZelPUMMarshGeometry(in));
  EXPECT_EQ(nullptr, g.Get());
  EXPECT_TRUE(trace.Contains("damaged record")) << trace.Text();
}
