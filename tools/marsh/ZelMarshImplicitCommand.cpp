// The implicit and surfaces subcommands: interfaces and orientations in, an implicit model
// out; a model in, its surfaces (OBJ, PLY, VTP, TSurf) and a section picture out.
#include "ZelMarshImplicitCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "ZelMarshArguments.h"
#include "ZelMarshCommands.h"
#include "ZelMarshImplicitModelFile.h"
#include "ZelMarshMessages.h"
#include "ZelMarshOutputFile.h"
#include "ZelMarshSliceWriter.h"
#include "ZelMathImplicitExamples.h"
#include "ZelMathIsoSurface.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMeshWriters.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"

namespace {

// The largest grid `surfaces` samples, and the largest section picture.
constexpr double kMaxGridPoints = 1.1e9;
// 67,108,864 pixels. A picture of 16384 by 4096 just reaches this bound and is still drawn; one
// more row is refused. The bound also keeps the number of points within an int, which the
// evaluation of the section needs.
constexpr long long kMaxPixels = 1LL << 26;

// ---- Tables -----------------------------------------------------------------------------------

struct Record {
  // Counted from 1 over all lines read, blank and comment lines included, so a message points to
  // the line an editor shows.
  int Line = 0;
  std::vector<std::string> Fields;
};

// After a successful ReadTable, Rows is not empty and each row has as many fields as the first
// line that is neither blank nor a comment. Locate and Number index the fields on the strength of
// this and do not check again.
struct Table {
  std::string Name;  // the file as named in messages
  bool HasHeader = false;
  std::vector<std::string> Header;  // lower case
  std::vector<Record> Rows;
};

// Removes the outer blanks first and then one pair of enclosing quotes, so blanks inside the
// quotes stay part of the text.
std::string Trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  std::string t = s.substr(a, b - a);
  // A lone quote is both the front and the back of its text; the length test leaves it as it is.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

// Works byte by byte. The cast is needed because tolower is undefined for negative values, which a
// signed char gives for bytes above 127. Header names go through here, surface names do not and
// keep their case.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A finite decimal number, nothing else (no hexadecimal, inf or nan).
bool ParseNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  // strtod alone would also take leading blanks, 0x10, inf and nan, so the characters are checked
  // first. What passes can still be malformed, such as "1e" or "1-2".
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.' &&
        c != 'e' && c != 'E')
      return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The end test refuses text that strtod reads only in part: "1-2" stops after the 1. The finite
  // test refuses overflow, as 1e999 comes back infinite. `value` is overwritten even when the
  // result is false.
  return end == text.c_str() + text.size() && std::isfinite(value);
}

std::vector<std::string> Split(const std::string& line, char delimiter) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, delimiter)) fields.push_back(Trim(field));
  // getline gives nothing for the empty field after a final delimiter. Without this line "1,2,"
  // would have two fields instead of three and fail the column count, or hide an empty last
  // column.
  if (!line.empty() && line.back() == delimiter) fields.emplace_back();
  return fields;
}

// Reads the whole table into memory, with one delimiter and one column count for all its lines. On
// false `error` names the file, and the line where there is one; `table` may then be partly
// filled.
bool ReadTable(const std::string& path, Table& table, std::string& error) {
  const bool standard = ZelMarshOutputFile::IsStandardStream(path);
  table.Name = standard ? "standard input" : path;
  std::ifstream file;
  if (!standard) {
    file.open(path, std::ios::binary);
    if (!file) {
      error = path + ": cannot be read";
      return false;
    }
  }
  std::istream& in = standard ? std::cin : file;
  std::string line;
  char delimiter = 0;
  std::size_t columns = 0;
  for (int number = 1; std::getline(in, line); ++number) {
    // The file is opened in binary mode, so the carriage return of a CR LF line end is still there
    // and would otherwise stick to the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Chosen once, from the first line that is neither blank nor a comment, and kept for the rest.
    // The semicolon goes before the comma: "1;2;3;a,b" has four fields, the last one "a,b". With
    // neither of them the line is cut at tabs.
    if (!delimiter)
      delimiter = line.find(';') != std::string::npos   ? ';'
                  : line.find(',') != std::string::npos ? ','
                                                        : '\t';
    std::vector<std::string> fields = Split(line, delimiter);
    // Zero columns marks the first line, because a line that is not blank splits into at least one
    // field. Its first field alone decides: "x,y,z,surface" is a header, "1,2,3,base" is already
    // data and goes on to be stored as a row.
    if (columns == 0) {
      columns = fields.size();
      double v;
      if (!ParseNumber(fields[0], v)) {
        table.HasHeader = true;
        for (const std::string& f : fields) table.Header.push_back(Lower(f));
        continue;
      }
    }
    if (fields.size() != columns) {
      error = table.Name + ":" + std::to_string(number) + ": " + std::to_string(fields.size()) +
              " fields, the first line has " + std::to_string(columns);
      return false;
    }
    table.Rows.push_back(Record{number, std::move(fields)});
  }
  // The loop ends in the same way at the end of the input and on a failed read; only bad() tells
  // the second, which would otherwise pass as a shorter table.
  if (in.bad()) {
    error = table.Name + ": read error";
    return false;
  }
  if (table.Rows.empty()) {
    error = table.Name + ": no data line";
    return false;
  }
  return true;
}

