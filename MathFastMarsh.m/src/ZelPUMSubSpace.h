// A sub-space of a partition-of-unity geometry: one element of the covering.
//
// A sub-space has an id in its geometry, a region, a weight function that is positive inside
// the region and vanishes outside it, and optionally the local Marsh function solved on its
// constraints. Four kinds derive from it: ZelPUMSubBox (an axis-aligned covering box),
// ZelPUMSubBoundingBox (an oriented covering box), ZelPUMDomainComplement and
// ZelPUMDomainComplementBB (everything outside an axis-aligned or oriented domain box).
//
// The local function: the sub-space never keeps the caller's object. SetSolvingFunction takes a
// shallow copy (Clone with deep false) and holds one reference to it, released when it is
// replaced or when the sub-space dies. Copies of a sub-space take their own copy the same way.
//
// Derivative orders are triples (ix, iy, iz) of orders along the world axes x, y and z.
//
// Stream records start with the class name, the id, a Boolean "function present" and, when
// present, the function's own record; the class's fields follow (see each class). Readers treat
// the stream as untrusted: a record that cannot be read (missing or wrong header, truncated,
// values that are not finite, a function flagged present whose record cannot be read) leaves
// the default-built state and IsReadFailed() true, and
// CreateSubSpace gives null for it.
#pragma once

#include <functional>
#include <vector>

#include "ZelMathBox.h"
#include "ZelMathPoint.h"

class ZelMathDebugFactory;
class ZelMathMarshSolvingFunction;
class ZelMathStream;

class ZelPUMSubSpace {
 public:
  ZelPUMSubSpace() = default;
  explicit ZelPUMSubSpace(int id) : _Id(id) {}
  // Same id; the source's function, if any, goes through SetSolvingFunction.
  ZelPUMSubSpace(const ZelPUMSubSpace& other);
  ZelPUMSubSpace& operator=(const ZelPUMSubSpace&) = delete;

  // Releases the function.
  virtual ~ZelPUMSubSpace();
  // A new sub-space of the same class, id, region and weight, with a copy of the function.
  virtual void Clone(ZelPUMSubSpace*& out) const = 0;
  virtual bool IsContaining(const ZelMathPoint& p) const = 0;
  virtual bool IsContaining(const ZelMathVector& p) const = 0;
  // The weight at p (world coordinates).
  virtual double Weight(const ZelMathVector& p) const = 0;
  // Its partial derivative (ix, iy, iz) with respect to the world coordinates.
  virtual double WeightDerivative(const ZelMathVector& p, int ix, int iy, int iz) const = 0;
  // n derivatives at once; the base calls WeightDerivative for each order, in order.
  virtual std::vector<double> WeightDerivatives(const ZelMathVector& p, int n, const int* ix,
                                                const int* iy, const int* iz) const;
  virtual bool IsComplement() const = 0;
  // A length typical of the region (0 for the complements).
  virtual double MeanSize() const = 0;
  // Hands the region to the drawing hook (nothing when the factory is null).
  virtual void Display(ZelMathDebugFactory* factory) const = 0;
  // Points on the faces of a box that lie wholly in the complement's region, each followed by
  // its partner 0.8 d inside the box; about n (at least 8) points per face, spaced by h.
  virtual std::vector<ZelMathPoint> BorderPoints(const ZelPUMSubSpace* complement, int n,
                                                 double h, double d) const = 0;
  virtual bool isStreamable() const;
  // Writes the record; the base reports "Not Implemented!!" and returns 1. The derived classes
  // compose their record apart and write it only whole: 0, or the code of the failure (a
  // function that cannot write its record, a target stream that failed).
  virtual int Stream(ZelMathStream& stream) const;

  int id() const { return _Id; }

  // Releases the current function; takes a copy of f when f is not null (see above). A copy
  // that cannot be made or is not a solving function gives "Impossible to set solving
  // function" and no function.
  void SetSolvingFunction(const ZelMathMarshSolvingFunction* f);
  bool HasFunction() const { return _Function != nullptr; }
  ZelMathMarshSolvingFunction* GetFunction() const { return _Function; }

  // The local function's value and derivatives at p; zero vectors without function.
  ZelMathVector EvaluateFunction(const ZelMathVector& p) const;
  ZelMathVector EvaluateFunctionDerivative(const ZelMathVector& p, int ix, int iy, int iz) const;
  // The n derivatives into values; returns the function's code (0 without function, the
  // values then set to zero).
  int EvaluateFunctionDerivatives(const ZelMathVector& p, int n, const int* ix, const int* iy,
                                  const int* iz, ZelMathVector* values) const;
  void SetHasCache(bool hasCache);
  bool hasCache() const;
  // Without function: "Don't have rbf of subspace yet".
  void SetPolynomialPartOnly(bool polynomialOnly);

  // Reads the sub-space record that comes next: its class is chosen by the type tag and the
  // stream goes back to the record's start for the class's reader. Null after a report for a
  // missing ("no header") or unknown ("bad header") tag, or a record that cannot be read.
  static ZelPUMSubSpace* CreateSubSpace(ZelMathStream& stream);

  bool IsReadFailed() const { return _ReadFailed; }

 protected:
  // What a reader does when the record holds no usable solving function.
  enum class MissingFunction { Silent, Trace, Report };

  // Composes the record apart: tag, id, function flag and record, then `fields`; copies it to
  // `stream` once whole. `file` names the class in the reports.
  int StreamRecord(ZelMathStream& stream, const char* tag, const char* file,
                   const std::function<void(ZelMathStream&)>& fields) const;
  // Reads tag, id, function flag and function. False (after a report) when the header is
  // missing or wrong or the stream failed; the caller then calls FailRead.
  bool ReadHead(ZelMathStream& stream, const char* tag, const char* file,
                MissingFunction missing);
  // Back to the default-built id and function, marked as not read; reports "truncated record"
  // or "damaged record" when `why` is not null.
  void FailRead(const char* why, const char* file, int line);

  // Border points of a box given in the coordinates where it is axis-aligned; `toWorld` maps
  // those coordinates to world points, `containsBoth` tests a face point and its inner partner.
  static std::vector<ZelMathPoint> BoxBorderPoints(
      const ZelMathBox& box, const ZelPUMSubSpace* complement, int n, double h, double d,
      const std::function<ZelMathPoint(const ZelMathPoint&)>& toWorld,
      const std::function<bool(const ZelMathPoint&)>& contains);

  // The three colour values of a debug drawing for `id` (see Display of each class).
  static void Colour(int id, int& r, int& g, int& b);

  int _Id = 0;
  ZelMathMarshSolvingFunction* _Function = nullptr;  // one reference held
  bool _ReadFailed = false;
};
