// Multi-threaded evaluation of one function at many points.
#include "ZelFMMMultiEval.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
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

bool IsFinite(const ZelMathVector& p) {
  return std::isfinite(p.GetX()) && std::isfinite(p.GetY()) && std::isfinite(p.GetZ());
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One run: the points are evaluated in the Morton (Z-curve) order of their positions on a
// 1024^3 grid over their bounding box, so that consecutive evaluations are near each other in
// space and share the leaves and expansions of a tree (or the boxes of a compact function) in
// the caches. Keys have 30 bits; 2^30 marks a point with a non-finite coordinate (after every
// finite one). The order is found by the participants themselves, in stages:
//   0. bounds      blocks of the input indices, a bounding box each;
//   1. keys        the same blocks: each point's key, and a histogram of the keys' top 12 bits
//                  (4096 buckets and one for the non-finite points) per block;
//   2. offsets     ranges of buckets: the prefix sums of each bucket's counts over the blocks;
//                  the last one done adds the buckets' starts and cuts the chunks;
//   3. scatter     the blocks again: each point's (key, index) at its bucket's next slot, so a
//                  bucket holds its points in input order;
//   4. evaluation  chunks of whole buckets, each sorted by (key, index) first, then evaluated;
//                  a bucket larger than a chunk is cut into chunks left in input order.
// Tasks are taken from one counter per stage, so that any number of participants, from one,
// completes the run, and a thread started late or slowed by other load simply takes fewer.
// The participant that completes a stage's last task does the stage's serial step (when
// there is one) and opens the next stage; the others wait for it. Chunks shrink towards the
// end (a quarter of each participant's share of what is left, down to a floor) so that the
// participants finish together.
class MortonRun {
 public:
  static constexpr int kTopBits = 12;
  static constexpr int kKeyBits = 30;
  static constexpr std::uint32_t kNonFinite = 1u << kKeyBits;
  static constexpr int kBuckets = (1 << kTopBits) + 1;  // the last: non-finite points

  MortonRun(ZelMathMarshFunction* f, const ZelMathVector* points, double* values, int n,
            int participants)
      : _F(f), _Points(points), _Values(values), _N(n), _P(std::max(1, participants)) {
    // Blocks of at least 2048 points, at most four per participant.
    _NbBlocks = std::max(1, std::min(4 * _P, n / 2048));
    _NbRanges = std::min(_NbBlocks, kBuckets);
    _Bounds.resize(6 * static_cast<size_t>(_NbBlocks));
    _Histogram.reset(new int[static_cast<size_t>(_NbBlocks) * kBuckets]);
    _Totals.resize(kBuckets);
    // Not value-initialised: the stages write every entry before it is read.
    _Keys.reset(new std::uint32_t[n]);
    _Slots.reset(new std::uint64_t[n]);
  }

  // Takes part in the run until no task is left; false when the run was abandoned.
  bool Participate() {
    if (!RunStage(
            0, _NbBlocks, [this](int k) { BoundsOf(k); }, [this] { Scale(); }))
      return false;
    if (!RunStage(
            1, _NbBlocks, [this](int k) { KeysOf(k); }, [] {}))
      return false;
    if (!RunStage(
            2, _NbRanges, [this](int j) { PrefixOf(j); }, [this] { Cut(); }))
      return false;
    if (!RunStage(
            3, _NbBlocks, [this](int k) { Scatter(k); }, [] {}))
      return false;
    const int chunks = static_cast<int>(_Chunks.size());
    for (;;) {
      const int c = _Next[4].fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return true;
      if (_Abandoned.load(std::memory_order_relaxed)) return false;
      Evaluate(_Chunks[c]);
    }
  }

  // The participants still working stop at their next task.
  void Abandon() {
    {
      const std::lock_guard<std::mutex> lock(_Mutex);
      _Abandoned.store(true, std::memory_order_relaxed);
    }
    _Wake.notify_all();
  }

 private:
  struct Chunk {
    int First, Last;
    bool Sorted;
  };

  int BlockBegin(int k) const {
    return static_cast<int>(static_cast<long long>(_N) * k / _NbBlocks);
  }

  // Runs the tasks of stage s that are left, then waits until the stage is complete.
  template <class Task, class Last>
  bool RunStage(int s, int tasks, Task task, Last last) {
    for (;;) {
      const int k = _Next[s].fetch_add(1, std::memory_order_relaxed);
      if (k >= tasks) break;
      if (_Abandoned.load(std::memory_order_relaxed)) return false;
      task(k);
      // acq_rel: the participant that completes the last task sees every task's writes.
      if (_Done[s].fetch_add(1, std::memory_order_acq_rel) + 1 == tasks) {
        last();
        {
          const std::lock_guard<std::mutex> lock(_Mutex);
          _Stage.store(s + 1, std::memory_order_release);
        }
        _Wake.notify_all();
      }
    }
    // A short spin (stages end within microseconds of each other on free cores), then asleep:
    // on a loaded machine the participant still in the stage may be waiting for a core, and
    // spinning would keep one from it.
    auto over = [this, s] {
      return _Stage.load(std::memory_order_acquire) > s ||
             _Abandoned.load(std::memory_order_relaxed);
    };
    for (int spin = 0; spin < 512 && !over(); ++spin) Pause();
    if (!over()) {
      std::unique_lock<std::mutex> lock(_Mutex);
      _Wake.wait(lock, over);
    }
    return !_Abandoned.load(std::memory_order_relaxed);
  }

  void BoundsOf(int k) {
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (int i = BlockBegin(k), end = BlockBegin(k + 1); i < end; ++i) {
      const ZelMathVector& p = _Points[i];
      if (!IsFinite(p)) continue;
      const double c[3] = {p.GetX(), p.GetY(), p.GetZ()};
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], c[a]);
        hi[a] = std::max(hi[a], c[a]);
      }
    }
    double* b = &_Bounds[6 * static_cast<size_t>(k)];
    for (int a = 0; a < 3; ++a) {
      b[a] = lo[a];
      b[3 + a] = hi[a];
    }
  }

  // The grid over the box of the finite points: cell = (c - lo) * 1023 / width.
  void Scale() {
    for (int a = 0; a < 3; ++a) {
      double lo = HUGE_VAL, hi = -HUGE_VAL;
      for (int k = 0; k < _NbBlocks; ++k) {
        lo = std::min(lo, _Bounds[6 * static_cast<size_t>(k) + a]);
        hi = std::max(hi, _Bounds[6 * static_cast<size_t>(k) + 3 + a]);
      }
      const double w = hi - lo;
      _Lo[a] = lo;
      _Scale[a] = (w > 0.0 && std::isfinite(w)) ? 1023.0 / w : 0.0;
    }
  }

  std::uint32_t KeyOf(const ZelMathVector& p) const {
    if (!IsFinite(p)) return kNonFinite;
    const double c[3] = {p.GetX(), p.GetY(), p.GetZ()};
    std::uint32_t q[3];
    for (int a = 0; a < 3; ++a) {
      const double t = (c[a] - _Lo[a]) * _Scale[a];
      q[a] = static_cast<std::uint32_t>(std::min(std::max(t, 0.0), 1023.0));
    }
    return Spread3(q[0]) | (Spread3(q[1]) << 1) | (Spread3(q[2]) << 2);
  }

  static int BucketOf(std::uint32_t key) { return static_cast<int>(key >> (kKeyBits - kTopBits)); }

  int* Row(int k) { return _Histogram.get() + static_cast<size_t>(k) * kBuckets; }

  void KeysOf(int k) {
    int* count = Row(k);
    std::fill(count, count + kBuckets, 0);
    for (int i = BlockBegin(k), end = BlockBegin(k + 1); i < end; ++i) {
      const std::uint32_t key = KeyOf(_Points[i]);
      _Keys[i] = key;
      ++count[BucketOf(key)];
    }
  }

  // Buckets of range j: each block's count becomes the number of the bucket's points in the
  // blocks before it; the bucket's total is kept.
  void PrefixOf(int j) {
    const int first = static_cast<int>(static_cast<long long>(kBuckets) * j / _NbRanges);
    const int last = static_cast<int>(static_cast<long long>(kBuckets) * (j + 1) / _NbRanges);
    for (int b = first; b < last; ++b) {
      int sum = 0;
      for (int k = 0; k < _NbBlocks; ++k) {
        int& c = Row(k)[b];
        const int here = c;
        c = sum;
        sum += here;
      }
      _Totals[b] = sum;
    }
  }

  // The buckets' starts (in _Totals, replacing the totals) and the chunks.
  void Cut() {
    const int floor = std::max(16, _N / (128 * _P));
    auto target = [this, floor](int from) { return std::max(floor, (_N - from) / (4 * _P)); };
    int start = 0;  // of the chunk being gathered
    int pos = 0;    // where the current bucket starts
    for (int b = 0; b < kBuckets; ++b) {
      const int count = _Totals[b];
      _Totals[b] = pos;
      if (count == 0) continue;
      if (count > target(start)) {
        if (pos > start) _Chunks.push_back({start, pos, true});
        for (int a = pos; a < pos + count;) {
          const int e = std::min(pos + count, a + target(a));
          _Chunks.push_back({a, e, false});
          a = e;
        }
        pos += count;
        start = pos;
        continue;
      }
      pos += count;
      if (pos - start >= target(start)) {
        _Chunks.push_back({start, pos, true});
        start = pos;
      }
    }
    if (pos > start) _Chunks.push_back({start, pos, true});
  }

  void Scatter(int k) {
    int* next = Row(k);
    for (int b = 0; b < kBuckets; ++b) next[b] += _Totals[b];
    for (int i = BlockBegin(k), end = BlockBegin(k + 1); i < end; ++i) {
      const std::uint32_t key = _Keys[i];
      _Slots[next[BucketOf(key)]++] =
          (static_cast<std::uint64_t>(key) << 32) | static_cast<std::uint32_t>(i);
    }
  }

  void Evaluate(const Chunk& c) {
    std::uint64_t* first = _Slots.get() + c.First;
    std::uint64_t* last = _Slots.get() + c.Last;
    if (c.Sorted) std::sort(first, last);
    // The indices jump about the caller's arrays: their point and value are fetched a few
    // evaluations ahead.
    constexpr int kAhead = 4;
    for (const std::uint64_t* s = first; s != last; ++s) {
#if defined(__GNUC__)
      if (last - s > kAhead) {
        const int j = static_cast<int>(s[kAhead] & 0xFFFFFFFFu);
        __builtin_prefetch(_Points + j);
        __builtin_prefetch(_Values + j, 1);
      }
#endif
      const int i = static_cast<int>(*s & 0xFFFFFFFFu);
      ZelMathVector value;
      _F->Evaluate(_Points[i], value);
      _Values[i] = value.GetX();
    }
  }

  ZelMathMarshFunction* const _F;
  const ZelMathVector* const _Points;
  double* const _Values;
  const int _N;
  const int _P;
  int _NbBlocks = 1;
  int _NbRanges = 1;
  std::vector<double> _Bounds;      // per block: lo x, y, z, hi x, y, z (finite points)
  double _Lo[3] = {0.0, 0.0, 0.0};  // the grid (stage 0's serial step)
  double _Scale[3] = {0.0, 0.0, 0.0};
  std::unique_ptr<int[]> _Histogram;  // per block and bucket: count, then the next slot
  std::vector<int> _Totals;           // per bucket: count, then start
  std::unique_ptr<std::uint32_t[]> _Keys;
  std::unique_ptr<std::uint64_t[]> _Slots;  // (key << 32) | index, bucket by bucket
  std::vector<Chunk> _Chunks;
  std::atomic<int> _Next[5] = {};
  std::atomic<int> _Done[4] = {};
  std::atomic<int> _Stage{0};  // the stages below it are complete
  std::atomic<bool> _Abandoned{false};
  std::mutex _Mutex;  // with _Wake: the sleep of the participants waiting for a stage
  std::condition_variable _Wake;
};

