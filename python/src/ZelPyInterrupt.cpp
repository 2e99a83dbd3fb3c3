/*
 * Lets a call that runs without the GIL notice Ctrl-C. Scope stores the call's poll in a
 * thread-local pointer, where ProgressCallback, which is handed no pointer, finds it. Interrupted
 * keeps the exception of a signal handler and from then on answers true without asking Python
 * again. RaiseIfInterrupted hands that exception back afterwards, once the GIL is held.
 */
#include "ZelPyInterrupt.h"

namespace py = pybind11;

namespace {
thread_local ZelPyInterruptPoll* tCurrent = nullptr;
constexpr std::chrono::milliseconds kPeriod(50);
}  // namespace

ZelPyInterruptPoll::~ZelPyInterruptPoll() {
  // The GIL is taken only when a kept exception was not raised.
  if (_Type || _Value || _Traceback) {
    py::gil_scoped_acquire gil;
    Py_XDECREF(_Type);
    Py_XDECREF(_Value);
    Py_XDECREF(_Traceback);
  }
}

bool ZelPyInterruptPoll::Interrupted() {
  if (_Interrupted) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now - _Last < kPeriod) return false;
  _Last = now;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
    PyErr_Fetch(&_Type, &_Value, &_Traceback);
    _Interrupted = true;
  }
  return _Interrupted;
}

void ZelPyInterruptPoll::RaiseIfInterrupted() {
  if (!_Interrupted || !_Type) return;
  PyErr_Restore(_Type, _Value, _Traceback);
  // PyErr_Restore took over the three references; clearing them stops the destructor from
  // releasing them again.
  _Type = _Value = _Traceback = nullptr;
  throw py::error_already_set();
}

ZelPyInterruptPoll* ZelPyInterruptPoll::Current() {
  return tCurrent;
}

unsigned char ZelPyInterruptPoll::ProgressCallback(int, int) {
  ZelPyInterruptPoll* poll = tCurrent;
  return poll && poll->Interrupted() ? 1 : 0;
}

ZelPyInterruptPoll::Scope::Scope(ZelPyInterruptPoll& poll) : _Previous(tCurrent) {
  // The previous poll is remembered, so nested scopes restore the outer one.
  tCurrent = &poll;
}

ZelPyInterruptPoll::Scope::~Scope() {
  tCurrent = _Previous;
}
