// The README's tour of the tool, run as written: every `marsh` line of its sh blocks succeeds in
// a fresh directory (with the repository's tests/ reachable as ./tests), and a line marked
// "# fails with: TEXT" fails with TEXT on standard error. The README's table of codes says what
// `marsh help codes` says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ZelMarshMessages.h"
#include "ZelMarshToolRunner.h"

namespace {

namespace fs = std::filesystem;

const fs::path kTests = fs::path(ZEL_MARSH_DATA_DIR).parent_path().parent_path();
const fs::path kReadme = kTests.parent_path() / "README.md";

// The text of the README section that starts with `heading`, up to the next heading of its level
// or above.
std::string Section(const std::string& readme, const std::string& heading) {
  const std::size_t start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) return std::string();
  std::size_t end = start + heading.size() + 2;
  while (true) {
    end = readme.find('\n', end);
    if (end == std::string::npos || readme.compare(end + 1, 3, "## ") == 0 ||
        readme.compare(end + 1, 4, "### ") == 0 || readme.compare(end + 1, 2, "# ") == 0)
      break;
    ++end;
  }
  return readme.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

struct ZelTourLine {
  std::vector<std::string> Args;  // after "marsh"
  std::string Fails;              // the expected message of a failing line, or empty
  std::string Text;
};

// The `marsh` lines of the section's sh blocks.
std::vector<ZelTourLine> TourLines(const std::string& section) {
  std::vector<ZelTourLine> lines;
  std::istringstream in(section);
  std::string line;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock && line == "```sh";
      continue;
    }
    if (!inBlock || line.rfind("marsh ", 0) != 0) continue;
    ZelTourLine t;
    t.Text = line;
    std::string command = line;
    const std::size_t comment = line.find(" # ");
    if (comment != std::string::npos) {
      command = line.substr(0, comment);
      const std::string marker = "# fails with: ";
      const std::size_t fails = line.find(marker, comment);
      if (fails != std::string::npos) t.Fails = line.substr(fails + marker.size());
    }
    std::istringstream words(command.substr(6));
    std::string word;
    while (words >> word) t.Args.push_back(word);
    lines.push_back(t);
  }
  return lines;
}

TEST(ZelMarshReadme, TourRunsAsWritten) {
  const std::string readme = ZelReadFile(kReadme.string());
  const std::string section = Section(readme, "### The `marsh` tool");
  ASSERT_FALSE(section.empty()) << kReadme;
  const std::vector<ZelTourLine> lines = TourLines(section);
  ASSERT_GE(lines.size(), 10u);
  const fs::path dir = fs::temp_directory_path() / ("zel-marsh-readme-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::create_directory_symlink(kTests, dir / "tests");
  // The lines run from the directory, as a reader runs them from the top of a clone.
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  int failing = 0;
  for (const ZelTourLine& t : lines) {
    const ZelMarshRun run = ZelRunMarsh(t.Args, dir.string());
    EXPECT_EQ(0, run.Signal) << t.Text;
    if (t.Fails.empty()) {
      EXPECT_EQ(0, run.Status) << t.Text << "\n" << run.Err;
    } else {
      ++failing;
      EXPECT_NE(0, run.Status) << t.Text;
      EXPECT_NE(std::string::npos, run.Err.find(t.Fails)) << t.Text << "\n" << run.Err;
      EXPECT_EQ(1, std::count(run.Err.begin(), run.Err.end(), '\n')) << t.Text << "\n" << run.Err;
    }
  }
  EXPECT_GE(failing, 3);
  fs::current_path(here);
  fs::remove_all(dir);
}

TEST(ZelMarshReadme, TableOfCodesIsTheTools) {
  const std::string readme = ZelReadFile(kReadme.string());
  int count = 0;
  const ZelMarshCodeText* codes = ZelMarshCodeTable(count);
  ASSERT_GT(count, 5);
  for (int i = 0; i < count; ++i) {
    const std::string row = "| " + std::to_string(codes[i].Code) + " | " + codes[i].Meaning +
                            " | " + codes[i].Try + " |";
    EXPECT_NE(std::string::npos, readme.find(row)) << row;
  }
}

}  // namespace
