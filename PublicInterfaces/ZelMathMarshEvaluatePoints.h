// Evaluation of a Marsh function at an array of points on the library's threads.
//
//   values[3 (count i + k) + c] = component c of the derivative (dx[k], dy[k], dz[k]) at the
//   point (points[3 i], points[3 i + 1], points[3 i + 2]), world coordinates,
//
// for i < nbPoints and k < count (1 .. 6); a single request (0, 0, 0) goes through Evaluate, so
// that a function in fast mode answers from its partitions, every other request through
// EvaluateDerivatives. The results are those of the same calls made one point after the other
// on the calling thread.
//
// Threads: `threads` when positive, else ZelGetNumberOfThreads () (inside a ZelThreadCountScope
// that of the scope; ZEL_NUM_THREADS; one per core), no more than one per 256 points. Each
// worker runs inside a ZelThreadCountScope (1), so that what the function does in parallel on
// its own does not multiply the threads. A function whose evaluation writes a cache (cache mode,
// the default) is evaluated by the calling thread itself and by one Clone per other worker
// (sharing the kernel object when its evaluation writes nothing: the built-in kernel, Wu /
// Wendland, asymptotic; deep otherwise); a function without cache, and the value of a function
// in fast mode, are shared by all workers. A multi-resolution sum is copied as a sum of copies
// of its parts, its parts in fast mode shared for values. Points are handed out in blocks of
// 256.
//
// Returns 0, or the code of the failing evaluation of the smallest point index (its index in
// *failedIndex when not null, else -1 there), the values of every point written all the same;
// 2 for a count outside 1 .. 6 and 1 for null arrays (nothing written); 666 when not even the
// calling thread could evaluate (never in practice). While it runs, nobody changes the function.
//
// With a control (the second form): `Stop`, once set (by any thread), and `Poll`, called by the
// calling thread after each block it evaluates (progress reports, interruptions) and once more
// when every point is done, returning true, end the workers after their current block; the call
// then returns 110 (interrupted) unless an evaluation failed, and the values of the points not
// reached are left as they were. With `StopAtFailure` a failing evaluation stops the workers the
// same way (the code returned is the failure's, at the smallest index among the points evaluated).
// A count outside 1 .. 3 of Components returns 2 too.
#pragma once

#include <atomic>
#include <cstddef>

#include "ZelMathMarshExport.h"

class ZelMathMarshFunction;

ZELMATHMARSH_API int ZelMathMarshEvaluatePoints(const ZelMathMarshFunction& f, std::size_t nbPoints,
                                                const double* points, int count, const int* dx,
                                                const int* dy, const int* dz, double* values,
                                                int threads = 0, long long* failedIndex = nullptr);

// Points are handed out to the workers in blocks of this many, from index 0 up.
constexpr std::size_t kZelMathMarshEvaluateBlock = 256;

struct ZelMathMarshEvaluateControl {
  const std::atomic<bool>* Stop = nullptr;
  // Points done so far (all workers) when it is called.
  bool (*Poll)(void* context, std::size_t pointsDone) = nullptr;
  void* PollContext = nullptr;
  bool StopAtFailure = false;

  // Called on the worker thread right after each block it evaluated, [first, last) with first a
  // multiple of kZelMathMarshEvaluateBlock, the block's values written; true stops the workers
  // as Stop does. Every block handed out is reported, one holding a failure too, so the blocks
  // reported always make a whole prefix of the points (a consumer that takes them in order
  // never waits for a block that will not come).
  bool (*BlockDone)(void* context, std::size_t first, std::size_t last) = nullptr;
  void* BlockContext = nullptr;

  // Called on each worker thread other than the calling one when it starts (true) and before
  // it ends (false), to bind thread-local state of the caller (a trace capture) to the workers.
  void (*WorkerThread)(void* context, bool starting) = nullptr;
  void* WorkerContext = nullptr;

  // Where the call would clone the function for a worker other than the calling thread, it
  // takes a copy from Acquire instead (null: one worker fewer) and hands it to GiveBack at the
  // end, so that the caller keeps copies between calls (ZelMathMarshCloneForWorker makes them).
  ZelMathMarshFunction* (*Acquire)(void* context) = nullptr;
  void (*GiveBack)(void* context, ZelMathMarshFunction* copy) = nullptr;
  void* CopyContext = nullptr;

  // The layout of `values`: the first `Components` (1 .. 3) components of each derivative,
  // values[Components (count i + k) + c], or with ComponentMajor the derivatives of each
  // component together, values[(Components i + c) count + k].
  int Components = 3;
  bool ComponentMajor = false;
};

ZELMATHMARSH_API int ZelMathMarshEvaluatePoints(const ZelMathMarshFunction& f, std::size_t nbPoints,
                                                const double* points, int count, const int* dx,
                                                const int* dy, const int* dz, double* values,
                                                int threads, long long* failedIndex,
                                                const ZelMathMarshEvaluateControl& control);

// A copy of `f` that one worker thread may evaluate while other threads evaluate `f` or other
// copies, holding one reference (the caller releases it), or null when it cannot be made: a
// Clone in cache mode sharing the kernel object when the kernel's evaluation writes nothing
// (the built-in kernel, Wu / Wendland, asymptotic), deep otherwise (a piecewise-polynomial
// element moves its interval cursor, a kernel of unknown kind is not trusted); a
// multi-resolution sum as a sum of copies of its parts, the parts in fast mode shared when
// `valuesOnly` (their values only read). What the entry point gives each of its workers.
ZELMATHMARSH_API ZelMathMarshFunction* ZelMathMarshCloneForWorker(const ZelMathMarshFunction& f,
                                                                  bool valuesOnly);
