// Runs the built `marsh` tool from a test and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

struct ZelMarshRun {
  int Status = -1;       // the exit status; -1 when the tool did not exit normally
  int Signal = 0;        // the signal that ended it, if any
  std::string Out, Err;  // standard output and standard error
  std::string Command;   // for messages
};

inline std::string ZelReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The numbers of a CSV table written by the tool, row by row, its header line skipped (and
// kept in `header` when one is given).
inline std::vector<std::vector<double>> ZelReadCsvTable(const std::string& path,
                                                        std::string* header = nullptr) {
  std::ifstream in(path);
  std::vector<std::vector<double>> rows;
  std::string line;
  std::getline(in, line);
  if (header) *header = line;
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) row.push_back(std::strtod(field.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

// Runs the tool with `args`, standard output and error captured through files in `dir`.
inline ZelMarshRun ZelRunMarsh(const std::vector<std::string>& args, const std::string& dir) {
  ZelMarshRun run;
  std::vector<std::string> all = {ZEL_MARSH_EXECUTABLE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) {
    argv.push_back(a.data());
    run.Command += a + " ";
  }
  argv.push_back(nullptr);
  const std::string out = dir + "/.stdout", err = dir + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
  }
  run.Out = ZelReadFile(out);
  run.Err = ZelReadFile(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return run;
}

// A test that runs the tool in a directory of its own: `<temp>/<prefix><pid>-<test name>`, made
// empty before the test and removed after it, so that tests running at once never share files.
class ZelMarshDirTest : public ::testing::Test {
 protected:
  explicit ZelMarshDirTest(std::string prefix) : _Prefix(std::move(prefix)) {}
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterised test's name holds '/': the directory stays one level deep.
    std::string name = info->name();
    for (char& c : name)
      if (c == '/') c = '-';
    _Dir = std::filesystem::temp_directory_path() /
           (_Prefix + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(_Dir);
    std::filesystem::create_directories(_Dir);
  }
  void TearDown() override { std::filesystem::remove_all(_Dir); }

  std::string Path(const std::string& name) const { return (_Dir / name).string(); }
  ZelMarshRun Run(const std::vector<std::string>& args) const {
    return ZelRunMarsh(args, _Dir.string());
  }

  std::filesystem::path _Dir;

 private:
  std::string _Prefix;
};

#ifdef ZEL_MARSH_DATA_DIR
// A directory test that starts with a model fitted to the data set good.csv, at _Model.
class ZelMarshFittedDirTest : public ZelMarshDirTest {
 protected:
  using ZelMarshDirTest::ZelMarshDirTest;
  void SetUp() override {
    ZelMarshDirTest::SetUp();
    _Model = Path("cube.model");
    const ZelMarshRun fit =
        Run({"fit", std::string(ZEL_MARSH_DATA_DIR) + "/good.csv", "-o", _Model, "--quiet"});
    ASSERT_EQ(0, fit.Status) << fit.Err;
  }

  std::string _Model;
};
#endif
