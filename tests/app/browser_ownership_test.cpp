// The whole program beside a user's own Chromium that holds the DevTools
// port of config.ini: the program drives only a browser it started.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "tests/app/process.h"
#include "tests/support/headless_chromium.h"

namespace apptest {
namespace {

using std::chrono::seconds;

// The ids of the browser's open pages, as its own endpoint lists them.
std::vector<std::string> OpenPages(int port) {
  httplib::Client client("127.0.0.1", port);
  const httplib::Result result = client.Get("/json/list");
  std::vector<std::string> pages;
  // A refused connection, another status or a body that is no JSON array all end as an empty list,
  // the same as a browser without pages. That is why the caller asserts that its first list is not
  // empty: two failed reads would otherwise compare equal.
  if (!result || result->status != 200) return pages;
  const std::unique_ptr<core::JsonDocument> list = core::ParseJson(result->body);
  if (!list || !list->IsArray()) return pages;
  for (const core::JsonValue& target : list->GetArray()) {
    if (core::GetJsonStr(&target, "type") == "page") pages.push_back(core::GetJsonStr(&target, "id"));
  }
  return pages;
}

// The list of page ids is read before the program starts and again after it has ended; in between,
// the program is told to attach to the very port this browser holds.
TEST(BrowserOwnershipTest, APortHeldByTheUsersBrowserFailsThePostAndLeavesThatBrowserAlone) {
  test_support::HeadlessChromium users;
  const std::vector<std::string> pages = OpenPages(users.Port());
  ASSERT_FALSE(pages.empty());
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";

  ProgramFolder folder;
  const std::string port = std::to_string(users.Port());
  WriteFile(folder.Path("config.ini"),
            "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nQuit=1\r\nTimeout=20000\r\nPort=" + port + "\r\n");
  WriteFile(folder.Path("cmd.txt"), "document.title = 'driven'\r\n");
  Process program = folder.Start();
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));

  // The post itself has to report the failure, so its exit code is checked here and its text and
  // the log below.
  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 1) << folder.Log();
  EXPECT_NE(ReadFile(folder.Path("output.txt")).find("DevTools port " + port + " is already in use"),
            std::string::npos)
      << ReadFile(folder.Path("output.txt"));
  EXPECT_NE(folder.Log().find("InitCDPOnce Error: DevTools port " + port), std::string::npos) << folder.Log();
  EXPECT_EQ(folder.Log().find("CDP Ready"), std::string::npos) << folder.Log();

  // The program is ended first, so that a browser or tab closed during its shutdown would show in
  // the two checks below.
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(seconds(30)), 0);
  // Signal 0 delivers nothing and only asks whether the process exists; the page list below then
  // shows that it still answers with the same tabs.
  EXPECT_EQ(::kill(users.Pid(), 0), 0) << "the user's browser runs on";
  EXPECT_EQ(OpenPages(users.Port()), pages) << "its tab is still open";
}

}  // namespace
}  // namespace apptest
