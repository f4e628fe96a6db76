// The whole program, started as a process in a folder of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>

#include "tests/app/process.h"
#include "tests/app/recording_server.h"
#include "tests/support/mariadb/mariadb_server.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_folder.h"

namespace apptest {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

constexpr char kLoggingConfig[] = "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n";

std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Holds 127.0.0.1:8080 as another program would.
class PortBlocker {
 public:
  PortBlocker() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;  // past connections of earlier tests may linger
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 4) == 0;
  }
  ~PortBlocker() { close(fd_); }
  bool Bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

constexpr int kSmallScreenWidth = 1366;
constexpr int kSmallScreenHeight = 768;

bool WithinTheSmallScreen(int left, int top, int width, int height) {
  return left >= 0 && top >= 0 && left + width <= kSmallScreenWidth && top + height <= kSmallScreenHeight &&
         width >= 400 && height >= 300;
}

// The shown window lies wholly on the screen, at a usable size.
void ExpectWholeWindowOnTheSmallScreen(const std::string& display) {
  std::optional<ScreenRect> window;
  ASSERT_TRUE(WaitUntil([&] { return (window = ShownWindow(display, "Quorvane")).has_value(); }, seconds(30)));
  EXPECT_TRUE(WithinTheSmallScreen(window->left, window->top, window->width, window->height))
      << window->left << "," << window->top << " " << window->width << "x" << window->height;
}

// What the close saved is the window as it was at the end: on the screen.
void ExpectSavedPlaceOnTheSmallScreen(const std::string& config) {
  std::smatch place;
  ASSERT_TRUE(std::regex_search(config, place,
                                std::regex("\\[Position\\]\r\nTop=(-?\\d+)\r\nLeft=(-?\\d+)\r\n"
                                           "Width=(-?\\d+)\r\nHeight=(-?\\d+)\r\n")))
      << config;
  EXPECT_TRUE(WithinTheSmallScreen(std::stoi(place[2]), std::stoi(place[1]), std::stoi(place[3]),
                                   std::stoi(place[4])))
      << config;
}

// Starts the program as nobody in a folder that is root's, as an install into
// a system prefix gives every user; only the home folders are its own.
Process StartInAFolderOfRoot(const ProgramFolder& folder, std::map<std::string, std::string> env = {}) {
  for (const char* name : {"home", "run"}) EXPECT_EQ(chown(folder.Path(name).c_str(), 65534, 65534), 0);
  fs::permissions(folder.Dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  return folder.Start({"--reuid=65534", "--regid=65534", "--clear-groups", "--", folder.Exe()}, "/usr/bin/setpriv",
                      std::move(env));
}

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program"; }

  // Starts the program and waits until its constructor and FormCreate ran
  // (one more start line in the log than before).
  Process StartAndWait(const ProgramFolder& folder, const std::string& exe = {},
                       std::map<std::string, std::string> env = {}, const std::vector<std::string>& args = {}) {
    const std::size_t before = Count(folder.Log(), "起動完了");
    Process process = folder.Start(args, exe, std::move(env));
    EXPECT_TRUE(WaitUntil([&] { return Count(folder.Log(), "起動完了") > before; }, seconds(30)))
        << ReadFile(folder.Path("output.txt"));
    return process;
  }
};

TEST_F(ProgramTest, SecondStartEndsAtOnceWhileTheFirstRuns) {
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), kLoggingConfig);
  Process first = StartAndWait(folder);

  EXPECT_EQ(folder.Run({}, {}, seconds(5)), 0);
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(Count(folder.Log(), "起動完了"), 1u) << "the second start left a trace";

  EXPECT_EQ(CloseProgram(first), 0);
  // The lock is free again: a new start runs.
  Process again = StartAndWait(folder);
  EXPECT_EQ(CloseProgram(again), 0);
}

// Words that are not options (a file name, as a file manager hands one over)
// are ignored: a first start with them runs, a second beside it ends at once.
TEST_F(ProgramTest, WordsThatAreNotOptionsAreIgnoredByTheFirstStartAndTheSecond) {
  const std::vector<std::vector<std::string>> cases{{"notes.txt"}, {"two words.txt", "notes.txt"}, {"--", "--version"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProgramFolder folder;
    WriteFile(folder.Path("config.ini"), kLoggingConfig);
    Process first = StartAndWait(folder, {}, {}, args);
    ASSERT_TRUE(first.Running()) << ReadFile(folder.Path("output.txt"));

    std::vector<std::string> argv{folder.Exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process second;
    ASSERT_TRUE(second.Start(argv, folder.Environment(), folder.Path("second.txt")));
    EXPECT_EQ(second.Wait(seconds(5)), 0);
    EXPECT_EQ(ReadFile(folder.Path("second.txt")), "") << "a second start says nothing";
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(Count(folder.Log(), "起動完了"), 1u) << "the second start left a trace";
    EXPECT_EQ(CloseProgram(first), 0);
  }
}

TEST_F(ProgramTest, CopyUnderAnotherNameIsNotBlocked) {
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), kLoggingConfig);
  Process first = StartAndWait(folder);
  const std::string other = folder.CopyExeAs("Other.Name.bin");

  // It runs, without a server: the first copy holds the port.
  Process second = other.empty() ? Process() : folder.Start({}, other);
  EXPECT_TRUE(WaitUntil([&] { return Count(folder.Log(), "起動失敗: 127.0.0.1:8080 を別のプログラムが使用している") == 1; },
                        seconds(30)))
      << folder.Log();
  EXPECT_TRUE(second.Running());
  EXPECT_EQ(CloseProgram(second), 0);
  EXPECT_EQ(CloseProgram(first), 0);
}

