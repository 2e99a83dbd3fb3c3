// Helpers of the partition-of-unity tests: point sets, small local functions, a debug factory
// that records what it is asked to draw, finite differences and stream helpers.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ZelMathBox.h"
#include "ZelMathDebugFactory.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathOBB.h"
#include "ZelMathStream.h"
#include "ZelTestSupport.h"

namespace ZelPUMTest {

inline std::vector<ZelMathPoint> UniformPoints(ZelTestRng& rng, int n, const ZelMathBox& box) {
  std::vector<ZelMathPoint> points;
  for (int i = 0; i < n; ++i)
    points.emplace_back(rng.Uniform(box.GetLow()[0], box.GetHigh()[0]),
                        rng.Uniform(box.GetLow()[1], box.GetHigh()[1]),
                        rng.Uniform(box.GetLow()[2], box.GetHigh()[2]));
  return points;
}

// A small valid function of the built-in kernel: n sources around `centre`, order 2.
inline ZelMathMarshFunctionImp* MakeFunction(ZelTestRng& rng, int n, const ZelMathVector& centre) {
  ZelMathMarshFunctionImp* f = new ZelMathMarshFunctionImp();
  f->SetOrder(2);
  f->SetKernelExponent(2);
  f->SetNumberOfSources(n);
  f->SetNumberOfCoefficients(n + ZelMathMarshFunctionImp::NumberOfMonomials(2));
  f->ResetPointAndDer();
  f->ResetSolution();
  for (int i = 0; i < n; ++i) {
    f->Points(i) = ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
    f->Derx(i) = f->Dery(i) = f->Derz(i) = 0;
  }
  for (int j = 0; j < f->GetNumberOfCoefficients(); ++j)
    f->Solution(j) = ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
  f->SetCenter(centre);
  f->SetScale(0.5);
  f->SetMute(true);
  f->ForceFunctionOK(true);
  return f;
}

// An oriented box turned by three angles (radians) about z, y and x.
inline ZelMathOBB RotatedBox(double a, double b, double c, const double half[3],
                             const ZelMathPoint& centre) {
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b),
               cc = std::cos(c), sc = std::sin(c);
  // R = Rz(a) Ry(b) Rx(c); its columns are the axes.
  const double r[3][3] = {{ca * cb, ca * sb * sc - sa * cc, ca * sb * cc + sa * sc},
                          {sa * cb, sa * sb * sc + ca * cc, sa * sb * cc - ca * sc},
                          {-sb, cb * sc, cb * cc}};
  const ZelMathVector axes[3] = {ZelMathVector(r[0][0], r[1][0], r[2][0]),
                                 ZelMathVector(r[0][1], r[1][1], r[2][1]),
                                 ZelMathVector(r[0][2], r[1][2], r[2][2])};
  return ZelMathOBB(axes, half, centre);
}

// The 10 order triples of total order up to 2.
inline std::vector<std::array<int, 3>> OrdersUpTo2() {
  return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0},
          {0, 2, 0}, {0, 0, 2}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
}

// Central finite difference of order (ix, iy, iz), total at most 2, of f at p with step h.
inline double FiniteDifference(const std::function<double(const ZelMathVector&)>& f,
                               const ZelMathVector& p, int ix, int iy, int iz, double h) {
  const int o[3] = {ix, iy, iz};
  int axes[2] = {-1, -1}, count = 0;
  for (int a = 0; a < 3; ++a)
    for (int k = 0; k < o[a]; ++k) axes[count++] = a;
  auto shifted = [&](int a, double d) {
    ZelMathVector q = p;
    q[a] += d;
    return q;
  };
  if (count == 0) return f(p);
  if (count == 1) return (f(shifted(axes[0], h)) - f(shifted(axes[0], -h))) / (2 * h);
  if (axes[0] == axes[1])
    return (f(shifted(axes[0], h)) - 2 * f(p) + f(shifted(axes[0], -h))) / (h * h);
  auto both = [&](double da, double db) { return f(shifted(axes[1], db) + (shifted(axes[0], da) - p)); };
  return (both(h, h) - both(h, -h) - both(-h, h) + both(-h, -h)) / (4 * h * h);
}

// The data of a memory stream after its header.
inline std::vector<unsigned char> DataOf(const ZelMathMemoryStream& s) {
  const std::vector<unsigned char> image = s.GetBytes();
  return std::vector<unsigned char>(image.begin() + ZelMathStream::kHeaderSize, image.end());
}

// A stream image holding the first `size` data bytes of `data`.
inline ZelMathMemoryStream Truncated(const std::vector<unsigned char>& data, std::size_t size,
                                     int version = 1712) {
  ZelMathMemoryStream s(version, false);
  for (std::size_t i = 0; i < size; ++i) s.WriteUChar(data[i], "");
  s.Reset();
  return s;
}

// Records every box it is asked to draw.
class RecordingFactory : public ZelMathDebugFactory {
 public:
  struct Drawing {
    bool Oriented;
    int R, G, B;
    std::string Name;
  };
  using ZelMathDebugFactory::CreateBox;
  unsigned int CreateBox(const ZelMathBox&, int r, int g, int b, const char* name) override {
    Drawings.push_back({false, r, g, b, name ? name : ""});
    return 1;
  }
  unsigned int CreateBox(const ZelMathOBB&, int r, int g, int b, const char* name) override {
    Drawings.push_back({true, r, g, b, name ? name : ""});
    return 1;
  }
  std::vector<Drawing> Drawings;
};

}  // namespace ZelPUMTest
