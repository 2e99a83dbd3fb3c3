// Helpers shared by the matrix implementation files (not part of the matrices' interface).
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "ZelMathDiagnostic.h"
#include "ZelSystem.h"

// `count` doubles of `value`; throws ZelMemoryError when they cannot be allocated (including
// counts beyond PTRDIFF_MAX bytes, which no allocation can satisfy).
std::vector<double> ZelMathAllocateCoefs(std::size_t count, double value);
// A copy of `source` allocated like ZelMathAllocateCoefs.
std::vector<double> ZelMathCopyCoefs(const std::vector<double>& source);

// Runs a numerical operation that returns a diagnostic and turns an exhaustion of its working
// storage into ZelMathDiagnostic_NoMemory, so that the operations never throw.
template <class Operation>
ZelMathDiagnostic ZelMathGuard(Operation&& operation) noexcept {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
  } catch (const ZelMemoryError&) {
  }
  return ZelMathDiagnostic_NoMemory;
}
