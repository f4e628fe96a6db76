// A DevTools port that another Chromium holds, a user's own browser with its
// tab open: the set-up drives only the browser it started.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "cdp/cdp_client.h"
#include "cdp/command_text.h"
#include "cdp/connection_setup.h"
#include "cdp/page_session.h"
#include "core/json.h"
#include "platform/loopback_port.h"
#include "platform/ui_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/free_port.h"
#include "tests/support/headless_chromium.h"

namespace cdp {
namespace {

namespace fs = std::filesystem;

// The ids of the browser's page targets, read over a connection of the test's
// own.
std::vector<std::string> PageTargets(const test_support::HeadlessChromium& browser) {
  WsConnection connection = WS_Connect(browser.BrowserWebSocketUrl());
  const std::string reply = SendAndReadReply(connection, BrowserCommandText(1, "Target.getTargets"));
  WS_Close(connection);
  const std::unique_ptr<core::JsonDocument> document = core::ParseJson(reply);
  std::vector<std::string> pages;
  const core::JsonValue* infos = core::FindMember(core::GetJsonObject(document.get(), "result"), "targetInfos");
  if (infos == nullptr || !infos->IsArray()) return pages;
  for (const core::JsonValue& info : infos->GetArray()) {
    if (core::GetJsonStr(&info, "type") == "page") pages.push_back(core::GetJsonStr(&info, "targetId"));
  }
  return pages;
}

class ForeignBrowserTest : public testing::Test {
 protected:
  ForeignBrowserTest() {
    dir_ = fs::temp_directory_path() / ("quorvane-foreign-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~ForeignBrowserTest() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ForeignBrowserTest, APortHeldByAnotherBrowserFailsTheSetUpAndLeavesThatBrowserAlone) {
  test_support::HeadlessChromium users;
  const std::vector<std::string> pagesBefore = PageTargets(users);
  ASSERT_FALSE(pagesBefore.empty());

  conn_test::LogCapture log;
  platform::UiLoop loop;
  CdpClient client{loop};
  BrowserConnection connection{client, loop.Poster()};
  const BrowserSettings settings{"", (dir_ / "profile").string(), users.Port(), 0};
  bool cdpReady = false;
  core::Memo memo;
  EXPECT_FALSE(connection.InitCDPOnce(cdpReady, settings, "", memo));

  const std::string port = "DevTools port " + std::to_string(users.Port());
  EXPECT_FALSE(cdpReady);
  EXPECT_TRUE(log.HasPrefix("InitCDPOnce Error: " + port + " is already in use by another program"))
      << testing::PrintToString(log.Lines());
  EXPECT_FALSE(log.HasPrefix("CDP Ready"));
  EXPECT_TRUE(connection.Failure().starts_with(port)) << connection.Failure();
  EXPECT_EQ(connection.ChromeProcessId, 0) << "no browser of ours was started";
  EXPECT_FALSE(client.Connection().websocket);
  EXPECT_TRUE(memo.Lines().empty()) << "nothing was asked of the other browser";

  EXPECT_EQ(::kill(users.Pid(), 0), 0) << "the other browser runs on";
  EXPECT_EQ(PageTargets(users), pagesBefore) << "its tab is still open";
}

// The browser's own process holds its DevTools listener, so a listener is
// known for the browser's by that process, and for nobody else's.
TEST_F(ForeignBrowserTest, TheListenerOfAPortIsKnownByTheProcessThatHoldsIt) {
  test_support::HeadlessChromium first;
  test_support::HeadlessChromium second;
  EXPECT_TRUE(platform::LoopbackListenerHeldBy(first.Port(), first.Pid()));
  EXPECT_TRUE(platform::LoopbackListenerHeldBy(second.Port(), second.Pid()));
  EXPECT_FALSE(platform::LoopbackListenerHeldBy(first.Port(), second.Pid()));
  EXPECT_FALSE(platform::LoopbackListenerHeldBy(test_support::FreePort(), first.Pid())) << "nobody listens there";
}

}  // namespace
}  // namespace cdp
