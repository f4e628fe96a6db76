// The whole program running a command file in the controlled browser: the
// steps, the page bridge, the page-load handling and the end of the run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "tests/app/process.h"
#include "tests/app/program_start.h"
#include "tests/support/free_port.h"
#include "tests/support/loopback_server.h"

namespace apptest {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

// The page stores a value through the bridge, reads it back and shows it in
// its title; the JavaScript step then reports the title to the site.
constexpr char kPage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>start</title></head>
<body><p>業務ページ</p><script>
(async () => {
  await window.external.SetGlobalVar('greeting', 'こんにちは');
  document.title = 'got:' + await window.external.GetGlobalVar('greeting');
})();
</script></body></html>)";

class LoopbackSite {
 public:
  LoopbackSite() {
    server_.Http().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    server_.Http().Get("/seen", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_ = req.get_param_value("title");
      res.set_content("ok", "text/plain");
    });
    // Listening before the program starts, so its first request finds the site.
    server_.Start();
  }
  bool Bound() const { return server_.Port() > 0; }
  std::string Url() const { return server_.Url("/"); }
  std::string Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::string seen_;
  test_support::LoopbackServer server_;
};

// Starts the program on `steps` as its command file, to end after the last
// one, and has it open its browser.
Process StartSteps(const ProgramFolder& folder, const std::string& steps) {
  WriteFile(folder.Path("cmd.txt"), steps);
  return StartConnected(folder, "Quit=1\r\n");
}

TEST(CommandRunTest, StepsRunThroughTheBridgeAndQuitEndsTheProgram) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  LoopbackSite site;
  ASSERT_TRUE(site.Bound());
  ProgramFolder folder;
  // The title is polled so the step does not race the page's own script.
  Process program = StartSteps(
      folder, site.Url() + "\r\nsleep 200\r\n"
              "new Promise(r => { const t = setInterval(() => { if (document.title.startsWith('got:')) "
              "{ clearInterval(t); r(fetch('/seen?title=' + encodeURIComponent(document.title))); } }, 50); })\r\n");

  // Quit=1: the program ends by itself after the last step, and its browser
  // with it.
  EXPECT_EQ(program.Wait(seconds(60)), 0) << folder.Log();
  EXPECT_TRUE(WaitUntil([&] { return ProcessesNaming(folder.Dir() + "/").empty(); }, seconds(5)));
  EXPECT_EQ(site.Seen(), "got:こんにちは") << folder.Log();
  EXPECT_NE(folder.Log().find("OnBindingCalled method = [GetGlobalVar]"), std::string::npos) << folder.Log();
  // The page-load handler listed the page's request.
  const std::string requests = ReadFile(folder.Path("output/text.txt"));
  EXPECT_NE(requests.find(site.Url()), std::string::npos) << requests;
}

// A step runs an include file through the bridge whose promise awaits
// further bridge calls: they are answered meanwhile, the include file's call
// then is, and the next step runs.
TEST(CommandRunTest, AnIncludeFileAwaitingOtherBridgeCallsSettlesAndTheNextStepRuns) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  LoopbackSite site;
  ASSERT_TRUE(site.Bound());
  ProgramFolder folder;
  fs::create_directories(folder.Path("include"));
  WriteFile(folder.Path("include/awaits.js"),
            "(async () => { await window.external.SetGlobalVar('inner', 'set');"
            " window.inner = await window.external.GetGlobalVar('inner'); })()\r\n");
  Process program = StartSteps(folder, site.Url() + "\r\nsleep 200\r\n"
                                       "window.external.execScript('awaits.js').then(v => { window.answer = v; })\r\n"
                                       "fetch('/seen?title=' + encodeURIComponent(window.answer + ':' + window.inner))\r\n");

  EXPECT_EQ(program.Wait(seconds(60)), 0) << folder.Log();
  EXPECT_EQ(site.Seen(), "ok:set") << folder.Log();
}

}  // namespace
}  // namespace apptest
