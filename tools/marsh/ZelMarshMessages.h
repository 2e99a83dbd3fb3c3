// What the tool says, and where: its own summary lines on standard output (silenced by
// --quiet), its notes and errors on standard error, and the library's trace.
//
// The library writes its traces (some of them in French: they are the system's own texts) to
// the trace output. The tool installs its own sink there (Install): the lines reach standard
// error only with --verbose; otherwise they are kept, the last ones, so that a failure can be
// explained in one English line that quotes the library's own message and code
// (LibraryReason) and says what to try (ZelMarshCodeHint). A line the library writes to the
// trace stays whole: the sink passes on or keeps complete lines only.
#pragma once

#include <string>

namespace ZelMarshMessages {

// Installs the tool's trace sink (once, at start-up).
void Install();
// --verbose: the library's lines go to standard error as they come. --quiet: no summary lines
// and no notes (errors are always printed). The last call wins.
void SetVerbose(bool verbose);
void SetQuiet(bool quiet);
bool IsVerbose();
bool IsQuiet();

// A summary line on standard output (printf format), unless quiet; on standard error once
// standard output carries a command's output ("-o -"), so that the two never mix.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetSummaryToStandardError(bool toStandardError);
// A line on standard error, unless quiet: "marsh: note: <text>".
void Note(const std::string& text);
// A line on standard error, unless quiet: "marsh: warning: <text>".
void Warn(const std::string& text);

// Forgets the library lines kept so far (called before a library step whose failure the tool
// explains).
void ClearLibraryLines();
// The message of the library's last error report since ClearLibraryLines ("Constraints not met
// by the fit" out of "****ERROR: Constraints not met by the fit rc = 200 in file ..."), or its
// last line when there was no error report; empty when it said nothing.
std::string LibraryReason();
// Every library line kept since ClearLibraryLines (the last few hundred).
std::string LibraryLines();

}  // namespace ZelMarshMessages

// What a return code of the library means and what to try, for the table of `marsh help codes`
// and for the failure lines. Unknown codes get a generic text.
struct ZelMarshCodeText {
  int Code;
  const char* Meaning;
  const char* Try;
};
const ZelMarshCodeText& ZelMarshCodeHint(int code);
// The table (every code the tool explains), in order.
const ZelMarshCodeText* ZelMarshCodeTable(int& count);
// The table as printed by `marsh help codes`.
std::string ZelMarshCodeTableText();
// One failure line's body: "<what> failed: <library reason> (code N: <meaning>); try <hint>".
std::string ZelMarshLibraryFailure(const std::string& what, int code);
