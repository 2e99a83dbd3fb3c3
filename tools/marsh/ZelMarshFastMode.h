// `--fast TOL` of marsh eval and marsh slice: the model's value taken from its multipole
// partitions instead of the direct sum (derivatives stay direct).
#pragma once

#include <string>

class ZelMathMarshFunction;

// Switches fast mode on with the tolerance TOL (in the units of the values). False when the
// model cannot take it, with `error` saying why in the library's words, e.g.
// "MODEL: fast mode refused: Fast Mode not authorized (code 100)". A multi-resolution sum
// switches every part that offers fast mode and is refused when none does.
bool ZelMarshSwitchFastMode(ZelMathMarshFunction& f, double tolerance, const std::string& model,
                            std::string& error);
