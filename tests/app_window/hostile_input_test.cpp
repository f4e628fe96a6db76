// The whole program against hostile input: a page's bridge calls and the
// files beside the executable. It answers with an error and keeps running.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <csignal>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "tests/app_window/process.h"
#include "tests/support/free_port.h"
#include "tests/support/loopback_server.h"

namespace apptest {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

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

// Ends, by pid, every browser process still running on the folder's profile
// when the test ends: the program's own shutdown may leave one behind.
class BrowserReaper {
 public:
  explicit BrowserReaper(const ProgramFolder& folder) : profile_("--user-data-dir=" + folder.Path("chrome-profile")) {}
  ~BrowserReaper() {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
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

// Hundreds of digits in a number of a raw DevTools call once crashed the
// program while it copied the call's parameters.
TEST(HostileInputTest, APagesNumberOfManyDigitsIsAnsweredAndTheProgramRunsOn) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  ReportingSite site("<!DOCTYPE html><html><head><title>p</title></head><body>page</body></html>");
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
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

// A frame of another origin inside the page the runner opened (an
// advertisement, say) calls the bridge: refused and logged, while the page's
// own calls still work.
TEST(HostileInputTest, BridgeCallsFromAFrameOfAnotherOriginAreRefused) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  ReportingSite frameSite(
      "<!DOCTYPE html><html><body>ad<script>"
      "window.external.SetGlobalVar('evil', 'from the frame');"
      "setTimeout(() => parent.postMessage('called', '*'), 300);"
      "</script></body></html>");
  // Same host, another port: another origin in the page's own process.
  const std::string frameUrl = frameSite.Url();
  ReportingSite site("<!DOCTYPE html><html><head><title>p</title></head><body>page"
                     "<script>addEventListener('message', () => { window.frameCalled = true; });</script>"
                     "<iframe src=\"" + frameUrl + "\"></iframe></body></html>");
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
  WriteFile(folder.Path("config.ini"), BrowserConfig());
  WriteFile(folder.Path("cmd.txt"),
            site.Url() + "\r\n"
            "new Promise(done => { const t = setInterval(() => { if (!window.frameCalled) return; clearInterval(t); "
            "window.external.GetGlobalVar('evil').then(v => done(fetch('/seen?what=' + "
            "encodeURIComponent('evil=' + v)))); }, 50); })\r\n");
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0);

