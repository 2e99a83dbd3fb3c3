// Polyharmonic expansions: construction and order change, the alpha table, accumulation of
// sources in both layouts, evaluation of the symmetric layout.
//
// A source s at polar position (rho, theta, phi) about the origin adds, for every degree n and
// order m, q rho^n conj(Yn^m) times alpha(j, n+2j) rho^(2j) to layer j of an outer expansion
// (j <= nu, n + 2j <= p), and q rho^-(n+1) conj(Yn^m) times alpha(nu-j, n+2(nu-j)) rho^(2j) to
// layer j of an inner one (n + 2(nu - j) <= p).
#include "ZelFMMPolyHarmonicsExpansion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelNuvOutput.h"
#include "ZelSphericalHarmonics.h"

// Builds truncated series for sources about one origin and, for the symmetric outer case, sums
// them at a point outside the sources. Construction and ChangeOrder both go through SetUpOrder,
// which fixes the order and the alpha table, and then Init, which allocates and zeroes the arrays
// of each layer. AddSource converts a source to polar form, fills a scratch table of harmonics and
// accumulates products into those arrays, while _Radius records the extreme source distance.
// Evaluate reads the same arrays and radius. The harmonics object is reference counted and may be
// shared.
static const char* const kFile = "MathFastMarsh.m\\src\\ZelFMMPolyHarmonicsExpansion";

namespace {

constexpr int kPrivateHarmonicsOrder = 40;
constexpr double kInnerStartRadius = 100000.0;
constexpr double kZeroThreshold = 1e-15;
constexpr int kNegativeNuCode = 10;

// Scratch room for the harmonics of one source or point: degrees up to 20 on the stack.
constexpr int kStackHarmonics = 21 * 22 / 2;

// Holds 231 real and 231 imaginary values inline, enough for N = 20; N = 21 needs 253 of each and
// moves both halves to one heap block. _Re and _Im may point into the object itself, so a
// memberwise copy would refer to the source's storage. The inline values are indeterminate until
// FillHarmonics writes them.
class HarmonicsScratch {
 public:
  explicit HarmonicsScratch(int N) {
    const int size = (N + 1) * (N + 2) / 2;
    if (size > kStackHarmonics) {
      _Heap.resize(2 * static_cast<std::size_t>(size));
      _Re = _Heap.data();
      _Im = _Heap.data() + size;
    }
  }
  double* Re() { return _Re; }
  double* Im() { return _Im; }

 private:
  double _Stack[2 * kStackHarmonics];
  double* _Re = _Stack;
  double* _Im = _Stack + kStackHarmonics;
  std::vector<double> _Heap;
};

}  // namespace

// --- ZelAbstractExpansion -----------------------------------------------------------------

ZelAbstractExpansion::~ZelAbstractExpansion() = default;

bool ZelAbstractExpansion::IsAKindOf(const char* name) const {
  return name && std::strcmp(name, "ZelAbstractExpansion") == 0;
}

int ZelAbstractExpansion::AddSourceContribution(double x, double y, double z, double q) {
  return AddSource(ZelMathPoint(x, y, z), q);
}

// The caller receives a new object, or null for a wrong type or when the object itself cannot be
// allocated. Allocations made inside the constructor are not covered by nothrow and can still
// throw.
ZelAbstractExpansion* ZelAbstractExpansion::CreatePolyHarmonicsExpansion(
    int type, int nu, int p, ZelSphericalHarmonics* harmonics) {
  if (type != Inner && type != Outer) {
    ZelMathErrorMessg("[EE]wrong type of expansion given as argument", 100, kFile, __LINE__);
    return nullptr;
  }
  return new (std::nothrow) ZelFMMPolyHarmonicsExpansion(type, nu, p, harmonics, 1.0);
}

ZelAbstractExpansion* ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(
    int type, int nu, int p, ZelSphericalHarmonics* harmonics) {
  if (type != Inner && type != Outer) {
    ZelMathErrorMessg("[EE]wrong type of expansion given as argument", 100, kFile, __LINE__);
    return nullptr;
  }
  return new (std::nothrow) ZelFMMPolyHarmonicsExpansionSym(type, nu, p, harmonics, 1.0);
}

// --- construction and order ----------------------------------------------------------------