// Where each wanted column stands: by header name, else by position. `optional` columns may be
// missing (-1). Unknown header names are refused.
bool Locate(const Table& t, const std::vector<std::vector<std::string>>& wanted,
            std::size_t required, std::vector<int>& at, std::string& error) {
  // On success at[w] is the field index of wanted[w]. Entries from `required` on can remain -1,
  // and the caller has to test them before use.
  at.assign(wanted.size(), -1);
  // With no header the columns are taken in the order of `wanted`, so optional columns can only be
  // left off at the end. The row count was checked by ReadTable, so the first row speaks for all
  // of them.
  if (!t.HasHeader) {
    const std::size_t n = t.Rows[0].Fields.size();
    if (n < required || n > wanted.size()) {
      error = t.Name + ": " + std::to_string(n) + " columns; without a header the table has " +
              std::to_string(required) +
              (required == wanted.size() ? "" : " to " + std::to_string(wanted.size()));
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<int>(i);
    return true;
  }
  for (std::size_t c = 0; c < t.Header.size(); ++c) {
    bool known = false;
    for (std::size_t w = 0; w < wanted.size() && !known; ++w)
      for (const std::string& name : wanted[w])
        if (t.Header[c] == name) {
          // The spellings of one wanted column share one slot, so a header with both "nx" and "gx"
          // is refused just like one with "nx" twice.
          if (at[w] >= 0) {
            error = t.Name + ": column '" + name + "' given twice";
            return false;
          }
          at[w] = static_cast<int>(c);
          known = true;
          break;
        }
    if (!known) {
      error = t.Name + ": unknown column '" + t.Header[c] + "'";
      return false;
    }
  }
  // The first spelling in each list is the one named in this message, so the preferred name
  // belongs at the front.
  for (std::size_t w = 0; w < required; ++w)
    if (at[w] < 0) {
      error = t.Name + ": the column '" + wanted[w][0] + "' is missing";
      return false;
    }
  return true;
}

// `column` must be a located one, not -1: it is used as an index without a test. Messages count
// columns from 1, hence the added 1.
bool Number(const Table& t, const Record& r, int column, const std::string& name, double& v,
            std::string& error) {
  if (ParseNumber(r.Fields[static_cast<std::size_t>(column)], v)) return true;
  error = t.Name + ":" + std::to_string(r.Line) + ": column " + std::to_string(column + 1) + " (" +
          name + "): '" + r.Fields[static_cast<std::size_t>(column)] + "' is not a finite number";
  return false;
}

// ---- Options ----------------------------------------------------------------------------------

struct ImplicitOptions {
  // Either both tables or Example is filled; RunImplicit refuses a mix and a missing table.
  std::string Interfaces, Orientations, Example, Output;
  std::string Stratigraphy;
  double Step = 0.0;
  double Gradient = 1.0;
  int Order = 3;
  double Confusion = 0.0;
  ZelMarshProgressMode Progress = ZelMarshProgressMode::Auto;
};

struct SurfacesOptions {
  std::string Model, Output;
  // Empty stands for the default box around the model's data. It stays text until RunSurfaces
  // parses it, so the demo goes through the same parser as the command line.
  std::string Box;
  int Resolution = 64;
  std::string Formats = "obj,ply,vtp,ts";
  // Empty means no section picture; the plane is then neither parsed nor used.
  std::string Section;
  int SectionWidth = 800;
  int Threads = 0;
};

// Blanks around the names are dropped, so "obj, ply" works. An empty name between two commas is
// kept and left for the caller to judge, while empty text gives no names at all.
std::vector<std::string> Names(const std::string& text) {
  std::vector<std::string> names;
  std::string name;
  std::istringstream in(text);
  while (std::getline(in, name, ',')) names.push_back(Trim(name));
  return names;
}

int Fail(const std::string& message) {
  ZelMarshPrintError(message);
  return ZelMarshExit_Failure;
}

bool LoadModel(const std::string& path, std::unique_ptr<ZelMathImplicitModel>& model,
               std::string& error) {
  model = ZelMarshLoadImplicitModel(path, error);
  return model != nullptr;
}

void PrintModel(const ZelMathImplicitModel& model) {
  for (int s = 0; s < model.GetNbSurfaces(); ++s)
    ZelMarshMessages::Say("  %-16s level %.9g\n", model.GetSurfaceName(s).c_str(),
                          model.GetLevel(s));
  // Only a note: a model whose levels run against the given order is still written and the command
  // still succeeds.
  if (model.HasStratigraphy() && !model.IsOrderRespected())
    ZelMarshMessages::Say("note: the fitted levels do not grow along the stratigraphy given\n");
}

// Runs in the order input, target check, fit, encode, write, so that mistakes in the arguments
// show before the time of a fit is spent. The demo calls it directly, without the command line's
// own checks.
int RunImplicit(const ImplicitOptions& o) {
  std::vector<ZelImplicitInterface> interfaces;
  std::vector<ZelImplicitOrientation> orientations;
  ZelImplicitSettings settings;
  std::string error;
  if (!o.Example.empty() && (!o.Interfaces.empty() || !o.Orientations.empty()))
    return Fail("implicit: give the tables or --example, not both");
  if (!o.Example.empty()) {
    ZelImplicitExample e;
    if (!ZelImplicitExample::Get(o.Example, e))
      return Fail("--example: unknown example '" + o.Example + "'");
    interfaces = e.Interfaces;
    orientations = e.Orientations;
    settings.Stratigraphy = e.Stratigraphy;
  } else {
    if (o.Interfaces.empty() || o.Orientations.empty())
      return Fail("implicit: give INTERFACES.csv and ORIENTATIONS.csv, or --example NAME");
    if (!ZelMarshReadInterfaces(o.Interfaces, interfaces, error) ||
        !ZelMarshReadOrientations(o.Orientations, orientations, error))
      return Fail(error);
  }
  // Before the fit: the model must not replace a table, and its place must be writable. On
  // standard output the summary goes to standard error.
  std::vector<std::string> inputs;
  // With --example both paths are empty and the list stays empty: there is no table to protect
  // from the output.
  for (const std::string& table : {o.Interfaces, o.Orientations})
    if (!table.empty()) inputs.push_back(table);
  if (!ZelMarshOutputFile::CheckTarget(o.Output, inputs, error)) return Fail(error);
  if (ZelMarshOutputFile::IsStandardStream(o.Output))
    ZelMarshMessages::SetSummaryToStandardError(true);
  // Set after the example was loaded, so an order given by the user replaces the one the example
  // brings.
  if (!o.Stratigraphy.empty()) settings.Stratigraphy = Names(o.Stratigraphy);
  settings.LevelStep = o.Step;
  settings.GradientNorm = o.Gradient;
  settings.Order = o.Order;
  settings.Confusion = o.Confusion;
  const bool verbose = ZelMarshMessages::IsVerbose();
  settings.Mute = !verbose;
  std::unique_ptr<ZelMathImplicitModel> model;
  const auto start = std::chrono::steady_clock::now();
  int rc;
  {
    // The library's own lines only with --verbose; the reason comes back in `error`. Ctrl-C
    // stops the fit through the progress context.
    ZelMarshProgressScope progress(o.Progress, "implicit");
    settings.Progress = progress.Context();
    ZelNuvNullSink quiet;
    // `quiet` lives only in this block, so the previous sink must be put back before the block
    // ends; otherwise the library would keep a pointer to a destroyed object.
    ZelNuvOutputSink* previous = verbose ? nullptr : ZelNuvOutput::SetSink(&quiet);
    rc = ZelMathImplicitModel::Fit(interfaces, orientations, settings, model, error);
    if (!verbose) ZelNuvOutput::SetSink(previous);
  }
  // Code 110 from Fit is the interruption and gets its own exit status and message. Other nonzero
  // codes are failures whose reason Fit left in `error`.
  if (rc == 110) {
    ZelMarshPrintError("implicit: interrupted");
    return ZelMarshExit_Interrupted;
  }
  if (rc != 0) return Fail("implicit: " + error);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The model is encoded in memory before the output is touched, so a failed encoding writes
  // nothing.
  std::vector<unsigned char> bytes;
  if (!ZelMarshEncodeImplicitModel(*model, bytes, error) ||
      !ZelMarshOutputFile::WriteWhole(o.Output, bytes, error))
    return Fail(error);
  ZelMarshMessages::Say(
      "%zu interface points, %zu orientations, %d surfaces fitted in %.3g s -> %s\n",
      interfaces.size(), orientations.size(), model->GetNbSurfaces(), seconds,
      ZelMarshOutputFile::IsStandardStream(o.Output) ? "standard output" : o.Output.c_str());
  PrintModel(*model);
  return ZelMarshExit_Ok;
}


// The base name of each surface's files: its safe name, made unique by its rank (from 1) when
// two names come out the same.
std::vector<std::string> FileBases(const std::vector<std::string>& names) {
  // Holds the bases handed out so far. If the first and third surface both come out as "top",
  // their files are named top and top-3.
  std::set<std::string> used;
  std::vector<std::string> bases;
  for (std::size_t s = 0; s < names.size(); ++s) {
    std::string base = ZelMathMeshWriters::SafeName(names[s]);
    if (!used.insert(base).second) base += "-" + std::to_string(s + 1);
    // Records the suffixed base too, so that a later surface whose safe name equals it is noticed.
    // For a base without suffix this insert changes nothing.
    used.insert(base);
    bases.push_back(base);
  }
  return bases;
}

// Used by both the check before the sampling and the writing after it, so that both speak of the
// same path.
std::string SurfacePath(const SurfacesOptions& o, const std::string& base,
                        ZelMathMeshWriters::Format f) {
  return (std::filesystem::path(o.Output) / (base + "." + ZelMathMeshWriters::Extension(f)))
      .string();
}

// Goes from the cheap checks to the costly work: options, grid size, directory and targets first,
// then one sampling of the grid for all surfaces, then the files and the section.
int RunSurfaces(const SurfacesOptions& o) {
  std::string error;
  std::unique_ptr<ZelMathImplicitModel> model;
  if (!LoadModel(o.Model, model, error)) return Fail(error);
  // Low and high end for each axis in turn: XLO, XHI, YLO, YHI, ZLO, ZHI. Axis a is at 2a and 2a +
  // 1 in all the box code here.
  double box[6];
  if (o.Box.empty()) {
    ZelMarshImplicitDefaultBox(*model, box);
  } else if (!ZelMarshArguments::ParseBox(o.Box, box, error)) {
    return Fail(error);
  }
  // Holds for the default box as well. The comparison is negated so that a NaN limit is refused
  // too.
  for (int a = 0; a < 3; ++a)
    if (!(box[2 * a] < box[2 * a + 1])) return Fail("--box: every side must have a length");
  // All formats and the plane are parsed before the directory is made, so a mistyped option leaves
  // no new directory behind.
  std::vector<ZelMathMeshWriters::Format> formats;
  for (const std::string& name : Names(o.Formats)) {
    ZelMathMeshWriters::Format f;
    if (!ZelMathMeshWriters::ParseFormat(name, f))
      return Fail("--format: '" + name + "' is not one of obj, ply, vtp, ts");
    formats.push_back(f);
  }
  ZelMarshPlane plane;
  if (!o.Section.empty() && !ZelMarshArguments::ParsePlane(o.Section, plane, error))
    return Fail(error);
  // The product is taken in double because it can exceed an int: 4096 points on each side would be
  // about 6.9e10. A cube of 1032 points a side is just within the limit, one of 1033 is above it.
  const ZelMathIsoGrid grid = ZelMathIsoGrid::Around(box, o.Resolution);
  if (static_cast<double>(grid.Res[0]) * grid.Res[1] * grid.Res[2] > kMaxGridPoints)
    return Fail("--res: the grid would have more than 1.1e9 points");
  // The error code keeps create_directories from throwing and is not looked at: what counts is
  // whether a directory stands there afterwards, be it new or old.
  std::error_code ec;
  std::filesystem::create_directories(o.Output, ec);
  if (!std::filesystem::is_directory(o.Output))
    return Fail(o.Output + ": not a directory and cannot be made one");
  // Before the sampling: no file of the directory replaces the model, and each can be written.
  std::vector<std::string> names;
  for (int s = 0; s < model->GetNbSurfaces(); ++s) names.push_back(model->GetSurfaceName(s));
  for (const std::string& base : FileBases(names))
    for (ZelMathMeshWriters::Format f : formats)
      if (!ZelMarshOutputFile::CheckTarget(SurfacePath(o, base, f), {o.Model}, error))
        return Fail(error);
  const std::string sectionPath = (std::filesystem::path(o.Output) / "section.png").string();
  if (!o.Section.empty() && !ZelMarshOutputFile::CheckTarget(sectionPath, {o.Model}, error))
    return Fail(error);

  const auto start = std::chrono::steady_clock::now();
  std::vector<ZelMathTriangleMesh> meshes;
  if (const int rc = model->ExtractSurfaces(grid, meshes, o.Threads))
    return Fail("surfaces: the grid could not be sampled (code " + std::to_string(rc) + ")");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ZelMarshMessages::Say("grid %d x %d x %d sampled and contoured in %.3g s\n", grid.Res[0],
                        grid.Res[1], grid.Res[2], seconds);
  // The names are taken again from the meshes. The paths checked above are those written below as
  // long as the meshes carry the model's names in the model's order, since the suffix in FileBases
  // depends on the rank.
  names.clear();
  for (const ZelMathTriangleMesh& mesh : meshes) names.push_back(mesh.Name);
  const std::vector<std::string> bases = FileBases(names);
  // Stops at the first file that fails; the files written before it stay in the directory.
  for (std::size_t s = 0; s < meshes.size(); ++s) {
    std::string written;
    for (ZelMathMeshWriters::Format f : formats) {
      const std::string path = SurfacePath(o, bases[s], f);
      if (!ZelMarshOutputFile::WriteWhole(path, ZelMathMeshWriters::Encode(meshes[s], f), error))
        return Fail(error);
      written += (written.empty() ? "" : ", ") + path;
    }
    ZelMarshMessages::Say("  %-16s level %.9g: %d vertices, %d triangles -> %s\n",
                          meshes[s].Name.c_str(), meshes[s].Level, meshes[s].GetNbVertices(),
                          meshes[s].GetNbTriangles(), written.c_str());
  }
  // The section evaluates the model itself at each pixel, so its sharpness depends on
  // --section-res and not on --res.
  if (!o.Section.empty()) {
    std::vector<unsigned char> png;
    if (!ZelMarshDrawImplicitSection(*model, plane, box, o.SectionWidth, o.Threads, png, error) ||
        !ZelMarshOutputFile::WriteWhole(sectionPath, png, error))
      return Fail(error);
    ZelMarshMessages::Say("  section %s -> %s\n", o.Section.c_str(), sectionPath.c_str());
  }
  return ZelMarshExit_Ok;
}

}  // namespace

