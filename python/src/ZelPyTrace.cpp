/*
 * Trace text is routed by a thread-local pointer to the current capture, which Write checks on
 * each call. The constructor of a capture installs the shared sink and then binds its thread; the
 * destructor undoes both in reverse. Worker threads must be bound separately, since they do not
 * inherit the pointer. After the call, the collected text can be split into lines for Python's
 * logger.
 */
#include "ZelPyTrace.h"

#include <pybind11/pybind11.h>

#include "ZelNuvOutput.h"

namespace py = pybind11;

namespace {

thread_local ZelPyTraceCapture* tCurrent = nullptr;

// Forwards text to the capture of the writing thread, or to the sink installed before.
class ZelPyRoutingSink : public ZelNuvOutputSink {
 public:
  void Write(const char* text, std::size_t length) override {
    if (ZelPyTraceCapture* capture = tCurrent) {
      capture->Append(text, length);
      return;
    }
    std::lock_guard<std::mutex> lock(_Mutex);
    if (_Previous) {
      _Previous->Write(text, length);
    } else {
      _Stderr.Write(text, length);
    }
  }

  // Installation counted over the calls that run at once.
  void Enter() {
    std::lock_guard<std::mutex> lock(_InstallMutex);
    // Two overlapping calls take _Active 0, 1, 2, 1, 0: only the first step up installs and only
    // the last step down restores.
    if (_Active++ == 0) {
      ZelNuvOutputSink* previous = ZelNuvOutput::SetSink(this);
      std::lock_guard<std::mutex> inner(_Mutex);
      // Keeping `this` here would make Write call itself while holding _Mutex.
      _Previous = previous == this ? nullptr : previous;
    }
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(_InstallMutex);
    if (--_Active == 0) {
      ZelNuvOutputSink* previous;
      {
        std::lock_guard<std::mutex> inner(_Mutex);
        previous = _Previous;
      }
      ZelNuvOutput::SetSink(previous);
    }
  }

 private:
  std::mutex _InstallMutex;
  int _Active = 0;
  std::mutex _Mutex;
  ZelNuvOutputSink* _Previous = nullptr;
  ZelNuvStderrSink _Stderr;
};

// Never destroyed: a thread of the process may still write through it at exit.
ZelPyRoutingSink& RoutingSink() {
  static ZelPyRoutingSink* sink = new ZelPyRoutingSink();
  return *sink;
}

}  // namespace

ZelPyTraceCapture::ZelPyTraceCapture() : _Outer(tCurrent) {
  // If Enter throws, no destructor runs, so the thread's binding is changed only afterwards.
  RoutingSink().Enter();
  tCurrent = this;
}

ZelPyTraceCapture::~ZelPyTraceCapture() {
  // The pointer is per thread, so a capture must be destroyed on the thread that created it.
  tCurrent = _Outer;
  RoutingSink().Leave();
}

void ZelPyTraceCapture::Append(const char* text, std::size_t length) {
  // Several workers bound to one capture may append at once.
  std::lock_guard<std::mutex> lock(_Mutex);
  _Text.append(text, length);
}

std::string ZelPyTraceCapture::Text() const {
  std::lock_guard<std::mutex> lock(_Mutex);
  return _Text;
}

ZelPyTraceCapture* ZelPyTraceCapture::Current() {
  return tCurrent;
}

ZelPyTraceCapture* ZelPyTraceCapture::Bind(ZelPyTraceCapture* capture) {
  ZelPyTraceCapture* previous = tCurrent;
  tCurrent = capture;
  return previous;
}

ZelPyTraceBinding::ZelPyTraceBinding(ZelPyTraceCapture* capture) : _Previous(tCurrent) {
  tCurrent = capture;
}

ZelPyTraceBinding::~ZelPyTraceBinding() {
  tCurrent = _Previous;
}

void ZelPyLogTrace(const std::string& text) {
  if (text.empty()) return;
  py::object logger = py::module_::import("logging").attr("getLogger")("zelmarsh");
  if (!logger.attr("isEnabledFor")(20).cast<bool>()) return;  // 20: logging.INFO
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Passed as an argument, so a % in the trace is not read as a format.
    if (!line.empty()) logger.attr("info")("%s", line);
    // Skips the newline: "a\n\nb" gives starts 0, 2, 3, then 5, which ends the loop; the empty
    // line is not logged.
    start = end + 1;
  }
}
