// The partition-of-unity fit spread over the ranks of an MPI job (run under mpirun with 1, 2
// and 3 ranks): the same PUM function bit for bit as a fit in one process, a failed
// sub-problem and an interruption that end every rank with the same code, a refused fit, and a
// rank that never answers. Every test is collective: all ranks run it, rank 0 checks the result.
#include <gtest/gtest.h>
#include <mpi.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestZelPUMFitSupport.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathProgressContext.h"
#include "ZelMathStream.h"
#include "ZelPUMMarshFitter.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshMPIFitter.h"
#include "ZelTestSupport.h"

namespace {

const ZelMathBox kDomain(0, 2, 0, 1, 0, 1);

int Rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int Size() {
  int size = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

std::vector<unsigned char> Record(const ZelPUMMarshFunction& f) {
  ZelMathMemoryStream stream(1712, false);
  EXPECT_EQ(0, f.Stream(stream));
  return stream.GetBytes();
}

// The same codes on every rank: each rank's code gathered on all.
std::vector<int> AllCodes(int code) {
  std::vector<int> codes(static_cast<std::size_t>(Size()));
  MPI_Allgather(&code, 1, MPI_INT, codes.data(), 1, MPI_INT, MPI_COMM_WORLD);
  return codes;
}

// A linear record tying two far apart points (it goes to the boxes of both, solved on rank 0).
struct LinearRecord {
  LinearRecord() {
    ZelIMathMarshPPCArray* pair = CreateMarshPPCArray(2);
    const ZelMathVector a(0.2, 0.3, 0.5), b(1.8, 0.7, 0.5);
    pair->SetConstraint(0, ZelMathMarshPinpointConstraint(a, ZelMathVector(0.1, 0, 0), 0, 0, 0));
    pair->SetConstraint(1, ZelMathMarshPinpointConstraint(b, ZelMathVector(0.2, 0, 0), 0, 0, 0));
    Records = CreateMarshLXYZCArray(1);
    Records->AddRef();
    Records->SetConstraint(0, pair, ZelMathMxNFullMatrix(1, 2, 1.0));
    List.Append(Records);
  }
  ~LinearRecord() { Records->Release(); }
  ZelIMathMarshLXYZCArray* Records;
  ZelListPtrZelIMathMarshLXYZCArray List;
};

struct SameFitCase {
  const char* Name;
  int Points;
  double MaxPerBox;
  bool Wu;       // a Wu kernel object (every sub-problem solves with its own copy)
  bool Records;  // with a linear record besides the value constraints
  int Threads;
};

class MPIFitSame : public ::testing::TestWithParam<SameFitCase> {};

TEST_P(MPIFitSame, BitIdenticalToOneProcess) {
  const SameFitCase& c = GetParam();
  ZelTraceCapture trace;
  ZelTestRng rng;  // the same points on every rank; only rank 0's are read
  ZelPUMTest::FieldArray data(ZelPUMTest::UniformPoints(rng, c.Points, kDomain));
  LinearRecord record;
  const ZelListPtrZelIMathMarshLXYZCArray noRecords;
  const ZelListPtrZelIMathMarshLXYZCArray& lxyzc = c.Records ? record.List : noRecords;
  ZelMathMarshExternFunction* wu = c.Wu ? CreateZelMathMarshWuFunction(3, 1.5, 1) : nullptr;
  if (wu) wu->AddRef();
  auto configure = [&](ZelPUMFitSettings& s) {
    s.MaxPointsPerBox = c.MaxPerBox;
    s.Kernel = wu;
    s.Threads = c.Threads;
  };

  std::vector<unsigned char> alone;
  if (Rank() == 0) {
    ZelPUMMarshFitter fitter;
    configure(fitter.GetSettings());
    std::srand(99);  // the complement's first pick
    ASSERT_EQ(0, fitter.Fit(data.List(), lxyzc, nullptr)) << trace.Text();
    alone = Record(*fitter.GetResult());
  }

  ZelPUMMarshMPIFitter mpi(MPI_COMM_WORLD);
  configure(mpi.GetSettings());
  mpi.SetTimeout(60.0);
  std::srand(99);
  const int rc = mpi.Fit(data.List(), lxyzc, nullptr);
  for (int code : AllCodes(rc)) EXPECT_EQ(0, code);
  if (Rank() != 0) {
    EXPECT_EQ(nullptr, mpi.GetResult());
  } else {
    ASSERT_EQ(0, rc) << trace.Text();
    ASSERT_NE(nullptr, mpi.GetResult());
    EXPECT_TRUE(Record(*mpi.GetResult()) == alone) << c.Name;
    // Every box solved once, somewhere; with several ranks, by more than rank 0 alone.
    const std::vector<ZelPUMRankStatistics>& ranks = mpi.GetRankStatistics();
    ASSERT_EQ(static_cast<std::size_t>(Size()), ranks.size());
    int boxes = 0, busy = 0;
    long long rows = 0;
    for (const ZelPUMRankStatistics& r : ranks) {
      boxes += r.Boxes;
      rows += r.Rows;
      busy += r.Boxes > 0 ? 1 : 0;
    }
    EXPECT_EQ(mpi.GetStatistics().Boxes, boxes);
    EXPECT_EQ(mpi.GetStatistics().TotalRows, rows);
    EXPECT_EQ(std::min(Size(), mpi.GetStatistics().Boxes), busy);
  }
  if (wu) wu->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MPIFitSame,
    ::testing::Values(SameFitCase{"built-in", 600, 80, false, false, 2},
                      SameFitCase{"Wu kernel", 400, 80, true, false, 1},
                      SameFitCase{"linear record", 500, 120, false, true, 2},
                      SameFitCase{"one box", 60, 1000, false, false, 1}),
    [](const ::testing::TestParamInfo<SameFitCase>& info) {
      std::string name = info.param.Name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(MPIFit, FailedBoxEndsEveryRankWithItsId) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelPUMTest::FieldArray data(ZelPUMTest::UniformPoints(rng, 700, kDomain));
  // A system limit of 319 equations holds the complement's 280 constraints but not the largest
  // boxes' (up to 400 points): some boxes fail, on whichever rank they were given.
  ZelPUMMarshMPIFitter mpi(MPI_COMM_WORLD);
  mpi.GetSettings().MaxPointsPerBox = 400;
  mpi.GetSettings().MaxDimScale = 0.11;
  mpi.GetSettings().Threads = 2;
  mpi.SetTimeout(60.0);
  std::srand(5);
  const int rc = mpi.Fit(data.List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr);
  EXPECT_NE(0, rc);
  EXPECT_NE(ZelMathMarsh_Interrupted, rc);
  for (int code : AllCodes(rc)) EXPECT_EQ(rc, code);
  EXPECT_EQ(nullptr, mpi.GetResult());
  ASSERT_FALSE(mpi.GetFailures().empty());
  // Every rank names the same first failing box.
  int first = mpi.GetFailures().front().Id;
  EXPECT_GE(first, 0);
  EXPECT_EQ(rc, mpi.GetFailures().front().Code);
  int lowest = first;
  MPI_Allreduce(MPI_IN_PLACE, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  int highest = first;
  MPI_Allreduce(MPI_IN_PLACE, &highest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  EXPECT_EQ(lowest, highest);
}

std::atomic<int> gReports{0};
int gStopAt = 0;
unsigned char StopAfter(int, int) {
  return ++gReports >= gStopAt ? 1 : 0;
}

TEST(MPIFit, InterruptionOnRankZeroEndsEveryRank) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelPUMTest::FieldArray data(ZelPUMTest::UniformPoints(rng, 900, kDomain));
  ZelPUMMarshMPIFitter mpi(MPI_COMM_WORLD);
  mpi.GetSettings().MaxPointsPerBox = 100;
  mpi.GetSettings().Threads = 1;
  mpi.SetTimeout(60.0);
  // Early (during the covering) and late (while the boxes are solved on every rank).
  for (int stopAt : {2, 40}) {
    gReports = 0;
    gStopAt = stopAt;
    ZelMathProgressContext* progress = new ZelMathProgressContext(&StopAfter, 0, 100);
    progress->AddRef();
    std::srand(3);
    const int rc = mpi.Fit(data.List(), ZelListPtrZelIMathMarshLXYZCArray(),
                           Rank() == 0 ? progress : nullptr);
    for (int code : AllCodes(rc)) EXPECT_EQ(ZelMathMarsh_Interrupted, code) << stopAt;
    EXPECT_EQ(nullptr, mpi.GetResult());
    progress->Release();
  }
}

TEST(MPIFit, RefusedSettingsEndEveryRank) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelPUMTest::FieldArray data(ZelPUMTest::UniformPoints(rng, 100, kDomain));
  ZelPUMMarshMPIFitter mpi(MPI_COMM_WORLD);
  mpi.GetSettings().Overlap = 0.9;
  const int rc = mpi.Fit(data.List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr);
  for (int code : AllCodes(rc)) EXPECT_EQ(ZelMathMarsh_Failure, code);
  if (Rank() == 0) {
    EXPECT_NE(std::string::npos, trace.Text().find("Overlapping rate"));
  }
}

TEST(MPIFit, RankThatNeverAnswersFailsTheFitInBoundedTime) {
  if (Size() < 2) GTEST_SKIP() << "needs two ranks";
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelPUMTest::FieldArray data(ZelPUMTest::UniformPoints(rng, 300, kDomain));
  {
    ZelPUMMarshMPIFitter mpi(MPI_COMM_WORLD);
    mpi.GetSettings().MaxPointsPerBox = 80;
    mpi.GetSettings().Threads = 1;
    mpi.SetTimeout(1.5);
    if (Rank() != 1) {  // rank 1 takes its share and never comes back
      const double started = MPI_Wtime();
      const int rc = mpi.Fit(data.List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr);
      EXPECT_EQ(ZelPUMMarshMPIFitter::kLostRank, rc);
      EXPECT_LT(MPI_Wtime() - started, 30.0);
      if (Rank() == 0) {
        EXPECT_NE(std::string::npos, mpi.GetTransportReport().find("rank 1 "))
            << mpi.GetTransportReport();
        ASSERT_FALSE(mpi.GetFailures().empty());
        EXPECT_EQ(ZelPUMMarshMPIFitter::kLostRank, mpi.GetFailures().back().Code);
      }
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
}

// Run on its own (mpi.pum.rank_dies): rank 1 dies before the fit. The job must end, not hang:
// either the launcher ends it on the death, or rank 0 finds the rank lost within its timeout
// and ends it as a caller should, with MPI_Abort.
TEST(MPIFitDeath, DISABLED_RankThatDiesEndsTheJob) {
  ZelTestRng rng;
  ZelPUMTest::FieldArray data(ZelPUMTest::UniformPoints(rng, 300, kDomain));
  ZelPUMMarshMPIFitter mpi(MPI_COMM_WORLD);
  mpi.GetSettings().MaxPointsPerBox = 80;
  mpi.SetTimeout(3.0);
  if (Rank() == 1) std::_Exit(3);
  const int rc = mpi.Fit(data.List(), ZelListPtrZelIMathMarshLXYZCArray(), nullptr);
  std::fprintf(stderr, "rank %d: fit ended with code %d: %s\n", Rank(), rc,
               mpi.GetTransportReport().c_str());
  if (rc == ZelPUMMarshMPIFitter::kLostRank) MPI_Abort(MPI_COMM_WORLD, rc);
}

}  // namespace

// Every rank runs every test in the same order (they are collective); rank 0 prints, and the
// job fails when any rank saw a failure.
int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  ::testing::InitGoogleTest(&argc, argv);
  if (Rank() != 0) {
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
  }
  int failed = RUN_ALL_TESTS() != 0 ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Finalize();
  return failed;
}
