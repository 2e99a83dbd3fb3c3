// Complement of an oriented domain box: weight with world derivatives, and the colours of its
// drawing.
#include "ZelPUMDomainComplementBB.h"

#include <cmath>

#include "ZelMathMarshErrors.h"
#include "ZelPUMChainRule.h"

double ZelPUMDomainComplementBB::Offsets(const ZelMathVector& p, double q[3],
                                         double s[3]) const {
  const ZelMathVector u = _Box.XYZtoUVW(p);
  double sum = 0.0;
  for (int k = 0; k < 3; ++k) {
    q[k] = u[k];
    const double h = _Box.GetHalfExtent(k);
    s[k] = q[k] >= h ? q[k] - h : (q[k] <= -h ? q[k] + h : 0.0);
    sum += s[k] * s[k];
  }
  // Inside the box rho is 0 whatever the depth (a depth of 0 would make it 0/0).
  return sum == 0.0 ? 0.0 : sum / (_Depth * _Depth);
}

double ZelPUMDomainComplementBB::Weight(const ZelMathVector& p) const {
  double q[3], s[3];
  const double rho = Offsets(p, q, s);
  if (rho >= 1.0) return 1.0;
  return 1.0 - (1.0 - rho) * (1.0 - rho);
}

double ZelPUMDomainComplementBB::WeightDerivative(const ZelMathVector& p, int ix, int iy,
                                                  int iz) const {
  using ZelPUMChainRule::Order;
  int a = 0, b = 0;
  const Order order = ZelPUMChainRule::Classify(ix, iy, iz, a, b);
  if (order == Order::Value) return Weight(p);
  if (order == Order::Higher) {
    ZelMathErrorMessg("too high order for derivation", 1, kFile, __LINE__);
    return -1.0;
  }
  if (order == Order::Negative) {
    ZelMathErrorMessg("Problem on derivation order", 1, kFile, __LINE__);
    return 0.0;
  }
  double q[3], s[3];
  const double rho = Offsets(p, q, s);
  if (!(rho < 1.0)) return 0.0;
  const double d2 = _Depth * _Depth;
  if (order == Order::First) {
    double g[3];
    for (int k = 0; k < 3; ++k) g[k] = (4.0 / d2) * (1.0 - rho) * s[k];
    return ZelPUMChainRule::WorldFirst(_Box, g, a);
  }
  double h[3][3];
  for (int k = 0; k < 3; ++k) {
    for (int l = 0; l < 3; ++l) {
      h[k][l] = -8.0 * s[k] * s[l] / (d2 * d2);
      if (k == l && s[k] != 0.0) h[k][l] += (4.0 / d2) * (1.0 - rho);
    }
  }
  return ZelPUMChainRule::WorldSecond(_Box, h, a, b);
}

void ZelPUMDomainComplementBB::Colour(int id, int& r, int& g, int& b) {
  // C++ division truncates toward zero and % keeps the dividend's sign, as the colours expect.
  const long long v = (15LL * id) % 4096;
  const long long w = 9 * (v / 9) / 16;
  r = static_cast<int>(v % 9);
  g = static_cast<int>(w % 16);
  b = static_cast<int>(((w - w % 16) / 16) % 16);
}
