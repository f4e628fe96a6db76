// The step runner: carries out the command file's steps one at a time in the
// page session. Advance starts a step and returns; the step ends through an
// event that posts WM_APP_ADVANCE (the page's load, the end of a pause, the
// page-load time-out, the post right after an include or JavaScript step, a
// bridge step's end). The page-load handling belongs here too: it brings the
// page up to date with the tokens, runs the after-load script, keeps the
// page's text and writes the request list file. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/memo.h"
#include "core/token_store.h"
#include "cdp/request_grid.h"
#include "platform/timer.h"
#include "platform/ui_loop.h"
#include "runner/browser_control.h"
#include "runner/command_file.h"
#include "runner/script_eval.h"

namespace runner {

// The main window's state that the runner reads and writes, lent by
// reference.
struct RunnerWindow {
  std::vector<Step>& Steps;
  int& StepIndex;
  bool& Busy;
  const bool& CdpReady;
  platform::Timer& RunnerTimer;
  platform::Timer& WaitTimer;
  const core::Settings& Settings;  // Timeout, Quit, LoadEndJS
  const std::unique_ptr<core::TokenStore>& TokenList;
  core::Memo& Memo2;
  cdp::StringGrid& StringDBGrid1;
  const std::string& ExeDir;      // ends with "/"; output/ goes here
  const std::string& IncludeDir;  // ends with "/"
  // Ends the program after the last step when Quit is 1.
  std::function<void()> CloseBrowserAndExit;
};

class StepRunner {
 public:
  // Takes over the OnTimer handlers of both timers; WM_APP_ADVANCE goes to
  // `window`.
  StepRunner(BrowserControl& browser, RunnerWindow window, platform::MessagePoster poster);
  ~StepRunner();
  StepRunner(const StepRunner&) = delete;
  StepRunner& operator=(const StepRunner&) = delete;

  // Starts the next step unless there is no page session or a step waits
  // (Busy). Failures are logged and leave the runner at the failed step.
  void Advance();
  // The "Go" button: opens `url` as a URL step does (Busy, a fresh request
  // list, Page.navigate, the time-out), without a step. A failed send clears
  // Busy again, since no load will end this wait; it is logged.
  void Go(const std::string& url);
  // The connection is gone: a pending pause or time-out no longer runs a
  // step, and nothing waits.
  void Stop();
  // Arms WaitTimer with the Timeout setting when that is above 0; a running
  // countdown starts afresh.
  void SetTimeout();
  void RunnerTimerTimer();
  void WaitTimerTimer();

  // The page has loaded (Page.loadEventFired). Never raises.
  void OnLoadEventFired();
  // The page's renderer crashed: logged with the step that was running.
  void OnPageCrashed() const;

  ScriptEvaluation Scripts;

 private:
  void PostAdvance() const;
  void RunStep(const Step& step, const std::string& text);
  // The URL's origin allowed to call the bridge, Busy, the request monitor,
  // Page.navigate and the time-out; raises what the send raises, with Busy
  // set and no time-out armed.
  void Navigate(const std::string& url);

  BrowserControl& browser_;
  RunnerWindow window_;
  platform::MessagePoster poster_;
};

}  // namespace runner
