#include "tests/support/browser_session.h"

#include <unistd.h>

#include <chrono>

#include "tests/support/free_port.h"

namespace test_support {

namespace fs = std::filesystem;

BrowserSession::BrowserSession(const std::string& folderName)
    : folder_(fs::temp_directory_path() / (folderName + "-" + std::to_string(::getpid()))) {
  fs::remove_all(folder_);
  fs::create_directories(folder_);
}

BrowserSession::~BrowserSession() {
  Site.Stop();
  if (Control) Control->Connection.Browser().End();
  Control.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

runner::BrowserControl& BrowserSession::MakeControl(runner::WindowState window) {
  Control = std::make_unique<runner::BrowserControl>(Loop, std::move(window));
  return *Control;
}

void BrowserSession::Start() {
  Site.Start();
  port_ = FreePort();
  Control->Connection.Budgets = kLoadedMachineBudgets;
  ready_ = Control->InitCDPOnce(cdp::BrowserSettings{"", ProfileDir().string(), port_, 0});
}

bool BrowserSession::PumpUntil(const std::function<bool()>& done, int boundMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  while (!done() && Clock::now() - start < std::chrono::milliseconds(boundMs)) Loop.WaitMessages(10);
  return done();
}

}  // namespace test_support