// Switches a function's cache mode off for a run and gives it back at the end.
class CacheModeOff {
 public:
  explicit CacheModeOff(ZelMathMarshFunction* f) : _F(f), _Had(f->HasCache()) {
    if (_Had) _F->SetHasCache(false);
  }
  ~CacheModeOff() {
    if (_Had) _F->SetHasCache(true);
  }
  CacheModeOff(const CacheModeOff&) = delete;
  CacheModeOff& operator=(const CacheModeOff&) = delete;
  bool StillOn() const { return _F->HasCache(); }

 private:
  ZelMathMarshFunction* _F;
  bool _Had;
};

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
  int T = _NbThreads;
  if (T <= 0) {
    MortonRun(_Function, _Points, _Values, _N, 1).Participate();
    return 0;
  }
  // Cache mode off for the run.
  const CacheModeOff cacheOff(_Function);
  if (cacheOff.StillOn()) {
    ZelNuvOutput::GetOut() << " Multithreads are not possible if Function use cache"
                           << "\n";
    T = 1;
  }
  // The lazy box cache of a compact function is built here, before any worker evaluates.
  if (auto* solving = dynamic_cast<ZelMathMarshSolvingFunction*>(_Function)) solving->GetBoxes();
  // The calling thread is one of the T participants; a thread for at most every 16 points.
  const int P = std::max(1, std::min(T, _N / 16));
  MortonRun run(_Function, _Points, _Values, _N, P);
  // The first exception of an evaluation, in whichever thread, stops the others at their next
  // task and leaves Run once every thread is joined.
  std::mutex failedMutex;
  std::exception_ptr failed;
  auto work = [&run, &failedMutex, &failed] {
    try {
      ZelThreadCountScope worker(1);  // what the function runs inside starts no threads
      run.Participate();
    } catch (...) {
      {
        const std::lock_guard<std::mutex> lock(failedMutex);
        if (!failed) failed = std::current_exception();
      }
      run.Abandon();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(P - 1);
  try {
    for (int t = 1; t < P; ++t) workers.emplace_back(work);
  } catch (...) {
    run.Abandon();  // the threads already started are joined; the cache mode is restored after
    for (std::thread& w : workers) w.join();
    throw;
  }
  work();
  for (std::thread& w : workers) w.join();
  if (failed) std::rethrow_exception(failed);
  return 0;
}
