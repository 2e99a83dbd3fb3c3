// Shared behaviour of solution elements and the energy types they carry.
#include "ZelMathMarshExternSolElem.h"

#include <cstring>

#include "ZelMathMarshErrors.h"
#include "ZelNuvOutput.h"

// Gives solution elements their default behaviour, a checked downcast from the kernel interface,
// and the conversion of energy types from raw integers and to printed text.
static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshExternSolElem";

namespace {

// Printed names of the energy types 2 to 16; 0, 1 and anything else print the no-name mark.
const char* const kNoNameMark = " ?? ";
// Indexed by type minus kFirstNamedType, so the order is fixed: type 2 prints "Only 3" and type
// 16, entry 14, prints "1 + 2".
const char* const kEnergyNames[] = {"Only 3",    "Only 4",    "0 + 3",         "0 + 4", "1 + 2 + 3",
                                    "1 + 2 + 4", "1 + 3 + 4", "1 + 2 + 3 + 4", "1 + 3", "1 + 4",
                                    "2 + 3",     "2 + 3 + 4", "2 + 4",         "3 + 4", "1 + 2"};
const int kFirstNamedType = 2;
const int kLastNamedType = 16;

}  // namespace

void ZelMathMarshExternSolElem::SetCodeLevel(short level) {
  (void)level;
}

bool ZelMathMarshExternSolElem::IsAKindOf(const char* name) const {
  return name != nullptr && std::strcmp(name, "ZelMathMarshExternSolElem") == 0;
}

// Default for elements without this parameter: c is ignored and the not-implemented code is
// reported and returned.
int ZelMathMarshExternSolElem::SetMultiQuadC(double c) {
  (void)c;
  return ZelMathErrorMessg("Methode Not yet Implemented !", ZelMathMarsh_NotImplemented, kFile,
                           __LINE__);
}

// The name test passes for a derived element only if its IsAKindOf falls back to this class's, as
// the piecewise-polynomial one does.
ZelMathMarshExternSolElem* ZelMathMarshExternSolElem::DownCast(ZelMathMarshExternFunction* kernel) {
  if (kernel == nullptr || !kernel->IsAKindOf("ZelMathMarshExternSolElem")) return nullptr;
  return dynamic_cast<ZelMathMarshExternSolElem*>(kernel);
}

void ZelMathMarshExternSolElem::DumpType(int type) {
  const bool named = type >= kFirstNamedType && type <= kLastNamedType;
  ZelNuvOutput::GetOut() << (named ? kEnergyNames[type - kFirstNamedType] : kNoNameMark);
}

// Record readers pass the stored integer through here; values outside the enumerators' range
// become Unset.
ZelMathMarshEnergyType ZelMathMarshExternSolElem::CastToEnergyType(int value) {
  if (value == ZelMathMarshEnergy_2_3_4) return ZelMathMarshEnergy_2_4;
  if (value >= ZelMathMarshEnergy_NoName && value <= ZelMathMarshEnergy_1_2)
    return static_cast<ZelMathMarshEnergyType>(value);
  return ZelMathMarshEnergy_Unset;
}
