// The source copy of the vectorised sums is built lazily by the first evaluation, in index
// order or box by box: threads that evaluate one function (cache mode off) from its first use
// build it once between them and all read the same copy, so every thread's values equal the
// values of one thread afterwards, to the bit, and the scalar values within the bound.
#include <atomic>
#include <string>
#include <thread>

#include "TestZelMathMarshFunctionSupport.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshSimdSums.h"
#include "ZelMathPlane.h"

namespace {

struct CopyCase {
  const char* name;
  double radius;  // Wu support (normalised); 0: the built-in kernel
  short level;    // 9: box cache for narrow supports
  bool symmetric;
};

const CopyCase kCopyCases[] = {
    {"builtin_direct", 0.0, 0, false},
    {"builtin_symmetric", 0.0, 0, true},
    {"wu_direct", 0.7, 0, false},
    {"wu_boxes", 0.25, 9, false},
    {"wu_symmetric_boxes", 0.4, 9, true},
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class ZelMathMarshFunctionSimdThreads : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ZelMathMarshFunctionSimdThreads, ThreadsBuildOneCopyAndAgreeToTheBit) {
  ZelTraceCapture trace;
  const CopyCase& cc = GetParam();
  ZelTestRng rng(17);
  // Sources of derivative order with the built-in kernel only: without cache mode a kernel
  // object refuses their terms.
  const bool builtin = cc.radius == 0.0;
  ZelFunctionData data = RandomData(rng, 600, builtin ? 2 : 1, 0.9, builtin, cc.symmetric);
  data.Level = cc.level;
  std::vector<ZelMathVector> points;
  for (int p = 0; p < 64; ++p) points.push_back(RandomVector(rng, -0.8, 0.8));
  // The scalar values, from a function of its own.
  auto make = [&]() {
    auto f = ZelNewFunction();
    FillFunction(*f, data);
    if (cc.radius > 0.0) f->SetExternSolEm(CreateZelMathMarshWuFunction(3, cc.radius, 2));
    if (cc.symmetric) {
      ZelMathPlane horizontal;
      f->SetSymPlane(&horizontal);
    }
    f->SetHasCache(false);
    return f;
  };
  std::vector<ZelMathVector> scalar(points.size());
  ZelMathMarshSetSimdSums(false);
  {
    auto f = make();
    for (std::size_t p = 0; p < points.size(); ++p) ASSERT_EQ(0, f->Evaluate(points[p], scalar[p]));
  }
  ZelMathMarshSetSimdSums(true);
  // Eight threads start on a function nobody has evaluated (no box cache, no copy yet).
  auto f = make();
  const int nbThreads = 8;
  std::vector<std::vector<ZelMathVector>> values(nbThreads,
                                                 std::vector<ZelMathVector>(points.size()));
  std::atomic<int> ready{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < nbThreads; ++t)
    threads.emplace_back([&, t]() {
      ++ready;
      while (ready.load() < nbThreads) std::this_thread::yield();
      for (std::size_t k = 0; k < points.size(); ++k) {
        const std::size_t p = (k + static_cast<std::size_t>(t) * 7) % points.size();
        if (f->Evaluate(points[p], values[t][p]) != 0) ++failures;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(cc.level >= 9, f->GetBoxes() != nullptr);
  for (std::size_t p = 0; p < points.size(); ++p) {
    ZelMathVector once;
    ASSERT_EQ(0, f->Evaluate(points[p], once));
    for (int t = 0; t < nbThreads; ++t)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(once[c], values[t][p][c]) << "thread " << t;
    ExpectVectorNear(scalar[p], once, 1e-12 * (1.0 + scalar[p].GetNorm()));
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, ZelMathMarshFunctionSimdThreads, ::testing::ValuesIn(kCopyCases),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
