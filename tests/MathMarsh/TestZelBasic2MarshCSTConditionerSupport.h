// Helpers of the conditioner and bucket tests: constraint sets that own their arrays, functions
// with a configuration, a stopping progress context, a Euclidean metric, access to the private
// state of the conditioner, and independent oracles of the fitting system (a polyharmonic kernel
// differentiated symbolically, monomial derivatives).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelIMathMarshLSCArray.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathProgressContext.h"
#include "ZelRefPtr.h"
#include "ZelSoftwareConfiguration.h"
#include "ZelTestSupport.h"

// The private state the tests set up directly.
class ZelBasic2MarshCSTConditionerTestPeer {
 public:
  static void SetNbSubdiv(ZelBasic2MarshCSTConditioner& c, int n) { c._NbSubdiv = n; }
  static int UpdateBuckets(ZelBasic2MarshCSTConditioner& c, int kind, int listIndex, int item,
                           int mirrored) {
    return c.UpdateBuckets(kind, listIndex, item, mirrored);
  }
};

// Occurrences of `part` in `text`.
inline int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline void ExpectVecNear(const ZelMathVector& expected, const ZelMathVector& actual,
                          double tolerance, const char* what = "") {
  const double scale = std::fmax(1.0, expected.GetNorm());
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(expected[c], actual[c], tolerance * scale) << what << " component " << c;
}

inline ZelMathMarshPinpointConstraint Ppc(const ZelMathVector& point, const ZelMathVector& value,
                                          int dx = 0, int dy = 0, int dz = 0) {
  return ZelMathMarshPinpointConstraint(point, value, dx, dy, dz);
}

// A target position: the point carried to point + displacement.
inline ZelMathMarshPinpointConstraint Target(const ZelMathVector& point,
                                             const ZelMathVector& displacement) {
  return Ppc(point, point + displacement);
}

// Three lists of constraint arrays; the set holds one reference on every array it made.
class ZelConstraintSet {
 public:
  ZelConstraintSet() = default;
  ZelConstraintSet(const ZelConstraintSet&) = delete;
  ZelConstraintSet& operator=(const ZelConstraintSet&) = delete;
  ~ZelConstraintSet() {
    for (ZelBaseUnknown* a : _Owned) a->Release();
  }

  ZelIMathMarshPPCArray* MakePPC(const std::vector<ZelMathMarshPinpointConstraint>& cs) {
    ZelIMathMarshPPCArray* a = CreateMarshPPCArray(static_cast<int>(cs.size()));
    Hold(a);
    for (std::size_t j = 0; j < cs.size(); ++j) a->SetConstraint(static_cast<int>(j), cs[j]);
    return a;
  }
  ZelIMathMarshPPCArray* AddPPC(const std::vector<ZelMathMarshPinpointConstraint>& cs) {
    ZelIMathMarshPPCArray* a = MakePPC(cs);
    PPC.Append(a);
    return a;
  }
  // One array of one record per (constraints, rows x columns coefficients row by row).
  struct Record {
    std::vector<ZelMathMarshPinpointConstraint> Constraints;
    int Rows;
    std::vector<double> Coefficients;
  };
  ZelIMathMarshLXYZCArray* AddLXYZC(const std::vector<Record>& records) {
    ZelIMathMarshLXYZCArray* a = CreateMarshLXYZCArray(static_cast<int>(records.size()));
    Hold(a);
    for (std::size_t t = 0; t < records.size(); ++t) {
      const Record& r = records[t];
      const int n = static_cast<int>(r.Constraints.size());
      a->SetConstraint(static_cast<int>(t), MakePPC(r.Constraints),
                       ZelMathMxNFullMatrix(r.Rows, n, r.Coefficients.data()));
    }
    LXYZC.Append(a);
    return a;
  }
  // One LS record over `cs` with k rows of vectors (row r, constraint j at r * N + j).
  ZelIMathMarshLSCArray* AddLSC(const std::vector<ZelMathMarshPinpointConstraint>& cs, int k,
                                const std::vector<ZelMathVector>& vectors) {
    ZelIMathMarshLSCArray* a = CreateMarshLSCArray(1);
    Hold(a);
    a->SetConstraint(0, MakePPC(cs), vectors.data(), k);
    LSC.Append(a);
    return a;
  }
  void Hold(ZelBaseUnknown* a) {
    a->AddRef();
    _Owned.push_back(a);
  }

  ZelListPtrZelIMathMarshPPCArray PPC;
  ZelListPtrZelIMathMarshLXYZCArray LXYZC;
  ZelListPtrZelIMathMarshLSCArray LSC;

 private:
  std::vector<ZelBaseUnknown*> _Owned;
};

