// The three generators. Every step works on 32-bit values with wrapping arithmetic, done on
// unsigned words so that it is defined, and read back as signed where the algorithm says so.
#include "ZelMathRandomTool.h"

#include <cstdlib>

#include "ZelMathMarshErrors.h"

namespace {

inline std::int32_t AsSigned(std::uint32_t v) {
  return static_cast<std::int32_t>(v);
}
inline std::uint32_t AsUnsigned(std::int32_t v) {
  return static_cast<std::uint32_t>(v);
}

}  // namespace

ZelMathRandomTool::ZelMathRandomTool(int kind) : _Kind(kind) {
  if (kind == 1) {
    _Bound = 233280;
  } else if (kind == 2) {
    _X = 123456789u;
    _Y = 362436069u;
    _Z = 521288629u;
    _Bound = 0x80000000u;
  }
}

void ZelMathRandomTool::SRand(int seed) {
  _State = seed;
  if (_UseStandard) std::srand(static_cast<unsigned int>(seed));
}

int ZelMathRandomTool::Rand() {
  if (_UseStandard) return std::rand();
  if (_Kind == 1) return CentralRand();
  if (_Kind == 2) return Xorshift();
  return TruncatedCongruence();
}

unsigned int ZelMathRandomTool::RandMax() const {
  return _UseStandard ? 32767u : _Bound;
}

int ZelMathRandomTool::SetRandMaxOrder(short order) {
  if (_Kind > 0) return ZelMathMarsh_OK;
  if (order == 4) {
    _Bound = 0x7FFF;
    return ZelMathMarsh_OK;
  }
  if (order == 5) {
    _Bound = 0xFFFFF;
    return ZelMathMarsh_OK;
  }
  return ZelMathMarsh_NotImplemented;
}

// state = (state * 9301 + 49297) rem 233280, the remainder keeping the sign of the dividend;
// the draw is its magnitude.
int ZelMathRandomTool::CentralRand() {
  const std::int32_t s = AsSigned(AsUnsigned(_State) * 9301u + 49297u);
  _State = s % 233280;
  return _State < 0 ? -_State : _State;
}

// Shifts by 11, 19 and 8 on the unsigned words; the draw is the magnitude of the new state read
// as signed (-2^31 has none and is returned as it is).
int ZelMathRandomTool::Xorshift() {
  const std::uint32_t t = (_X ^ (_X << 11)) & 0x7FFFFFFFu;
  const std::uint32_t s = AsUnsigned(_State);
  _X = _Y;
  _Y = _Z;
  _Z = s;
  _State = AsSigned(s ^ (s >> 19) ^ t ^ (t >> 8));
  if (_State == INT32_MIN) return _State;
  return _State < 0 ? -_State : _State;
}

// state = ((state * 1103515245 + 12345) >> 16, an arithmetic shift) & bound: the state itself
// is cut down to the bound.
int ZelMathRandomTool::TruncatedCongruence() {
  const std::int32_t s = AsSigned(AsUnsigned(_State) * 1103515245u + 12345u);
  // Arithmetic shift of a negative value written out: floor division by 2^16.
  const std::int32_t shifted = s >= 0 ? s / 65536 : -((-(s + 1)) / 65536) - 1;
  _State = AsSigned(AsUnsigned(shifted) & _Bound);
  return _State;
}
