// Reading a bridge payload, and the dispatcher's paths that need no browser.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/log.h"
#include "platform/messages.h"
#include "runner/bridge_dispatch.h"
#include "tests/support/log_capture.h"
#include "tests/support/bridge_host_parts.h"

namespace runner {
namespace {

// A call is valid when the payload is exactly one JSON object, even an empty one. "{} {}" fails
// for what follows the first object. Id and method take the source text of a scalar, so 1.50 stays
// "1.50" and null reads as "null", while an object or array there reads as empty.
TEST(ParseBridgeCallRule, ReadsIdMethodAndAnObjectOfParams) {
  const struct {
    std::string payload;
    bool valid;
    std::string id;
    std::string method;
    bool hasParams;
  } cases[] = {
      {"", false, "", "", false},
      {"null", false, "", "", false},
      {"[]", false, "", "", false},
      {"{} {}", false, "", "", false},
      {"{", false, "", "", false},
      {"{}", true, "", "", false},
      {R"({"id":"a1","method":"X","params":{"k":"v"}})", true, "a1", "X", true},
      {R"({"id":12,"method":true,"params":[1]})", true, "12", "true", false},
      {R"({"id":1.50,"method":null,"params":"s"})", true, "1.50", "null", false},
      {R"({"id":{"x":1},"method":["m"]})", true, "", "", false},
      {R"({"method":"first","method":"second","Method":"M"})", true, "", "first", false},
  };
  for (const auto& c : cases) {
    // The rows share the checks below, so the trace is what tells which payload failed.
    SCOPED_TRACE(c.payload);
    const BridgeCall call = ParseBridgeCall(c.payload);
    EXPECT_EQ(call.valid, c.valid);
    EXPECT_EQ(call.id, c.id);
    EXPECT_EQ(call.method, c.method);
    // Params of another type, such as [1] or "s", leave the call valid and just count as absent.
    EXPECT_EQ(call.hasParams, c.hasParams);
  }
}

TEST(ParseBridgeCallRule, ReadsTheMemberTextsOfTheParams) {
  const BridgeCall call =
      ParseBridgeCall(R"({"params":{"key":"k","n":7,"o":{"a":1},"s":"日本","b":false,"z":null,"key":"second"}})");
  EXPECT_EQ(call.Param("missing"), "");
  EXPECT_EQ(call.Param("key"), "k") << "the first of duplicates";
  EXPECT_EQ(call.Param("n"), "7");
  // An object reads as empty text, the same answer as for a name that is not there, so Param alone
  // cannot tell the two apart.
  EXPECT_EQ(call.Param("o"), "");
  EXPECT_EQ(call.Param("s"), "日本");
  EXPECT_EQ(call.Param("b"), "false");
  EXPECT_EQ(call.Param("z"), "null");
  EXPECT_EQ(call.Param("Key"), "") << "names are case-sensitive";
  // Seven members are written but the count is six, so a member does not always get an entry of
  // its own.
  EXPECT_EQ(call.params.size(), 6U);
  EXPECT_FALSE(call.cdpParams.has_value());
}

// The raw text of params.cdpParams, read in the same pass as the rest.
std::optional<std::string> CdpParamsOf(std::string_view payload) { return ParseBridgeCall(payload).cdpParams; }

TEST(ParseBridgeCallRule, KeepsTheCdpParamsAsJsonWithNumbersKept) {
  EXPECT_EQ(CdpParamsOf(R"({"params":{"cdpParams":{"a":1,"b":true,"c":[1.5,"x"],"d":null}}})"),
            R"({"a":1,"b":true,"c":[1.5,"x"],"d":null})");
  EXPECT_EQ(CdpParamsOf(R"({"params":{"cdpParams":"text"}})"), R"("text")") << "whatever its type";
  EXPECT_EQ(CdpParamsOf(R"({"params":{}})"), std::nullopt);
  EXPECT_EQ(CdpParamsOf(R"({"params":{"cdpParams":{"n":-0.5e-7,"s":"a\"\u0001"}}})"),
            R"({"n":-0.5e-7,"s":"a\"\u0001"})");
  // Duplicates occur at two levels here: the first cdpParams of the first params wins over both 2
  // and 3.
  EXPECT_EQ(CdpParamsOf(R"({"params":{"cdpParams":1,"cdpParams":2},"params":{"cdpParams":3}})"), "1")
      << "the first of duplicates";
  // Neither place counts: params is an array here, and x is not params.
  EXPECT_EQ(CdpParamsOf(R"({"params":[{"cdpParams":1}],"x":{"cdpParams":2}})"), std::nullopt);
  EXPECT_EQ(CdpParamsOf(R"({"params":{"o":{"cdpParams":1}}})"), std::nullopt) << "only directly in params";
  // Hundreds of digits once read out of range in a floating-point reader.
  const std::string digits = "0." + std::string(400, '0') + "1";
  // The number is 1e-401, far below the smallest double, yet the call stays readable and all its
  // digits are kept. Compare 1e999 below, which is too large and makes the call invalid.
  const BridgeCall call = ParseBridgeCall(
      R"({"id":"x1","method":"CDP","params":{"cdpMethod":"Browser.getVersion","cdpParams":{"n":)" + digits + "}}}");
  EXPECT_EQ(call.cdpParams, R"({"n":)" + digits + "}");
  EXPECT_EQ(call.Param("cdpMethod"), "Browser.getVersion");
  EXPECT_EQ(call.Param("cdpParams"), "") << "an object's member text";
  EXPECT_FALSE(ParseBridgeCall(R"({"params":{"cdpParams":{"n":1e999}}})").valid)
      << "a number beyond double makes no call at all";
}

