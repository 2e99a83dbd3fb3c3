// Random deformations for the tool's tests, written through the library's own function class.
#pragma once

#include <gtest/gtest.h>

#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelTestSupport.h"

// Fills `f` as the solver fills a function: n random sources in [-1, 1]^3 (no derivative
// constraints), the monomials of `order`, random coefficients in [-1, 1]^3 times
// `coefficientScale`, then `center` and `scale`, mute, the kernel `kernel` if not null (the
// built-in one of `order` otherwise), and marked valid. The random draws go sources first, then
// coefficients, three per vector.
inline void ZelFillRandomFunction(ZelMathMarshFunctionImp& f, ZelTestRng& rng, int n, int order,
                                  const ZelMathVector& center, double scale,
                                  ZelMathMarshExternFunction* kernel,
                                  double coefficientScale = 1.0) {
  const int nbCoef = n + ZelMathMarshFunctionImp::NumberOfMonomials(order);
  f.SetOrder(order);
  f.SetKernelExponent(order);
  f.SetNumberOfSources(n);
  f.SetNumberOfCoefficients(nbCoef);
  EXPECT_EQ(0, f.ResetPointAndDer());  // derivative flags all 0
  EXPECT_EQ(0, f.ResetSolution());
  for (int i = 0; i < n; ++i)
    f.Points(i) = ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
  for (int j = 0; j < nbCoef; ++j)
    f.Solution(j) = ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1)) *
                    coefficientScale;
  f.SetCenter(center);
  f.SetScale(scale);
  f.SetMute(true);
  if (kernel) f.SetExternSolEm(kernel);
  f.ForceFunctionOK(true);
}