ZelFMMPolyHarmonicsExpansion::ZelFMMPolyHarmonicsExpansion(int type, int nu, int p,
                                                           ZelSphericalHarmonics* harmonics,
                                                           double scale)
    : ZelFMMPolyHarmonicsExpansion(type, nu, p, harmonics, scale, ZelFMMMatrixToolBox::Full) {}

ZelFMMPolyHarmonicsExpansion::ZelFMMPolyHarmonicsExpansion(int type, int nu, int p,
                                                           ZelSphericalHarmonics* harmonics,
                                                           double scale,
                                                           ZelFMMMatrixToolBox::Layout layout)
    : ZelAbstractExpansion(type), _Layout(layout), _Scale(scale) {
  if (nu < 0) {
    ZelMathErrorMessg("Error negative value received for Nu in PolyHarm constructor",
                      kNegativeNuCode, kFile, __LINE__);
    nu = 0;
  }
  _Nu = nu;
  _Epsilon = kZeroThreshold * scale;
  if (harmonics) {
    // This reference balances the Release in the destructor, which runs the same way for a private
    // object created with count 1.
    harmonics->AddRef();
    _Harmonics = harmonics;
  } else {
    ZelNuvOutput::GetOut() << "risc of duplication of spherical harmonics object\n";
    _Harmonics = new ZelSphericalHarmonics(kPrivateHarmonicsOrder);  // count 1: ours
  }
  // _Nu and _Harmonics must be set before this call, which reads both.
  SetUpOrder(p);
  // Array sizes follow _Layout, already set in the initialiser list, so the symmetric class needs
  // no allocation of its own.
  ZelFMMPolyHarmonicsExpansion::Init();
}

ZelFMMPolyHarmonicsExpansion::~ZelFMMPolyHarmonicsExpansion() {
  if (_Harmonics) _Harmonics->Release();
}

void ZelFMMPolyHarmonicsExpansion::SetUpOrder(int p) {
  if (p < 2 * _Nu) {
    ZelNuvOutput::GetOut()
        << "order of development must be set at least to 2times the degree of the multipole\n";
    ZelNuvOutput::GetOut()
        << "Error : In ZelFMMPolyHarmonicsExpansion::ChangeOrder ;developpement Order "
           "cant be negative/n";
    // Raising p to 2 nu gives each layer at least degree 0. With nu = 2, a request for order 3
    // becomes 4 and the smallest layer keeps a single coefficient.
    p = 2 * _Nu;
  }
  if (_Harmonics->GetOrder() < 2 * p) {
    ZelNuvOutput::GetOut() << "changing order max for harmonic collection to " << 2 * p << "\n";
    // The order is only ever raised here, and the change is seen by each expansion sharing this
    // harmonics object.
    _Harmonics->SetOrder(2 * p);
    ZelNuvOutput::GetOut() << "order max modified to " << 2 * p << "\n";
  }
  _Order = p;
  BuildAlphaTable();
  _ConvergenceRadii.assign(static_cast<std::size_t>(std::max(0, p - 3)), 0.0);
}

void ZelFMMPolyHarmonicsExpansion::BuildAlphaTable() {
  _AlphaTable.assign(static_cast<std::size_t>(_Nu) + 1, std::vector<double>());
  for (int j = 0; j <= _Nu; ++j) {
    const int N = _Order - 2 * j;
    if (N < 0) {
      ZelNuvOutput::GetOut() << "Order of developpement too low for this dregree\n"
                             << "\n";
      continue;
    }
    // Row j covers degrees 0..p - 2j. An outer layer j reads row j, while an inner layer j reads
    // row nu - j, whose length matches its degree p - 2(nu - j).
    _AlphaTable[j].resize(static_cast<std::size_t>(N) + 1);
    for (int n = 0; n <= N; ++n) _AlphaTable[j][n] = EvalAlpha(j, n + 2 * j);
  }
}

// Accumulated coefficients, radius and charge sum are discarded, so sources have to be added again
// after a change of order.
int ZelFMMPolyHarmonicsExpansion::ChangeOrder(int order) {
  SetUpOrder(order);
  return Init();
}

int ZelFMMPolyHarmonicsExpansion::Init() {
  AllocateCoefficients();
  Reset();
  return 0;
}

