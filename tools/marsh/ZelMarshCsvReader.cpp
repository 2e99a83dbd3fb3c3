#include "ZelMarshCsvReader.h"

#include <fast_float/fast_float.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "ZelThreadSettings.h"

const char* const ZelMarshCsvReader::kConstraintColumns[9] = {"x",  "y",  "z",  "vx", "vy",
                                                              "vz", "dx", "dy", "dz"};

const char* const ZelMarshCsvReader::kColumnHelp =
    "Columns of a CSV table, found by name when the first line is a header (any order, any\n"
    "case; unknown names are refused):\n"
    "  x,y,z      the point\n"
    "  px,py,pz   target position: where the point goes, p = x + u (on a row with orders:\n"
    "             that derivative of p)\n"
    "  ux,uy,uz   displacement u = p - x (on a row with orders: that derivative of u)\n"
    "  value      a scalar field s (on a row with orders: that derivative of s)\n"
    "  dx,dy,dz   derivative orders of the row, whole numbers 0..3 (absent or all 0: a value)\n"
    "  vx,vy,vz   older name of px,py,pz\n"
    "Constraints: x,y,z, one of px,py,pz / ux,uy,uz / value, optionally dx,dy,dz. Points:\n"
    "x,y,z (other known columns ignored). Without a header the columns are positional:\n"
    "x,y,z[,vx,vy,vz[,dx,dy,dz]]. Fields are separated by semicolons, commas, tabs or blanks\n"
    "(the first line decides); numbers are decimal (1, -2.5, 3e-4); '#' starts a comment line.\n";

