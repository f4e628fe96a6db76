// The connection set-up against a scripted stand-in for the browser, which
// the launch starts in the browser's place.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cdp/connection_setup.h"
#include "platform/messages.h"
#include "tests/support/log_capture.h"
#include "tests/support/free_port.h"

namespace cdp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A file that does not exist gives an empty list, the same as an empty file.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

class FakeEndpointTest : public testing::Test {
 protected:
  FakeEndpointTest() {
    // The process id keeps test processes that run at the same time out of each other's record and
    // profile.
    dir = fs::temp_directory_path() / ("quorvane-fake-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("QUORVANE_FAKE_RECORD", (dir / "record.txt").c_str(), 1);
    ::unsetenv("QUORVANE_FAKE_DELAY_MS");
    // Counts only when the loop dispatches, so a posted message shows up here after
    // ProcessMessages and not before.
    loop.SetWindowProc([this](platform::WindowMessage& m) { advances += m.message == platform::WM_APP_ADVANCE; });
    settings.ChromeExePath = FAKE_ENDPOINT;
    settings.ChromeUserDataDir = (dir / "profile").string();
    settings.DevToolsPort = test_support::FreePort();
    settings.ShowBrowserWindow = 0;
    // Kept short because several scenarios never answer and have to run into these limits.
    connection.Budgets.endpointMs = 3000;
    connection.Budgets.target = {300, 1000};
  }
  ~FakeEndpointTest() override {
    client.StopCDPReader();
    connection.Browser().End();
    fs::remove_all(dir);
  }

  // Runs one attempt and then dispatches what it posted, so that advances is current when the
  // caller looks. The script's line break is a CR LF on purpose: the recorded command shows it
  // sent as a bare newline.
  bool Init(const std::string& scenario) {
    ::setenv("QUORVANE_FAKE_SCENARIO", scenario.c_str(), 1);
    const bool ready = connection.InitCDPOnce(cdpReady, settings, "(function(){\r\n\t'x';\n})();", memo);
    loop.ProcessMessages();
    return ready;
  }
  std::vector<std::string> Recorded() const { return ReadLines(dir / "record.txt"); }

  conn_test::LogCapture log;
  platform::UiLoop loop;
  core::Memo memo;
  // Set by a successful attempt. While it is true a further Init returns true without sending
  // anything, so a test that wants another real attempt must set it back to false.
  bool cdpReady = false;
  int advances = 0;
  // The client is built on the loop and the connection on both, so these members must stay in this
  // order; they are destroyed in reverse.
  CdpClient client{loop};
  BrowserConnection connection{client, loop.Poster()};
  BrowserSettings settings;
  fs::path dir;
};

// In this scenario an event and a reply to the unknown id 987654 come before every real reply, so
// each read must skip both and match on the id.
TEST_F(FakeEndpointTest, SetUpSendsItsCommandsInOrderAndStrayMessagesDoNotDisturbIt) {
  ASSERT_TRUE(Init("stray")) << testing::PrintToString(log.Lines());
  EXPECT_TRUE(cdpReady);
  EXPECT_EQ(advances, 1);
  EXPECT_TRUE(log.Has("CDP Ready & WM_APP_ADVANCE posted"));
  EXPECT_TRUE(client.ReaderExists());
  EXPECT_EQ(connection.PageTargetId, "P1");
  EXPECT_EQ(connection.PageSessionId, "S-1");
  EXPECT_EQ(connection.DevToolsWsUrl, "ws://127.0.0.1:" + std::to_string(settings.DevToolsPort) + "/devtools/browser/fake");
  EXPECT_EQ(memo.Lines(), (std::vector<std::string>{"CDP WS: " + connection.DevToolsWsUrl,
                                                    R"({"id":1,"result":{"product":"Fake/1.0"}})"}));
  // Compares whole lines, so the ids, the order and even the blank before "method" in command 202
  // are fixed. The ids from 1001 run on by one, while 1 and 202 stand outside that sequence.
  EXPECT_EQ(Recorded(), (std::vector<std::string>{
                            R"({"id":1,"method":"Browser.getVersion"})",
                            R"({"id":1001,"method":"Target.getTargets"})",
                            R"({"id":1002,"method":"Target.attachToTarget","params":{"targetId":"P1","flatten":true}})",
                            R"({"id":1003,"sessionId":"S-1","method":"Page.enable"})",
                            R"({"id":1004,"sessionId":"S-1","method":"Runtime.enable"})",
                            R"({"id":1005,"sessionId":"S-1","method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":"(function(){\n\t'x';\n})();"}})",
                            R"({"id":202,"sessionId":"S-1", "method":"Runtime.addBinding","params":{"name":"nativeHost"}})",
                        }));

  // Ready: nothing more is sent, logged or posted. The reader's own start
  // line reaches the UI thread whenever that thread was scheduled.
  const auto start = Clock::now();
  // Without this wait the line could arrive after the Clear below and make the check for an empty
  // log fail.
  while (!log.Has("TCDPReaderThread Execute: start") && MsSince(start) < 5000) {
    loop.WaitMessages(50);
    loop.ProcessMessages();
  }
  log.Clear();
  EXPECT_TRUE(Init("stray"));
  EXPECT_EQ(advances, 1);
  EXPECT_TRUE(log.Lines().empty()) << testing::PrintToString(log.Lines());
  // Still the seven commands of the first attempt.
  EXPECT_EQ(Recorded().size(), 7u);

  EXPECT_TRUE(connection.SendBrowserClose());
}

// The first three scenarios differ in where a page turns up: after one is created, only through
// discovery events, or not at all. The rest fail at the attach or before the WebSocket is opened.
TEST_F(FakeEndpointTest, TargetSearchPhasesAndAttachFailures) {
  struct Case {
    std::string scenario;
    std::string target;  // empty: the set-up fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"phase2", "P2", ""},
      {"phase3", "P3", ""},
      {"nopage", "", "InitCDPOnce Error: page target が取得できませんでした"},
      {"attach-no-session", "", "InitCDPOnce Error: sessionId not found"},
      {"attach-silent", "", "InitCDPOnce Error: no reply to Target.attachToTarget from the browser within the time budget"},
      {"no-ws-url", "", "InitCDPOnce Error: webSocketDebuggerUrl not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    log.Clear();
    fs::remove(dir / "record.txt");
    // A round that succeeded leaves its reader running and cdpReady set; both are undone here so
    // that the next scenario makes a full attempt.
    client.StopCDPReader();
    cdpReady = false;
    const Clock::time_point start = Clock::now();
    const bool ready = Init(c.scenario);
    EXPECT_LT(MsSince(start), 6000) << "every read is bounded";
    EXPECT_EQ(ready, c.error.empty()) << testing::PrintToString(log.Lines());
    if (ready) {
      EXPECT_EQ(connection.PageTargetId, c.target);
      EXPECT_EQ(connection.PageSessionId, "S-1");
    } else {
      EXPECT_TRUE(log.Has(c.error)) << testing::PrintToString(log.Lines());
      EXPECT_FALSE(client.Connection().websocket) << "a failed set-up leaves no connection open";
      EXPECT_FALSE(cdpReady);
    }
  }
}

// An endpoint that answers but is not the browser we started, or not a
// DevTools endpoint: nothing is sent to it, our browser is ended, and the
// failure says what was found there.
TEST_F(FakeEndpointTest, AnEndpointThatIsNotOursIsLeftAlone) {
  const std::string port = "DevTools port " + std::to_string(settings.DevToolsPort);
  const struct {
    std::string scenario;
    std::string logged;
    std::string failure;
  } cases[] = {
      {"no-ws-url", "InitCDPOnce Error: webSocketDebuggerUrl not found",
       "the browser answered on " + port + ", but not as a DevTools endpoint: webSocketDebuggerUrl not found"},
      // Last: the stand-in's child that holds the port may outlive the end of
      // its parent by a moment.
      {"foreign", "InitCDPOnce Error: " + port + " is answered by a program that this one did not start",
       port + " is answered by a program that this one did not start; it is left alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    log.Clear();
    fs::remove(dir / "record.txt");
    EXPECT_FALSE(Init(c.scenario));
    EXPECT_TRUE(log.HasPrefix(c.logged)) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(connection.Failure().starts_with(c.failure)) << connection.Failure();
    EXPECT_FALSE(log.HasPrefix("CDP Ready"));
    EXPECT_FALSE(fs::exists(dir / "record.txt")) << "no command reached the endpoint";
    EXPECT_TRUE(memo.Lines().empty());
    // Signal 0 sends nothing and only asks whether the process exists. A process that ended but
    // was not reaped would still be found, so -1 also shows that it was waited for.
    EXPECT_EQ(::kill(connection.ChromeProcessId, 0), -1) << "the browser we started is ended";
  }
}

TEST_F(FakeEndpointTest, AFailedAttemptEndsItsBrowserAndARetryStartsAnother) {
  ASSERT_FALSE(Init("nopage"));
  const pid_t first = connection.ChromeProcessId;
  ASSERT_GT(first, 0);
  EXPECT_EQ(::kill(first, 0), -1) << "the failed attempt's browser is ended and reaped";
  // ESRCH means that there is no such process; a process that exists but may not be signalled
  // would give EPERM.
  EXPECT_EQ(errno, ESRCH);

  ASSERT_TRUE(Init("ready"));
  EXPECT_NE(connection.ChromeProcessId, first);
  EXPECT_EQ(::kill(connection.ChromeProcessId, 0), 0);
}

TEST_F(FakeEndpointTest, EndpointThatStartsLateOrNever) {
  ::setenv("QUORVANE_FAKE_DELAY_MS", "1200", 1);
  Clock::time_point start = Clock::now();
  EXPECT_TRUE(Init("ready")) << testing::PrintToString(log.Lines());
  EXPECT_GE(MsSince(start), 1200);

  client.StopCDPReader();
  cdpReady = false;
  log.Clear();
  // This figure is quoted in the failure text checked below, so the two must change together.
  connection.Budgets.endpointMs = 1000;
  start = Clock::now();
  EXPECT_FALSE(Init("never"));
  EXPECT_TRUE(log.Has("CDP待機タイムアウト（/json/versionに応答なし）"));
  EXPECT_EQ(connection.Failure(), "the browser did not answer on DevTools port " +
                                      std::to_string(settings.DevToolsPort) + " within 1000 ms")
      << "a browser still running is not said to have ended";
  EXPECT_LT(MsSince(start), 3000);
  EXPECT_FALSE(cdpReady);
}

TEST_F(FakeEndpointTest, BrowserStartsAloneWithNothingOfOurs) {
  // A listener that would leak into a child started carelessly.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Listening without a bind makes the system pick a free port.
  ASSERT_EQ(::listen(listener, 1), 0);
  struct stat listenerInfo {};
  ::fstat(listener, &listenerInfo);
  // Linux shows a socket under /proc as socket:[inode], so the inode number is enough to recognise
  // the listener in another process.
  const std::string listenerLink = "socket:[" + std::to_string(listenerInfo.st_ino) + "]";

  ASSERT_TRUE(Init("ready"));
  const pid_t pid = connection.ChromeProcessId;
  // A group id equal to the process id makes it the leader of its group, so the group can be
  // signalled without reaching this test.
  EXPECT_EQ(::getpgid(pid), pid) << "a process group of its own";
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const std::string fd = entry.path().filename().string();
    const std::string target = fs::read_symlink(entry.path()).string();
    EXPECT_NE(target, listenerLink) << "descriptor " << fd;
    if (fd == "0" || fd == "1") {
      EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
    }
    if (fd == "2") {
      EXPECT_TRUE(target.starts_with("pipe:")) << "its standard error is read: " << target;
    }
  }
  ::close(listener);

  connection.Browser().End();
  EXPECT_EQ(::kill(pid, 0), -1) << "ended and reaped";
}

// A browser that ends before it answers is reported as ended, with how and
// what it said last, as soon as it has ended: not as a wait that ran out.
TEST_F(FakeEndpointTest, ABrowserThatEndsAtOnceIsReportedWithItsEndAndLastLines) {
  const std::string port = "DevTools port " + std::to_string(settings.DevToolsPort);
  const struct {
    std::string name;
    std::string script;
    std::string end;
  } cases[] = {
      {"exits with a status",
       "echo 'starting up' >&2; echo 'Failed to create the profile folder: Permission denied' >&2; exit 21",
       "exited with status 21, "},
      {"killed by a signal", "echo 'Received signal 6' >&2; kill -ABRT $$", "was killed by signal 6 (Aborted), "},
      {"silent", "exit 0", "exited with status 0, "},
  };
  // Far above the one second allowed below, so a set-up that merely waited out its budget could
  // not pass.
  connection.Budgets.endpointMs = 15000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path browser = dir / "ending-browser";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is started. Each round overwrites the last one.
    std::ofstream(browser) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(browser, fs::perms::owner_all);
    settings.ChromeExePath = browser.string();
    log.Clear();
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(Init("ready"));
    EXPECT_LT(MsSince(start), 1000) << "told within a second of its end";
    const std::string failure = connection.Failure();
    // The text is checked in pieces because the number of milliseconds in the middle differs from
    // run to run.
    EXPECT_TRUE(failure.starts_with("the browser ended before it answered on " + port + ": it " + c.end)) << failure;
    EXPECT_NE(failure.find(" ms after its start"), std::string::npos) << failure;
    if (c.name == "exits with a status") {
      // Lines of output are joined with a bar, oldest first.
      EXPECT_TRUE(failure.ends_with(
          "; its last lines: starting up | Failed to create the profile folder: Permission denied"))
          << failure;
    } else if (c.name == "killed by a signal") {
      EXPECT_TRUE(failure.ends_with("; its last lines: Received signal 6")) << failure;
    } else {
      EXPECT_TRUE(failure.ends_with(", and wrote nothing")) << failure;
    }
    EXPECT_TRUE(log.Has("InitCDPOnce Error: " + failure)) << testing::PrintToString(log.Lines());
    EXPECT_FALSE(log.HasPrefix("CDP待機タイムアウト"));
  }
}

// What a browser writes may be without end: the failure quotes its last
// lines in bounded bytes.
TEST_F(FakeEndpointTest, AnEndedBrowsersOutputIsQuotedInBoundedBytes) {
  const fs::path browser = dir / "chatty-browser";
  std::ofstream(browser) << "#!/bin/sh\n"
                            "i=0; while [ $i -lt 1000 ]; do echo \"line $i of a long complaint\" >&2; i=$((i+1)); done\n"
                            "exit 1\n";
  fs::permissions(browser, fs::perms::owner_all);
  settings.ChromeExePath = browser.string();
  connection.Budgets.endpointMs = 15000;
  EXPECT_FALSE(Init("ready"));
  const std::string failure = connection.Failure();
  EXPECT_TRUE(failure.starts_with("the browser ended before it answered")) << failure;
  EXPECT_TRUE(failure.ends_with(" | line 999 of a long complaint")) << failure;
  const std::size_t quoted = failure.size() - failure.find("; its last lines: ");
  // The count starts at the 18 characters of "; its last lines: ", so the allowance of 32 covers
  // that lead-in with 14 bytes to spare.
  EXPECT_LE(quoted, kQuotedOutputBytes + 32) << failure;
  // A lower bound as well, since quoting just the last line would also pass the checks above.
  EXPECT_GT(quoted, kQuotedOutputBytes / 2) << failure;
}

TEST_F(FakeEndpointTest, MissingBrowserIsReported) {
  settings.ChromeExePath = (dir / "no-browser").string();
  EXPECT_FALSE(Init("ready"));
  EXPECT_TRUE(log.HasPrefix("Chrome起動に失敗: ChromeExe に指定されたファイルが存在しません。"));
  // No process was started, so the id stays 0.
  EXPECT_EQ(connection.ChromeProcessId, 0);
}

}  // namespace
}  // namespace cdp
