// The ordered block writer of CSV rows: blocks formatted and put by several threads in any
// order make the bytes of a serial formatting; an abort or a failed write releases the waiting
// threads and fails the end; a full device is an error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZelMarshCsvWriter.h"
#include "ZelMarshOutputFile.h"
#include "ZelMarshToolRunner.h"
#include "ZelTestSupport.h"

namespace {

class ZelCsvBlockWriterTest : public ZelMarshDirTest {
 protected:
  ZelCsvBlockWriterTest() : ZelMarshDirTest("zel-csv-blocks-") {}

  void Fill(std::size_t n) {
    ZelTestRng rng;
    _Points.resize(n);
    _Values.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      _Points[i] = ZelMathVector(rng.Normal(0, 1e3), rng.Uniform(-1, 1), rng.Normal());
      _Values[i] = ZelMathVector(rng.Normal(), rng.Uniform(-1e-300, 1e-300), rng.Normal(0, 1e9));
    }
    _X.clear();
    _V.clear();
    for (std::size_t i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) {
        _X.push_back(_Points[i][k]);
        _V.push_back(_Values[i][k]);
      }
  }

  ZelMarshCsvRows Rows(ZelMarshFieldKind kind, const int* orders) const {
    ZelMarshCsvRows rows;
    rows.Kind = kind;
    rows.Points = _X.data();
    rows.Values = _V.data();
    rows.Count = _Points.size();
    rows.Orders = orders;
    return rows;
  }

  std::vector<ZelMathVector> _Points, _Values;
  std::vector<double> _X, _V;
};

struct ZelBlockCase {
  const char* Name;
  std::size_t Rows, BlockRows;
  int Slots, Threads;
};

void PrintTo(const ZelBlockCase& c, std::ostream* os) {
  *os << c.Name;
}

class ZelCsvBlockOrder : public ZelCsvBlockWriterTest,
                         public ::testing::WithParamInterface<ZelBlockCase> {};

// Blocks taken in a shuffled order by every thread; with few slots the threads ahead wait for
// the writing.
TEST_P(ZelCsvBlockOrder, BlocksPutInAnyOrderGiveTheSerialBytes) {
  const ZelBlockCase& c = GetParam();
  Fill(c.Rows);
  const int orders[3] = {0, 2, 1};
  for (ZelMarshFieldKind kind : {ZelMarshFieldKind::Displacement, ZelMarshFieldKind::Scalar}) {
    const int* o = kind == ZelMarshFieldKind::Scalar ? orders : nullptr;
    const std::string path = Path("out.csv");
    ZelMarshOutputFile out(path);
    std::string error;
    ASSERT_TRUE(out.Open(error)) << error;
    ZelMarshCsvBlockWriter writer(out, Rows(kind, o), c.BlockRows, c.Slots);
    ASSERT_TRUE(writer.Begin(error)) << error;
    const std::size_t blocks = (c.Rows + c.BlockRows - 1) / c.BlockRows;
    // Shuffled, but a block is never taken before the one `slots` places behind it has been
    // taken: a thread waits only for blocks that other threads hold.
    std::vector<std::size_t> order(blocks);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 shuffle(7);
    for (std::size_t i = 0; i < blocks; i += c.Slots)
      std::shuffle(order.begin() + i, order.begin() + std::min(blocks, i + c.Slots), shuffle);
    std::atomic<std::size_t> next{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.Threads; ++t)
      threads.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < blocks;) {
          const std::size_t b = order[i];
          if (!writer.Put(b * c.BlockRows, std::min(c.Rows, (b + 1) * c.BlockRows))) ++refused;
        }
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, refused.load());
    ASSERT_TRUE(writer.Finish(error)) << error;
    ASSERT_TRUE(out.Commit(error)) << error;
    EXPECT_EQ(ZelMarshCsvWriter::Format(kind, _Points, _Values, o, 1), ZelReadFile(path));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ZelCsvBlockOrder,
                         ::testing::Values(ZelBlockCase{"one_thread_one_slot", 1000, 64, 1, 1},
                                           ZelBlockCase{"few_slots_many_threads", 5000, 37, 2, 6},
                                           ZelBlockCase{"many_slots", 5000, 100, 64, 4},
                                           ZelBlockCase{"one_block", 10, 256, 4, 3}),
                         [](const ::testing::TestParamInfo<ZelBlockCase>& info) {
                           return info.param.Name;
                         });

