#include "ZelMarshArguments.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Keeps empty parts, so "1,,2" gives three and an empty text gives one. The number parsers then
// refuse the empty part instead of skipping it.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool ToDouble(const std::string& text, double& value) {
  const std::string t = Trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  value = std::strtod(t.c_str(), &end);
  // The whole text must be consumed, so "1.5m" fails; "nan", "inf" and an overflow such as "1e999"
  // fail the finite test. `value` is written even then, so callers pass a local.
  return *end == '\0' && std::isfinite(value);
}

bool ToInt(const std::string& text, int lo, int hi, int& value) {
  const std::string t = Trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  const long parsed = std::strtol(t.c_str(), &end, 10);
  if (*end != '\0' || parsed < lo || parsed > hi) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

bool ZelMarshArguments::ParseDoubles(const std::string& text, int count, const std::string& option,
                                     std::vector<double>& values, std::string& error) {
  values.clear();
  const std::vector<std::string> parts = Split(text, ',');
  if (static_cast<int>(parts.size()) != count) {
    error = option + ": expected " + std::to_string(count) + " comma-separated numbers, got '" +
            text + "'";
    return false;
  }
  for (const std::string& part : parts) {
    double v = 0.0;
    if (!ToDouble(part, v)) {
      error = option + ": '" + Trimmed(part) + "' is not a finite number";
      // Drops the numbers already read, so a failure never leaves a partial list.
      values.clear();
      return false;
    }
    values.push_back(v);
  }
  return true;
}

bool ZelMarshArguments::ParseDerivative(const std::string& text, ZelMarshDerivative& der,
                                        std::string& error) {
  const std::vector<std::string> parts = Split(text, ',');
  int orders[3] = {0, 0, 0};
  bool ok = parts.size() == 3;
  // `ok` is tested before parts[a], so a list of the wrong length is never indexed.
  for (int a = 0; ok && a < 3; ++a) ok = ToInt(parts[a], 0, 3, orders[a]);
  if (!ok) {
    error = "--der: expected three derivative orders DX,DY,DZ in 0..3, got '" + text + "'";
    return false;
  }
  der.Dx = orders[0];
  der.Dy = orders[1];
  der.Dz = orders[2];
  return true;
}

bool ZelMarshArguments::ParsePlane(const std::string& text, ZelMarshPlane& plane,
                                   std::string& error) {
  const std::string t = Trimmed(text);
  const std::size_t eq = t.find('=');
  const std::string axis = eq == std::string::npos ? "" : Trimmed(t.substr(0, eq));
  double value = 0.0;
  // The order matters: axis[0] is read only once the axis is known to be one character, and eq + 1
  // is used only once '=' was found. "y = -3" gives axis 1 and value -3.
  if (eq == std::string::npos || axis.size() != 1 || axis[0] < 'x' || axis[0] > 'z' ||
      !ToDouble(t.substr(eq + 1), value)) {
    error = "--plane: expected x=V, y=V or z=V, got '" + text + "'";
    return false;
  }
  plane.Axis = axis[0] - 'x';
  plane.Value = value;
  return true;
}

bool ZelMarshArguments::ParseBox(const std::string& text, double bounds[6], std::string& error) {
  std::vector<double> v;
  if (!ParseDoubles(text, 6, "--box", v, error)) return false;
  for (int a = 0; a < 3; ++a) {
    // Equal bounds pass, so a box may be flat; ParseRange, in contrast, refuses them.
    if (v[2 * a] > v[2 * a + 1]) {
      error = std::string("--box: the low bound of ") + char('x' + a) +
              " is above its high bound (order XLO,XHI,YLO,YHI,ZLO,ZHI)";
      return false;
    }
  }
  for (int i = 0; i < 6; ++i) bounds[i] = v[i];
  return true;
}

bool ZelMarshArguments::ParseResolution(const std::string& text, int maxCount,
                                        ZelMarshResolution& res, std::string& error) {
  const std::vector<std::string> parts = Split(text, 'x');
  res = ZelMarshResolution();
  bool ok = static_cast<int>(parts.size()) <= maxCount;
  // The count test above keeps `i` below maxCount when Size is indexed. "64x32" fills the first
  // two sizes, and the third keeps its default.
  for (std::size_t i = 0; ok && i < parts.size(); ++i)
    ok = ToInt(parts[i], 1, kMaxSide, res.Size[i]);
  if (!ok) {
    const std::string forms = maxCount >= 3 ? "N, WxH or WxHxD" : "N or WxH";
    error = "--res: expected " + forms + " with sizes in 1.." + std::to_string(kMaxSide) +
            ", got '" + text + "'";
    // Undoes sizes stored before the part that failed.
    res = ZelMarshResolution();
    return false;
  }
  res.Count = static_cast<int>(parts.size());
  return true;
}

bool ZelMarshArguments::ParseRange(const std::string& text, double& lo, double& hi,
                                   std::string& error) {
  std::vector<double> v;
  if (!ParseDoubles(text, 2, "--range", v, error)) return false;
  if (!(v[0] < v[1])) {
    error = "--range: LO must be below HI, got '" + text + "'";
    return false;
  }
  lo = v[0];
  hi = v[1];
  return true;
}

bool ZelMarshArguments::ParseComponent(const std::string& text, int& component,
                                       std::string& error) {
  const char* const names[4] = {"x", "y", "z", "length"};
  // The match is exact: blanks around the name are not trimmed as they are for numbers.
  for (int i = 0; i < 4; ++i)
    if (text == names[i]) {
      component = i;
      return true;
    }
  error = "--component: expected x, y, z or length, got '" + text + "'";
  return false;
}

namespace {

// Optimal string alignment distance (Levenshtein with swaps of neighbours).
int EditDistance(const std::string& a, const std::string& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1, 0));
  // Row and column 0 hold the distance to an empty prefix, i deletions or j insertions.
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost 1 instead of two substitutions: "rse" is 1 away from "res".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

}  // namespace

std::string ZelMarshArguments::Closest(const std::string& word,
                                       const std::vector<std::string>& candidates) {
  std::string best;
  // Starting at 3 accepts only distances up to 2.
  int bestDistance = 3;
  bool tie = false;
  for (const std::string& c : candidates) {
    const int d = EditDistance(word, c);
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
      // A strictly closer candidate cancels an earlier tie, including one at the starting distance
      // of 3.
      tie = false;
    } else if (d == bestDistance) {
      tie = true;
    }
  }
  // The distance must also be below the word's length; otherwise a two-letter word would match a
  // candidate sharing none of its letters.
  if (!best.empty() && !tie && bestDistance < static_cast<int>(word.size())) return best;
  std::string prefixed;
  int count = 0;
  // Second chance for a shortened word: "resol" is 5 edits from "resolution" but is its prefix. An
  // empty word would match every candidate, so it is excluded.
  for (const std::string& c : candidates)
    if (!word.empty() && c.compare(0, word.size(), word) == 0) {
      prefixed = c;
      ++count;
    }
  // Several candidates with the prefix give an empty string, not an arbitrary pick.
  return count == 1 ? prefixed : std::string();
}
