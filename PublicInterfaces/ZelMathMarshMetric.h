// A replacement for the Euclidean difference between an evaluation point and a source.
//
// Callers derive from it. A Marsh function that holds a metric asks it, for every source, for
// the difference vector it is to use (EvalMetric, point and source in the function's normalised
// coordinates) and evaluates its kernel at the negated difference; so a metric whose difference
// is `source - p` reproduces the plain evaluation.
//
// Reference counted: the count starts at 0, AddRef adds 1 and Release destroys the metric when
// the count falls below 1. The destructor is protected: Release is the only way out. Copying a
// metric copies its count. The count is atomic: a metric may be shared by functions living in
// several threads; its ComputeMetric must then be safe to call from them at once.
#pragma once

#include "ZelBaseUnknown.h"
#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelMathBox;

class ZELMATHMARSH_API ZelMathMarshMetric {
 public:
  // Per-point precomputation a metric may offer for a run over all sources; owned by whoever
  // asked NewAccelerator for it.
  class ZELMATHMARSH_API Accelerator {
   public:
    virtual ~Accelerator();
  };

  ZelMathMarshMetric() = default;
  ZelMathMarshMetric(const ZelMathMarshMetric&) = default;
  ZelMathMarshMetric& operator=(const ZelMathMarshMetric&) = default;

  int AddRef() { return _RefCount.Increment(); }
  // Returns the count left (0 once destroyed).
  int Release();
  int GetRefCount() const { return _RefCount.Get(); }

  // Fills `difference` for the point p and the source `source` (index `sourceIndex`), using the
  // accelerator when one is given. Forwards its arguments unchanged to ComputeMetric.
  int EvalMetric(const ZelMathPoint& p, const ZelMathPoint& source, ZelMathVector& difference,
                 const Accelerator* accelerator, int sourceIndex, bool flag) {
    return ComputeMetric(p, source, difference, accelerator, sourceIndex, flag);
  }

  // Always 0.
  int CheckMetric(const ZelMathBox& box, int option);

 protected:
  virtual int ComputeMetric(const ZelMathPoint& p, const ZelMathPoint& source,
                            ZelMathVector& difference, const Accelerator* accelerator,
                            int sourceIndex, bool flag) = 0;

 public:
  // Hooks a caller's metric may use; the defaults do nothing (AddPSourcePoint returns 0,
  // NewAccelerator null).
  virtual int AddPSourcePoint(const ZelMathPoint& source);
  virtual void SetNormalization(const ZelMathVector& centre, double scale);
  virtual void SetBox(const ZelMathBox& box);
  virtual Accelerator* NewAccelerator(const ZelMathVector& p, int option);

 protected:
  virtual ~ZelMathMarshMetric();

 private:
  ZelRefCounter<int> _RefCount{0};
};