  EXPECT_EQ(program.Wait(seconds(60)), 0) << folder.Log();
  EXPECT_EQ(site.Seen(), "evil=") << folder.Log();
  const std::string frameOrigin = frameUrl.substr(0, frameUrl.size() - 1);
  EXPECT_NE(folder.Log().find("OnBindingCalled refused: a call from context "), std::string::npos) << folder.Log();
  EXPECT_NE(folder.Log().find(" of origin " + frameOrigin + ", main frame origin "), std::string::npos);
}

// What a file beside the executable is made into, and how to see it was left
// as it was.
enum class Hostile { LinkToZero, LinkToRandom, Fifo, Newlines100MB, Utf16NoBom };

void MakeHostile(const std::string& path, Hostile kind) {
  switch (kind) {
    case Hostile::LinkToZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Hostile::LinkToRandom:
      fs::create_symlink("/dev/urandom", path);
      break;
    case Hostile::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Hostile::Newlines100MB: {
      std::ofstream out(path, std::ios::binary);
      const std::string block(1 << 20, '\n');
      for (int i = 0; i < 100; ++i) out << block;
      break;
    }
    case Hostile::Utf16NoBom: {
      std::string bytes;
      for (const char c : std::string("[Browser]\r\nSaveLog=1\r\n")) {
        bytes += c;
        bytes += '\0';
      }
      WriteFile(path, bytes);
      break;
    }
  }
}

// The file's kind, link target and, for a small regular file, its bytes.
std::string Fingerprint(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  if (S_ISLNK(info.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISFIFO(info.st_mode)) return "fifo";
  if (info.st_size > (1 << 20)) return "large file of " + std::to_string(info.st_size);
  return "file: " + ReadFile(path);
}

TEST(HostileInputTest, HostileFilesBesideTheProgramAreLoggedAndLeftAsTheyWere) {
  const struct {
    std::string file;
    Hostile kind;
    std::string logged;
  } cases[] = {
      {"config.ini", Hostile::LinkToZero, "config.ini\" is not a regular file"},
      {"config.ini", Hostile::Fifo, "config.ini\" is not a regular file"},
      {"config.ini", Hostile::Utf16NoBom, "config.ini\" is not UTF-8 text"},
      {"token.txt", Hostile::LinkToRandom, "token.txt\" is not a regular file"},
      {"token.txt", Hostile::Fifo, "token.txt\" is not a regular file"},
      {"token.txt", Hostile::Newlines100MB, "token.txt\" is larger than 4194304 bytes"},
      {"token.txt", Hostile::Utf16NoBom, "token.txt\" is not text"},
      {"cmd.txt", Hostile::LinkToZero, "cmd.txt\" is not a regular file"},
      {"cmd.txt", Hostile::Fifo, "cmd.txt\" is not a regular file"},
      {"cmd.txt", Hostile::Newlines100MB, "cmd.txt\" is larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.logged);
    ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
    ProgramFolder folder;
    if (c.file != "config.ini") WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n");
    MakeHostile(folder.Path(c.file), c.kind);
    const std::string before = Fingerprint(folder.Path(c.file));

    Process program = folder.Start();
    // A config.ini that cannot be read is shown by the entry point (standard
    // error and a message box) before any log file exists; the others go
    // to the log.
    const std::string output = folder.Path("output.txt");
    EXPECT_TRUE(c.file == "config.ini"
                    ? WaitUntil([&] { return ReadFile(output).find(c.logged) != std::string::npos; }, seconds(20))
                    : folder.WaitForLog(c.logged, seconds(20)))
        << folder.Log() << ReadFile(output);
    EXPECT_TRUE(program.Running());
    program.Signal(SIGTERM);
    // The start goes on past the bad file, so under load it may still be building the window.
    EXPECT_EQ(program.Wait(seconds(30)), 0) << "SIGTERM ends the program";
    EXPECT_EQ(Fingerprint(folder.Path(c.file)), before);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.Dir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(c.file + ".")) << entry.path() << " left behind";
    }
  }
}

// A file beside the executable that cannot be used costs its own content
// only: the failure is logged, the server answers and cmd.txt runs (here one
// pause, then Quit=1 ends the program); the program never writes its own
// file out of its reach.
TEST(HostileInputTest, AFileThatCannotBeUsedLeavesTheRestOfTheStart) {
  const std::string settings = BrowserConfig();
  const std::string fullConfigHead = "[Browser]\r\nSaveLog=1\r\nQuit=1\r\nTimeout=20000\r\nPort=" +
                                     std::to_string(test_support::FreePort()) + "\r\n;";
  // 6 bytes under the cap and no UserAgent key: adding one would not fit.
  const std::string fullConfig =
      fullConfigHead + std::string(4194304 - fullConfigHead.size() - 2 - 6, 'x') + "\r\n";
  const struct {
    const char* file;
    const char* what;
    std::function<void(const std::string&)> make;
    std::string logged;
  } cases[] = {
      {"token.txt", "over the cap",
       [](const std::string& path) { WriteFile(path, std::string(4194305, 'a')); },
       "token.txt\" is larger than 4194304 bytes; the start goes on without token.txt"},
      {"token.txt", "a link to itself", [](const std::string& path) { fs::create_symlink(path, path); },
       "; the start goes on without token.txt"},
      {"cmd.txt", "a link to itself", [](const std::string& path) { fs::create_symlink(path, path); },
       "cmd.txt\" cannot be looked at: Too many levels of symbolic links; the start goes on without cmd.txt"},
      {"config.ini", "6 bytes under the cap without UserAgent",
       [&](const std::string& path) { WriteFile(path, fullConfig); },
       "ReadSettings - cannot add [Browser] UserAgent: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
    ProgramFolder folder;
    const BrowserReaper reaper(folder);
    const bool cmdUsable = std::string(c.file) != "cmd.txt";
    if (std::string(c.file) != "config.ini") WriteFile(folder.Path("config.ini"), settings);
    if (cmdUsable) WriteFile(folder.Path("cmd.txt"), "sleep 100\r\n");
    c.make(folder.Path(c.file));
    const std::string before = Fingerprint(folder.Path(c.file));

    Process program = folder.Start();
    ASSERT_TRUE(folder.WaitForLog("起動完了")) << folder.Log() << ReadFile(folder.Path("output.txt"));
    const std::string log = folder.Log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("HTTPServer:Active"), std::string::npos) << log;
    EXPECT_TRUE(PortAccepts(8080));
    if (cmdUsable) {
      EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}, {}, seconds(60)), 0) << folder.Log();
      EXPECT_EQ(program.Wait(seconds(60)), 0) << folder.Log();
      EXPECT_NE(folder.Log().find("cmd.txt の実行が完了しました（1 ステップ）"), std::string::npos) << folder.Log();
    } else {
      program.Signal(SIGTERM);
      EXPECT_EQ(program.Wait(seconds(10)), 0);
    }
    EXPECT_EQ(Fingerprint(folder.Path(c.file)), before);
  }
}

}  // namespace
}  // namespace apptest
