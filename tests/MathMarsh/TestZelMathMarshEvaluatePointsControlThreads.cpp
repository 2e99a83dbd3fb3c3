// The callbacks and layouts of the many-points entry point's control: blocks reported as they
// are done (a whole prefix of the points even when stopped), hooks run on every worker thread,
// the caller's copies taken and handed back, and the narrow and component-major layouts, each
// against the default call's values.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TestZelMathMarshFunctionSupport.h"
#include "ZelMathMarshEvaluatePoints.h"

namespace {

class ZelEvaluatePointsControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ZelTestRng rng;
    ZelFunctionData data = RandomData(rng, 200, 2, 1.0);
    data.Centre = ZelMathVector(1.0, 2.0, -1.0);
    data.Scale = 0.8;
    _F = new ZelMathMarshFunctionImp;
    _F->AddRef();
    FillFunction(*_F, data);
    // 10 blocks and a piece of one.
    for (std::size_t i = 0; i < 10 * kZelMathMarshEvaluateBlock + 77; ++i) {
      const ZelMathVector x = RandomVector(rng, -1.1, 1.1) * (1.0 / data.Scale) + data.Centre;
      for (int c = 0; c < 3; ++c) _Points.push_back(x[c]);
    }
  }
  void TearDown() override { _F->Release(); }

  std::size_t NbPoints() const { return _Points.size() / 3; }

  // The default call on one thread: values[3 (count i + k) + c].
  std::vector<double> Reference(int count, const int* dx, const int* dy, const int* dz) const {
    std::vector<double> out(3 * count * NbPoints());
    EXPECT_EQ(0, ZelMathMarshEvaluatePoints(*_F, NbPoints(), _Points.data(), count, dx, dy, dz,
                                            out.data(), 1));
    return out;
  }

  ZelTraceCapture _Trace;
  ZelMathMarshFunctionImp* _F = nullptr;
  std::vector<double> _Points;
};

struct ZelBlockLog {
  const double* Values = nullptr;
  const std::vector<double>* Expected = nullptr;
  std::size_t StopAfter = 0;  // 0: never stop
  std::mutex Mutex;
  std::vector<std::pair<std::size_t, std::size_t>> Blocks;
  std::size_t Mismatches = 0;
};

// Notes the block and checks that its values are already written.
bool LogBlock(void* context, std::size_t first, std::size_t last) {
  auto& log = *static_cast<ZelBlockLog*>(context);
  std::size_t wrong = 0;
  for (std::size_t j = 3 * first; j < 3 * last; ++j)
    wrong += !(log.Values[j] == (*log.Expected)[j]);
  std::lock_guard<std::mutex> lock(log.Mutex);
  log.Blocks.emplace_back(first, last);
  log.Mismatches += wrong;
  return log.StopAfter > 0 && log.Blocks.size() >= log.StopAfter;
}

// Sorted blocks that tile [0, end) in steps of one block; false otherwise.
bool TilePrefix(std::vector<std::pair<std::size_t, std::size_t>> blocks, std::size_t total,
                std::size_t& end) {
  std::sort(blocks.begin(), blocks.end());
  end = 0;
  for (const auto& b : blocks) {
    if (b.first != end || b.first % kZelMathMarshEvaluateBlock != 0) return false;
    if (b.second != std::min(total, b.first + kZelMathMarshEvaluateBlock)) return false;
    end = b.second;
  }
  return true;
}

TEST_F(ZelEvaluatePointsControl, BlocksAreReportedOnceWithTheirValuesWritten) {
  const int zero = 0;
  const std::vector<double> expected = Reference(1, &zero, &zero, &zero);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::vector<double> values(expected.size(), -7.0);
    ZelBlockLog log;
    log.Values = values.data();
    log.Expected = &expected;
    ZelMathMarshEvaluateControl control;
    control.BlockDone = &LogBlock;
    control.BlockContext = &log;
    ASSERT_EQ(0, ZelMathMarshEvaluatePoints(*_F, NbPoints(), _Points.data(), 1, &zero, &zero, &zero,
                                            values.data(), threads, nullptr, control));
    std::size_t end = 0;
    EXPECT_TRUE(TilePrefix(log.Blocks, NbPoints(), end));
    EXPECT_EQ(NbPoints(), end);
    EXPECT_EQ(0u, log.Mismatches);
  }
}

// A consumer taking the blocks in order must never wait for one that will not come: after a
// stop, the blocks reported still tile a prefix of the points.
TEST_F(ZelEvaluatePointsControl, AStopFromABlockLeavesAPrefixReported) {
  const int zero = 0;
  const std::vector<double> expected = Reference(1, &zero, &zero, &zero);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::vector<double> values(expected.size(), -7.0);
    ZelBlockLog log;
    log.Values = values.data();
    log.Expected = &expected;
    log.StopAfter = 3;
    ZelMathMarshEvaluateControl control;
    control.BlockDone = &LogBlock;
    control.BlockContext = &log;
    EXPECT_EQ(110, ZelMathMarshEvaluatePoints(*_F, NbPoints(), _Points.data(), 1, &zero, &zero,
                                              &zero, values.data(), threads, nullptr, control));
    std::size_t end = 0;
    EXPECT_TRUE(TilePrefix(log.Blocks, NbPoints(), end));
    EXPECT_GE(log.Blocks.size(), 3u);
    EXPECT_LT(end, NbPoints()) << "the workers stopped";
    EXPECT_EQ(0u, log.Mismatches);
  }
}

