// A small pseudo-random generator with three built-in kinds, so that a given seed gives the
// same draws on every platform:
//   kind 1   a congruence modulo 233280 (draws in [0, 233279]);
//   kind 2   a xorshift on a 32-bit state and three history words (draws in [0, 2^31 - 1],
//            and -2^31 once in a while, when the state reads as that value);
//   others   a truncated linear congruence cut down to the bound (draws in [0, bound]); the
//            default kind 0 starts with the bound 0xFFFFF.
// ForceStd switches an object to the C library's rand for good; those draws come from its one
// global generator, shared by every object so switched.
//
// A generator is a plain value used by one thread at a time; copies draw the same sequence.
#pragma once

#include <cstdint>

#include "ZelMathMarshExport.h"

class ZELMATHMARSH_API ZelMathRandomTool {
 public:
  // State 101 and the bound and history of the kind (see above).
  explicit ZelMathRandomTool(int kind = 0);
  ZelMathRandomTool(const ZelMathRandomTool&) = default;
  ZelMathRandomTool& operator=(const ZelMathRandomTool&) = default;
  ~ZelMathRandomTool() = default;

  // Restarts the sequence from `seed` (and seeds the C library's generator when forced to it).
  void SRand(int seed);
  // The next draw.
  int Rand();
  // The largest draw of the kind: 32767 once forced to the C library, else the bound.
  unsigned int RandMax() const;
  // For kind 0 (or a negative kind): order 4 sets the bound to 0x7FFF, order 5 to 0xFFFFF, both
  // returning 0; any other order changes nothing and returns 33. Other kinds: 0, no change.
  int SetRandMaxOrder(short order);
  // Every later draw comes from the C library's rand; cannot be undone.
  void ForceStd() { _UseStandard = true; }

 private:
  int CentralRand();
  int Xorshift();
  int TruncatedCongruence();

  std::int32_t _State = 101;
  std::uint32_t _Bound = 0xFFFFF;
  std::int32_t _Kind = 0;
  std::uint32_t _X = 0;
  std::uint32_t _Y = 0;
  std::uint32_t _Z = 0;
  bool _UseStandard = false;
};
