// The threaded evaluation of a function at an array of points: equal to the same calls made
// one point after the other, for every kind of function the workers share or clone, on one
// thread and several; failures reported at their smallest index; refused arguments.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "TestZelMathMarshFunctionSupport.h"
#include "ZelMathMarshEvaluatePoints.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelThreadSettings.h"

namespace {

enum class Kind { Builtin, BuiltinNoCache, WuBoxes, Gauss, Fast, MultiRes };

struct PointsCase {
  const char* name;
  Kind kind;
};

const PointsCase kPointsCases[] = {
    {"builtin_cache_mode", Kind::Builtin},
    {"builtin_no_cache", Kind::BuiltinNoCache},
    {"wu_box_cache", Kind::WuBoxes},
    {"unknown_kernel_deep_clones", Kind::Gauss},
    {"fast_mode", Kind::Fast},
    // A sum of the function and a part in fast mode: the workers evaluate sums of copies of
    // the parts, sharing the fast part for values.
    {"multires_sum_with_a_fast_part", Kind::MultiRes},
};

void PrintTo(const PointsCase& c, std::ostream* os) { *os << c.name; }

class ZelMathMarshEvaluatePointsThreads : public ::testing::TestWithParam<PointsCase> {
 protected:
  void SetUp() override {
    ZelTestRng rng;
    const Kind kind = GetParam().kind;
    const int n = kind == Kind::Fast ? 3000 : 300;
    _Data = RandomData(rng, n, 2, 1.0, kind == Kind::Builtin);
    _Data.Centre = ZelMathVector(1.0, 2.0, -1.0);
    _Data.Scale = 0.8;
    if (kind == Kind::WuBoxes) _Data.Level = 14;
    FillFunction(_F, _Data);
    if (kind == Kind::WuBoxes) {
      _F.SetExternSolEm(CreateZelMathMarshWuFunction(3, 4.0, 2));
      ASSERT_EQ(0, _F.SetCompactRadius(0.3, true));
    }
    if (kind == Kind::Gauss) _F.SetExternSolEm(new ZelGaussTestKernel(0.7, 2.0));
    if (kind == Kind::BuiltinNoCache) _F.SetHasCache(false);
    if (kind == Kind::Fast) {
      ASSERT_EQ(0, _F.SetFastEvalMode(true, 1e-6, nullptr));
      double tol = 0.0;
      ASSERT_TRUE(_F.GetFastEvalMode(tol));
    }
    if (kind == Kind::MultiRes) {
      ZelFunctionData fastData = RandomData(rng, 1500, 2, 1.0);
      fastData.Centre = _Data.Centre;
      fastData.Scale = _Data.Scale;
      auto* fast = new ZelMathMarshFunctionImp;
      FillFunction(*fast, fastData);
      ASSERT_EQ(0, fast->SetFastEvalMode(true, 1e-6, nullptr));
      auto* direct = new ZelMathMarshFunctionImp(_F);
      ZelMathMarshFunction* parts[2] = {direct, fast};
      direct->AddRef();
      fast->AddRef();
      _Sum = new ZelMathMarshFunctionMultiResImp(parts, 2);
    }
    for (int i = 0; i < 2000; ++i) {
      const ZelMathVector u = RandomVector(rng, -1.1, 1.1);
      const ZelMathVector x = u * (1.0 / _Data.Scale) + _Data.Centre;
      for (int c = 0; c < 3; ++c) _Points.push_back(x[c]);
    }
  }

  void TearDown() override {
    if (_Sum) _Sum->Release();
  }

  const ZelMathMarshFunction& Target() const {
    return _Sum ? *_Sum : static_cast<const ZelMathMarshFunction&>(_F);
  }

  std::size_t NbPoints() const { return _Points.size() / 3; }

  // The same calls one point after the other on the calling thread.
  std::vector<double> Sequential(const std::vector<std::array<int, 3>>& req, long long& failed,
                                 int& code) {
    const int count = static_cast<int>(req.size());
    int dx[6], dy[6], dz[6];
    for (int k = 0; k < count; ++k) dx[k] = req[k][0], dy[k] = req[k][1], dz[k] = req[k][2];
    std::vector<double> out(3 * count * NbPoints());
    failed = -1;
    code = 0;
    for (std::size_t i = 0; i < NbPoints(); ++i) {
      const ZelMathVector x(_Points[3 * i], _Points[3 * i + 1], _Points[3 * i + 2]);
      ZelMathVector v[6];
      const int rc = count == 1 && req[0] == std::array<int, 3>{0, 0, 0}
                         ? Target().Evaluate(x, v[0])
                         : Target().EvaluateDerivatives(x, count, dx, dy, dz, v);
      if (rc != 0 && failed < 0) failed = static_cast<long long>(i), code = rc;
      for (int k = 0; k < count; ++k)
        for (int c = 0; c < 3; ++c) out[3 * (count * i + k) + c] = v[k][c];
    }
    return out;
  }

