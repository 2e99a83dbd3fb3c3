// The PPC array behind CreateMarshPPCArray: one block of n pinpoint constraints.
#pragma once

#include <memory>

#include "ZelIMathMarshPPCArray.h"

class ZelIMathMarshPPCArrayImp : public ZelIMathMarshPPCArray {
 public:
  // n default constraints; with n < 1 reports "Alloc Null" (code 0) and keeps no storage, and
  // when the block cannot be allocated keeps no storage silently. The count is n either way.
  explicit ZelIMathMarshPPCArrayImp(int n);

  int SetValue(int index, const ZelMathVector& value) override;
  int SetConstraint(int index, const ZelMathMarshPinpointConstraint& constraint) override;
  int GetConstraint(int index, ZelMathMarshPinpointConstraint*& constraint) override;
  int GetSize(int& count) const override;

  bool HasStorage() const { return _Constraints != nullptr; }

 protected:
  ~ZelIMathMarshPPCArrayImp() override = default;

 private:
  bool IsInside(int index) const { return index >= 0 && index < _Count; }
  // Throws ZelMathInputError (code 6) when `index` is outside [0, n).
  void RequireInside(int index, int line) const;

  std::unique_ptr<ZelMathMarshPinpointConstraint[]> _Constraints;  // null without storage
  int _Count;
};