// ---- Tables -----------------------------------------------------------------------------------

bool ZelMarshReadInterfaces(const std::string& path, std::vector<ZelImplicitInterface>& rows,
                            std::string& error) {
  // Rows are added as they are read, so after a failure `rows` may hold those before the bad line
  // and must not be used.
  rows.clear();
  Table t;
  if (!ReadTable(path, t, error)) return false;
  std::vector<int> at;
  if (!Locate(t, {{"x"}, {"y"}, {"z"}, {"surface", "name", "formation"}}, 4, at, error))
    return false;
  for (const Record& r : t.Rows) {
    ZelImplicitInterface in;
    double v[3];
    for (int a = 0; a < 3; ++a)
      if (!Number(t, r, at[a], std::string(1, "xyz"[a]), v[a], error)) return false;
    in.Point = ZelMathVector(v[0], v[1], v[2]);
    in.Surface = r.Fields[static_cast<std::size_t>(at[3])];
    if (in.Surface.empty()) {
      error = t.Name + ":" + std::to_string(r.Line) + ": column " + std::to_string(at[3] + 1) +
              " (surface): empty name";
      return false;
    }
    rows.push_back(in);
  }
  return true;
}

bool ZelMarshReadOrientations(const std::string& path, std::vector<ZelImplicitOrientation>& rows,
                              std::string& error) {
  // As with the interfaces, `rows` is complete only when the result is true.
  rows.clear();
  Table t;
  if (!ReadTable(path, t, error)) return false;
  // A header with dip and azimuth gives the angle form; otherwise the normal.
  const bool angles =
      t.HasHeader && std::find(t.Header.begin(), t.Header.end(), "dip") != t.Header.end();
  std::vector<int> at;
  const bool located =
      angles ? Locate(t, {{"x"}, {"y"}, {"z"}, {"dip"}, {"azimuth", "dip_direction"}, {"polarity"}},
                      5, at, error)
             : Locate(t, {{"x"}, {"y"}, {"z"}, {"nx", "gx"}, {"ny", "gy"}, {"nz", "gz"}}, 6, at,
                      error);
  if (!located) return false;
  // Indexed by `angles`: false picks the normal's names, true those of the angle form. The order
  // has to match the lists given to Locate.
  static const char* const kNames[2][6] = {{"x", "y", "z", "nx", "ny", "nz"},
                                           {"x", "y", "z", "dip", "azimuth", "polarity"}};
  for (const Record& r : t.Rows) {
    // The 1 at the end is the polarity of a table without that column. In the normal form all six
    // columns are required, so each default is overwritten.
    double v[6] = {0, 0, 0, 0, 0, 1};
    for (int c = 0; c < 6; ++c)
      if (at[c] >= 0 && !Number(t, r, at[c], kNames[angles][c], v[c], error)) return false;
    const std::string where = t.Name + ":" + std::to_string(r.Line) + ": ";
    ZelImplicitOrientation o;
    o.Point = ZelMathVector(v[0], v[1], v[2]);
    if (angles) {
      if (v[3] < 0.0 || v[3] > 180.0) {
        error = where + "column " + std::to_string(at[3] + 1) + " (dip): outside 0 to 180 degrees";
        return false;
      }
      // Exact comparison is fine, since 1 and -1 are exact doubles. A missing polarity column has
      // the default 1 and never gets in here, so at[5] is a real column in the message.
      if (v[5] != 1.0 && v[5] != -1.0) {
        error = where + "column " + std::to_string(at[5] + 1) + " (polarity): 1 or -1";
        return false;
      }
      o.Normal = ZelImplicitOrientation::NormalFromDip(v[3], v[4], v[5] < 0 ? -1 : 1);
    } else {
      o.Normal = ZelMathVector(v[3], v[4], v[5]);
      // Only a normal without direction is refused; other lengths are passed on as given, not
      // scaled to 1.
      if (o.Normal.GetNorm() == 0.0) {
        error = where + "the normal is zero";
        return false;
      }
    }
    rows.push_back(o);
  }
  return true;
}