TEST_F(ZelCsvBlockWriterTest, AbortReleasesWaitingThreadsAndFailsTheEnd) {
  Fill(300);
  ZelMarshOutputFile out(Path("out.csv"));
  std::string error;
  ASSERT_TRUE(out.Open(error)) << error;
  ZelMarshCsvBlockWriter writer(out, Rows(ZelMarshFieldKind::Position, nullptr), 100, 1);
  ASSERT_TRUE(writer.Begin(error));
  // Block 1 waits for block 0, which never comes.
  std::atomic<int> result{-1};
  std::thread waiting([&] { result = writer.Put(100, 200) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(-1, result.load()) << "block 1 waits for its slot";
  writer.Abort();
  waiting.join();
  EXPECT_EQ(0, result.load());
  EXPECT_FALSE(writer.Put(0, 100));
  EXPECT_FALSE(writer.Finish(error));
  EXPECT_NE(std::string::npos, error.find("0 of 3 blocks")) << error;
}

TEST_F(ZelCsvBlockWriterTest, MissingBlocksFailTheEnd) {
  Fill(300);
  ZelMarshOutputFile out(Path("out.csv"));
  std::string error;
  ASSERT_TRUE(out.Open(error)) << error;
  ZelMarshCsvBlockWriter writer(out, Rows(ZelMarshFieldKind::Position, nullptr), 100, 4);
  ASSERT_TRUE(writer.Begin(error));
  EXPECT_TRUE(writer.Put(0, 100));
  EXPECT_TRUE(writer.Put(200, 300));  // waits formatted for block 1
  EXPECT_FALSE(writer.Finish(error));
  EXPECT_NE(std::string::npos, error.find("1 of 3 blocks")) << error;
}

TEST_F(ZelCsvBlockWriterTest, AFullDeviceFailsThePutAndTheEnd) {
  struct stat info;
  if (::stat("/dev/full", &info) != 0 || !S_ISCHR(info.st_mode)) GTEST_SKIP() << "no /dev/full";
  Fill(5000);
  ZelMarshOutputFile out("/dev/full");
  std::string error;
  ASSERT_TRUE(out.Open(error)) << error;
  ZelMarshCsvBlockWriter writer(out, Rows(ZelMarshFieldKind::Displacement, nullptr), 1000, 2);
  ASSERT_TRUE(writer.Begin(error));  // the header waits in the stream's buffer
  EXPECT_FALSE(writer.Put(0, 1000));
  EXPECT_FALSE(writer.Put(1000, 2000)) << "once failed, nothing more is written";
  EXPECT_FALSE(writer.Finish(error));
  EXPECT_NE(std::string::npos, error.find("/dev/full: write failed: No space left on device"))
      << error;
  // The flat interface on several threads reports the same.
  ZelMarshOutputFile again("/dev/full");
  ASSERT_TRUE(again.Open(error)) << error;
  EXPECT_FALSE(
      ZelMarshCsvWriter::Write(again, Rows(ZelMarshFieldKind::Displacement, nullptr), error, 4));
  EXPECT_NE(std::string::npos, error.find("No space left on device")) << error;
}

// The tool's writing of large tables (many blocks on several threads) to a replaced file: the
// serial formatting's bytes.
TEST_F(ZelCsvBlockWriterTest, FlatWriteOnThreadsGivesTheSerialBytes) {
  Fill(3 * ZelMarshCsvWriter::kParallelRows + 17);
  const std::string expected =
      ZelMarshCsvWriter::Format(ZelMarshFieldKind::Displacement, _Points, _Values, nullptr, 1);
  for (int threads : {1, 7}) {
    const std::string path = Path("out" + std::to_string(threads) + ".csv");
    ZelMarshOutputFile out(path);
    std::string error;
    ASSERT_TRUE(out.Open(error)) << error;
    ASSERT_TRUE(ZelMarshCsvWriter::Write(out, Rows(ZelMarshFieldKind::Displacement, nullptr), error,
                                         threads))
        << error;
    ASSERT_TRUE(out.Commit(error)) << error;
    EXPECT_EQ(expected, ZelReadFile(path)) << threads;
  }
}

}  // namespace
