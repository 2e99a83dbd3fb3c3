// Processor feature detection and huge-page advice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZelHardware.h"

namespace {

// Compares the processor check with the compiler's own builtins and confirms that huge-page advice
// changes no byte. The answer must stay the same over repeated calls, and on other processor
// families false is expected. Advice is given on a real buffer, on null and on an empty range.
TEST(CpuFeatures, DetectionAgreesWithTheCompilerAndIsStable) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  const bool expected = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  const bool expected = false;
#endif
  const bool first = ZelCpuHasAvx2Fma();
  EXPECT_EQ(first, expected);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ZelCpuHasAvx2Fma(), first);
}

TEST(HugePages, AdviceLeavesTheBufferUsableAndUnchanged) {
  // aligned_alloc wants a size that is a multiple of the alignment: here 4 MiB at 2 MiB.
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  const std::size_t bytes = 2 * kHuge;
  unsigned char* buffer = static_cast<unsigned char*>(std::aligned_alloc(kHuge, bytes));
  ASSERT_NE(buffer, nullptr);
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating.
  for (std::size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<unsigned char>(i * 7 + 3);
  ZelAdviseHugePages(buffer, bytes);
  bool same = true;
  for (std::size_t i = 0; i < bytes; ++i) same = same && buffer[i] == static_cast<unsigned char>(i * 7 + 3);
  EXPECT_TRUE(same);
  std::memset(buffer, 0x5a, bytes);
  EXPECT_EQ(buffer[0], 0x5a);
  EXPECT_EQ(buffer[bytes - 1], 0x5a);
  std::free(buffer);
}

TEST(HugePages, NullOrEmptyRangesAreIgnored) {
  ZelAdviseHugePages(nullptr, 0);
  ZelAdviseHugePages(nullptr, std::size_t(4) << 20);
  alignas(64) unsigned char small[64] = {1};
  ZelAdviseHugePages(small, 0);
  EXPECT_EQ(small[0], 1);
}

}  // namespace
