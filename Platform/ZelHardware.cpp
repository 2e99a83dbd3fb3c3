/*
 * Probes the processor through compiler builtins and passes memory advice to madvise, with
 * do-nothing fallbacks elsewhere.
 */
#include "ZelHardware.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

bool ZelCpuHasAvx2Fma() {
#if defined(__x86_64__) || defined(__i386__)
  // Static initialisation runs the probe once, even when threads race here.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
#else
  return false;
#endif
}

void ZelAdviseHugePages(void* address, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (address && bytes) madvise(address, bytes, MADV_HUGEPAGE);
#else
  (void)address;
  (void)bytes;
#endif
}
