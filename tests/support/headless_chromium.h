// A headless Chromium for integration tests: `chromium` from the PATH, a
// fresh profile folder, remote debugging on a port the browser picks itself
// (read back from the profile), its own process group. The destructor kills
// that group by its id and removes the profile.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

class HeadlessChromium {
 public:
  // Starts the browser and waits until its DevTools endpoint is up; raises
  // std::runtime_error when it is not within `startMs`.
  explicit HeadlessChromium(std::vector<std::string> extraArguments = {}, int startMs = 120000);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  int Port() const { return port_; }
  // "ws://127.0.0.1:<port>/devtools/browser/<id>"
  const std::string& BrowserWebSocketUrl() const { return browserUrl_; }
  pid_t Pid() const { return pid_; }
  const std::string& UserDataDir() const { return userDataDir_; }

  // Kills the browser's process group now and reaps it. Idempotent.
  void Kill();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string browserUrl_;
  std::string userDataDir_;
};

}  // namespace test_support
