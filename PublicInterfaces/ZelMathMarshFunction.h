// The interface of every Marsh function: a map from 3-D space to 3-D vectors, evaluated with its
// partial derivatives.
//
// A derivative is named by its orders (dx, dy, dz) along the three axes; a request for several
// derivatives passes three parallel arrays. Evaluations return 0 on success and a code of
// ZelMathMarshErrors.h otherwise, with a report on the trace output.
//
// Lifetime: reference counted (AddRef / Release, atomic int counts); an object is destroyed by
// the Release that brings its count to 0 or below. Implementations: ZelMathMarshFunctionImp
// (radial-basis functions), the multi-resolution sum of functions and the partition-of-unity
// function.
//
// The operations are declared in a fixed order, which is part of the interface.
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelMathStream;

class ZELMATHMARSH_API ZelMathMarshFunction {
 public:
  // 0, 1: reference counting. AddRef returns the new count, Release the count left.
  virtual int AddRef() = 0;
  virtual int Release() = 0;
  // 2: true when `name` is one of the class names the object answers to (exact comparison).
  // "ZelMarshFunction" marks every Marsh function.
  virtual bool IsAKindOf(const char* name) const = 0;
  // 3: back to the empty state.
  virtual void Init() = 0;
  // 4: a new copy (count 0 unless the class says otherwise) in `out`; with `deep` the copy owns
  // copies of the kernel objects instead of sharing them. Returns 0.
  virtual int Clone(ZelMathMarshFunction*& out, bool deep) const = 0;
  // 5: the value at x.
  virtual int Evaluate(const ZelMathVector& x, ZelMathVector& value) const = 0;
  // 6: one partial derivative at x ((0, 0, 0) is the value).
  virtual int EvaluateDerivative(const ZelMathVector& x, int dx, int dy, int dz,
                                 ZelMathVector& value) const = 0;
  // 7: `count` derivatives at x: values[k] is the derivative (dx[k], dy[k], dz[k]).
  virtual int EvaluateDerivatives(const ZelMathVector& x, int count, const int* dx, const int* dy,
                                  const int* dz, ZelMathVector* values) const = 0;
  // 8: the centre of the normalised coordinates.
  virtual void GetCenter(ZelMathVector& centre) const = 0;
  // 9: evaluation keeps only the polynomial part.
  virtual void SetPolynomialPartOnly(bool polynomialOnly) = 0;
  // 10: the number of sources.
  virtual int GetNumberOfSources() const = 0;
  // 11: a new array of the source points (the caller frees it with delete[]), or null.
  virtual ZelMathPoint* GetPointSources() const = 0;
  // 12, 13: the kernel cache (see the implementations).
  virtual void SetHasCache(bool hasCache) = 0;
  virtual bool HasCache() const = 0;
  // 14: evaluation of `nbPoints` points into `values`, for implementations that have a batched
  // path; the library's functions answer 777 (" NotImplemented").
  virtual int EvalMesh(int nbPoints, const ZelMathVector* points, ZelMathVector* values) const = 0;
  // 15: a new function (one reference held by the caller) whose coefficients combine this
  // function's with those of `functions` by `weights`, or null when they are not compatible.
  virtual ZelMathMarshFunction* CreateLinearCombinationWith(int count,
                                                            ZelMathMarshFunction** functions,
                                                            double* weights) const = 0;
  // 16: true when the function can be written to a stream of that version. `flag` is an in/out
  // flag passed through all parts of a compound function.
  virtual bool IsStreamable(int version, bool& flag) const = 0;
  // 17: writes the function's record. Returns 0 on success.
  virtual int Stream(ZelMathStream& stream) const = 0;
  // 18: true when the three components of the function are equal.
  virtual bool IsIsotrope() const = 0;

 protected:
  ZelMathMarshFunction() = default;
  ZelMathMarshFunction(const ZelMathMarshFunction&) = default;
  ZelMathMarshFunction& operator=(const ZelMathMarshFunction&) = default;
  virtual ~ZelMathMarshFunction() = default;
};

// Reads the function record that comes next in `stream` and returns the new function, or null.
// The type tag is read first: for "ZelMathMarshFunctionImp" the stream goes back to the start
// of the record and the function is read from there (count 0), and likewise for
// "ZelPUMMarshFunction" (a partition-of-unity function, count 0) and
// "ZelMathMarshFunctionMultiResImp" (a multi-resolution function, count 1); a record that
// cannot be read gives null after the reader's report. A null tag and any other tag give null
// without a message.
ZELMATHMARSH_API ZelMathMarshFunction* CreateZelMathMarshFunction(ZelMathStream& stream);
