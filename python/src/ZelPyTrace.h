// The library's trace output during one call of the Python module.
//
// The trace output of the library is one process-wide sink (ZelNuvOutput). While at least one
// call of the module runs, a routing sink is installed in its place: text written by a thread
// bound to a call's capture is kept in that capture, text from any other thread goes on to the
// sink that was installed before. The last call that ends puts that sink back. A call binds the
// thread that runs it (the constructor) and its worker threads (ZelPyTraceBinding), so two
// Python threads calling the module at once each receive their own lines.
//
// The captured text is handed to Python's logging (logger "zelmarsh", level INFO) by the caller,
// with the GIL held, after the library returned; failures put it in their exception too.
#pragma once

#include <mutex>
#include <string>

class ZelPyTraceCapture {
 public:
  // Installs the routing sink if no other call has, and binds the calling thread.
  ZelPyTraceCapture();
  // Unbinds the calling thread; the last capture restores the previous sink.
  ~ZelPyTraceCapture();
  ZelPyTraceCapture(const ZelPyTraceCapture&) = delete;
  ZelPyTraceCapture& operator=(const ZelPyTraceCapture&) = delete;

  void Append(const char* text, std::size_t length);
  // The text captured so far (the capture keeps it).
  std::string Text() const;

  // The capture the calling thread is bound to, or null.
  static ZelPyTraceCapture* Current();
  // Binds the calling thread to `capture` (null: none) and returns its former capture; for
  // threads started by the library, bound when they start and unbound before they end.
  static ZelPyTraceCapture* Bind(ZelPyTraceCapture* capture);

 private:
  friend class ZelPyTraceBinding;
  mutable std::mutex _Mutex;
  std::string _Text;
  ZelPyTraceCapture* _Outer;  // the capture this thread was bound to before (nested calls)
};

// Binds a worker thread to a capture for the binding's lifetime.
class ZelPyTraceBinding {
 public:
  explicit ZelPyTraceBinding(ZelPyTraceCapture* capture);
  ~ZelPyTraceBinding();
  ZelPyTraceBinding(const ZelPyTraceBinding&) = delete;
  ZelPyTraceBinding& operator=(const ZelPyTraceBinding&) = delete;

 private:
  ZelPyTraceCapture* _Previous;
};

// Sends every line of `text` to logging.getLogger("zelmarsh").info. Needs the GIL.
void ZelPyLogTrace(const std::string& text);
