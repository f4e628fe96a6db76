// The whole program against hostile input: a page's bridge calls and the
// files beside the executable. It answers with an error and keeps running.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>

#include "tests/app_window/process.h"
#include "tests/support/free_port.h"
#include "tests/support/loopback_server.h"

namespace apptest {
namespace {

using std::chrono::seconds;

std::string BrowserConfig() {
  return "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nQuit=1\r\nTimeout=20000\r\nPort=" +
         std::to_string(test_support::FreePort()) + "\r\n";
}

// A site that records what the page reports to /seen.
class ReportingSite {
 public:
  explicit ReportingSite(std::string page) : page_(std::move(page)) {
    server_.Http().Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "text/html; charset=utf-8");
    });
    server_.Http().Get("/seen", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_ = req.get_param_value("what");
      res.set_content("ok", "text/plain");
    });
    server_.Start();
  }
  std::string Url() const { return server_.Url("/"); }
  std::string Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string page_;
  std::mutex mutex_;
  std::string seen_;
  test_support::LoopbackServer server_;
};

// Hundreds of digits in a number of a raw DevTools call once crashed the
// program while it copied the call's parameters.
TEST(HostileInputTest, APagesNumberOfManyDigitsIsAnsweredAndTheProgramRunsOn) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  ReportingSite site("<!DOCTYPE html><html><head><title>p</title></head><body>page</body></html>");
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), BrowserConfig());
  // The step sends the call as a page would, waits for its answer, then
  // checks the bridge still works and reports both to the site.
  const std::string payload = R"({"id":"x1","method":"CDP","params":{"cdpMethod":"Browser.getVersion",)"
                              R"("cdpParams":{"n":0.)" + std::string(400, '0') + "1}}}";
  WriteFile(folder.Path("cmd.txt"),
            site.Url() + "\r\nsleep 200\r\n"
            "new Promise(done => { const previous = window.__external_resolve; "
            "window.__external_resolve = function (id, ok, answer) { "
            "if (id === 'x1') { window.external.SetGlobalVar('after', 'alive').then(() => "
            "window.external.GetGlobalVar('after')).then(v => done(fetch('/seen?what=' + "
            "encodeURIComponent(v + ':' + ok + ':' + JSON.stringify(answer))))); } "
            "return previous.apply(this, arguments); }; "
            "window.nativeHost('" + payload + "'); })\r\n");
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0);

  EXPECT_EQ(program.Wait(seconds(60)), 0) << folder.Log();
  const std::string seen = site.Seen();
  EXPECT_TRUE(seen.starts_with("alive:")) << seen << "\n" << folder.Log();
  EXPECT_NE(folder.Log().find("\"method\":\"Browser.getVersion\",\"params\":{\"n\":0.000"), std::string::npos)
      << "the number goes on as the page wrote it";
}

}  // namespace
}  // namespace apptest
