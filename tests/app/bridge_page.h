// Pages that call the program's bridge in whole-program tests: a site they
// report to, how a call settled, and the browser the program leaves behind.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "tests/app/process.h"
#include "tests/support/loopback_server.h"

namespace apptest {

// A site that records what the page reports to /seen.
// What it serves at /f counts through `onFetch`.
class ReportingSite {
 public:
  // `port` 0 takes a free one; the site is left unstarted when it cannot be bound.
  explicit ReportingSite(std::string page, std::function<void()> onFetch = {}, int port = 0)
      : page_(std::move(page)), onFetch_(std::move(onFetch)) {
    server_.Http().Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "text/html; charset=utf-8");
    });
    server_.Http().Get("/f", [this](const httplib::Request&, httplib::Response& res) {
      if (onFetch_) onFetch_();
      res.set_content("ok", "text/plain");
    });
    server_.Http().Get("/seen", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_ = req.get_param_value("what");
      res.set_content("ok", "text/plain");
    });
    // A fixed port may still hold connections of an earlier test.
    server_.Http().set_socket_options([](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    port_ = server_.Start(port);
  }
  bool Started() const { return port_ > 0; }
  std::string Url() const { return server_.Url("/"); }
  std::string Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string page_;
  std::function<void()> onFetch_;
  int port_ = 0;
  std::mutex mutex_;
  std::string seen_;
  test_support::LoopbackServer server_;
};

// Ends, by pid, every browser process still running on the folder's profile
// when the test ends: the program's own shutdown may leave one behind.
class BrowserReaper {
 public:
  explicit BrowserReaper(const ProgramFolder& folder) : profile_("--user-data-dir=" + folder.Path("chrome-profile")) {}
  ~BrowserReaper() {
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string arguments = ReadFile(entry.path().string() + "/cmdline");
      std::replace(arguments.begin(), arguments.end(), '\0', ' ');
      if (arguments.find(profile_ + " ") != std::string::npos) ::kill(std::stoi(name), SIGKILL);
    }
  }
  BrowserReaper(const BrowserReaper&) = delete;
  BrowserReaper& operator=(const BrowserReaper&) = delete;

 private:
  std::string profile_;
};

// How a page's call settled and how long it took, reported as
// "ok:<value>|<ms>" or "err:<reason>|<ms>".
inline std::string TimedCall(const std::string& call, const std::string& report) {
  return "(() => { const t = performance.now(); " + call +
         ".then(v => 'ok:' + v, e => 'err:' + e).then(o => " + report +
         "(o + '|' + Math.round(performance.now() - t))); })();";
}

inline std::string Refusal(const std::string& origin) {
  return "bridge call refused: the origin " + origin +
         " is not one the program opened; to allow it, add it to BridgeOrigins in section [Browser] of config.ini";
}

// The settled call of TimedCall and its milliseconds.
inline std::pair<std::string, int> Settled(const std::string& reported) {
  const std::size_t bar = reported.rfind('|');
  if (bar == std::string::npos) return {reported, -1};
  return {reported.substr(0, bar), std::atoi(reported.c_str() + bar + 1)};
}

}  // namespace apptest