namespace {

// What a column holds.
enum ZelRole : int {
  kX = 0, kY, kZ,        // the point
  kV0, kV1, kV2,         // the value group's three components (position or displacement)
  kScalar,               // a scalar field's value
  kD0, kD1, kD2,         // derivative orders
  kIgnored               // a known column that a table of points does not use
};

enum class ZelTableKind { Constraints, Points };

// The layout of a table, from its header or from its column count.
struct ZelLayout {
  int Columns = 0;
  std::vector<int> Role;          // per column
  std::vector<std::string> Name;  // per column, for the messages
  int Column[kIgnored];           // column of each role, -1 when absent
  ZelMarshFieldKind Kind = ZelMarshFieldKind::Position;
  bool HasHeader = false;
  bool HasOrders = false;
};


bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The fields of a line, trimmed; views into `line`. A blank delimiter splits on runs of blanks.
void SplitFields(std::string_view line, char delimiter, std::vector<std::string_view>& fields) {
  fields.clear();
  if (delimiter == ' ') {
    line = Trim(line);
    while (!line.empty()) {
      std::size_t end = 0;
      while (end < line.size() && !IsBlank(line[end])) ++end;
      fields.push_back(line.substr(0, end));
      line = Trim(line.substr(end));
    }
    if (fields.empty()) fields.push_back(line);
    return;
  }
  while (true) {
    const std::size_t at = line.find(delimiter);
    fields.push_back(Trim(line.substr(0, at)));
    if (at == std::string_view::npos) return;
    line.remove_prefix(at + 1);
  }
}

char DetectDelimiter(std::string_view line) {
  if (line.find(';') != std::string_view::npos) return ';';
  if (line.find(',') != std::string_view::npos) return ',';
  if (Trim(line).find('\t') != std::string_view::npos) return '\t';
  return ' ';
}

// A field as it may be shown inside a one-line message: quoted, at most 40 characters, bytes
// that are not printable ASCII as \xHH.
std::string Shown(std::string_view field) {
  std::string out = "'";
  const std::size_t limit = 40;
  for (std::size_t i = 0; i < field.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (field.size() > limit) out += "...";
  return out + "'";
}

enum class ZelNumberKind { Finite, NonFinite, NotANumber };

ZelNumberKind ParseNumber(std::string_view field, double& value) {
  value = 0.0;
  if (field.empty()) return ZelNumberKind::NotANumber;
  if (!ZelMarshCsvReader::ParseDecimal(field.data(), field.data() + field.size(), value))
    return ZelNumberKind::NotANumber;
  return std::isfinite(value) ? ZelNumberKind::Finite : ZelNumberKind::NonFinite;
}

std::string Where(const std::string& name, int line) {
  return name + ":" + std::to_string(line) + ": ";
}

std::string ColumnName(const ZelLayout& layout, int column) {
  const std::string& name = layout.Name[column];
  return "column " + std::to_string(column + 1) + (name.empty() ? "" : " (" + name + ")");
}

bool IsOrder(int role) {
  return role == kD0 || role == kD1 || role == kD2;
}

// Checks one field and stores its value; `error` without the file and line.
bool ParseField(std::string_view field, const ZelLayout& layout, int column, double& value,
                std::string& error) {
  const int role = layout.Role[column];
  const ZelNumberKind kind = ParseNumber(field, value);
  if (kind == ZelNumberKind::Finite && !IsOrder(role)) return true;  // the common case
  if (field.empty()) {
    error = ColumnName(layout, column) + ": empty field";
    return false;
  }
  switch (kind) {
    case ZelNumberKind::NotANumber:
      error = ColumnName(layout, column) + ": " + Shown(field) + " is not a number";
      return false;
    case ZelNumberKind::NonFinite:
      error = ColumnName(layout, column) + ": non-finite value " + Shown(field);
      return false;
    case ZelNumberKind::Finite:
      break;
  }
  const int maxOrder = ZelMarshCsvReader::kMaxDerivativeOrder;
  if (value != std::floor(value)) {
    error = ColumnName(layout, column) + ": derivative order " + std::string(field) +
            " is not an integer in 0.." + std::to_string(maxOrder);
    return false;
  }
  if (value < 0.0 || value > maxOrder) {
    error = ColumnName(layout, column) + ": derivative order " + std::string(field) +
            " is outside 0.." + std::to_string(maxOrder);
    return false;
  }
  return true;
}

bool IsSkipped(std::string_view line) {
  const std::string_view trimmed = Trim(line);
  return trimmed.empty() || trimmed[0] == '#';
}

// ---- layouts --------------------------------------------------------------------------------

void ResetColumns(ZelLayout& layout) {
  for (int& c : layout.Column) c = -1;
}

void Assign(ZelLayout& layout, int column, int role, const std::string& name) {
  layout.Role[column] = role;
  layout.Name[column] = name;
  if (role != kIgnored) layout.Column[role] = column;
}

// The positional layout of a table without header; false with `error` for a count it does
// not have.
bool PositionalLayout(ZelTableKind kind, int count, ZelLayout& layout, std::string& error) {
  const bool ok = kind == ZelTableKind::Constraints ? (count == 6 || count == 9)
                                                    : (count == 3 || count == 6 || count == 9);
  if (!ok) {
    error = "wrong column count: " + std::to_string(count) + " fields, expected " +
            (kind == ZelTableKind::Constraints
                 ? "6 or 9 (x,y,z,vx,vy,vz[,dx,dy,dz])"
                 : "3, 6 or 9 (x,y,z or x,y,z,vx,vy,vz[,dx,dy,dz])");
    return false;
  }
  layout.Columns = count;
  layout.Role.assign(count, kIgnored);
  layout.Name.assign(count, "");
  ResetColumns(layout);
  const int roles[9] = {kX, kY, kZ, kV0, kV1, kV2, kD0, kD1, kD2};
  for (int c = 0; c < count; ++c) {
    const int role = kind == ZelTableKind::Points && c >= 3 && c < 6 ? kIgnored : roles[c];
    Assign(layout, c, role, ZelMarshCsvReader::kConstraintColumns[c]);
  }
  layout.HasOrders = count == 9;
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A spreadsheet may quote its names.
  if (out.size() >= 2 && out.front() == '"' && out.back() == '"') out = out.substr(1, out.size() - 2);
  return out;
}

// Known names: the role each takes and its value group (0 none, 1 position, 2 displacement,
// 3 scalar, 4 older position).
struct ZelKnownName {
  const char* Name;
  int Role;
  int Group;
};
const ZelKnownName kNames[] = {
    {"x", kX, 0},   {"y", kY, 0},   {"z", kZ, 0},   {"px", kV0, 1}, {"py", kV1, 1},
    {"pz", kV2, 1}, {"ux", kV0, 2}, {"uy", kV1, 2}, {"uz", kV2, 2}, {"value", kScalar, 3},
    {"vx", kV0, 4}, {"vy", kV1, 4}, {"vz", kV2, 4}, {"dx", kD0, 0}, {"dy", kD1, 0},
    {"dz", kD2, 0}};
const char* const kGroupNames[5] = {"", "px,py,pz", "ux,uy,uz", "value", "vx,vy,vz"};

bool HeaderLayout(ZelTableKind kind, const std::vector<std::string_view>& fields,
                  ZelLayout& layout, std::string& error) {
  const int count = static_cast<int>(fields.size());
  layout.Columns = count;
  layout.HasHeader = true;
  layout.Role.assign(count, kIgnored);
  layout.Name.assign(count, "");
  ResetColumns(layout);
  int group = 0;
  for (int c = 0; c < count; ++c) {
    const std::string name = Lower(fields[c]);
    const ZelKnownName* known = nullptr;
    for (const ZelKnownName& k : kNames)
      if (name == k.Name) known = &k;
    if (!known) {
      error = "column " + std::to_string(c + 1) + ": unknown column name " + Shown(fields[c]) +
              " (known: x,y,z, px,py,pz, ux,uy,uz, value, dx,dy,dz, vx,vy,vz)";
      return false;
    }
    if (layout.Column[known->Role] >= 0) {
      error = "column " + std::to_string(c + 1) + ": " + Shown(fields[c]) +
              " repeats column " + std::to_string(layout.Column[known->Role] + 1);
      return false;
    }
    if (known->Group != 0) {
      if (group != 0 && group != known->Group) {
        error = "column " + std::to_string(c + 1) + ": " + Shown(fields[c]) +
                " mixes two kinds of values (" + kGroupNames[group] + " and " +
                kGroupNames[known->Group] + "); a table holds one";
        return false;
      }
      group = known->Group;
    }
    Assign(layout, c, known->Role, name);
  }
  for (int r = kX; r <= kZ; ++r)
    if (layout.Column[r] < 0) {
      error = "the header has no column '" + std::string(1, char('x' + r)) +
              "' (a table needs x,y,z)";
      return false;
    }
  const int orders = (layout.Column[kD0] >= 0) + (layout.Column[kD1] >= 0) +
                     (layout.Column[kD2] >= 0);
  if (orders != 0 && orders != 3) {
    error = "the header has " + std::to_string(orders) +
            " of the derivative orders dx,dy,dz; give all three or none";
    return false;
  }
  layout.HasOrders = orders == 3;
  const bool vector = group == 1 || group == 2 || group == 4;
  if (vector && (layout.Column[kV0] < 0 || layout.Column[kV1] < 0 || layout.Column[kV2] < 0)) {
    error = std::string("the header has only part of ") + kGroupNames[group] +
            "; give all three";
    return false;
  }
  layout.Kind = group == 2   ? ZelMarshFieldKind::Displacement
                : group == 3 ? ZelMarshFieldKind::Scalar
                             : ZelMarshFieldKind::Position;
  if (kind == ZelTableKind::Constraints && group == 0) {
    error = "the header has no value columns: give px,py,pz (target position), ux,uy,uz "
            "(displacement) or value (scalar field)";
    return false;
  }
  if (kind == ZelTableKind::Points) {
    // Only the point is used; the other columns are still checked as numbers (and orders).
    for (int c = 0; c < count; ++c)
      if (layout.Role[c] == kV0 || layout.Role[c] == kV1 || layout.Role[c] == kV2 ||
          layout.Role[c] == kScalar)
        layout.Role[c] = kIgnored;
  }
  return true;
}

// ---- parsing --------------------------------------------------------------------------------

// Runs work(c) for c in [0, count), one thread each (the caller's thread takes c = 0, and
// the chunks whose thread could not be started).
template <class Work>
void RunChunks(std::size_t count, const Work& work) {
  std::vector<std::thread> workers;
  std::size_t started = 1;
  try {
    for (; started < count; ++started) workers.emplace_back([&work, started] { work(started); });
  } catch (const std::system_error&) {
  }
  for (std::size_t c = started; c < count; ++c) work(c);
  if (count > 0) work(0);
  for (std::thread& w : workers) w.join();
}

// One chunk of lines parsed on its own; lines counted from the chunk's start.
struct ZelChunk {
  const char* Begin = nullptr;
  const char* End = nullptr;
  int Newlines = 0;  // line ends in the chunk
  std::size_t Rows = 0;  // data rows parsed
  // The rows, when they are kept chunk by chunk (else they went straight to their place).
  std::vector<int> Lines;
  std::vector<double> Values;
  int ErrorLine = 0;  // 0: none
  std::string Error;
  // Set once every chunk is parsed: the chunk's first row in the table, and the file lines
  // before the chunk's first line.
  std::size_t FirstRow = 0;
  int LineBase = 0;
};

// A parsed table: its layout and its rows, chunk by chunk.
struct ZelCsvTable {
  ZelLayout Layout;
  std::vector<ZelChunk> Parts;
  std::size_t Rows = 0;
};

// Where the rows of a chunk go: every column's value and the line kept in the chunk.
struct ZelChunkSink {
  ZelChunk& Chunk;
  int Columns;
  void Reserve(std::size_t rows) {
    Chunk.Lines.reserve(rows);
    Chunk.Values.reserve(rows * static_cast<std::size_t>(Columns));
  }
  void Add(int line, const double* values) {
    Chunk.Values.insert(Chunk.Values.end(), values, values + Columns);
    Chunk.Lines.push_back(line);
  }
};

// Where the rows of a chunk go for a table of points read into flat arrays: the point and the
// file's line straight into their place, from the chunk's first row on.
struct ZelPointSink {
  double* Coordinates;  // of the chunk's first row
  int* Lines;
  int LineBase;  // file lines before the chunk
  int Point[3];  // the columns of x, y, z
  std::size_t Count = 0;
  void Reserve(std::size_t) {}
  void Add(int line, const double* values) {
    double* x = Coordinates + 3 * Count;
    x[0] = values[Point[0]];
    x[1] = values[Point[1]];
    x[2] = values[Point[2]];
    Lines[Count++] = LineBase + line;
  }
};

template <class Sink>
void ParseChunk(const ZelLayout& layout, char delimiter, std::size_t rowBytes, ZelChunk& chunk,
                Sink& sink) {
  // Room for the rows expected from the first record's length, a tenth more.
  const std::size_t expected =
      static_cast<std::size_t>(chunk.End - chunk.Begin) / std::max<std::size_t>(rowBytes, 1);
  sink.Reserve(expected + expected / 10 + 4);
  std::vector<std::string_view> fields;
  std::vector<double> row(static_cast<std::size_t>(layout.Columns));
  int line = 0;
  const char* p = chunk.Begin;
  const int columns = layout.Columns;
  while (p < chunk.End) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', chunk.End - p));
    const char* stop = eol ? eol : chunk.End;
    ++line;
    std::string_view text(p, static_cast<std::size_t>(stop - p));
    p = eol ? eol + 1 : chunk.End;
    if (eol) ++chunk.Newlines;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (IsSkipped(text)) continue;
    SplitFields(text, delimiter, fields);
    const int count = static_cast<int>(fields.size());
    if (count != columns) {
      chunk.ErrorLine = line;
      chunk.Error = "wrong column count: " + std::to_string(count) + " fields, expected " +
                    std::to_string(columns) + " as on line ";  // the line is added later
      return;
    }
    for (int c = 0; c < count; ++c) {
      if (!ParseField(fields[c], layout, c, row[c], chunk.Error)) {
        chunk.ErrorLine = line;
        return;
      }
    }
    sink.Add(line, row.data());
    ++chunk.Rows;
  }
}

// Line starts in [begin, end): its line ends, and one more for a last line without one.
std::size_t CountLines(const char* begin, const char* end) {
  std::size_t lines = 0;
  for (const char* p = begin; p < end;) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!eol) return lines + 1;
    ++lines;
    p = eol + 1;
  }
  return lines;
}

