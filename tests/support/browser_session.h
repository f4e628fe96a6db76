// One Chromium for a whole test program, set up by InitCDPOnce the way the
// main window sets it up, beside a loopback site: the browser-connection and
// step-runner suites share it. Made in SetUpTestSuite and deleted in
// TearDownTestSuite, after whatever the suite built on Control.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui_loop.h"
#include "runner/browser_control.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"

namespace test_support {

// Set-up budgets that a heavily loaded machine's browser meets: these suites
// test what the set-up does; the fake endpoint's suite tests the budgets.
inline constexpr cdp::SetupBudgets kLoadedMachineBudgets{.endpointMs = 120000,
                                                         .target = {.phaseMs = 30000, .replyMs = 60000}};

class BrowserSession {
 public:
  // A fresh folder "<name>-<pid>" in the temp folder; the log is captured
  // from here on.
  explicit BrowserSession(const std::string& folderName);
  // Stops the site, ends the browser, deletes the control, removes the folder.
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // The main window's browser control over Loop, wired to `window`.
  runner::BrowserControl& MakeControl(runner::WindowState window);
  // Starts the site (its routes set on Site.Http() before), then the browser
  // with its profile in Folder()/profile at a free port, within
  // kLoadedMachineBudgets. Ready() says whether the set-up succeeded.
  void Start();
  bool Ready() const { return ready_; }

  // The browser's DevTools port, once started.
  int Port() const { return port_; }
  const std::filesystem::path& Folder() const { return folder_; }
  std::filesystem::path ProfileDir() const { return folder_ / "profile"; }

  // Pumps Loop until `done` or until `boundMs` has passed; returns `done()`.
  bool PumpUntil(const std::function<bool()>& done, int boundMs = 10000);

  conn_test::LogCapture Log;
  platform::UiLoop Loop;
  std::unique_ptr<runner::BrowserControl> Control;
  LoopbackServer Site;

 private:
  std::filesystem::path folder_;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace test_support
