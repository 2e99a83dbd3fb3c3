// Parts of a constraint table by byte range, each parsed with the table's first record.
#include "ZelMarshTableRange.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr std::size_t kBlock = 1 << 16;

// Where the line that holds byte `pos - 1` ends: the start of the first line at or after `pos`
// (0 for 0, `size` when no newline follows).
bool LineStart(std::FILE* f, long long pos, long long size, long long& start) {
  if (pos <= 0) {
    start = 0;
    return true;
  }
  if (fseeko(f, static_cast<off_t>(pos - 1), SEEK_SET) != 0) return false;
  char block[kBlock];
  long long at = pos - 1;
  while (at < size) {
    const std::size_t n = std::fread(block, 1, kBlock, f);
    if (n == 0) return false;
    if (const void* nl = std::memchr(block, '\n', n)) {
      start = at + (static_cast<const char*>(nl) - block) + 1;
      return true;
    }
    at += static_cast<long long>(n);
  }
  start = size;
  return true;
}

bool Skipped(const std::string& line) {
  const std::size_t k = line.find_first_not_of(" \t\r");
  return k == std::string::npos || line[k] == '#';
}

// The first line that is neither blank nor a comment, and where it starts (`size` if none).
bool FirstRecord(std::FILE* f, long long size, std::string& record, long long& start) {
  if (fseeko(f, 0, SEEK_SET) != 0) return false;
  std::string line;
  long long at = 0, lineStart = 0;
  for (int c; (c = std::fgetc(f)) != EOF; ++at) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (!Skipped(line)) break;
    line.clear();
    lineStart = at + 1;
  }
  if (Skipped(line)) {
    record.clear();
    start = size;
    return true;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  record = line;
  start = lineStart;
  return true;
}

// "FILE:L: ..." with L, a line of the parsed text, turned into the line of the file.
std::string Renumber(const std::string& error, const std::string& path, long long shift) {
  const std::string head = path + ":";
  if (error.compare(0, head.size(), head) != 0) return error;
  std::size_t k = head.size(), digits = 0;
  while (k + digits < error.size() && error[k + digits] >= '0' && error[k + digits] <= '9')
    ++digits;
  if (digits == 0 || k + digits >= error.size() || error[k + digits] != ':') return error;
  const long long line = std::stoll(error.substr(k, digits)) + shift;
  return head + std::to_string(line) + error.substr(k + digits);
}

}  // namespace

namespace ZelMarshTableRange {

bool Read(const std::string& path, int part, int parts, std::string& text, bool& prefixed,
          long long& newlines, std::string& error) {
  text.clear();
  prefixed = false;
  newlines = 0;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  if (fseeko(f.get(), 0, SEEK_END) != 0) {
    error = path + ": cannot be read";
    return false;
  }
  const long long size = ftello(f.get());
  if (parts < 1 || part < 0 || part >= parts || size < 0) {
    error = path + ": cannot be read";
    return false;
  }
  long long begin = 0, end = size;
  const long long b = size / parts * part + size % parts * part / parts;
  const long long e = size / parts * (part + 1) + size % parts * (part + 1) / parts;
  if (!LineStart(f.get(), b, size, begin) ||
      (part + 1 < parts && !LineStart(f.get(), e, size, end))) {
    error = path + ": cannot be read";
    return false;
  }
  if (end > begin) {
    std::string record;
    long long recordStart = 0;
    if (!FirstRecord(f.get(), size, record, recordStart)) {
      error = path + ": cannot be read";
      return false;
    }
    prefixed = recordStart < begin;
    if (prefixed) text = record + "\n";
    const std::size_t at = text.size();
    text.resize(at + static_cast<std::size_t>(end - begin));
    if (fseeko(f.get(), static_cast<off_t>(begin), SEEK_SET) != 0 ||
        std::fread(&text[at], 1, static_cast<std::size_t>(end - begin), f.get()) !=
            static_cast<std::size_t>(end - begin)) {
      error = path + ": cannot be read";
      return false;
    }
    newlines = std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), '\n');
  }
  return true;
}

bool Parse(const std::string& path, const std::string& text, bool prefixed, long long linesBefore,
           std::vector<ZelMarshConstraintRow>& rows, std::string& error, int threads,
           ZelMarshTableInfo* info) {
  rows.clear();
  if (text.empty()) return true;
  // Line L of the text is line L + shift of the file; the prefix is line 1 of the text.
  const long long shift = prefixed ? linesBefore - 1 : linesBefore;
  if (!ZelMarshCsvReader::ReadConstraintsText(text, path, rows, error, info, threads)) {
    rows.clear();
    if (error == path + ": no data lines") {
      error.clear();
      return true;
    }
    error = Renumber(error, path, shift);
    return false;
  }
  if (prefixed && !rows.empty() && rows.front().Line == 1) rows.erase(rows.begin());
  for (ZelMarshConstraintRow& r : rows) r.Line = static_cast<int>(r.Line + shift);
  return true;
}

}  // namespace ZelMarshTableRange
