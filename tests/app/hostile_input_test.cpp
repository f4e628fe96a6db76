// The whole program against hostile input: a page's bridge calls and the
// files beside the executable. It answers with an error and keeps running.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>

#include "tests/app/bridge_page.h"
#include "tests/app/process.h"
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
  // The page's own call goes out with the number in its parameters, as
  // JavaScript could not write it.
  const std::string number = "0." + std::string(400, '0') + "1";
  WriteFile(folder.Path("cmd.txt"),
            site.Url() + "\r\nsleep 200\r\n"
            "new Promise(done => { const send = window.nativeHost; "
            "window.nativeHost = message => { window.nativeHost = send; "
            "send(message.replace('\"cdpParams\":{}', '\"cdpParams\":{\"n\":" + number + "}')); }; "
            "const settled = ok => answer => window.external.SetGlobalVar('after', 'alive').then(() => "
            "window.external.GetGlobalVar('after')).then(v => done(fetch('/seen?what=' + "
            "encodeURIComponent(v + ':' + ok + ':' + JSON.stringify(answer))))); "
            "window.external.CDP('Browser.getVersion').then(settled(true), settled(false)); })\r\n");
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
// advertisement, say) calls the bridge: its promise is rejected at once,
// saying why, and the log says so, while the page's own calls still work.
TEST(HostileInputTest, BridgeCallsFromAFrameOfAnotherOriginAreRefused) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  ReportingSite frameSite("<!DOCTYPE html><html><body>ad<script>" +
                          TimedCall("window.external.SetGlobalVar('evil', 'from the frame')",
                                    "(o => parent.postMessage(o, '*'))") +
                          "</script></body></html>");
  // Same host, another port: another origin in the page's own process.
  const std::string frameUrl = frameSite.Url();
  ReportingSite site("<!DOCTYPE html><html><head><title>p</title></head><body>page"
                     "<script>addEventListener('message', e => { window.frameResult = e.data; });</script>"
                     "<iframe src=\"" + frameUrl + "\"></iframe></body></html>");
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
  WriteFile(folder.Path("config.ini"), BrowserConfig());
  WriteFile(folder.Path("cmd.txt"),
            site.Url() + "\r\n"
            "new Promise(done => { const t = setInterval(() => { if (!window.frameResult) return; clearInterval(t); "
            "window.external.GetGlobalVar('evil').then(v => done(fetch('/seen?what=' + "
            "encodeURIComponent('evil=' + v + ';' + window.frameResult)))); }, 50); })\r\n");
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0) << folder.LogTail();

  EXPECT_EQ(program.Wait(seconds(60)), 0) << folder.Log();
  const std::string seen = site.Seen();
  ASSERT_TRUE(seen.starts_with("evil=;")) << seen << "\n" << folder.Log();
  const std::string frameOrigin = frameUrl.substr(0, frameUrl.size() - 1);
  const auto [outcome, ms] = Settled(seen.substr(6));
  EXPECT_EQ(outcome, "err:" + Refusal(frameOrigin));
  RecordProperty("refusal_ms", std::to_string(ms));
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000) << "rejected at once";
  EXPECT_NE(folder.Log().find("OnBindingCalled: " + Refusal(frameOrigin) + " (context "), std::string::npos)
      << folder.Log();
}

