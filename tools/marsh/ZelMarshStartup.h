// What the tool decides before any shared library is initialised: whether the BLAS library may
// start its worker threads.
//
// The BLAS (the pthread build of the linked BLAS library) starts one worker thread per core in
// its load-time constructor, and the workers spin for about 0.1 s waiting for work on the very
// cores a command's own threads need. Only the commands that fit (and so factor matrices) ever
// call the BLAS; for the others the tool starts the BLAS with one thread (no workers), by
// giving it OPENBLAS_NUM_THREADS=1 before its constructor runs, unless the user set the
// variable (the user's value is always kept). How it is put in place is told at
// ZelMarshOneBlasThread in ZelMarshMain.cpp.
//
// ZEL_MARSH_TIMING=1 in the environment makes the tool report on standard error the threads the
// process had when main began (the BLAS's) and the variable's value then, and `marsh eval` the
// time of each of its phases.
#pragma once

namespace ZelMarshStartup {

// The variable the BLAS reads for its thread count.
constexpr const char* kBlasThreadsVariable = "OPENBLAS_NUM_THREADS";
// The variable that asks for the timing lines.
constexpr const char* kTimingVariable = "ZEL_MARSH_TIMING";

// True when the command of `argv` (its first word that is not an option) never factors a
// matrix: eval, slice, info, stack, surfaces, help. Anything else (fit, implicit, demo, no
// command, an unknown word) may call the BLAS and keeps its threads. Allocates nothing and
// calls no library function but strcmp: it runs before the C library is initialised.
bool NeedsNoBlasThreads(int argc, const char* const* argv);

// True when `envp` (null-terminated "NAME=value" strings) holds `name`.
bool HasVariable(const char* const* envp, const char* name);

// The threads of the process now (the entries of /proc/self/task); -1 when unknown.
int CountThreads();

// True when the timing lines are asked for (ZEL_MARSH_TIMING set and not "0").
bool TimingRequested();

// The line "marsh: N threads at start, OPENBLAS_NUM_THREADS=V" (or "unset") on standard error,
// when the timing lines are asked for; called first thing in main.
void ReportStart();

}  // namespace ZelMarshStartup