TEST_F(ProgramTest, WithoutConfigTakesDefaultsAndWritesOnlyUserAgentThenPosition) {
  ProgramFolder folder;
  Process program = folder.Start();
  // The server answers before the window reads its files; the day's data log
  // is made after config.ini is written.
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(8080) && fs::exists(folder.DataLogPath()); }, seconds(30)))
      << ReadFile(folder.Path("output.txt"));

  EXPECT_EQ(WithoutCr(ReadFile(folder.Path("config.ini"))), "[Browser]\nUserAgent=\n");
  EXPECT_TRUE(fs::exists(folder.LogPath()));
  ASSERT_TRUE(fs::exists(folder.DataLogPath()));
  EXPECT_EQ(fs::file_size(folder.DataLogPath()), 0u);
  // SaveLog defaults to 0: nothing after the settings reaches the file.
  EXPECT_EQ(ReadFile(folder.LogPath()), "");

  EXPECT_EQ(CloseProgram(program), 0);
  const std::string config = WithoutCr(ReadFile(folder.Path("config.ini")));
  EXPECT_TRUE(std::regex_match(config, std::regex("\\[Browser\\]\nUserAgent=\n\n?\\[Position\\]\n"
                                                  "Top=-?\\d+\nLeft=-?\\d+\nWidth=\\d+\nHeight=\\d+\n")))
      << config;
  EXPECT_FALSE(PortAccepts(8080)) << "the server outlived the window";
}

// The server answers before the window exists: a SIGTERM as soon as it does
// still lets the window come up, then closes it as its close button would.
TEST_F(ProgramTest, TerminationAsSoonAsThePortAnswersClosesTheWindowOnceItIsUp) {
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), kLoggingConfig);
  Process program = folder.Start();
  ASSERT_TRUE(WaitUntil([] { return PortAccepts(8080); }, seconds(30))) << ReadFile(folder.Path("output.txt"));

  EXPECT_EQ(CloseProgram(program), 0) << ReadFile(folder.Path("output.txt"));
  EXPECT_EQ(Count(folder.Log(), "起動完了"), 1u) << folder.Log();
  EXPECT_NE(ReadFile(folder.Path("config.ini")).find("[Position]"), std::string::npos);
  EXPECT_FALSE(PortAccepts(8080)) << "the server outlived the window";
}

TEST_F(ProgramTest, WindowPlaceRoundTripsThroughClose) {
  struct Case {
    int top, left, width, height;
  };
  // Places partly off the screen are left to SavedPlaceOnADesktop: the
  // window-less platform nudges a window whose frame starts above or left of
  // the screen, as a window manager may, at a time of its own.
  for (const Case c : {Case{40, 30, 640, 480}, Case{0, 0, 700, 500}}) {
    ProgramFolder folder;
    const std::string position = "[Position]\r\nTop=" + std::to_string(c.top) + "\r\nLeft=" + std::to_string(c.left) +
                                 "\r\nWidth=" + std::to_string(c.width) + "\r\nHeight=" + std::to_string(c.height) +
                                 "\r\n";
    WriteFile(folder.Path("config.ini"), kLoggingConfig + position);
    Process program = StartAndWait(folder);
    EXPECT_EQ(CloseProgram(program), 0);
    EXPECT_EQ(ReadFile(folder.Path("config.ini")), kLoggingConfig + position) << c.top << "," << c.left;
  }
}

// A saved place on a desktop of one 1280 x 1024 screen, with no window manager
// to add a frame: kept while the user can reach the window, partly off the
// screen or not; a window larger than the screen is cut to it, one whose title
// bar cannot be grabbed is centred.
TEST_F(ProgramTest, SavedPlaceOnADesktop) {
  const struct {
    const char* what;
    const char* saved;
    const char* kept;
  } cases[] = {
      {"a window-less run's place: 1000 x 800 centred on a smaller screen that is not there",
       "Top=-100\r\nLeft=-100\r\nWidth=1000\r\nHeight=800\r\n",
       "Top=112\r\nLeft=140\r\nWidth=1000\r\nHeight=800\r\n"},
      {"its top 20 rows and left 20 columns off the screen: kept",
       "Top=-20\r\nLeft=-20\r\nWidth=640\r\nHeight=480\r\n",
       "Top=-20\r\nLeft=-20\r\nWidth=640\r\nHeight=480\r\n"},
      {"running off the bottom right, its title bar on the screen: kept",
       "Top=1000\r\nLeft=900\r\nWidth=640\r\nHeight=480\r\n",
       "Top=1000\r\nLeft=900\r\nWidth=640\r\nHeight=480\r\n"},
      {"larger than the screen: cut to it", "Top=-20\r\nLeft=-20\r\nWidth=1400\r\nHeight=1100\r\n",
       "Top=0\r\nLeft=0\r\nWidth=1280\r\nHeight=1024\r\n"},
      {"its title bar above the screen: centred", "Top=-400\r\nLeft=100\r\nWidth=640\r\nHeight=480\r\n",
       "Top=272\r\nLeft=320\r\nWidth=640\r\nHeight=480\r\n"},
  };
  Xvfb xvfb(1280, 1024);
  ASSERT_FALSE(xvfb.Display().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramFolder folder;
    WriteFile(folder.Path("config.ini"), std::string(kLoggingConfig) + "[Position]\r\n" + c.saved);
    Process program = StartAndWait(folder, {}, {{"DISPLAY", xvfb.Display()}, {"QT_QPA_PLATFORM", "xcb"}});
    EXPECT_EQ(CloseProgram(program), 0);
    EXPECT_EQ(ReadFile(folder.Path("config.ini")), std::string(kLoggingConfig) + "[Position]\r\n" + c.kept);
  }
}

