// The progress bar and Ctrl-C: a SIGINT sets the flag, and the progress contexts of the tool
// then ask the computation to stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "ZelMarshProgressBar.h"
#include "ZelMathProgressContext.h"

namespace {

// Keeps the process's SIGINT action and the interrupt flag as they were.
class ZelInterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null new action the call only reads the current one. It has to run before a test
    // installs its handler, or TearDown() would restore the wrong action.
    sigaction(SIGINT, nullptr, &_Saved);
    ZelMarshProgressBar::ClearInterrupt();
  }
  void TearDown() override {
    sigaction(SIGINT, &_Saved, nullptr);
    ZelMarshProgressBar::ClearInterrupt();
    // The bar is shared by the whole process; finishing it here keeps one left visible from
    // drawing into the next test.
    ZelMarshProgressBar::Finish();
  }
  struct sigaction _Saved;
};

TEST_F(ZelInterruptTest, SigintStopsAComputationThroughItsProgressContext) {
  ZelMarshProgressBar::InstallInterruptHandler();
  // The context is released below without an AddRef() here, so the caller owns the reference that
  // NewContext() returns.
  ZelMathProgressContext* root = ZelMarshProgressBar::NewContext();
  ZelMathProgressContext* phase = new ZelMathProgressContext(root, 0.5, 1.0);
  phase->AddRef();
  EXPECT_FALSE(phase->SetProgressValue(0.25));
  EXPECT_FALSE(ZelMarshProgressBar::IsInterrupted());

  // raise() returns only after the handler has run in this thread, so the flag can be checked
  // right away.
  ASSERT_EQ(0, raise(SIGINT)) << "the handler keeps the process alive";
  EXPECT_TRUE(ZelMarshProgressBar::IsInterrupted());
  EXPECT_TRUE(phase->SetProgressValue(0.5)) << "the next report asks to stop";
  EXPECT_TRUE(phase->IsInterrupted());
  EXPECT_EQ(1, ZelMarshProgressBar::Callback(80, 0));

  // The first Ctrl-C re-armed the default action, so that a second one ends the process.
  struct sigaction now;
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(SIG_DFL, now.sa_handler);
  // The child goes before the root it was built on.
  phase->Release();
  root->Release();
}

TEST_F(ZelInterruptTest, CallbackAnswersTheFlagWhetherShownOrNot) {
  EXPECT_EQ(0, ZelMarshProgressBar::Callback(10, 0));
  // Sets the flag without a signal, so this test needs no handler.
  ZelMarshProgressBar::RequestInterrupt();
  EXPECT_EQ(1, ZelMarshProgressBar::Callback(10, 0));
  ZelMarshProgressBar::Show("fit");
  EXPECT_TRUE(ZelMarshProgressBar::IsShown());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(1, ZelMarshProgressBar::Callback(10, 0));
  ZelMarshProgressBar::Callback(10, 0);  // same percentage: nothing redrawn
  ZelMarshProgressBar::Callback(20, 0);
  ZelMarshProgressBar::Finish();
  const std::string drawn = ::testing::internal::GetCapturedStderr();
  // Three calls give two drawings. Each starts with a carriage return to overwrite the last, and
  // the newline comes from Finish(). The bar has 30 cells: 10% fills 3, 20% fills 6.
  EXPECT_EQ(
      "\rfit [###                           ]  10%\rfit [######                        ]  20%\n",
      drawn);
  EXPECT_FALSE(ZelMarshProgressBar::IsShown());
}

TEST(ZelMarshProgressBar, HiddenBarWritesNothing) {
  ::testing::internal::CaptureStderr();
  ZelMarshProgressBar::Callback(50, 0);
  ZelMarshProgressBar::Finish();
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

// Values outside 0 to 100 are drawn as the nearest end: -3 as 0%, 250 as 100%. In between the
// cells follow the percentage, 50% filling 15 of 30.
TEST(ZelMarshProgressBar, FormatClampsThePercentage) {
  const struct {
    int Percent;
    const char* Text;
  } cases[] = {{0, "e [                              ]   0%"},
               {50, "e [###############               ]  50%"},
               {100, "e [##############################] 100%"},
               {-3, "e [                              ]   0%"},
               {250, "e [##############################] 100%"}};
  for (const auto& c : cases) {
    char text[128];
    ZelMarshProgressBar::Format("e", c.Percent, text, sizeof text);
    EXPECT_STREQ(c.Text, text) << c.Percent;
  }
}

}  // namespace
