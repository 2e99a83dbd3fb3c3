// The full interface of a Marsh solver: the basic one (ZelMathMarshBasicSolver.h) plus LS
// records, kernels, pre-functions, target values, scale settings and diagnostics.
//
// Typical use:
//   ZelMathMarshSolver* solver = ZelCreateMathMarshBasicSolver(nullptr);
//   solver->Load(ppcArray);                     // the caller keeps the array alive
//   if (solver->SolveTI(3, 1e-6) == 0) {        // order 3, confusion 1e-6
//     ZelMathMarshFunction* f = solver->GetResult();
//     ...                                       // f->Evaluate(x, value)
//   }
//   delete solver;
//
// The operations are declared in a fixed order, which is part of the interface.
#pragma once

#include "ZelIMathMarshLSCArray.h"
#include "ZelMathLists.h"
#include "ZelMathMarshBasicSolver.h"
#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelMathDebugFactory;
class ZelMathMarshExternFunction;
class ZelMathMarshSolvingFunction;
class ZelMathPlane;
class ZelMathStream;
class ZelSoftwareConfiguration;

class ZELMATHMARSH_API ZelMathMarshSolver : public ZelMathMarshBasicSolver {
 public:
  using ZelMathMarshBasicSolver::Load;
  using ZelMathMarshBasicSolver::SolveTI;

  // 13: copies are not available: `out` becomes null, 33.
  virtual int Clone(ZelMathMarshSolver*& out) const = 0;
  // 14: "ZelMathMarshSolverPriv", "ZelMathMarshSolver" and "ZelMathMarshBasicSolver".
  virtual bool IsAKindOf(const char* name) const = 0;
  // 15: appends an LSC array (not solvable by this solver: such a solve reports failure).
  virtual int Load(ZelIMathMarshLSCArray* array) = 0;
  // 16: puts `replacement` in the place of the loaded `old`; 1 when `old` is not loaded.
  virtual int ReplaceLoad(ZelIMathMarshPPCArray* old, ZelIMathMarshPPCArray* replacement) = 0;
  // 17: keeps a copy of a symmetry plane (it halves the maximal dimension of kernel solves).
  virtual int LoadSymPlane(const ZelMathPlane* plane) = 0;
  // 18 - 20: target values of the loaded PPC arrays (only when no other array is loaded):
  // saves them, sets them to the undeformed state, writes the saved ones back.
  virtual int SaveTarget() = 0;
  virtual int RazTarget() = 0;
  virtual int RestoreTarget() = 0;
  // 21: no informative traces from the solver and its function.
  virtual void SetMute(unsigned char mute) = 0;
  // 22: the multiquadric parameter, or the support radius of a compact kernel.
  virtual int SetMultiQuadC(double c) = 0;
  // 23: the pre-function g (a reference is taken), made active. Returns 0.
  virtual int SetPreFunc(ZelMathMarshFunction* preFunction) = 0;
  // 24: switches the pre-function on or off. Returns 0.
  virtual int ActivatePreFunc(unsigned char active) = 0;
  // 25: fits with a kernel object (its order gives the polynomial part); a positive
  // `radiusDivisor` shrinks the normalised domain.
  virtual int SolveTI(ZelMathMarshExternFunction* kernel, double radiusDivisor,
                      double confusion) = 0;
  // 26: fixes the centre and scale of the normalised coordinates for later solves (scale > 0;
  // 0 unfreezes). Returns 0.
  virtual int FreezeScale(const ZelMathPoint& centre, double scale) = 0;
  // 27 - 29: not available; each returns 29 (out-parameters cleared).
  virtual int GetPolyPart(ZelMathVector*& coefficients, int& count) = 0;
  virtual int GetSolAndSecMember(double*& solution, double*& secondMember, int& dimension) = 0;
  virtual int KeepSolAndSecMember(int keep) = 0;
  // 30: the polynomial weights w(base) of the last solve in a new array (delete[] by the
  // caller; the previous array is freed); 666 before a solve.
  virtual int GetPolyWeight(double*& weights, int& count, double base) = 0;
  // 31: the function being fitted.
  virtual ZelMathMarshSolvingFunction* GetFunction() = 0;
  // 32, 33: the pre-function and whether it is active.
  virtual ZelMathMarshFunction* GetPreFunc() = 0;
  virtual bool IsActivatePreFunc() = 0;
  // 34: a support radius that keeps a too large system solvable, or 1.25e25.
  virtual double GetRadiusMax() = 0;
  // 35: the largest residual of the constraint rows of the last solve (normalised units).
  virtual double GetResidu() = 0;
  // 36: 0.0.
  virtual double GetCondNumberMinorant() = 0;
  // 37: false.
  virtual bool IsContainLSC() = 0;
  // 38: the midpoints of the constraints merged by the last solve.
  virtual int GetConfusedCenter(ZelListValZelMathPoint& centres) = 0;
  // 39: the confusion distance of the last solve in the caller's units.
  virtual double GetConfusion() = 0;
  // 40: the multiquadric parameter, or the support radius of a compact kernel.
  virtual double GetMultiQuadC() = 0;
  // 41: true when the last solve dropped polynomial directions the points do not determine.
  virtual bool IsUnderConstrained() = 0;
  // 42: draws (or, without factory, writes) the loaded PPC constraints; returns the number of
  // points drawn.
  virtual int DisplayPPCA(ZelMathDebugFactory* factory) = 0;
  // 43, 44: position (from 1, 0 when absent) of a loaded PPC array; the array at a position.
  virtual int LocatePPCA(ZelIMathMarshPPCArray* array) = 0;
  virtual ZelIMathMarshPPCArray* GetPPCA(int position) = 0;
  // 45, 46: solvers are not streamable (33).
  virtual bool IsStreamable() = 0;
  virtual int Stream(ZelMathStream& stream) = 0;
  // 47: no effect.
  virtual void Reserved() = 0;
  // 48, 49: a thread count kept for the caller (the solve runs in the caller's thread).
  virtual void SetNbMaxThreads(int count) = 0;
  virtual int GetNbMaxThreads() = 0;
  // 50 to 52: smoothing of the value constraints, in the caller's units (0 by default: an
  // interpolating fit). ZelMathMarshSolverPriv documents the model; each returns 0, or 2 for a
  // negative or non-finite value (nothing changed).
  virtual int SetSmoothing(double smoothing) = 0;
  virtual int SetSmoothingWeights(const double* weights, int count) = 0;
  virtual double GetSmoothing() const = 0;

 protected:
  ZelMathMarshSolver() = default;
  ZelMathMarshSolver(const ZelMathMarshSolver&) = default;
  ZelMathMarshSolver& operator=(const ZelMathMarshSolver&) = default;
};

// A new solver (level 14, kernel level 1) for the caller's configuration (may be null; a
// reference is taken on it), or null when memory runs out. The caller deletes it.
ZELMATHMARSH_API ZelMathMarshSolver* ZelCreateMathMarshBasicSolver(
    const ZelSoftwareConfiguration* configuration);
