// Output files of the tool: regular files appear whole or not at all and keep their mode and
// owner; links are written through, devices and pipes in place, write errors are errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ZelMarshOutputFile.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ZelOutputFileTest : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, which keeps the files of different
  // tests, and of test processes running side by side, apart.
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    _Dir = fs::temp_directory_path() /
           ("zel-output-" + std::to_string(::getpid()) + "-" + info->name());
    // An earlier process with the same id may have died before its cleanup; leftovers would upset
    // the exact listings that the tests compare.
    fs::remove_all(_Dir);
    fs::create_directories(_Dir);
  }
  void TearDown() override { fs::remove_all(_Dir); }

  std::string Path(const std::string& name) const { return (_Dir / name).string(); }
  // Every entry of the directory, hidden ones included.
  std::vector<std::string> Entries() const {
    // The iterator promises no order, hence the sort before comparing with literal lists. It does
    // not descend, so a subdirectory counts as one name.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(_Dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A file that cannot be opened yields an empty string, not a failure. On a pipe the open waits
  // for a writer, and the read ends once the writing side is closed.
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
  // Asserted rather than expected, because the next line indexes the first entry. Finding the
  // temporary file in the target's own directory matters as well: a rename works only within one
  // file system.
  ASSERT_EQ(1u, Entries().size());
  EXPECT_EQ('.', Entries()[0][0]);
  ASSERT_TRUE(file.Write("1,2\n", error));
  ASSERT_TRUE(file.Commit(error)) << error;
  EXPECT_EQ("a,b\n1,2\n", Content(target));
  EXPECT_EQ(std::vector<std::string>{"out.csv"}, Entries());
}

TEST_F(ZelOutputFileTest, CommittedFileHasTheUsualPermissions) {
  // The expected mode depends on the umask, so it is pinned here: 0666 & ~022 = 0644, whatever
  // mask the tests were started with.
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
  // The object is still alive when the directory is listed next, so Abandon() itself has to remove
  // the temporary file, not the destructor. A Commit() after it must fail with a message instead
  // of reporting success.
  abandoned.Abandon();
  EXPECT_EQ(std::vector<std::string>{"model"}, Entries());
  EXPECT_FALSE(abandoned.Commit(error));
  EXPECT_EQ(target + ": not open for writing", error);
}

TEST_F(ZelOutputFileTest, TargetsThatCannotBeWritten) {
  // Messages are compared in full: each begins with the path exactly as the caller spelled it,
  // trailing slash included.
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
  // A refused target leaves no temporary file behind, and the absent parent directory is not
  // created on the way.
  EXPECT_TRUE(Entries().empty());
}

TEST_F(ZelOutputFileTest, WritesIntoTheCurrentDirectoryForABareName) {
  // The current directory belongs to the whole process. It is put back before the result is
  // asserted, because a failed ASSERT leaves the test at once and TearDown() would then delete the
  // directory the process stands in.
  const fs::path previous = fs::current_path();
  fs::current_path(_Dir);
  std::string error;
  const bool ok = ZelMarshOutputFile::WriteWhole("bare.txt", std::string("here"), error);
  fs::current_path(previous);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ("here", Content(Path("bare.txt")));
}

TEST_F(ZelOutputFileTest, ExistingFileKeepsItsModeOwnerAndGroup) {
  const std::string target = Path("private.model");
  std::string error;
  ASSERT_TRUE(ZelMarshOutputFile::WriteWhole(target, std::string("old"), error)) << error;
  // 0600 differs from the 0644 that a new file gets under a umask of 022, so a replacement that
  // did not take over the old mode would show up.
  ASSERT_EQ(0, ::chmod(target.c_str(), 0600));
  // Another owner and group can only be set up by root; the mode is checked for everyone.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, ::chown(target.c_str(), 1234, 5678));
  }
  ASSERT_TRUE(ZelMarshOutputFile::WriteWhole(target, std::string("new"), error)) << error;
  struct stat info;
  ASSERT_EQ(0, ::stat(target.c_str(), &info));
  // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so none of these may
  // appear on the replacement either.
  EXPECT_EQ(0600u, info.st_mode & 07777u);
  if (root) {
    EXPECT_EQ(1234u, info.st_uid);
    EXPECT_EQ(5678u, info.st_gid);
  }
  EXPECT_EQ("new", Content(target));
  EXPECT_EQ(std::vector<std::string>{"private.model"}, Entries());
}