TEST_F(ProgramTest, WithoutADisplaySaysSoInOneLineAndFails) {
  const struct {
    const char* what;
    std::map<std::string, std::string> set;
  } cases[] = {
      {"nothing set", {}},
      {"a display that does not answer", {{"DISPLAY", ":987"}}},
      {"the X platform asked for, no display", {{"QT_QPA_PLATFORM", "xcb"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramFolder folder;
    std::map<std::string, std::string> env = folder.Environment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.erase(name);
    for (const auto& [name, value] : c.set) env[name] = value;
    Process program;
    ASSERT_TRUE(program.Start({folder.Exe()}, env, folder.Path("output.txt")));
    EXPECT_EQ(program.Wait(seconds(20)), 1);
    EXPECT_EQ(ReadFile(folder.Path("output.txt")),
              "Quorvane: no display; run under a desktop session, or set QT_QPA_PLATFORM=offscreen for a "
              "window-less run\n");
    EXPECT_FALSE(fs::exists(folder.Path("log"))) << "no window was made";
  }
}

TEST_F(ProgramTest, AsRootTheEmbeddedBrowserRunsWithoutItsSandbox) {
  if (geteuid() != 0) GTEST_SKIP() << "runs only as root";
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), kLoggingConfig);
  std::map<std::string, std::string> env = folder.Environment();
  env.erase("QTWEBENGINE_DISABLE_SANDBOX");  // as a user's shell has it
  env["QUORVANE_TRACE"] = "1";
  Process program;
  ASSERT_TRUE(program.Start({folder.Exe()}, env, folder.Path("output.txt")));
  // The embedded browser asks for the start page only when it runs.
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFile(folder.Path("output.txt")).find("HTTP SFS Export OK File=[\\index.html]") != std::string::npos; },
      seconds(30)))
      << ReadFile(folder.Path("output.txt"));
  EXPECT_TRUE(folder.WaitForLog("WebView: running as root; the embedded browser runs without its sandbox", seconds(10)))
      << folder.Log();
  EXPECT_EQ(CloseProgram(program), 0);
}

// Each cause of a start without a server is named, with what to do, in the
// log and on standard error (the page and the status bar show the same
// text), and the start is never reported as 起動完了.
TEST_F(ProgramTest, EachStartFailureIsNamedAndNotReportedAsAStart) {
  // A screen on which the explanation, on one line, is far wider.
  Xvfb xvfb(kSmallScreenWidth, kSmallScreenHeight);
  ASSERT_FALSE(xvfb.Display().empty());
  const std::map<std::string, std::string> env{{"DISPLAY", xvfb.Display()}, {"QT_QPA_PLATFORM", "xcb"}};
  const unsigned closedPort = test_support::FreePort();
  const struct {
    const char* what;
    std::string config;
    bool portTaken;
    bool folderReadOnly;
    std::string said;
    std::string logged;  // the error of the step, before the explanation
  } cases[] = {
      {"the port taken", kLoggingConfig, true, false,
       "127.0.0.1:8080 を別のプログラムが使用しているため、ローカルサーバーを起動できません",
       "TForm1 - Error LocalHttpServer.Activate - cannot bind 127.0.0.1:8080"},
      {"the database not answering",
       std::string(kLoggingConfig) + "[database]\r\nHostName=127.0.0.1:" + std::to_string(closedPort) +
           "\r\nUserName=root\r\n",
       false, false, "config.ini の [database] に指定されたデータベースに接続できないため、ローカルサーバーを起動していません（Can't connect",
       "TForm1 - Error Can't connect"},
      {"the folder not writable", kLoggingConfig, false, true, "に書き込めないため、起動を中止しました", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folderReadOnly && geteuid() != 0) {
      std::cout << "skipped: running the program as another user needs root\n";
      continue;
    }
    ProgramFolder folder;
    WriteFile(folder.Path("config.ini"), c.config);
    std::optional<PortBlocker> blocker;
    if (c.portTaken) {
      ASSERT_TRUE(blocker.emplace().Bound());
    }
    Process program = c.folderReadOnly ? StartInAFolderOfRoot(folder, env) : folder.Start({}, {}, env);
    const std::string output = folder.Path("output.txt");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(output).find(c.said) != std::string::npos; }, seconds(30)))
        << ReadFile(output);
    // One line on standard error names the cause and what to do.
    const std::string said = ReadFile(output).substr(ReadFile(output).find("Quorvane: "));
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_NE(said.find("再起動してください。\n"), std::string::npos) << said;
    if (c.folderReadOnly) {
      EXPECT_NE(said.find(folder.Dir() + "/ に書き込めない"), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(folder.Path("log"))) << "nothing is made in the folder";
    } else {
      const std::string log = folder.Log();
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_NE(log.find("起動失敗: " + said.substr(std::string("Quorvane: ").size(), said.find('\n') - 10)),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("起動完了"), std::string::npos) << log;
      EXPECT_EQ(log.find("HTTPServer:Active"), std::string::npos);
      EXPECT_TRUE(fs::exists(folder.DataLogPath())) << "the steps before the server ran";
    }
    if (!c.portTaken) {
      EXPECT_FALSE(PortAccepts(8080));
    }
    ExpectWholeWindowOnTheSmallScreen(xvfb.Display());
    EXPECT_TRUE(program.Running());
    EXPECT_EQ(CloseProgram(program), 0);
    if (!c.folderReadOnly) ExpectSavedPlaceOnTheSmallScreen(ReadFile(folder.Path("config.ini")));
  }
}