// Reads the whole table held in `text`; false with `error` on the first fault.
bool ParseTable(std::string_view text, const std::string& name, ZelTableKind kind,
                int threads, ZelCsvTable& table, ZelMarshTableInfo* info, std::string& error,
                ZelMarshPointArrays* direct = nullptr) {
  table = ZelCsvTable();
  ZelLayout& layout = table.Layout;
  // The first record, on its own: it gives the delimiter and the layout.
  const char* p = text.data();
  const char* end = text.data() + text.size();
  int lineNumber = 0, firstLine = 0;
  std::string_view first;
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* stop = eol ? eol : end;
    ++lineNumber;
    std::string_view line(p, static_cast<std::size_t>(stop - p));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!IsSkipped(line)) {
      first = line;
      firstLine = lineNumber;
      break;
    }
    p = eol ? eol + 1 : end;
  }
  if (firstLine == 0) {
    error = name + ": no data lines";
    return false;
  }
  const char delimiter = DetectDelimiter(first);
  std::vector<std::string_view> fields;
  SplitFields(first, delimiter, fields);
  // A header: the first field is not a number and does not start like one (so that "1.5abc"
  // is reported as a bad number, not as an unknown name).
  double probe = 0.0;
  const char lead = fields[0].empty() ? '\0' : fields[0][0];
  const bool numeric = std::isdigit(static_cast<unsigned char>(lead)) || lead == '+' ||
                       lead == '-' || lead == '.';
  const bool header = !fields[0].empty() && !numeric &&
                      ParseNumber(fields[0], probe) == ZelNumberKind::NotANumber;
  std::string why;
  if (header ? !HeaderLayout(kind, fields, layout, why)
             : !PositionalLayout(kind, static_cast<int>(fields.size()), layout, why)) {
    error = Where(name, firstLine) + why;
    return false;
  }
  // The data: from the first record (a data line) or the line after it (a header).
  const char* dataBegin = header ? first.data() + first.size() : first.data();
  int lineBase = firstLine - 1;  // lines before dataBegin's line
  if (header) {
    // Skip to the line after the header.
    const char* eol = static_cast<const char*>(std::memchr(dataBegin, '\n', end - dataBegin));
    dataBegin = eol ? eol + 1 : end;
    lineBase = firstLine;
  }
  const std::size_t bytes = static_cast<std::size_t>(end - dataBegin);
  if (threads < 1) threads = ZelGetNumberOfThreads();
  const std::size_t byChunk = std::max<std::size_t>(ZelMarshCsvReader::kParallelBytes / 4, 1);
  const int chunks = bytes < ZelMarshCsvReader::kParallelBytes
                         ? 1
                         : static_cast<int>(std::min<std::size_t>(threads, bytes / byChunk + 1));
  std::vector<ZelChunk>& parts = table.Parts;
  parts.resize(static_cast<std::size_t>(std::max(chunks, 1)));
  const char* start = dataBegin;
  for (int c = 0; c < chunks; ++c) {
    const char* stop = c + 1 == chunks ? end : dataBegin + bytes * (c + 1) / chunks;
    if (stop < start) stop = start;
    // Chunks end after a line end, so that no line is cut.
    if (stop < end) {
      const char* eol = static_cast<const char*>(std::memchr(stop, '\n', end - stop));
      stop = eol ? eol + 1 : end;
    }
    parts[c].Begin = start;
    parts[c].End = stop;
    start = stop;
  }
  // The length of the first line of data, to size the chunks' arrays.
  const char* firstEnd =
      static_cast<const char*>(std::memchr(dataBegin, '\n', static_cast<std::size_t>(end - dataBegin)));
  const std::size_t rowBytes = static_cast<std::size_t>((firstEnd ? firstEnd : end) - dataBegin) + 1;
  // Points read into flat arrays go straight to their place: each chunk's lines are counted
  // first (every line could be a row), which gives each chunk its first row and its first
  // line, the arrays are allocated once for all those rows, and the rows of a chunk that had
  // lines without data (comments, blank lines) are moved down behind the rows before them.
  std::vector<std::size_t> bound;  // rows each chunk may hold, then where they start
  if (direct) {
    bound.resize(parts.size() + 1, 0);
    std::vector<int> newlines(parts.size(), 0);
    RunChunks(parts.size(), [&](std::size_t c) {
      bound[c + 1] = CountLines(parts[c].Begin, parts[c].End);
      newlines[c] = static_cast<int>(bound[c + 1]) -
                    (parts[c].End > parts[c].Begin && parts[c].End[-1] != '\n' ? 1 : 0);
    });
    int base = lineBase;
    for (std::size_t c = 0; c < parts.size(); ++c) {
      bound[c + 1] += bound[c];
      parts[c].LineBase = base;
      base += newlines[c];
    }
    direct->Coordinates.reset(new double[3 * std::max<std::size_t>(bound.back(), 1)]);
    direct->Lines.reset(new int[std::max<std::size_t>(bound.back(), 1)]);
  }
  RunChunks(parts.size(), [&](std::size_t c) {
    if (!direct) {
      ZelChunkSink sink{parts[c], layout.Columns};
      ParseChunk(layout, delimiter, rowBytes, parts[c], sink);
      return;
    }
    ZelPointSink sink{direct->Coordinates.get() + 3 * bound[c],
                      direct->Lines.get() + bound[c],
                      parts[c].LineBase,
                      {layout.Column[kX], layout.Column[kY], layout.Column[kZ]}};
    ParseChunk(layout, delimiter, rowBytes, parts[c], sink);
  });
  // The first error in file order, with its line; else the rows, in order.
  std::size_t rows = 0;
  int base = lineBase;
  for (std::size_t c = 0; c < parts.size(); ++c) {
    ZelChunk& part = parts[c];
    if (part.ErrorLine > 0) {
      error = Where(name, base + part.ErrorLine) + part.Error;
      if (part.Error.compare(0, 20, "wrong column count: ") == 0) error += std::to_string(firstLine);
      if (direct) *direct = ZelMarshPointArrays();
      return false;
    }
    if (direct && rows < bound[c] && part.Rows > 0) {
      std::memmove(direct->Coordinates.get() + 3 * rows, direct->Coordinates.get() + 3 * bound[c],
                   3 * part.Rows * sizeof(double));
      std::memmove(direct->Lines.get() + rows, direct->Lines.get() + bound[c],
                   part.Rows * sizeof(int));
    }
    part.FirstRow = rows;
    part.LineBase = base;
    rows += part.Rows;
    base += part.Newlines;
  }
  if (rows == 0) {
    error = name + ": no data lines";
    if (direct) *direct = ZelMarshPointArrays();
    return false;
  }
  table.Rows = rows;
  if (direct) direct->Count = rows;
  if (info) {
    info->Kind = layout.Kind;
    info->HasHeader = layout.HasHeader;
    info->HasOrders = layout.HasOrders;
    info->Delimiter = delimiter;
    info->Columns = layout.Columns;
    info->Threads = chunks;
  }
  return true;
}

