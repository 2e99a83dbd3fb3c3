// Output files of the tool appear whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ZelMarshOutputFile.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ZelOutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    _Dir = fs::temp_directory_path() /
           ("zel-output-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(_Dir);
    fs::create_directories(_Dir);
  }
  void TearDown() override { fs::remove_all(_Dir); }

  std::string Path(const std::string& name) const { return (_Dir / name).string(); }
  // Every entry of the directory, hidden ones included.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(_Dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path _Dir;
};

TEST_F(ZelOutputFileTest, CommitRenamesTheFinishedFileOntoTheTarget) {
  const std::string target = Path("out.csv");
  ZelMarshOutputFile file(target);
  std::string error;
  ASSERT_TRUE(file.Open(error)) << error;
  ASSERT_TRUE(file.Write("a,b\n", error));
  // Before the commit only the temporary file exists, under another name.
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(1u, Entries().size());
  EXPECT_EQ('.', Entries()[0][0]);
  ASSERT_TRUE(file.Write("1,2\n", error));
  ASSERT_TRUE(file.Commit(error)) << error;
  EXPECT_EQ("a,b\n1,2\n", Content(target));
  EXPECT_EQ(std::vector<std::string>{"out.csv"}, Entries());
}

TEST_F(ZelOutputFileTest, CommittedFileHasTheUsualPermissions) {
  const mode_t mask = ::umask(022);
  std::string error;
  ASSERT_TRUE(ZelMarshOutputFile::WriteWhole(Path("m"), std::string("x"), error)) << error;
  ::umask(mask);
  struct stat info;
  ASSERT_EQ(0, ::stat(Path("m").c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 0777u);
}

TEST_F(ZelOutputFileTest, UncommittedFileLeavesNothingAndKeepsTheOldTarget) {
  const std::string target = Path("model");
  std::string error;
  ASSERT_TRUE(ZelMarshOutputFile::WriteWhole(target, std::string("old"), error));
  {
    ZelMarshOutputFile file(target);
    ASSERT_TRUE(file.Open(error));
    ASSERT_TRUE(file.Write("new, but never finished", error));
  }  // destroyed without a commit, as on a failure or an interruption
  EXPECT_EQ("old", Content(target));
  EXPECT_EQ(std::vector<std::string>{"model"}, Entries());

  ZelMarshOutputFile abandoned(target);
  ASSERT_TRUE(abandoned.Open(error));
  abandoned.Abandon();
  EXPECT_EQ(std::vector<std::string>{"model"}, Entries());
  EXPECT_FALSE(abandoned.Commit(error));
  EXPECT_EQ(target + ": not open for writing", error);
}

TEST_F(ZelOutputFileTest, TargetsThatCannotBeWritten) {
  const struct {
    std::string Path;
    std::string Error;
  } cases[] = {
      {Path("missing/out.csv"),
       Path("missing/out.csv") + ": cannot create: No such file or directory"},
      {_Dir.string(), _Dir.string() + ": cannot write: is a directory"},
      {_Dir.string() + "/", _Dir.string() + "/: cannot write: is a directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ZelMarshOutputFile::WriteWhole(c.Path, std::string("x"), error)) << c.Path;
    EXPECT_EQ(c.Error, error);
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_F(ZelOutputFileTest, WritesIntoTheCurrentDirectoryForABareName) {
  const fs::path previous = fs::current_path();
  fs::current_path(_Dir);
  std::string error;
  const bool ok = ZelMarshOutputFile::WriteWhole("bare.txt", std::string("here"), error);
  fs::current_path(previous);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ("here", Content(Path("bare.txt")));
}

}  // namespace