// Balanced arrays nested exactly `depth` levels: Deep(2) is "[[]]".
std::string Deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Too large or too deep: refused, with the id and method of the head when
// they stand there, so the page hears why.
TEST(ParseBridgeCallRule, RefusesCallsTooLargeOrTooDeep) {
  // The filler alone is as long as the limit, so the members around it push the payload past it.
  const std::string large = R"({"id":"big","method":"SetGlobalVar","params":{"key":"k","value":")" +
                            std::string(kMaxBridgeCallBytes, 'x') + "\"}}";
  // The call's own objects count as levels. With cdpParams inside params, Deep(999) makes 2 + 999
  // = 1001 and is refused, while Deep(998) makes exactly 1000 and passes. Directly under params,
  // Deep(1000) makes 1 + 1000 = 1001.
  const std::string tooDeep = "call nested too deep: more than 1000 levels";
  const struct {
    std::string payload;
    std::string refusal;
    std::string id;
    std::string method;
  } cases[] = {
      {large, "call too large: " + std::to_string(large.size()) + " bytes, at most 16777216", "big", "SetGlobalVar"},
      {R"({"id":"d","method":"CDP","params":{"cdpParams":)" + Deep(999) + "}}", tooDeep, "d", "CDP"},
      {R"({"params":)" + Deep(1000) + R"(,"id":"late","method":"M"})", tooDeep, "late", "M"},
      {R"({"id":{"o":1},"method":"M","params":)" + Deep(5000) + "}", tooDeep, "", "M"},
      {Deep(1000000), tooDeep, "", ""},
      {R"({"id":"open","params":)" + std::string(1000000, '['), tooDeep, "open", ""},
  };
  for (const auto& c : cases) {
    // Cut short because some payloads run to megabytes, which would swamp a failure message.
    SCOPED_TRACE(c.payload.substr(0, 60));
    const BridgeCall call = ParseBridgeCall(c.payload);
    EXPECT_FALSE(call.valid);
    // Depth is reported even for the row whose brackets are never closed, and an id or method
    // standing after the deep value ("late", "M") is still found.
    EXPECT_EQ(call.refusal, c.refusal);
    EXPECT_EQ(call.id, c.id);
    EXPECT_EQ(call.method, c.method);
    // A refused call carries its reason, id and method but no parameters, so nothing of it can be
    // run by mistake.
    EXPECT_FALSE(call.hasParams);
    EXPECT_FALSE(call.cdpParams.has_value());
  }
  // At the limit a call still runs.
  const BridgeCall atLimit = ParseBridgeCall(R"({"id":"d","method":"CDP","params":{"cdpParams":)" + Deep(998) + "}}");
  EXPECT_TRUE(atLimit.valid);
  EXPECT_EQ(atLimit.refusal, "");
  EXPECT_TRUE(atLimit.hasParams);
  EXPECT_EQ(atLimit.cdpParams, Deep(998));
  // The text around the filler is 28 bytes, so this payload is two bytes under the size limit.
  EXPECT_TRUE(ParseBridgeCall(R"({"id":"s","params":{"v":")" + std::string(kMaxBridgeCallBytes - 30, 'x') + "\"}}")
                  .valid);
}

