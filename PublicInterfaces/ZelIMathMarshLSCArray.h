// LSC array: n slots, each empty or owning one LS record, addressed from 0 to n - 1, created
// by CreateMarshLSCArray with every slot empty.
//
// Reference counted (ZelBaseUnknown): the last Release destroys every record (each releases its
// PPC array and frees its vectors) and then the slots.
//
// Results: 0 on success. The getters clear their out-parameter before anything else. An array
// whose storage could not be had answers every operation with 666 and changes nothing; an index
// outside [0, n) gives 1 and changes nothing.
#pragma once

#include "ZelBaseUnknown.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathLists.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshLSConstraint.h"
#include "ZelMathPoint.h"

class ZELMATHMARSH_API ZelIMathMarshLSCArray : public ZelBaseUnknown {
 public:
  // Stores in slot `index` a new record over `constraints` with a copy of the N * k vectors at
  // `vectors` (rows one after the other, N the array's count), destroying the record that was
  // there. A null array or null vectors store an empty record (with a warning). When the new
  // record cannot be allocated: 666, and the slot is left empty.
  virtual int SetConstraint(int index, ZelIMathMarshPPCArray* constraints,
                            const ZelMathVector* vectors, int k) = 0;
  // Sets `constraints` to the PPC array of slot `index` (null for an empty slot).
  virtual int GetPPCArray(int index, ZelIMathMarshPPCArray*& constraints) = 0;
  // Sets `vectors` to the vector array of slot `index`'s record (null for an empty slot).
  virtual int GetVectors(int index, ZelMathVector*& vectors) = 0;
  // Sets `k` to the number of rows of slot `index` (0 for an empty slot).
  virtual int GetNbRows(int index, int& k) const = 0;
  // Sets `count` to the number of slots.
  virtual int GetSize(int& count) const = 0;
  // The sum of k over all non-empty slots; 0 when the array has no storage.
  virtual int GetTotalNbRows() const = 0;

 protected:
  ~ZelIMathMarshLSCArray() override = default;
};

// A new LSC array of n empty slots. With n < 1, or when the slots cannot be allocated, a warning
// is reported and the array has no storage. Null only when the array object itself cannot be
// allocated. The caller releases it with Release.
ZELMATHMARSH_API ZelIMathMarshLSCArray* CreateMarshLSCArray(int n);

// List of LSC arrays (pointers, not owned), indexed from 1.
using ZelListPtrZelIMathMarshLSCArray = ZelList<ZelIMathMarshLSCArray*>;
