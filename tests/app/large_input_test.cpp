// The whole program under large input from its browser: a page whose
// requests carry URLs of a megabyte, followed by a reload that writes the
// request list, and one event of 400 MB from a stand-in browser. Memory, the
// list file and the end stay bounded.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "tests/app/process.h"
#include "tests/app/program_start.h"
#include "tests/support/free_port.h"
#include "tests/support/loopback_server.h"

namespace apptest {
namespace {

using std::chrono::seconds;

// Scaled down from 3,000: the browser makes about one such fetch a second
// on a loaded machine. Kept twice and written as one text, as they once
// were, they alone would pass the bound below; page_flood_bench runs 3,000.
constexpr int kFetches = 150;
constexpr int kUrlBytes = 1 << 20;
// What the program itself may reach, its embedded browser view included.
constexpr long kPeakRssBoundKb = 400 * 1024;

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A loopback site that serves `page` at "/" and counts the page's calls of
// "/signal".
class SignalSite {
 public:
  explicit SignalSite(std::string page) : page_(std::move(page)) {
    server_.Http().Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "text/html; charset=utf-8");
    });
    server_.Http().Get("/signal", [this](const httplib::Request&, httplib::Response& res) {
      signals_.fetch_add(1);
      res.set_content("ok", "text/plain");
    });
    server_.Http().set_logger([this](const httplib::Request&, const httplib::Response&) { served_.fetch_add(1); });
    server_.Start();
  }
  std::string Url() const { return server_.Url("/"); }
  int Signals() const { return signals_.load(); }
  // Every request answered, whatever its path.
  long Served() const { return served_.load(); }

 private:
  std::string page_;
  std::atomic<int> signals_{0};
  std::atomic<long> served_{0};
  test_support::LoopbackServer server_;
};

// SIGTERM, as the close button: the exit code, and how long the end took as
// a recorded figure (a loaded machine stretches it; a hang shows as no end).
std::optional<int> Terminate(Process& program) {
  const auto start = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  const std::optional<int> exitCode = program.Wait(seconds(30));
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  testing::Test::RecordProperty("sigterm_ms", std::to_string(tookMs));
  return exitCode;
}

void ExpectPeakBelowBound(const Process& program) {
  const long peakKb = StatusKb(program.Pid(), "VmHWM");
  testing::Test::RecordProperty("peak_rss_kb", std::to_string(peakKb));
  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, kPeakRssBoundKb) << "peak memory of the program";
}

TEST(LargeInputTest, RequestsWithLongUrlsAndAReloadKeepMemoryAndTheListFileBounded) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  SignalSite site(
      "<!DOCTYPE html><html><head><title>long</title></head><body>long<script>"
      "if (sessionStorage.getItem('done')) { fetch('/signal'); } else { (async () => {"
      " const tail = 'u'.repeat(" + std::to_string(kUrlBytes) + " - 40);"
      " for (let i = 0; i < " + std::to_string(kFetches) + "; i += 10) {"
      "  await Promise.all([...Array(10).keys()].map(k => fetch('/f?' + (i + k) + '&' + tail).catch(() => 0))); }"
      " sessionStorage.setItem('done', '1'); location.reload(); })(); }"
      "</script></body></html>");
  ProgramFolder folder;
  WriteFile(folder.Path("cmd.txt"), site.Url() + "\r\n");
  Process program = StartConnected(folder, "");

  // The list file the reload's load writes holds every fetch of the page.
  // A loaded machine's browser makes these fetches at a fraction of one a
  // second: waited for while the page's requests still come.
  std::string list;
  const bool written = WaitWhileAdvancing(
      [&] {
        if (!program.Running()) return true;
        if (site.Signals() == 0) return false;
        list = ReadFile(folder.Path("output/text.txt"));
        return CountOf(list, "\tFetch\t") >= static_cast<std::size_t>(kFetches);
      },
      [&] { return site.Served(); }, seconds(60));
  ASSERT_TRUE(written) << CountOf(list, "\tFetch\t") << " fetches listed, " << site.Served()
                       << " requests served, then none for a minute\n"
                       << folder.Log().substr(0, 4000);
  ASSERT_TRUE(program.Running()) << folder.Log().substr(0, 4000);
  ExpectPeakBelowBound(program);
  EXPECT_EQ(Terminate(program), 0);
  RecordProperty("list_bytes", std::to_string(list.size()));
  // Each listed URL is its head and its size.
  EXPECT_GE(CountOf(list, "uuuu\u2026 (10485"), static_cast<std::size_t>(kFetches));
  EXPECT_LT(list.size(), static_cast<std::size_t>(kFetches + 10) * 6000) << "a line is about 4 KiB";
}

// A browser with many pages open takes long to close them: the program
// still ends, and the browser goes too.
TEST(LargeInputTest, SigtermWithManyPagesOpenEndsTheProgramAndItsBrowser) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  // Scaled down from 500: a loaded machine's browser may take seconds a page.
  // QUORVANE_TEST_TARGETS=500 runs it at full scale.
  const char* const scale = std::getenv("QUORVANE_TEST_TARGETS");
  const int kTargets = scale != nullptr ? std::atoi(scale) : 30;
  SignalSite site("<!DOCTYPE html><html><head><title>t</title></head><body>t</body></html>");
  ProgramFolder folder;
  WriteFile(folder.Path("cmd.txt"),
            site.Url() + "\r\n(async () => { for (let i = 0; i < " + std::to_string(kTargets) +
                "; i++) await window.external.CDP('Target.createTarget', { url: 'about:blank' });"
                " await fetch('/signal'); })()\r\n");
  Process program = StartConnected(folder, "");
  ASSERT_TRUE(WaitUntil([&] { return site.Signals() > 0 || !program.Running(); }, seconds(300)))
      << folder.Log().substr(0, 4000);
  ASSERT_TRUE(program.Running());
  const std::string profile = "--user-data-dir=" + folder.Path("chrome-profile");
  ASSERT_FALSE(ProcessesNaming(profile).empty());
  EXPECT_EQ(Terminate(program), 0);
  EXPECT_TRUE(WaitUntil([&] { return ProcessesNaming(profile).empty(); }, seconds(10))) << "the browser went with it";
}

#ifdef FAKE_ENDPOINT
// The text of one event is kept only up to its bound, and nothing is built
// from it: the program stays small, its UI thread answers, and it ends at
// once.
TEST(LargeInputTest, AnEventOf400MBFromTheBrowserIsDroppedUnread) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  constexpr std::size_t kEventBytes = 400'000'000;
  ProgramFolder folder;
  Process program = StartConnected(folder, "ChromeExe=" FAKE_ENDPOINT "\r\n",
                                   {{"QUORVANE_FAKE_SCENARIO", "large-event"},
                                    {"QUORVANE_FAKE_EVENT_BYTES", std::to_string(kEventBytes)}});
  ASSERT_TRUE(folder.WaitForLog("TCDPReaderThread: event of " + std::to_string(kEventBytes) +
                                    " bytes dropped unread, more than 33554432 (method=Runtime.consoleAPICalled)",
                                seconds(120)))
      << folder.Log().substr(0, 6000);
  ASSERT_TRUE(program.Running());
  ExpectPeakBelowBound(program);
  EXPECT_EQ(Terminate(program), 0);
}
#endif

}  // namespace
}  // namespace apptest
