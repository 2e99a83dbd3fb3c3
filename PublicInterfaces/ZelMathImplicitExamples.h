// Small embedded data sets for implicit modelling, with the true surfaces they sample:
//
//   "layercake"   three flat surfaces z = 0, 1, 2 ("base", "middle", "top") over [0, 4]^2
//   "fold"        three folded surfaces z = a sin(k x) + c, a = 0.6, k = pi / 2, c = 0, 1.2,
//                 2.4 ("lower", "middle", "upper") over [0, 4]^2
//   "fault-west", "fault-east"
//                 a block cut by the vertical fault x = 2, given as two models: each side a
//                 layer cake of two surfaces ("a", "b"), the east side dropped by 0.6
//
// Interfaces are scattered over the surfaces by a fixed sequence (the same on every machine);
// orientations are the true normals at a few interface points.
#pragma once

#include <string>
#include <vector>

#include "ZelMathImplicitModel.h"
#include "ZelMathMarshExport.h"

struct ZELMATHMARSH_API ZelImplicitExample {
  std::string Name;
  std::vector<ZelImplicitInterface> Interfaces;
  std::vector<ZelImplicitOrientation> Orientations;
  std::vector<std::string> Stratigraphy;  // oldest first
  double Box[6] = {0, 0, 0, 0, 0, 0};     // the model's box (xlo, xhi, ylo, yhi, zlo, zhi)

  // The height z of the true surface `surface` (its index in Stratigraphy) above (x, y).
  double Height(int surface, double x, double y) const;

  // The names above, and the example of a name (false for an unknown one).
  static std::vector<std::string> Names();
  static bool Get(const std::string& name, ZelImplicitExample& example);
};