bool ReadText(std::istream& in, const std::string& name, std::string& text, std::string& error) {
  text.clear();
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    error = name + ": read error";
    return false;
  }
  return true;
}

// The bytes of a table: a regular file read into a buffer of its size (in parallel pieces
// when it is large, so that the copy and the faults of the fresh pages are shared), anything
// else (a pipe, standard input, a file that changed size meanwhile) read in one piece.
struct ZelTableText {
  std::unique_ptr<char[]> Buffer;
  std::size_t Size = 0;
  std::string Text;  // used when Buffer is null
  std::string_view View() const {
    return Buffer ? std::string_view(Buffer.get(), Size) : std::string_view(Text);
  }
};

// Reads [offset, offset + size) of `fd` into `data`; false on an error or an early end.
bool ReadRange(int fd, char* data, std::size_t size, std::size_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

// Bytes each reading thread takes at least.
constexpr std::size_t kReadPiece = std::size_t(4) << 20;

bool ReadFile(const std::string& path, int threads, ZelTableText& text, std::string& name,
              std::string& error) {
  if (path == "-") {
    name = "standard input";
    std::cin.clear();
    return ReadText(std::cin, name, text.Text, error);
  }
  name = path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = path + ": cannot open: is a directory";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  const int fd = ::fileno(file);
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // The file's size at once, without clearing it first, each piece read by its own thread.
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    std::unique_ptr<char[]> buffer(new char[size]);
    if (threads < 1) threads = ZelGetNumberOfThreads();
    const std::size_t pieces =
        std::max<std::size_t>(1, std::min<std::size_t>(threads, size / kReadPiece));
    std::vector<char> ok(pieces, 0);
    RunChunks(pieces, [&](std::size_t c) {
      const std::size_t from = size * c / pieces, to = size * (c + 1) / pieces;
      ok[c] = ReadRange(fd, buffer.get() + from, to - from, from);
    });
    char probe;
    const bool whole = std::find(ok.begin(), ok.end(), 0) == ok.end() &&
                       ::pread(fd, &probe, 1, static_cast<off_t>(size)) == 0;
    if (whole) {
      std::fclose(file);
      text.Buffer = std::move(buffer);
      text.Size = size;
      return true;
    }
    // The file changed while it was read: read it again as a stream.
    std::rewind(file);
  }
  text.Text.clear();
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.Text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = path + ": read error";
    return false;
  }
  return true;
}

