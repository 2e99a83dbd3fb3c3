// Legendre polynomials in the monomial basis and the tables of their associated functions.
//
// Degree n, Bonnet: Pn = a x P(n-1) + b P(n-2), a = 2 - 1/n, b = 1 - a, on the parity-packed
// coefficients. The associated table starts from Pn on all powers, takes m derivatives (row m),
// multiplies row m by (1 - x^2)^(m div 2) and by the normalisation (-1)^m c_m.
#include "ZelFMMLegendrePolyCollection.h"

#include <cmath>
#include <new>

#include "ZelMathMarshErrors.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelFMMLegendrePolyCollection";

ZelFMMLegendrePoly::ZelFMMLegendrePoly(int n)
    : _Degree(n), _Legendre(static_cast<std::size_t>(n / 2 + 1), 0.0) {}

void ZelFMMLegendrePoly::BuildAssociated(bool normalised) {
  const int n = _Degree;
  const int w = n + 1;
  _Normalised = normalised;
  _Associated.assign(static_cast<std::size_t>(w) * w, 0.0);
  _Rows.resize(w);
  for (int m = 0; m <= n; ++m) _Rows[m] = _Associated.data() + static_cast<std::size_t>(m) * w;
  // Pn spread onto all powers.
  double* row0 = _Rows[0];
  for (int i = 0; i <= n / 2; ++i) row0[2 * i + n % 2] = _Legendre[i];
  // Row m is the derivative of row m - 1.
  for (int m = 1; m <= n; ++m) {
    const double* prev = _Rows[m - 1];
    double* row = _Rows[m];
    for (int j = 0; j < n; ++j) row[j] = (j + 1) * prev[j + 1];
    row[n] = 0.0;
  }
  // Rows m and m + 1 (m even) times (1 - x^2)^(m/2), formed from the highest power down so
  // that each entry reads only lower entries not yet overwritten.
  std::vector<double> binomial;
  for (int m = 0; m <= n; m += 2) {
    const int e = m / 2;
    binomial.assign(e + 1, 1.0);
    for (int t = 1; t <= e; ++t) binomial[t] = binomial[t - 1] * (e - t + 1) / t;
    for (int r = m; r <= m + 1 && r <= n; ++r) {
      double* row = _Rows[r];
      for (int i = n; i >= 0; --i) {
        double v = 0.0;
        for (int t = 0; t <= e && i - 2 * t >= 0; ++t) {
          const double term = binomial[t] * row[i - 2 * t];
          v += (t % 2 == 0) ? term : -term;
        }
        row[i] = v;
      }
    }
  }
  // Normalisation c_m = sqrt((n - m)! / (n + m)!), with the sign (-1)^m.
  double c = 1.0;
  for (int m = 0; m <= n; ++m) {
    if (m > 0 && normalised) c /= std::sqrt(static_cast<double>(n + m) * (n - m + 1));
    const double factor = (m % 2 == 1) ? -c : c;
    double* row = _Rows[m];
    for (int j = 0; j <= n; ++j) row[j] *= factor;
  }
}

double ZelFMMLegendrePoly::GetAssociatedBound(int m) const {
  const double* row = _Rows[m];
  double sum = 0.0;
  for (int j = 0; j <= _Degree; ++j) sum += std::fabs(row[j]);
  return sum;
}

ZelFMMLegendrePolyCollection::ZelFMMLegendrePolyCollection(int order, bool normalised) {
  ZelFMMLegendrePolyCollection::Build(order, normalised);
}

ZelFMMLegendrePolyCollection::~ZelFMMLegendrePolyCollection() {
  ZelFMMLegendrePolyCollection::Clear();
}

void ZelFMMLegendrePolyCollection::Clear() {
  if (_Polys) {
    for (int n = 0; n <= _Order; ++n) delete _Polys[n];
    delete[] _Polys;
  }
  _Polys = nullptr;
  _Order = -1;
}

int ZelFMMLegendrePolyCollection::Build(int order, bool normalised) {
  Clear();
  if (order < 0) return 0;  // -1 and below: empty
  _Order = order;
  _Polys = new (std::nothrow) ZelFMMLegendrePoly*[order + 1];
  if (!_Polys) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  for (int n = 0; n <= order; ++n) _Polys[n] = nullptr;
  for (int n = 0; n <= order; ++n) {
    _Polys[n] = new ZelFMMLegendrePoly(n);
    ComputeLegendre(n);
    _Polys[n]->BuildAssociated(normalised);
  }
  return 0;
}

void ZelFMMLegendrePolyCollection::ComputeLegendre(int n) {
  double* pn = _Polys[n]->GetLegendre();
  if (n <= 1) {  // P0 = 1, P1 = x
    pn[0] = 1.0;
    return;
  }
  const double* p1 = _Polys[n - 1]->GetLegendre();
  const double* p2 = _Polys[n - 2]->GetLegendre();
  const float af = 2.0f - 1.0f / static_cast<float>(n);
  const double a = static_cast<double>(af);
  const double b = 1.0 - a;
  if (n % 2 == 1) {
    for (int i = 0; i <= (n - 3) / 2; ++i) pn[i] = a * p1[i] + b * p2[i];
    pn[(n - 1) / 2] = a * p1[(n - 1) / 2];
  } else {
    pn[0] = b * p2[0];
    for (int i = 1; i < n / 2; ++i) pn[i] = a * p1[i - 1] + b * p2[i];
    pn[n / 2] = a * p1[n / 2 - 1];
  }
}
