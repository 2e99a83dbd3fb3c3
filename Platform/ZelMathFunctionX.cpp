#include "ZelMathFunctionX.h"

// Out of line so that the class's virtual table has one home.
ZelMathFunctionX::~ZelMathFunctionX() = default;

const char* ZelMathFunctionX::GetClassName() const {
  return "ZelMathFunctionX";
}