ZelMathVector VectorAt(const double* v, const int* columns) {
  return ZelMathVector(v[columns[0]], v[columns[1]], v[columns[2]]);
}

// The rows of every chunk into their place in `rows`, one thread per chunk.
void ToConstraints(const ZelCsvTable& table, std::vector<ZelMarshConstraintRow>& rows) {
  rows.resize(table.Rows);
  const ZelLayout& layout = table.Layout;
  const int columns = layout.Columns;
  const int point[3] = {layout.Column[kX], layout.Column[kY], layout.Column[kZ]};
  const int value[3] = {layout.Column[kV0], layout.Column[kV1], layout.Column[kV2]};
  RunChunks(table.Parts.size(), [&](std::size_t c) {
    const ZelChunk& part = table.Parts[c];
    for (std::size_t r = 0; r < part.Rows; ++r) {
      const double* v = &part.Values[r * columns];
      ZelMarshConstraintRow& row = rows[part.FirstRow + r];
      row.Line = part.LineBase + part.Lines[r];
      row.Point = VectorAt(v, point);
      for (int a = 0; a < 3; ++a)
        row.Der[a] = layout.HasOrders ? static_cast<int>(v[layout.Column[kD0 + a]]) : 0;
      // The displacement's value or derivative, or the position's.
      ZelMathVector u;
      if (layout.Kind == ZelMarshFieldKind::Scalar) {
        const double s = v[layout.Column[kScalar]];
        u = ZelMathVector(s, s, s);
      } else {
        u = VectorAt(v, value);
      }
      row.Value = u;
      if (layout.Kind == ZelMarshFieldKind::Position) continue;
      // p = x + u: the point for a value, the identity's column for a first derivative.
      const int total = row.Der[0] + row.Der[1] + row.Der[2];
      if (total == 0) row.Value += row.Point;
      if (total == 1) row.Value[row.Der[0] ? 0 : (row.Der[1] ? 1 : 2)] += 1.0;
    }
  });
}

