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
// when every point is done, returning true, end the workers after their current block; the call then returns 110 (interrupted)
// unless an evaluation failed, and the values of the points not reached are left as they were.
// With `StopAtFailure` a failing evaluation stops the workers the same way (the code returned is
// the failure's, at the smallest index among the points evaluated).
#pragma once

#include <atomic>
#include <cstddef>

#include "ZelMathMarshExport.h"

class ZelMathMarshFunction;

ZELMATHMARSH_API int ZelMathMarshEvaluatePoints(const ZelMathMarshFunction& f,
                                                std::size_t nbPoints, const double* points,
                                                int count, const int* dx, const int* dy,
                                                const int* dz, double* values, int threads = 0,
                                                long long* failedIndex = nullptr);

struct ZelMathMarshEvaluateControl {
  const std::atomic<bool>* Stop = nullptr;
  // Points done so far (all workers) when it is called.
  bool (*Poll)(void* context, std::size_t pointsDone) = nullptr;
  void* PollContext = nullptr;
  bool StopAtFailure = false;
};

ZELMATHMARSH_API int ZelMathMarshEvaluatePoints(const ZelMathMarshFunction& f,
                                                std::size_t nbPoints, const double* points,
                                                int count, const int* dx, const int* dy,
                                                const int* dz, double* values, int threads,
                                                long long* failedIndex,
                                                const ZelMathMarshEvaluateControl& control);
