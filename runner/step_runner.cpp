/*
 * Walks the window's step list: Advance moves StepIndex on by one, expands the step's tags and
 * lets RunStep start it. Script steps and pauses of 0 or less post the next advance at once, a
 * longer pause posts it from RunnerTimer, and a navigation sets Busy and leaves the post to
 * whatever ends the wait, here WaitTimer's time-out. StepIndex, Busy and both timers are the
 * window's own, shared by reference, so Busy must be cleared before an advance is posted or
 * Advance turns it away.
 */
#include "runner/step_runner.h"

#include <climits>
#include <exception>

#include "cdp/command_text.h"
#include "core/json.h"
#include "core/log.h"
#include "cdp/evaluation.h"
#include "cdp/page_session.h"
#include "platform/messages.h"
#include "platform/text.h"

namespace runner {

using enum StepKind;

namespace {

// A step quoted in the crash line: a JavaScript line may be long.
constexpr std::size_t kCrashStepTextBytes = 200;

}  // namespace

// Scripts is declared first in the class and so is built before `window` is moved from. Its
// context binds to the main window's token list and include folder through the references in
// `window`, not to the parameter itself.
StepRunner::StepRunner(BrowserControl& browser, RunnerWindow window, platform::MessagePoster poster)
    : Scripts(ScriptContext{browser.Client, browser.Connection.PageSessionId, browser.Messages.Frames,
                            window.TokenList, window.IncludeDir}),
      browser_(browser),
      window_(std::move(window)),
      poster_(std::move(poster)) {
  window_.RunnerTimer.SetOnTimer([this] { RunnerTimerTimer(); });
  window_.WaitTimer.SetOnTimer([this] { WaitTimerTimer(); });
  browser_.PageCrashed = [this] { OnPageCrashed(); };
}

// The timers and the browser control hold handlers that capture this, and they would call a
// destroyed runner if these stayed set.
StepRunner::~StepRunner() {
  window_.RunnerTimer.SetOnTimer({});
  window_.WaitTimer.SetOnTimer({});
  browser_.PageCrashed = {};
}

void StepRunner::PostAdvance() const { poster_.Post(platform::WM_APP_ADVANCE); }

void StepRunner::Advance() {
  try {
    if (browser_.Connection.PageSessionId.empty()) {
      core::Log("Advance - no CDP session");
      return;
    }
    // Tested before the index moves, so an advance that arrives during a page load skips no step.
    if (window_.Busy) return;
    // The index keeps growing with advances past the end, which is what limits the notice to one:
    // with 3 steps it is logged at 3 and not at 4. The bound keeps the increment from overflowing.
    if (window_.StepIndex < INT_MAX) ++window_.StepIndex;
    if (window_.StepIndex >= static_cast<int>(window_.Steps.size())) {
      // Said once, when the last step has just ended.
      if (window_.StepIndex == static_cast<int>(window_.Steps.size()) && !window_.Steps.empty()) {
        core::Log("cmd.txt の実行が完了しました（" + std::to_string(window_.Steps.size()) + " ステップ）", core::LogKind::Notice);
      }
      if (window_.Settings.Quit == 1 && window_.CloseBrowserAndExit) window_.CloseBrowserAndExit();
      return;
    }
    core::Log("Advance - IN");
    // A copy: a JavaScript step pumps the message loop while it waits.
    const Step step = window_.Steps[static_cast<std::size_t>(window_.StepIndex)];
    // Tags are expanded when the step starts, so it sees the tokens as they are then. Trimming
    // also takes off the CR LF that ExpandTags appends.
    RunStep(step, std::string(platform::TrimView(Scripts.ExpandTags(step.text))));
    core::Log("Advance - OUT");
  } catch (const std::exception& e) {
    core::Log(std::string("Advance - Error ") + e.what(), core::LogKind::Failure);
  }
}

void StepRunner::RunStep(const Step& step, const std::string& text) {
  const std::string& sessionId = browser_.Connection.PageSessionId;
  switch (step.kind) {
    case Url:
      core::Log("Advance - URL=" + text);
      Navigate(text);
      break;
    case Sleep:
      core::Log("Advance - sleep=" + std::to_string(step.ms));
      if (step.ms <= 0) {
        // A timer never fires at 0 and reads a negative interval as weeks:
        // such a pause ends at once instead of holding the script for good.
        PostAdvance();
        break;
      }
      window_.RunnerTimer.SetEnabled(false);
      window_.RunnerTimer.SetInterval(step.ms);
      window_.RunnerTimer.SetEnabled(true);
      break;
    case Include:
      core::Log("Advance - include=" + text);
      Scripts.IncludeJS(text);
      // No load is awaited here: if this countdown ends while Busy is clear, WaitTimerTimer just
      // switches the timer off. A URL step that follows starts it afresh.
      SetTimeout();
      PostAdvance();
      break;
    case CallJS:
      core::Log("Advance - CallJS=" + text);
      // If this raises, the post below is skipped and the script halts here, with Advance logging
      // the error.
      cdp::EvaluateInSession(browser_.Client, sessionId, text);
      SetTimeout();
      PostAdvance();
      break;
  }
}

void StepRunner::Navigate(const std::string& url) {
  const std::string& sessionId = browser_.Connection.PageSessionId;
  // The browser reports the document before its first script may call.
  browser_.Origins.ExpectOpened(url);
  window_.Busy = true;
  browser_.Network.StartNetworkMonitor(sessionId);
  const int id = browser_.Client.NextMessageId();
  browser_.Client.CDP_Send(
      cdp::SessionCommandText(id, sessionId, "Page.navigate", cdp::CommandParams().String("url", url).Text()));
  SetTimeout();
}

// StepIndex is not touched, so when this load times out the script goes on with the step after the
// current one.
void StepRunner::Go(const std::string& url) {
  core::Log("Go - URL=" + url);
  try {
    Navigate(url);
  } catch (const std::exception& e) {
    window_.Busy = false;
    core::Log(std::string("Go - Error ") + e.what(), core::LogKind::Failure);
  }
}

void StepRunner::OnPageCrashed() const {
  const int index = window_.StepIndex;
  const int count = static_cast<int>(window_.Steps.size());
  if (index < 0 || index >= count) {
    core::Log("ページがクラッシュしました（実行中のステップはありません）", core::LogKind::Failure);
    return;
  }
  const Step& step = window_.Steps[static_cast<std::size_t>(index)];
  std::string what;
  switch (step.kind) {
    // Quoted as it stands in the list, with its tags unexpanded.
    case Url: what = step.text; break;
    case Sleep: what = "sleep " + std::to_string(step.ms); break;
    case Include: what = "include " + step.text; break;
    case CallJS: what = step.text; break;
  }
  core::Log("ページがクラッシュしました（ステップ " + std::to_string(index + 1) + " / " + std::to_string(count) + ": " +
            platform::HeadWithSize(what, kCrashStepTextBytes) + "）",
            core::LogKind::Failure);
}

void StepRunner::Stop() {
  window_.RunnerTimer.SetEnabled(false);
  window_.WaitTimer.SetEnabled(false);
  window_.Busy = false;
  core::Log("StepRunner: stopped at step " + std::to_string(window_.StepIndex));
}

void StepRunner::SetTimeout() {
  const int timeout = window_.Settings.Timeout;
  core::Log("SetTimeout:" + std::to_string(timeout));
  // The timer is left as it is, so a navigation then gets no time limit of its own.
  if (timeout <= 0) return;
  // Each step gets its whole time-out, also when an earlier one still runs.
  window_.WaitTimer.SetEnabled(false);
  window_.WaitTimer.SetInterval(timeout);
  window_.WaitTimer.SetEnabled(true);
}

void StepRunner::RunnerTimerTimer() {
  try {
    core::Log("RunnerTimerTimer");
    window_.RunnerTimer.SetEnabled(false);
    PostAdvance();
  } catch (const std::exception& e) {
    core::Log(std::string("RunnerTimerTimer - Error ") + e.what(), core::LogKind::Failure);
  }
}

void StepRunner::WaitTimerTimer() {
  try {
    core::Log("WaitTimerTimer");
    window_.WaitTimer.SetEnabled(false);
    // The wait has already ended, so there is no load to stop and no advance to post.
    if (!window_.Busy) return;
    window_.Busy = false;
    core::Log("WaitTimer: timeout → StopLoad");
    if (window_.CdpReady) {
      cdp::SendSessionCommand(browser_.Client, browser_.Connection.PageSessionId, "Page.stopLoading", "{}");
    }
    PostAdvance();
  } catch (const std::exception& e) {
    core::Log(std::string("WaitTimerTimer - Error ") + e.what(), core::LogKind::Failure);
  }
}

}  // namespace runner