void ToPoints(const ZelCsvTable& table, std::vector<ZelMarshPointRow>& rows) {
  rows.resize(table.Rows);
  const ZelLayout& layout = table.Layout;
  const int point[3] = {layout.Column[kX], layout.Column[kY], layout.Column[kZ]};
  RunChunks(table.Parts.size(), [&](std::size_t c) {
    const ZelChunk& part = table.Parts[c];
    for (std::size_t r = 0; r < part.Rows; ++r) {
      ZelMarshPointRow& row = rows[part.FirstRow + r];
      row.Line = part.LineBase + part.Lines[r];
      row.Point = VectorAt(&part.Values[r * layout.Columns], point);
    }
  });
}

// Parses a table of `kind` and converts it into `out`; false with `error` set when it is not one.
template <class Out>
bool ParseInto(std::string_view text, const std::string& name, ZelTableKind kind, int threads,
               void (*convert)(const ZelCsvTable&, Out&), Out& out, ZelMarshTableInfo* info,
               std::string& error) {
  ZelCsvTable table;
  if (!ParseTable(text, name, kind, threads, table, info, error)) return false;
  convert(table, out);
  return true;
}

// The same for the table in the file at `path` ("-" for the standard input).
template <class Out>
bool ReadInto(const std::string& path, ZelTableKind kind, int threads,
              void (*convert)(const ZelCsvTable&, Out&), Out& out, ZelMarshTableInfo* info,
              std::string& error) {
  ZelTableText text;
  std::string name;
  if (!ReadFile(path, threads, text, name, error)) return false;
  return ParseInto(text.View(), name, kind, threads, convert, out, info, error);
}

}  // namespace

