// Legendre polynomials P0 .. PL and the coefficient tables of their normalised associated
// functions, the precomputed tables behind ZelSphericalHarmonics.
//
// For degree n and order 0 <= m <= n the normalised associated function is
//   P~nm(x) = (-1)^m c_m (1 - x^2)^(m/2) d^m Pn / dx^m,  c_m = sqrt((n - m)! / (n + m)!)
// (c_m = 1 when the collection is built without normalisation). Each degree stores, for every
// m, the polynomial Qnm with P~nm = Qnm for even m and P~nm = sqrt(1 - x^2) Qnm for odd m, so
// that one value costs one Horner scheme in x^2.
//
// A collection is built once and then only read: its queries are const and may run from
// several threads; rebuilding it must not overlap with any query.
#pragma once

#include <cmath>
#include <vector>

// One degree n: Pn's coefficients (only the powers of Pn's parity) and the table of the Qnm.
class ZelFMMLegendrePoly {
 public:
  explicit ZelFMMLegendrePoly(int n);
  ZelFMMLegendrePoly(const ZelFMMLegendrePoly&) = delete;
  ZelFMMLegendrePoly& operator=(const ZelFMMLegendrePoly&) = delete;

  int GetDegree() const { return _Degree; }
  // n/2 + 1 entries; entry i is the coefficient of x^(2i + (n mod 2)).
  int GetLegendreSize() const { return static_cast<int>(_Legendre.size()); }
  double* GetLegendre() { return _Legendre.data(); }
  const double* GetLegendre() const { return _Legendre.data(); }

  // Fills the (n+1) x (n+1) table from Pn's coefficients: row m holds Qnm by ascending power.
  void BuildAssociated(bool normalised);
  bool IsNormalised() const { return _Normalised; }
  const double* GetAssociatedRow(int m) const { return _Rows[m]; }

  // P~nm(x) for 0 <= m <= n (not checked), |x| <= 1: Horner in x^2 over the powers of the
  // parity of n - m, times x when n + m is odd, times sqrt(1 - x^2) when m is odd.
  double EvalAssociated(int m, double x) const {
    const int n = _Degree;
    const double* row = _Rows[m];
    const int top = n - m % 2;
    const int low = (n - m) % 2;
    const double x2 = x * x;
    double v = row[top];
    for (int i = top - 2; i >= low; i -= 2) v = v * x2 + row[i];
    if ((n + m) % 2 == 1) v *= x;
    if (m % 2 == 1) {
      const double s2 = 1.0 - x2;
      v *= s2 > 0.0 ? std::sqrt(s2) : 0.0;
    }
    return v;
  }
  // Sum of |coefficients| of Qnm: a bound of |P~nm| on [-1, 1].
  double GetAssociatedBound(int m) const;

 private:
  int _Degree;
  std::vector<double> _Legendre;
  std::vector<double> _Associated;  // (n+1)^2, row after row
  std::vector<double*> _Rows;       // n + 1 pointers into _Associated
  bool _Normalised = false;
};

// The degrees 0..L in increasing order. The first three virtual operations are, in this order:
// rebuild, clear, compute the Legendre coefficients of one degree.
class ZelFMMLegendrePolyCollection {
 public:
  ZelFMMLegendrePolyCollection(int order, bool normalised);
  ZelFMMLegendrePolyCollection(const ZelFMMLegendrePolyCollection&) = delete;
  ZelFMMLegendrePolyCollection& operator=(const ZelFMMLegendrePolyCollection&) = delete;

  // Builds degrees 0..order (an order below -1 leaves the collection empty, order -1). 0, or
  // 666 after a null pointer report when the degree array cannot be allocated (the order is
  // then kept but no degree exists).
  virtual int Build(int order, bool normalised);
  // Deletes every degree; order -1.
  virtual void Clear();
  // Pn's coefficients by Bonnet's recurrence from degrees n - 1 and n - 2, already built. The
  // factor 2 - 1/n is formed in single precision, as the stored tables always were.
  virtual void ComputeLegendre(int n);
  virtual ~ZelFMMLegendrePolyCollection();

  int GetOrder() const { return _Order; }
  // Degree n, or null when it is not built.
  const ZelFMMLegendrePoly* GetPoly(int n) const {
    return (_Polys && n >= 0 && n <= _Order) ? _Polys[n] : nullptr;
  }
  double EvalAssociated(int n, int m, double x) const { return _Polys[n]->EvalAssociated(m, x); }
  double GetAssociatedBound(int n, int m) const { return _Polys[n]->GetAssociatedBound(m); }
  // P~nm(x) for 0 <= m <= n <= N at out[n(n+1)/2 + m]; false, writing nothing, when degree N
  // is not built.
  bool EvalAssociatedTable(int N, double x, double* out) const {
    if (!GetPoly(N)) return false;
    const double x2 = x * x;
    const double s2 = 1.0 - x2;
    const double s = s2 > 0.0 ? std::sqrt(s2) : 0.0;
    for (int n = 0; n <= N; ++n) {
      const ZelFMMLegendrePoly* poly = _Polys[n];
      double* row = out + n * (n + 1) / 2;
      for (int m = 0; m <= n; ++m) {
        const double* q = poly->GetAssociatedRow(m);
        const int top = n - m % 2;
        const int low = (n - m) % 2;
        double v = q[top];
        for (int i = top - 2; i >= low; i -= 2) v = v * x2 + q[i];
        if ((n + m) % 2 == 1) v *= x;
        if (m % 2 == 1) v *= s;
        row[m] = v;
      }
    }
    return true;
  }

 private:
  int _Order = -1;
  ZelFMMLegendrePoly** _Polys = nullptr;  // _Order + 1 owned degrees
};
