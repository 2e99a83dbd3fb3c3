// A fitted Marsh function as the Python module holds it: one reference on the library's
// function, whether its values are scalars, and the per-thread copies its evaluations use.
//
// The function itself is never evaluated: it stays in cache mode, where an evaluation writes
// the kernel cache, so every evaluating thread works on its own copy (ZelMathMarshCloneForWorker:
// shallow when the kernel writes nothing while it evaluates, deep otherwise). Evaluations run
// on the library's many-points entry point (ZelMathMarshEvaluatePoints), which takes its
// workers' copies from a pool kept between calls, so repeated calls do not copy the
// coefficients again, and any number of Python threads may evaluate one Function at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class ZelMathMarshFunction;

struct ZelPyEvalResult {
  int Code = 0;                // 0, or the code of the first failing evaluation
  long long FailedIndex = -1;  // the smallest index of a point whose evaluation failed
  int Threads = 1;
};

class ZelPyFunction {
 public:
  // Takes over one reference of `function`, which the caller held.
  ZelPyFunction(ZelMathMarshFunction* function, bool scalar);
  ~ZelPyFunction();
  ZelPyFunction(const ZelPyFunction&) = delete;
  ZelPyFunction& operator=(const ZelPyFunction&) = delete;

  const ZelMathMarshFunction& Get() const { return *_Function; }
  bool IsScalar() const { return _Scalar; }
  int Components() const { return _Scalar ? 1 : 3; }

  // `count` (1 to 6) derivatives (dx[k], dy[k], dz[k]) at each of the `n` points of `x` (n * 3
  // doubles), written to out[(i * Components() + c) * count + k] for component c. `threads` 0
  // uses every core; small arrays run on the calling thread only. Needs no GIL. Python's
  // interrupt stops the workers after their block (code 110); the workers' trace lines go to
  // the calling thread's capture.
  ZelPyEvalResult Evaluate(const double* x, std::size_t n, int count, const int* dx, const int* dy,
                           const int* dz, double* out, int threads) const;

  // The record as a MODEL file holds it (stream header, then the function's record); false
  // with `error` when the function cannot be written.
  bool ToBytes(std::vector<unsigned char>& bytes, std::string& error) const;

  // Names of the kernel: "builtin", "wu", "wendland", "asymptotic", "element" or "other".
  std::string KernelName() const;

  // True when the three components of every coefficient agree to 1e-9 of the largest one:
  // the function was fitted to scalar values.
  static bool LooksScalar(const ZelMathMarshFunction& function);

 // The pool: a copy for one thread (one reference), and its return.
  ZelMathMarshFunction* Acquire() const;
  void GiveBack(ZelMathMarshFunction* copy) const;

 private:

  ZelMathMarshFunction* _Function;
  bool _Scalar;
  mutable std::mutex _PoolMutex;
  mutable std::vector<ZelMathMarshFunction*> _Pool;
};