bool ZelMarshCsvReader::ReadPointArrays(const std::string& path, ZelMarshPointArrays& points,
                                        std::string& error, ZelMarshTableInfo* info,
                                        int threads) {
  points = ZelMarshPointArrays();
  ZelTableText text;
  std::string name;
  if (!ReadFile(path, threads, text, name, error)) return false;
  ZelCsvTable table;
  if (!ParseTable(text.View(), name, ZelTableKind::Points, threads, table, info, error, &points))
    return false;
  points.Text = std::move(text.Buffer);
  return true;
}

bool ZelMarshCsvReader::ParseDecimal(const char* first, const char* last, double& value) {
  // A leading '+' is allowed, as strtod allowed it; the parser itself takes none.
  if (first < last && *first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return false;
  }
  if (first == last) return false;
  const fast_float::from_chars_result r = fast_float::from_chars(first, last, value);
  return r.ec == std::errc() && r.ptr == last;
}

bool ZelMarshCsvReader::ReadConstraintsText(const std::string& text, const std::string& name,
                                            std::vector<ZelMarshConstraintRow>& rows,
                                            std::string& error, ZelMarshTableInfo* info,
                                            int threads) {
  rows.clear();
  return ParseInto(text, name, ZelTableKind::Constraints, threads, ToConstraints, rows, info, error);
}