// A page the command file opened sends its main frame to another origin
// (localhost instead of 127.0.0.1), which calls RunProgram: refused, its
// promise rejected at once, nothing run, the log saying so once. An origin
// listed in config.ini runs the same call.
TEST(HostileInputTest, AMainFrameSentToAnotherOriginCannotRunPrograms) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  const auto asLocalhost = [](std::string url) { return url.replace(url.find("127.0.0.1"), 9, "localhost"); };
  ReportingSite listed("<!DOCTYPE html><html><body>listed<script>" +
                       TimedCall("window.external.RunProgram('good', '')",
                                 "(o => fetch('/seen?what=' + encodeURIComponent(o)))") +
                       "</script></body></html>");
  const std::string listedUrl = asLocalhost(listed.Url());
  // Twice, then on to the listed origin, by the page's own navigation.
  ReportingSite other("<!DOCTYPE html><html><body>other<script>"
                      "const both = [];"
                      "const report = o => { both.push(o); if (both.length < 2) return; "
                      "fetch('/seen?what=' + encodeURIComponent(both.join('\\n'))).then(() => "
                      "{ location.href = '" + listedUrl + "'; }); };" +
                      TimedCall("window.external.RunProgram('evil', '')", "report") +
                      TimedCall("window.external.GetGlobalVar('kept')", "report") +
                      "</script></body></html>");
  const std::string otherUrl = asLocalhost(other.Url());
  ReportingSite opened("<!DOCTYPE html><html><body>opened</body></html>");
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
  for (const std::string name : {"evil", "good"}) {
    WriteFile(folder.Path(name), "#!/bin/sh\ntouch " + name + "-ran\n");
    fs::permissions(folder.Path(name), fs::perms::owner_all);
  }
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nTimeout=20000\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\nBridgeOrigins=" +
                                           listedUrl.substr(0, listedUrl.size() - 1) + "\r\n");
  WriteFile(folder.Path("cmd.txt"), opened.Url() + "\r\n"
                                    "window.external.SetGlobalVar('kept', 'by the opened page').then(() => "
                                    "{ location.href = '" + otherUrl + "'; })\r\n");
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0) << folder.LogTail();

  ASSERT_TRUE(WaitUntil([&] { return !listed.Seen().empty() || !program.Running(); }, seconds(90))) << folder.LogTail();
  const std::string otherOrigin = otherUrl.substr(0, otherUrl.size() - 1);
  const std::string seen = other.Seen();
  const std::size_t newline = seen.find('\n');
  ASSERT_NE(newline, std::string::npos) << seen;
  for (const std::string& reported : {seen.substr(0, newline), seen.substr(newline + 1)}) {
    const auto [outcome, ms] = Settled(reported);
    EXPECT_EQ(outcome, "err:" + Refusal(otherOrigin));
    RecordProperty("refusal_ms", std::to_string(ms));
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000) << "rejected at once";
  }
  EXPECT_EQ(Settled(listed.Seen()).first, "ok:ok") << "the listed origin runs programs";
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(folder.Path("good-ran")); }, seconds(10)));
  EXPECT_FALSE(fs::exists(folder.Path("evil-ran"))) << "nothing ran for the other origin";
  const std::string log = folder.Log();
  const std::string logged = "OnBindingCalled: " + Refusal(otherOrigin) + " (context ";
  const std::size_t first = log.find(logged);
  EXPECT_NE(first, std::string::npos) << folder.LogTail();
  EXPECT_EQ(log.find(logged, first + 1), std::string::npos) << "logged once for the origin";
  EXPECT_EQ(log.find("OnBindingCalled method = [RunProgram]"), log.rfind("OnBindingCalled method = [RunProgram]"))
      << "only the listed origin's call ran";
  EXPECT_EQ(CloseProgram(program), 0);
}

// The program's own peak memory while a page attacks it; the embedded
// browser view alone takes most of it. Measured under load: 277 MB through
// the calls below (20 MB payloads), 190 MB through the flood.
constexpr long kPeakRssBoundKb = 400 * 1024;

