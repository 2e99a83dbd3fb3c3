// Heap accounting shared by the benchmarks that report peak memory. Include it in one source
// file of a benchmark program only: it replaces the C library's allocation functions.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>

// ---- heap accounting -----------------------------------------------------------------------
// The allocation functions of the C library are wrapped so that every allocation of the
// process (ours, Eigen's, the benchmark's) is counted. Not with sanitizers, which wrap them
// themselves.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};
void Count(void* p) {
  if (!p) return;
  const long long now = gLive += static_cast<long long>(malloc_usable_size(p));
  long long peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}
void Uncount(void* p) {
  if (p) gLive -= static_cast<long long>(malloc_usable_size(p));
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  Count(p);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Count(p);
  return p;
}
void* realloc(void* old, size_t size) {
  Uncount(old);
  void* p = __libc_realloc(old, size);
  Count(p ? p : (size ? old : nullptr));
  return p;
}
void free(void* p) {
  Uncount(p);
  __libc_free(p);
}
void* memalign(size_t alignment, size_t size) {
  void* p = __libc_memalign(alignment, size);
  Count(p);
  return p;
}
void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

namespace {
struct HeapWatch {
  long long base = gLive.load();
  HeapWatch() { gPeak.store(base); }
  double PeakMB() const { return static_cast<double>(gPeak.load() - base) / (1024.0 * 1024.0); }
};
}  // namespace
#else
namespace {
struct HeapWatch {
  double PeakMB() const { return 0.0; }
};
}  // namespace
#endif
