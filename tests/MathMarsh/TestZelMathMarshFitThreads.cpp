// A fit large enough for the blocked factorization, whose products run on the BLAS's threads:
// on four threads it meets its constraints and gives the coefficients of a one-thread fit up to
// rounding (the BLAS may split its products differently for another thread count).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "CondPositiveChol.h"
#include "TestZelMathMarshSolverSupport.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelTestSupport.h"
#include "ZelThreadSettings.h"
#include "ZelRefPtr.h"

using namespace zel_solver_test;

namespace {


// The coefficients of a fit of `points` at order 3 on `threads` threads, and whether it met its
// constraints (the solver's own check after the solve).
std::vector<double> Fit(const std::vector<ZelMathVector>& points, int threads, int* rc) {
  ZelSetNumberOfThreads(threads);
  auto array = ZelRefPtr<ZelIMathMarshPPCArray>::Adopt(ValueArray(points));
  std::unique_ptr<ZelMathMarshSolverPriv> solver(
      static_cast<ZelMathMarshSolverPriv*>(ZelCreateMathMarshBasicSolver(nullptr)));
  solver->SetMute(1);
  solver->Load(array.Get());
  *rc = solver->SolveTI(3, 1e-9);
  ZelSetNumberOfThreads(-1);
  std::vector<double> coefficients;
  const ZelMathMarshFunctionImp* f = ZelMathMarshFunctionImp::DownCast(solver->GetFunction());
  if (*rc != 0 || !f) return coefficients;
  for (int i = 0; i < f->GetNumberOfCoefficients(); ++i)
    for (int k = 0; k < 3; ++k) coefficients.push_back(f->GetSolution()[i][k]);
  return coefficients;
}

TEST(ZelMathMarshFitThreads, ABlockedFitOnFourThreadsMatchesOneThread) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const std::vector<ZelMathVector> points =
      ScatteredPoints(rng, CondPositiveChol::kBlockedMinimum + 150, -1.0, 2.0, 0.02);
  int rcOne = -1, rcFour = -1;
  const std::vector<double> one = Fit(points, 1, &rcOne);
  const std::vector<double> four = Fit(points, 4, &rcFour);
  ASSERT_EQ(rcOne, 0) << trace.Text();
  ASSERT_EQ(rcFour, 0) << trace.Text();
  ASSERT_EQ(one.size(), four.size());
  double worst = 0.0, size = 0.0;
  for (std::size_t i = 0; i < one.size(); ++i) {
    worst = std::max(worst, std::fabs(one[i] - four[i]));
    size = std::max(size, std::fabs(one[i]));
  }
  EXPECT_GT(size, 0.0);
  EXPECT_LE(worst, 1e-10 * size);
}

}  // namespace