void ZelFMMPolyHarmonicsExpansion::AllocateCoefficients() {
  _Re.clear();
  _Im.clear();
  for (int j = 0; j <= _Nu; ++j) {
    const int size = ZelFMMMatrixToolBox::LayerSize(_Layout, GetLayerDegree(j));
    _Re.push_back(ZelFMMMatrixToolBox::Allocate(size));
    _Im.push_back(ZelFMMMatrixToolBox::Allocate(size));
  }
}

void ZelFMMPolyHarmonicsExpansion::Reset() {
  for (int j = 0; j < static_cast<int>(_Re.size()); ++j) {
    const int size = ZelFMMMatrixToolBox::LayerSize(_Layout, GetLayerDegree(j));
    std::fill(_Re[j].get(), _Re[j].get() + size, 0.0);
    std::fill(_Im[j].get(), _Im[j].get() + size, 0.0);
  }
  _ChargeSum = 0.0;
  // UpdateRadius takes a minimum for an inner expansion and a maximum for an outer one, so the
  // start values are a large radius and zero.
  _Radius = _Type == Inner ? kInnerStartRadius * _Scale : 0.0;
  std::fill(_ConvergenceRadii.begin(), _ConvergenceRadii.end(), 0.0);
}

// Computes the factor as a signed product of an odd factorial and a binomial over a product of odd
// numbers, so the denominator cannot be zero. For nu = 1 and n = 2, k = 0 gives -1/3 and k = 1
// gives 1/3. For nu = 0 the products are empty and alpha(0, n) is 1.
double ZelFMMPolyHarmonicsExpansion::EvalAlpha(int k, int n) const {
  if (k < 0 || n < 0) {
    ZelNuvOutput::GetOut() << "\n[EE]EvalAlpha wrong arguments: k=" << k << " n=" << n << "\n";
    return -1.0;
  }
  if (k > _Nu) return 0.0;
  double oddFactorial = 1.0;  // 1.3.5...(2 nu - 1)
  for (int i = 1; i <= _Nu; ++i) oddFactorial *= 2 * i - 1;
  double binomial = 1.0;  // C(nu, k)
  // Multiplying before dividing keeps each partial result a whole number: C(3, 2) goes through 2
  // and then 2 * 3 / 2 = 3.
  for (int i = 1; i <= k; ++i) binomial = binomial * (_Nu - k + i) / i;
  double denominator = 1.0;
  for (int i = 0; i <= _Nu; ++i)
    if (i != k) denominator *= 2.0 * (n - k - i) + 1.0;
  const double sign = ((_Nu + k) % 2 == 0) ? 1.0 : -1.0;
  return sign * oddFactorial * binomial / denominator;
}

bool ZelFMMPolyHarmonicsExpansion::IsAKindOf(const char* name) const {
  return ZelAbstractExpansion::IsAKindOf(name) ||
         (name && std::strcmp(name, "ZelFMMPolyHarmonicsExpansion") == 0);
}

// --- geometry ------------------------------------------------------------------------------

void ZelFMMPolyHarmonicsExpansion::Polar(const ZelMathPoint& x, double& rho, double& cosTheta,
                                         double& phi) const {
  const ZelMathVector d = x - _Origin;
  rho = d.GetNorm();
  // The floor on the divisor keeps cosTheta finite for a point at or very near the origin; rho
  // itself is returned unchanged.
  cosTheta = d.GetZ() / (rho > _Epsilon ? rho : _Epsilon);
  phi = std::atan2(d.GetY(), d.GetX());
}

void ZelFMMPolyHarmonicsExpansion::UpdateRadius(double rho) {
  _Radius = _Type == Outer ? std::max(_Radius, rho) : std::min(_Radius, rho);
}

