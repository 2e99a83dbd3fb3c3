/*
 * Pairs a coefficient matrix with the array of pinpoint constraints its columns combine, holding
 * one counted reference to that array. Moves hand this reference over without touching the count,
 * and the destructor releases it if one is held.
 */
#include "ZelMathMarshLinearXYZConstraint.h"

#include <utility>

#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshLinearXYZConstraint";

ZelMathMarshLinearXYZConstraint::ZelMathMarshLinearXYZConstraint() : _Coefficients(1, 1, 0.0) {}

ZelMathMarshLinearXYZConstraint::ZelMathMarshLinearXYZConstraint(
    ZelIMathMarshPPCArray* constraints, const ZelMathMxNFullMatrix& coefficients)
    : _Coefficients(coefficients) {
  // One column per pinpoint constraint combined; checked before the reference is taken so that
  // a refused record leaves the array's count as it was.
  if (_Coefficients.GetNbColumns() != ZelIMathMarshPPCArray::NbPCC(constraints))
    ZelError::Throw(ZelMathInputError(5), kFile, __LINE__);
  _Constraints = constraints;
  if (_Constraints) _Constraints->AddRef();
}

ZelMathMarshLinearXYZConstraint::ZelMathMarshLinearXYZConstraint(
    ZelMathMarshLinearXYZConstraint&& other) noexcept
    : _Coefficients(std::move(other._Coefficients)), _Constraints(other._Constraints) {
  // Without this reset both objects would release the single reference that was taken.
  other._Constraints = nullptr;
}

ZelMathMarshLinearXYZConstraint& ZelMathMarshLinearXYZConstraint::operator=(
    ZelMathMarshLinearXYZConstraint&& other) noexcept {
  if (this != &other) {
    // After the swap, taken holds this object's former matrix and array, so its destructor drops
    // the old reference at the end of the block.
    ZelMathMarshLinearXYZConstraint taken(std::move(other));
    Swap(taken);
  }
  return *this;
}

ZelMathMarshLinearXYZConstraint::~ZelMathMarshLinearXYZConstraint() {
  if (_Constraints) _Constraints->Release();
}

void ZelMathMarshLinearXYZConstraint::Swap(ZelMathMarshLinearXYZConstraint& other) noexcept {
  std::swap(_Coefficients, other._Coefficients);
  std::swap(_Constraints, other._Constraints);
}
