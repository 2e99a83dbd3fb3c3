/*
 * Ties k rows of vectors to an array of pinpoint constraints: the object shares the array through
 * its reference count but owns a private copy of the N * k vectors, N being the array's constraint
 * count.
 */
#include "ZelMathMarshLSConstraint.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "ZelMathMarshErrors.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshLSConstraint";

ZelMathMarshLSConstraint::ZelMathMarshLSConstraint(ZelIMathMarshPPCArray* constraints,
                                                   const ZelMathVector* vectors, int k) {
  if (!constraints || !vectors || k < 0) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return;
  }
  _Constraints = constraints;
  _Constraints->AddRef();
  _NbRows = k;
  // N * k in 64 bits: two int factors cannot overflow it.
  const std::int64_t count =
      static_cast<std::int64_t>(ZelIMathMarshPPCArray::NbPCC(constraints)) * k;
  // With no vectors to copy, the array reference and the row count are still kept.
  if (count == 0) return;
  _Vectors = new (std::nothrow) ZelMathVector[static_cast<std::size_t>(count)];
  if (!_Vectors) {
    ZelMathWarningPtrNULL(kFile, __LINE__);
    return;
  }
  std::copy(vectors, vectors + count, _Vectors);
}

ZelMathMarshLSConstraint::~ZelMathMarshLSConstraint() {
  delete[] _Vectors;
  if (_Constraints) _Constraints->Release();
}
