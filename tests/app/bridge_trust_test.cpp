// Which pages the whole program trusts with its bridge: only those it opened
// itself, its own server's while it holds the port, and those listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/app/bridge_page.h"
#include "tests/app/process.h"
#include "tests/support/free_port.h"

namespace apptest {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

std::string LogTail(const ProgramFolder& folder) {
  const std::string log = folder.Log();
  return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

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
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0) << LogTail(folder);

  ASSERT_TRUE(WaitUntil([&] { return !squatter.Seen().empty() || !program.Running(); }, seconds(90)))
      << LogTail(folder);
  const std::string seen = squatter.Seen();
  const std::size_t newline = seen.find('\n');
  ASSERT_NE(newline, std::string::npos) << seen;
  for (const std::string& reported : {seen.substr(0, newline), seen.substr(newline + 1)}) {
    EXPECT_EQ(Settled(reported).first, "err:" + Refusal("http://127.0.0.1:8080")) << LogTail(folder);
  }
  EXPECT_FALSE(fs::exists(folder.Path("evil-ran"))) << "nothing ran for the other server's page";
  EXPECT_NE(folder.Log().find("Bridge: http://127.0.0.1:8080 is not trusted: the program's own server does not "
                              "hold the port"),
            std::string::npos)
      << LogTail(folder);
  EXPECT_EQ(CloseProgram(program), 0);
}

}  // namespace
}  // namespace apptest
