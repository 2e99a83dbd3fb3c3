// Multi-threaded evaluation of one function at many points.
#include "ZelFMMMultiEval.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelNuvOutput.h"
#include "ZelThreadSettings.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelFMMMultiEval";

ZelFMMMultiEval::ZelFMMMultiEval(ZelMathMarshFunction* f, const ZelMathVector* points,
                                 double* values, int n)
    : _Function(f), _Points(points), _Values(values), _N(n), _NbThreads(ZelGetNumberOfThreads()) {}

ZelFMMMultiEval::~ZelFMMMultiEval() {
  _Function = nullptr;
  _Points = nullptr;
  _Values = nullptr;
  _N = 0;
  _NbThreads = 0;
}

int ZelFMMMultiEval::EvaluateRange(int first, int last) const {
  if (!_Function || !_Points || !_Values) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (first < 0 || last > _N) return ZelMathErrorMessg("Wrong Indices", 100, kFile, __LINE__);
  int rc = 0;
  for (int i = first; i < last; ++i) {
    ZelMathVector value;
    const int code = _Function->Evaluate(_Points[i], value);
    if (code != 0 && rc == 0) rc = code;
    _Values[i] = value.GetX();
  }
  return rc;
}

int ZelFMMMultiEval::Run() {
  if (!_Function || !_Points || !_Values) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  int T = _NbThreads;
  if (T <= 0 || _N <= 0) {
    EvaluateRange(0, std::max(_N, 0));
    return 0;
  }
  // Cache mode off for the run.
  const bool hadCache = _Function->HasCache();
  if (hadCache) {
    _Function->SetHasCache(false);
    if (_Function->HasCache()) {
      ZelNuvOutput::GetOut() << " Multithreads are not possible if Function use cache"
                             << "\n";
      T = 1;
    }
  }
  // The lazy box cache of a compact function is built here, before any worker evaluates.
  if (auto* solving = dynamic_cast<ZelMathMarshSolvingFunction*>(_Function)) solving->GetBoxes();
  // T contiguous ranges; a thread only for a range that starts before n.
  std::vector<std::thread> workers;
  const double c = static_cast<double>(_N) / T;
  int start = 0;
  try {
    for (int t = 1; t <= T && start < _N; ++t) {
      const int end = std::min(static_cast<int>(std::floor(t * c + 0.5)), _N);
      workers.emplace_back([this, start, end] { EvaluateRange(start, end); });
      start = end;
    }
  } catch (...) {
    for (std::thread& w : workers) w.join();
    if (hadCache) _Function->SetHasCache(true);
    throw;
  }
  // Join in start order, then give the function its cache mode back.
  for (std::thread& w : workers) w.join();
  if (hadCache) _Function->SetHasCache(true);
  return 0;
}
