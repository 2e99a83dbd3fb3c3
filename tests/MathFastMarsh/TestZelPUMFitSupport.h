// Helpers of the partition-of-unity fit tests: a smooth field sampled at random points, the
// constraint arrays that hold it, and a global fit of the same constraints as an oracle.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "TestZelPUMSupport.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshSolver.h"
#include "ZelMathMarshSolverPriv.h"

namespace ZelPUMTest {

// The displacement of a smooth field on the unit-sized domains of the tests.
inline ZelMathVector Field(const ZelMathVector& p) {
  const double x = p.GetX(), y = p.GetY(), z = p.GetZ();
  return ZelMathVector(0.3 * std::sin(2.0 * x + y) * std::cos(z),
                       0.2 * std::cos(x - 1.5 * y) + 0.1 * z, 0.25 * std::sin(x * y + z));
}

// A PPC array (one reference held by the holder) of value constraints p -> p + Field(p).
struct FieldArray {
  explicit FieldArray(const std::vector<ZelMathPoint>& points) {
    Array = CreateMarshPPCArray(static_cast<int>(points.size()));
    Array->AddRef();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const ZelMathVector p = points[i].AsVector();
      Array->SetConstraint(static_cast<int>(i),
                           ZelMathMarshPinpointConstraint(p, p + Field(p), 0, 0, 0));
    }
  }
  ~FieldArray() { Array->Release(); }
  FieldArray(const FieldArray&) = delete;
  FieldArray& operator=(const FieldArray&) = delete;

  ZelListPtrZelIMathMarshPPCArray List() const {
    ZelListPtrZelIMathMarshPPCArray list;
    list.Append(Array);
    return list;
  }
  ZelIMathMarshPPCArray* Array;
};

// One global fit of `array` with the built-in kernel of `order`, the system limit raised to
// hold it. The solver is kept for as long as its function is used.
struct GlobalFit {
  GlobalFit(ZelIMathMarshPPCArray* array, int order, double maxDimScale) {
    Solver.reset(ZelCreateMathMarshBasicSolver(nullptr));
    Solver->SetMute(1);
    static_cast<ZelMathMarshSolverPriv&>(*Solver).SetScaleMaxDim(maxDimScale);
    Solver->Load(array);
    Code = Solver->SolveTI(order, 1e-6);
  }
  const ZelMathMarshFunction* Function() { return Solver->GetResult(); }
  std::unique_ptr<ZelMathMarshSolver> Solver;
  int Code = -1;
};

}  // namespace ZelPUMTest
