/*
 * Sends trace text from the stream operators to one replaceable sink. Numbers are formatted into a
 * local buffer or string first, then each operator passes its text to ZelNuvOutput::Write, which
 * picks the sink and calls it under the single output lock. SetSink and GetSink take the same
 * lock, and a null sink pointer stands for the standard error sink. The lock is not recursive, so
 * a sink's own Write must not call back into ZelNuvOutput.
 */
#include "ZelNuvOutput.h"

#include <cstdio>
#include <mutex>

#include "ZelMathPoint.h"

namespace {

// One lock for the sink pointer and for every write, so that a sink never sees two writes at
// once and a sink change never races with a write.
std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

ZelNuvStderrSink& DefaultSink() {
  static ZelNuvStderrSink sink;
  return sink;
}

ZelNuvOutputSink* g_Sink = nullptr;

}  // namespace

void ZelNuvStderrSink::Write(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stderr);
}

void ZelNuvStringSink::Write(const char* text, std::size_t length) { _Text.append(text, length); }

std::string ZelNuvStringSink::Take() {
  std::string text;
  text.swap(_Text);
  return text;
}

std::string ZelNuvStringSink::Peek() const { return _Text; }

ZelNuvOutput& ZelNuvOutput::GetOut() {
  static ZelNuvOutput out;
  return out;
}

// The previous sink is returned as a real pointer even when none was installed, so handing it back
// to SetSink restores the earlier output. The first call returns the standard error sink.
ZelNuvOutputSink* ZelNuvOutput::SetSink(ZelNuvOutputSink* sink) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  ZelNuvOutputSink* previous = g_Sink ? g_Sink : &DefaultSink();
  g_Sink = sink;
  return previous;
}

ZelNuvOutputSink* ZelNuvOutput::GetSink() {
  std::lock_guard<std::mutex> lock(OutputMutex());
  return g_Sink ? g_Sink : &DefaultSink();
}

void ZelNuvOutput::Write(const char* text, std::size_t length) {
  // The lock stays held through the sink's Write, so once SetSink returns, no write started here
  // is still running in the replaced sink.
  std::lock_guard<std::mutex> lock(OutputMutex());
  ZelNuvOutputSink* sink = g_Sink ? g_Sink : &DefaultSink();
  sink->Write(text, length);
}

// Six significant digits: 1234567.0 gives "1.23457e+06". A formatting failure (negative n) gives
// an empty string.
std::string ZelFormatDouble(double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%g", value);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

namespace {
// The format must match T after the usual variadic promotions, since the value goes straight to
// snprintf. The longest 64-bit integer takes 20 characters, well within the buffer.
template <class T>
ZelNuvOutput& WriteFormatted(ZelNuvOutput& out, const char* format, T value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  if (n > 0) out.Write(buffer, static_cast<std::size_t>(n));
  return out;
}
}  // namespace

ZelNuvOutput& ZelNuvOutput::operator<<(const char* text) {
  if (text) Write(text, std::char_traits<char>::length(text));
  return *this;
}
ZelNuvOutput& ZelNuvOutput::operator<<(const std::string& text) {
  Write(text.data(), text.size());
  return *this;
}
ZelNuvOutput& ZelNuvOutput::operator<<(char c) {
  Write(&c, 1);
  return *this;
}
ZelNuvOutput& ZelNuvOutput::operator<<(int v) { return WriteFormatted(*this, "%d", v); }
ZelNuvOutput& ZelNuvOutput::operator<<(unsigned int v) { return WriteFormatted(*this, "%u", v); }
ZelNuvOutput& ZelNuvOutput::operator<<(short v) { return WriteFormatted(*this, "%d", int(v)); }
ZelNuvOutput& ZelNuvOutput::operator<<(unsigned short v) {
  return WriteFormatted(*this, "%u", unsigned(v));
}
ZelNuvOutput& ZelNuvOutput::operator<<(long v) { return WriteFormatted(*this, "%ld", v); }
ZelNuvOutput& ZelNuvOutput::operator<<(unsigned long v) { return WriteFormatted(*this, "%lu", v); }
ZelNuvOutput& ZelNuvOutput::operator<<(long long v) { return WriteFormatted(*this, "%lld", v); }
ZelNuvOutput& ZelNuvOutput::operator<<(unsigned long long v) {
  return WriteFormatted(*this, "%llu", v);
}
ZelNuvOutput& ZelNuvOutput::operator<<(double v) { return WriteFormatted(*this, "%g", v); }
ZelNuvOutput& ZelNuvOutput::operator<<(const void* p) { return WriteFormatted(*this, "%p", p); }

// The text is assembled first so that the three coordinates reach the sink in one Write and no
// other thread's output can fall between them.
ZelNuvOutput& ZelNuvOutput::operator<<(const ZelMathPoint& p) {
  const std::string text = "(" + ZelFormatDouble(p.GetX()) + ", " + ZelFormatDouble(p.GetY()) +
                           ", " + ZelFormatDouble(p.GetZ()) + ")";
  return *this << text;
}

ZelNuvOutput& ZelNuvOutput::operator<<(const ZelMathVector& v) {
  const std::string text = "(" + ZelFormatDouble(v.GetX()) + ", " + ZelFormatDouble(v.GetY()) +
                           ", " + ZelFormatDouble(v.GetZ()) + ")";
  return *this << text;
}
