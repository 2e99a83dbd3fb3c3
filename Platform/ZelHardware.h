// What the machine offers the numerical kernels: the processor's vector instructions and advice
// to the kernel on how to back large buffers.
#pragma once

#include <cstddef>

// True when the processor runs 256-bit AVX2 with fused multiply-add (x86 only; false on other
// processors). Detected once per process; every call returns the same answer.
bool ZelCpuHasAvx2Fma();

// Asks the system to back [address, address + bytes) with huge pages (transparent huge pages on
// Linux; nothing elsewhere). Advice only: the memory stays valid and its contents unchanged
// whether or not the system follows it. The range should start on a page boundary; a null
// address or a zero size does nothing.
void ZelAdviseHugePages(void* address, std::size_t bytes);
