// One part of a constraint table read on its own: the lines that start in byte range k of n
// equal ranges of the file, so that n processes read a table together, each its own part.
//
// Every part is parsed with the table's first record in front of it (a header or a data
// line, read again by each part), so that each part knows the layout of the table and checks
// its lines as the whole file would be checked; the first record's row is dropped from every
// part but the first. Line numbers are those of the file once the newlines before the part are
// known (the parts' newline counts, summed in rank order). Concatenated in order, the parts'
// rows are the rows of the whole table.
#pragma once

#include <string>
#include <vector>

#include "ZelMarshCsvReader.h"

namespace ZelMarshTableRange {

// Reads part `part` (0 to parts - 1) of the file `path`: its text, with the first record of
// the file and a newline in front of it (`prefixed`) when the part starts after that record,
// and the newlines of the part itself. False with `error` when the file cannot be read.
bool Read(const std::string& path, int part, int parts, std::string& text, bool& prefixed,
          long long& newlines, std::string& error);

// Parses a part read by Read; `linesBefore` is the number of newlines of the file before it.
// False with `error` ("FILE:LINE: ...", the line of the file) on the first fault. A part with no
// data line gives no rows and no error (a table without any data line is for the caller to
// refuse: it sees no rows in any part). `info`, when given, receives what the table's header
// says (its kind of field): meaningful for a part with rows.
bool Parse(const std::string& path, const std::string& text, bool prefixed, long long linesBefore,
           std::vector<ZelMarshConstraintRow>& rows, std::string& error, int threads = 0,
           ZelMarshTableInfo* info = nullptr);

}  // namespace ZelMarshTableRange