// A function as the solver front end prepares it: order, kernel exponent, code level and a
// configuration of the given "Bid" level.
class ZelFittedFunction {
 public:
  explicit ZelFittedFunction(int order = 2, short codeLevel = 0, short configLevel = 0)
      : _Config(new ZelSoftwareConfiguration(configLevel)) {
    _Config->AddRef();
    F = ZelMakeRef<ZelMathMarshFunctionImp>(_Config);
    F->SetOrder(order);
    F->SetKernelExponent(order);
    F->SetCodeLevel(codeLevel);
    F->SetMute(true);
  }
  ~ZelFittedFunction() {
    F.Reset();
    _Config->Release();
  }
  ZelFittedFunction(const ZelFittedFunction&) = delete;
  ZelFittedFunction& operator=(const ZelFittedFunction&) = delete;

  ZelMathMarshFunctionImp* operator->() const { return F.Get(); }
  ZelMathMarshFunctionImp* Get() const { return F.Get(); }

  ZelRefPtr<ZelMathMarshFunctionImp> F;

 private:
  ZelSoftwareConfiguration* _Config;
};

inline std::unique_ptr<ZelBasic2MarshCSTConditioner> BuildConditioner(
    ZelMathMarshFunctionImp* f, ZelConstraintSet& set, double tolerance,
    const ZelMathPlane* plane = nullptr, ZelMathProgressContext* progress = nullptr,
    double radiusDivisor = 1.0) {
  return std::make_unique<ZelBasic2MarshCSTConditioner>(
      f, radiusDivisor, tolerance, &set.PPC, &set.LXYZC, &set.LSC, plane, true, progress);
}

// Sizes the function's arrays for the system of `c` as the front end does, and writes the
// centres. Returns the system dimension.
inline int PrepareFunction(ZelBasic2MarshCSTConditioner& c, ZelMathMarshFunctionImp& f) {
  int p = 0, m = 0, centres = 0, unknowns = 0, dim = 0;
  EXPECT_EQ(0, c.GetSizes(p, m, centres, unknowns, dim));
  // The points of the LS records follow the others in the function.
  int ls = 0, poly = 0, all = 0, allUnknowns = 0;
  if (c.IsLSCType()) {
    EXPECT_EQ(0, c.GetSizes2(p, m, ls, poly, all, allUnknowns));
  }
  f.SetNumberOfSources(c.IsLSCType() ? all : centres);
  f.SetNumberOfCoefficients(unknowns);
  EXPECT_EQ(0, f.ResetPointAndDer());
  EXPECT_EQ(0, c.FillPointsAndDer());
  return dim;
}

// A progress callback that asks to stop at its `StopAt`-th call (never when 0).
struct ZelStoppingProgress {
  static int Calls;
  static int StopAt;
  static unsigned char Callback(int, int) {
    ++Calls;
    return (StopAt > 0 && Calls >= StopAt) ? 1 : 0;
  }
  // A new context (released by the holder) calling Callback; counters reset.
  static ZelMathProgressContext* Make(int stopAt) {
    Calls = 0;
    StopAt = stopAt;
    ZelMathProgressContext* p = new ZelMathProgressContext(&Callback, 0.0, 100.0);
    p->AddRef();
    return p;
  }
};
inline int ZelStoppingProgress::Calls = 0;
inline int ZelStoppingProgress::StopAt = 0;

// The Euclidean metric: source minus point, as the function's evaluation expects. Records what
// the conditioner hands over.
class ZelEuclideanMetric : public ZelMathMarshMetric {
 public:
  std::vector<ZelMathPoint> Sources;
  ZelMathVector Centre;
  double Scale = -1.0;
  int Accelerators = 0;

  int AddPSourcePoint(const ZelMathPoint& source) override {
    Sources.push_back(source);
    return 0;
  }
  void SetNormalization(const ZelMathVector& centre, double scale) override {
    Centre = centre;
    Scale = scale;
  }
  Accelerator* NewAccelerator(const ZelMathVector&, int) override {
    ++Accelerators;
    return new Accelerator();
  }

 protected:
  int ComputeMetric(const ZelMathPoint& p, const ZelMathPoint& source, ZelMathVector& difference,
                    const Accelerator*, int, bool) override {
    difference = source - p;
    return 0;
  }
  ~ZelEuclideanMetric() override = default;
};

// ---- Independent oracles ------------------------------------------------------------------------

