// Helpers of the Marsh function tests: filling a function the way the solver does, random
// function data, a smooth test kernel that counts its calls, and independent oracles.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

// A new function (the constructor's arguments) held by the test: the function is counted and
// goes when its last holder does.
template <class... Args>
ZelRefPtr<ZelMathMarshFunctionImp> ZelNewFunction(Args&&... args) {
  return ZelMakeRef<ZelMathMarshFunctionImp>(std::forward<Args>(args)...);
}

// Everything the solver writes into a function.
struct ZelFunctionData {
  int Order = 2;
  int Exponent = 2;
  std::vector<ZelMathVector> Sources;       // normalised
  std::vector<std::array<short, 3>> Ders;   // empty: all (0, 0, 0)
  std::vector<ZelMathVector> Coefficients;  // n radial, then the monomials
  ZelMathVector Centre{0.0, 0.0, 0.0};
  double Scale = 1.0;
  short Level = 0;

  int NbSources() const { return static_cast<int>(Sources.size()); }
  std::array<short, 3> Der(int i) const {
    return Ders.empty() ? std::array<short, 3>{0, 0, 0} : Ders[i];
  }
};

inline void FillFunction(ZelMathMarshFunctionImp& f, const ZelFunctionData& data) {
  const int n = data.NbSources();
  f.SetOrder(data.Order);
  f.SetKernelExponent(data.Exponent);
  f.SetNumberOfSources(n);
  f.SetNumberOfCoefficients(static_cast<int>(data.Coefficients.size()));
  ASSERT_EQ(0, f.ResetPointAndDer());
  ASSERT_EQ(0, f.ResetSolution());
  for (int i = 0; i < n; ++i) {
    f.Points(i) = data.Sources[i];
    const std::array<short, 3> d = data.Der(i);
    f.Derx(i) = d[0];
    f.Dery(i) = d[1];
    f.Derz(i) = d[2];
  }
  for (std::size_t j = 0; j < data.Coefficients.size(); ++j)
    f.Solution(static_cast<int>(j)) = data.Coefficients[j];
  f.SetCenter(data.Centre);
  f.SetScale(data.Scale);
  f.SetCodeLevel(data.Level);
  f.SetMute(true);
  f.ForceFunctionOK(true);
}

inline ZelMathVector RandomVector(ZelTestRng& rng, double lo, double hi) {
  return ZelMathVector(rng.Uniform(lo, hi), rng.Uniform(lo, hi), rng.Uniform(lo, hi));
}

// n sources in [-extent, extent]^3 (z >= 0 with `upperHalf`), random coefficients for the
// sources and the monomials of `order`; with `derivativeSources` the sources carry random
// derivative orders of total order at most 1.
inline ZelFunctionData RandomData(ZelTestRng& rng, int n, int order, double extent,
                                  bool derivativeSources = false, bool upperHalf = false) {
  ZelFunctionData data;
  data.Order = order;
  data.Exponent = order;
  for (int i = 0; i < n; ++i) {
    ZelMathVector p = RandomVector(rng, -extent, extent);
    if (upperHalf) p.SetCoord(p.GetX(), p.GetY(), std::fabs(p.GetZ()));
    data.Sources.push_back(p);
    data.Coefficients.push_back(RandomVector(rng, -1.0, 1.0));
    if (derivativeSources) {
      std::array<short, 3> d{0, 0, 0};
      const int axis = rng.Int(-1, 2);
      if (axis >= 0) d[axis] = 1;
      data.Ders.push_back(d);
    }
  }
  const int m = ZelMathMarshFunctionImp::NumberOfMonomials(order);
  for (int j = 0; j < m; ++j) data.Coefficients.push_back(RandomVector(rng, -1.0, 1.0));
  return data;
}

// phi(rho) = A exp(-rho^2 / w^2): smooth everywhere, every derivative known. Counts its calls
// per order and remembers the last distance it was asked at.
class ZelGaussTestKernel : public ZelMathMarshExternFunction {
 public:
  explicit ZelGaussTestKernel(double width = 1.0, double amplitude = 1.0)
      : _Width(width), _Amplitude(amplitude) {}