bool ZelMarshCsvReader::ReadPointsText(const std::string& text, const std::string& name,
                                       std::vector<ZelMarshPointRow>& rows, std::string& error,
                                       ZelMarshTableInfo* info, int threads) {
  rows.clear();
  return ParseInto(text, name, ZelTableKind::Points, threads, ToPoints, rows, info, error);
}

bool ZelMarshCsvReader::ReadConstraints(const std::string& path,
                                        std::vector<ZelMarshConstraintRow>& rows,
                                        std::string& error, ZelMarshTableInfo* info,
                                        int threads) {
  rows.clear();
  return ReadInto(path, ZelTableKind::Constraints, threads, ToConstraints, rows, info, error);
}

bool ZelMarshCsvReader::ReadConstraints(std::istream& in, const std::string& name,
                                        std::vector<ZelMarshConstraintRow>& rows,
                                        std::string& error, ZelMarshTableInfo* info,
                                        int threads) {
  rows.clear();
  std::string text;
  if (!ReadText(in, name, text, error)) return false;
  return ReadConstraintsText(text, name, rows, error, info, threads);
}

bool ZelMarshCsvReader::ReadPoints(const std::string& path, std::vector<ZelMarshPointRow>& rows,
                                   std::string& error, ZelMarshTableInfo* info, int threads) {
  rows.clear();
  return ReadInto(path, ZelTableKind::Points, threads, ToPoints, rows, info, error);
}

bool ZelMarshCsvReader::ReadPoints(std::istream& in, const std::string& name,
                                   std::vector<ZelMarshPointRow>& rows, std::string& error,
                                   ZelMarshTableInfo* info, int threads) {
  rows.clear();
  std::string text;
  if (!ReadText(in, name, text, error)) return false;
  return ReadPointsText(text, name, rows, error, info, threads);
}
