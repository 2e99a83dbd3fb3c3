#include "ZelPyFunction.h"

#include <algorithm>
#include <cmath>

#include "ZelMarshModelFile.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshEvaluatePoints.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"
#include "ZelPyInterrupt.h"
#include "ZelPyTrace.h"
#include "ZelThreadSettings.h"

namespace {

constexpr std::size_t kMaxPool = 64;
// Fewer points than this per thread are not worth starting a thread.
constexpr std::size_t kMinPointsPerThread = 2048;

// What the library's workers call back during one evaluation: the copies of the pool, the
// trace capture of the calling thread, Python's interrupt.
struct ZelPyEvalContext {
  const ZelPyFunction* Function;
  ZelPyTraceCapture* Capture;
  ZelPyInterruptPoll* Interrupt;
};

ZelMathMarshFunction* AcquireCopy(void* context) {
  return static_cast<ZelPyEvalContext*>(context)->Function->Acquire();
}

void GiveBackCopy(void* context, ZelMathMarshFunction* copy) {
  static_cast<ZelPyEvalContext*>(context)->Function->GiveBack(copy);
}

// The library's trace lines written by a worker go to the capture of the call.
void BindWorker(void* context, bool starting) {
  ZelPyTraceCapture::Bind(starting ? static_cast<ZelPyEvalContext*>(context)->Capture : nullptr);
}

bool PollInterrupt(void* context, std::size_t) {
  ZelPyInterruptPoll* poll = static_cast<ZelPyEvalContext*>(context)->Interrupt;
  return poll && poll->Interrupted();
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
  return ZelMathMarshCloneForWorker(*_Function, false);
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
  const int requested = std::max(1, threads > 0 ? threads : ZelGetNumberOfThreads());
  result.Threads = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(requested), std::max<std::size_t>(1, n / kMinPointsPerThread)));
  if (n == 0) return result;
  // The calling thread evaluates a copy too: the function itself may be evaluated by another
  // Python thread at the same time. The library's other workers take theirs from the pool.
  ZelMathMarshFunction* own = Acquire();
  if (!own) {
    result.Code = ZelMathMarsh_InternalFailure;
    return result;
  }
  ZelPyEvalContext context{this, ZelPyTraceCapture::Current(), ZelPyInterruptPoll::Current()};
  ZelMathMarshEvaluateControl control;
  control.StopAtFailure = true;
  control.Poll = &PollInterrupt;
  control.PollContext = &context;
  control.WorkerThread = &BindWorker;
  control.WorkerContext = &context;
  control.Acquire = &AcquireCopy;
  control.GiveBack = &GiveBackCopy;
  control.CopyContext = &context;
  control.Components = Components();
  control.ComponentMajor = true;  // out[(i * Components() + c) * count + k]
  result.Code = ZelMathMarshEvaluatePoints(*own, n, x, count, dx, dy, dz, out, result.Threads,
                                           &result.FailedIndex, control);
  GiveBack(own);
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
