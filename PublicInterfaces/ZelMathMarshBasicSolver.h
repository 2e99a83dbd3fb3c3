// The basic interface of a Marsh solver: load pinpoint constraints (and linear XYZ records),
// solve, read the fitted function.
//
// A deformation phi(x) = x + g(x) + f(x) is fitted to the loaded constraints, f a Marsh function
// (ZelMathMarshFunction.h) and g an optional pre-function. The solver keeps pointers to the
// loaded arrays without taking references: the caller keeps them alive while they are loaded.
//
// Lifetime: created by ZelCreateMathMarshBasicSolver (ZelMathMarshSolver.h) and destroyed with
// delete through this interface. Not reference counted. One thread at a time.
//
// Results: 0 on success, else a code of ZelMathMarshErrors.h (1 bad order or too many
// constraints, 200 solve failed, 110 interrupted, 666 internal failure), reported on the trace
// output. The operations are declared in a fixed order, which is part of the interface.
#pragma once

#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshExport.h"

class ZelMathMarshFunction;

class ZELMATHMARSH_API ZelMathMarshBasicSolver {
 public:
  virtual ~ZelMathMarshBasicSolver() = default;

  // 1: the code level of the solve (the function's own level). Returns 0.
  virtual int SetLevel(short level) = 0;
  // 2: the kernel level, which selects the reduction of the polynomial part. Returns 0.
  virtual int SetKernelLevel(short level) = 0;
  // 3, 4: appends an array to the loaded ones (a null array gives a warning and 1).
  virtual int Load(ZelIMathMarshLXYZCArray* array) = 0;
  virtual int Load(ZelIMathMarshPPCArray* array) = 0;
  // 5: fits with the built-in polyharmonic kernel and a polynomial part of `order` (1 to 8,
  // raised to what the constraints need); constraints closer than `confusion` (in units of the
  // constraint cloud's radius) are merged.
  virtual int SolveTI(int order, double confusion) = 0;
  // 6: solves again after the values of the loaded constraints changed, but not their points,
  // orders or number; `measure` non-zero also computes the residual and the energy.
  virtual int SolveTIAgain(unsigned char measure) = 0;
  // 7: true once a solve succeeded (cleared by every load).
  virtual bool IsDone() const = 0;
  // 8: back to the empty state (no arrays, no constraint, empty function).
  virtual void Init() = 0;
  // 9: the fitted function, held by the solver (a caller that keeps it takes a reference).
  virtual ZelMathMarshFunction* GetResult() = 0;
  // 10: the number of loaded pinpoint constraints (after a solve: of the function's centres).
  virtual int NumberOfPunctualLoad() = 0;
  // 11: true when the last system counted was larger than the maximal dimension.
  virtual bool TooPunctualLoad() = 0;
  // 12: the energy of the last solve (0.0 before one).
  virtual double GetEnergy() = 0;

 protected:
  ZelMathMarshBasicSolver() = default;
  ZelMathMarshBasicSolver(const ZelMathMarshBasicSolver&) = default;
  ZelMathMarshBasicSolver& operator=(const ZelMathMarshBasicSolver&) = default;
};
