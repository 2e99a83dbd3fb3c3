// The interface of the Marsh functions that a solve produces and that a solver can take back
// ("ZelMathMarshSolvingFunction"): the function interface plus fast evaluation, support,
// symmetry, coefficient extraction and kernel parameters.
//
// Coefficient extraction hands out the basis values of a point: the function's value is
// sum_i C_i values[i] (radial part, GetRadialCoef) plus sum_j C_(n+j) poly[j] (polynomial part,
// GetPolynomialCoef), with C the coefficients of GetFunctionCoef.
//
// The operations follow those of ZelMathMarshFunction in a fixed order, which is part of the
// interface.
#pragma once

#include "ZelMarsh3DBox.h"
#include "ZelMathLists.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshFunction.h"

class ZelMathProgressContext;

class ZELMATHMARSH_API ZelMathMarshSolvingFunction : public ZelMathMarshFunction {
 public:
  // 19: switches fast evaluation on (within `tolerance`) or off.
  virtual int SetFastEvalMode(bool on, double tolerance, ZelMathProgressContext* progress) = 0;
  // 20: true and the tolerance while fast evaluation is on.
  virtual bool GetFastEvalMode(double& tolerance) const = 0;
  // 21: true when fast evaluation can be switched on for this function.
  virtual bool IsFastModeAvailable() const = 0;
  // 22: true when the kernel has a compact support.
  virtual bool IsCompact() const = 0;
  // 23: true in the mirror-symmetric mode.
  virtual bool HasSymPlane() const = 0;
  // 24: the function's own coefficient array (not a copy): the radial coefficients, then the
  // polynomial ones in monomial order; returns nbRadial + nbPolynomial.
  virtual int GetFunctionCoef(ZelMathVector*& coefficients, int& nbRadial, int& nbPolynomial) = 0;
  // 25: a new array of the sources in world coordinates (delete[] by the caller), or null.
  virtual ZelMathPoint* GetPoints() const = 0;
  // 26: the radial basis values at x (three doubles, world coordinates) into `values` (n
  // doubles; with `allocate` the buffer is freed with delete[] and replaced by a new one the
  // caller frees with delete[]). `count` and `indices` report the sources visited when a box
  // cache is used. Returns the number of sources, or a code.
  virtual int GetRadialCoef(const double* x, double*& values, int& count, ZelRawCollint* indices,
                            bool allocate) const = 0;
  // 27: in the symmetric mode, the two combinations of the basis and its mirror image.
  virtual int GetSymCoef(const double* x, double*& even, double*& odd, int& count,
                         ZelRawCollint* indices, bool allocate) const = 0;
  // 28: GetRadialCoef through the box cache (values has room for n doubles).
  virtual int GetRadialCoefByBox(const double* x, double* values, int& count,
                                 ZelRawCollint* indices) const = 0;
  // 29: the monomial values at nbPoints points (three doubles each, world coordinates), point by
  // point. Returns the number of monomials, or a code.
  virtual int GetPolynomialCoef(const double* points, int nbPoints, double*& values,
                                bool allocate) const = 0;
  // 30: the box cache (null without one); owned by the function.
  virtual ZelListPtrZelMarsh3DBox* GetBoxes() const = 0;
  // 31: the normalisation scale.
  virtual double GetScale() const = 0;
  // 32, 33: the multiquadric parameter c (its square is added to rho^2).
  virtual double GetMultiQuadC() const = 0;
  virtual int SetMultiQuadC(double c) = 0;
  // 34: the largest multiquadric parameter that keeps the change of the function within
  // `tolerance`.
  virtual double GetMaxMultiQuad(double tolerance) const = 0;
  // 35: the support radius, in normalised or in world units.
  virtual double GetRadius(bool normalised) const = 0;

 protected:
  ZelMathMarshSolvingFunction() = default;
  ZelMathMarshSolvingFunction(const ZelMathMarshSolvingFunction&) = default;
  ZelMathMarshSolvingFunction& operator=(const ZelMathMarshSolvingFunction&) = default;
  ~ZelMathMarshSolvingFunction() override = default;
};
