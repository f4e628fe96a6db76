// The step runner, page-load handling, evaluation and the request monitor
// against a real headless Chromium and a loopback site: one browser, set up
// once by InitCDPOnce, for the whole program.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "cdp/evaluation.h"
#include "platform/messages.h"
#include "runner/step_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/browser_session.h"
#include "tests/support/loopback_server.h"

namespace runner {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set before the site stops, so that a slow page ends at once.
std::atomic<bool> siteStopping{false};

// Registers the site's three handlers, which the fixture does before it starts the session. The
// page links the style sheet so that a single load makes two requests, and the request list then
// has an order and two types to check.
void ServeSite(httplib::Server& http) {
  http.Get("/page.html", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<html><head><title>Page</title><link rel=\"stylesheet\" href=\"/style.css\"></head>"
                  "<body><p>こんにちは runner</p><p>second line</p></body></html>",
                  "text/html; charset=utf-8");
  });
  http.Get("/style.css", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("p { color: red; }", "text/css");
  });
  http.Get("/slow.html", [](const httplib::Request&, httplib::Response& r) {
    // Waits at most 400 × 10 ms, about 4 seconds, well past the 500 ms page-load limit that the
    // time-out test sets. Looking at siteStopping in each round lets the handler return within
    // about 10 ms once the suite is being torn down.
    for (int i = 0; i < 400 && !siteStopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.set_content("<html><body>slow</body></html>", "text/html");
  });
}

// The main window's share, as the runner sees it.
struct Window {
  core::Memo Memo1;
  core::Memo Memo2;
  bool Busy = false;
  bool CdpReady = false;
  platform::Timer RunnerTimer;
  platform::Timer WaitTimer;
  std::vector<Step> Steps;
  // -1 stands before the first step, and a value equal to the number of steps means the run is
  // over.
  int StepIndex = -1;
  core::Settings Settings;
  std::unique_ptr<core::TokenStore> TokenList = std::make_unique<core::TokenStore>();
  cdp::StringGrid StringDBGrid1;
  std::string ExeDir;
  std::string IncludeDir;
  // Counts the runner's requests to close the window; nothing is really closed. SetUp does not
  // reset it, so a test that compares it with a fixed number relies on no earlier test having
  // asked to close.
  int closes = 0;
};

// Browser, window and runner are static and shared by the tests of the suite. SetUp resets the
// window's state but not the page, so a global that one script sets stays visible to later tests
// until a navigation replaces the document. Give each test its own global names.
class StepRunnerChromiumTest : public testing::Test {
 protected:
  // The order matters: the window comes first because the control and the runner are built on its
  // members, then the control, then the runner that needs the control. The window procedure and
  // the site's handlers are in place before Start, so what the browser sends finds them ready.
  static void SetUpTestSuite() {
    session_ = new test_support::BrowserSession("quorvane-runner");
    exeDir_ = session_->Folder();
    fs::create_directories(exeDir_ / "include");
    log_ = &session_->Log;
    loop_ = &session_->Loop;
    site_ = &session_->Site;
    window_ = new Window;
    window_->RunnerTimer.SetEnabled(false);  // the window's design state
    window_->WaitTimer.SetEnabled(false);
    window_->ExeDir = exeDir_.string() + "/";
    window_->IncludeDir = window_->ExeDir + "include/";
    // The callbacks use runner_, which is still null here. They read the static pointer when they
    // are called, not when they are made, so it is enough that the next statement sets it before
    // the session starts.
    control_ = &session_->MakeControl(WindowState{window_->Memo1, window_->Busy, window_->CdpReady, window_->WaitTimer,
                                                  [] { runner_->Advance(); }, &window_->StringDBGrid1,
                                                  [] { runner_->OnLoadEventFired(); }});
    runner_ = new StepRunner(*control_,
                             RunnerWindow{window_->Steps, window_->StepIndex, window_->Busy, window_->CdpReady,
                                          window_->RunnerTimer, window_->WaitTimer, window_->Settings,
                                          window_->TokenList, window_->Memo2, window_->StringDBGrid1,
                                          window_->ExeDir, window_->IncludeDir, [] { ++window_->closes; }},
                             loop_->Poster());
    // The control sees each message first. An advance reaches the runner just when the control has
    // not claimed the message.
    loop_->SetWindowProc([](platform::WindowMessage& m) {
      if (!control_->WndProc(m) && m.message == platform::WM_APP_ADVANCE) runner_->Advance();
    });
    ServeSite(site_->Http());
    session_->Start();
  }
  // The flag goes up first so that a slow request still being served cannot hold up the end of the
  // session. Then objects go in the reverse order of their use: the runner before the session that
  // provided its control, and the window last, because both work on its members.
  static void TearDownTestSuite() {
    siteStopping = true;
    delete runner_;
    runner_ = nullptr;
    delete session_;
    delete window_;
  }
  void SetUp() override {
    ASSERT_TRUE(session_->Ready()) << testing::PrintToString(log_->Lines());
    // Pumping has to come before the resets. An advance or load event still in the queue would
    // otherwise be handled after them and move the index or start a step in the middle of the next
    // test.
    PumpFor(50);  // the set-up's first advance, and what earlier tests left
    window_->Busy = false;
    window_->RunnerTimer.SetEnabled(false);
    window_->WaitTimer.SetEnabled(false);
    window_->Steps.clear();
    window_->StepIndex = -1;
    window_->Settings = core::Settings{};
    window_->TokenList->Clear();
    // Cleared after the pumping, so lines from leftover messages do not count as the test's own.
    log_->Clear();
  }

