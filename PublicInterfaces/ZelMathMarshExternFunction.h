// Radial kernel objects of Marsh functions.
//
// A kernel is a function phi of the distance rho >= 0. A Marsh function that holds a kernel
// object asks it for phi and its derivatives with respect to rho (orders 0 to 4) and builds the
// partial derivatives in the three coordinates itself.
//
// The library's kernels:
//  - CreateZelMathMarshWuFunction / CreateZelMathMarshWedlandFunction: compactly supported
//    polynomial kernels (1 - t)^e P(t), t = rho / R (one class, "ZelMathMarshExternWuFunction",
//    see ZelMathMarshExternWuFunction.h);
//  - CreateZelMathMarshAsymptoticFunction: 1/rho shifted by a constant outside the unit ball, with
//    a smooth core inside ("ZelMathMarshExternAsymptoticFunction");
//  - CreateZelMathMarshExternSolElemPWP: piecewise-polynomial elements given as tables
//    (ZelMathMarshExternSolElem.h).
//
// Lifetime: every kernel is reference counted. A new kernel has a count of 0; AddRef adds 1 and
// Release subtracts 1 and destroys the kernel when the count is then 0 or less (the
// piecewise-polynomial element destroys itself only when the count reaches exactly 0). A holder
// of a kernel it did not create calls AddRef when it takes it and Release when it lets it go.
// Destructors are protected: Release is the only way out. Counts are atomic, so holders in
// several threads may take and let go of one kernel at the same time. Evaluate of the kernels of
// the library writes nothing (the Wu / Wendland kernels use per-call scratch, the
// piecewise-polynomial element writes its interval cursor only while its cache flag is on).
#pragma once

#include "ZelMathMarshExport.h"

class ZelMathStream;

class ZELMATHMARSH_API ZelMathMarshExternFunction {
 public:
  // Code level: selects variants of the evaluation (the Wu and Wendland kernels use level 0 for
  // the evaluation of old stored kernels); other kernels ignore it.
  virtual void SetCodeLevel(short level) = 0;

  // Adds one reference and returns the new count.
  virtual int AddRef() = 0;
  // Drops one reference and returns the count left; the kernel is destroyed when its rule says
  // so (see above), after which the pointer must not be used.
  virtual int Release() = 0;

  // A new kernel (count 0) equal to this one, or null (out of memory, or a kernel that cannot be
  // copied; the failure is reported).
  virtual ZelMathMarshExternFunction* Clone() const = 0;

  // True when `name` is one of the class names this kernel answers to (exact comparison).
  virtual bool IsAKindOf(const char* name) const = 0;

  // phi^(k)(rho), the k-th derivative with respect to rho, for k from 0 to 4. Other orders are
  // reported and give 0. Not const: a kernel may keep scratch values and build tables lazily, so
  // one kernel object must not be evaluated from two threads at once unless its class says so.
  virtual double Evaluate(const double& rho, int k) = 0;

  // Order m of the polynomial part that a fit with this kernel needs.
  virtual int GetOrder() const = 0;
  // Square of the support radius (a huge value for kernels without compact support).
  virtual double GetR2Max() const = 0;
  // Support radius.
  virtual double GetRadius() const = 0;

  // Cache flag of the kernel's own evaluation (what it means is the class's).
  virtual void SetHasCache(bool hasCache) = 0;
  virtual bool HasCache() const = 0;

  // True when the kernel can write its record to a stream of the given version. `flag` is an
  // in/out flag a container passes through all its parts; kernels leave it unchanged.
  virtual bool IsStreamable(int version, bool& flag) const = 0;
  // Writes the kernel's record (type tag, record level, fields). Returns 0 on success, else the
  // reported code.
  virtual int Stream(ZelMathStream& stream) const = 0;

  // Far-field form: true when, from GetMinRForMultinomial() on, the kernel is a finite sum of
  // powers of rho, sum over i of GetCoefMonom(i) rho^i with the sign convention
  // phi(rho) = -(sum ...). Used by the fast multipole evaluation.
  virtual bool HaveMultiMonomialdefinition() const { return false; }
  // The distance from which the far-field form holds (-666.0 when there is none).
  virtual double GetMinRForMultinomial() const { return -666.0; }
  // Coefficient of rho^i in the far-field form (0 when there is none).
  virtual double GetCoefMonom(int i) const {
    (void)i;
    return 0.0;
  }

  // k-th derivative of phi(sqrt(s)) with respect to s = rho^2, for k from 0 to 3, computed from
  // Evaluate. Returns 0 when s <= 0; other orders write "Not implemented" and give 0.
  double EvaluateRootSquareDerivative(const double& s, int k);

 protected:
  ZelMathMarshExternFunction() = default;
  ZelMathMarshExternFunction(const ZelMathMarshExternFunction&) = default;
  ZelMathMarshExternFunction& operator=(const ZelMathMarshExternFunction&) = default;
  virtual ~ZelMathMarshExternFunction() = default;
};

// A new Wu kernel psi_(l,k) of support radius `radius` (count 0), or null when memory runs out.
// Supported (l, k): (2, 0), (3, 0), (3, 1), (3, 2); other pairs are reported and give a kernel
// that evaluates to 0.
ZELMATHMARSH_API ZelMathMarshExternFunction* CreateZelMathMarshWuFunction(short l, double radius,
                                                                          short k);

// A new Wendland kernel for space dimension d and smoothness k <= 2 of support radius `radius`
// (count 0), or null when memory runs out. k > 2 is reported and gives a kernel that evaluates
// to 0.
ZELMATHMARSH_API ZelMathMarshExternFunction* CreateZelMathMarshWedlandFunction(short d,
                                                                               double radius,
                                                                               short k);

// A new asymptotic kernel of core parameter a (count 0). a <= 1.4 (or a value that is not a
// finite number) reports "invalid parameter" (code 666) and gives null; 1.4 < a <= sqrt(2)
// reports "not yet Implemented" and gives a kernel with zero coefficients.
ZELMATHMARSH_API ZelMathMarshExternFunction* CreateZelMathMarshAsymptoticFunction(double a);

// Reads a kernel or piecewise-polynomial element record (type tag first) and returns the new
// object (count 0), or null:
//  - a null tag gives null (with a report only when the stream could not be read);
//  - "ZelMathMarshExternWuFunction": a level other than 0 or 1 reports "Wrong Unstream Level"
//    (code 666); the kernel is built from the first parameter, the radius (R0 at level 1), k and
//    the kind, then takes the code level and, at level 1 with c > 0, the widening by c;
//  - "ZelMathMarshExternSolElemPWP" and "ZelMathMarshExternAsymptoticFunction": the readers of
//    those classes (ZelMathMarshExternSolElemPWP::ReadRecord,
//    ZelMathMarshExternAsymptoticFunction::ReadRecord);
//  - any other tag reports "Not yet Implemented!!" (code 33).
// A truncated record, or one that no writer produces (a radius or c that is not a finite
// number, a negative radius, a kind other than 0 or 1, counts beyond the stream), is reported
// (code 1) and gives null. Nothing is allocated beyond what the rest of the stream can hold.
ZELMATHMARSH_API ZelMathMarshExternFunction* CreateZelMathMarshExternFunction(
    ZelMathStream& stream);