// On a 1366 x 768 screen the whole window, its frame and status bar
// included, lies on the screen in a normal start and with a saved size no
// one can use (each failed start is looked at so with its explanation).
TEST_F(ProgramTest, WholeWindowStaysOnASmallScreenInANormalStart) {
  Xvfb xvfb(kSmallScreenWidth, kSmallScreenHeight);
  ASSERT_FALSE(xvfb.Display().empty());
  for (const std::string position : {"", "[Position]\r\nTop=10\r\nLeft=10\r\nWidth=0\r\nHeight=-5\r\n"}) {
    SCOPED_TRACE(position.empty() ? "the default place" : "a saved size no one can use");
    ProgramFolder folder;
    WriteFile(folder.Path("config.ini"), kLoggingConfig + position);
    Process program = StartAndWait(folder, {}, {{"DISPLAY", xvfb.Display()}, {"QT_QPA_PLATFORM", "xcb"}});
    ExpectWholeWindowOnTheSmallScreen(xvfb.Display());
    EXPECT_EQ(CloseProgram(program), 0);
    ExpectSavedPlaceOnTheSmallScreen(ReadFile(folder.Path("config.ini")));
  }
}

// A tool that drops the sections it does not know took the web application
// away: the start is named as failed, with what to do, and never as 起動完了.
TEST_F(ProgramTest, WithoutItsWebApplicationTheStartIsNotReportedAsFinished) {
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), kLoggingConfig);
  Process strip;
  ASSERT_TRUE(strip.Start({"objcopy", "--remove-section=.quorvane.www", folder.Exe()}, {{"PATH", "/usr/bin:/bin"}},
                          folder.Path("objcopy.txt")));
  ASSERT_EQ(strip.Wait(seconds(30)), 0) << ReadFile(folder.Path("objcopy.txt"));
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動失敗: ")) << ReadFile(folder.Path("output.txt"));
  const std::string log = folder.Log();
  EXPECT_NE(log.find("起動失敗: この実行ファイルの Web アプリケーションを開けないため"), std::string::npos) << log;
  EXPECT_NE(log.find("carries no web application"), std::string::npos) << log;
  EXPECT_EQ(log.find("起動完了"), std::string::npos) << log;
  EXPECT_NE(ReadFile(folder.Path("output.txt")).find("Quorvane: この実行ファイルの Web アプリケーションを開けない"),
            std::string::npos);
  EXPECT_EQ(CloseProgram(program), 0);
}

TEST_F(ProgramTest, ReachableDatabaseIsConnectedBeforeTheServer) {
  testsupport::MariaDbServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  ASSERT_TRUE(server.Query("CREATE DATABASE quorvane_app")) << server.Error();
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), std::string(kLoggingConfig) + "[database]\r\nHostName=127.0.0.1:" +
                                           std::to_string(server.Port()) +
                                           "\r\nDatabase=quorvane_app\r\nUserName=root\r\nPassword=\r\n");
  Process program = StartAndWait(folder);

  EXPECT_NE(folder.Log().find("HTTPServer:Active"), std::string::npos) << folder.Log();
  std::string sessions;
  ASSERT_TRUE(server.Query("SELECT COUNT(*) FROM information_schema.processlist WHERE db = 'quorvane_app'",
                           &sessions));
  EXPECT_EQ(sessions, "1");
  EXPECT_EQ(CloseProgram(program), 0);
}

TEST_F(ProgramTest, ServesTheStartPageFromItsOwnExecutable) {
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), kLoggingConfig);
  // The server's trace shows every answer; the browser asks for the start
  // page under its hidden name with the run's token, then its style and image.
  Process program = StartAndWait(folder, {}, {{"QUORVANE_TRACE", "1"}});
  const std::string page = "HTTP SFS Export OK File=[\\index.html] Size=" +
                           std::to_string(fs::file_size(WWW_DIR "/index.html"));
  for (const std::string& line :
       {page, std::string("HTTP GET OK File=[\\css\\style.css]"), std::string("HTTP GET OK File=[\\img\\logo.png]")}) {
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(folder.Path("output.txt")).find(line) != std::string::npos; },
                          seconds(30)))
        << line << "\n" << ReadFile(folder.Path("output.txt"));
  }
  const std::string output = ReadFile(folder.Path("output.txt"));
  EXPECT_EQ(output.find("HTTP GET 503"), std::string::npos);
  // The engine's report of its graphics set-up stays off standard error.
  EXPECT_EQ(output.find("qt.webenginecontext"), std::string::npos) << output;
  EXPECT_EQ(output.find("GL Type"), std::string::npos);
  EXPECT_EQ(output.find("HTTP GET EXCEPTION"), std::string::npos);
  EXPECT_EQ(folder.Log().find("EdgeBrowser1CreateWebViewCompleted - Error"), std::string::npos) << folder.Log();
  EXPECT_EQ(CloseProgram(program), 0);
}

