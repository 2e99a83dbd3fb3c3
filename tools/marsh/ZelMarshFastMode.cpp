// Fast mode of the tool's models.
#include "ZelMarshFastMode.h"

#include <cmath>

#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelNuvOutput.h"

namespace {

// The message of the library's last report ("****ERROR: <message> rc = <code> ..."), or the
// whole text when it has another form.
std::string ReportedReason(const std::string& trace) {
  const std::string start = "****ERROR: ";
  // The search runs from the end, so when several reports were captured the last one is used. For
  // example, "****ERROR: Fast Mode not authorized rc = 100" gives "Fast Mode not authorized".
  const std::size_t a = trace.rfind(start);
  if (a == std::string::npos) {
    // Trailing newlines and blanks go, so that the caller's " (code N)" stays on the same line.
    std::string text = trace;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  const std::size_t from = a + start.size();
  const std::size_t to = trace.find(" rc = ", from);
  return trace.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Captures the library's trace output for one scope.
class TraceCapture {
 public:
  TraceCapture() : _Previous(ZelNuvOutput::SetSink(&_Sink)) {}
  ~TraceCapture() { ZelNuvOutput::SetSink(_Previous); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  std::string Take() { return _Sink.Take(); }

 private:
  // Declared before _Previous, because members are built in this order: the sink must exist before
  // SetSink receives its address. The destructor body puts the previous sink back before this one
  // is destroyed.
  ZelNuvStringSink _Sink;
  ZelNuvOutputSink* _Previous;
};

}  // namespace

bool ZelMarshSwitchFastMode(ZelMathMarshFunction& f, double tolerance, const std::string& model,
                            std::string& error) {
  // Written as a negation so that NaN, which fails every comparison, is refused along with zero
  // and negatives; isfinite then refuses infinity.
  if (!(tolerance > 0.0) || !std::isfinite(tolerance)) {
    error = "--fast: the tolerance must be a positive number";
    return false;
  }
  // A sum: every part that offers fast mode takes it; refused when none does.
  if (f.IsAKindOf("ZelMathMarshFunctionMultiResImp")) {
    auto& sum = static_cast<ZelMathMarshFunctionMultiResImp&>(f);
    int rc = 0;
    std::string trace;
    {
      TraceCapture capture;
      rc = sum.SetFastEvalMode(tolerance);
      // Taken inside the block, since the captured text goes away with the capture.
      trace = capture.Take();
    }
    // A zero code does not show that a part took the mode, so each part is asked; parts count from
    // 1, and those of another type are skipped.
    int fast = 0;
    for (int i = 1; i <= sum.GetNumberOfParts(); ++i) {
      auto* part = dynamic_cast<ZelMathMarshSolvingFunction*>(sum.GetPart(i));
      double kept = 0.0;
      if (part && part->GetFastEvalMode(kept)) ++fast;
    }
    if (rc == 0 && fast > 0) return true;
    error = model + ": fast mode refused: " +
            (rc != 0 ? ReportedReason(trace) + " (code " + std::to_string(rc) + ")"
                     : std::string("no part of the sum offers fast mode"));
    return false;
  }
  auto* solving = dynamic_cast<ZelMathMarshSolvingFunction*>(&f);
  if (!solving) {
    error = model + ": fast mode refused: this kind of model has no fast mode";
    return false;
  }
  int rc = 0;
  std::string trace;
  {
    TraceCapture capture;
    rc = solving->SetFastEvalMode(true, tolerance, nullptr);
    trace = capture.Take();
  }
  double kept = 0.0;
  // The mode is read back as well: a zero code alone is not taken as success.
  if (rc == 0 && solving->GetFastEvalMode(kept)) return true;
  error = model + ": fast mode refused: " + ReportedReason(trace) + " (code " + std::to_string(rc) +
          ")";
  return false;
}