// Fills both tables for orders m >= 0 in the symmetric layout. The associated values arrive in re
// and are then multiplied in place by cos(m phi) and sin(m phi). If the table is unavailable both
// outputs are zero, so a source adds nothing and an evaluation sums to 0.
void ZelFMMPolyHarmonicsExpansion::FillHarmonics(int N, double cosTheta, double phi, double* re,
                                                 double* im) const {
  const int size = (N + 1) * (N + 2) / 2;
  if (!_Harmonics->GetAssociatedTable(N, cosTheta, re)) {
    std::fill(re, re + size, 0.0);  // no tables (already reported by their owner)
    std::fill(im, im + size, 0.0);
    return;
  }
  const double c1 = std::cos(phi);
  const double s1 = std::sin(phi);
  double cm = 1.0;  // cos(m phi), sin(m phi)
  double sm = 0.0;
  for (int m = 0; m <= N; ++m) {
    for (int n = m; n <= N; ++n) {
      const int pos = ZelFMMMatrixToolBox::SymPos(n, m);
      // The value is saved because the next line overwrites it and the imaginary part still needs
      // it.
      const double p = re[pos];
      re[pos] = p * cm;
      im[pos] = p * sm;
    }
    // The angle addition formulas step from m to m + 1 with a single sine and cosine call. The new
    // cosine waits in c because the sine update needs the old one. For phi = 90 degrees the pairs
    // run (1, 0), (0, 1), (-1, 0).
    const double c = cm * c1 - sm * s1;
    sm = sm * c1 + cm * s1;
    cm = c;
  }
}

// --- sources, full layout --------------------------------------------------------------------

int ZelFMMPolyHarmonicsExpansion::AddSource(const ZelMathPoint& s, double q) {
  double rho, cosTheta, phi;
  Polar(s, rho, cosTheta, phi);
  UpdateRadius(rho);
  if (rho == 0.0) {
    if (_Type == Inner) return 0;  // a source at the origin has no inner series
    // The direction is arbitrary here: powers of rho above zero vanish, so only degree 0 of layer
    // 0 receives anything.
    cosTheta = 0.0;
  }
  const int p = _Order;
  const int nu = _Nu;
  HarmonicsScratch y(p);
  FillHarmonics(p, cosTheta, phi, y.Re(), y.Im());
  std::vector<double> rho2j(static_cast<std::size_t>(nu) + 1, 1.0);  // rho^(2j)
  for (int j = 1; j <= nu; ++j) rho2j[j] = rho2j[j - 1] * rho * rho;
  if (_Type == Outer) {
    double rhoN = 1.0;  // rho^n
    for (int n = 0; n <= p; ++n) {
      for (int m = -n; m <= n; ++m) {
        const int sp = ZelFMMMatrixToolBox::SymPos(n, m < 0 ? -m : m);
        // rho^n conj(Yn^m): the harmonic of -m is the conjugate of that of m.
        const double a = rhoN * y.Re()[sp];
        const double b = m < 0 ? rhoN * y.Im()[sp] : -rhoN * y.Im()[sp];
        const int fp = ZelFMMMatrixToolBox::FullPos(n, m);
        // The bound is the layer's degree limit n <= p - 2j written for j, which keeps fp inside
        // the array. With p = 4, nu = 1 and n = 3 only layer 0 is touched.
        for (int j = 0; j <= nu && 2 * j <= p - n; ++j) {
          const double w = q * _AlphaTable[j][n] * rho2j[j];
          _Re[j][fp] += w * a;
          _Im[j][fp] += w * b;
        }
      }
      rhoN *= rho;
    }
  } else {
    // Division is possible because a zero rho has already returned for an inner expansion.
    double rhoInv = 1.0 / rho;  // rho^-(n+1)
    for (int n = 0; n <= p; ++n) {
      for (int m = -n; m <= n; ++m) {
        const int sp = ZelFMMMatrixToolBox::SymPos(n, m < 0 ? -m : m);
        const double a = rhoInv * y.Re()[sp];
        const double b = m < 0 ? rhoInv * y.Im()[sp] : -rhoInv * y.Im()[sp];
        const int fp = ZelFMMMatrixToolBox::FullPos(n, m);
        // Inner layers grow with j, layer nu reaching degree p, so the loop runs downwards and can
        // end at the first layer too small for n. With p = 4, nu = 1 and n = 3 it touches layer 1
        // only.
        for (int j = nu; j >= 0 && 2 * (nu - j) <= p - n; --j) {
          const double w = q * _AlphaTable[nu - j][n] * rho2j[j];
          _Re[j][fp] += w * a;
          _Im[j][fp] += w * b;
        }
      }
      rhoInv /= rho;
    }
  }
  // Magnitudes are summed, so charges of +1 and -1 count as 2 instead of cancelling.
  _ChargeSum += std::fabs(q);
  return 0;
}

double ZelFMMPolyHarmonicsExpansion::Evaluate(const ZelMathPoint&, int) const {
  ZelMathErrorMessg("Not Implemented", 0, kFile, __LINE__);
  return 0.0;
}