// The web application needs none of the windows: the server holds it while
// the window still waits for its database (here one that takes the
// connection and never greets, for the client's 15 s), so the embedded
// browser's first request is never turned away with 503.
TEST_F(ProgramTest, ServesItsWebApplicationBeforeTheWindowIsUp) {
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), std::string(kLoggingConfig) + "[database]\r\nHostName=127.0.0.1:" +
                                           std::to_string(ntohs(address.sin_port)) + "\r\nUserName=root\r\n");
  Process program = folder.Start({}, {}, {{"QUORVANE_TRACE", "1"}});
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(folder.Path("output.txt")).find("HTTP SFS Open OK, served") !=
                                     std::string::npos; },
                        seconds(30)))
      << ReadFile(folder.Path("output.txt"));
  // The window had not got past its database yet.
  const std::string early = folder.Log();
  EXPECT_EQ(early.find("TForm1 - Error"), std::string::npos) << early;
  EXPECT_EQ(early.find("起動"), std::string::npos) << early;
  // Refused now: the start goes on, stops the server as a failed database
  // does, and holds the web application for the window alone.
  close(silent);
  EXPECT_TRUE(folder.WaitForLog("TForm1 - Error")) << folder.Log();
  EXPECT_TRUE(folder.WaitForLog("起動失敗: ")) << folder.Log();
  EXPECT_EQ(folder.Log().find("EdgeBrowser1CreateWebViewCompleted - Error"), std::string::npos) << folder.Log();
  EXPECT_EQ(CloseProgram(program), 0);
}

TEST_F(ProgramTest, PostDeliversTheMessageToTheRunningInstance) {
  ProgramFolder folder;
  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 1) << "no instance runs yet";
  EXPECT_NE(ReadFile(folder.Path("output.txt")).find("no running instance answered"), std::string::npos)
      << ReadFile(folder.Path("output.txt"));
  EXPECT_EQ(folder.Run({"--post"}), 2) << "no message named";
  EXPECT_FALSE(fs::exists(folder.Path("log"))) << "--post started the program";

  // The message starts the controlled browser: on a port of its own, so
  // nothing else on the machine answers in its place.
  WriteFile(folder.Path("config.ini"), std::string(kLoggingConfig) +
                                           "Port=" + std::to_string(test_support::FreePort()) + "\r\n");
  Process program = StartAndWait(folder);
  EXPECT_EQ(folder.Run({"--post", "WM_APP_ADVANCE"}), 2) << "only WM_APP_INITCDP may come from outside";
  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0);
  EXPECT_TRUE(folder.WaitForLog("CDP Ready & WM_APP_ADVANCE posted", seconds(30))) << folder.Log();
  EXPECT_EQ(CloseProgram(program), 0);
}

// What the command line asks for is answered without a window.
TEST_F(ProgramTest, OptionsAreAnsweredWithoutStartingTheProgram) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string pattern;  // the whole output
  } cases[] = {
      {{"--help"}, 0, "Usage: quorvane \\[OPTION\\]\n[\\s\\S]*--post WM_APP_INITCDP[\\s\\S]*--protect-setting[\\s\\S]*--version[\\s\\S]*"
                      "Exit status:[\\s\\S]*config\\.ini[\\s\\S]*token\\.txt[\\s\\S]*cmd\\.txt[\\s\\S]*"
                      "Files in the current folder[^\\n]*\\n  prompt1\\.txt[\\s\\S]*QUORVANE_TRACE[\\s\\S]*"
                      "QUORVANE_CHAT_URL[\\s\\S]*XDG_RUNTIME_DIR[\\s\\S]*"},
      {{"-h"}, 0, "Usage: quorvane [\\s\\S]*"},
      {{"--version"}, 0, "quorvane \\d+\\.\\d+(\\.\\d+)* \\(commit [0-9a-f]{7,}(-dirty)?\\)\n"},
      {{"--verbose"}, 2, "Quorvane: unknown option '--verbose'; quorvane --help lists the options\n"},
      {{"-"}, 2, "Quorvane: unknown option '-'; quorvane --help lists the options\n"},
      // Words before the first option are passed over; what follows it is not read.
      {{"notes.txt", "--verbose"}, 2, "Quorvane: unknown option '--verbose'; quorvane --help lists the options\n"},
      {{"notes.txt", "--version", "--verbose"}, 0, "quorvane \\d+\\.\\d+(\\.\\d+)* \\(commit [0-9a-f]{7,}(-dirty)?\\)\n"},
      {{"--post", "WM_APP_INITCDP", "extra"}, 2, "Quorvane: usage --post WM_APP_INITCDP, to a running instance\n"},
      {{"--post"}, 2, "Quorvane: usage --post WM_APP_INITCDP, to a running instance\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramFolder folder;
    EXPECT_EQ(folder.Run(c.args), c.code);
    const std::string output = ReadFile(folder.Path("output.txt"));
    EXPECT_TRUE(std::regex_match(output, std::regex(c.pattern))) << output;
    EXPECT_FALSE(fs::exists(folder.Path("log"))) << "the program started";
    EXPECT_FALSE(fs::exists(folder.Path("config.ini")));
  }
}

