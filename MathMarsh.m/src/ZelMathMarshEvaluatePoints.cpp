// Evaluation of a function at an array of points on the library's threads (see the header).
#include "ZelMathMarshEvaluatePoints.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelThreadSettings.h"

namespace {

constexpr std::size_t kBlock = kZelMathMarshEvaluateBlock;
constexpr int kMaxRequests = 6;

struct Job {
  const double* Points;
  std::size_t NbPoints;
  int Count;
  const int* Dx;
  const int* Dy;
  const int* Dz;
  double* Values;
  const ZelMathMarshEvaluateControl* Control;
  int Components = 3;
  bool ComponentMajor = false;
  std::atomic<std::size_t> Next{0};
  std::atomic<std::size_t> Done{0};
  std::atomic<bool> Stopped{false};
};

// Evaluates the blocks taken from the counter with `f`, keeping the worker's failure of the
// smallest index and its code. Every block taken is evaluated whole and reported to the
// control's BlockDone before a stop is looked at, so that the blocks reported make a prefix.
// The calling thread (`caller`) polls the control after each of its blocks.
void Work(const ZelMathMarshFunction& f, Job& job, bool caller, int& code, long long& failed) {
  const bool value = job.Count == 1 && job.Dx[0] == 0 && job.Dy[0] == 0 && job.Dz[0] == 0;
  const ZelMathMarshEvaluateControl* control = job.Control;
  ZelMathVector out[kMaxRequests];
  for (;;) {
    if (control) {
      if (job.Stopped.load(std::memory_order_relaxed) ||
          (control->Stop && control->Stop->load(std::memory_order_relaxed))) {
        job.Stopped.store(true, std::memory_order_relaxed);
        return;
      }
    }
    const std::size_t first = job.Next.fetch_add(kBlock, std::memory_order_relaxed);
    if (first >= job.NbPoints) return;
    const std::size_t last = std::min(job.NbPoints, first + kBlock);
    for (std::size_t i = first; i < last; ++i) {
      const double* p = job.Points + 3 * i;
      const ZelMathVector x(p[0], p[1], p[2]);
      const int rc = value ? f.Evaluate(x, out[0])
                           : f.EvaluateDerivatives(x, job.Count, job.Dx, job.Dy, job.Dz, out);
      const int m = job.Components;
      double* v = job.Values + static_cast<std::size_t>(m * job.Count) * i;
      if (m == 3 && !job.ComponentMajor) {
        for (int k = 0; k < job.Count; ++k) {
          v[3 * k] = out[k].GetX();
          v[3 * k + 1] = out[k].GetY();
          v[3 * k + 2] = out[k].GetZ();
        }
      } else {
        for (int k = 0; k < job.Count; ++k)
          for (int c = 0; c < m; ++c)
            v[job.ComponentMajor ? c * job.Count + k : m * k + c] = out[k][c];
      }
      if (rc != 0 && (failed < 0 || static_cast<long long>(i) < failed)) {
        failed = static_cast<long long>(i);
        code = rc;
        if (control && control->StopAtFailure) job.Stopped.store(true, std::memory_order_relaxed);
      }
    }
    if (control) {
      if (control->BlockDone && control->BlockDone(control->BlockContext, first, last))
        job.Stopped.store(true, std::memory_order_relaxed);
      const std::size_t done =
          job.Done.fetch_add(last - first, std::memory_order_relaxed) + (last - first);
      if (caller && control->Poll && control->Poll(control->PollContext, done))
        job.Stopped.store(true, std::memory_order_relaxed);
    }
  }
}

// True when a clone may share the kernel objects of `f` with it across threads: the kernel's
// evaluation writes nothing (the built-in kernel, Wu / Wendland, asymptotic).
bool SharingIsSafe(const ZelMathMarshFunction& f) {
  auto* imp = ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&f));
  if (!imp || imp->GetSolElem()) return false;
  const ZelMathMarshExternFunction* kernel = imp->GetExternRadial();
  return !kernel || kernel->IsAKindOf("ZelMathMarshExternAsymptoticFunction") ||
         kernel->IsAKindOf("ZelMathMarshExternWuFunction");
}

bool IsInFastMode(const ZelMathMarshFunction& f) {
  auto* imp = ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&f));
  double tolerance = 0.0;
  return imp && imp->GetFastEvalMode(tolerance);
}

}  // namespace

// A multi-resolution sum (whose own Clone makes no copy) becomes a sum of copies of its parts,
// except that parts in fast mode are shared when only values are asked (they only read then).
ZelMathMarshFunction* ZelMathMarshCloneForWorker(const ZelMathMarshFunction& f, bool values) {
  if (f.IsAKindOf("ZelMathMarshFunctionMultiResImp")) {
    const auto& sum = static_cast<const ZelMathMarshFunctionMultiResImp&>(f);
    std::vector<ZelMathMarshFunction*> parts;
    for (int i = 1; i <= sum.GetNumberOfParts(); ++i) {
      ZelMathMarshFunction* part = sum.GetPart(i);
      ZelMathMarshFunction* copy = nullptr;
      if (part && values && IsInFastMode(*part)) {
        ZelMathMarshFunctionMultiResImp::AddHolder(part);
        copy = part;
      } else if (part) {
        copy = ZelMathMarshCloneForWorker(*part, values);
        if (!copy) {
          for (ZelMathMarshFunction* p : parts)
            if (p) p->Release();
          return nullptr;
        }
      }
      parts.push_back(copy);
    }
    // Takes over the references of the parts; count 1.
    return new ZelMathMarshFunctionMultiResImp(parts.data(), static_cast<int>(parts.size()));
  }
  ZelMathMarshFunction* copy = nullptr;
  if (f.Clone(copy, !SharingIsSafe(f)) != 0 || !copy) return nullptr;
  copy->AddRef();
  return copy;
}

