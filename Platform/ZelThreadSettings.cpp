// Library-wide number of worker threads.
#include "ZelThreadSettings.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "ZelSystem.h"

namespace {

// -1: not set, the environment decides.
std::atomic<int> gThreads{-1};
// The count of the innermost ZelThreadCountScope of this thread; 0 outside any.
thread_local int tScoped = 0;

// The threads the environment asks for; 0 for "one per core" and for values that cannot be
// read.
int FromEnvironment() {
  const char* text = ZelGetEnv("ZEL_NUM_THREADS");
  if (!text || !*text) return 0;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > INT_MAX) return 0;
  return static_cast<int>(v);
}

}  // namespace

void ZelSetNumberOfThreads(int n) {
  gThreads.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

int ZelGetNumberOfCores() {
#if defined(__linux__)
  // The cores this thread may run on: a container's or a batch system's CPU set, or taskset,
  // leaves fewer than the machine has, and one thread per machine core would then crowd them.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return count;
  }
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

ZelThreadCountScope::ZelThreadCountScope(int n) : _Previous(tScoped) {
  tScoped = n < 1 ? 1 : n;
}

ZelThreadCountScope::~ZelThreadCountScope() { tScoped = _Previous; }

bool ZelIsWorkerThread() { return tScoped > 0; }

int ZelGetNumberOfThreads() {
  if (tScoped > 0) return tScoped;
  int n = gThreads.load(std::memory_order_relaxed);
  if (n < 0) n = FromEnvironment();
  return n == 0 ? ZelGetNumberOfCores() : n;
}