// A --post the running copy cannot carry out fails, with its reason, and
// the reason says what is looked for and how to set it, or what the
// browser did.
TEST_F(ProgramTest, PostFailsWhenTheControlledBrowserCannotBeStarted) {
  const int port = test_support::FreePort();
  const test_support::TempFolder bin;
  const std::string ending = (bin.Root() / "ending-browser").string();
  WriteFile(ending, "#!/bin/sh\necho 'cannot open the display' >&2\nexit 5\n");
  fs::permissions(ending, fs::perms::owner_all);
  // Aborts as a browser does, its reason followed by lines of its helpers.
  const std::string aborting = (bin.Root() / "aborting-browser").string();
  WriteFile(aborting,
            "#!/bin/sh\necho '[1:1:1215/121144.509896:FATAL:process_singleton_posix.cc:315] Socket path too long: "
            "/x/SingletonSocket.' >&2\necho '[2:2:0100/000000.349817:ERROR:zygote_linux.cc:662] write: Broken pipe "
            "(32)' >&2\nkill -ABRT $$\n");
  fs::permissions(aborting, fs::perms::owner_all);
  const struct {
    const char* what;
    std::string chromeExe;
    std::string scenario;  // of the stand-in browser
    std::string said;
  } cases[] = {
      {"a ChromeExe that is not there", "/nonexistent/chromium", "",
       "ChromeExe に指定されたファイルが存在しません。  /nonexistent/chromium  config.ini の [Browser] ChromeExe を"
       "確認してください。"},
      {"no browser on the PATH", "", "",
       "Chromium 系のブラウザーが見つかりませんでした。  PATH に chromium、chromium-browser、google-chrome の"
       "いずれもありません。Chromium（または Google Chrome）をインストールするか、config.ini の [Browser] "
       "ChromeExe に"},
      {"a browser that answers {} at /json/version", FAKE_ENDPOINT, "no-ws-url",
       "the browser answered on DevTools port " + std::to_string(port) +
           ", but not as a DevTools endpoint: webSocketDebuggerUrl not found"},
      {"a browser that ends at once", ending, "",
       "the browser ended before it answered on DevTools port " + std::to_string(port) + ": it exited with status 5, "},
      {"a browser that aborts with its reason", aborting, "",
       "the browser ended before it answered on DevTools port " + std::to_string(port) +
           ": it was killed by signal 6 (Aborted), "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramFolder folder;
    WriteFile(folder.Path("config.ini"), std::string(kLoggingConfig) + "ChromeExe=" + c.chromeExe +
                                             "\r\nPort=" + std::to_string(port) + "\r\n");
    // An empty PATH: no browser of the machine is found.
    Process program =
        StartAndWait(folder, {}, {{"PATH", folder.Path("no-bin")}, {"QUORVANE_FAKE_SCENARIO", c.scenario}});
    Process post = folder.Start({"--post", "WM_APP_INITCDP"});
    EXPECT_EQ(post.Wait(seconds(30)), 1);
    const std::string output = ReadFile(folder.Path("output.txt"));
    EXPECT_NE(output.find("Quorvane: the running instance could not carry out WM_APP_INITCDP: " + c.said),
              std::string::npos)
        << output;
    if (c.chromeExe == ending) {
      EXPECT_NE(output.find(" ms after its start; its last lines: cannot open the display"), std::string::npos)
          << output;
      EXPECT_EQ(folder.Log().find("CDP待機タイムアウト"), std::string::npos) << folder.Log();
    }
    if (c.chromeExe == aborting) {
      EXPECT_NE(output.find(" ms after its start: Socket path too long: /x/SingletonSocket.; its last lines: "),
                std::string::npos)
          << output;
    }
    EXPECT_TRUE(program.Running());
    EXPECT_EQ(CloseProgram(program), 0);
  }
}

// The browser's sockets lie outside the program's folder: installed at a path
// far longer than a socket's address leaves for it (70 bytes; a user's
// ~/Downloads/<name>-1.0-linux/lib/<name> is 52), the program gets its
// browser and the command file runs.
TEST_F(ProgramTest, FromAFolderWithALongPathTheBrowserStartsAndTheCommandFileRuns) {
  RecordingServer site(Pages{{"/", "<!DOCTYPE html><title>p</title><p>page</p>"}});
  ProgramFolder folder("quorvane", 70);
  ASSERT_EQ(folder.Dir().size(), 70u);
  WriteFile(folder.Path("config.ini"), std::string(kLoggingConfig) + "Quit=1\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\n");
  WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\n");
  Process program = StartAndWait(folder);
  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0) << ReadFile(folder.Path("output.txt"));
  EXPECT_EQ(program.Wait(seconds(60)), 0) << folder.Log();
  EXPECT_NE(folder.Log().find("cmd.txt の実行が完了しました（1 ステップ）"), std::string::npos) << folder.Log();
  EXPECT_GE(site.Requests(), 1u) << "the page was asked for";
}

