// The step runner's own course, without a browser: a page session id with
// no connection behind it makes every send fail.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/messages.h"
#include "runner/step_runner.h"
#include "tests/support/log_capture.h"

namespace runner {
namespace {

using enum StepKind;

using Clock = std::chrono::steady_clock;

class StepRunnerTest : public testing::Test {
 protected:
  StepRunnerTest()
      : control_(loop_, WindowState{Memo1, Busy, CdpReady, WaitTimer, [this] { runner_.Advance(); }, &Grid}),
        runner_(control_,
                RunnerWindow{Steps, StepIndex, Busy, CdpReady, RunnerTimer, WaitTimer, Settings, TokenList, Memo2,
                             Grid, ExeDir, IncludeDir, [this] { ++closes; }},
                loop_.Poster()) {
    // The window's design state.
    RunnerTimer.SetEnabled(false);
    WaitTimer.SetEnabled(false);
    loop_.SetWindowProc([this](platform::WindowMessage& m) {
      if (m.message == platform::WM_APP_ADVANCE) {
        ++advances;
        runner_.Advance();
      }
    });
  }
  ~StepRunnerTest() override { loop_.SetWindowProc({}); }

  void PumpFor(int ms) {
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(ms)) loop_.WaitMessages(5);
  }

  conn_test::LogCapture log_;
  platform::UiLoop loop_;
  core::Memo Memo1, Memo2;
  bool Busy = false;
  bool CdpReady = false;
  platform::Timer RunnerTimer, WaitTimer;
  std::vector<Step> Steps;
  int StepIndex = -1;
  core::Settings Settings;
  std::unique_ptr<core::TokenStore> TokenList;  // none: a failed start
  cdp::StringGrid Grid;
  std::string ExeDir = "/nonexistent/";
  std::string IncludeDir = "/nonexistent/include/";
  int closes = 0;
  int advances = 0;
  BrowserControl control_;
  StepRunner runner_;
};

TEST_F(StepRunnerTest, WithoutAPageSessionNothingMoves) {
  Steps = {{CallJS, "x", 0}};
  runner_.Advance();
  EXPECT_EQ(StepIndex, -1);
  EXPECT_TRUE(log_.Has("Advance - no CDP session"));
}

TEST_F(StepRunnerTest, PausesIncludesAndTheEndFollowEachOther) {
  control_.Connection.PageSessionId = "S";
  Settings.Quit = 1;
  Steps = {{Sleep, "", 30}, {Include, "missing.js", 0}, {Sleep, "", 0}};
  runner_.Advance();
  EXPECT_EQ(StepIndex, 0);
  EXPECT_TRUE(RunnerTimer.Enabled());
  PumpFor(150);
  EXPECT_EQ(StepIndex, 3);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(RunnerTimer.Enabled());
  EXPECT_TRUE(log_.Has("RunnerTimerTimer"));
  EXPECT_TRUE(log_.Has("IncludeJS missing.js"));
  runner_.Advance();
  EXPECT_EQ(StepIndex, 4);
  EXPECT_EQ(closes, 2);

  Settings.Quit = 2;
  runner_.Advance();
  EXPECT_EQ(closes, 2) << "only Quit = 1 ends the program";
}

TEST_F(StepRunnerTest, FailedNavigationLeavesTheStepWaiting) {
  control_.Connection.PageSessionId = "S";
  Settings.Timeout = 1000;
  Steps = {{Url, "https://<#tok_none>example.test/", 0}, {CallJS, "x", 0}};
  runner_.Advance();
  EXPECT_TRUE(log_.Has("Advance - URL=https://example.test/"));
  EXPECT_TRUE(log_.HasPrefix("StartNetworkMonitor Error: "));
  EXPECT_TRUE(log_.HasPrefix("Advance - Error "));
  EXPECT_TRUE(Busy);
  EXPECT_FALSE(WaitTimer.Enabled());
  EXPECT_EQ(Grid.RowCount(), 2) << "the request list was reset";
  runner_.Advance();
  EXPECT_EQ(StepIndex, 0) << "an advance while busy changes nothing";
}

TEST_F(StepRunnerTest, GoClearsBusyWhenTheNavigationCannotBeSent) {
  runner_.Go("https://");
  EXPECT_TRUE(log_.Has("Go - URL=https://"));
  EXPECT_TRUE(log_.HasPrefix("Go - Error "));
  EXPECT_FALSE(Busy);
}

TEST_F(StepRunnerTest, TimeOutEndsOnlyAWaitingStep) {
  control_.Connection.PageSessionId = "S";
  Settings.Timeout = 20;
  runner_.SetTimeout();
  EXPECT_TRUE(WaitTimer.Enabled());
  PumpFor(60);
  EXPECT_FALSE(WaitTimer.Enabled());
  EXPECT_EQ(advances, 0);
  EXPECT_FALSE(log_.Has("WaitTimer: timeout → StopLoad"));

  Busy = true;
  runner_.SetTimeout();
  PumpFor(60);
  EXPECT_FALSE(Busy);
  EXPECT_TRUE(log_.Has("WaitTimer: timeout → StopLoad"));
  EXPECT_EQ(advances, 1);

  Settings.Timeout = 0;
  runner_.SetTimeout();
  EXPECT_FALSE(WaitTimer.Enabled());
  EXPECT_TRUE(log_.Has("SetTimeout:0"));
}

TEST_F(StepRunnerTest, JavaScriptStepThatCannotBeEvaluatedStopsTheRunner) {
  control_.Connection.PageSessionId = "S";
  Steps = {{CallJS, "a()", 0}, {CallJS, "b()", 0}};
  runner_.Advance();
  PumpFor(30);
  EXPECT_EQ(StepIndex, 0);
  EXPECT_TRUE(log_.HasPrefix("Advance - Error "));
  EXPECT_FALSE(log_.Has("Advance - OUT"));
}

}  // namespace
}  // namespace runner
