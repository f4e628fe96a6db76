// The transport, the numbered commands and the reader against a real
// headless Chromium, one browser per test process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/json.h"
#include "cdp/cdp_client.h"
#include "platform/messages.h"
#include "tests/cdp/wired_client.h"
#include "tests/support/devtools_page.h"
#include "tests/support/headless_chromium.h"

namespace cdp {
namespace {

using cdp_test::Clock;
using cdp_test::ElapsedMs;

test_support::HeadlessChromium& Browser() {
  static test_support::HeadlessChromium browser;
  return browser;
}

class ChromiumTest : public testing::Test, public cdp_test::WiredClient {
 protected:
  ChromiumTest() { client.Connection() = WS_Connect(Browser().BrowserWebSocketUrl()); }

  // Attaches a fresh page while this thread still reads the socket itself,
  // then hands receiving to the reader.
  void AttachAndStartReader() {
    sessionId = test_support::AttachToNewPage(client.Connection(), client.Ids());
    client.StartCDPReader();
  }

  std::string Evaluate(const std::string& expression, int budgetMs) {
    const int id = client.NextMessageId();
    return client.SendAndWait(test_support::EvaluateCommand(id, sessionId, expression), id, budgetMs);
  }

  std::string sessionId;
};

TEST_F(ChromiumTest, GetVersionRoundTripThenEvaluationThroughTheReader) {
  const std::string reply = SendAndReadReply(client.Connection(), R"({"id":1,"method":"Browser.getVersion"})");
  const auto document = core::ParseJson(reply);
  EXPECT_EQ(core::GetJsonInt(document.get(), "id"), 1);
  EXPECT_FALSE(core::GetJsonStr(core::GetJsonObject(document.get(), "result"), "product").empty()) << reply;

  AttachAndStartReader();
  EXPECT_EQ(test_support::EvaluatedValue(Evaluate("1+1", 60000)), "2");
  EXPECT_EQ(test_support::EvaluatedValue(Evaluate("Promise.resolve('\xE6\x97\xA5\\u672c')", 60000)),
            "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_TRUE(client.PendingRequests().empty());
}

TEST_F(ChromiumTest, FiveMegabyteStringIsEvaluatedBack) {
  AttachAndStartReader();
  std::string text;
  const std::string piece = "abc\"\\/\xE3\x81\x82\t";  // escapes and a three-byte character
  while (text.size() < 5 * 1024 * 1024) text += piece;
  // A JSON string literal is a JavaScript string literal too.
  const std::string reply = Evaluate(core::QuoteJson(text), 60000);
  ASSERT_GT(reply.size(), text.size()) << reply.substr(0, 200);
  EXPECT_TRUE(test_support::EvaluatedValue(reply) == text);
}

TEST_F(ChromiumTest, PromiseThatNeverSettlesTimesOut) {
  AttachAndStartReader();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Evaluate("new Promise(() => {})", 300), kTimeoutReply);
  EXPECT_GE(ElapsedMs(start), 300);
  EXPECT_LT(ElapsedMs(start), 30000);  // fires, and not only at some later event
  EXPECT_TRUE(client.PendingRequests().empty());
  EXPECT_EQ(test_support::EvaluatedValue(Evaluate("6*7", 60000)), "42");
}

TEST_F(ChromiumTest, KillingTheBrowserReportsTheLostConnection) {
  AttachAndStartReader();
  std::thread killer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Browser().Kill();
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Evaluate("new Promise(() => {})", 30000), kConnectionLostReply);
  EXPECT_LT(ElapsedMs(start), 60000);
  killer.join();
  EXPECT_TRUE(PumpUntil([&] { return lost == 1; }));
}

}  // namespace
}  // namespace cdp
