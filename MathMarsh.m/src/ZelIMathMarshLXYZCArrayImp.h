// The LXYZC array behind CreateMarshLXYZCArray: one block of n linear XYZ records.
#pragma once

#include <memory>

#include "ZelIMathMarshLXYZCArray.h"

class ZelIMathMarshLXYZCArrayImp : public ZelIMathMarshLXYZCArray {
 public:
  // n fresh records; when they cannot be allocated (n < 0 included) reports a warning and keeps
  // no storage. The count is n either way.
  explicit ZelIMathMarshLXYZCArrayImp(int n);

  int SetConstraint(int index, ZelIMathMarshPPCArray* constraints,
                    const ZelMathMxNFullMatrix& coefficients) override;
  int GetPPCArray(int index, ZelIMathMarshPPCArray*& constraints) override;
  int GetConstraint(int index, ZelMathMarshLinearXYZConstraint*& record) override;
  int GetSize(int& count) const override;
  int GetTotalNbRows() const override;

  bool HasStorage() const { return _Records != nullptr; }

 protected:
  // Destroys every record; each releases its PPC array.
  ~ZelIMathMarshLXYZCArrayImp() override = default;

 private:
  bool IsInside(int index) const { return index >= 0 && index < _Count; }

  std::unique_ptr<ZelMathMarshLinearXYZConstraint[]> _Records;  // null without storage
  int _Count;
};
