// The three generators draw exact, reproducible sequences; bounds, orders and the switch to the
// C library's generator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ZelMathRandomTool.h"
#include "ZelTestSupport.h"

namespace {

// Reference generators written in 64-bit arithmetic, reduced to 32 bits explicitly, to check
// the library's wrapping 32-bit steps.
std::int64_t Wrap32(std::int64_t v) {
  std::int64_t r = v % 4294967296LL;
  if (r < 0) r += 4294967296LL;
  return r >= 2147483648LL ? r - 4294967296LL : r;
}

std::vector<int> CentralReference(std::int64_t state, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) {
    state = Wrap32(state * 9301 + 49297);
    state = state - 233280 * (state / 233280);  // C++ division truncates toward zero
    out.push_back(static_cast<int>(state < 0 ? -state : state));
  }
  return out;
}

std::vector<int> CongruenceReference(std::int64_t state, std::int64_t bound, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) {
    const std::int64_t s = Wrap32(state * 1103515245LL + 12345);
    // Shift right by 16 of a signed value: floor division by 65536.
    std::int64_t shifted = s / 65536;
    if (s < 0 && shifted * 65536 != s) --shifted;
    state = (shifted + 4294967296LL) % 4294967296LL & bound;  // two's complement bits & bound
    out.push_back(static_cast<int>(state));
  }
  return out;
}

std::vector<int> XorshiftReference(std::uint64_t state, int count) {
  std::uint64_t x = 123456789, y = 362436069, z = 521288629;
  const std::uint64_t mask = 0xFFFFFFFFull;
  std::vector<int> out;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t t = (x ^ ((x << 11) & mask)) & 0x7FFFFFFFull;
    x = y;
    y = z;
    z = state;
    state = (state ^ (state >> 19) ^ t ^ (t >> 8)) & mask;
    const std::int64_t s = state >= 0x80000000ull ? static_cast<std::int64_t>(state) - 4294967296LL
                                                  : static_cast<std::int64_t>(state);
    out.push_back(s == -2147483648LL ? static_cast<int>(s) : static_cast<int>(s < 0 ? -s : s));
  }
  return out;
}

std::vector<int> Draw(ZelMathRandomTool& tool, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(tool.Rand());
  return out;
}

TEST(RandomTool, KnownFirstDraws) {
  ZelMathRandomTool central(1);
  central.SRand(0);
  EXPECT_EQ(central.Rand(), 49297);
  EXPECT_EQ(central.Rand(), 165494);

  ZelMathRandomTool congruence;  // kind 0, never seeded: starts from 101
  EXPECT_EQ(congruence.Rand(), 1045309);

  // Kind 2 from the built state 101: t = (x ^ x << 11) & 0x7FFFFFFF with x = 123456789.
  ZelMathRandomTool xorshift(2);
  const std::uint32_t t = (123456789u ^ (123456789u << 11)) & 0x7FFFFFFFu;
  const std::uint32_t s = 101u ^ (101u >> 19) ^ t ^ (t >> 8);
  EXPECT_EQ(xorshift.Rand(), static_cast<int>(s));
}

struct SequenceCase {
  const char* name;
  int kind;
  int seed;
  short order;  // 0: leave the bound as built
};

class RandomSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(RandomSequenceTest, MatchesTheReferenceGenerator) {
  const SequenceCase& c = GetParam();
  ZelMathRandomTool tool(c.kind);
  if (c.order) {
    ASSERT_EQ(tool.SetRandMaxOrder(c.order), 0);
  }
  tool.SRand(c.seed);
  const int count = 2000;
  std::vector<int> want;
  if (c.kind == 1)
    want = CentralReference(c.seed, count);
  else if (c.kind == 2)
    want = XorshiftReference(static_cast<std::uint32_t>(c.seed), count);
  else
    want = CongruenceReference(c.seed, tool.RandMax(), count);
  const std::vector<int> got = Draw(tool, count);
  ASSERT_EQ(got, want);
  // Every draw lies in [0, RandMax] (kind 2: below 2^31, or exactly -2^31).
  for (int v : got) {
    if (c.kind == 2 && v == INT32_MIN) continue;
    EXPECT_GE(v, 0);
    EXPECT_LE(static_cast<unsigned>(v), tool.RandMax());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RandomSequenceTest,
                         ::testing::Values(SequenceCase{"CentralZero", 1, 0, 0},
                                           SequenceCase{"CentralNegativeSeed", 1, -123456, 0},
                                           SequenceCase{"CentralLargeSeed", 1, 2147483647, 0},
                                           SequenceCase{"CongruenceOne", 0, 1, 0},
                                           SequenceCase{"CongruenceNegativeSeed", 0, -99, 0},
                                           SequenceCase{"CongruenceOrder4", 0, 7, 4},
                                           SequenceCase{"NegativeKindIsCongruence", -3, 5, 0},
                                           SequenceCase{"OtherKindIsCongruence", 7, 11, 0},
                                           SequenceCase{"XorshiftSeeded", 2, 42, 0},
                                           SequenceCase{"XorshiftNegativeSeed", 2, -1, 0}),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) {
                           return info.param.name;
                         });

