// Evaluation of a Marsh function (its value or one partial derivative) at many points, from
// several threads, with the clones the Python module's workers take (the tool's eval and slice
// go through the library's entry point instead: ZelMarshEvaluation.h).
//
// A function in cache mode writes its kernel cache while it evaluates, so one function object
// in cache mode must not be evaluated by two threads at once. Each worker therefore evaluates
// its own Clone of the function, in cache mode (the mode every box layout and every derivative
// of a kernel object works in): a shallow clone sharing the kernel object when the kernel's
// evaluation writes nothing (the built-in kernel, the Wu / Wendland kernels, the asymptotic
// kernel), a deep clone (own copies) otherwise: a piecewise-polynomial element in cache mode
// moves its interval cursor, and a kernel of unknown kind is not trusted.
//
// The value of a function in fast mode only reads its multipole partitions: there the workers
// share the function itself (a clone would have to build partitions of its own).
//
// Work is handed out in blocks of kBlock points from an atomic counter. The calling thread
// reports progress (when a context is given) and watches for a stop request: a set `stop`
// flag, or a progress report that answers true, ends the workers after their current block.
//
// Header only, so that the tests link it with the static library and the tool with the shared
// one.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "ZelMarshEvaluation.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelMathPoint.h"
#include "ZelMathProgressContext.h"
#include "ZelThreadSettings.h"

class ZelMarshParallelEvaluator {
 public:
  static constexpr std::size_t kBlock = 256;
  // Fewer points than this per thread are not worth a thread.
  static constexpr std::size_t kMinPointsPerThread = 2048;