void ZelMarshImplicitDefaultBox(const ZelMathImplicitModel& model, double box[6]) {
  model.GetDataBox(box);
  ZelMarshWidenDefaultBox(box);
}

// Each side moves out by a tenth of the longest one. Sides of 4, 4 and 2 get a margin of 0.4 and
// become 4.8, 4.8 and 2.8. One common margin gives a flat side a thickness too, which RunSurfaces
// requires; a box that is a single point gets a margin of 1.
void ZelMarshWidenDefaultBox(double box[6]) {
  double largest = 0.0;
  for (int a = 0; a < 3; ++a) largest = std::max(largest, box[2 * a + 1] - box[2 * a]);
  const double margin = largest > 0.0 ? 0.1 * largest : 1.0;
  for (int a = 0; a < 3; ++a) {
    box[2 * a] -= margin;
    box[2 * a + 1] += margin;
  }
}

// ---- Section ----------------------------------------------------------------------------------

bool ZelMarshDrawImplicitSection(const ZelMathImplicitModel& model, const ZelMarshPlane& plane,
                                 const double box[6], int width, int threads,
                                 std::vector<unsigned char>& png, std::string& error) {
  // The two axes of the picture, u to the right and v upwards: y and z for a plane x=V, x and z
  // for y=V, x and y for z=V. Together with plane.Axis they cover all three coordinates.
  const int u = plane.Axis == 0 ? 1 : 0, v = plane.Axis == 2 ? 1 : 2;
  const double su = box[2 * u + 1] - box[2 * u], sv = box[2 * v + 1] - box[2 * v];
  if (width < 2 || !(su > 0.0) || !(sv > 0.0)) {
    error = "section: the box has no extent in the plane";
    return false;
  }
  // Keeps the scale the same in both directions: a section of 4 by 3 at width 480 is 360 high. A
  // very flat one still gets two rows.
  const int height = std::max(2, static_cast<int>(std::lround(width * sv / su)));
  if (static_cast<long long>(width) * height > kMaxPixels) {
    error = "section: picture too large";
    return false;
  }
  std::vector<ZelMathVector> points;
  points.reserve(static_cast<std::size_t>(width) * height);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      // Samples lie at pixel centres: four columns over 0 to 4 stand at 0.5, 1.5, 2.5 and 3.5.
      // Points are stored row by row from the top, and the index row * width + col below relies on
      // that.
      ZelMathVector p;
      p[plane.Axis] = plane.Value;
      p[u] = box[2 * u] + su * (col + 0.5) / width;
      p[v] = box[2 * v + 1] - sv * (row + 0.5) / height;  // the top row is the high end
      points.push_back(p);
    }
  std::vector<double> values(points.size());
  if (model.EvaluateMany(points.data(), values.data(), static_cast<int>(points.size()), threads) !=
      0) {
    error = "section: the field could not be evaluated";
    return false;
  }
  // Colours are stretched over the values found in this section, so the same colour can mean
  // different values in two pictures. A constant field would divide by zero and takes the middle
  // colour instead.
  const auto range = std::minmax_element(values.begin(), values.end());
  const double lo = *range.first, hi = *range.second;
  std::vector<unsigned char> rgb(points.size() * 3);
  for (std::size_t i = 0; i < values.size(); ++i)
    ZelMarshSliceWriter::ColourOf(hi > lo ? (values[i] - lo) / (hi - lo) : 0.5, &rgb[3 * i]);
  // A surface's trace: pixels whose right or lower neighbour lies on the other side of a level.
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      const std::size_t i = static_cast<std::size_t>(row) * width + col;
      for (int s = 0; s < model.GetNbSurfaces(); ++s) {
        const double level = model.GetLevel(s);
        // A value equal to the level counts as above it. With level 1, the neighbours 0.8 and 1.2
        // differ and the left one turns black. Looking only right and down marks one pixel of each
        // such pair, which keeps the trace thin.
        const bool here = values[i] >= level;
        const bool right = col + 1 < width && (values[i + 1] >= level) != here;
        const bool below = row + 1 < height && (values[i + width] >= level) != here;
        if (right || below) std::fill(&rgb[3 * i], &rgb[3 * i] + 3, 0);
      }
    }
  if (!ZelMarshSliceWriter::EncodePng(width, height, rgb, png)) {
    error = "section: the picture could not be encoded";
    return false;
  }
  return true;
}

