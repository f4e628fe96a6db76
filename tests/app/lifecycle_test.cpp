// The whole program's life cycle around the controlled browser: every way of
// ending a run ends the browser too, a lost browser stops the run without
// hanging it, and closing the window in the middle of a long handler is safe.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "tests/app/process.h"
#include "tests/support/mariadb/mariadb_server.h"
#include "tests/support/free_port.h"
#include "tests/support/loopback_server.h"

namespace apptest {
namespace {

using std::chrono::seconds;

constexpr char kPage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>p</title></head>
<body><p>page</p></body></html>)";

// A page that loads at once, one whose load never ends (an image that is held
// until the site goes), and a counter of the requests a later step makes.
class Site {
 public:
  Site() {
    server_.Http().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    server_.Http().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!DOCTYPE html><html><body><img src="/held.png"></body></html>)", "text/html");
    });
    server_.Http().Get("/held.png", [this](const httplib::Request&, httplib::Response& res) {
      heldRequests_.fetch_add(1);
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return release_; });
      res.status = 404;
    });
    // A chat service that never answers.
    server_.Http().Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      heldRequests_.fetch_add(1);
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return release_; });
      res.status = 503;
    });
    server_.Http().Get("/after", [this](const httplib::Request&, httplib::Response& res) {
      afterRequests_.fetch_add(1);
      res.set_content("ok", "text/plain");
    });
    server_.Start();
  }
  ~Site() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.Stop();
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  int HeldRequests() const { return heldRequests_.load(); }
  int AfterRequests() const { return afterRequests_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::atomic<int> heldRequests_{0};
  std::atomic<int> afterRequests_{0};
  test_support::LoopbackServer server_;
};

std::string BrowserConfig(const std::string& extra = {}) {
  return "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nPort=" + std::to_string(test_support::FreePort()) + "\r\n" + extra;
}

class LifecycleTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program"; }

  // Starts the program and lets it run cmd.txt.
  Process StartRun(const ProgramFolder& folder, std::map<std::string, std::string> env = {}) {
    // A run before this one in the folder wrote to the same log.
    const std::size_t logged = folder.Log().size();
    Process program = folder.Start({}, {}, std::move(env));
    EXPECT_TRUE(WaitUntil([&] { return folder.Log().find("起動完了", logged) != std::string::npos; }, seconds(30)))
        << ReadFile(folder.Path("output.txt"));
    EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0);
    return program;
  }

  // Nothing the run started is left: the browser and its helpers name the
  // run's folder in their command lines.
  static bool NothingLeft(const ProgramFolder& folder) {
    return WaitUntil([&] { return ProcessesNaming(folder.Dir() + "/").empty(); }, seconds(5));
  }
};

TEST_F(LifecycleTest, QuitFromAnIncludeStepEndsTheProgramAndItsBrowser) {
  Site site;
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), BrowserConfig());
  std::filesystem::create_directory(folder.Path("include"));
  WriteFile(folder.Path("include/quit.js"), "window.external.Quit();\r\n");
  WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\ninclude quit.js\r\n");
  Process program = StartRun(folder);
  ASSERT_TRUE(folder.WaitForLog("IncludeJS quit.js")) << folder.Log();

  EXPECT_EQ(program.Wait(seconds(10)), 0) << folder.Log();
  EXPECT_TRUE(NothingLeft(folder));

  // The browser's profile is free again: a second run connects at once
  // (a browser left running holds it, and the connect takes over 10 s).
  Process second = StartRun(folder);
  EXPECT_EQ(second.Wait(seconds(10)), 0) << folder.Log();
  EXPECT_TRUE(NothingLeft(folder));
}

TEST_F(LifecycleTest, QuitAfterTheLastStepEndsTheProgramAndItsBrowser) {
  Site site;
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), BrowserConfig("Quit=1\r\n"));
  WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\nsleep 100\r\n");
  Process program = StartRun(folder);

  EXPECT_EQ(program.Wait(seconds(30)), 0) << folder.Log();
  EXPECT_TRUE(NothingLeft(folder));
}

