// Weight of a covering box and its partial derivatives up to order 2 per axis.
#include "ZelPUMWeightBox.h"

#include <algorithm>

#include "ZelNuvOutput.h"

namespace {

const char kAxisName[3] = {'x', 'y', 'z'};

// The product over the axes of the factor of each axis's order (f[axis][order]). An order
// outside 0 .. 2 writes the trace "EvaluateDerivative with i<axis><entry> > 2" and sets the
// product to 0, the later axes still multiplying it.
double OrderProduct(const double f[3][3], const int order[3], const char* entry) {
  double value = 1.0;
  for (int a = 0; a < 3; ++a) {
    if (order[a] < 0 || order[a] > 2) {
      ZelNuvOutput::GetOut() << "EvaluateDerivative with i" << kAxisName[a] << entry << " > 2"
                             << "\n";
      value = 0.0;
      continue;
    }
    value *= f[a][order[a]];
  }
  return value;
}

}  // namespace

// For t = (q - c)/h and u = max(0, 1 - t^4): u^4, d/dq = (-16/h) t^3 u^3 and
// d2/dq2 = (-48/h) t^2 u^2 (1/h - (5/h) t^4). Beyond the faces u = 0 and the three vanish.
void ZelPUMWeightBox::Factors(const double q[3], int axis, double factor[3]) const {
  const double h = _Half[axis];
  const double t = (q[axis] - _Center[axis]) / h;
  const double t2 = t * t;
  const double t4 = t2 * t2;
  const double u = std::max(0.0, 1.0 - t4);
  if (!(u > 0.0)) {  // on or beyond a face (also a NaN t of a flat box)
    factor[0] = factor[1] = factor[2] = 0.0;
    return;
  }
  const double u2 = u * u;
  factor[0] = u2 * u2;
  factor[1] = (-16.0 / h) * t2 * t * u2 * u;
  factor[2] = (-48.0 / h) * t2 * u2 * (1.0 / h - (5.0 / h) * t4);
}

double ZelPUMWeightBox::Weight(const double q[3]) const {
  double w = 1.0;
  for (int a = 0; a < 3; ++a) {
    double f[3];
    Factors(q, a, f);
    w *= f[0];
  }
  return w;
}

double ZelPUMWeightBox::Derivative(const double q[3], int ix, int iy, int iz) const {
  const int order[3] = {ix, iy, iz};
  double f[3][3];
  for (int a = 0; a < 3; ++a) Factors(q, a, f[a]);
  return OrderProduct(f, order, "");
}

std::vector<double> ZelPUMWeightBox::Derivatives(const double q[3], const std::vector<int>& ix,
                                                 const std::vector<int>& iy,
                                                 const std::vector<int>& iz) const {
  std::vector<double> values(ix.size(), 0.0);
  if (ix.size() != iy.size() || ix.size() != iz.size()) {
    ZelNuvOutput::GetOut() << "ix, iy and iz are not of the same sizes"
                           << "\n";
    return values;
  }
  // The factors depend on the axis only: computed once for all entries.
  double f[3][3];
  for (int a = 0; a < 3; ++a) Factors(q, a, f[a]);
  for (std::size_t i = 0; i < ix.size(); ++i) {
    const int order[3] = {ix[i], iy[i], iz[i]};
    values[i] = OrderProduct(f, order, "[i]");
  }
  return values;
}
