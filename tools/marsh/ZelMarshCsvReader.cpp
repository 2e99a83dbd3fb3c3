#include "ZelMarshCsvReader.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

const char* const ZelMarshCsvReader::kConstraintColumns[9] = {"x",  "y",  "z",  "vx", "vy",
                                                              "vz", "dx", "dy", "dz"};

namespace {

// The values of a table, row by row, with the file line of each row.
struct ZelCsvTable {
  int Columns = 0;
  std::vector<int> Lines;
  std::vector<double> Values;  // Lines.size() * Columns
};

// What a table may look like.
struct ZelCsvShape {
  std::vector<int> AllowedColumns;  // increasing
  const char* Description;          // names of the columns, for the messages
};

const ZelCsvShape kConstraintShape = {{6, 9}, "x,y,z,vx,vy,vz[,dx,dy,dz]"};
const ZelCsvShape kPointShape = {{3, 6, 9}, "x,y,z or x,y,z,vx,vy,vz[,dx,dy,dz]"};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The fields of a line, trimmed; views into `line`.
void SplitFields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  while (true) {
    const std::size_t comma = line.find(',');
    fields.push_back(Trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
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

// The whole field must be one number (strtod's syntax, C locale). The field is a view into a
// line held by a std::string, so the byte after it is a comma, a blank or the terminating NUL,
// none of which can continue a number.
ZelNumberKind ParseNumber(std::string_view field, double& value) {
  value = 0.0;
  if (field.empty() || IsBlank(field.front()) || field.find('\0') != std::string_view::npos)
    return ZelNumberKind::NotANumber;
  char* end = nullptr;
  const double parsed = std::strtod(field.data(), &end);
  if (end != field.data() + field.size()) return ZelNumberKind::NotANumber;
  value = parsed;
  return std::isfinite(parsed) ? ZelNumberKind::Finite : ZelNumberKind::NonFinite;
}

std::string Where(const std::string& name, int line) {
  return name + ":" + std::to_string(line) + ": ";
}

std::string ColumnName(int column) {
  const std::string label =
      column < 9 ? std::string(" (") + ZelMarshCsvReader::kConstraintColumns[column] + ")" : "";
  return "column " + std::to_string(column + 1) + label;
}

bool IsAllowed(const ZelCsvShape& shape, int count) {
  for (int allowed : shape.AllowedColumns)
    if (allowed == count) return true;
  return false;
}

std::string AllowedText(const ZelCsvShape& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.AllowedColumns.size(); ++i) {
    if (i > 0) text += (i + 1 == shape.AllowedColumns.size()) ? " or " : ", ";
    text += std::to_string(shape.AllowedColumns[i]);
  }
  return text + " (" + shape.Description + ")";
}

// Checks one field and stores its value; columns 7 to 9 are derivative orders.
bool ParseField(std::string_view field, int column, const std::string& name, int line,
                double& value, std::string& error) {
  if (!field.empty() && ParseNumber(field, value) == ZelNumberKind::Finite && column < 6)
    return true;  // the common case, without building the place of an error
  const std::string where = Where(name, line);
  if (field.empty()) {
    error = where + ColumnName(column) + ": empty field";
    return false;
  }
  switch (ParseNumber(field, value)) {
    case ZelNumberKind::NotANumber:
      error = where + ColumnName(column) + ": " + Shown(field) + " is not a number";
      return false;
    case ZelNumberKind::NonFinite:
      error = where + ColumnName(column) + ": non-finite value " + Shown(field);
      return false;
    case ZelNumberKind::Finite:
      break;
  }
  if (column < 6) return true;
  const int maxOrder = ZelMarshCsvReader::kMaxDerivativeOrder;
  if (value != std::floor(value)) {
    error = where + ColumnName(column) + ": derivative order " + std::string(field) +
            " is not an integer in 0.." + std::to_string(maxOrder);
    return false;
  }
  if (value < 0.0 || value > maxOrder) {
    error = where + ColumnName(column) + ": derivative order " + std::string(field) +
            " is outside 0.." + std::to_string(maxOrder);
    return false;
  }
  return true;
}

bool IsSkipped(const std::string& line) {
  const std::string_view trimmed = Trim(line);
  return trimmed.empty() || trimmed[0] == '#';
}

// Reads the whole table; false with `error` on the first fault.
bool ReadTable(std::istream& in, const std::string& name, const ZelCsvShape& shape,
               ZelCsvTable& table, std::string& error) {
  table = ZelCsvTable();
  std::string line;
  std::vector<std::string_view> fields;
  int lineNumber = 0, countLine = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (IsSkipped(line)) continue;
    SplitFields(line, fields);
    const int count = static_cast<int>(fields.size());
    const bool first = table.Columns == 0;
    double probe = 0.0;
    const bool header =
        first && ParseNumber(fields[0], probe) == ZelNumberKind::NotANumber && !fields[0].empty();
    if (first) {
      if (!IsAllowed(shape, count)) {
        error = Where(name, lineNumber) + "wrong column count: " + std::to_string(count) +
                " fields, expected " + AllowedText(shape);
        return false;
      }
      table.Columns = count;
      countLine = lineNumber;
      if (header) continue;
    } else if (count != table.Columns) {
      error = Where(name, lineNumber) + "wrong column count: " + std::to_string(count) +
              " fields, expected " + std::to_string(table.Columns) + " as on line " +
              std::to_string(countLine);
      return false;
    }
    for (int c = 0; c < count; ++c) {
      double value = 0.0;
      if (!ParseField(fields[c], c, name, lineNumber, value, error)) return false;
      table.Values.push_back(value);
    }
    table.Lines.push_back(lineNumber);
  }
  if (in.bad()) {
    error = name + ": read error";
    return false;
  }
  if (table.Lines.empty()) {
    error = name + ": no data lines";
    return false;
  }
  return true;
}

bool OpenAndRead(const std::string& path, const ZelCsvShape& shape, ZelCsvTable& table,
                 std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = path + ": cannot open: is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  return ReadTable(in, path, shape, table, error);
}

ZelMathVector VectorAt(const ZelCsvTable& table, std::size_t row, int column) {
  const double* v = &table.Values[row * table.Columns + column];
  return ZelMathVector(v[0], v[1], v[2]);
}

void ToConstraints(const ZelCsvTable& table, std::vector<ZelMarshConstraintRow>& rows) {
  rows.resize(table.Lines.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r].Line = table.Lines[r];
    rows[r].Point = VectorAt(table, r, 0);
    rows[r].Value = VectorAt(table, r, 3);
    for (int a = 0; a < 3; ++a)
      rows[r].Der[a] = table.Columns == 9 ? static_cast<int>(table.Values[r * 9 + 6 + a]) : 0;
  }
}

