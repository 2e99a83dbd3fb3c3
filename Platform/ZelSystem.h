// System services: environment, fatal stops, the input error exception.
#pragma once

#include <exception>
#include <string>

// The value of an environment variable, or null when it is unset. The pointer stays valid until
// the variable is changed.
const char* ZelGetEnv(const char* name);

// Fatal stops: each prints its message on standard error (after flushing the trace output) and
// aborts the process. None returns.
[[noreturn]] void ZelFatalError(const char* message);
[[noreturn]] void ZelSysLogAbend(const char* message);
// Stop on an unexpected null pointer; `where` names the place (may be null).
[[noreturn]] void ZelNuvnull(const char* where = nullptr);

// The system's error exception. An error carries an unsigned code, a kind name and the place
// (file and line) where it was raised. ZelError::Throw raises a copy of the error with its
// dynamic type kept; Flush writes it on the trace output.
class ZelError : public std::exception {
 public:
  explicit ZelError(unsigned int code, const char* kind = "ZelError");
  ~ZelError() override = default;

  unsigned int GetCode() const { return _Code; }
  const char* GetKind() const { return _Kind.c_str(); }
  const char* GetFile() const { return _File.c_str(); }
  int GetLine() const { return _Line; }
  const char* what() const noexcept override { return _Text.c_str(); }

  // Writes "*** ZelError <kind> code <code> raised in <file> at line <line>" and a line end on
  // the trace output.
  void Flush() const;

  // Records the place and throws the error (its dynamic type is kept).
  static void Throw(ZelError& error, const char* file, int line);
  static void Throw(ZelError&& error, const char* file, int line) { Throw(error, file, line); }

 protected:
  [[noreturn]] virtual void Raise() const { throw *this; }
  void SetPlace(const char* file, int line);

 private:
  unsigned int _Code;
  std::string _Kind;
  std::string _File;
  int _Line = 0;
  std::string _Text;
};

// Bad input handed to the library (raised by the constraint arrays).
class ZelMathInputError : public ZelError {
 public:
  explicit ZelMathInputError(unsigned int code) : ZelError(code, "ZelMathInputError") {}

 protected:
  [[noreturn]] void Raise() const override { throw *this; }
};

// Memory exhausted while building an object of the platform (matrices raise it).
class ZelMemoryError : public ZelError {
 public:
  explicit ZelMemoryError(unsigned int code = 1) : ZelError(code, "ZelMemoryError") {}

 protected:
  [[noreturn]] void Raise() const override { throw *this; }
};
