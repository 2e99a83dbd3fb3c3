// rho^p of the built-in polyharmonic kernel, shared by the function's evaluation and the
// conditioner's assembly (both inner loops).
#pragma once

#include <cmath>

// rho^p from rho and rho^2: multiplications and one division for the odd p from -7 to 7, the
// power function otherwise.
inline double ZelMathMarshRhoPower(double rho, double rho2, int p) {
  switch (p) {
    case 1:
      return rho;
    case 3:
      return rho * rho2;
    case 5:
      return rho * rho2 * rho2;
    case 7:
      return rho * rho2 * rho2 * rho2;
    case -1:
      return 1.0 / rho;
    case -3:
      return 1.0 / (rho * rho2);
    case -5:
      return 1.0 / (rho * rho2 * rho2);
    case -7:
      return 1.0 / (rho * rho2 * rho2 * rho2);
    default:
      return std::pow(rho2, 0.5 * p);
  }
}
