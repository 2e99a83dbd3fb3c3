// The embedded implicit-modelling examples.
#include "ZelMathImplicitExamples.h"

#include <cmath>
#include <cstdint>

namespace {

const double kFoldAmplitude = 0.6;
// Equals pi / 2, which gives the fold a period of 4 in x: one full wave over the sampled range
// from 0 to 4.
const double kFoldWaveNumber = std::acos(-1.0) / 2.0;
const double kFaultThrow = 0.6;

// A fixed sequence in [0, 1): the same draws everywhere, independent of the C library.
class Sequence {
 public:
  double Next() {
    // The unsigned 64-bit arithmetic wraps modulo 2^64, so the overflow is well defined and part
    // of the sequence.
    _State = _State * 6364136223846793005ULL + 1442695040888963407ULL;
    // Divides the top 53 bits by 2^53. A double holds both exactly, so the quotient cannot round
    // up to 1.
    return static_cast<double>(_State >> 11) / 9007199254740992.0;
  }

 private:
  std::uint64_t _State = 0x853c49e6748fea9bULL;
};

// `n` points of each surface over [xlo, xhi] x [ylo, yhi], and an orientation at every
// `every`-th point.
void Sample(ZelImplicitExample& e, int n, int every, double xlo, double xhi, double ylo,
            double yhi) {
  // The sequence restarts at every call, so an example is the same each time it is built.
  Sequence draws;
  for (std::size_t s = 0; s < e.Stratigraphy.size(); ++s)
    for (int i = 0; i < n; ++i) {
      const double x = xlo + (xhi - xlo) * draws.Next(), y = ylo + (yhi - ylo) * draws.Next();
      const ZelMathVector p(x, y, e.Height(static_cast<int>(s), x, y));
      e.Interfaces.push_back(ZelImplicitInterface{e.Stratigraphy[s], p});
      // With n = 12 and every = 4, points 0, 4 and 8 of each surface get an orientation.
      if (i % every != 0) continue;
      // The normal of z = h(x, y): (-dh/dx, -dh/dy, 1), by central differences of the height.
      const double d = 1e-6;
      const double hx =
          (e.Height(static_cast<int>(s), x + d, y) - e.Height(static_cast<int>(s), x - d, y)) /
          (2 * d);
      const double hy =
          (e.Height(static_cast<int>(s), x, y + d) - e.Height(static_cast<int>(s), x, y - d)) /
          (2 * d);
      ZelMathVector normal(-hx, -hy, 1.0);
      e.Orientations.push_back(ZelImplicitOrientation{p, normal / normal.GetNorm()});
    }
}

void SetBox(ZelImplicitExample& e, double xlo, double xhi, double ylo, double yhi, double zlo,
            double zhi) {
  const double b[6] = {xlo, xhi, ylo, yhi, zlo, zhi};
  for (int i = 0; i < 6; ++i) e.Box[i] = b[i];
}

}  // namespace

double ZelImplicitExample::Height(int surface, double x, double /*y*/) const {
  if (Name == "layercake") return surface;
  if (Name == "fold") return kFoldAmplitude * std::sin(kFoldWaveNumber * x) + 1.2 * surface;
  if (Name == "fault-west") return surface;
  if (Name == "fault-east") return surface - kFaultThrow;
  return 0.0;
}

std::vector<std::string> ZelImplicitExample::Names() {
  return {"layercake", "fold", "fault-west", "fault-east"};
}

bool ZelImplicitExample::Get(const std::string& name, ZelImplicitExample& e) {
  // Starting from an empty example keeps a reused object from accumulating points.
  e = ZelImplicitExample();
  // The name must be set before Sample runs, because Height chooses its formula by it. An unknown
  // name leaves an example that holds only that name.
  e.Name = name;
  if (name == "layercake") {
    e.Stratigraphy = {"base", "middle", "top"};
    Sample(e, 12, 4, 0.0, 4.0, 0.0, 4.0);
    SetBox(e, 0.0, 4.0, 0.0, 4.0, -1.0, 3.0);
  } else if (name == "fold") {
    e.Stratigraphy = {"lower", "middle", "upper"};
    Sample(e, 40, 3, 0.0, 4.0, 0.0, 4.0);
    SetBox(e, 0.0, 4.0, 0.0, 4.0, -1.0, 3.4);
  } else if (name == "fault-west") {
    e.Stratigraphy = {"a", "b"};
    Sample(e, 10, 3, 0.0, 2.0, 0.0, 4.0);
    SetBox(e, 0.0, 2.0, 0.0, 4.0, -1.0, 2.0);
  } else if (name == "fault-east") {
    e.Stratigraphy = {"a", "b"};
    Sample(e, 10, 3, 2.0, 4.0, 0.0, 4.0);
    SetBox(e, 2.0, 4.0, 0.0, 4.0, -1.0, 2.0);
  } else {
    return false;
  }
  return true;
}