// The congruence cuts its state to the bound, so it cycles through at most bound + 1 values.
TEST(RandomTool, SmallBoundCongruenceCycles) {
  ZelMathRandomTool tool;
  ASSERT_EQ(tool.SetRandMaxOrder(4), 0);
  std::vector<char> seen(32768, 0);
  int first = -1;
  for (int i = 0; i < 40000; ++i) {
    const int v = tool.Rand();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
    if (seen[v]) {
      first = i;
      break;
    }
    seen[v] = 1;
  }
  EXPECT_GE(first, 0) << "a value comes back within bound + 1 draws";
  EXPECT_LE(first, 32768);
}

struct BoundCase {
  int kind;
  short order;
  int rc;
  unsigned bound;
};

TEST(RandomTool, SetRandMaxOrderActsOnlyOnTheCongruence) {
  const BoundCase cases[] = {
      {0, 4, 0, 0x7FFF},      {0, 5, 0, 0xFFFFF},     {0, 3, 33, 0xFFFFF}, {0, 0, 33, 0xFFFFF},
      {0, -4, 33, 0xFFFFF},   {-1, 4, 0, 0x7FFF},     {1, 4, 0, 233280},   {1, 9, 0, 233280},
      {2, 4, 0, 0x80000000u}, {2, 5, 0, 0x80000000u}, {3, 4, 0, 0xFFFFF},  // kind 3 > 0: nothing
                                                                           // changes
  };
  for (const BoundCase& c : cases) {
    ZelMathRandomTool tool(c.kind);
    EXPECT_EQ(tool.SetRandMaxOrder(c.order), c.rc) << c.kind << " " << c.order;
    EXPECT_EQ(tool.RandMax(), c.bound) << c.kind << " " << c.order;
  }
  // An order 4 then 5 restores the built bound.
  ZelMathRandomTool tool;
  tool.SetRandMaxOrder(4);
  EXPECT_EQ(tool.SetRandMaxOrder(5), 0);
  EXPECT_EQ(tool.RandMax(), 0xFFFFFu);
}

TEST(RandomTool, ForcedToTheCLibrary) {
  for (int kind : {0, 1, 2}) {
    ZelMathRandomTool tool(kind);
    tool.ForceStd();
    EXPECT_EQ(tool.RandMax(), 32767u) << kind;
    tool.SRand(1234);  // seeds the C library too
    const std::vector<int> got = Draw(tool, 20);
    std::srand(1234);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], std::rand()) << kind << " draw " << i;
  }
}

TEST(RandomTool, SameKindAndSeedGiveTheSameSequence) {
  for (int kind : {0, 1, 2}) {
    ZelMathRandomTool a(kind);
    ZelMathRandomTool b(kind);
    a.SRand(77);
    b.SRand(77);
    EXPECT_EQ(Draw(a, 50), Draw(b, 50)) << kind;

    // A copy taken mid-sequence goes on exactly like the original.
    ZelMathRandomTool copy(0);
    copy = a;
    EXPECT_EQ(Draw(copy, 30), Draw(a, 30)) << kind;
  }
}

// Reseeding restarts the congruences; the xorshift history is not part of the seed, so a used
// kind-2 generator reseeded goes on differently from a fresh one.
TEST(RandomTool, ReseedingRestartsTheCongruencesOnly) {
  for (int kind : {0, 1}) {
    ZelMathRandomTool tool(kind);
    tool.SRand(9);
    const std::vector<int> first = Draw(tool, 40);
    tool.SRand(9);
    EXPECT_EQ(Draw(tool, 40), first) << kind;
  }
  ZelMathRandomTool used(2);
  used.SRand(9);
  const std::vector<int> first = Draw(used, 40);
  used.SRand(9);
  EXPECT_NE(Draw(used, 40), first);
}

}  // namespace