  ZelTraceCapture _Trace;
  ZelFunctionData _Data;
  ZelRefPtr<ZelMathMarshFunctionImp> _Held = ZelNewFunction();
  ZelMathMarshFunctionImp& _F = *_Held;
  ZelMathMarshFunction* _Sum = nullptr;  // count 1, released at the end
  std::vector<double> _Points;
};

TEST_P(ZelMathMarshEvaluatePointsThreads, EveryThreadCountGivesTheSequentialResults) {
  const std::vector<std::vector<std::array<int, 3>>> requests = {
      {{0, 0, 0}},
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {{2, 0, 0}, {1, 1, 0}, {0, 0, 2}, {0, 1, 1}, {1, 0, 1}, {0, 2, 0}},
  };
  for (const auto& req : requests) {
    const int count = static_cast<int>(req.size());
    int dx[6], dy[6], dz[6];
    for (int k = 0; k < count; ++k) dx[k] = req[k][0], dy[k] = req[k][1], dz[k] = req[k][2];
    long long seqFailed;
    int seqCode;
    const std::vector<double> expected = Sequential(req, seqFailed, seqCode);
    for (const int threads : {1, 3, 8, 0}) {
      std::vector<double> values(expected.size(), -7.0);
      long long failed = -2;
      const int rc = ZelMathMarshEvaluatePoints(Target(), NbPoints(), _Points.data(), count, dx, dy, dz,
                                                values.data(), threads, &failed);
      EXPECT_EQ(seqCode, rc) << threads << " threads, " << count << " requests";
      EXPECT_EQ(seqFailed, failed) << threads << " threads";
      std::size_t differing = 0;
      for (std::size_t j = 0; j < values.size(); ++j) differing += !(values[j] == expected[j]);
      EXPECT_EQ(0u, differing) << threads << " threads, " << count << " requests";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Functions, ZelMathMarshEvaluatePointsThreads,
                         ::testing::ValuesIn(kPointsCases),
                         [](const ::testing::TestParamInfo<PointsCase>& info) {
                           return std::string(info.param.name);
                         });

// Without cache mode a derivative of a kernel object is refused (1) at every point: whichever
// worker takes the first block, the call reports index 0 and the code, as one thread would.
TEST(ZelMathMarshEvaluatePointsFailures, SmallestFailingIndexAndItsCode) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelFunctionData data = RandomData(rng, 50, 0, 1.0);
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  // A Wu kernel: its evaluation writes nothing, the workers share the function.
  f->SetExternSolEm(CreateZelMathMarshWuFunction(3, 4.0, 2));
  f->SetHasCache(false);
  std::vector<double> points;
  for (int i = 0; i < 3000; ++i) points.push_back(rng.Uniform(-0.5, 0.5));
  // The gradient along x, then the value.
  const int dx[2] = {1, 0}, dy[2] = {0, 0}, dz[2] = {0, 0};
  for (int rep = 0; rep < 5; ++rep) {
    std::vector<double> values(2 * points.size(), 0.0);
    long long failed = -1;
    EXPECT_EQ(1, ZelMathMarshEvaluatePoints(*f, points.size() / 3, points.data(), 2,
                                            dx, dy, dz, values.data(), 6,
                                            &failed));
    EXPECT_EQ(0, failed);
  }
}

TEST(ZelMathMarshEvaluatePointsFailures, RefusedArguments) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelFunctionData data = RandomData(rng, 10, 2, 1.0);
  const auto f = ZelNewFunction();
  FillFunction(*f, data);
  const double p[3] = {0.1, 0.2, 0.3};
  const int d[7] = {0, 0, 0, 0, 0, 0, 0};
  double v[21] = {};
  EXPECT_EQ(2, ZelMathMarshEvaluatePoints(*f, 1, p, 0, d, d, d, v));
  EXPECT_EQ(2, ZelMathMarshEvaluatePoints(*f, 1, p, 7, d, d, d, v));
  EXPECT_EQ(1, ZelMathMarshEvaluatePoints(*f, 1, nullptr, 1, d, d, d, v));
  EXPECT_EQ(1, ZelMathMarshEvaluatePoints(*f, 1, p, 1, d, d, d, nullptr));
  EXPECT_EQ(0, ZelMathMarshEvaluatePoints(*f, 0, nullptr, 1, d, d, d, nullptr));
  // Inside a worker scope the library count is the scope's: one thread, same values.
  ZelThreadCountScope scope(1);
  EXPECT_EQ(0, ZelMathMarshEvaluatePoints(*f, 1, p, 1, d, d, d, v));
  ZelMathVector expected;
  ASSERT_EQ(0, f->Evaluate(ZelMathVector(p[0], p[1], p[2]), expected));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(expected[c], v[c]);
}

}  // namespace