  static bool PumpUntil(const std::function<bool()>& done, int boundMs = 15000) {
    return session_->PumpUntil(done, boundMs);
  }
  static void PumpFor(int ms) {
    // The condition is never met, so the loop handles messages for the whole time. Tests use this
    // to give an unwanted event the chance to show up before they check that it did not.
    PumpUntil([] { return false; }, ms);
  }
  // Asks the page directly instead of through a step, so a test can look at the page's state
  // without moving the run on. A script that throws makes this throw cdp::JsException.
  static std::string Evaluate(const std::string& script) {
    return cdp::EvaluateInSession(control_->Client, control_->Connection.PageSessionId, script, 10000);
  }
  // Binary mode keeps the line ends as given. The temporary stream is closed at the end of the
  // statement, so the file is complete before the caller's next line reads it.
  static void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  // DefaultSleep is read here, so a test must change its settings before the call. The first
  // advance is merely posted: no step runs until the loop is pumped, and a test can still change
  // the window's state in between.
  static void Run(const std::string& commandFile) {
    WriteFile(exeDir_ / "cmd.txt", commandFile);
    LoadCmdFile((exeDir_ / "cmd.txt").string(), window_->Settings.DefaultSleep, window_->Steps, window_->StepIndex);
    loop_->Post(platform::WM_APP_ADVANCE);
  }
  // The cast is needed: compared as unsigned, -1 would become a huge number and a run that has not
  // begun would look finished. With three steps, -1 to 2 give false and 3 gives true.
  static bool Finished() { return window_->StepIndex >= static_cast<int>(window_->Steps.size()); }
  // The log lines that begin with "Advance - " but for IN and OUT.
  static std::vector<std::string> StepLines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_->Lines()) {
      if (line.starts_with("Advance - ") && line != "Advance - IN" && line != "Advance - OUT") lines.push_back(line);
    }
    return lines;
  }
  // Entries start at row 1, and column 6 holds the full address. Gives the first matching row, or
  // -1, which fails the callers' check for a row above 0.
  static int GridRowOf(const std::string& path) {
    const cdp::StringGrid& grid = window_->StringDBGrid1;
    for (int row = 1; row < grid.RowCount(); ++row) {
      if (grid.Cell(6, row) == site_->Url(path)) return row;
    }
    return -1;
  }

  // The suite owns session_, window_ and runner_ and deletes them itself. The log, loop, site and
  // control pointers lead into the session and must not be used after it is gone.
  static inline test_support::BrowserSession* session_ = nullptr;
  static inline fs::path exeDir_;
  static inline conn_test::LogCapture* log_ = nullptr;
  static inline platform::UiLoop* loop_ = nullptr;
  static inline Window* window_ = nullptr;
  static inline BrowserControl* control_ = nullptr;
  static inline StepRunner* runner_ = nullptr;
  static inline test_support::LoopbackServer* site_ = nullptr;
};

