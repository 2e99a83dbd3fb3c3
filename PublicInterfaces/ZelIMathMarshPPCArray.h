// PPC array: a fixed number of pinpoint constraints in one contiguous block, addressed from 0
// to n - 1, created by CreateMarshPPCArray and filled through SetConstraint and SetValue.
//
// Reference counted (ZelBaseUnknown): the count starts at 0 and the last Release destroys the
// array. A linear XYZ or LS record that holds the array takes its own reference, so an array
// handed to such a record lives as long as the record does.
//
// Results: 0 on success. An array whose storage could not be had (created with n < 1, or
// allocation failure) answers every operation with 666 and changes nothing. Writing a
// constraint at an index outside [0, n) throws ZelMathInputError with code 6; reading one there
// returns 1. Neither ever touches memory outside the block.
#pragma once

#include "ZelBaseUnknown.h"
#include "ZelMathLists.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshPinpointConstraint.h"

class ZELMATHMARSH_API ZelIMathMarshPPCArray : public ZelBaseUnknown {
 public:
  // Replaces the value of constraint `index`. Throws ZelMathInputError (code 6) for an index
  // outside [0, n).
  virtual int SetValue(int index, const ZelMathVector& value) = 0;
  // Replaces constraint `index` whole (value, point, three orders). Throws ZelMathInputError
  // (code 6) for an index outside [0, n).
  virtual int SetConstraint(int index, const ZelMathMarshPinpointConstraint& constraint) = 0;
  // Sets `constraint` to the address of constraint `index` inside the array; the caller may
  // change the constraint through it while the array lives. Outside [0, n) returns 1 and, like
  // an array without storage, leaves `constraint` untouched.
  virtual int GetConstraint(int index, ZelMathMarshPinpointConstraint*& constraint) = 0;
  // Sets `count` to the number of constraints (0, with 666, for an array without storage).
  virtual int GetSize(int& count) const = 0;

  // The number of constraints of `array`; 0 for a null array.
  static int NbPCC(const ZelIMathMarshPPCArray* array);

 protected:
  ~ZelIMathMarshPPCArray() override = default;
};

// A new PPC array of n default constraints (zero points and values, orders 0). With n < 1 it
// reports "Alloc Null" (code 0) and the array has no storage. Null only when the array object
// itself cannot be allocated. The caller releases it with Release.
ZELMATHMARSH_API ZelIMathMarshPPCArray* CreateMarshPPCArray(int n);

// List of PPC arrays (pointers, not owned), indexed from 1.
using ZelListPtrZelIMathMarshPPCArray = ZelList<ZelIMathMarshPPCArray*>;