TEST_F(LifecycleTest, ClosingTheWindowEndsTheBrowserItStarted) {
  Site site;
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), BrowserConfig());
  WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\n");
  Process program = StartRun(folder);
  ASSERT_TRUE(folder.WaitForLog("CDP Ready")) << folder.Log();
  // The browser keeps its temporary files in a folder of the user's alone
  // in the runtime folder (where its sockets' paths fit), not in /tmp.
  const std::vector<pid_t> browser = ProcessesNaming(folder.Path("chrome-profile"));
  ASSERT_FALSE(browser.empty());
  std::string environment = "\n" + ReadFile("/proc/" + std::to_string(browser.front()) + "/environ");
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  const std::string tmpdir = "\nTMPDIR=" + folder.Environment().at("XDG_RUNTIME_DIR") + "/quorvane-browser-";
  const std::size_t at = environment.find(tmpdir);
  ASSERT_NE(at, std::string::npos) << environment;
  const std::string temp = environment.substr(at + 8, environment.find('\n', at + 1) - at - 8);
  EXPECT_EQ(std::filesystem::status(temp).permissions(), std::filesystem::perms::owner_all) << temp;

  EXPECT_EQ(CloseProgram(program), 0) << folder.Log();
  EXPECT_TRUE(NothingLeft(folder));
  EXPECT_FALSE(std::filesystem::exists(temp)) << "the browser's temporary folder outlived it";
}

TEST_F(LifecycleTest, LosingTheBrowserDuringAPageLoadStopsTheRun) {
  Site site;
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), BrowserConfig());
  WriteFile(folder.Path("cmd.txt"),
            site.Url("/stall") + "\r\nfetch('" + site.Url("/after") + "')\r\n");
  Process program = StartRun(folder);
  ASSERT_TRUE(WaitUntil([&] { return site.HeldRequests() > 0; }, seconds(30))) << folder.Log();

  for (const pid_t pid : ProcessesNaming(folder.Path("chrome-profile"))) kill(pid, SIGKILL);
  EXPECT_TRUE(folder.WaitForLog("[CDP] disconnected", seconds(10))) << folder.Log();
  EXPECT_TRUE(folder.WaitForLog("StepRunner: stopped", seconds(1))) << folder.Log();
  EXPECT_TRUE(program.Running());

  // Nothing waits any more: the close is not held up.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CloseProgram(program), 0) << folder.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_TRUE(NothingLeft(folder));
  // The run stopped: up to the program's end, which comes after whatever the
  // loss had queued, the step after the page was never started.
  EXPECT_EQ(site.AfterRequests(), 0);
  EXPECT_EQ(folder.Log().find("Advance - CallJS"), std::string::npos) << folder.Log();
}

// Every live process below `root`, from each process's parent in /proc.
std::vector<pid_t> LiveDescendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = '?';
    pid_t parent = 0;
    fields >> state >> parent;
    if (state != 'Z') children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// However the program ends, what it started ends with it: the controlled
// browser with every helper process and its DevTools port.
TEST_F(LifecycleTest, KillingTheProgramEndsEveryProcessItStarted) {
  Site site;
  ProgramFolder folder;
  const unsigned port = test_support::FreePort();
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nPort=" + std::to_string(port) + "\r\n");
  WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\n");
  Process program = StartRun(folder);
  ASSERT_TRUE(folder.WaitForLog("CDP Ready")) << folder.Log();
  const std::vector<pid_t> browser = ProcessesNaming(folder.Path("chrome-profile"));
  ASSERT_GE(browser.size(), 3u) << "the browser and its helpers";
  const std::vector<pid_t> started = LiveDescendants(program.Pid());
  for (const pid_t pid : browser) {
    EXPECT_NE(std::find(started.begin(), started.end(), pid), started.end()) << pid << " is not the program's";
  }
  ASSERT_TRUE(PortAccepts(port));

  program.Signal(SIGKILL);
  EXPECT_FALSE(program.Wait(seconds(5)));
  EXPECT_TRUE(WaitUntil([&] { return std::all_of(started.begin(), started.end(), Ended); }, seconds(5)));
  for (const pid_t pid : started) {
    EXPECT_TRUE(Ended(pid)) << pid << ": " << ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  }
  EXPECT_FALSE(PortAccepts(port));
}

std::string DatabaseConfig(const testsupport::MariaDbServer& server) {
  return "[database]\r\nHostName=127.0.0.1:" + std::to_string(server.Port()) +
         "\r\nDatabase=quorvane_app\r\nUserName=root\r\nPassword=\r\n";
}