TEST_F(StepRunnerChromiumTest, CommandFileRunsToTheEndWithTagsFromTheTokens) {
  // Makes the runner ask to close once the last step is done, which is the event this test waits
  // for.
  window_->Settings.Quit = 1;
  window_->Settings.LoadEndJS = "after.js";
  window_->TokenList->SetTokenValue("tok_page", "page.html");
  // The double quotes check that a token's value survives both ways into the page: pasted into a
  // script's text, and copied into window.__GV.
  window_->TokenList->SetTokenValue("tok_name", "Taro \"T\"");
  window_->TokenList->SetTokenValue("tok_title", "Done");
  WriteFile(exeDir_ / "include" / "steps.js", "window.__included = '<#tok_name>';\r\nwindow.__unknown = '<#tok_none>';");
  WriteFile(exeDir_ / "include" / "after.js", "window.__afterLoad = (window.__afterLoad || 0) + 1;");
  // Removes the list an earlier test may have left, so the file read below must come from this
  // run.
  fs::remove(exeDir_ / "output" / "text.txt");
  // Four steps come out of these five lines, as the comment gives none. Tokens appear in an
  // address and in a script here, and in the included file too.
  Run("# a run\n" + site_->Url("/<#tok_page>") + "\nsleep 100\ninclude steps.js\n"
      "document.title = 'JS ' + '<#tok_title>'\n");
  ASSERT_TRUE(PumpUntil([] { return Finished() && window_->closes == 1; })) << testing::PrintToString(log_->Lines());
  // The status bar tells the run's end, none of the protocol on the way.
  EXPECT_EQ(log_->Shown(), std::vector<std::string>{"cmd.txt の実行が完了しました（4 ステップ）"});

  EXPECT_EQ(StepLines(), (std::vector<std::string>{"Advance - URL=" + site_->Url("/page.html"), "Advance - sleep=100",
                                                   "Advance - include=steps.js",
                                                   "Advance - CallJS=document.title = 'JS ' + 'Done'"}));
  EXPECT_TRUE(log_->Has("RunnerTimerTimer"));
  EXPECT_EQ(Evaluate("location.href"), site_->Url("/page.html"));
  // The unknown token turned into an empty string, hence nothing between the two bars. The 1 shows
  // that the load-end script ran once for the one load.
  EXPECT_EQ(Evaluate("window.__included + '|' + window.__unknown + '|' + window.__afterLoad"), "Taro \"T\"||1");
  EXPECT_EQ(Evaluate("document.title"), "JS Done");
  // The page-load handler copied the tokens into the page.
  EXPECT_EQ(Evaluate("window.__GV.tok_name + '|' + window.__GV.tok_page"), "Taro \"T\"|page.html");
  EXPECT_FALSE(window_->Busy);

  // The page's text, and the request list of its load.
  EXPECT_NE(std::find(window_->Memo2.Lines().begin(), window_->Memo2.Lines().end(), "こんにちは runner"),
            window_->Memo2.Lines().end())
      << testing::PrintToString(window_->Memo2.Lines());
  const int page = GridRowOf("/page.html");
  const int style = GridRowOf("/style.css");
  ASSERT_GT(page, 0) << testing::PrintToString(log_->Lines());
  ASSERT_GT(style, page) << "rows keep the order of the first events";
  const cdp::StringGrid& grid = window_->StringDBGrid1;
  EXPECT_EQ(grid.Cell(1, page), "Finished");
  EXPECT_EQ(grid.Cell(2, page), "GET");
  EXPECT_EQ(grid.Cell(3, page), "200");
  EXPECT_EQ(grid.Cell(4, page), "Document");
  EXPECT_EQ(grid.Cell(5, page), "127.0.0.1");
  EXPECT_EQ(grid.Cell(7, page), "text/html");
  EXPECT_EQ(grid.Cell(8, page), "127.0.0.1");
  EXPECT_NE(grid.Cell(9, page), "");
  EXPECT_EQ(grid.Cell(4, style), "Stylesheet");

  // The file's columns follow the grid's: No is the row number, State is column 1, URL column 6
  // and Size column 9. The row check below stops before the IP and the size.
  const std::string file = ReadFile(exeDir_ / "output" / "text.txt");
  ASSERT_TRUE(file.starts_with("\xEF\xBB\xBFNo\tState\tMethod\tStatus\tType\tDomain\tURL\tMIME\tIP\tSize\r\n")) << file;
  EXPECT_NE(file.find(std::to_string(page) + "\tFinished\tGET\t200\tDocument\t127.0.0.1\t" + site_->Url("/page.html") + "\ttext/html\t"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find(site_->Url("/style.css")), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with("\r\n"));

  // Finished: a further advance moves past the end and asks to close again.
  runner_->Advance();
  EXPECT_EQ(window_->closes, 2);
}

TEST_F(StepRunnerChromiumTest, PageLoadTimeOutStopsTheLoadAndGoesOn) {
  // The page needs about 4000 ms, so the wait timer ends the step long before the answer comes.
  window_->Settings.Timeout = 500;
  Run(site_->Url("/slow.html") + "\nwindow.__afterTimeout = 1\n");
  ASSERT_TRUE(PumpUntil(Finished)) << testing::PrintToString(log_->Lines());
  EXPECT_TRUE(log_->Has("SetTimeout:500"));
  EXPECT_TRUE(log_->Has("WaitTimerTimer"));
  EXPECT_TRUE(log_->Has("WaitTimer: timeout → StopLoad"));
  EXPECT_FALSE(window_->Busy);
  EXPECT_NE(Evaluate("location.href"), site_->Url("/slow.html")) << "the slow load was stopped";
  EXPECT_EQ(Evaluate("String(window.__afterTimeout)"), "1");
}

TEST_F(StepRunnerChromiumTest, JavaScriptStepThatThrowsStopsTheRunner) {
  Run("throw new Error('boom')\nwindow.__never = 1\n");
  ASSERT_TRUE(PumpUntil([] { return log_->HasPrefix("Advance - Error JS exception: "); }));
  // Leaves time for a wrong advance to happen; without it the two checks below could pass too
  // early.
  PumpFor(200);
  EXPECT_EQ(window_->StepIndex, 0);
  EXPECT_EQ(Evaluate("typeof window.__never"), "undefined");
}

TEST_F(StepRunnerChromiumTest, AdvanceWhileBusyChangesNothingAndAZeroPauseEndsAtOnce) {
  Run("sleep 0\nsleep -5\nwindow.__paused = 2\n");
  // Run has only queued the advance, so the flag is up before the runner gets to see it.
  window_->Busy = true;
  PumpFor(100);
  EXPECT_EQ(window_->StepIndex, -1);
  EXPECT_TRUE(StepLines().empty());
  window_->Busy = false;
  // The advance handled while Busy was set had no effect, so the run needs a new one to start.
  loop_->Post(platform::WM_APP_ADVANCE);
  ASSERT_TRUE(PumpUntil(Finished));
  EXPECT_EQ(Evaluate("String(window.__paused)"), "2");
}

TEST_F(StepRunnerChromiumTest, LoadWithoutAWaitingStepRefreshesTheListAndPostsNothing) {
  window_->TokenList->SetTokenValue("tok_line", "a\nb");
  // SetUp left no steps, so index 5 counts as past the end.
  window_->StepIndex = 5;  // finished: an advance would move it
  // The list is written when a load ends, so the file's return is the sign that the load was
  // handled.
  fs::remove(exeDir_ / "output" / "text.txt");
  control_->Network.StartNetworkMonitor(control_->Connection.PageSessionId);
  const int id = control_->Client.NextMessageId();
  // Navigates with a raw protocol message, so no step is waiting for this load. The address goes
  // through QuoteJson because it becomes part of a JSON text.
  control_->Client.CDP_Send("{\"id\":" + std::to_string(id) + ",\"sessionId\":\"" + control_->Connection.PageSessionId +
                            R"(","method":"Page.navigate","params":{"url":)" + core::QuoteJson(site_->Url("/page.html")) +
                            "}}");
  ASSERT_TRUE(PumpUntil([] { return fs::exists(exeDir_ / "output" / "text.txt"); }));
  PumpFor(100);
  EXPECT_EQ(window_->StepIndex, 5);
  EXPECT_EQ(Evaluate("window.__GV.tok_line"), "a\nb") << "a line break in a token keeps the token script valid";
}

TEST_F(StepRunnerChromiumTest, GoButtonOpensTheAddressLikeAUrlStep) {
  const std::string url = site_->Url("/page.html?go=\"1\"");
  runner_->Go(url);
  EXPECT_TRUE(window_->Busy);
  ASSERT_TRUE(PumpUntil([] { return !window_->Busy; }));
  EXPECT_TRUE(log_->Has("Go - URL=" + url));
  // The browser percent-encodes the quotes in the query, so the script decodes them before the
  // comparison.
  EXPECT_EQ(Evaluate("decodeURIComponent(location.search)"), "?go=\"1\"");
  EXPECT_EQ(window_->StringDBGrid1.Cell(4, 1), "Document");
}

TEST_F(StepRunnerChromiumTest, EvaluationConvertsTheResultByType) {
  // Strings come back without quotes or escapes, and a promise is awaited. NaN has no JSON form
  // and gives an empty text. The last case makes sure that a plain string spelling a protocol
  // field name is not taken for a failure.
  const std::pair<std::string, std::string> cases[] = {
      {"'日本語 \"q\" \\\\ end'", "日本語 \"q\" \\ end"},
      {"42", "42"},
      {"3.5", "3.5"},
      {"true", "true"},
      {"undefined", "[object]"},
      {"null", "[object]"},
      {"[1, 2]", "[object]"},
      {"({a: 1})", "[object]"},
      {"NaN", ""},
      {"new Promise(r => setTimeout(() => r('later'), 20))", "later"},
      {"'line\\nbreak'", "line\nbreak"},
      {"'exceptionDetails'", "exceptionDetails"},
  };
  for (const auto& [script, result] : cases) EXPECT_EQ(Evaluate(script), result) << script;
  EXPECT_THROW(Evaluate("throw new Error('x')"), cdp::JsException);
  EXPECT_THROW(Evaluate("Promise.reject(new Error('y'))"), cdp::JsException);
}

TEST_F(StepRunnerChromiumTest, ExecJSReachesThePageUnchangedAndIncludeJSSwallowsFailures) {
  // The script holds a double quote, a backslash pair and a real line feed inside a template
  // literal; each must be escaped in the JSON message and arrive intact. The page's value is
  // polled, so the test does not depend on the script having run when ExecJS returns.
  runner_->Scripts.ExecJS("window.__exec = 'q\"\\\\' + `\n` + 'end';");
  ASSERT_TRUE(PumpUntil([] { return Evaluate("String(window.__exec)") == "q\"\\\nend"; }));
  EXPECT_TRUE(log_->HasPrefix("ExecJS: {  \"id\":"));

  WriteFile(exeDir_ / "include" / "bad.js", "throw new Error('inside');");
  log_->Clear();
  runner_->Scripts.IncludeJS("bad.js");
  runner_->Scripts.IncludeJS("missing.js");
  runner_->Scripts.IncludeJS("");
  std::vector<std::string> lines;
  for (const std::string& line : log_->Lines()) {
    // Also picks up lines with the thrown text, so a logged failure would make the list longer
    // than the three call lines expected.
    if (line.find("IncludeJS") != std::string::npos || line.find("inside") != std::string::npos) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"IncludeJS bad.js", "IncludeJS missing.js", "IncludeJS "}));
}

TEST_F(StepRunnerChromiumTest, SnapshotReadsAddressTitleHtmlAndText) {
  Run(site_->Url("/page.html") + "\n");
  ASSERT_TRUE(PumpUntil([] { return Finished() && !window_->Busy; }));
  const cdp::PageSnapshot snapshot =
      cdp::CaptureCurrentPageSnapshot(control_->Client, control_->Connection.PageSessionId);
  EXPECT_EQ(snapshot.url, site_->Url("/page.html"));
  EXPECT_EQ(snapshot.title, "Page");
  EXPECT_TRUE(snapshot.html.starts_with("<html><head><title>Page</title>")) << snapshot.html;
  EXPECT_NE(snapshot.text.find("こんにちは runner"), std::string::npos);
}

}  // namespace
}  // namespace runner
