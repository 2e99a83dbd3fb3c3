// Evaluation of one function at many points from several threads:
//   values[i] = first component of f->Evaluate(points[i]),  i = 0..n-1.
//
// Run takes the points in the Morton order of their positions, cut into consecutive chunks
// (compact regions, whose points share the function's data in the caches) that shrink towards
// the end of the order. The calling thread and T - 1 worker threads (fewer for fewer than 16
// points per thread) find that order together, in stages taken in turn from shared counters
// (bounds, keys, bucket counts, scatter), then take the chunks in turn: a thread started late
// or slowed by other load takes fewer. Run joins the workers before it returns, and each value
// goes to the caller's index. The threads share the function: for the time of the run its
// cache mode is switched off (and restored afterwards), so that evaluation writes nothing; a
// function whose kernel keeps a cache of its own is evaluated by the calling thread alone. The
// lazy box cache of a compact function is built in the calling thread before the workers
// start. Fast mode, when on, serves every thread. The function must not be changed, and its
// cache mode not touched, while Run executes; the points and values are the caller's (not
// owned) and each value is written by one thread only.
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelMathMarshFunction;

class ZELMATHMARSH_API ZelFMMMultiEval {
 public:
  // The number of threads starts at the library-wide setting (ZelGetNumberOfThreads).
  ZelFMMMultiEval(ZelMathMarshFunction* f, const ZelMathVector* points, double* values, int n);
  ZelFMMMultiEval(const ZelFMMMultiEval&) = delete;
  ZelFMMMultiEval& operator=(const ZelFMMMultiEval&) = delete;
  // Clears the members; frees nothing.
  virtual ~ZelFMMMultiEval();

  // T threads (the calling one among them); T <= 0 evaluates everything in the calling thread,
  // with the cache mode left as it is.
  void SetNumberOfThreads(int threads) { _NbThreads = threads; }
  int GetNumberOfThreads() const { return _NbThreads; }

  // 0; 666 without function, points or values. A thread that cannot be started raises the
  // std::system_error of the thread library (the threads already started stop at their next
  // chunk and are joined first, and the cache mode is restored); the first exception of an
  // evaluation, in whichever thread, stops the others at their next chunk and leaves Run the
  // same way once every thread is joined.
  int Run();
  // values[i] for first <= i < last; 666 without function, points or values, 100 ("Wrong
  // Indices") for a range outside 0..n; otherwise 0, or the first evaluation code that was not.
  int EvaluateRange(int first, int last) const;

 private:
  ZelMathMarshFunction* _Function;
  const ZelMathVector* _Points;
  double* _Values;
  int _N;
  int _NbThreads;
};