// --- symmetric layout -------------------------------------------------------------------------

ZelFMMPolyHarmonicsExpansionSym::ZelFMMPolyHarmonicsExpansionSym(int type, int nu, int p,
                                                                 ZelSphericalHarmonics* harmonics,
                                                                 double scale)
    : ZelFMMPolyHarmonicsExpansion(type, nu, p, harmonics, scale, ZelFMMMatrixToolBox::Symmetric) {}

bool ZelFMMPolyHarmonicsExpansionSym::IsAKindOf(const char* name) const {
  return ZelFMMPolyHarmonicsExpansion::IsAKindOf(name) ||
         (name && std::strcmp(name, "ZelFMMPolyHarmonicsExpansionSym") == 0);
}

int ZelFMMPolyHarmonicsExpansionSym::AddSource(const ZelMathPoint& s, double q) {
  double rho, cosTheta, phi;
  Polar(s, rho, cosTheta, phi);
  UpdateRadius(rho);
  if (rho == 0.0) {
    if (_Type == Inner) return 0;
    cosTheta = 0.0;
  }
  if (_Type == Outer) {
    const int p = _Order;
    const int nu = _Nu;
    HarmonicsScratch y(p);
    FillHarmonics(p, cosTheta, phi, y.Re(), y.Im());
    double rhoN = 1.0;
    for (int n = 0; n <= p; ++n) {
      // Negative orders need no storage because q and alpha are real, which makes their
      // coefficients conjugates of those for m.
      for (int m = 0; m <= n; ++m) {
        const int pos = ZelFMMMatrixToolBox::SymPos(n, m);
        const double a = rhoN * y.Re()[pos];
        // Order 0 has no imaginary part; the explicit zero also avoids adding a negative zero.
        const double b = m == 0 ? 0.0 : -rhoN * y.Im()[pos];
        double w = q;  // q rho^(2j)
        for (int j = 0; j <= nu && 2 * j <= p - n; ++j) {
          const double wa = w * _AlphaTable[j][n];
          _Re[j][pos] += wa * a;
          _Im[j][pos] += wa * b;
          w *= rho * rho;
        }
      }
      rhoN *= rho;
    }
  }
  _ChargeSum += std::fabs(q);
  return 0;
}

// Sums the outer series at x, taking the real part of harmonic times coefficient. A negative
// orderLimit means the full order, and a larger one is cut to p.
double ZelFMMPolyHarmonicsExpansionSym::Evaluate(const ZelMathPoint& x, int orderLimit) const {
  if (_Type == Inner || _Re.empty()) return 0.0;
  double r, cosTheta, phi;
  Polar(x, r, cosTheta, phi);
  // The outer series represents the sources only beyond the farthest of them, so a point closer
  // than _Radius gets 0.
  if (r < _Radius || r <= _Epsilon) return 0.0;
  const int p = _Order;
  const int N = orderLimit < 0 ? p : std::min(p, orderLimit);
  HarmonicsScratch y(N);
  FillHarmonics(N, cosTheta, phi, y.Re(), y.Im());
  const double rInv2 = 1.0 / (r * r);
  // Starts one power high because the loop divides before use. With nu = 1 and r = 2, t goes from
  // 4 to 2 for n = 0 and to 1 for n = 1.
  double t = std::pow(r, 2 * _Nu);
  double sum = 0.0;
  for (int n = 0; n <= N; ++n) {
    t /= r;  // r^(2 nu - 1 - n)
    for (int m = 0; m <= n; ++m) {
      const int pos = ZelFMMMatrixToolBox::SymPos(n, m);
      const double yr = y.Re()[pos];
      const double yi = y.Im()[pos];
      // Orders m and -m contribute conjugate terms, so their sum is twice the real part; order 0
      // has no partner. With nu = 1, r = 2 and n = 0, layer 0 is weighted by 2 and layer 1 by 0.5.
      double tj = m == 0 ? t : 2.0 * t;  // times r^(-2j)
      // The layers are bounded by the full order p, not by N: orderLimit cuts the harmonic degree
      // n and leaves the layers of the remaining degrees complete.
      for (int j = 0; j <= _Nu && 2 * j <= p - n; ++j) {
        sum += (yr * _Re[j][pos] - yi * _Im[j][pos]) * tj;
        tj *= rInv2;
      }
    }
  }
  return sum;
}
