// The process-wide trace output.
//
// Every message of the library goes to ZelNuvOutput::GetOut(). What is written reaches a sink:
// standard error by default; ZelNuvOutput::SetSink replaces it (a ZelNuvNullSink silences the
// output, tests install a capturing sink). Doubles are printed like printf's "%g". Each `<<`
// hands its text to the sink at once, under a lock, so that lines written from several threads
// never mix characters of one value with another.
#pragma once

#include <cstddef>
#include <string>

class ZelMathPoint;
class ZelMathVector;

class ZelNuvOutputSink {
 public:
  virtual ~ZelNuvOutputSink() = default;
  virtual void Write(const char* text, std::size_t length) = 0;
};

// Writes to the process's standard error stream.
class ZelNuvStderrSink : public ZelNuvOutputSink {
 public:
  void Write(const char* text, std::size_t length) override;
};

// Drops everything.
class ZelNuvNullSink : public ZelNuvOutputSink {
 public:
  void Write(const char*, std::size_t) override {}
};

// Keeps everything in a string (used by tests and by callers that want to look at messages).
class ZelNuvStringSink : public ZelNuvOutputSink {
 public:
  void Write(const char* text, std::size_t length) override;
  std::string Take();         // the text so far, and clears it
  std::string Peek() const;   // the text so far
 private:
  std::string _Text;
};

class ZelNuvOutput {
 public:
  static ZelNuvOutput& GetOut();

  // Replaces the sink (null restores standard error) and returns the previous one. The sink is
  // not owned and must outlive its use.
  static ZelNuvOutputSink* SetSink(ZelNuvOutputSink* sink);
  static ZelNuvOutputSink* GetSink();

  ZelNuvOutput& operator<<(const char* text);
  ZelNuvOutput& operator<<(const std::string& text);
  ZelNuvOutput& operator<<(char c);
  ZelNuvOutput& operator<<(int value);
  ZelNuvOutput& operator<<(unsigned int value);
  ZelNuvOutput& operator<<(short value);
  ZelNuvOutput& operator<<(unsigned short value);
  ZelNuvOutput& operator<<(long value);
  ZelNuvOutput& operator<<(unsigned long value);
  ZelNuvOutput& operator<<(long long value);
  ZelNuvOutput& operator<<(unsigned long long value);
  ZelNuvOutput& operator<<(double value);
  ZelNuvOutput& operator<<(float value) { return *this << static_cast<double>(value); }
  ZelNuvOutput& operator<<(bool value) { return *this << static_cast<int>(value); }
  ZelNuvOutput& operator<<(const void* pointer);
  // Points and vectors are written as "(x, y, z)" with each coordinate like "%g".
  ZelNuvOutput& operator<<(const ZelMathPoint& point);
  ZelNuvOutput& operator<<(const ZelMathVector& vector);

  // Writes raw text of the given length.
  void Write(const char* text, std::size_t length);

 private:
  ZelNuvOutput() = default;
};

// Formats a double like printf's "%g".
std::string ZelFormatDouble(double value);