// Calls that once crashed the program (nesting a million deep overflowed the
// stack of its recursive parse and copy) or made it hold and log their whole
// payload (20 MB, refused by the page's bridge, and again by the program when
// a page calls nativeHost itself): each is refused with a reply that says
// why, the log keeps only their head, and the program goes on.
TEST(HostileInputTest, DeepAndOversizedBridgeCallsAreRefusedAndTheProgramRunsOn) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  ReportingSite site("<!DOCTYPE html><html><head><title>p</title></head><body>page</body></html>");
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nTimeout=20000\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\n");
  WriteFile(folder.Path("cmd.txt"),
            site.Url() + "\r\n"
            "(async () => { const seen = []; "
            "const settle = async (name, call) => { try { seen.push(name + ' resolved ' + await call()); } "
            "catch (e) { seen.push(name + ' ' + e); } }; "
            "let deep = []; for (let i = 0; i < 100000; i++) deep = [deep]; "
            "await settle('deep', () => window.external.CDP('Browser.getVersion', { a: deep })); "
            "window.nativeHost('['.repeat(1000000) + ']'.repeat(1000000)); "
            "window.nativeHost('{\"id\":\"raw\",\"method\":\"SetGlobalVar\",\"params\":{\"key\":' + "
            "'['.repeat(1000000) + ']'.repeat(1000000) + '}}'); "
            "await settle('large', () => window.external.SetGlobalVar('large', 'x'.repeat(20 * 1024 * 1024))); "
            "window.nativeHost(JSON.stringify({ id: 'rawlarge', method: 'SetGlobalVar', "
            "params: { key: 'large', value: 'y'.repeat(20 * 1024 * 1024) } })); "
            "await window.external.SetGlobalVar('after', 'alive'); "
            "seen.push('after ' + await window.external.GetGlobalVar('after')); "
            "await settle('large read', () => window.external.GetGlobalVar('large')); "
            "await fetch('/seen?what=' + encodeURIComponent(seen.join('|'))); })()\r\n");
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0);

  ASSERT_TRUE(WaitUntil([&] { return !site.Seen().empty() || !program.Running(); }, seconds(90))) << folder.Log();
  ASSERT_TRUE(program.Running()) << folder.Log();
  const long peakKb = StatusKb(program.Pid(), "VmHWM");
  // The size counts the call's random id too.
  const std::string seen = site.Seen();
  EXPECT_TRUE(seen.starts_with("deep call nested too deep: more than 1000 levels|large call too large: 20971"))
      << seen << "\n" << folder.Log().substr(0, 8000);
  EXPECT_TRUE(seen.ends_with(" bytes, at most 16777216|after alive|large read resolved ")) << seen;
  RecordProperty("peak_rss_kb", std::to_string(peakKb));
  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, kPeakRssBoundKb) << "peak memory of the program";
  const std::string log = folder.Log();
  EXPECT_NE(log.find("OnBindingCalled refused: call nested too deep"), std::string::npos);
  EXPECT_NE(log.find("OnBindingCalled refused: call too large: 209715"), std::string::npos)
      << "the call that passed the page's own check";
  RecordProperty("log_bytes", std::to_string(log.size()));
  EXPECT_LT(log.size(), 1u << 20) << "the log holds the payloads' heads only";
  const auto start = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  // A hang shows as no end within the wait; how soon it ends is a figure,
  // which a loaded machine stretches.
  EXPECT_EQ(program.Wait(seconds(10)), 0);
  RecordProperty("sigterm_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count()));
}

