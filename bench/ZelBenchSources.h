// Random sources and radial coefficients of the evaluation benchmarks, held both as contiguous
// arrays (for the hand-written anchor loops) and in a library function.
#pragma once

#include <random>
#include <vector>

#include "ZelMathMarshFunctionImp.h"

struct ZelBenchSources {
  std::vector<double> X, Y, Z;     // sources
  std::vector<double> CX, CY, CZ;  // radial coefficients
};

// Appends n sources to `s`, each drawn from `u` as x, y, z, then its coefficient cx, cy, cz.
inline void ZelBenchDrawSources(std::mt19937_64& engine, std::uniform_real_distribution<double>& u,
                                int n, ZelBenchSources& s) {
  for (int i = 0; i < n; ++i) {
    s.X.push_back(u(engine));
    s.Y.push_back(u(engine));
    s.Z.push_back(u(engine));
    s.CX.push_back(u(engine));
    s.CY.push_back(u(engine));
    s.CZ.push_back(u(engine));
  }
}

// Gives `f` (mute, built-in kernel of `order`) the sources of `s` and their radial coefficients;
// the coefficients of the polynomial part are left as ResetSolution leaves them.
inline void ZelBenchSetSources(ZelMathMarshFunctionImp& f, const ZelBenchSources& s, int order) {
  const int n = static_cast<int>(s.X.size());
  f.SetMute(true);
  f.SetOrder(order);
  f.SetKernelExponent(order);
  f.SetNumberOfSources(n);
  f.SetNumberOfCoefficients(n + ZelMathMarshFunctionImp::NumberOfMonomials(order));
  f.ResetPointAndDer();
  f.ResetSolution();
  for (int i = 0; i < n; ++i) {
    f.Points(i) = ZelMathVector(s.X[i], s.Y[i], s.Z[i]);
    f.Solution(i) = ZelMathVector(s.CX[i], s.CY[i], s.CZ[i]);
  }
}
