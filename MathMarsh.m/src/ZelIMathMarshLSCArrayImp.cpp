/*
 * Keeps a fixed number of slots, filled or replaced by SetConstraint and read back through Slot,
 * which makes the storage and range checks for the per-index getters. Those getters clear their
 * output first, so a failed call leaves null or 0 there. An empty slot is not an error: it reads
 * as null or 0 rows with result 0.
 */
#include "ZelIMathMarshLSCArrayImp.h"

#include <new>

#include "ZelMathMarshErrors.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelIMathMarshLSCArrayImp";

ZelIMathMarshLSCArray* CreateMarshLSCArray(int n) {
  return new (std::nothrow) ZelIMathMarshLSCArrayImp(n);
}

ZelIMathMarshLSCArrayImp::ZelIMathMarshLSCArrayImp(int n) : _Count(n) {
  if (n >= 1) _Slots.reset(new (std::nothrow) std::unique_ptr<ZelMathMarshLSConstraint>[n]);
  if (!_Slots) ZelMathWarningPtrNULL(kFile, __LINE__);
}

int ZelIMathMarshLSCArrayImp::SetConstraint(int index, ZelIMathMarshPPCArray* constraints,
                                            const ZelMathVector* vectors, int k) {
  if (!_Slots) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (!IsInside(index)) return ZelMathErrorMessg("Index out of range", 1, kFile, __LINE__);
  // The new record takes its reference on the array before the old one releases its own, so
  // replacing a record by one over the same array never destroys that array.
  std::unique_ptr<ZelMathMarshLSConstraint> record(
      new (std::nothrow) ZelMathMarshLSConstraint(constraints, vectors, k));
  // When the allocation is refused this stores null, so the former record is destroyed and the
  // slot ends up empty.
  _Slots[index] = std::move(record);
  if (!_Slots[index]) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

// The getter passes its own __LINE__ so that the missing-storage report points at it and not at
// this helper.
ZelMathMarshLSConstraint* ZelIMathMarshLSCArrayImp::Slot(int index, int& result, int line) const {
  result = 0;
  if (!_Slots) {
    result = ZelMathErrorPtrNULL(kFile, line, 666);
    return nullptr;
  }
  if (!IsInside(index)) {
    // A bad index is returned without any message here, unlike in SetConstraint.
    result = 1;
    return nullptr;
  }
  return _Slots[index].get();
}

int ZelIMathMarshLSCArrayImp::GetPPCArray(int index, ZelIMathMarshPPCArray*& constraints) {
  constraints = nullptr;
  int result = 0;
  if (ZelMathMarshLSConstraint* record = Slot(index, result, __LINE__))
    constraints = record->GetPPCArray();
  return result;
}

int ZelIMathMarshLSCArrayImp::GetVectors(int index, ZelMathVector*& vectors) {
  vectors = nullptr;
  int result = 0;
  if (ZelMathMarshLSConstraint* record = Slot(index, result, __LINE__))
    vectors = record->GetVectors();
  return result;
}

int ZelIMathMarshLSCArrayImp::GetNbRows(int index, int& k) const {
  k = 0;
  int result = 0;
  if (ZelMathMarshLSConstraint* record = Slot(index, result, __LINE__)) k = record->GetNbRows();
  return result;
}

int ZelIMathMarshLSCArrayImp::GetSize(int& count) const {
  count = 0;
  if (!_Slots) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  count = _Count;
  return 0;
}

int ZelIMathMarshLSCArrayImp::GetTotalNbRows() const {
  if (!_Slots) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return 0;
  }
  int total = 0;
  // Empty slots add nothing: records of 3 and 2 rows with an empty slot between them give 5.
  for (int i = 0; i < _Count; ++i)
    if (_Slots[i]) total += _Slots[i]->GetNbRows();
  return total;
}
