// Progress reporting and interruption of long computations.
//
// A root context maps the values 0..1 given to SetProgressValue onto [start, end] of the
// callback's scale; a nested context maps its own 0..1 onto the part of its parent's range that
// the caller gave it. The callback receives trunc(start + value * length + 0.05) and 0; when it
// answers non-zero the context is interrupted for good: every later report answers true without
// calling the callback again. A computation that receives a context stops when a report answers
// true, reports "Interrupt" with code 110 and returns 110.
//
// Reference counted: the count starts at 0, AddRef returns the new count, Release returns 0 and
// destroys the context when the count is then 0 or less. Contexts live on the heap only.
//
// Threads: the count, the current value and the interrupted flag are atomic, so a context may be
// shared by computations running in several threads; the callback runs on whichever thread
// reports and must be safe to call from it.
#pragma once

#include <atomic>
#include <cstddef>

#include "ZelBaseUnknown.h"
#include "ZelMathMarshExport.h"

typedef unsigned char (*ZelMathProgressFunction)(int, int);

class ZELMATHMARSH_API ZelMathProgressContext {
 public:
  ZelMathProgressContext(ZelMathProgressFunction callback, double start, double end);
  // A sub-range [start, end] (fractions of the parent's range) of `parent`; the parent's
  // interrupted flag is not inherited and the parent is not referenced afterwards.
  ZelMathProgressContext(const ZelMathProgressContext* parent, double start, double end);
  // A root context without callback (never interrupts).
  ZelMathProgressContext(std::nullptr_t, double start, double end)
      : ZelMathProgressContext(ZelMathProgressFunction(nullptr), start, end) {}

  int AddRef();
  int Release();

  // Stores `value` (a fraction in [0, 1]) and reports it; true asks the computation to stop.
  bool SetProgressValue(double value);
  // Reports the current value again without changing it (also the way to poll).
  bool SetOneTop();

  bool IsInterrupted() const { return _Interrupted.load() != 0; }
  ZelMathProgressFunction GetFunction() const { return _Callback; }
  double GetStartRatio() const { return _StartRatio; }
  double GetLengthRatio() const { return _LengthRatio; }
  double GetCurrentValue() const { return _CurrentValue.load(); }

 protected:
  ~ZelMathProgressContext() = default;

 private:
  bool Report(double value);

  ZelMathProgressFunction _Callback;
  double _StartRatio;
  double _LengthRatio;
  std::atomic<double> _CurrentValue;
  ZelRefCounter<int> _RefCount{0};
  std::atomic<unsigned char> _Interrupted{0};
};
