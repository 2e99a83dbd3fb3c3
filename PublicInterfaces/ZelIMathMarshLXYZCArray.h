// LXYZC array: a fixed number of linear XYZ records in one contiguous block, addressed from 0
// to n - 1, created by CreateMarshLXYZCArray. A fresh record has a 1 x 1 zero matrix and no PPC
// array.
//
// Reference counted (ZelBaseUnknown): the last Release destroys the array and every record,
// each releasing its PPC array.
//
// Results: 0 on success. The getters clear their out-parameter before anything else. An array
// whose storage could not be had answers every operation with 666 and changes nothing; an index
// outside [0, n) gives 1 and changes nothing.
#pragma once

#include "ZelBaseUnknown.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathLists.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshLinearXYZConstraint.h"
#include "ZelMathMatrix.h"

class ZELMATHMARSH_API ZelIMathMarshLXYZCArray : public ZelBaseUnknown {
 public:
  // Builds a record from a copy of `coefficients` and `constraints` and stores it at `index`,
  // replacing the record there: the new array gains a reference, the replaced record's array
  // loses one. A null array gives 666 and stores nothing. Throws ZelMathInputError (code 5) when
  // the matrix's column count differs from the array's count; the former record then stays.
  virtual int SetConstraint(int index, ZelIMathMarshPPCArray* constraints,
                            const ZelMathMxNFullMatrix& coefficients) = 0;
  // Sets `constraints` to the PPC array of record `index` (null for a fresh record).
  virtual int GetPPCArray(int index, ZelIMathMarshPPCArray*& constraints) = 0;
  // Sets `record` to the address of record `index` inside the array.
  virtual int GetConstraint(int index, ZelMathMarshLinearXYZConstraint*& record) = 0;
  // Sets `count` to the number of records.
  virtual int GetSize(int& count) const = 0;
  // The sum of the row counts of all records' matrices; 0 when the array has no storage.
  virtual int GetTotalNbRows() const = 0;

 protected:
  ~ZelIMathMarshLXYZCArray() override = default;
};

// A new LXYZC array of n fresh records. When the records cannot be allocated (n < 0 included)
// a warning is reported and the array has no storage. Null only when the array object itself
// cannot be allocated. The caller releases it with Release.
ZELMATHMARSH_API ZelIMathMarshLXYZCArray* CreateMarshLXYZCArray(int n);

// List of LXYZC arrays (pointers, not owned), indexed from 1.
using ZelListPtrZelIMathMarshLXYZCArray = ZelList<ZelIMathMarshLXYZCArray*>;
