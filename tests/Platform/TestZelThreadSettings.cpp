// The library-wide number of worker threads: the call, the environment and the cores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "ZelThreadSettings.h"

namespace {

// Sets ZEL_NUM_THREADS for one scope and restores what was there.
class EnvironmentValue {
 public:
  explicit EnvironmentValue(const char* value) {
    const char* old = std::getenv("ZEL_NUM_THREADS");
    _Had = old != nullptr;
    if (_Had) _Old = old;
    if (value)
      setenv("ZEL_NUM_THREADS", value, 1);
    else
      unsetenv("ZEL_NUM_THREADS");
  }
  ~EnvironmentValue() {
    if (_Had)
      setenv("ZEL_NUM_THREADS", _Old.c_str(), 1);
    else
      unsetenv("ZEL_NUM_THREADS");
  }

 private:
  bool _Had = false;
  std::string _Old;
};

}  // namespace

#if defined(__linux__)
// Default thread counts follow the CPU set the thread may use, not the machine's count: a run
// under taskset or in a container limited to k cores gets k threads.
TEST(ZelThreadSettings, CoresAreThoseOfTheAffinityMask) {
  EnvironmentValue env(nullptr);
  cpu_set_t original;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(original), &original));
  EXPECT_EQ(CPU_COUNT(&original), ZelGetNumberOfCores());
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
  const int cores = ZelGetNumberOfCores();
  ZelSetNumberOfThreads(-1);
  const int threads = ZelGetNumberOfThreads();
  ASSERT_EQ(0, sched_setaffinity(0, sizeof(original), &original));
  EXPECT_EQ(1, cores);
  EXPECT_EQ(1, threads);
}
#endif

TEST(ZelThreadSettings, CallThenEnvironmentThenCores) {
  const int cores = ZelGetNumberOfCores();
  ASSERT_GE(cores, 1);
  ZelSetNumberOfThreads(-1);
  struct Case {
    const char* Env;
    int Expected;  // 0: the cores
  } const cases[] = {{nullptr, 0}, {"", 0},  {"3", 3},  {"0", 0},
                     {"-2", 0},    {"x", 0}, {"4x", 0}, {"99999999999", 0}};
  for (const Case& c : cases) {
    EnvironmentValue env(c.Env);
    EXPECT_EQ(c.Expected == 0 ? cores : c.Expected, ZelGetNumberOfThreads())
        << (c.Env ? c.Env : "unset");
  }
  EnvironmentValue env("5");
  ZelSetNumberOfThreads(2);
  EXPECT_EQ(2, ZelGetNumberOfThreads());  // the call wins over the environment
  ZelSetNumberOfThreads(0);
  EXPECT_EQ(cores, ZelGetNumberOfThreads());
  ZelSetNumberOfThreads(-1);
  EXPECT_EQ(5, ZelGetNumberOfThreads());
}

// A scope changes the count of its own thread only, nests, and restores what it found.
TEST(ZelThreadSettings, ScopeCountsForItsThreadOnly) {
  ZelSetNumberOfThreads(6);
  EXPECT_FALSE(ZelIsWorkerThread());
  {
    const ZelThreadCountScope outer(1);
    EXPECT_TRUE(ZelIsWorkerThread());
    EXPECT_EQ(1, ZelGetNumberOfThreads());
    {
      const ZelThreadCountScope inner(3);
      EXPECT_EQ(3, ZelGetNumberOfThreads());
      int other = 0;
      bool otherIsWorker = true;
      std::thread t([&] {
        other = ZelGetNumberOfThreads();
        otherIsWorker = ZelIsWorkerThread();
      });
      t.join();
      EXPECT_EQ(6, other);
      EXPECT_FALSE(otherIsWorker);
    }
    EXPECT_EQ(1, ZelGetNumberOfThreads());
    const ZelThreadCountScope zero(0);  // at least 1
    EXPECT_EQ(1, ZelGetNumberOfThreads());
  }
  EXPECT_FALSE(ZelIsWorkerThread());
  EXPECT_EQ(6, ZelGetNumberOfThreads());
  ZelSetNumberOfThreads(-1);
}