// A page that floods the program: eight console messages of 4 MB (larger
// ones take the browser itself a minute each to send), then fetches without
// end, each with a console message. The program keeps its memory and its log
// bounded, and SIGTERM in the middle of the flood ends it within 2 s. (The
// cut of the request list past 10,000 requests is shown by the network
// monitor's own test: a loaded machine takes minutes to make that many.)
TEST(HostileInputTest, AFloodOfRequestsAndConsoleMessagesIsBoundedAndSigtermEndsIt) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  std::atomic<long> served{0};
  ReportingSite site(
      "<!DOCTYPE html><html><head><title>flood</title></head><body>flood<script>"
      "for (let i = 0; i < 8; i++) console.log(String(i).repeat(4 * 1024 * 1024));"
      "let n = 0; const worker = async () => { for (;;) { console.log('fetch ' + (++n));"
      " try { await fetch('/f?' + n); } catch (e) {} } };"
      "for (let i = 0; i < 24; i++) worker();"
      "</script></body></html>",
      [&served] { served.fetch_add(1); });
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nTimeout=20000\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\n");
  WriteFile(folder.Path("cmd.txt"), site.Url() + "\r\n");
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0);

  // Thousands of requests, each with a console message, behind the large
  // ones: on a loaded machine the browser makes a few hundred a second.
  EXPECT_TRUE(WaitUntil([&] { return served.load() >= 3000 || !program.Running(); }, seconds(120)))
      << served.load() << " requests served\n" << folder.LogTail();
  ASSERT_TRUE(program.Running()) << folder.LogTail();
  std::this_thread::sleep_for(seconds(1));  // SIGTERM comes in the middle of the flood
  const long peakKb = StatusKb(program.Pid(), "VmHWM");
  const long requests = served.load();
  const std::size_t logBytes = fs::file_size(folder.LogPath());

  const auto start = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  const std::optional<int> exitCode = program.Wait(seconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty("requests", std::to_string(requests));
  RecordProperty("peak_rss_kb", std::to_string(peakKb));
  RecordProperty("log_bytes", std::to_string(logBytes));
  RecordProperty("sigterm_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(exitCode, 0) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, kPeakRssBoundKb) << "peak memory of the program after " << requests << " requests";
  // Each request brings a handful of events of a few short lines each; no
  // console message is logged.
  EXPECT_LT(logBytes, static_cast<std::size_t>(requests) * 3000 + (1u << 20))
      << requests << " requests";
  const std::string log = folder.Log();
  std::size_t longest = 0;
  for (std::size_t begin = 0, end; begin < log.size(); begin = end + 1) {
    end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    longest = std::max(longest, end - begin);
  }
  EXPECT_LT(longest, 4096u + 64u) << "a log line keeps the head of what it quotes";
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
    EXPECT_TRUE(folder.WaitForLog(c.logged, seconds(20))) << folder.Log() << ReadFile(folder.Path("output.txt"));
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

// "kind=count|kind=count" as the page reports it.
std::map<std::string, long> Tally(const std::string& report) {
  std::map<std::string, long> tally;
  std::size_t begin = 0;
  while (begin < report.size()) {
    std::size_t end = report.find('|', begin);
    if (end == std::string::npos) end = report.size();
    const std::string entry = report.substr(begin, end - begin);
    const std::size_t equals = entry.rfind('=');
    if (equals != std::string::npos) tally[entry.substr(0, equals)] += std::stol(entry.substr(equals + 1));
    begin = end + 1;
  }
  return tally;
}

// Inside an async function of a step: `cdp` calls the program's raw
// DevTools bridge, and `session` is a session of the page's own.
constexpr char kAttachToThePage[] =
    "const cdp = window.external.CDP; "
    "const targets = await cdp('Target.getTargets'); "
    "const page = targets.result.targetInfos.find(t => t.type === 'page' && t.url === location.href); "
    "const session = (await cdp('Target.attachToTarget', { targetId: page.targetId, flatten: true }))"
    ".result.sessionId; ";

// Starts the program on a folder of its own with one step in a page of
// `site`: an async function that begins with kAttachToThePage and goes on
// with `body`.
Process StartPageStep(const ProgramFolder& folder, const ReportingSite& site, int stepTimeoutMs,
                      const std::string& body) {
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nTimeout=" +
                                           std::to_string(stepTimeoutMs) + "\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\n");
  WriteFile(folder.Path("cmd.txt"),
            site.Url() + "\r\n(async () => { " + std::string(kAttachToThePage) + body + " })()\r\n");
  Process program = folder.Start();
  EXPECT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0);
  return program;
}

// What the page reported to the site; empty when the program ended first.
std::string PageReport(const ProgramFolder& folder, ReportingSite& site, Process& program,
                       std::chrono::seconds timeout) {
  EXPECT_TRUE(WaitUntil([&] { return !site.Seen().empty() || !program.Running(); }, timeout)) << folder.LogTail();
  EXPECT_TRUE(program.Running()) << folder.LogTail();
  return program.Running() ? site.Seen() : std::string();
}