// A start that stopped before reading config.ini (its log folder is a file)
// knows no browser to drive: every --post is answered with why the start
// stopped and what to do, and no browser is started.
TEST_F(ProgramTest, AStartThatStoppedAnswersEveryPostWithItsReasonAndStartsNoBrowser) {
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), std::string(kLoggingConfig) +
                                           "Port=" + std::to_string(test_support::FreePort()) + "\r\n");
  WriteFile(folder.Path("log"), "a file where the log folder belongs\n");
  const std::string stopped = "ログファイルを作れないため、起動を中止しました（Cannot create file \"" +
                              folder.Path("log/") + fs::path(folder.LogPath()).filename().string() +
                              "\". Not a directory）。";
  const std::string remedy = "log フォルダーに書き込めるようにしてから、再起動してください。";
  Process program = folder.Start();
  const std::string output = folder.Path("output.txt");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(output).find(remedy) != std::string::npos; }, seconds(30)))
      << ReadFile(output);
  EXPECT_NE(ReadFile(output).find("Quorvane: " + stopped), std::string::npos) << ReadFile(output);
  for (int post = 0; post < 3; ++post) {
    SCOPED_TRACE(post);
    EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 1);
    const std::string said = ReadFile(output);
    EXPECT_NE(said.find("Quorvane: the running instance could not carry out WM_APP_INITCDP: the program's start "
                        "stopped, so it starts no browser: " +
                        stopped),
              std::string::npos)
        << said;
    EXPECT_TRUE(said.ends_with(remedy + "\n")) << said;
    EXPECT_TRUE(ProcessesNaming("--user-data-dir=" + folder.Path("chrome-profile")).empty()) << "a browser was started";
    EXPECT_FALSE(fs::exists(folder.Path("chrome-profile"))) << "a browser was started";
  }
  EXPECT_TRUE(program.Running());
  EXPECT_EQ(CloseProgram(program), 0);
}

// A browser window asked for (a config.ini that cannot be read gives the
// default) beside a display that does not answer: the browser would end at
// once, so it runs headless, and the command file runs.
TEST_F(ProgramTest, ABrowserWindowBesideADisplayThatDoesNotAnswerRunsHeadless) {
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nQuit=1\r\nTimeout=20000\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\n");
  fs::create_directory(folder.Path("token.txt"));
  WriteFile(folder.Path("cmd.txt"), "sleep 100\r\n");
  Process program = StartAndWait(folder, {}, {{"DISPLAY", ":987"}});
  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}, {}, seconds(60)), 0)
      << folder.Log() << ReadFile(folder.Path("output.txt"));
  EXPECT_EQ(program.Wait(seconds(60)), 0) << folder.Log();
  EXPECT_NE(folder.Log().find("LaunchChrome: the display :987 does not answer, the browser runs headless"),
            std::string::npos)
      << folder.Log();
  EXPECT_NE(folder.Log().find("cmd.txt の実行が完了しました（1 ステップ）"), std::string::npos) << folder.Log();
}

// The log holds what pages send, tokens among them: it and its data log are
// the user's alone, those an older version left open are closed up, and a log
// on a full disk is said once, however much is logged after it.
TEST_F(ProgramTest, TheLogIsItsUsersAloneAndALogThatCannotBeWrittenIsSaidOnce) {
  const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  {
    ProgramFolder folder;
    WriteFile(folder.Path("config.ini"), kLoggingConfig);
    fs::create_directories(fs::path(folder.LogPath()).parent_path());
    for (const std::string& path : {folder.LogPath(), folder.DataLogPath()}) {
      WriteFile(path, "old\r\n");
      fs::permissions(path, ownerOnly | fs::perms::group_read | fs::perms::others_read);
    }
    Process program = StartAndWait(folder);
    EXPECT_EQ(fs::status(folder.LogPath()).permissions(), ownerOnly);
    EXPECT_EQ(fs::status(folder.DataLogPath()).permissions(), ownerOnly);
    EXPECT_TRUE(folder.Log().starts_with("old\r\n")) << folder.Log();
    EXPECT_EQ(CloseProgram(program), 0);
  }
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"),
            std::string(kLoggingConfig) + "ChromeExe=/nonexistent/chromium\r\nPort=" +
                std::to_string(test_support::FreePort()) + "\r\n");
  fs::create_directories(fs::path(folder.LogPath()).parent_path());
  fs::create_symlink("/dev/full", folder.LogPath());
  Process program = folder.Start();
  const std::string said = "ログファイル " + folder.LogPath() + " に書き込めません（No space left on device）";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(folder.Path("output.txt")).find(said) != std::string::npos; },
                        seconds(30)))
      << ReadFile(folder.Path("output.txt"));
  // More lines that cannot be written: a --post that fails logs its own.
  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 1);
  EXPECT_EQ(CloseProgram(program), 0);
  EXPECT_EQ(Count(ReadFile(folder.Path("output.txt")), said), 1u) << ReadFile(folder.Path("output.txt"));
  EXPECT_EQ(fs::status("/dev/full").type(), fs::file_type::character);
}

// A --post beside a runtime folder that others may enter says what is
// wrong there, and that no instance listens, not that a socket is another
// user's.
TEST_F(ProgramTest, APostBesideAnOpenRuntimeFolderSaysWhatIsWrongThere) {
  ProgramFolder folder;
  const std::string runtime = folder.Environment().at("XDG_RUNTIME_DIR");
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 1);
  const std::string output = ReadFile(folder.Path("output.txt"));
  EXPECT_EQ(output, "Quorvane: " + runtime +
                        " is not a folder of this user closed to others (open to others, mode 0755); no control "
                        "socket is there, so no instance runs; WM_APP_INITCDP was not sent\n");
}