TEST_F(ZelOutputFileTest, SymbolicLinksAreWrittenThroughToTheirTarget) {
  fs::create_directories(_Dir / "data");
  // In the last row "link" leads to data/up, whose own text is "real". Resolved against the
  // directory of data/up this is data/real; resolved against the directory of "link" it would
  // wrongly be a new file beside it.
  const struct {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Links;  // link name -> what it points to
    std::string Written;                                      // the file that gets the data
  } cases[] = {
      {"relative", {{"link", "data/real"}}, "data/real"},
      {"absolute", {{"link", Path("data/real")}}, "data/real"},
      {"chain of two", {{"link", "hop"}, {"hop", "data/real"}}, "data/real"},
      {"dangling", {{"link", "data/new"}}, "data/new"},
      {"relative to the link's directory", {{"link", "data/up"}, {"data/up", "real"}},
       "data/real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The unnamed stream is closed at the end of this statement, so "old" is on file before the
    // output is opened. It also overwrites the "through" of the preceding case, which could
    // otherwise pass for a fresh result.
    std::ofstream(Path("data/real")) << "old";
    fs::remove(Path("data/new"));
    for (const auto& l : c.Links) {
      // Removing acts on the link itself, not on what it points to, and a name that does not exist
      // is no error. Creating a link over an existing name would fail.
      fs::remove(Path(l.first));
      fs::create_symlink(l.second, Path(l.first));
    }
    ZelMarshOutputFile file(Path("link"));
    std::string error;
    ASSERT_TRUE(file.Open(error)) << error;
    ASSERT_TRUE(file.Write("through", error));
    ASSERT_TRUE(file.Commit(error)) << error;
    // Both sides are normalised, since the same file may be spelled differently, for instance when
    // the temporary directory is itself reached through a link.
    EXPECT_EQ(fs::weakly_canonical(Path(c.Written)), fs::weakly_canonical(file.GetTargetPath()));
    EXPECT_EQ("through", Content(Path(c.Written)));
    // A rename onto the link's own name would have put a regular file in its place; is_symlink
    // looks at the name without following it.
    for (const auto& l : c.Links) EXPECT_TRUE(fs::is_symlink(Path(l.first))) << l.first;
    for (const auto& l : c.Links) fs::remove(Path(l.first));
  }
}

TEST_F(ZelOutputFileTest, ALoopOfLinksIsRefused) {
  // A link may be created before its target exists, which is what makes the cycle a -> b -> a
  // possible.
  fs::create_symlink("b", Path("a"));
  fs::create_symlink("a", Path("b"));
  std::string error;
  EXPECT_FALSE(ZelMarshOutputFile::WriteWhole(Path("a"), std::string("x"), error));
  EXPECT_NE(std::string::npos, error.find("Too many levels of symbolic links")) << error;
  EXPECT_TRUE(fs::is_symlink(Path("a")));
}

TEST_F(ZelOutputFileTest, APipeIsWrittenInPlace) {
  const std::string pipe = Path("pipe");
  ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
  std::string received;
  // Opening a pipe blocks until the other end is open too, so reading and writing need two
  // threads. The classification below must not open the pipe for writing: closing it again could
  // end the reader's input early.
  std::thread reader([&] { received = Content(pipe); });
  std::string error;
  ZelMarshOutputFile::Kind kind;
  ASSERT_TRUE(ZelMarshOutputFile::ClassifyTarget(pipe, kind, error)) << error;
  EXPECT_EQ(ZelMarshOutputFile::Kind::Special, kind);
  // The result is kept and asserted only after the join: "received" is complete only then, and
  // destroying a thread that is still joinable terminates the process.
  const bool ok = ZelMarshOutputFile::WriteWhole(pipe, std::string("down the pipe"), error);
  reader.join();
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ("down the pipe", received);
  struct stat info;
  ASSERT_EQ(0, ::lstat(pipe.c_str(), &info));
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(std::vector<std::string>{"pipe"}, Entries());  // no temporary file left beside it
}

TEST_F(ZelOutputFileTest, AFullDeviceIsAnErrorAndStaysADevice) {
  struct stat before;
  // Every write to this Linux device fails with "No space left on device", which gives a disk-full
  // error without filling a disk. Systems without it skip the test.
  if (::stat("/dev/full", &before) != 0 || !S_ISCHR(before.st_mode))
    GTEST_SKIP() << "no /dev/full here";
  // Classified first, so that a fault of the classification cannot replace the device.
  ZelMarshOutputFile::Kind kind;
  std::string error;
  ASSERT_TRUE(ZelMarshOutputFile::ClassifyTarget("/dev/full", kind, error)) << error;
  ASSERT_EQ(ZelMarshOutputFile::Kind::Special, kind);
  EXPECT_FALSE(ZelMarshOutputFile::WriteWhole("/dev/full", std::string(100000, 'x'), error));
  EXPECT_NE(std::string::npos, error.find("No space left on device")) << error;
  struct stat after;
  ASSERT_EQ(0, ::stat("/dev/full", &after));
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  // The device number is compared as well, so another character device under the same name would
  // not pass.
  EXPECT_EQ(before.st_rdev, after.st_rdev);
}

TEST_F(ZelOutputFileTest, AHardLinkedFileIsRewrittenInPlace) {
  const std::string a = Path("a"), b = Path("b");
  std::ofstream(a) << "old";
  fs::create_hard_link(a, b);
  ZelMarshOutputFile::Kind kind;
  std::string error;
  ASSERT_TRUE(ZelMarshOutputFile::ClassifyTarget(a, kind, error));
  // Renaming a new file onto one name would leave the other name with the old content, so a file
  // with several names is classified for rewriting in place.
  EXPECT_EQ(ZelMarshOutputFile::Kind::CopyIn, kind);
  ASSERT_TRUE(ZelMarshOutputFile::WriteWhole(a, std::string("both names"), error)) << error;
  EXPECT_EQ("both names", Content(b));
  EXPECT_EQ(2u, fs::hard_link_count(a));
  // A shorter content leaves nothing of the old one.
  ASSERT_TRUE(ZelMarshOutputFile::WriteWhole(b, std::string("ab"), error)) << error;
  // Without cutting the file, writing 2 bytes over the 10 of "both names" would leave "abth
  // names".
  EXPECT_EQ("ab", Content(a));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Entries());
}