void ToPoints(const ZelCsvTable& table, std::vector<ZelMarshPointRow>& rows) {
  rows.resize(table.Lines.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r].Line = table.Lines[r];
    rows[r].Point = VectorAt(table, r, 0);
  }
}

}  // namespace

bool ZelMarshCsvReader::ReadConstraints(const std::string& path,
                                        std::vector<ZelMarshConstraintRow>& rows,
                                        std::string& error) {
  rows.clear();
  ZelCsvTable table;
  if (!OpenAndRead(path, kConstraintShape, table, error)) return false;
  ToConstraints(table, rows);
  return true;
}

bool ZelMarshCsvReader::ReadConstraints(std::istream& in, const std::string& name,
                                        std::vector<ZelMarshConstraintRow>& rows,
                                        std::string& error) {
  rows.clear();
  ZelCsvTable table;
  if (!ReadTable(in, name, kConstraintShape, table, error)) return false;
  ToConstraints(table, rows);
  return true;
}

bool ZelMarshCsvReader::ReadPoints(const std::string& path, std::vector<ZelMarshPointRow>& rows,
                                   std::string& error) {
  rows.clear();
  ZelCsvTable table;
  if (!OpenAndRead(path, kPointShape, table, error)) return false;
  ToPoints(table, rows);
  return true;
}

bool ZelMarshCsvReader::ReadPoints(std::istream& in, const std::string& name,
                                   std::vector<ZelMarshPointRow>& rows, std::string& error) {
  rows.clear();
  ZelCsvTable table;
  if (!ReadTable(in, name, kPointShape, table, error)) return false;
  ToPoints(table, rows);
  return true;
}
