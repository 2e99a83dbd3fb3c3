// The library-wide number of worker threads, read by every parallel part of the library (the
// multi-threaded evaluation, the command-line tool, the Python module).
//
// ZelSetNumberOfThreads (n) sets it for the process: n >= 1 threads, 0 for one per core, a
// negative n forgets the setting. Until it is set, the environment variable ZEL_NUM_THREADS
// gives it (a whole number; 0, an empty or unreadable value mean one per core).
// ZelGetNumberOfThreads () resolves it: always at least 1. Both may be called from any thread.
#pragma once

void ZelSetNumberOfThreads(int n);
int ZelGetNumberOfThreads();

// Marks the calling thread, for the scope's lifetime, as one worker of a parallel part of the
// library (the partition-of-unity fit solves its boxes this way): ZelGetNumberOfThreads ()
// answers `n` (at least 1) on this thread only, and ZelIsWorkerThread () is true. The dense
// factorizations of a worker keep off the BLAS, whose thread count is one setting for the whole
// process (so that its calls from several workers would take turns), and use their own
// single-thread kernels instead: what a worker computes does not depend on how many workers
// run. Scopes nest; each restores what it found.
class ZelThreadCountScope {
 public:
  explicit ZelThreadCountScope(int n = 1);
  ~ZelThreadCountScope();
  ZelThreadCountScope(const ZelThreadCountScope&) = delete;
  ZelThreadCountScope& operator=(const ZelThreadCountScope&) = delete;

 private:
  int _Previous;
};
bool ZelIsWorkerThread();
// The number of cores this thread may run on (at least 1): on Linux those of its CPU affinity
// mask (taskset, a container's CPU set), elsewhere those the system reports.
int ZelGetNumberOfCores();
