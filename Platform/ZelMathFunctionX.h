// Real functions of one real variable, and closed intervals of the real line.
//
// ZelMathFunctionX is the base of every function that the root finders and the error
// estimators of the library evaluate. A derived class implements Evaluate; the option says which
// of the value and the derivatives the caller wants, as a sum of the bits below:
//   1  the value               (written to *value)
//   2  the first derivative    (written to *first)
//   4  the second derivative   (written to *second)
// so option 3 asks for the value and the first derivative together. Outputs not asked for may
// be null and are not touched. An implementation returns ZelMathDiagnostic_OK when it wrote
// every asked output, ZelMathDiagnostic_NullArgument when an asked output is null and
// ZelMathDiagnostic_BadOption for an option it does not provide (0, above 7, or a derivative it
// cannot compute). Evaluation does not change the function (it is const), so a function may be
// shared by callers that only evaluate it.
#pragma once

#include "ZelMathDiagnostic.h"

enum ZelMathFunctionXOption : int {
  ZelMathFunctionX_Value = 1,
  ZelMathFunctionX_FirstDerivative = 2,
  ZelMathFunctionX_ValueAndFirst = 3,
  ZelMathFunctionX_SecondDerivative = 4,
};

class ZelMathFunctionX {
 public:
  virtual ~ZelMathFunctionX();

  // Evaluates at t what `option` asks for (see above).
  virtual ZelMathDiagnostic Evaluate(double t, int option, double* value, double* first,
                                     double* second) const = 0;

  // Name of the concrete class, for traces ("ZelMathFunctionX" for the base).
  virtual const char* GetClassName() const;

  // Shorthands of Evaluate for one output; the output is left untouched on failure.
  ZelMathDiagnostic EvaluateValue(double t, double& value) const {
    return Evaluate(t, ZelMathFunctionX_Value, &value, nullptr, nullptr);
  }
  ZelMathDiagnostic EvaluateFirstDerivative(double t, double& first) const {
    return Evaluate(t, ZelMathFunctionX_FirstDerivative, nullptr, &first, nullptr);
  }

 protected:
  ZelMathFunctionX() = default;
  ZelMathFunctionX(const ZelMathFunctionX&) = default;
  ZelMathFunctionX& operator=(const ZelMathFunctionX&) = default;
};

// The closed interval [low, high]. Nothing orders the two bounds: an interval whose high bound
// lies below its low bound is kept as given, and the services that take one report it
// (ZelMathDiagnostic_BadInterval).
class ZelMathInterval {
 public:
  ZelMathInterval() = default;
  ZelMathInterval(double low, double high) : _Low(low), _High(high) {}

  double GetLow() const { return _Low; }
  double GetHigh() const { return _High; }
  void SetLow(double low) { _Low = low; }
  void SetHigh(double high) { _High = high; }
  void Set(double low, double high) {
    _Low = low;
    _High = high;
  }

  // high - low (negative for a reversed interval).
  double GetLength() const { return _High - _Low; }
  // True when low <= t <= high (never for a reversed interval).
  bool IsContaining(double t) const { return _Low <= t && t <= _High; }

 private:
  double _Low = 0.0;
  double _High = 0.0;
};
