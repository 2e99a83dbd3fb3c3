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
// The number of cores the system reports (at least 1).
int ZelGetNumberOfCores();
