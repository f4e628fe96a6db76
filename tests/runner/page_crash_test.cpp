// A renderer that crashes while a step waits, against a real headless
// Chromium of its own (the crash ends its page).
#include <gtest/gtest.h>


#include "cdp/command_text.h"
#include "platform/messages.h"
#include "runner/step_runner.h"
#include "tests/support/browser_session.h"

namespace runner {
namespace {

using enum StepKind;

// The first step runs a script and the second pauses, so the runner is in the middle of the pause
// when the renderer is made to crash. The log must then name that step.
TEST(PageCrashTest, TheLogSaysThatThePageCrashedAndWhichStepWasWaiting) {
  test_support::BrowserSession session("quorvane-crash");
  core::Memo memo1, memo2;
  bool busy = false, cdpReady = false;
  platform::Timer runnerTimer, waitTimer;
  runnerTimer.SetEnabled(false);
  waitTimer.SetEnabled(false);
  std::vector<Step> steps = {{CallJS, "1", 0}, {Sleep, "", 600000}, {CallJS, "2", 0}};
  int stepIndex = -1;
  const core::Settings settings;
  const std::unique_ptr<core::TokenStore> tokens = std::make_unique<core::TokenStore>();
  cdp::StringGrid grid;
  const std::string exeDir = session.Folder().string() + "/";
  const std::string includeDir = exeDir + "include/";
  // The control's callbacks need the runner and the runner needs the control, so the callbacks go
  // through this pointer. It is set before the session starts, hence before a callback can use it.
  StepRunner* runner = nullptr;
  BrowserControl& control = session.MakeControl(WindowState{
      memo1, busy, cdpReady, waitTimer, [&] { runner->Advance(); }, &grid, [&] { runner->OnLoadEventFired(); }});
  StepRunner stepRunner(control,
                        RunnerWindow{steps, stepIndex, busy, cdpReady, runnerTimer, waitTimer, settings, tokens, memo2,
                                     grid, exeDir, includeDir, [] {}},
                        session.Loop.Poster());
  runner = &stepRunner;
  // The control sees each message first; the runner advances only on an advance message that the
  // control did not take.
  session.Loop.SetWindowProc([&](platform::WindowMessage& m) {
    if (!control.WndProc(m) && m.message == platform::WM_APP_ADVANCE) runner->Advance();
  });
  session.Start();
  ASSERT_TRUE(session.Ready()) << testing::PrintToString(session.Log.Lines());
  // The set-up's advance runs the first step, which posts the next: the pause.
  ASSERT_TRUE(session.PumpUntil([&] { return session.Log.Has("Advance - sleep=600000"); }))
      << testing::PrintToString(session.Log.Lines());

  control.Client.CDP_Send(
      cdp::SessionCommandText(control.Client.Ids().NextCommandId(), control.Connection.PageSessionId, "Page.crash"));
  // The step is steps[1], shown counted from one as 2 of 3, with its kind and value.
  const std::string said = "ページがクラッシュしました（ステップ 2 / 3: sleep 600000）";
  EXPECT_TRUE(session.PumpUntil([&] { return session.Log.Has(said); }, 20000))
      << testing::PrintToString(session.Log.Lines());
  // The session was declared first and so outlives the runner and the timers. Its window procedure
  // refers to these locals and has to be taken out before they are destroyed.
  runnerTimer.SetEnabled(false);
  session.Loop.SetWindowProc({});
}

}  // namespace
}  // namespace runner