TEST_F(ZelOutputFileTest, DashIsStandardOutput) {
  const std::string captured = Path("stdout");
  // Flushed before the descriptor is redirected, so that test output still in the stdio buffer
  // goes to the real standard output and not into the captured file.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  std::string error;
  const bool ok = ZelMarshOutputFile::WriteWhole("-", std::string("to stdout\n"), error);
  // Text still buffered must reach the captured file before descriptor 1 is switched back.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ("to stdout\n", Content(captured));
  EXPECT_FALSE(fs::exists("-"));
}

TEST_F(ZelOutputFileTest, CheckTargetBeforeTheWork) {
  std::ofstream(Path("in.csv")) << "x,y,z\n";
  fs::create_symlink("in.csv", Path("alias.csv"));
  fs::create_hard_link(Path("in.csv"), Path("hard.csv"));
  // "sub" serves twice: as a target that is a directory, and as the step that lets
  // "./sub/../in.csv" resolve to the input.
  fs::create_directories(_Dir / "sub");
  // "-" stands among the inputs on purpose: as an output it is accepted all the same, because
  // reading standard input and writing standard output do not collide.
  const std::vector<std::string> inputs = {"-", Path("in.csv")};
  const struct {
    std::string Output;
    const char* Error;  // part of the message, "" when accepted
  } cases[] = {
      {Path("out.model"), ""},
      {"-", ""},
      {Path("in.csv"), "is also the input"},
      {Path("alias.csv"), "is also the input"},
      {Path("hard.csv"), "is also the input"},
      {Path("./sub/../in.csv"), "is also the input"},
      {Path("sub"), "is a directory"},
      {Path("missing/out.model"), "cannot create: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    const bool ok = ZelMarshOutputFile::CheckTarget(c.Output, inputs, error);
    EXPECT_EQ(*c.Error == '\0', ok) << c.Output << ": " << error;
    if (!ok) {
      EXPECT_NE(std::string::npos, error.find(c.Error)) << error;
    }
  }
  EXPECT_FALSE(fs::exists(Path("out.model")));  // checking writes nothing
}

// Room reserved on the disk beyond what is written (more, less, or in the middle of writes) is
// cut back at the commit: the file holds exactly the bytes written.
TEST_F(ZelOutputFileTest, ReservedRoomIsCutBackToTheBytesWritten) {
  // Together 75000 bytes, so the reserves below are far too small, equal to the first write, equal
  // to the whole, and far beyond it (1 << 22 = 4194304).
  const std::string first(5000, 'a'), second(70000, 'b');
  const std::size_t reserves[] = {1, 5000, 75000, 1u << 22};
  for (std::size_t reserve : reserves) {
    ZelMarshOutputFile out(Path("table.csv"));
    std::string error;
    ASSERT_TRUE(out.Open(error)) << error;
    ASSERT_TRUE(out.Write(first, error)) << error;
    out.Reserve(reserve);
    // The piece holds a pointer into "second", which therefore has to outlive the write.
    const ZelMarshOutputFile::Piece piece{second.data(), second.size()};
    ASSERT_TRUE(out.Write(&piece, 1, error)) << error;
    ASSERT_TRUE(out.Commit(error)) << error;
    EXPECT_EQ(first + second, Content(Path("table.csv"))) << reserve;
  }
}

// A large old target (whose cached pages are dropped while the new file is written) is whole
// after a run that does not commit, and replaced by one that does; a reservation changes
// neither.
TEST_F(ZelOutputFileTest, ALargeOldTargetStaysWholeUntilTheCommit) {
  std::string old(std::size_t(6) << 20, '\0');
  // The letters repeat every 23 bytes, which does not divide a page: 4096 % 23 = 2, so each
  // 4096-byte page starts two letters after the one before, and a misplaced page changes the
  // content.
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + i % 23);
  std::ofstream(Path("big.csv"), std::ios::binary) << old;
  ::sync();  // clean pages, which the kernel drops when asked
  {
    ZelMarshOutputFile out(Path("big.csv"));
    std::string error;
    ASSERT_TRUE(out.Open(error)) << error;
    out.Reserve(std::size_t(8) << 20);
    ASSERT_TRUE(out.Write(std::string(1000, 'x'), error)) << error;
  }  // abandoned
  EXPECT_EQ(old, Content(Path("big.csv")));
  EXPECT_EQ(std::vector<std::string>{"big.csv"}, Entries());
  ZelMarshOutputFile out(Path("big.csv"));
  std::string error;
  ASSERT_TRUE(out.Open(error)) << error;
  // 8 MiB are reserved for 4 bytes of content, so an untrimmed reservation would show in the
  // comparison after the commit.
  out.Reserve(std::size_t(8) << 20);
  ASSERT_TRUE(out.Write("new\n", error)) << error;
  ASSERT_TRUE(out.Commit(error)) << error;
  EXPECT_EQ("new\n", Content(Path("big.csv")));
  EXPECT_EQ(std::vector<std::string>{"big.csv"}, Entries());
}

}  // namespace