namespace {

int EvaluatePoints(const ZelMathMarshFunction& f, std::size_t nbPoints, const double* points,
                   int count, const int* dx, const int* dy, const int* dz, double* values,
                   int threads, long long* failedIndex,
                   const ZelMathMarshEvaluateControl* control) {
  if (failedIndex) *failedIndex = -1;
  if (count < 1 || count > kMaxRequests)
    return ZelMathErrorMessg("ZelMathMarshEvaluatePoints: 1 to 6 derivatives", 2,
                             "MathMarsh.m\\src\\ZelMathMarshEvaluatePoints", __LINE__);
  if (control && (control->Components < 1 || control->Components > 3))
    return ZelMathErrorMessg("ZelMathMarshEvaluatePoints: 1 to 3 components", 2,
                             "MathMarsh.m\\src\\ZelMathMarshEvaluatePoints", __LINE__);
  if (nbPoints == 0) return 0;
  if (!points || !dx || !dy || !dz || !values)
    return ZelMathErrorPtrNULL("MathMarsh.m\\src\\ZelMathMarshEvaluatePoints", __LINE__, 1);
  Job job;
  job.Points = points;
  job.NbPoints = nbPoints;
  job.Count = count;
  job.Dx = dx;
  job.Dy = dy;
  job.Dz = dz;
  job.Values = values;
  job.Control = control;
  if (control) {
    job.Components = control->Components;
    job.ComponentMajor = control->ComponentMajor;
  }

  int n = threads > 0 ? threads : ZelGetNumberOfThreads();
  const std::size_t useful = (nbPoints + kBlock - 1) / kBlock;
  n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(1, n)), useful));

  // The functions of the workers: f itself for the calling thread; f again (shared) when its
  // evaluation writes nothing, else a clone each.
  const bool value = count == 1 && dx[0] == 0 && dy[0] == 0 && dz[0] == 0;
  const bool shared = !f.HasCache() || (value && IsInFastMode(f));
  // The caller's copies when it keeps some (Acquire), else clones made here.
  const bool pooled = control && control->Acquire && control->GiveBack;
  std::vector<ZelMathMarshFunction*> clones;
  if (!shared) {
    for (int t = 1; t < n; ++t) {
      ZelMathMarshFunction* copy =
          pooled ? control->Acquire(control->CopyContext) : ZelMathMarshCloneForWorker(f, value);
      if (!copy) break;  // fewer workers
      clones.push_back(copy);
    }
    n = 1 + static_cast<int>(clones.size());
  }

  std::vector<int> codes(n, 0);
  std::vector<long long> failed(n, -1);
  if (n == 1) {
    Work(f, job, true, codes[0], failed[0]);
  } else {
    std::vector<std::thread> workers;
    workers.reserve(n - 1);
    // A thread that cannot be started leaves its share to the others (they take blocks from
    // one counter).
    try {
      for (int t = 1; t < n; ++t)
        workers.emplace_back([&, t] {
          ZelThreadCountScope scope(1);
          if (control && control->WorkerThread) control->WorkerThread(control->WorkerContext, true);
          Work(shared ? f : *clones[t - 1], job, false, codes[t], failed[t]);
          if (control && control->WorkerThread)
            control->WorkerThread(control->WorkerContext, false);
        });
    } catch (const std::system_error&) {
    }
    {
      ZelThreadCountScope scope(1);
      Work(f, job, true, codes[0], failed[0]);
    }
    for (std::thread& w : workers) w.join();
  }
  for (ZelMathMarshFunction* c : clones) {
    if (pooled) {
      control->GiveBack(control->CopyContext, c);
    } else {
      c->Release();
    }
  }
  // The final report, every point done (its answer comes too late to stop anything).
  if (control && control->Poll && !job.Stopped.load())
    control->Poll(control->PollContext, job.Done.load());

  int code = 0;
  long long first = -1;
  for (int t = 0; t < n; ++t)
    if (failed[t] >= 0 && (first < 0 || failed[t] < first)) {
      first = failed[t];
      code = codes[t];
    }
  if (failedIndex) *failedIndex = first;
  if (code == 0 && job.Stopped.load()) code = ZelMathMarsh_Interrupted;
  return code;
}

}  // namespace

int ZelMathMarshEvaluatePoints(const ZelMathMarshFunction& f, std::size_t nbPoints,
                               const double* points, int count, const int* dx, const int* dy,
                               const int* dz, double* values, int threads, long long* failedIndex) {
  return EvaluatePoints(f, nbPoints, points, count, dx, dy, dz, values, threads, failedIndex,
                        nullptr);
}

int ZelMathMarshEvaluatePoints(const ZelMathMarshFunction& f, std::size_t nbPoints,
                               const double* points, int count, const int* dx, const int* dy,
                               const int* dz, double* values, int threads, long long* failedIndex,
                               const ZelMathMarshEvaluateControl& control) {
  return EvaluatePoints(f, nbPoints, points, count, dx, dy, dz, values, threads, failedIndex,
                        &control);
}
