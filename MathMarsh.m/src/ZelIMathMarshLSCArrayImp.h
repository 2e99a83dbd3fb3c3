// The LSC array behind CreateMarshLSCArray: n slots, each empty or owning one LS record
// allocated apart.
#pragma once

#include <memory>

#include "ZelIMathMarshLSCArray.h"

class ZelIMathMarshLSCArrayImp : public ZelIMathMarshLSCArray {
 public:
  // n empty slots; with n < 1, or when the slots cannot be allocated, reports a warning and
  // keeps no storage.
  explicit ZelIMathMarshLSCArrayImp(int n);

  int SetConstraint(int index, ZelIMathMarshPPCArray* constraints, const ZelMathVector* vectors,
                    int k) override;
  int GetPPCArray(int index, ZelIMathMarshPPCArray*& constraints) override;
  int GetVectors(int index, ZelMathVector*& vectors) override;
  int GetNbRows(int index, int& k) const override;
  int GetSize(int& count) const override;
  int GetTotalNbRows() const override;

  bool HasStorage() const { return _Slots != nullptr; }

 protected:
  // Destroys every non-empty slot's record (releasing its PPC array, freeing its vectors), then
  // the slots.
  ~ZelIMathMarshLSCArrayImp() override = default;

 private:
  bool IsInside(int index) const { return index >= 0 && index < _Count; }
  // The record of slot `index`, null for an empty slot; `result` gets 666 without storage, 1
  // outside [0, n), else 0.
  ZelMathMarshLSConstraint* Slot(int index, int& result, int line) const;

  std::unique_ptr<std::unique_ptr<ZelMathMarshLSConstraint>[]> _Slots;  // null without storage
  int _Count;
};
