// LS record: k rows over the N pinpoint constraints of one PPC array. Row r states that
//   sum_j v(r, j) . (derivative of phi named by constraint j, at its point)
//     = sum_j v(r, j) . (value of constraint j),
// so a row couples the three components. The vector v(r, j) of row r for constraint j stands at
// position r * N + j of the record's vector array (rows one after the other).
//
// The record holds one reference on its PPC array and owns its N * k vectors.
#pragma once

#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZELMATHMARSH_API ZelMathMarshLSConstraint {
 public:
  // An empty record: no PPC array, no vectors, no row.
  ZelMathMarshLSConstraint() = default;
  // Takes a reference on `constraints` and copies the N * k vectors at `vectors`, where N is
  // the array's count. A null array, null vectors or a negative k report a warning and leave the
  // record empty. When the vector block cannot be allocated a warning is reported and the record
  // keeps its array and k but has no vectors.
  ZelMathMarshLSConstraint(ZelIMathMarshPPCArray* constraints, const ZelMathVector* vectors, int k);
  ZelMathMarshLSConstraint(const ZelMathMarshLSConstraint&) = delete;
  ZelMathMarshLSConstraint& operator=(const ZelMathMarshLSConstraint&) = delete;
  // Releases the PPC array and frees the vectors.
  ~ZelMathMarshLSConstraint();

  ZelIMathMarshPPCArray* GetPPCArray() const { return _Constraints; }
  // The N * k vectors, rows one after the other; null when the record has none.
  ZelMathVector* GetVectors() { return _Vectors; }
  const ZelMathVector* GetVectors() const { return _Vectors; }
  // k, the number of rows.
  int GetNbRows() const { return _NbRows; }

 private:
  ZelIMathMarshPPCArray* _Constraints = nullptr;
  ZelMathVector* _Vectors = nullptr;  // new[] of N * k, freed with delete[] by the record
  int _NbRows = 0;
};