namespace {

struct PollRecord {
  std::thread::id Caller;
  std::atomic<int> Calls{0};
  std::atomic<int> FromOtherThreads{0};
  std::size_t LastDone = 0;
  int StopAfter = 1 << 30;
};

bool RecordPoll(void* context, std::size_t done) {
  auto* r = static_cast<PollRecord*>(context);
  if (std::this_thread::get_id() != r->Caller) ++r->FromOtherThreads;
  r->LastDone = done;
  return ++r->Calls >= r->StopAfter;
}

class ZelMathMarshEvaluatePointsControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ZelTestRng rng;
    FillFunction(_F, RandomData(rng, 100, 2, 1.0));
    for (int i = 0; i < 3 * 20000; ++i) _Points.push_back(rng.Uniform(-1.0, 1.0));
  }
  std::size_t NbPoints() const { return _Points.size() / 3; }
  // Points whose value is still the sentinel.
  std::size_t Untouched(const std::vector<double>& v) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < NbPoints(); ++i) n += v[3 * i] == -7.0;
    return n;
  }
  ZelTraceCapture _Trace;
  ZelRefPtr<ZelMathMarshFunctionImp> _Held = ZelNewFunction();
  ZelMathMarshFunctionImp& _F = *_Held;
  std::vector<double> _Points;
};

}  // namespace

// The poll runs on the calling thread only, last when every point is done, and a poll that
// answers true stops the workers: 110, points left unevaluated.
TEST_F(ZelMathMarshEvaluatePointsControl, PollReportsOnTheCallingThreadAndStops) {
  const int d[1] = {0};
  for (const int threads : {1, 6}) {
    PollRecord all;
    all.Caller = std::this_thread::get_id();
    ZelMathMarshEvaluateControl control;
    control.Poll = RecordPoll;
    control.PollContext = &all;
    std::vector<double> values(_Points.size(), -7.0);
    EXPECT_EQ(0, ZelMathMarshEvaluatePoints(_F, NbPoints(), _Points.data(), 1, d, d, d,
                                            values.data(), threads, nullptr, control));
    EXPECT_GT(all.Calls.load(), 0);
    EXPECT_EQ(0, all.FromOtherThreads.load());
    EXPECT_EQ(0u, Untouched(values));
    // The last call, after the workers, sees every point done.
    EXPECT_EQ(NbPoints(), all.LastDone);

    PollRecord early;
    early.Caller = std::this_thread::get_id();
    early.StopAfter = 2;
    control.PollContext = &early;
    std::fill(values.begin(), values.end(), -7.0);
    const int rc = ZelMathMarshEvaluatePoints(_F, NbPoints(), _Points.data(), 1, d, d, d,
                                              values.data(), threads, nullptr, control);
    // On one thread the poll stops after two blocks. On several threads the others may take
    // every block before the caller polls twice: the second call is then the final report,
    // whose answer comes too late to stop anything, and every point is evaluated.
    if (threads == 1 || rc != 0) {
      EXPECT_EQ(110, rc) << threads << " threads";
    } else {
      EXPECT_LE(early.Calls.load(), 2);
      EXPECT_EQ(NbPoints(), early.LastDone);
      EXPECT_EQ(0u, Untouched(values));
    }
    if (threads == 1) {
      EXPECT_EQ(NbPoints() - 2 * 256, Untouched(values));
    }
  }
}

// With StopAtFailure the first failure ends the run: on one thread the points after the first
// failing block are not reached; the code is the failure's, not 110.
TEST_F(ZelMathMarshEvaluatePointsControl, StopAtFailureEndsTheRunWithTheFailuresCode) {
  // A Wu kernel without cache mode refuses every derivative (code 1).
  _F.SetExternSolEm(CreateZelMathMarshWuFunction(3, 4.0, 2));
  _F.SetHasCache(false);
  const int dx[1] = {1}, d0[1] = {0};
  ZelMathMarshEvaluateControl control;
  control.StopAtFailure = true;
  std::vector<double> values(_Points.size(), -7.0);
  long long failed = -1;
  EXPECT_EQ(1, ZelMathMarshEvaluatePoints(_F, NbPoints(), _Points.data(), 1, dx, d0, d0,
                                          values.data(), 1, &failed, control));
  EXPECT_EQ(0, failed);
  EXPECT_EQ(NbPoints() - 256, Untouched(values));
  // Without it every point is evaluated.
  control.StopAtFailure = false;
  EXPECT_EQ(1, ZelMathMarshEvaluatePoints(_F, NbPoints(), _Points.data(), 1, dx, d0, d0,
                                          values.data(), 3, &failed, control));
  EXPECT_EQ(0u, Untouched(values));
}

// A stop flag set before the call: nothing is evaluated, 110.
TEST_F(ZelMathMarshEvaluatePointsControl, AStopFlagEndsTheWorkers) {
  const int d[1] = {0};
  std::atomic<bool> stop{true};
  ZelMathMarshEvaluateControl control;
  control.Stop = &stop;
  std::vector<double> values(_Points.size(), -7.0);
  EXPECT_EQ(110, ZelMathMarshEvaluatePoints(_F, NbPoints(), _Points.data(), 1, d, d, d,
                                            values.data(), 4, nullptr, control));
  EXPECT_EQ(NbPoints(), Untouched(values));
  // Cleared, the same control lets every point through.
  stop = false;
  EXPECT_EQ(0, ZelMathMarshEvaluatePoints(_F, NbPoints(), _Points.data(), 1, d, d, d,
                                          values.data(), 4, nullptr, control));
  EXPECT_EQ(0u, Untouched(values));
}