// ---- Demo -------------------------------------------------------------------------------------

int ZelMarshRunImplicitDemo(const std::string& directory) {
  // Fits the example and then reads the model back from its file, so both subcommands are run from
  // end to end. The second step needs the file of the first, hence the early return.
  const std::string model =
      (std::filesystem::path(directory) / "marsh-implicit-fold.model").string();
  const std::string surfaces = (std::filesystem::path(directory) / "marsh-implicit-fold").string();
  ImplicitOptions fit;
  fit.Progress = ZelMarshProgressMode::Never;
  fit.Example = "fold";
  fit.Output = model;
  ZelMarshMessages::Say("implicit demo: the fold z = 0.6 sin(pi x / 2) + c, three surfaces\n");
  int status = RunImplicit(fit);
  if (status != ZelMarshExit_Ok) return status;
  SurfacesOptions out;
  out.Model = model;
  out.Output = surfaces;
  out.Resolution = 64;
  out.Section = "y=2";
  out.SectionWidth = 480;
  ZelImplicitExample e;
  ZelImplicitExample::Get("fold", e);
  out.Box = "";
  // Seventeen significant digits bring a double back unchanged, so the box that RunSurfaces parses
  // from this text is exactly the example's.
  for (int i = 0; i < 6; ++i) out.Box += (i ? "," : "") + ZelMarshFormat("%.17g", e.Box[i]);
  status = RunSurfaces(out);
  if (status == ZelMarshExit_Ok)
    ZelMarshMessages::Say("model in %s, surfaces and section.png in %s/\n", model.c_str(),
                          surfaces.c_str());
  return status;
}