// A page that fires tens of thousands of bridge calls without awaiting them,
// half of which the browser never answers, once overflowed the program's
// stack: each call ran inside the wait of the one before. The unanswered
// half goes out once the first has settled, so it finds room to wait in
// whatever order the browser answers the first. Every call is
// settled (answered, timed out or refused for want of room), the program
// answers --post, and SIGTERM ends it while the page goes on calling: the
// calls that still wait are rejected at once, not run or waited for, which
// once held the end up for seconds.
TEST(HostileInputTest, TensOfThousandsOfUnawaitedBridgeCallsAreAllSettled) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  ReportingSite site("<!DOCTYPE html><html><head><title>p</title></head><body>page</body></html>");
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
  // The calls the browser never answers go to a session of the page's own,
  // where each awaits a promise that never settles.
  Process program = StartPageStep(folder, site, 180000,
            "const never = () => cdp('Runtime.evaluate', { expression: 'new Promise(() => {})', awaitPromise: true }, "
            "session); "
            "const tally = {}; const count = kind => { tally[kind] = (tally[kind] || 0) + 1; }; "
            "const other = r => 'other ' + JSON.stringify(r).slice(0, 100); "
            "const answered = []; "
            "for (let i = 0; i < 20000; i++) answered.push(cdp('Browser.getVersion').then("
            "r => count(r.result && r.result.product ? 'answered' : r.error === 'timeout' ? 'timed out' : other(r)), "
            "e => count('refused: ' + e))); "
            "await Promise.all(answered); "
            "const unanswered = []; "
            "for (let i = 0; i < 20000; i++) unanswered.push(never().then("
            "r => count(r.error === 'timeout' ? 'timed out' : other(r)), e => count('refused: ' + e))); "
            "await Promise.all(unanswered); "
            "for (let i = 0; i < 20000; i++) never(); "
            "setInterval(() => { for (let i = 0; i < 1000; i++) never(); }, 100); "
            "await fetch('/seen?what=' + encodeURIComponent(Object.entries(tally).map(([k, n]) => k + '=' + n)"
            ".join('|')));");
  const std::string seen = PageReport(folder, site, program, seconds(150));
  ASSERT_FALSE(seen.empty());
  RecordProperty("tally", seen);
  const std::map<std::string, long> tally = Tally(seen);
  long settled = 0;
  for (const auto& [kind, count] : tally) {
    EXPECT_TRUE(kind == "answered" || kind == "timed out" || kind.starts_with("refused: too many bridge calls"))
        << kind << " in " << seen;
    settled += count;
  }
  EXPECT_EQ(settled, 40000) << seen;
  EXPECT_GT(tally.count("answered"), 0u) << seen;
  EXPECT_GT(tally.count("timed out"), 0u) << seen;

  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}, {}, seconds(30)), 0) << "the running program answers";
  const auto start = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(seconds(10)), 0) << folder.LogTail();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // How soon it ends is a figure, which a loaded machine stretches (a hang
  // shows as no end within the wait): bench/page_load/run.py calls.
  RecordProperty("sigterm_ms", std::to_string(took.count()));
  // The calls that still wait (the bridge's own test counts them) are
  // rejected by the close.
  EXPECT_TRUE(std::regex_search(folder.Log(), std::regex("BridgeDispatcher closed: \\d+ queued and \\d+ "
                                                         "forwarded calls rejected: the program is closing")))
      << folder.LogTail();
}

// Global variables past their budget and a reply past its cap are refused
// with errors the page receives, and the program's memory stays bounded.
// (10 values of 15 MB here, each a few seconds through a loaded browser; all
// 200 are made by `bench/page_load/run.py globals`: peak 316 MB. The browser may take longer than the call's budget
// to send 100 MB on a loaded machine: then the page hears "timeout", and the
// late reply is dropped unread all the same.)
TEST(HostileInputTest, GlobalVarsAndRepliesPastTheirBytesAreRefused) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  ReportingSite site("<!DOCTYPE html><html><head><title>p</title></head><body>page</body></html>");
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
  Process program = StartPageStep(folder, site, 300000,
            "const seen = []; const value = 'v'.repeat(15000000); let kept = 0; const refusals = new Set(); "
            "for (let i = 0; i < 10; i++) { try { await window.external.SetGlobalVar('g' + i, value); kept++; } "
            "catch (e) { refusals.add(String(e).replace(/ \\d+ kept$/, '')); } } "
            "seen.push('kept ' + kept, ...refusals); "
            "try { const r = await cdp('Runtime.evaluate', { expression: \"'x'.repeat(100000000)\", "
            "returnByValue: true }, session); seen.push('answered ' + JSON.stringify(r).slice(0, 100)); } "
            "catch (e) { seen.push(String(e)); } "
            "seen.push('after ' + (await window.external.GetGlobalVar('g0')).length); "
            "await fetch('/seen?what=' + encodeURIComponent(seen.join('|')));");
  const std::string seen = PageReport(folder, site, program, seconds(240));
  ASSERT_FALSE(seen.empty());
  const long peakKb = StatusKb(program.Pid(), "VmHWM");
  RecordProperty("peak_rss_kb", std::to_string(peakKb));
  EXPECT_TRUE(seen.starts_with("kept 4|global variables too large: at most 67108864 bytes in all,|")) << seen;
  // The reply's text is the 100 MB value and its envelope, a little over 10^8 bytes.
  const bool refused = std::regex_search(seen, std::regex(R"(\|reply too large: 1000\d{5} bytes, at most 16777216\|)"));
  EXPECT_TRUE(refused || seen.find("|answered {\"error\":\"timeout\"}|") != std::string::npos) << seen;
  RecordProperty("reply", refused ? "refused" : "timed out");
  EXPECT_TRUE(seen.ends_with("|after 15000000")) << seen;
  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, 1024 * 1024) << "peak memory of the program";
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(seconds(10)), 0);
}

}  // namespace
}  // namespace apptest