// d^(dx,dy,dz) of x^a y^b z^c at u.
inline double MonomialDerivative(const ZelMathVector& u, int a, int b, int c, int dx, int dy,
                                 int dz) {
  const int e[3] = {a, b, c}, d[3] = {dx, dy, dz};
  double v = 1.0;
  for (int k = 0; k < 3; ++k) {
    if (d[k] > e[k]) return 0.0;
    for (int q = 0; q < d[k]; ++q) v *= e[k] - q;
    v *= std::pow(u[k], e[k] - d[k]);
  }
  return v;
}

// The monomials x^a y^b z^c with a + b + c < order, a outermost, c fastest.
inline std::vector<std::array<int, 3>> Monomials(int order) {
  std::vector<std::array<int, 3>> list;
  for (int a = 0; a < order; ++a)
    for (int b = 0; b < order - a; ++b)
      for (int c = 0; c < order - a - b; ++c) list.push_back({a, b, c});
  return list;
}

// d^gamma of s rho^e at d (s = +1 for an odd order, -1 for an even one; e = 2 order - 3),
// differentiated symbolically: a sum of terms coef x^i y^j z^k rho^p; d/dx of x^i rho^p is
// i x^(i-1) rho^p + p x^(i+1) rho^(p-2). 0 at d = 0, as the built-in kernel.
inline double PolyharmonicDerivative(int order, const ZelMathVector& d,
                                     const std::array<int, 3>& gamma) {
  const double rho2 = d.GetSquareNorm();
  if (rho2 < 1e-24) return 0.0;
  using Key = std::array<int, 4>;  // i, j, k, p
  std::map<Key, double> terms{{{0, 0, 0, 2 * order - 3}, order % 2 ? 1.0 : -1.0}};
  for (int axis = 0; axis < 3; ++axis)
    for (int q = 0; q < gamma[axis]; ++q) {
      std::map<Key, double> next;
      for (const auto& [key, coef] : terms) {
        if (key[axis] > 0) {
          Key k = key;
          --k[axis];
          next[k] += coef * key[axis];
        }
        if (key[3] != 0) {
          Key k = key;
          ++k[axis];
          k[3] -= 2;
          next[k] += coef * key[3];
        }
      }
      terms.swap(next);
    }
  const double rho = std::sqrt(rho2);
  double sum = 0.0;
  for (const auto& [key, coef] : terms)
    sum += coef * std::pow(d.GetX(), key[0]) * std::pow(d.GetY(), key[1]) *
           std::pow(d.GetZ(), key[2]) * std::pow(rho, key[3]);
  return sum;
}

// One equation of the system: a combination of "derivative alpha of the fit at centre c".
struct ZelOracleEquation {
  std::vector<std::pair<int, double>> Terms;  // (centre, weight)
};

// The fitting system built from scratch: centres (scaled points and orders) and equations.
struct ZelOracleSystem {
  int Order = 2;
  std::vector<ZelMathVector> U;
  std::vector<std::array<int, 3>> Alpha;
  std::vector<ZelOracleEquation> Equations;

  int Dimension() const { return static_cast<int>(Equations.size() + Monomials(Order).size()); }
  // Kernel entry of centres a, b: (-1)^|alpha_b| d^(alpha_a + alpha_b) phi (u_a - u_b), with the
  // kernel given as a callable (difference, gamma) -> value.
  template <class Kernel>
  double Entry(int a, int b, Kernel kernel) const {
    std::array<int, 3> g{Alpha[a][0] + Alpha[b][0], Alpha[a][1] + Alpha[b][1],
                         Alpha[a][2] + Alpha[b][2]};
    const double v = kernel(U[a] - U[b], g);
    return ((Alpha[b][0] + Alpha[b][1] + Alpha[b][2]) % 2) ? -v : v;
  }
  // The dense symmetric matrix, full.
  template <class Kernel>
  std::vector<std::vector<double>> Matrix(Kernel kernel) const {
    const int n = Dimension();
    const int e = static_cast<int>(Equations.size());
    std::vector<std::vector<double>> k(n, std::vector<double>(n, 0.0));
    for (int r = 0; r < e; ++r)
      for (int s = 0; s < e; ++s)
        for (const auto& [a, wa] : Equations[r].Terms)
          for (const auto& [b, wb] : Equations[s].Terms) k[r][s] += wa * wb * Entry(a, b, kernel);
    const auto monomials = Monomials(Order);
    for (std::size_t m = 0; m < monomials.size(); ++m)
      for (int r = 0; r < e; ++r) {
        double v = 0.0;
        for (const auto& [a, wa] : Equations[r].Terms)
          v += wa * MonomialDerivative(U[a], monomials[m][0], monomials[m][1], monomials[m][2],
                                       Alpha[a][0], Alpha[a][1], Alpha[a][2]);
        k[e + m][r] = k[r][e + m] = v;
      }
    return k;
  }
};
