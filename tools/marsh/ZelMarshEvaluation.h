// Evaluation of a MODEL (its value or one partial derivative) at the points of a table, through
// the library's many-points entry point (ZelMathMarshEvaluatePoints): the points and values go
// through flat arrays of doubles, the library's threads do the work (per-worker clones where a
// cache is written, shared functions where evaluation only reads), a set interrupt flag or a
// progress context answering true stops the workers after their current block, and the first
// failing evaluation stops them too.
//
// Header only, so that the tests link it with the static library and the tool with the shared
// one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshEvaluatePoints.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathPoint.h"
#include "ZelMathProgressContext.h"
#include "ZelThreadSettings.h"

struct ZelMarshDerivative {
  int Dx = 0, Dy = 0, Dz = 0;
  bool IsValue() const { return Dx == 0 && Dy == 0 && Dz == 0; }
};

struct ZelMarshEvalResult {
  int Code = 0;                // 0, the first failing evaluation's code, or 110 (interrupted)
  long long FailedIndex = -1;  // the smallest index whose evaluation failed
  int Threads = 1;             // workers used
};

// The entry point hands out its points in blocks of this size, one block per worker at least.
constexpr std::size_t kZelMarshEvaluationBlock = kZelMathMarshEvaluateBlock;

// Workers the entry point uses for `nbPoints` points: `requested` when positive, else the
// library-wide thread count; at least 1 and no more than one per block of points.
inline int ZelMarshEvaluationThreads(std::size_t nbPoints, int requested) {
  const int n = std::max(1, requested > 0 ? requested : ZelGetNumberOfThreads());
  const std::size_t useful = std::max<std::size_t>(
      1, (nbPoints + kZelMarshEvaluationBlock - 1) / kZelMarshEvaluationBlock);
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), useful));
}

namespace ZelMarshEvaluationDetail {

struct PollState {
  ZelMathProgressContext* Progress;
  std::size_t Total;
};

// Called by the calling thread after each of its blocks: the fraction done to the progress
// context, whose answer (the user asked to stop) ends the run.
inline bool Poll(void* context, std::size_t done) {
  auto* s = static_cast<PollState*>(context);
  const double fraction =
      s->Total ? static_cast<double>(std::min(done, s->Total)) / static_cast<double>(s->Total)
               : 1.0;
  return s->Progress->SetProgressValue(fraction);
}

}  // namespace ZelMarshEvaluationDetail

// values[3 i .. 3 i + 2] = the derivative `der` of `f` at points[3 i .. 3 i + 2], i < n (the
// value through Evaluate, so that a fast mode applies). `threads` as in
// ZelMarshEvaluationThreads; `stop` and `progress` may be null. `blockDone`, when not null, is
// called on the worker thread after each block of points (ZelMathMarshEvaluateControl::
// BlockDone: true stops the workers). On a failure or a stop the values are incomplete and
// must not be written.
inline ZelMarshEvalResult ZelMarshEvaluateArrays(
    const ZelMathMarshFunction& f, std::size_t n, const double* points,
    const ZelMarshDerivative& der, double* values, int threads, const std::atomic<bool>* stop,
    ZelMathProgressContext* progress,
    bool (*blockDone)(void* context, std::size_t first, std::size_t last) = nullptr,
    void* blockContext = nullptr) {
  ZelMarshEvalResult result;
  result.Threads = ZelMarshEvaluationThreads(n, threads);
  if (n == 0) {
    if (progress) progress->SetProgressValue(1.0);
    return result;
  }
  ZelMarshEvaluationDetail::PollState state{progress, n};
  ZelMathMarshEvaluateControl control;
  control.Stop = stop;
  control.StopAtFailure = true;
  if (progress) {
    control.Poll = &ZelMarshEvaluationDetail::Poll;
    control.PollContext = &state;
  }
  control.BlockDone = blockDone;
  control.BlockContext = blockContext;
  result.Code = ZelMathMarshEvaluatePoints(f, n, points, 1, &der.Dx, &der.Dy, &der.Dz, values,
                                           result.Threads, &result.FailedIndex, control);
  return result;
}

// values[i] = the derivative `der` of `f` at points[i], as ZelMarshEvaluateArrays.
inline ZelMarshEvalResult ZelMarshEvaluate(const ZelMathMarshFunction& f,
                                           const std::vector<ZelMathVector>& points,
                                           const ZelMarshDerivative& der,
                                           std::vector<ZelMathVector>& values, int threads,
                                           const std::atomic<bool>* stop,
                                           ZelMathProgressContext* progress) {
  const std::size_t n = points.size();
  values.assign(n, ZelMathVector(0.0, 0.0, 0.0));
  std::vector<double> flat(3 * n), out(3 * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) flat[3 * i + c] = points[i][c];
  const ZelMarshEvalResult result =
      ZelMarshEvaluateArrays(f, n, flat.data(), der, out.data(), threads, stop, progress);
  for (std::size_t i = 0; i < n; ++i)
    values[i] = ZelMathVector(out[3 * i], out[3 * i + 1], out[3 * i + 2]);
  return result;
}
