// The whole program downloading through the page bridge: a transfer that
// drips leaves the program answering and closable, and a download that
// cannot be written tells the page why.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/process.h"
#include "tests/app/program_start.h"
#include "tests/support/free_port.h"
#include "tests/support/loopback_server.h"

namespace apptest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Serves the page, a body of a byte every 0.5 s for as long as the client
// stays, a small body, and /seen, where the page reports.
class DownloadSite {
 public:
  DownloadSite() {
    server_.Http().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><html><head><title>p</title></head><body>page</body></html>",
                      "text/html; charset=utf-8");
    });
    server_.Http().Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 's'), "application/octet-stream");
    });
    server_.Http().Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 for (int i = 0; i < 5 && !stopping_.load(); ++i) {
                                   std::this_thread::sleep_for(milliseconds(100));
                                 }
                                 ++dripped_;
                                 return !stopping_.load() && sink.write("d", 1);
                               });
    });
    server_.Http().Get("/seen", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_ = req.get_param_value("what");
      res.set_content("ok", "text/plain");
    });
    server_.Start();
  }
  ~DownloadSite() { stopping_.store(true); }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  int Dripped() const { return dripped_.load(); }
  std::string Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<int> dripped_{0};
  std::mutex mutex_;
  std::string seen_;
  test_support::LoopbackServer server_;
};

// Starts the program with one step in the site's page that runs `script`.
Process StartWithStep(const ProgramFolder& folder, const DownloadSite& site, const std::string& script) {
  WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\nsleep 200\r\n" + script + "\r\n");
  return StartConnected(folder, "");
}

long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// A download from a server that sends a byte every 0.5 s once held the
// program in the transfer: the window stopped, --post timed out and SIGTERM
// waited 20 s and more. Now --post is answered and SIGTERM ends the program
// while the bytes still drip, and no part of the file stays.
TEST(DownloadTest, ADripDownloadLeavesPostAnsweredAndSigtermEndsTheProgram) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  DownloadSite site;
  ProgramFolder folder;
  Process program = StartWithStep(
      folder, site, "window.external.DownloadFile('" + site.Url("/drip") + "', 'drip.bin'); 0");
  ASSERT_TRUE(WaitUntil([&] { return site.Dripped() >= 3; }, seconds(60))) << folder.LogTail();

  const Clock::time_point postStart = Clock::now();
  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}, {}, seconds(10)), 0) << folder.LogTail();
  const long postMs = MsSince(postStart);
  // Figures, which a loaded machine stretches; a frozen loop shows as no
  // answer within the wait.
  RecordProperty("post_ms", std::to_string(postMs));
  EXPECT_LT(postMs, 5000);

  const int drippedBefore = site.Dripped();
  const Clock::time_point termStart = Clock::now();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(seconds(10)), 0) << folder.LogTail();
  const long termMs = MsSince(termStart);
  RecordProperty("sigterm_ms", std::to_string(termMs));
  EXPECT_LT(termMs, 5000);
  EXPECT_LE(site.Dripped(), drippedBefore + 4) << "the transfer ended with the program";
  EXPECT_TRUE(!fs::exists(folder.Path("out")) || fs::is_empty(folder.Path("out"))) << "no file, whole or part";
}

// A download that cannot be written was answered "ok". The page now gets the
// failure's text as the value (no rejection: a script that ignores it goes
// on), and "ok" only for a file written whole.
TEST(DownloadTest, APageHearsWhyADownloadCouldNotBeWritten) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  DownloadSite site;
  ProgramFolder folder;
  const std::string missing = folder.Path("missing/x.bin");
  const std::string small = "'" + site.Url("/small") + "'";
  Process program = StartWithStep(
      folder, site,
      "(async () => { const got = []; "
      "got.push(await window.external.DownloadFile(" + small + ", '" + missing + "')); "
      "got.push(await window.external.DownloadFile(" + small + ", '/dev/full')); "
      "got.push(await window.external.DownloadFile(" + small + ", 'small.bin')); "
      "await fetch('/seen?what=' + encodeURIComponent(got.join('|'))); })(); 0");
  ASSERT_TRUE(WaitUntil([&] { return !site.Seen().empty() || !program.Running(); }, seconds(60))) << folder.LogTail();
  EXPECT_EQ(site.Seen(),
            "DownloadFile: write failed: cannot create " + missing + ": No such file or directory|"
            "DownloadFile: write failed: cannot write /dev/full: No space left on device|ok")
      << folder.LogTail();
  EXPECT_EQ(ReadFile(folder.Path("out/small.bin")), std::string(100000, 's'));
  EXPECT_FALSE(fs::exists(folder.Path("missing")));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(seconds(10)), 0) << folder.LogTail();
}

// A 404 was saved as the file and answered "ok", and a downloaded file was
// 0644 whatever the umask. Under umask 077 the file is now 0600 like every
// other file of the program, and an error status is the page's answer,
// leaving no file.
TEST(DownloadTest, AnErrorStatusMakesNoFileAndADownloadHonoursTheUmask) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  DownloadSite site;
  ProgramFolder folder;
  const std::string missing = "'" + site.Url("/missing") + "'";
  const mode_t before = ::umask(077);
  Process program = StartWithStep(
      folder, site,
      "(async () => { const got = []; "
      "got.push(await window.external.DownloadFile('" + site.Url("/small") + "', 'small.bin')); "
      "got.push(await window.external.DownloadFile(" + missing + ", 'missing.bin')); "
      "await fetch('/seen?what=' + encodeURIComponent(got.join('|'))); })(); 0");
  ::umask(before);
  ASSERT_TRUE(WaitUntil([&] { return !site.Seen().empty() || !program.Running(); }, seconds(60))) << folder.LogTail();
  EXPECT_EQ(site.Seen(), "ok|DownloadFile: HTTP 404 from " + site.Url("/missing")) << folder.LogTail();
  EXPECT_EQ(fs::status(folder.Path("out/small.bin")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> made;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.Path("out"))) {
    made.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(made, std::vector<std::string>{"small.bin"}) << "nothing of the error page, no temporary file";
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(seconds(10)), 0) << folder.LogTail();
}

}  // namespace
}  // namespace apptest
