// Piecewise-polynomial solution element: knots t_0 <= ... <= t_p and, on each interval
// [t_l, t_(l+1)), a polynomial of degree g in the shifted distance u = rho - s_l:
//   phi(rho) = sum over j of a_(l,j) u^j.
// A distance below the first knot uses the first interval, one beyond the last knot the last.
//
// Created by CreateZelMathMarshExternSolElemPWP (ZelMathMarshExternSolElem.h) and filled by the
// caller through the accessors there. Answers "ZelMathMarshExternSolElemPWP" and
// "ZelMathMarshExternSolElem". The reference count starts at 0 and Release destroys the element
// only when the count reaches exactly 0 (a Release on a count of 0 leaves it alive).
//
// Concurrency: the derivative tables are built lazily under the element's mutex and published
// atomically, so several threads may ask for derivatives at once. The interval cursor of the
// cached search is written without a lock: threads that share an element switch the cache flag
// off (SetHasCache (false)), after which evaluation writes nothing.
#pragma once

#include <atomic>
#include <memory>

#include "ZelBaseUnknown.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMutex.h"

class ZELMATHMARSH_API ZelMathMarshExternSolElemPWP : public ZelMathMarshExternSolElem {
 public:
  // An empty element: no arrays, no intervals, cursor [0, 0], cache on, energy type 0, count 0.
  ZelMathMarshExternSolElemPWP();

  // Allocates the three arrays for `nbIntervals` pieces of degree `degree` (content unset) and
  // sets the order; drops previous arrays and derivative tables and resets the cursor to
  // [0, nbIntervals]. Returns false, reported, and leaves the element empty when the sizes are
  // invalid (degree < 0, nbIntervals < 1, values beyond the 16-bit fields or sizes that
  // overflow) or memory runs out.
  bool Allocate(int degree, int nbIntervals, int order);

  // Reads the rest of a record whose type tag was just read and returns a new element (count 0):
  //   Short level 0, Long energy type (mapped through CastToEnergyType), Long p, Short order,
  //   Short degree g, then Double arrays of p + 1 knots, (g + 1) * p coefficients, p shifts.
  // Another level writes a warning and gives an empty element without reading further; so does
  // a failed allocation. A truncated record, or counts that no element has (p < 1, g < 0) or
  // that the rest of the stream cannot hold, are reported (code 1) before anything is allocated
  // and give null. The cursor of the element read starts at [0, p], its cache flag is on.
  static ZelMathMarshExternSolElemPWP* ReadRecord(ZelMathStream& stream);

  // ZelMathMarshExternFunction
  int AddRef() override;
  int Release() override;
  // A copy: order (GetOrder(), so at least 1), degree, intervals, energy type, cache flag and
  // copies of the three arrays; cursor [0, p], derivative tables built anew. An allocation
  // failure writes a warning and leaves the copy incomplete; null only when the copy itself
  // cannot be allocated.
  ZelMathMarshExternFunction* Clone() const override;
  bool IsAKindOf(const char* name) const override;
  double Evaluate(const double& rho, int k) override;
  int GetOrder() const override { return _Order < 1 ? 1 : _Order; }
  double GetR2Max() const override { return 1.1e32; }
  double GetRadius() const override { return 1.1e16; }
  void SetHasCache(bool hasCache) override { _HasCache = hasCache; }
  bool HasCache() const override { return _HasCache; }
  bool IsStreamable(int version, bool& flag) const override;
  // Writes the record read by ReadRecord. An element without one of its three arrays writes
  // nothing and reports code 666, as does one whose coefficient count does not fit a Long.
  int Stream(ZelMathStream& stream) const override;

  // ZelMathMarshExternSolElem
  void SetEnergyType(int type) override { _EnergyType = type; }
  int GetEnergyType() const override { return _EnergyType; }

  // The element's own arrays (null for an empty element).
  double* GetKnots() { return _Knots.get(); }
  double* GetCoefficients() { return _Coefficients.get(); }
  double* GetShifts() { return _Shifts.get(); }
  const double* GetKnots() const { return _Knots.get(); }
  const double* GetCoefficients() const { return _Coefficients.get(); }
  const double* GetShifts() const { return _Shifts.get(); }
  int GetNbIntervals() const { return _NbIntervals; }
  short GetDegree() const { return _Degree; }
  // The order as given (GetOrder() is at least 1).
  short GetStoredOrder() const { return _Order; }
  int GetRefCount() const { return _RefCount.Get(); }
  // The bracketing interval [lo, hi] kept by the cached search.
  void GetCursor(int& lo, int& hi) const {
    lo = _CursorLo;
    hi = _CursorHi;
  }
  // Index l of the interval used for rho; with the cache flag the search starts from the cursor
  // and moves it, without it the whole range is searched and nothing changes. -1 when the
  // element has no interval.
  int FindInterval(double rho);

 protected:
  ~ZelMathMarshExternSolElemPWP() override;

 private:
  void Clear();
  // Table j (1 to 4) of the derivative coefficients, built with the missing lower tables first
  // (under the mutex); null after a report when j > g or memory runs out.
  const double* DerivativeTable(int j);
  const double* BuildDerivativeTables(int k);

  ZelMutex _Mutex;
  std::unique_ptr<double[]> _Knots;         // p + 1
  std::unique_ptr<double[]> _Coefficients;  // (g + 1) * p, interval after interval
  // Tables of the derivatives 1 to 4: for each interval g - j + 1 coefficients. Written once
  // under _Mutex, read without it once published.
  std::atomic<double*> _DerivativeTables[4];
  std::unique_ptr<double[]> _Shifts;  // p
  ZelRefCounter<int> _RefCount{0};
  int _NbIntervals = 0;
  int _CursorLo = 0;
  int _CursorHi = 0;
  short _Order = 0;
  short _Degree = 0;
  bool _HasCache = true;
  int _EnergyType = 0;
};
