/*
 * Maps a task's local progress onto its share of a whole range and passes the truncated percentage
 * to a callback. A nested context resolves its range against the parent at construction, so
 * reporting never walks up a chain.
 */
#include "ZelMathProgressContext.h"

ZelMathProgressContext::ZelMathProgressContext(ZelMathProgressFunction callback, double start,
                                               double end)
    : _Callback(callback), _StartRatio(start), _LengthRatio(end - start), _CurrentValue(0.0) {}

// A parent covering 20 to 60 and a child from 0.5 to 1 give start 20 + 0.5 * 40 = 40 and length
// 0.5 * 40 = 20.
ZelMathProgressContext::ZelMathProgressContext(const ZelMathProgressContext* parent, double start,
                                               double end)
    : _Callback(parent ? parent->_Callback : nullptr),
      _StartRatio(parent ? parent->_StartRatio + start * parent->_LengthRatio : start),
      _LengthRatio(parent ? (end - start) * parent->_LengthRatio : end - start),
      _CurrentValue(0.0) {}

int ZelMathProgressContext::AddRef() { return _RefCount.Increment(); }

int ZelMathProgressContext::Release() {
  if (_RefCount.Decrement() <= 0) delete this;
  return 0;
}

bool ZelMathProgressContext::SetProgressValue(double value) {
  _CurrentValue.exchange(value);
  return Report(value);
}

bool ZelMathProgressContext::SetOneTop() { return Report(_CurrentValue.load()); }

bool ZelMathProgressContext::Report(double value) {
  // A non-zero answer is latched: later reports return true without calling the callback again.
  if (_Interrupted.load()) return true;
  if (!_Callback) return false;
  const int percent = static_cast<int>(_StartRatio + value * _LengthRatio + 0.05);
  const unsigned char answer = _Callback(percent, 0);
  if (answer) _Interrupted.store(1);
  return answer != 0;
}
