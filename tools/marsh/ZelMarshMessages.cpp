/*
 * Decides which text reaches the user and turns a library failure into one explanatory line. Text
 * the library writes goes through a single sink object that cuts it into lines, echoes them in
 * verbose mode and remembers recent ones along with the latest error message. A caller clears the
 * sink before a library step; if the step fails, the failure line joins the remembered reason to
 * the hint looked up by return code. Three atomic flags steer the output and can be set at any
 * time.
 */
#include "ZelMarshMessages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "ZelMarshProgressBar.h"
#include "ZelNuvOutput.h"

namespace {

std::atomic<bool> g_Verbose{false};
std::atomic<bool> g_Quiet{false};
std::atomic<bool> g_SummaryToStderr{false};  // standard output carries an output

// Keeps the library's last lines; passes each complete line to standard error in verbose mode.
class ZelMarshTraceSink : public ZelNuvOutputSink {
 public:
  // Bounds memory during long runs: the 401st line pushes out the oldest.
  static constexpr std::size_t kKeptLines = 400;

  // Text may arrive in pieces of any size and needs no terminating zero. Writing "ab" and then
  // "c\nd" keeps the line "abc" and leaves "d" waiting in _Partial for its newline.
  void Write(const char* text, std::size_t length) override {
    std::lock_guard<std::mutex> lock(_Mutex);
    for (std::size_t i = 0; i < length; ++i) {
      if (text[i] != '\n') {
        _Partial += text[i];
        continue;
      }
      Keep();
    }
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(_Mutex);
    _Lines.clear();
    _LastError.clear();
    _Partial.clear();
  }
  // An unfinished last line is closed first, so that an error report without a newline still
  // counts; text written afterwards starts a new line. The newest error wins over other lines, and
  // failing that the newest line that is not blank.
  std::string Reason() {
    std::lock_guard<std::mutex> lock(_Mutex);
    if (!_Partial.empty()) Keep();
    if (!_LastError.empty()) return _LastError;
    for (auto it = _Lines.rbegin(); it != _Lines.rend(); ++it)
      if (it->find_first_not_of(" \t") != std::string::npos) return Trimmed(*it);
    return std::string();
  }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(_Mutex);
    std::string all;
    for (const std::string& line : _Lines) all += line + "\n";
    // The unfinished line is appended without a newline and stays pending, unlike in Reason.
    return all + _Partial;
  }

 private:
  static std::string Trimmed(std::string text) {
    const std::size_t a = text.find_first_not_of(" \t");
    const std::size_t b = text.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
  }
  // The message of an error report, or empty when the line is none.
  static std::string ErrorMessage(const std::string& line) {
    static const char* const starts[] = {"****ERROR: ", "*** ERROR : "};
    for (const char* start : starts) {
      // The marker may stand anywhere in the line. From "*** ERROR : bad radius rc = 2" the text
      // after the 12-character marker and before " rc = " gives "bad radius"; without " rc = " the
      // message runs to the end of the line.
      const std::size_t a = line.find(start);
      if (a == std::string::npos) continue;
      const std::size_t from = a + std::string(start).size();
      const std::size_t to = line.find(" rc = ", from);
      return Trimmed(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
    }
    return std::string();
  }
  // The caller must already hold _Mutex, which is not recursive, so locking here again would
  // deadlock.
  void Keep() {
    if (g_Verbose.load()) {
      // The progress bar is ended first so that the trace line does not land on it.
      ZelMarshProgressBar::Finish();
      std::fprintf(stderr, "%s\n", _Partial.c_str());
    }
    const std::string message = ErrorMessage(_Partial);
    // Ordinary lines and reports with an empty message leave the earlier error in place.
    if (!message.empty()) _LastError = message;
    _Lines.push_back(std::move(_Partial));
    if (_Lines.size() > kKeptLines) _Lines.pop_front();
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // line is gathered.
    _Partial.clear();
  }

  std::mutex _Mutex;
  std::deque<std::string> _Lines;
  std::string _Partial;
  // Held apart from _Lines, so an error is still quoted after 400 later lines have pushed its own
  // line out.
  std::string _LastError;
};

ZelMarshTraceSink& Sink() {
  // Built on first use and alive until program exit, so the pointer that Install hands over stays
  // valid while the library writes.
  static ZelMarshTraceSink sink;
  return sink;
}

// What to try, by return code of the library.
const ZelMarshCodeText kCodes[] = {
    {1, "generic failure: bad or missing data, a system larger than the solver accepts, or an "
        "operation the object's state forbids",
     "check the input files; for a large fit see --pum and --memory"},
    {2, "bad argument: a non-finite number, too many derivatives asked, a bad radius",
     "check the numbers of the input and the option values"},
    {3, "object not ready", "refit the model"},
    {33, "not implemented, or not compatible with the object's current mode",
     "choose another kernel or leave out the option (see marsh help COMMAND)"},
    {101, "least-squares records the solver does not take", "leave those records out"},
    {110, "interrupted", "run the command again without interrupting it"},
    {200, "the fit failed: the system could not be solved, or the fit misses its constraints",
     "look for constraints that contradict each other (same point, different targets), then "
     "--smoothing, a larger --confusion or another kernel; --verbose shows the library's lines"},
    {666, "internal failure: a missing object, memory exhausted, an invalid parameter",
     "a smaller problem (--pum, fewer points) or other kernel parameters"},
    {777, "evaluation on a mesh is not implemented", "evaluate at points instead"},
    {-1, "coefficients cannot be extracted in the current mode", "switch fast mode off"},
};
// Its Code of 0 is a filler, not the code that was asked for, so callers print their own number.
const ZelMarshCodeText kUnknownCode = {0, "a failure the tool has no explanation for",
                                       "run again with --verbose to see the library's lines"};

}  // namespace

