// Multi-threaded evaluation of one function at many points.
#include "ZelFMMMultiEval.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelNuvOutput.h"
#include "ZelThreadSettings.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelFMMMultiEval";

namespace {

// Spreads the low 10 bits of v so that bit k lands on bit 3k.
std::uint32_t Spread3(std::uint32_t v) {
  v &= 0x3FFu;
  v = (v | (v << 16)) & 0x030000FFu;
  v = (v | (v << 8)) & 0x0300F00Fu;
  v = (v | (v << 4)) & 0x030C30C3u;
  v = (v | (v << 2)) & 0x09249249u;
  return v;
}

// The indices 0..n-1 in the Morton (Z-curve) order of the points on a 1024^3 grid over their
// bounding box, so that consecutive indices are near each other in space and share leaves and
// expansions of a tree in the caches. Stable: points of one grid cell keep their input order.
// Points with a non-finite coordinate go last. Three passes of a 10-bit radix sort.
std::vector<int> MortonOrder(const ZelMathVector* points, int n) {
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (int i = 0; i < n; ++i) {
    const double c[3] = {points[i].GetX(), points[i].GetY(), points[i].GetZ()};
    if (!(std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]))) continue;
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
    }
  }
  double scale[3];
  for (int a = 0; a < 3; ++a) {
    const double w = hi[a] - lo[a];
    scale[a] = (w > 0.0 && std::isfinite(w)) ? 1023.0 / w : 0.0;
  }
  // Keys of 30 bits; 2^30 marks a non-finite point (sorted after every finite one).
  std::vector<std::uint32_t> key(n);
  for (int i = 0; i < n; ++i) {
    const double c[3] = {points[i].GetX(), points[i].GetY(), points[i].GetZ()};
    if (!(std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]))) {
      key[i] = 1u << 30;
      continue;
    }
    std::uint32_t q[3];
    for (int a = 0; a < 3; ++a) {
      const double t = (c[a] - lo[a]) * scale[a];
      q[a] = static_cast<std::uint32_t>(std::min(std::max(t, 0.0), 1023.0));
    }
    key[i] = Spread3(q[0]) | (Spread3(q[1]) << 1) | (Spread3(q[2]) << 2);
  }
  std::vector<int> order(n), next(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  for (int shift = 0; shift <= 30; shift += 10) {
    const int buckets = shift == 30 ? 2 : 1024;
    std::vector<int> count(buckets + 1, 0);
    for (int i = 0; i < n; ++i) ++count[((key[order[i]] >> shift) & 0x3FFu) + 1];
    for (int b = 0; b < buckets; ++b) count[b + 1] += count[b];
    for (int i = 0; i < n; ++i) next[count[(key[order[i]] >> shift) & 0x3FFu]++] = order[i];
    order.swap(next);
  }
  return order;
}

}  // namespace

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
  if (_N <= 0) return 0;
  // The points are taken in Morton order: a thread's range of that order is a compact region,
  // whose points share the near lists and expansions of the fast tree (and the boxes of a
  // compact function) in the caches. Each value is still written to the caller's index.
  const std::vector<int> order = MortonOrder(_Points, _N);
  ZelMathMarshFunction* const f = _Function;
  const ZelMathVector* const points = _Points;
  double* const values = _Values;
  auto evaluate = [f, points, values, &order](int first, int last) {
    for (int k = first; k < last; ++k) {
      const int i = order[k];
      ZelMathVector value;
      f->Evaluate(points[i], value);
      values[i] = value.GetX();
    }
  };
  int T = _NbThreads;
  if (T <= 0) {
    evaluate(0, _N);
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
  // T threads take consecutive chunks of the order from a shared counter, about 32 per thread,
  // so that a thread slowed by the machine's other load or by dearer points hands its share to
  // the others; a chunk is a compact region. A thread only for a range that starts before n.
  const int chunk = std::max(16, _N / (32 * T));
  std::atomic<int> next(0);
  auto work = [&evaluate, &next, chunk, n = _N] {
    ZelThreadCountScope worker(1);  // what the function runs inside starts no threads
    for (;;) {
      const int first = next.fetch_add(chunk);
      if (first >= n) return;
      evaluate(first, std::min(n, first + chunk));
    }
  };
  std::vector<std::thread> workers;
  const double c = static_cast<double>(_N) / T;
  int start = 0;
  try {
    for (int t = 1; t <= T && start < _N; ++t) {
      start = std::min(static_cast<int>(std::floor(t * c + 0.5)), _N);
      workers.emplace_back(work);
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
