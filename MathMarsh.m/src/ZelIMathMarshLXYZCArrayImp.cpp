#include "ZelIMathMarshLXYZCArrayImp.h"

#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelIMathMarshLXYZCArrayImp";

ZelIMathMarshLXYZCArray* CreateMarshLXYZCArray(int n) {
  return new (std::nothrow) ZelIMathMarshLXYZCArrayImp(n);
}

ZelIMathMarshLXYZCArrayImp::ZelIMathMarshLXYZCArrayImp(int n) : _Count(n) {
  // A fresh record allocates its 1 x 1 matrix, which throws when memory runs out; the block
  // itself is refused by the non-throwing new (also for a negative count).
  try {
    if (n >= 0) _Records.reset(new (std::nothrow) ZelMathMarshLinearXYZConstraint[n]);
  } catch (const ZelMemoryError&) {
    _Records.reset();
  }
  if (!_Records) ZelMathWarningPtrNULL(kFile, __LINE__);
}

int ZelIMathMarshLXYZCArrayImp::SetConstraint(int index, ZelIMathMarshPPCArray* constraints,
                                              const ZelMathMxNFullMatrix& coefficients) {
  if (!_Records) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (!IsInside(index)) return ZelMathErrorMessg("Index out of range", 1, kFile, __LINE__);
  if (!constraints) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The new record is built aside: a refused matrix (ZelMathInputError 5) or a failed copy
  // leaves the former record in place. Building it first also takes the new reference before
  // the replaced record lets its own go, so re-storing the same array never destroys it.
  try {
    ZelMathMarshLinearXYZConstraint record(constraints, coefficients);
    _Records[index].Swap(record);
  } catch (const ZelMemoryError&) {
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  return 0;
}

int ZelIMathMarshLXYZCArrayImp::GetPPCArray(int index, ZelIMathMarshPPCArray*& constraints) {
  constraints = nullptr;
  if (!_Records) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (!IsInside(index)) return 1;
  constraints = _Records[index].GetPPCArray();
  return 0;
}

int ZelIMathMarshLXYZCArrayImp::GetConstraint(int index, ZelMathMarshLinearXYZConstraint*& record) {
  record = nullptr;
  if (!_Records) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (!IsInside(index)) return 1;
  record = &_Records[index];
  return 0;
}

int ZelIMathMarshLXYZCArrayImp::GetSize(int& count) const {
  count = 0;
  if (!_Records) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  count = _Count;
  return 0;
}

int ZelIMathMarshLXYZCArrayImp::GetTotalNbRows() const {
  if (!_Records) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return 0;
  }
  int total = 0;
  for (int i = 0; i < _Count; ++i) total += _Records[i].GetNbRows();
  return total;
}