// The caller's pool: copies for the workers other than the calling thread, handed back at the
// end; a pool that runs dry means fewer workers, the same values.
struct ZelPool {
  const ZelMathMarshFunction* Source = nullptr;
  int Limit = 1000;
  std::mutex Mutex;
  int Acquired = 0, GivenBack = 0;
  std::set<std::thread::id> Started, Ended;
};

ZelMathMarshFunction* PoolAcquire(void* context) {
  auto& pool = *static_cast<ZelPool*>(context);
  std::lock_guard<std::mutex> lock(pool.Mutex);
  if (pool.Acquired >= pool.Limit) return nullptr;
  ++pool.Acquired;
  return ZelMathMarshCloneForWorker(*pool.Source, false);
}

void PoolGiveBack(void* context, ZelMathMarshFunction* copy) {
  auto& pool = *static_cast<ZelPool*>(context);
  {
    std::lock_guard<std::mutex> lock(pool.Mutex);
    ++pool.GivenBack;
  }
  copy->Release();
}

void PoolWorker(void* context, bool starting) {
  auto& pool = *static_cast<ZelPool*>(context);
  std::lock_guard<std::mutex> lock(pool.Mutex);
  (starting ? pool.Started : pool.Ended).insert(std::this_thread::get_id());
}

TEST_F(ZelEvaluatePointsControl, WorkersTakeTheCallersCopiesAndRunItsThreadHook) {
  const int dx[2] = {0, 1}, dy[2] = {0, 0}, dz[2] = {0, 1};
  const std::vector<double> expected = Reference(2, dx, dy, dz);
  const struct {
    int Limit;
    int Workers;  // the calling thread and one per copy
  } cases[] = {{1000, 4}, {1, 2}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Limit);
    ZelPool pool;
    pool.Source = _F;
    pool.Limit = c.Limit;
    ZelMathMarshEvaluateControl control;
    control.Acquire = &PoolAcquire;
    control.GiveBack = &PoolGiveBack;
    control.CopyContext = &pool;
    control.WorkerThread = &PoolWorker;
    control.WorkerContext = &pool;
    std::vector<double> values(expected.size(), -7.0);
    ASSERT_EQ(0, ZelMathMarshEvaluatePoints(*_F, NbPoints(), _Points.data(), 2, dx, dy, dz,
                                            values.data(), 4, nullptr, control));
    EXPECT_EQ(expected, values);
    EXPECT_EQ(c.Workers - 1, pool.GivenBack);
    EXPECT_EQ(pool.Acquired, pool.GivenBack);
    EXPECT_EQ(static_cast<std::size_t>(c.Workers - 1), pool.Started.size());
    EXPECT_EQ(pool.Started, pool.Ended);
    EXPECT_EQ(0u, pool.Started.count(std::this_thread::get_id())) << "the calling thread";
  }
}

// Components 1 .. 3 of every derivative, derivative-major or component-major, are the default
// layout's numbers moved.
TEST_F(ZelEvaluatePointsControl, LayoutsHoldTheDefaultValues) {
  const int count = 3;
  const int dx[3] = {0, 1, 0}, dy[3] = {0, 0, 2}, dz[3] = {0, 1, 0};
  const std::vector<double> expected = Reference(count, dx, dy, dz);
  const std::size_t n = NbPoints();
  for (int components = 1; components <= 3; ++components)
    for (bool major : {false, true}) {
      SCOPED_TRACE(::testing::Message() << components << " components, major " << major);
      ZelMathMarshEvaluateControl control;
      control.Components = components;
      control.ComponentMajor = major;
      // One more slot than needed: nothing is written past the layout's end.
      std::vector<double> values(components * count * n + 1, -7.0);
      ASSERT_EQ(0, ZelMathMarshEvaluatePoints(*_F, n, _Points.data(), count, dx, dy, dz,
                                              values.data(), 3, nullptr, control));
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < count; ++k)
          for (int c = 0; c < components; ++c) {
            const std::size_t at =
                major ? (components * i + c) * count + k : components * (count * i + k) + c;
            wrong += !(values[at] == expected[3 * (count * i + k) + c]);
          }
      EXPECT_EQ(0u, wrong);
      EXPECT_EQ(-7.0, values.back());
    }
  for (int components : {0, 4}) {
    ZelMathMarshEvaluateControl control;
    control.Components = components;
    std::vector<double> values(3 * count * n, -7.0);
    EXPECT_EQ(2, ZelMathMarshEvaluatePoints(*_F, n, _Points.data(), count, dx, dy, dz,
                                            values.data(), 3, nullptr, control))
        << components;
    EXPECT_EQ(-7.0, values[0]) << "nothing written";
  }
}

}  // namespace
