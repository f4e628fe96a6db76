// The browser connection against a real headless Chromium and a loopback
// site: one browser, set up once by InitCDPOnce, for the whole program.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "cdp/page_session.h"
#include "platform/messages.h"
#include "runner/browser_control.h"
#include "tests/support/log_capture.h"
#include "tests/support/browser_session.h"
#include "tests/support/devtools_page.h"
#include "tests/support/loopback_server.h"

namespace runner {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// b.html embeds a.html from the same origin, so one navigation yields both a main-frame document
// and a sub-frame one, and the outer page's script may look into the frame.
void ServeSite(httplib::Server& http) {
  http.Get("/a.html", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<html><head><title>A</title></head><body>page a</body></html>", "text/html");
  });
  http.Get("/b.html", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<html><body>page b<iframe src=\"/a.html\"></iframe></body></html>", "text/html");
  });
}

// The main window's share, as the browser control sees it.
struct Window {
  core::Memo Memo1;
  bool Busy = false;
  bool CdpReady = false;
  platform::Timer WaitTimer;
  // Counts both routes by which a step can advance: the callback handed to the control, and a
  // WM_APP_ADVANCE message that the control's WndProc did not take.
  int advances = 0;
};

// All tests share one browser, page and memo, so what one test leaves behind is there for the
// next. Tests that look for fresh lines clear Memo1 first, and those that need a known document
// navigate to it.
class ChromiumConnectionTest : public testing::Test {
 protected:
  // The order matters: the window exists before the control that is built on its fields, and the
  // window procedure and the site's pages are in place before Start, whose messages and page loads
  // may need them.
  static void SetUpTestSuite() {
    session_ = new test_support::BrowserSession("quorvane-conn");
    log_ = &session_->Log;
    loop_ = &session_->Loop;
    site_ = &session_->Site;
    window_ = new Window;
    control_ = &session_->MakeControl(WindowState{window_->Memo1, window_->Busy, window_->CdpReady,
                                                  window_->WaitTimer, [] { ++window_->advances; }});
    // The control sees each message first; only a WM_APP_ADVANCE it leaves unhandled is counted.
    // The lambda needs no capture because the members it uses are static.
    loop_->SetWindowProc([](platform::WindowMessage& m) {
      if (!control_->WndProc(m) && m.message == platform::WM_APP_ADVANCE) ++window_->advances;
    });
    ServeSite(site_->Http());
    session_->Start();
    // Copied here, before any test runs, so that status texts shown later cannot mix with those of
    // the set-up.
    setUpShown_ = log_->Shown();
    profile_ = session_->ProfileDir();
    port_ = session_->Port();
  }
  // The session goes first, since the control it made works on the window's fields; the window has
  // to outlive it. control_, log_, loop_ and site_ only point into the session and are not
  // deleted.
  static void TearDownTestSuite() {
    delete session_;
    delete window_;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so without a browser each test fails
  // at once with the log's lines instead of running into its own timeouts.
  void SetUp() override { ASSERT_TRUE(session_->Ready()) << testing::PrintToString(log_->Lines()); }

  static bool PumpUntil(const std::function<bool()>& done, int boundMs = 10000) {
    return session_->PumpUntil(done, boundMs);
  }
  // Blocks for up to 10 s while the loop keeps delivering messages, so handlers may run inside
  // this call. The same id goes into the command and the wait, as that is how the reply is found.
  // An expression that gives a promise yields its settled value.
  static std::string Evaluate(const std::string& expression) {
    const int id = control_->Client.NextMessageId();
    return test_support::EvaluatedValue(control_->Client.SendAndWait(
        test_support::EvaluateCommand(id, control_->Connection.PageSessionId, expression), id, 10000));
  }
  // Matches part of a line anywhere in the memo, old lines included; clear the memo first when
  // only new output should count.
  static bool MemoHas(const std::string& text) {
    const auto& lines = window_->Memo1.Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Navigates as the step runner does (its origin may call the bridge) and
  // waits until the new document's main context has the bridge.
  static void Navigate(const std::string& url) {
    // Announced before the command goes out, so that the origin is already known when the new page
    // makes its first bridge call.
    control_->Origins.ExpectOpened(url);
    // Taken before the send: if the new context were already in this count, the wait below would
    // look for yet another one. With 2 installed now, it ends at 3.
    const std::size_t installed = control_->Bridge.InstalledContexts().size();
    const int id = control_->Client.NextMessageId();
    control_->Client.CDP_Send("{\"id\":" + std::to_string(id) + ",\"sessionId\":\"" +
                              control_->Connection.PageSessionId + R"(","method":"Page.navigate","params":{"url":)" +
                              core::QuoteJson(url) + "}}");
    ASSERT_TRUE(PumpUntil([&] { return control_->Bridge.InstalledContexts().size() > installed; }));
    // The address is compared together with the state because the old document can also be
    // "complete"; only the new URL followed by " complete" ends the wait.
    ASSERT_TRUE(PumpUntil([&] { return Evaluate("location.href + ' ' + document.readyState") == url + " complete"; }));
  }

  // gtest builds a new fixture object for every test, so whatever has to last for the whole suite
  // is static.
  static inline test_support::BrowserSession* session_ = nullptr;
  static inline fs::path profile_;
  static inline int port_ = 0;
  static inline conn_test::LogCapture* log_ = nullptr;
  // What the set-up put in the status bar.
  static inline std::vector<std::string> setUpShown_;
  static inline platform::UiLoop* loop_ = nullptr;
  static inline Window* window_ = nullptr;
  static inline BrowserControl* control_ = nullptr;
  static inline test_support::LoopbackServer* site_ = nullptr;
};

// Reads the memo lines written during the set-up. Later tests clear Memo1, so this one has to run
// before them, which gtest's default order of definition gives.
TEST_F(ChromiumConnectionTest, SetUpAttachesAFlatSessionAndStartsTheBrowserAsAsked) {
  EXPECT_TRUE(window_->CdpReady);
  // Exactly one advance is wanted: if a second were counted before the first look, the condition
  // could never hold and the wait would run out.
  EXPECT_TRUE(PumpUntil([] { return window_->advances == 1; }));
  EXPECT_TRUE(log_->Has("CDP Ready & WM_APP_ADVANCE posted"));
  EXPECT_EQ(setUpShown_, std::vector<std::string>{}) << "a set-up that succeeds is no news for the status bar";
  EXPECT_TRUE(control_->Client.ReaderExists());
  EXPECT_FALSE(control_->Connection.PageSessionId.empty());
  EXPECT_TRUE(MemoHas("CDP WS: ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/"));
  EXPECT_TRUE(MemoHas(R"({"id":1,"result":{)"));
  EXPECT_EQ(Evaluate("1+2"), "3") << "page commands reach the attached session";

  std::ifstream file("/proc/" + std::to_string(control_->Connection.ChromeProcessId) + "/cmdline");
  std::vector<std::string> args;
  // Linux separates the arguments in cmdline with NUL bytes, hence the delimiter. The check below
  // looks for each flag on its own, so order and additional flags do not matter.
  for (std::string arg; std::getline(file, arg, '\0');) args.push_back(arg);
  std::vector<std::string> expected = {"--remote-debugging-port=" + std::to_string(port_), "--headless",
                                       "--user-data-dir=" + profile_.string(), "--no-first-run",
                                       "--password-store=basic", "--disable-background-networking",
                                       "--disable-component-update", "--disable-sync", "about:blank"};
  // Chromium does not start as root with its sandbox on, so the flag is expected only then.
  if (::geteuid() == 0) expected.push_back("--no-sandbox");
  for (const std::string& flag : expected) {
    EXPECT_NE(std::find(args.begin(), args.end(), flag), args.end()) << flag << " in " << testing::PrintToString(args);
  }
}

// Each pass compares context ids to prove that a new document got the bridge, not the one before
// it. The iframe check polls inside the page and gives up after 5 s, below Evaluate's 10 s, so a
// frame that never loads shows as "not loaded". It also checks the path, because a frame's initial
// blank document can be "complete" too.
TEST_F(ChromiumConnectionTest, BridgeIsInstalledInEveryMainFrameDocument) {
  for (const char* path : {"/a.html", "/b.html"}) {
    SCOPED_TRACE(path);
    const int before = control_->Messages.Frames.MainContextId;
    window_->Memo1.Clear();
    Navigate(site_->Url(path));
    EXPECT_FALSE(control_->Messages.Frames.MainFrameId.empty());
    EXPECT_NE(control_->Messages.Frames.MainContextId, 0);
    EXPECT_NE(control_->Messages.Frames.MainContextId, before);
    // The five typeof results are joined without separators: three functions, then "object" for
    // __GV, then "function" for __external_resolve.
    EXPECT_EQ(Evaluate("typeof window.external.SetGlobalVar + typeof window.external.CDP + "
                       "typeof window.excmd.stepDone + typeof window.__GV + typeof window.__external_resolve"),
              "functionfunctionfunctionobjectfunction");
    EXPECT_EQ(Evaluate("location.href"), site_->Url(path));
    EXPECT_TRUE(PumpUntil([] { return MemoHas("CDP external bridge installed (all methods wired)"); }));
  }
  // The iframe of b.html has the bridge from the registration alone.
  EXPECT_EQ(Evaluate("new Promise(resolve => { const start = Date.now(); const look = () => {"
                     "  const w = document.querySelector('iframe').contentWindow;"
                     "  if (w.location.pathname === '/a.html' && w.document.readyState === 'complete') {"
                     "    resolve(typeof w.external.GetLocation + typeof w.__GV); return; }"
                     "  if (Date.now() - start > 5000) { resolve('not loaded'); return; }"
                     "  setTimeout(look, 20); }; look(); })"),
            "functionobject");
}

TEST_F(ChromiumConnectionTest, PageCallsArriveAsBindingCallsAndSurviveASecondEvaluation) {
  Navigate(site_->Url("/a.html"));
  window_->Memo1.Clear();
  // The closing 0 is the value of the script, so Evaluate does not wait for the promises of the
  // bridge calls. The first promise is kept in window.__answer for the end of the test.
  Evaluate("window.__answer = window.external.GetGlobalVar('k'); window.external.SetGlobalVar('a', null); 0");
  ASSERT_TRUE(PumpUntil([] { return MemoHas(R"("method":"SetGlobalVar")"); }));
  // Both sides of the bar are empty: the null stored under 'a' reads back as an empty string, and
  // so does a key that was never set.
  EXPECT_EQ(Evaluate("window.external.GetGlobalVarSync('a') + '|' + window.external.GetGlobalVarSync('none')"), "|");
  EXPECT_NE(control_->Messages.Frames.BindingContextId, 0);
  EXPECT_TRUE(log_->HasPrefix("OnBindingCalled payload = "));

  std::string id;
  for (const std::string& line : window_->Memo1.Lines()) {
    // The closing quote in the search text keeps GetGlobalVarSync lines out. The rest of the line
    // after the "[binding] " prefix is JSON, and its id names the call to settle.
    if (line.find(R"("method":"GetGlobalVar")") == std::string::npos) continue;
    const auto call = core::ParseJson(line.substr(std::string("[binding] ").size()));
    id = core::GetJsonStr(call.get(), "id");
  }
  ASSERT_FALSE(id.empty());
  // The script runs again in the same document; the earlier call still settles.
  Evaluate(BridgeScript() + "; 0");
  // QuoteJson turns the id into a valid script string literal. This works only if running the
  // script again kept the table of calls still waiting.
  Evaluate("window.__external_resolve(" + core::QuoteJson(id) + ", true, 'v'); 0");
  EXPECT_EQ(Evaluate("window.__answer"), "v");
}

TEST_F(ChromiumConnectionTest, BridgeFunctionsSendTheirMethodAndCoercedParams) {
  Navigate(site_->Url("/a.html"));
  struct Case {
    std::string call;
    std::string method;
    std::string params;
  };
  // The rows fix how arguments are coerced: a missing key becomes the text "undefined", 5 becomes
  // "5", and a missing value or path becomes "". In RunProgram(0, 'x') the 0 is falsy, so exe is
  // "" while args stays "x".
  const Case cases[] = {
      {"external.SetGlobalVar()", "SetGlobalVar", R"({"key":"undefined","value":""})"},
      {"external.ExecuteNative(5)", "ExecuteNative", R"({"key":"5"})"},
      {"external.RunProgram(0, 'x')", "RunProgram", R"({"exe":"","args":"x"})"},
      {"external.DownloadFile('u')", "DownloadFile", R"({"url":"u","path":""})"},
      {"external.RiskCheckFile()", "RiskCheckFile", R"({"path1":"","path2":"","promptName":"prompt1.txt"})"},
      {"external.CDP('Browser.getVersion')", "CDP", R"({"cdpMethod":"Browser.getVersion","cdpParams":{},"sessionId":""})"},
      {"external.CDP('M', {a: [1]}, 'S')", "CDP", R"({"cdpMethod":"M","cdpParams":{"a":[1]},"sessionId":"S"})"},
      {"external.Quit()", "Quit", "{}"},
      {"excmd.stepFail()", "StepFail", R"({"error":""})"},
  };
  for (const Case& c : cases) {
    // Without this, the wait could end on the previous row's line, and back() would then be read
    // too early.
    window_->Memo1.Clear();
    Evaluate("window." + c.call + "; 0");
    ASSERT_TRUE(PumpUntil([] { return MemoHas("[binding] "); })) << c.call;
    const auto call = core::ParseJson(window_->Memo1.Lines().back().substr(std::string("[binding] ").size()));
    ASSERT_TRUE(call) << c.call;
    EXPECT_EQ(core::GetJsonStr(call.get(), "method"), c.method) << c.call;
    const std::string line = window_->Memo1.Lines().back();
    // The brace after the params closes the whole call, so the text matches only if params is
    // exactly this object and comes last; an extra field would fail.
    EXPECT_NE(line.find("\"params\":" + c.params + "}"), std::string::npos) << c.call << ": " << line;
  }
  EXPECT_EQ(Evaluate("window.external.GetLocation()"), site_->Url("/a.html"));
  // The host object is hidden only while Quit is called and put back before the promise is looked
  // at, so later calls find it again. The rejection carries both the error and the method name.
  EXPECT_EQ(Evaluate("(() => { const saved = window.nativeHost; window.nativeHost = undefined;"
                     " const p = window.external.Quit().catch(e => e.error + '|' + e.method);"
                     " window.nativeHost = saved; return p; })()"),
            "nativeHost not available|Quit");
}

TEST_F(ChromiumConnectionTest, CaptureRepliesBecomeFiles) {
  Navigate(site_->Url("/a.html"));
  struct Case {
    std::string method;
    std::string file;
    std::string signature;
  };
  for (const Case& c : {Case{"Page.captureScreenshot", "shot.png", "\x89PNG"}, Case{"Page.printToPDF", "page.pdf", "%PDF"}}) {
    SCOPED_TRACE(c.method);
    const fs::path path = profile_ / c.file;
    const int id = control_->Client.Ids().NextCommandId();
    cdp::PendingCaptures& captures = control_->Messages.Captures;
    // The id and path are stored before the command is sent, since the reply is recognised by that
    // id and may arrive as soon as the loop runs.
    if (c.method == "Page.printToPDF") {
      captures.PendingPdfId = id;
      captures.PendingPdfPath = path.string();
    } else {
      captures.PendingPngId = id;
      captures.PendingPngPath = path.string();
    }
    control_->Client.CDP_Send("{\"id\":" + std::to_string(id) + ",\"sessionId\":\"" +
                              control_->Connection.PageSessionId + "\",\"method\":\"" + c.method +
                              "\",\"params\":{}}");
    // Zero means that no capture is pending. The file is read right after this, so the id may be
    // cleared only once the file has been written.
    ASSERT_TRUE(PumpUntil([&] { return captures.PendingPdfId == 0 && captures.PendingPngId == 0; }));
    std::ifstream file(path, std::ios::binary);
    // Filled with NULs, so a missing or too short file leaves bytes that differ from the signature
    // and the comparison fails.
    std::string head(c.signature.size(), '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, c.signature);
  }
}

}  // namespace
}  // namespace runner