// ---- Registration -----------------------------------------------------------------------------

void ZelMarshRegisterImplicitCommands(CLI::App& app, int& status) {
  // The options must outlive this function: CLI11 keeps references to the fields and fills them
  // when it parses. The callback's copy of the shared pointer keeps them alive. `status` is held
  // by reference, so the caller must keep it until parsing is over.
  auto fit = std::make_shared<ImplicitOptions>();
  CLI::App* implicit = app.add_subcommand(
      "implicit",
      "fit an implicit model (a scalar field whose level sets are the surfaces) to "
      "interface points and orientations");
  implicit->footer(
      "INTERFACES.csv: x,y,z,surface per line. ORIENTATIONS.csv: x,y,z,nx,ny,nz (the normal, "
      "towards the younger side) or, with a header naming them, x,y,z,dip,azimuth[,polarity] "
      "in degrees (azimuth of the dip direction clockwise from north = +y; polarity -1 for "
      "overturned beds).\nExample:\n  marsh implicit interfaces.csv orientations.csv "
      "--stratigraphy base,middle,top -o layers.model\n  marsh surfaces layers.model --res 128 "
      "-o surfaces/ --section y=2");
  // Neither table is marked as required, because --example can replace both; RunImplicit checks
  // which combination was given.
  implicit->add_option("INTERFACES", fit->Interfaces, "table of interface points");
  implicit->add_option("ORIENTATIONS", fit->Orientations, "table of orientations");
  implicit->add_option("--example", fit->Example, "an embedded example instead of the tables")
      ->check(CLI::IsMember(ZelImplicitExample::Names()));
  implicit->add_option("-o,--output", fit->Output, "the implicit model file written")->required();
  implicit->add_option("--stratigraphy", fit->Stratigraphy,
                       "every surface once, oldest (bottom) first, separated by commas");
  implicit->add_option("--step", fit->Step,
                       "value of the field between consecutive surfaces of the stratigraphy "
                       "(default: left to the fit)");
  implicit
      ->add_option("--gradient", fit->Gradient, "norm of the field's gradient at the orientations")
      ->capture_default_str();
  implicit->add_option("--order", fit->Order, "order of the polyharmonic kernel (3: r^3)")
      ->check(CLI::Range(3, 8))
      ->capture_default_str();
  implicit->add_option("--confusion", fit->Confusion, "the solver's confusion tolerance")
      ->capture_default_str();
  ZelMarshAddMessageOptions(implicit);
  ZelMarshAddProgressOption(implicit, fit->Progress);
  // Runs once the subcommand has been parsed, when the fields hold the user's values.
  implicit->callback([fit, &status] { status = RunImplicit(*fit); });

  auto out = std::make_shared<SurfacesOptions>();
  CLI::App* surfaces = app.add_subcommand(
      "surfaces", "write the surfaces of an implicit model (OBJ, PLY, VTP, TSurf) and a section");
  surfaces->footer(
      "One file per surface and format, DIR/<surface>.<ext>; --section PLANE adds "
      "DIR/section.png (the field in colour, the surfaces' traces in black).\nExample:\n  marsh "
      "surfaces layers.model --box 0,4,0,4,-1,3 --res 128 -o surfaces/ --format obj,ts "
      "--section y=2");
  surfaces->add_option("MODEL", out->Model, "an implicit model file")->required();
  surfaces->add_option("-o,--output", out->Output, "directory of the surfaces")->required();
  surfaces->add_option("--box", out->Box,
                       "XLO,XHI,YLO,YHI,ZLO,ZHI (default: the data's box widened by a tenth)");
  surfaces->add_option("--res", out->Resolution, "grid points along the box's longest side")
      ->check(CLI::Range(2, 4096))
      ->capture_default_str();
  surfaces->add_option("--format", out->Formats, "formats written, separated by commas")
      ->capture_default_str();
  surfaces->add_option("--section", out->Section,
                       "also draw the section on PLANE (x=V, y=V or z=V)");
  // The lower limit of 2 agrees with the smallest width the section drawing accepts. A width
  // within this range can still be refused there if the height makes the picture too large.
  surfaces->add_option("--section-res", out->SectionWidth, "width of the section picture")
      ->check(CLI::Range(2, 16384))
      ->capture_default_str();
  ZelMarshAddThreadsOption(surfaces, out->Threads);
  ZelMarshAddMessageOptions(surfaces);
  surfaces->callback([out, &status] { status = RunSurfaces(*out); });
}