// A start beside such a folder is refused: it could not start, and says
// why, with the exit status --help gives for that.
TEST_F(ProgramTest, AStartBesideAnOpenRuntimeFolderIsRefusedAsOneThatCouldNotStart) {
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), kLoggingConfig);
  const std::string runtime = folder.Environment().at("XDG_RUNTIME_DIR");
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(folder.Run({}, {}, seconds(30)), 1);
  const std::string output = ReadFile(folder.Path("output.txt"));
  EXPECT_NE(output.find("Quorvane: no single-instance lock, so the program does not start: " + runtime +
                        " is not a folder of this user closed to others (open to others, mode 0755)"),
            std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(folder.Path("log"))) << "the program started";
}

TEST_F(ProgramTest, StartHiddenWithoutNotificationAreaShowsTheWindow) {
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), std::string(kLoggingConfig) + "[Mail]\r\nStartHidden=1\r\n");
  Process program = StartAndWait(folder);
  EXPECT_TRUE(folder.WaitForLog("TrayIcon: no notification area; the window is shown", seconds(10)))
      << folder.Log();
  EXPECT_EQ(CloseProgram(program), 0);
}

TEST_F(ProgramTest, DeveloperToolsPortIsRefused) {
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), kLoggingConfig);
  const unsigned byVariable = test_support::FreePort();
  const unsigned byFlag = test_support::FreePort();
  Process program = StartAndWait(
      folder, {},
      {{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(byVariable)},
       {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --remote-debugging-port=" + std::to_string(byFlag)},
       {"QUORVANE_TRACE", "1"}});
  // The engine opens such a port as its browser starts, before it asks for
  // the first page.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(folder.Path("output.txt")).find("HTTP GET OK") != std::string::npos; },
                        seconds(30)))
      << ReadFile(folder.Path("output.txt"));
  EXPECT_FALSE(PortAccepts(byVariable));
  EXPECT_FALSE(PortAccepts(byFlag));
  EXPECT_EQ(CloseProgram(program), 0);
}

// A config.ini the program cannot read costs its settings only: the start
// goes on with the defaults (the browser on its default port), the server
// answers, a --post sent while the window is still made is carried out and
// cmd.txt runs; the close does not write the file. A --post to the running
// program is answered at once (timed from its launch to its exit: a figure,
// which a loaded machine stretches; a program that does not serve its socket
// shows as no answer).
TEST_F(ProgramTest, ConfigThatCannotBeReadIsLoggedAndTheStartGoesOn) {
  const unsigned kDefaultDevToolsPort = 9222;
  ASSERT_FALSE(PortAccepts(kDefaultDevToolsPort)) << "the default DevTools port is in use by another program";
  const std::string overCap = "[Browser]\r\n;" + std::string(4 * 1024 * 1024 + 1 - 14, 'x') + "\r\n";
  ASSERT_EQ(overCap.size(), 4u * 1024 * 1024 + 1);
  const struct {
    const char* what;
    std::string bytes;  // empty: config.ini is a link to itself
    std::string error;
  } cases[] = {
      {"not UTF-8", "[Mail]\r\nStartHidden=\xff\xfe" "1\r\n", "config.ini\" is not valid UTF-8"},
      {"one byte over the cap", overCap, "config.ini\" is larger than 4194304 bytes"},
      {"a link to itself", "", "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingServer site(Pages{{"/", "<!DOCTYPE html><title>p</title><p>page</p>"}});
    ProgramFolder folder;
    if (c.bytes.empty()) {
      fs::create_symlink("config.ini", folder.Path("config.ini"));
    } else {
      WriteFile(folder.Path("config.ini"), c.bytes);
    }
    WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\n");
    Process program = folder.Start();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder.Path("run/quorvane.sock")); }, seconds(30)))
        << ReadFile(folder.Path("output.txt"));

    EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}, {}, seconds(60)), 0) << ReadFile(folder.Path("output.txt"));
    EXPECT_TRUE(WaitUntil([&] { return !site.Tokens("/").empty(); }, seconds(30))) << folder.Log();
    EXPECT_TRUE(PortAccepts(8080));
    const std::string log = folder.Log();
    const std::size_t error = log.find("TForm1 - Error ");
    ASSERT_NE(error, std::string::npos) << log;
    const std::string line = log.substr(error, log.find('\n', error) - error);
    EXPECT_NE(line.find(c.error), std::string::npos) << line;
    EXPECT_NE(line.find("; the start goes on without config.ini"), std::string::npos) << line;
    EXPECT_NE(log.find("起動完了"), std::string::npos) << log;
    EXPECT_NE(log.find("CDP Ready"), std::string::npos) << log;
    const auto posted = std::chrono::steady_clock::now();
    EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}, {}, seconds(10)), 0) << ReadFile(folder.Path("output.txt"));
    std::string key = std::string("post_ms_") + c.what;
    std::replace(key.begin(), key.end(), ' ', '_');
    RecordProperty(key,
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - posted)
                                      .count()));

    EXPECT_EQ(CloseProgram(program), 0) << folder.Log();
    EXPECT_NE(folder.Log().find("FormClose - Error "), std::string::npos) << folder.Log();
    if (c.bytes.empty()) {
      EXPECT_TRUE(fs::is_symlink(folder.Path("config.ini")));
    } else {
      EXPECT_EQ(ReadFile(folder.Path("config.ini")), c.bytes);
    }
  }
}

}  // namespace
}  // namespace apptest