namespace ZelMarshMessages {

void Install() { ZelNuvOutput::SetSink(&Sink()); }
void SetVerbose(bool verbose) { g_Verbose = verbose; }
void SetQuiet(bool quiet) { g_Quiet = quiet; }
bool IsVerbose() { return g_Verbose.load(); }
bool IsQuiet() { return g_Quiet.load(); }

void SetSummaryToStandardError(bool toStandardError) {
  g_SummaryToStderr.store(toStandardError);
}

// Adds no newline; the format has to supply it, whereas Note and Warn end their lines themselves.
void Say(const char* format, ...) {
  if (g_Quiet.load()) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(g_SummaryToStderr.load() ? stderr : stdout, format, args);
  va_end(args);
}

void Note(const std::string& text) {
  if (g_Quiet.load()) return;
  ZelMarshProgressBar::Finish();
  // Flushing standard output first keeps earlier summary lines ahead of this one when both streams
  // go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "marsh: note: %s\n", text.c_str());
}

void Warn(const std::string& text) {
  if (g_Quiet.load()) return;
  ZelMarshProgressBar::Finish();
  std::fflush(stdout);
  std::fprintf(stderr, "marsh: warning: %s\n", text.c_str());
}

void ClearLibraryLines() { Sink().Clear(); }
std::string LibraryReason() { return Sink().Reason(); }
std::string LibraryLines() { return Sink().Lines(); }

}  // namespace ZelMarshMessages

const ZelMarshCodeText& ZelMarshCodeHint(int code) {
  for (const ZelMarshCodeText& c : kCodes)
    if (c.Code == code) return c;
  return kUnknownCode;
}

// The count is taken from the array itself, so it follows when entries are added.
const ZelMarshCodeText* ZelMarshCodeTable(int& count) {
  count = static_cast<int>(sizeof kCodes / sizeof kCodes[0]);
  return kCodes;
}

std::string ZelMarshCodeTableText() {
  std::string text =
      "Return codes of the library, as the tool's error lines quote them (\"code N\"):\n\n";
  for (const ZelMarshCodeText& c : kCodes) {
    char code[16];
    // Five columns and two spaces make a 7-character prefix, matching the indent before "try:".
    // Code 200 gives "  200  ". The longest int takes 11 characters, so 16 bytes suffice.
    std::snprintf(code, sizeof code, "%5d  ", c.Code);
    text += code;
    text += c.Meaning;
    text += "\n       try: ";
    text += c.Try;
    text += "\n";
  }
  text +=
      "\nExit statuses of marsh: 0 success, 1 failure (bad input, failed fit or evaluation, "
      "unwritable output), 2 malformed command line or refused option, 130 interrupted "
      "(Ctrl-C).\n";
  return text;
}

// Call it before the kept lines are cleared, or the reason is lost. With "fit", code 110 and a
// silent library it gives "fit failed (code 110: interrupted); try: run the command again without
// interrupting it".
std::string ZelMarshLibraryFailure(const std::string& what, int code) {
  const ZelMarshCodeText& hint = ZelMarshCodeHint(code);
  const std::string reason = ZelMarshMessages::LibraryReason();
  std::string line = what + " failed";
  if (!reason.empty()) line += ": the library says \"" + reason + "\"";
  line += " (code " + std::to_string(code) + ": " + hint.Meaning + "); try: " + hint.Try;
  return line;
}
