// Switches the vectorised sums on or off for one scope, and back to what they were after it.
#pragma once

#include "ZelMathMarshSimdSums.h"

class SimdSwitch {
 public:
  explicit SimdSwitch(bool on) : _Was(ZelMathMarshSimdSumsEnabled()) { ZelMathMarshSetSimdSums(on); }
  ~SimdSwitch() { ZelMathMarshSetSimdSums(_Was); }
  SimdSwitch(const SimdSwitch&) = delete;
  SimdSwitch& operator=(const SimdSwitch&) = delete;

 private:
  bool _Was;
};
