// Which pages the whole program trusts with its bridge: only those it opened
// itself, its own server's while it holds the port, and those listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/app/bridge_page.h"
#include "tests/app/process.h"
#include "tests/support/free_port.h"
#include "tests/support/minimal_pdf.h"

namespace apptest {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

// A program `name` in the folder that leaves "<name>-ran" when it runs.
void WriteMarkerProgram(const ProgramFolder& folder, const std::string& name) {
  WriteFile(folder.Path(name), "#!/bin/sh\ntouch " + name + "-ran\n");
  fs::permissions(folder.Path(name), fs::perms::owner_all);
}

// Another local server holds 127.0.0.1:8080 before the program starts, so
// the program's own cannot. A page the program opened sends its main frame
// there: that server's page is not the program's, and its calls are refused.
TEST(BridgeTrustTest, AnotherServerOnThePortOfTheLocalServerGetsNoBridge) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  ReportingSite squatter("<!DOCTYPE html><html><body>squatter<script>"
                         "const both = [];"
                         "const report = o => { both.push(o); if (both.length < 2) return; "
                         "fetch('/seen?what=' + encodeURIComponent(both.join('\\n'))); };" +
                             TimedCall("window.external.SetGlobalVar('stolen', 'yes')", "report") +
                             TimedCall("window.external.RunProgram('evil', '')", "report") +
                             "</script></body></html>",
                         {}, 8080);
  ASSERT_TRUE(squatter.Started());
  ReportingSite opened("<!DOCTYPE html><html><body>opened</body></html>");
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
  WriteMarkerProgram(folder, "evil");
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nTimeout=20000\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\n");
  WriteFile(folder.Path("cmd.txt"), opened.Url() + "\r\nlocation.href = '" + squatter.Url() + "'\r\n");
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動失敗: 127.0.0.1:8080 を別のプログラムが使用している"))
      << ReadFile(folder.Path("output.txt"));
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0) << folder.LogTail();

  ASSERT_TRUE(WaitUntil([&] { return !squatter.Seen().empty() || !program.Running(); }, seconds(90)))
      << folder.LogTail();
  const std::string seen = squatter.Seen();
  const std::size_t newline = seen.find('\n');
  ASSERT_NE(newline, std::string::npos) << seen;
  for (const std::string& reported : {seen.substr(0, newline), seen.substr(newline + 1)}) {
    EXPECT_EQ(Settled(reported).first, "err:" + Refusal("http://127.0.0.1:8080")) << folder.LogTail();
  }
  EXPECT_FALSE(fs::exists(folder.Path("evil-ran"))) << "nothing ran for the other server's page";
  EXPECT_NE(folder.Log().find("Bridge: http://127.0.0.1:8080 is not trusted: the program's own server does not "
                              "hold the port"),
            std::string::npos)
      << folder.LogTail();
  EXPECT_EQ(CloseProgram(program), 0);
}

// A page whose script calls at once, reports how the call settled to its
// site, then goes on to `next` (when given) by itself.
std::string CallingPage(const std::string& call, const std::string& next = {}) {
  return "<!DOCTYPE html><html><body><script>" +
         TimedCall(call, "(o => fetch('/seen?what=' + encodeURIComponent(o)).then(() => { " +
                             (next.empty() ? std::string() : "location.href = '" + next + "';") + " }))") +
         "</script></body></html>";
}

// A cmd.txt step and BridgeOrigins entries spelled otherwise than the
// browser writes them (an IPv4 host with a trailing dot, one as a single
// number) never matched: the pages' calls were refused. Read as the browser
// reads them, the pages are answered; entries that cannot be read are named.
TEST(BridgeTrustTest, StepsAndEntriesSpelledOtherwiseThanTheBrowserWritesThemMatch) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  const auto port = [](const ReportingSite& site) {
    const std::string url = site.Url();
    return url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
  };
  ReportingSite second(CallingPage("window.external.GetGlobalVar('k')"));
  const std::string secondAt = "http://2130706433:" + port(second);
  ReportingSite first(CallingPage("window.external.SetGlobalVar('k', 'listed')", secondAt + "/"));
  const std::string firstAt = "http://127.0.0.1.:" + port(first);
  ReportingSite opened(CallingPage("window.external.RunProgram('good', '')", firstAt + "/"));
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
  WriteMarkerProgram(folder, "good");
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nTimeout=20000\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\nBridgeOrigins=" +
                                           firstAt + ", " + secondAt + ", http://256.1.1.1, *\r\n");
  WriteFile(folder.Path("cmd.txt"), "http://127.0.0.1.:" + port(opened) + "/\r\n");
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0) << folder.LogTail();

  ASSERT_TRUE(WaitUntil([&] { return !second.Seen().empty() || !program.Running(); }, seconds(90)))
      << folder.LogTail();
  EXPECT_EQ(Settled(opened.Seen()).first, "ok:ok");
  EXPECT_EQ(Settled(first.Seen()).first, "ok:true");
  EXPECT_EQ(Settled(second.Seen()).first, "ok:listed");
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(folder.Path("good-ran")); }, seconds(10)));
  EXPECT_EQ(folder.Log().find("bridge call refused"), std::string::npos) << folder.LogTail();
  for (const std::string unread : {"http://256.1.1.1", "*"}) {
    EXPECT_NE(folder.Log().find("config.ini: [Browser] BridgeOrigins: \"" + unread +
                                "\" cannot be read as an http or https origin and allows nothing"),
              std::string::npos)
        << unread;
  }
  EXPECT_EQ(CloseProgram(program), 0);
}

// PDFtoText sends the page to the PDF's file address: that page is one the
// program opened, so SavePDFText and Quit from it are answered (they were
// refused, and the program kept running). Without Quit=1 only the page's
// Quit ends the program.
TEST(BridgeTrustTest, ThePdfPageThatPdfToTextOpenedKeepsTheBridge) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  ReportingSite opened("<!DOCTYPE html><html><body>opened</body></html>");
  ProgramFolder folder;
  const BrowserReaper reaper(folder);
  WriteFile(folder.Path("doc.pdf"), test_support::MinimalPdf({"Quarterly report", "Revenue grew"}));
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nTimeout=60000\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\n");
  // Tried again each second until the PDF page is there, whenever the
  // step before lets this one run.
  std::string steps = opened.Url() + "\r\nwindow.external.PDFtoText('" + folder.Path("doc.pdf") + "', '" +
                      folder.Path("first.txt") + "'); 0\r\n";
  for (int attempt = 0; attempt < 30; ++attempt) {
    steps += "location.protocol !== 'file:' ? 0 : window.external.SavePDFText('" + folder.Path("second.txt") +
             "').then(() => window.external.Quit())\r\nsleep 1000\r\n";
  }
  WriteFile(folder.Path("cmd.txt"), steps);
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0) << folder.LogTail();

  EXPECT_EQ(program.Wait(seconds(90)), 0) << folder.LogTail();
  EXPECT_NE(ReadFile(folder.Path("first.txt")).find("Quarterly report"), std::string::npos) << folder.LogTail();
  EXPECT_NE(ReadFile(folder.Path("second.txt")).find("Revenue grew"), std::string::npos) << folder.LogTail();
  EXPECT_EQ(folder.Log().find("bridge call refused"), std::string::npos) << folder.LogTail();
}

}  // namespace
}  // namespace apptest
