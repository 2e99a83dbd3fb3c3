// One phase of a longer computation, on a sub-range of a progress context.
//
// A computation made of several phases (set-up, assembly, factorisation, ...) gives each phase
// its own consecutive sub-range [start, end] of the context it received, as a nested context
// (ZelMathProgressContext.h) that the phase reports on with fractions 0..1 of its own. When the
// phase is over, End() moves the parent to `end`, so that the parent's later reports (and polls
// through SetOneTop) never go back below what the phase showed. With non-decreasing reports
// inside every phase, the caller's callback then sees a non-decreasing sequence.
//
// Interruption: the nested context does not pass a stop on to its parent. End() answers true
// when the phase's context was interrupted (without calling the callback again) or when the
// parent's report asks to stop; Interrupted() tells the former alone.
//
// Without a parent everything is a no-op: Get() is null and nothing interrupts.
#pragma once

#include <new>

#include "ZelMathProgressContext.h"

class ZelMathProgressPhase {
 public:
  ZelMathProgressPhase(ZelMathProgressContext* parent, double start, double end)
      : _Parent(parent), _End(end) {
    if (!parent) return;
    _Context = new (std::nothrow) ZelMathProgressContext(parent, start, end);
    if (_Context) _Context->AddRef();
  }
  ~ZelMathProgressPhase() {
    if (_Context) _Context->Release();
  }
  ZelMathProgressPhase(const ZelMathProgressPhase&) = delete;
  ZelMathProgressPhase& operator=(const ZelMathProgressPhase&) = delete;

  // The phase's context (null without parent); holders take their own reference.
  ZelMathProgressContext* Get() const { return _Context; }
  bool Interrupted() const { return _Context && _Context->IsInterrupted(); }
  // Reports the end of the phase on the parent; true asks the computation to stop.
  bool End() {
    if (!_Parent) return false;
    if (Interrupted()) return true;
    return _Parent->SetProgressValue(_End);
  }

 private:
  ZelMathProgressContext* _Parent = nullptr;
  ZelMathProgressContext* _Context = nullptr;  // one reference held
  double _End = 1.0;
};