// A chat call from an SQL row to a service that never answers: the request
// ends at its limit (shortened here), is logged as a time-out, and the
// program goes on.
TEST_F(LifecycleTest, AStalledChatServiceEndsInALoggedTimeOut) {
  testsupport::MariaDbServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  ASSERT_TRUE(server.Query("CREATE DATABASE quorvane_app")) << server.Error();
  Site site;
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), BrowserConfig(DatabaseConfig(server)));
  WriteFile(folder.Path("chat.sql"), "SELECT 'hello' AS cmd_ChatGPT\r\n");
  WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\nwindow.external.ExecuteNative('execSQLFile=chat.sql')\r\n");
  Process program = StartRun(folder, {{"QUORVANE_CHAT_URL", site.Url("")}, {"QUORVANE_HTTP_TIMEOUT_MS", "1500"}});

  EXPECT_TRUE(folder.WaitForLog("ChatGPT1: time-out", seconds(30))) << folder.Log();
  EXPECT_EQ(site.HeldRequests(), 1);
  EXPECT_TRUE(folder.WaitForLog("MySQL1->ExecuteSQL:End", seconds(5))) << folder.Log();
  EXPECT_EQ(CloseProgram(program), 0) << folder.Log();
  EXPECT_TRUE(NothingLeft(folder));
}

// SIGTERM while a statement runs: the window closes in the middle of the
// script, whose later statements still read the token list.
TEST_F(LifecycleTest, ClosingTheWindowDuringAnSqlScriptIsSafe) {
  testsupport::MariaDbServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  ASSERT_TRUE(server.Query("CREATE DATABASE quorvane_app")) << server.Error();
  ASSERT_TRUE(server.Query("CREATE TABLE quorvane_app.seen (v VARCHAR(40))")) << server.Error();
  Site site;
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), BrowserConfig(DatabaseConfig(server)));
  WriteFile(folder.Path("token.txt"), "tok_name=after-close\r\n");
  WriteFile(folder.Path("slow.sql"),
            "SELECT SLEEP(3) AS pause\r\n/*------------------------------*/\r\n"
            "INSERT INTO seen VALUES ('<#tok_name>')\r\n");
  WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\nwindow.external.ExecuteNative('execSQLFile=slow.sql')\r\n");
  Process program = StartRun(folder);
  ASSERT_TRUE(folder.WaitForLog("SELECT SLEEP(3)")) << folder.Log();

  EXPECT_EQ(CloseProgram(program), 0) << folder.Log();
  std::string seen;
  ASSERT_TRUE(server.Query("SELECT v FROM quorvane_app.seen", &seen)) << server.Error();
  EXPECT_EQ(seen, "after-close");
  EXPECT_TRUE(NothingLeft(folder));
}

// The names of the windows at the top of `display`'s tree, one a line.
std::string TopWindows(const ProgramFolder& folder, const std::string& display) {
  Process list;
  list.Start({"xwininfo", "-display", display, "-root", "-children"}, {{"PATH", "/usr/bin:/bin"}},
             folder.Path("windows.txt"));
  return list.Wait(seconds(10)) == 0 ? ReadFile(folder.Path("windows.txt")) : std::string();
}

// A signal ends the program as its close button does while a message box
// waits for an answer (the risk check's confirmation): the window's place
// is saved, and neither the control socket nor the browser is left.
TEST_F(LifecycleTest, ASignalEndsTheProgramWhileAMessageBoxIsOpen) {
  Xvfb xvfb(1280, 1024);
  ASSERT_FALSE(xvfb.Display().empty());
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Site site;
    ProgramFolder folder;
    WriteFile(folder.Path("config.ini"), BrowserConfig());
    WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\nwindow.external.RiskCheckFile()\r\n");
    Process program = StartRun(folder, {{"DISPLAY", xvfb.Display()}, {"QT_QPA_PLATFORM", "xcb"}});
    ASSERT_TRUE(folder.WaitForLog("OnBindingCalled method = [RiskCheckFile]")) << folder.Log();
    ASSERT_TRUE(std::filesystem::exists(folder.Path("run/quorvane.sock")));
    // The box bears the main window's title and class; Qt's hidden leader
    // window bears the title alone.
    const auto boxOpen = [&] {
      const std::string windows = TopWindows(folder, xvfb.Display());
      const std::string shown = "\"Quorvane\": (\"quorvane\"";
      std::size_t titled = 0;
      for (std::size_t at = windows.find(shown); at != std::string::npos; at = windows.find(shown, at + 1)) ++titled;
      return titled >= 2;
    };
    ASSERT_TRUE(WaitUntil(boxOpen, seconds(30))) << TopWindows(folder, xvfb.Display());
    program.Signal(signal);

    EXPECT_EQ(program.Wait(seconds(10)), 0) << folder.Log();
    EXPECT_NE(ReadFile(folder.Path("config.ini")).find("[Position]"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder.Path("run/quorvane.sock")));
    EXPECT_TRUE(NothingLeft(folder));
  }
}

}  // namespace
}  // namespace apptest
