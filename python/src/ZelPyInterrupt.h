// Ctrl-C during a long call of the module.
//
// Python handles SIGINT by setting a flag that only code holding the GIL can look at. A call that
// released the GIL polls it through ZelPyInterruptPoll: at most every 50 ms it takes the GIL,
// runs the pending signal handlers (PyErr_CheckSignals) and keeps the exception they raised
// (KeyboardInterrupt) so that the call can stop and raise it once the library has returned.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

class ZelPyInterruptPoll {
 public:
  ZelPyInterruptPoll() = default;
  ~ZelPyInterruptPoll();
  ZelPyInterruptPoll(const ZelPyInterruptPoll&) = delete;
  ZelPyInterruptPoll& operator=(const ZelPyInterruptPoll&) = delete;

  // True once a signal handler raised; callable without the GIL from the thread that created
  // the poll.
  bool Interrupted();
  // With the GIL: raises the kept exception (error_already_set) when there is one.
  void RaiseIfInterrupted();

  // The poll of the calling thread's current call, or null (for the progress callback).
  static ZelPyInterruptPoll* Current();
  // Progress callback of the library's contexts: non-zero stops the computation.
  static unsigned char ProgressCallback(int, int);

  // Makes this poll the calling thread's current one for the scope.
  class Scope {
   public:
    explicit Scope(ZelPyInterruptPoll& poll);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ZelPyInterruptPoll* _Previous;
  };

 private:
  std::chrono::steady_clock::time_point _Last{};
  bool _Interrupted = false;
  PyObject* _Type = nullptr;
  PyObject* _Value = nullptr;
  PyObject* _Traceback = nullptr;
};