  // Workers for `nbPoints` points: `requested` when positive, else the library-wide thread
  // count (ZEL_NUM_THREADS, else one per core); at least 1 and no more than the points justify.
  static int ThreadCount(std::size_t nbPoints, int requested) {
    int n = requested > 0 ? requested : ZelGetNumberOfThreads();
    n = std::max(1, n);
    const std::size_t useful = std::max<std::size_t>(1, nbPoints / kMinPointsPerThread);
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), useful));
  }

  // True when a clone of `f` may share its kernel objects with `f` across threads.
  static bool SharingIsSafe(const ZelMathMarshFunction& f) {
    auto* imp = ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&f));
    if (!imp || imp->GetSolElem()) return false;
    const ZelMathMarshExternFunction* kernel = imp->GetExternRadial();
    return !kernel || kernel->IsAKindOf("ZelMathMarshExternAsymptoticFunction") ||
           kernel->IsAKindOf("ZelMathMarshExternWuFunction");
  }

  // True for a Marsh function in fast mode.
  static bool IsInFastMode(const ZelMathMarshFunction& f) {
    auto* imp = ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&f));
    double tolerance = 0.0;
    return imp && imp->GetFastEvalMode(tolerance);
  }

  // A clone for one worker, holding one reference (the caller releases it); null on failure.
  // A multi-resolution sum gets a sum of clones of its parts, except that a worker which only
  // evaluates values (`values`) shares the parts in fast mode, whose values only read.
  static ZelMathMarshFunction* CloneForThread(const ZelMathMarshFunction& f, bool values = false) {
    if (f.IsAKindOf("ZelMathMarshFunctionMultiResImp"))
      return CloneSumForThread(static_cast<const ZelMathMarshFunctionMultiResImp&>(f), values);
    ZelMathMarshFunction* copy = nullptr;
    if (f.Clone(copy, !SharingIsSafe(f)) != 0 || !copy) return nullptr;
    copy->AddRef();
    return copy;
  }

  static ZelMathMarshFunction* CloneSumForThread(const ZelMathMarshFunctionMultiResImp& f,
                                                 bool values) {
    std::vector<ZelMathMarshFunction*> parts;
    for (int i = 1; i <= f.GetNumberOfParts(); ++i) {
      ZelMathMarshFunction* part = f.GetPart(i);
      ZelMathMarshFunction* copy = nullptr;
      if (part && values && IsInFastMode(*part)) {
        ZelMathMarshFunctionMultiResImp::AddHolder(part);
        copy = part;
      } else if (part) {
        copy = CloneForThread(*part, values);
        if (!copy) {
          for (ZelMathMarshFunction* p : parts)
            if (p) p->Release();
          return nullptr;
        }
      }
      parts.push_back(copy);
    }
    return new ZelMathMarshFunctionMultiResImp(parts.data(), static_cast<int>(parts.size()));
  }

  // One evaluation: the value through Evaluate (so that a fast mode applies), a derivative
  // through EvaluateDerivative.
  static int EvaluateOne(const ZelMathMarshFunction& f, const ZelMathVector& x,
                         const ZelMarshDerivative& der, ZelMathVector& value) {
    if (der.IsValue()) return f.Evaluate(x, value);
    return f.EvaluateDerivative(x, der.Dx, der.Dy, der.Dz, value);
  }

  // values[i] = the derivative `der` of `f` at points[i]. `threads` as in ThreadCount.
  static ZelMarshEvalResult Evaluate(const ZelMathMarshFunction& f,
                                     const std::vector<ZelMathVector>& points,
                                     const ZelMarshDerivative& der,
                                     std::vector<ZelMathVector>& values, int threads,
                                     const std::atomic<bool>* stop,
                                     ZelMathProgressContext* progress) {
    values.assign(points.size(), ZelMathVector(0.0, 0.0, 0.0));
    ZelMarshEvalResult result;
    result.Threads = ThreadCount(points.size(), threads);
    Shared shared(points, der, values, stop);
    std::vector<ZelMathMarshFunction*> clones;
    if (result.Threads > 1 && der.IsValue() && IsInFastMode(f)) {
      // The value in fast mode only reads the function's partitions: the workers share it.
      auto* one = const_cast<ZelMathMarshFunction*>(&f);
      for (int i = 0; i < result.Threads; ++i) {
        one->AddRef();
        clones.push_back(one);
      }
    } else if (result.Threads > 1 && !MakeClones(f, result.Threads, clones, der.IsValue())) {
      result.Code = ZelMathMarsh_InternalFailure;
      return result;
    }
    if (clones.empty()) {
      RunSerial(f, shared, progress);
    } else {
      std::vector<std::thread> workers;
      for (ZelMathMarshFunction* clone : clones)
        workers.emplace_back([clone, &shared] { Work(*clone, shared); });
      Watch(shared, static_cast<int>(clones.size()), progress);
      for (std::thread& t : workers) t.join();
      for (ZelMathMarshFunction* clone : clones) clone->Release();
    }
    result.Code = shared.FailCode;
    result.FailedIndex = shared.FailIndex;
    if (result.Code == 0 && shared.Stopped.load()) result.Code = ZelMathMarsh_Interrupted;
    return result;
  }

 private:
  struct Shared {
    Shared(const std::vector<ZelMathVector>& p, const ZelMarshDerivative& d,
           std::vector<ZelMathVector>& v, const std::atomic<bool>* s)
        : Points(p), Der(d), Values(v), External(s) {}
    const std::vector<ZelMathVector>& Points;
    const ZelMarshDerivative Der;
    std::vector<ZelMathVector>& Values;
    const std::atomic<bool>* External;
    std::atomic<std::size_t> Next{0};
    std::atomic<std::size_t> Done{0};
    std::atomic<int> Finished{0};
    std::atomic<bool> Stopped{false};
    std::mutex FailMutex;
    int FailCode = 0;
    long long FailIndex = -1;

    bool MustStop() const { return Stopped.load() || (External && External->load()); }
    void Fail(std::size_t index, int code) {
      std::lock_guard<std::mutex> lock(FailMutex);
      if (FailIndex < 0 || static_cast<long long>(index) < FailIndex) {
        FailIndex = static_cast<long long>(index);
        FailCode = code;
      }
      Stopped.store(true);
    }
  };

  static bool MakeClones(const ZelMathMarshFunction& f, int n,
                         std::vector<ZelMathMarshFunction*>& clones, bool values) {
    for (int i = 0; i < n; ++i) {
      ZelMathMarshFunction* copy = CloneForThread(f, values);
      if (!copy) {
        for (ZelMathMarshFunction* c : clones) c->Release();
        clones.clear();
        return false;
      }
      clones.push_back(copy);
    }
    return true;
  }

  // Evaluates blocks until none is left or a stop is asked.
  static void Work(const ZelMathMarshFunction& f, Shared& s) {
    const std::size_t n = s.Points.size();
    while (!s.MustStop()) {
      const std::size_t first = s.Next.fetch_add(kBlock);
      if (first >= n) break;
      const std::size_t last = std::min(n, first + kBlock);
      for (std::size_t i = first; i < last; ++i) {
        const int rc = EvaluateOne(f, s.Points[i], s.Der, s.Values[i]);
        if (rc != 0) {
          s.Fail(i, rc);
          break;
        }
      }
      s.Done.fetch_add(last - first);
    }
    if (s.External && s.External->load()) s.Stopped.store(true);
    s.Finished.fetch_add(1);
  }

  static bool Report(Shared& s, ZelMathProgressContext* progress) {
    if (!progress || s.Points.empty()) return false;
    const double done = static_cast<double>(std::min(s.Done.load(), s.Points.size()));
    return progress->SetProgressValue(done / static_cast<double>(s.Points.size()));
  }

  static void Watch(Shared& s, int workers, ZelMathProgressContext* progress) {
    while (s.Finished.load() < workers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (Report(s, progress)) s.Stopped.store(true);
    }
    if (!s.Stopped.load()) Report(s, progress);
  }

  // The same work on the calling thread, reporting after every block.
  static void RunSerial(const ZelMathMarshFunction& f, Shared& s,
                        ZelMathProgressContext* progress) {
    const std::size_t n = s.Points.size();
    for (std::size_t first = 0; first < n && !s.MustStop(); first += kBlock) {
      const std::size_t last = std::min(n, first + kBlock);
      for (std::size_t i = first; i < last; ++i) {
        const int rc = EvaluateOne(f, s.Points[i], s.Der, s.Values[i]);
        if (rc != 0) {
          s.Fail(i, rc);
          return;
        }
      }
      s.Done.store(last);
      if (Report(s, progress)) s.Stopped.store(true);
    }
    if (s.External && s.External->load()) s.Stopped.store(true);
  }
};
