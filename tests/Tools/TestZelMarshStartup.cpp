// The BLAS's thread count at the tool's start: one thread (no workers) for the commands that
// never factor, the BLAS's own choice for those that fit, the user's variable always kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ZelMarshStartup.h"
#include "ZelMarshToolRunner.h"

namespace {

TEST(ZelMarshStartup, CommandsThatNeverFactorAreTheOnlyOnesWithoutBlasThreads) {
  struct Case {
    std::vector<const char*> Args;
    bool NoBlas;
  };
  const Case cases[] = {
      {{"marsh", "eval", "m.model", "p.csv", "-o", "o.csv"}, true},
      {{"marsh", "--quiet", "eval", "m.model"}, true},  // the tool's flags before the command
      {{"marsh", "slice", "m.model"}, true},
      {{"marsh", "info", "m.model"}, true},
      {{"marsh", "stack", "a.model", "b.model"}, true},
      {{"marsh", "surfaces", "m.model"}, true},
      {{"marsh", "help", "fit"}, true},
      {{"marsh", "fit", "c.csv", "-o", "m.model"}, false},
      {{"marsh", "--verbose", "fit", "eval"}, false},  // the first word decides
      {{"marsh", "implicit", "a.csv", "b.csv"}, false},
      {{"marsh", "demo"}, false},
      {{"marsh", "evaluate"}, false},  // not a command: a prefix is not enough
      {{"marsh", "--version"}, false},
      {{"marsh"}, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = c.Args;
    argv.push_back(nullptr);
    EXPECT_EQ(c.NoBlas, ZelMarshStartup::NeedsNoBlasThreads(static_cast<int>(c.Args.size()),
                                                            argv.data()))
        << c.Args[c.Args.size() > 1 ? 1 : 0];
  }
}

TEST(ZelMarshStartup, HasVariableMatchesWholeNamesOnly) {
  const char* env[] = {"OPENBLAS_NUM_THREADSX=4", "XOPENBLAS_NUM_THREADS=4", "HOME=/", nullptr};
  EXPECT_FALSE(ZelMarshStartup::HasVariable(env, "OPENBLAS_NUM_THREADS"));
  EXPECT_TRUE(ZelMarshStartup::HasVariable(env, "HOME"));
  const char* set[] = {"A=1", "OPENBLAS_NUM_THREADS=", nullptr};  // set, even if empty
  EXPECT_TRUE(ZelMarshStartup::HasVariable(set, "OPENBLAS_NUM_THREADS"));
  EXPECT_FALSE(ZelMarshStartup::HasVariable(nullptr, "HOME"));
}

// Sets (or unsets, for no value) an environment variable of the test for its lifetime; the
// tool run from the test inherits it.
class ZelScopedVariable {
 public:
  ZelScopedVariable(const char* name, std::optional<std::string> value) : _Name(name) {
    if (const char* old = std::getenv(name)) _Old = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ZelScopedVariable() {
    if (_Old)
      ::setenv(_Name.c_str(), _Old->c_str(), 1);
    else
      ::unsetenv(_Name.c_str());
  }

 private:
  std::string _Name;
  std::optional<std::string> _Old;
};

class ZelMarshBlasThreads : public ZelMarshFittedDirTest {
 protected:
  ZelMarshBlasThreads() : ZelMarshFittedDirTest("zel-marsh-blas-") {}

  // The start line of a run with the timing lines on.
  static std::string StartLine(const ZelMarshRun& run) {
    const std::size_t at = run.Err.find("marsh: ");
    return at == std::string::npos ? std::string()
                                   : run.Err.substr(at, run.Err.find('\n', at) - at);
  }
};

TEST_F(ZelMarshBlasThreads, EvalStartsWithOneBlasThreadAndFitWithTheBlasChoice) {
  const ZelScopedVariable timing(ZelMarshStartup::kTimingVariable, "1");
  const std::string points = std::string(ZEL_MARSH_DATA_DIR) + "/good.csv";
  {
    const ZelScopedVariable blas(ZelMarshStartup::kBlasThreadsVariable, std::nullopt);
    const ZelMarshRun eval = Run({"eval", _Model, points, "-o", Path("out.csv"), "--quiet"});
    ASSERT_EQ(0, eval.Status) << eval.Err;
    // No worker of the BLAS: the process has only its main thread when main begins.
    EXPECT_EQ("marsh: 1 threads at start, OPENBLAS_NUM_THREADS=1", StartLine(eval)) << eval.Err;
    EXPECT_NE(std::string::npos, eval.Err.find("marsh eval timing: model ")) << eval.Err;
    const ZelMarshRun info = Run({"info", _Model});
    EXPECT_EQ("marsh: 1 threads at start, OPENBLAS_NUM_THREADS=1", StartLine(info)) << info.Err;

    const ZelMarshRun fit = Run({"fit", points, "-o", Path("again.model"), "--quiet"});
    ASSERT_EQ(0, fit.Status) << fit.Err;
    EXPECT_NE(std::string::npos, StartLine(fit).find("OPENBLAS_NUM_THREADS=unset")) << fit.Err;
  }
  {
    // The user's own value is kept, for every command.
    const ZelScopedVariable blas(ZelMarshStartup::kBlasThreadsVariable, "2");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"eval", _Model, points, "-o", Path("out2.csv"), "--quiet"},
          std::vector<std::string>{"fit", points, "-o", Path("again2.model"), "--quiet"}}) {
      const ZelMarshRun run = Run(args);
      ASSERT_EQ(0, run.Status) << run.Err;
      EXPECT_NE(std::string::npos, StartLine(run).find("OPENBLAS_NUM_THREADS=2")) << run.Err;
    }
  }
  // The timing lines change nothing in the output.
  const ZelScopedVariable off(ZelMarshStartup::kTimingVariable, std::nullopt);
  const ZelMarshRun plain = Run({"eval", _Model, points, "-o", Path("plain.csv"), "--quiet"});
  ASSERT_EQ(0, plain.Status) << plain.Err;
  EXPECT_EQ("", plain.Err);
  EXPECT_EQ(ZelReadFile(Path("plain.csv")), ZelReadFile(Path("out.csv")));
  EXPECT_EQ(ZelReadFile(Path("plain.csv")), ZelReadFile(Path("out2.csv")));
}

}  // namespace
