/*
 * Stores n pinpoint constraints in one block that is never resized, written by assignment and read
 * through pointers into it. The setters and GetConstraint test for storage before the index,
 * because the count stays n even without a block and a range check alone would let a null block be
 * indexed. A bad index makes the setters throw, while GetConstraint reports it with code 1.
 */
#include "ZelIMathMarshPPCArrayImp.h"

#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelIMathMarshPPCArrayImp";

ZelIMathMarshPPCArray* CreateMarshPPCArray(int n) {
  return new (std::nothrow) ZelIMathMarshPPCArrayImp(n);
}

int ZelIMathMarshPPCArray::NbPCC(const ZelIMathMarshPPCArray* array) {
  if (!array) return 0;
  int count = 0;
  // The error code can be dropped: an array without storage sets the count to 0, the same answer
  // as for a null array.
  array->GetSize(count);
  return count;
}

ZelIMathMarshPPCArrayImp::ZelIMathMarshPPCArrayImp(int n) : _Count(n) {
  if (n < 1) {
    ZelMathErrorMessg("Alloc Null", 0, kFile, __LINE__);
    return;
  }
  // Default constraints cannot throw; a refused block leaves the array without storage.
  _Constraints.reset(new (std::nothrow) ZelMathMarshPinpointConstraint[n]);
}

void ZelIMathMarshPPCArrayImp::RequireInside(int index, int line) const {
  if (!IsInside(index)) ZelError::Throw(ZelMathInputError(6), kFile, line);
}

int ZelIMathMarshPPCArrayImp::SetValue(int index, const ZelMathVector& value) {
  if (!_Constraints) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  RequireInside(index, __LINE__);
  _Constraints[index].ChangeValue() = value;
  return 0;
}

int ZelIMathMarshPPCArrayImp::SetConstraint(int index,
                                            const ZelMathMarshPinpointConstraint& constraint) {
  if (!_Constraints) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  RequireInside(index, __LINE__);
  _Constraints[index] = constraint;
  return 0;
}

int ZelIMathMarshPPCArrayImp::GetConstraint(int index,
                                            ZelMathMarshPinpointConstraint*& constraint) {
  if (!_Constraints) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (!IsInside(index)) return ZelMathErrorMessg("Index out of range", 1, kFile, __LINE__);
  // The pointer leads into the array's own block, so it must not be used after the array is
  // destroyed.
  constraint = &_Constraints[index];
  return 0;
}

int ZelIMathMarshPPCArrayImp::GetSize(int& count) const {
  if (!_Constraints) {
    // Without storage no constraint can be read: a count of 0 keeps callers' loops empty.
    count = 0;
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  count = _Count;
  return 0;
}
