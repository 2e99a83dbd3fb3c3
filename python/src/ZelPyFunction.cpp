#include "ZelPyFunction.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

#include "ZelMarshModelFile.h"
#include "ZelMarshParallelEvaluator.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"
#include "ZelPyInterrupt.h"
#include "ZelPyTrace.h"

namespace {

constexpr std::size_t kBlock = 256;
constexpr std::size_t kMaxPool = 64;

struct ZelPyEvalJob {
  const double* X;
  std::size_t N;
  int Count;
  const int* Dx;
  const int* Dy;
  const int* Dz;
  bool ValueOnly;
  int Components;
  double* Out;
  std::atomic<std::size_t> Next{0};
  std::atomic<bool> Stop{false};
  std::atomic<bool> Interrupted{false};
  std::mutex FailMutex;
  int FailCode = 0;
  long long FailIndex = -1;

  void Fail(std::size_t i, int code) {
    std::lock_guard<std::mutex> lock(FailMutex);
    if (FailIndex < 0 || static_cast<long long>(i) < FailIndex) {
      FailIndex = static_cast<long long>(i);
      FailCode = code;
    }
    Stop.store(true);
  }
};

// Evaluates blocks of points until none is left, one failed or (with `poll`, on the calling
// thread) Python asked to stop.
void Work(const ZelMathMarshFunction& f, ZelPyEvalJob& job, ZelPyInterruptPoll* poll) {
  ZelMathVector values[ZelMathMarshFunctionImp::kMaxDerivatives];
  const std::size_t stride = static_cast<std::size_t>(job.Count * job.Components);
  while (!job.Stop.load(std::memory_order_relaxed)) {
    const std::size_t first = job.Next.fetch_add(kBlock);
    if (first >= job.N) break;
    const std::size_t last = std::min(job.N, first + kBlock);
    for (std::size_t i = first; i < last; ++i) {
      const double* p = job.X + 3 * i;
      const ZelMathVector x(p[0], p[1], p[2]);
      const int rc = job.ValueOnly
                         ? f.Evaluate(x, values[0])
                         : f.EvaluateDerivatives(x, job.Count, job.Dx, job.Dy, job.Dz, values);
      if (rc != 0) {
        job.Fail(i, rc);
        return;
      }
      double* out = job.Out + i * stride;
      for (int c = 0; c < job.Components; ++c)
        for (int k = 0; k < job.Count; ++k) out[c * job.Count + k] = values[k][c];
    }
    if (poll && poll->Interrupted()) {
      job.Interrupted.store(true);
      job.Stop.store(true);
    }
  }
}

}  // namespace

ZelPyFunction::ZelPyFunction(ZelMathMarshFunction* function, bool scalar)
    : _Function(function), _Scalar(scalar) {}

ZelPyFunction::~ZelPyFunction() {
  for (ZelMathMarshFunction* copy : _Pool) copy->Release();
  _Function->Release();
}

ZelMathMarshFunction* ZelPyFunction::Acquire() const {
  {
    std::lock_guard<std::mutex> lock(_PoolMutex);
    if (!_Pool.empty()) {
      ZelMathMarshFunction* copy = _Pool.back();
      _Pool.pop_back();
      return copy;
    }
  }
  return ZelMarshParallelEvaluator::CloneForThread(*_Function);
}

void ZelPyFunction::GiveBack(ZelMathMarshFunction* copy) const {
  {
    std::lock_guard<std::mutex> lock(_PoolMutex);
    if (_Pool.size() < kMaxPool) {
      _Pool.push_back(copy);
      return;
    }
  }
  copy->Release();
}

ZelPyEvalResult ZelPyFunction::Evaluate(const double* x, std::size_t n, int count, const int* dx,
                                        const int* dy, const int* dz, double* out,
                                        int threads) const {
  ZelPyEvalResult result;
  result.Threads = ZelMarshParallelEvaluator::ThreadCount(n, threads);
  if (n == 0) return result;
  ZelPyEvalJob job;
  job.X = x;
  job.N = n;
  job.Count = count;
  job.Dx = dx;
  job.Dy = dy;
  job.Dz = dz;
  job.ValueOnly = count == 1 && dx[0] == 0 && dy[0] == 0 && dz[0] == 0;
  job.Components = Components();
  job.Out = out;

  std::vector<ZelMathMarshFunction*> copies;
  for (int t = 0; t < result.Threads; ++t) {
    ZelMathMarshFunction* copy = Acquire();
    if (!copy) break;
    copies.push_back(copy);
  }
  if (copies.empty()) {
    result.Code = ZelMathMarsh_InternalFailure;
    return result;
  }
  result.Threads = static_cast<int>(copies.size());
  ZelPyTraceCapture* capture = ZelPyTraceCapture::Current();
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < copies.size(); ++t) {
    try {
      workers.emplace_back([&job, &copies, t, capture] {
        ZelPyTraceBinding binding(capture);
        Work(*copies[t], job, nullptr);
      });
    } catch (const std::system_error&) {
      break;  // no more threads: the started ones and this one share the blocks
    }
  }
  Work(*copies[0], job, ZelPyInterruptPoll::Current());
  for (std::thread& w : workers) w.join();
  for (ZelMathMarshFunction* copy : copies) GiveBack(copy);
  result.Code = job.FailCode;
  result.FailedIndex = job.FailIndex;
  if (result.Code == 0 && job.Interrupted.load()) result.Code = ZelMathMarsh_Interrupted;
  return result;
}

bool ZelPyFunction::ToBytes(std::vector<unsigned char>& bytes, std::string& error) const {
  // The bytes of a MODEL file, checksum included, as save() writes them.
  ZelMarshModelOptions options;
  options.ScalarField = _Scalar;
  return ZelMarshModelFile::Encode(*_Function, options, "record", bytes, error);
}

std::string ZelPyFunction::KernelName() const {
  auto* imp = ZelMathMarshFunctionImp::DownCast(_Function);
  if (!imp) return "other";
  if (imp->GetSolElem()) return "element";
  ZelMathMarshExternFunction* kernel = imp->GetExternRadial();
  if (!kernel) return "builtin";
  if (kernel->IsAKindOf("ZelMathMarshExternAsymptoticFunction")) return "asymptotic";
  if (auto* wu = ZelMathMarshExternWuFunction::DownCast(kernel))
    return wu->GetKind() == ZelMathMarshExternWuFunction::KindWendland ? "wendland" : "wu";
  return "other";
}

bool ZelPyFunction::LooksScalar(const ZelMathMarshFunction& function) {
  auto* imp = ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&function));
  if (!imp || !imp->GetSolution()) return false;
  const ZelMathVector* c = imp->GetSolution();
  const int n = imp->GetNumberOfCoefficients();
  double largest = 0.0;
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) largest = std::max(largest, std::fabs(c[i][k]));
  const double tolerance = 1e-9 * largest;
  for (int i = 0; i < n; ++i)
    if (!(std::fabs(c[i][0] - c[i][1]) <= tolerance) ||
        !(std::fabs(c[i][2] - c[i][1]) <= tolerance))
      return false;
  return true;
}