  void SetCodeLevel(short) override {}
  int AddRef() override { return ++_RefCount; }
  int Release() override {
    if (--_RefCount <= 0) {
      delete this;
      return 0;
    }
    return _RefCount;
  }
  ZelMathMarshExternFunction* Clone() const override {
    return new ZelGaussTestKernel(_Width, _Amplitude);
  }
  bool IsAKindOf(const char* name) const override {
    return name && std::strcmp(name, "ZelGaussTestKernel") == 0;
  }
  double Evaluate(const double& rho, int k) override {
    if (k >= 0 && k < 5) ++Calls[k];
    LastRho = rho;
    // With t = rho / w: phi = A e^(-t^2); d/drho = (1/w) d/dt; Hermite-like polynomials.
    const double t = rho / _Width;
    const double g = _Amplitude * std::exp(-t * t);
    const double w = _Width;
    switch (k) {
      case 0:
        return g;
      case 1:
        return g * (-2.0 * t) / w;
      case 2:
        return g * (4.0 * t * t - 2.0) / (w * w);
      case 3:
        return g * (-8.0 * t * t * t + 12.0 * t) / (w * w * w);
      case 4:
        return g * (16.0 * t * t * t * t - 48.0 * t * t + 12.0) / (w * w * w * w);
      default:
        return 0.0;
    }
  }
  int GetOrder() const override { return 0; }
  double GetR2Max() const override { return 1e36; }
  double GetRadius() const override { return 1e18; }
  void SetHasCache(bool hasCache) override { _HasCache = hasCache; }
  bool HasCache() const override { return _HasCache; }
  bool IsStreamable(int, bool&) const override { return false; }
  int Stream(ZelMathStream&) const override { return 33; }

  int Calls[5] = {0, 0, 0, 0, 0};
  double LastRho = -1.0;
  int GetRefCount() const { return _RefCount; }

 protected:
  ~ZelGaussTestKernel() override = default;

 private:
  double _Width;
  double _Amplitude;
  int _RefCount = 0;
  bool _HasCache = false;
};

// A reference held by a test for its whole scope.
class ZelKernelRef {
 public:
  explicit ZelKernelRef(ZelMathMarshExternFunction* kernel) : _Kernel(kernel) {
    if (_Kernel) _Kernel->AddRef();
  }
  ~ZelKernelRef() {
    if (_Kernel) _Kernel->Release();
  }
  ZelKernelRef(const ZelKernelRef&) = delete;
  ZelKernelRef& operator=(const ZelKernelRef&) = delete;
  ZelMathMarshExternFunction* Get() const { return _Kernel; }
  ZelMathMarshExternFunction* operator->() const { return _Kernel; }

 private:
  ZelMathMarshExternFunction* _Kernel;
};

// Independent polynomial oracle: sum over the monomials x^a y^b z^c (a outermost, c fastest) of
// their coefficients, at the normalised point u.
inline ZelMathVector PolynomialOracle(const ZelFunctionData& data, const ZelMathVector& u) {
  ZelMathVector sum(0.0, 0.0, 0.0);
  int j = data.NbSources();
  for (int a = 0; a < data.Order; ++a)
    for (int b = 0; b < data.Order - a; ++b)
      for (int c = 0; c < data.Order - a - b; ++c, ++j)
        sum += data.Coefficients[j] *
               (std::pow(u.GetX(), a) * std::pow(u.GetY(), b) * std::pow(u.GetZ(), c));
  return sum;
}

inline ZelMathVector Normalised(const ZelFunctionData& data, const ZelMathVector& x) {
  return (x - data.Centre) * data.Scale;
}

// The value of a function whose sources all have order 0, summed here from phi(rho).
template <class Phi>
ZelMathVector ValueOracle(const ZelFunctionData& data, const ZelMathVector& x, Phi phi) {
  const ZelMathVector u = Normalised(data, x);
  ZelMathVector sum = PolynomialOracle(data, u);
  for (int i = 0; i < data.NbSources(); ++i)
    sum += data.Coefficients[i] * phi((u - data.Sources[i]).GetNorm());
  return sum;
}

inline void ExpectVectorNear(const ZelMathVector& expected, const ZelMathVector& actual,
                             double tolerance, const char* what = "") {
  const double scale = std::fmax(1.0, expected.GetNorm());
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(expected[c], actual[c], tolerance * scale) << what << " component " << c;
}

// All derivative orders (dx, dy, dz) with 1 <= dx + dy + dz <= maxOrder.
inline std::vector<std::array<int, 3>> DerivativePatterns(int maxOrder) {
  std::vector<std::array<int, 3>> patterns;
  for (int n = 1; n <= maxOrder; ++n)
    for (int a = n; a >= 0; --a)
      for (int b = n - a; b >= 0; --b) patterns.push_back({a, b, n - a - b});
  return patterns;
}