// A dispatcher with a program but no browser connection.
class OfflineDispatcherTest : public testing::Test {
 protected:
  // Declared before the dispatcher, which is built from Host(): members are constructed in this
  // order and destroyed in reverse, so the parts outlive the dispatcher that uses them.
  test_support::BridgeHostParts parts_;
  conn_test::LogCapture log_;
  BridgeDispatcher dispatcher_{parts_.Host()};
};

TEST_F(OfflineDispatcherTest, AMalformedPayloadIsOnlyLogged) {
  dispatcher_.OnBindingCalled("S", 0, "nonsense");
  // The whole log is compared, which also shows that no method was looked up and no reply was
  // tried.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"OnBindingCalled payload = nonsense"});
}

TEST_F(OfflineDispatcherTest, AReplyThatCannotBeSentIsLogged) {
  dispatcher_.OnBindingCalled("S", 0, R"({"id":"1","method":"Nope"})");
  EXPECT_TRUE(log_.Has("OnBindingCalled method = [Nope]"));
  // With no connection, this line is the trace of an attempted reply; the tests below use it to
  // tell whether the page would have been answered.
  EXPECT_TRUE(log_.HasPrefix("OnBindingCalled: reply not sent: "));
}

TEST_F(OfflineDispatcherTest, ARefusedCallIsAnsweredWhenItHasAnIdAndItsLogLinesStayShort) {
  dispatcher_.OnBindingCalled("S", 0, R"({"id":"d","method":"CDP","params":)" + Deep(100000) + "}");
  EXPECT_TRUE(log_.Has("OnBindingCalled refused: call nested too deep: more than 1000 levels"));
  EXPECT_TRUE(log_.HasPrefix("OnBindingCalled: reply not sent: ")) << "the page is answered";
  EXPECT_FALSE(log_.HasPrefix("OnBindingCalled method = "));
  // Cleared so that the absence checked below concerns the second call alone.
  log_.Clear();
  dispatcher_.OnBindingCalled("S", 0, Deep(1000000));
  EXPECT_TRUE(log_.Has("OnBindingCalled refused: call nested too deep: more than 1000 levels"));
  EXPECT_FALSE(log_.HasPrefix("OnBindingCalled: reply not sent: ")) << "no id, no promise to settle";
  // The 32 extra bytes leave room for the mark and byte count that are appended to a shortened
  // line.
  for (const std::string& line : log_.Lines()) EXPECT_LE(line.size(), core::kMaxLogMessageBytes + 32);
  // The prefix "OnBindingCalled payload = " is 26 bytes, so 4096 - 26 brackets fill the first 4096
  // bytes. The count given is that of the uncut line: 2,000,000 brackets plus 26.
  EXPECT_TRUE(log_.Has("OnBindingCalled payload = " + std::string(4096 - 26, '[') + "\u2026 (2000026 bytes)"));
}

TEST_F(OfflineDispatcherTest, RiskCheckWithoutItsOperationRejectsAndLeavesBusy) {
  dispatcher_.OnBindingCalled("", 0, R"({"id":"1","method":"RiskCheckFile"})");
  // A busy flag left set after a failed check would outlast the call that raised it.
  EXPECT_FALSE(parts_.busy);
  EXPECT_TRUE(log_.Has("OnBindingCalled: empty sessionId, skip resolve"));
}

TEST_F(OfflineDispatcherTest, QuitWithoutAConnectionStillClosesTheWindow) {
  int closes = 0;
  // The comparison adds 1 for a close and 0 for other messages, so unrelated posts do not disturb
  // the count.
  parts_.loop.SetWindowProc([&](platform::WindowMessage& m) { closes += m.message == platform::WM_CLOSE; });
  dispatcher_.OnBindingCalled("S", 0, R"({"id":"q","method":"Quit"})");
  // The close is posted rather than delivered directly, so the window procedure hears of it once
  // the loop is pumped.
  parts_.loop.ProcessMessages();
  EXPECT_EQ(closes, 1);
  // The exact list shows that no Target.closeTarget command was logged as sent, as there is no
  // connection to carry it.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"OnBindingCalled payload = {\"id\":\"q\",\"method\":\"Quit\"}",
                                                    "OnBindingCalled method = [Quit]", "Quit",
                                                    "CloseBrowserAndExit - begin", "CloseBrowserAndExit - WS closed"}));
  // The handler refers to the local `closes`, while the loop in parts_ lives on until the fixture
  // is destroyed, so it is taken out before the local goes.
  parts_.loop.SetWindowProc({});
}

}  // namespace
}  // namespace runner
