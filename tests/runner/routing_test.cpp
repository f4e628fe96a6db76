// The routing of the window messages, the bridge installation and the step
// signals of the bridge.
#include <gtest/gtest.h>

#include "core/json.h"
#include "cdp/message_ids.h"
#include "cdp/protocol_event.h"
#include "platform/messages.h"
#include "runner/bridge.h"
#include "runner/bridge_origins.h"
#include "runner/message_routing.h"
#include "tests/support/log_capture.h"

namespace runner {
namespace {

// Sends messages through RouteWindowMessage with targets that count or record, so a test can see
// which handler got a message. The targets start without frames and origins; the test about
// refused callers fills those in.
class RoutingTest : public testing::Test {
 protected:
  // Returns what the router returns: true if it took the message, false if the message is left to
  // someone else.
  bool Route(unsigned message, std::uintptr_t wParam = 0, std::string payload = {}) {
    platform::WindowMessage m{message, wParam, 0, std::move(payload)};
    return RouteWindowMessage(m, targets);
  }
  bool RouteText(const std::string& text) { return Route(platform::WM_CDPMSG, 0, text); }

  conn_test::LogCapture log;
  core::Memo memo;
  int bindingContextId = 0;
  // Starts true so that a finished step can be seen to clear it.
  bool busy = true;
  int advances = 0;
  std::vector<std::string> bindingCalls;
  int loads = 0;
  std::vector<std::string> processed;
  // Refers to the members above, so it is declared after them; a change the router makes shows up
  // directly in memo, busy and bindingContextId.
  RoutingTargets targets{
      .Memo1 = memo,
      .BindingContextId = bindingContextId,
      .Busy = busy,
      .Advance = [this] { ++advances; },
      .OnBindingCalled = [this](const std::string& s, int, const std::string& p) { bindingCalls.push_back(s + "|" + p); },
      .OnLoadEventFired = [this] { ++loads; },
      .ProcessCDPMessage = [this](const cdp::ProtocolEvent& m) { processed.push_back(m.Text()); },
  };
};

TEST_F(RoutingTest, MessagesGoToTheirHandlerByContent) {
  struct Case {
    std::string text;
    int bindings, loads, memoLines, processed;
  };
  // The raw text picks the branch, and for page and binding events the parsed message must then
  // confirm it. Page.other with a nested loadEventFired therefore reaches no handler, not even
  // ProcessCDPMessage. Console and log events need no parse, so even broken JSON gets its memo
  // line. An empty binding payload is passed on but not noted in the memo.
  const Case cases[] = {
      {R"({"method":"Runtime.bindingCalled","sessionId":"S","params":{"name":"nativeHost","payload":"p","executionContextId":5}})", 1, 0, 1, 0},
      {R"({"method":"Runtime.bindingCalled","params":{"name":"nativeHost","payload":""}})", 1, 0, 0, 0},
      {R"({"method":"Runtime.bindingCalled","params":{"name":"other","payload":"p"}})", 0, 0, 0, 0},
      {R"({"method":"Runtime.bindingCalled" broken)", 0, 0, 0, 0},
      {R"({"method":"Page.loadEventFired","params":{"timestamp":1}})", 0, 1, 0, 0},
      {R"({"method":"Page.other","params":{"inner":{"method":"Page.loadEventFired"}}})", 0, 0, 0, 0},
      {R"({"id":3,"result":{"text":"\"method\":\"Page.loadEventFired\""}})", 0, 0, 0, 1},
      {R"({"method":"Page.lifecycleEvent","params":{"name":"load"}})", 0, 1, 0, 0},
      {R"({"method":"Page.lifecycleEvent","params":{"name":"DOMContentLoaded"}})", 0, 0, 0, 0},
      {R"({"method":"Runtime.consoleAPICalled" not even json)", 0, 0, 1, 0},
      {R"({"method":"Log.entryAdded","params":{}})", 0, 0, 1, 0},
      {R"({"id":9,"result":{}})", 0, 0, 0, 1},
  };
  // The records are emptied for each case, so the counts below belong to one message.
  for (const Case& c : cases) {
    bindingCalls.clear();
    loads = 0;
    memo.Clear();
    processed.clear();
    EXPECT_TRUE(RouteText(c.text));
    EXPECT_EQ(static_cast<int>(bindingCalls.size()), c.bindings) << c.text;
    EXPECT_EQ(loads, c.loads) << c.text;
    EXPECT_EQ(static_cast<int>(memo.Lines().size()), c.memoLines) << c.text;
    EXPECT_EQ(static_cast<int>(processed.size()), c.processed) << c.text;
  }
  EXPECT_TRUE(log.Has("WndProc:WM_CDPMSG"));
}

TEST(ProtocolEvent, KindComesFromTheWholeTextAndTheMembersFromOneParse) {
  using Kind = cdp::ProtocolEvent::Kind;
  // The kind comes from a search for the exact member text. Escaped quotes inside a string do not
  // match, a blank after the colon does not either, and a nested loadEventFired beats the outer
  // lifecycleEvent.
  const std::pair<const char*, Kind> kinds[] = {
      {R"({"method":"Runtime.bindingCalled","params":{}})", Kind::BindingCalled},
      {R"({"method":"Page.loadEventFired","params":{"x":"\"method\":\"Runtime.bindingCalled\""}})",
       Kind::LoadEventFired},
      {R"({"method":"Page.lifecycleEvent","params":{"method":"Page.loadEventFired"}})", Kind::LoadEventFired},
      {R"({"method":"Page.lifecycleEvent"})", Kind::LifecycleEvent},
      {R"({"method":"Log.entryAdded" broken)", Kind::ConsoleOrLog},
      {R"({"method":"Runtime.consoleAPICalled"})", Kind::ConsoleOrLog},
      {R"({"method": "Runtime.consoleAPICalled"})", Kind::Other},
      {R"({"id":3,"result":{}})", Kind::Other},
  };
  for (const auto& [text, kind] : kinds) EXPECT_EQ(cdp::ProtocolEvent(text).RouteKind(), kind) << text;

  // The name "method" appears twice, and the first one counts.
  const cdp::ProtocolEvent event(R"({"method":"Page.frameNavigated","method":"x","params":{}})");
  const cdp::ProtocolDocument* document = event.Document();
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(event.Document(), document) << "read once, then shared";
  EXPECT_EQ(event.Object(), document);
  EXPECT_EQ(event.Method(), "Page.frameNavigated");
  // An array or a string is valid JSON but no object, so Object is null and Method empty, just as
  // for broken or empty text. Text still returns the input.
  for (const char* notAnObject : {"{", "[1]", "\"text\"", ""}) {
    const cdp::ProtocolEvent other(notAnObject);
    EXPECT_EQ(other.Object(), nullptr) << notAnObject;
    EXPECT_EQ(other.Method(), "") << notAnObject;
    EXPECT_EQ(other.Text(), notAnObject);
  }
}

// Only the origins the program opened, the server's and the listed ones may
// call the bridge, whatever frame the call comes from. Any other caller is
// refused before the call is even noted, answered in its own context, and
// logged once per origin.
TEST_F(RoutingTest, BindingCallsFromOriginsNotChosenAreRefusedInTheirContext) {
  cdp::FrameState frames;
  frames.MainContextId = 1;
  // Maps context ids to origins. Contexts 3 and 7 share one origin, to show that a refusal is
  // logged per origin and not per context; 8 has the opened host without its port.
  const std::map<int, std::string> reported = {{1, "http://opened.test:8000"}, {2, "http://opened.test:8000"},
                                               {3, "http://ads.test"},         {4, ""},
                                               {5, "null"},                    {6, "https://listed.test"},
                                               {7, "http://ads.test"},         {8, "http://opened.test"}};
  for (const auto& [id, origin] : reported) frames.Contexts[id].origin = origin;
  BridgeOrigins origins;
  // Only scheme, host and port count; the path and query of the opened address play no part.
  origins.AllowUrl("http://opened.test:8000/start?x=1");
  EXPECT_TRUE(origins.AllowListed("https://listed.test").empty());
  std::vector<std::string> refusals;
  targets.Frames = &frames;
  targets.Origins = &origins;
  targets.RefuseBindingCall = [&](const std::string& sessionId, int contextId, const std::string& payload,
                                  const std::string& reason) {
    refusals.push_back(sessionId + "|" + std::to_string(contextId) + "|" + payload + "|" + reason);
  };
  const std::string kFix = "; to allow it, add it to BridgeOrigins in section [Browser] of config.ini";
  const struct {
    const char* name;
    std::string context;
    bool taken;
    std::string refusal;  // what the page is answered; empty: nothing
    bool logged;          // the first refusal of its origin
  } cases[] = {
      {"main frame of an opened page", R"(,"executionContextId":1)", true, "", false},
      {"frame of the same origin", R"(,"executionContextId":2)", true, "", false},
      {"listed origin", R"(,"executionContextId":6)", true, "", false},
      {"another origin", R"(,"executionContextId":3)", false,
       "S|3|p|bridge call refused: the origin http://ads.test is not one the program opened" + kFix, true},
      {"that origin again, in another context", R"(,"executionContextId":7)", false,
       "S|7|p|bridge call refused: the origin http://ads.test is not one the program opened" + kFix, false},
      {"opened host on another port", R"(,"executionContextId":8)", false,
       "S|8|p|bridge call refused: the origin http://opened.test is not one the program opened" + kFix, true},
      {"no origin", R"(,"executionContextId":4)", false,
       "S|4|p|bridge call refused: the origin (none) is not one the program opened" + kFix, true},
      {"opaque origin", R"(,"executionContextId":5)", false,
       "S|5|p|bridge call refused: the origin null is not one the program opened" + kFix, true},
      {"context never reported", R"(,"executionContextId":9)", false,
       "S|9|p|bridge call refused: the origin (unknown) is not one the program opened" + kFix, true},
      {"no context: nowhere to answer", "", false, "", false},
      {"context id out of range", R"(,"executionContextId":4294967297)", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bindingCalls.clear();
    refusals.clear();
    memo.Clear();
    // Zero means that no context was taken, so a value other than zero below shows that the call
    // set it.
    bindingContextId = 0;
    // A capture of its own for each case; the record of origins already logged lives on across the
    // cases.
    conn_test::LogCapture calls;
    RouteText(R"({"method":"Runtime.bindingCalled","sessionId":"S","params":{"name":"nativeHost","payload":"p")" +
              c.context + "}}");
    EXPECT_EQ(bindingCalls.size(), c.taken ? 1u : 0u);
    // A refused call leaves no memo line, because the check comes before the call is noted.
    EXPECT_EQ(memo.Lines().empty(), !c.taken);
    EXPECT_EQ(bindingContextId != 0, c.taken) << "a refused call is not the context of later scripts";
    EXPECT_EQ(refusals, c.refusal.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refusal});
    EXPECT_EQ(calls.HasPrefix("OnBindingCalled: bridge call refused: "), c.logged);
  }
  // The main frame between documents does not change who may call.
  frames.MainContextId = 0;
  // Context 1 is still among the known contexts, and its origin decides, not its being the main
  // one.
  bindingCalls.clear();
  RouteText(R"({"method":"Runtime.bindingCalled","params":{"name":"nativeHost","payload":"p","executionContextId":1}})");
  EXPECT_EQ(bindingCalls.size(), 1u);
}

TEST_F(RoutingTest, BindingCallCarriesSessionPayloadAndContext) {
  RouteText(R"({"method":"Runtime.bindingCalled","sessionId":"S1","params":{"name":"nativeHost","payload":"{\"id\":\"a\"}","executionContextId":5}})");
  // The payload arrives with its JSON escapes resolved, ready to be parsed as a message of its
  // own.
  EXPECT_EQ(bindingCalls, std::vector<std::string>{R"(S1|{"id":"a"})"});
  EXPECT_EQ(memo.Lines(), std::vector<std::string>{R"([binding] {"id":"a"})"});
  EXPECT_EQ(bindingContextId, 5);
  EXPECT_TRUE(log.Has("WndProc:executionContextId:5"));

  // Zero, a fraction and a string are no usable context ids. They leave the stored 5 in place, but
  // the calls still go through, which makes four with the first.
  for (const char* context : {"0", "2.5", "\"x\""}) {
    RouteText(std::string(R"({"method":"Runtime.bindingCalled","params":{"name":"nativeHost","executionContextId":)") +
              context + "}}");
    EXPECT_EQ(bindingContextId, 5) << context;
  }
  EXPECT_EQ(bindingCalls.size(), 4u) << "an empty payload still reaches the dispatcher";
}

TEST_F(RoutingTest, DisconnectStepDoneAndOtherMessages) {
  int losses = 0;
  targets.ConnectionLost = [&] { ++losses; };
  // With wParam 1 the message means a lost connection. A second one is reported again, not merged
  // with the first.
  EXPECT_TRUE(Route(platform::WM_CDPMSG, 1));
  EXPECT_TRUE(Route(platform::WM_CDPMSG, 1));
  EXPECT_EQ(memo.Lines(), (std::vector<std::string>{"[CDP] disconnected", "[CDP] disconnected"}));
  EXPECT_EQ(losses, 2);

  // Clears busy and advances once, directly and without posting another message.
  EXPECT_TRUE(Route(platform::WM_APP_STEP_DONE));
  EXPECT_FALSE(busy);
  EXPECT_EQ(advances, 1);
  EXPECT_TRUE(log.Has("WndProc:WM_APP_STEP_DONE"));

  // These two are not the router's: it returns false and advances nothing.
  EXPECT_FALSE(Route(platform::WM_APP_ADVANCE));
  EXPECT_FALSE(Route(platform::WM_APP_INITCDP));
  EXPECT_EQ(advances, 1);
}

TEST(BridgeInstallerTest, SendsTheScriptOncePerContext) {
  conn_test::LogCapture log;
  cdp::MessageIds ids;
  std::vector<std::string> sent;
  BridgeInstaller installer(ids, [&](std::string_view command) { sent.emplace_back(command); });
  // Context 0 means none. Nothing is sent and no id is used up, as the first real command below
  // still gets 1001.
  installer.InstallBridgeForContext("S1", 0);
  EXPECT_TRUE(sent.empty());
  installer.InstallBridgeForContext("S1", 7);
  installer.InstallBridgeForContext("S1", 7);
  ASSERT_EQ(sent.size(), 1u);
  // The script is embedded as a JSON string, and contextId ties the evaluation to the one context
  // it is meant for.
  EXPECT_EQ(sent[0], R"({"id":1001,"sessionId":"S1","method":"Runtime.evaluate","params":{"expression":)" +
                         core::QuoteJson(BridgeScript()) + R"(,"contextId":7}})");
  EXPECT_TRUE(log.Has("InstallBridgeForContext:installed"));
  EXPECT_EQ(installer.InstalledContexts().size(), 1u);

  BridgeInstaller failing(ids, [](std::string_view) { throw std::runtime_error("WinHttpWebSocketSend failed"); });
  EXPECT_THROW(failing.InstallBridgeForContext("S1", 8), std::runtime_error);
  // The context is marked only after the send succeeded, so a later call can try again.
  EXPECT_TRUE(failing.InstalledContexts().empty()) << "a failed send leaves the context unmarked";
}

// Both stepDone and stepFail end the wait: busy is cleared, the wait timer stopped and one advance
// posted. Other payloads are only logged and leave the step waiting.
TEST(NativeHostStepTest, StepSignalsEndTheWaitingStep) {
  struct Case {
    std::string payload;
    std::string log;
    bool endsStep;
  };
  // A message that is a number is logged as text. The type is matched in exact case, a missing
  // type is logged as empty, and a payload that is no object adds no line beyond its own.
  const Case cases[] = {
      {R"({"type":"stepDone"})", "nativeHost: stepDone", true},
      {R"({"type":"stepFail","message":"x"})", "nativeHost: stepFail - x", true},
      {R"({"type":"stepFail","message":5})", "nativeHost: stepFail - 5", true},
      {R"({"type":"StepDone"})", "nativeHost: unknown type = StepDone", false},
      {R"({"id":"a","method":"m","params":{}})", "nativeHost: unknown type = ", false},
      {R"([1])", "", false},
  };
  platform::UiLoop loop;
  int advances = 0;
  // Adds 1 for an advance message and 0 for any other.
  loop.SetWindowProc([&](platform::WindowMessage& m) { advances += m.message == platform::WM_APP_ADVANCE; });
  for (const Case& c : cases) {
    conn_test::LogCapture log;
    bool busy = true;
    platform::Timer waitTimer;
    // Long enough not to run out during the test, so a disabled timer means that the handler
    // stopped it.
    waitTimer.SetInterval(60000);
    waitTimer.SetEnabled(true);
    advances = 0;
    HandleNativeHostStep(c.payload, busy, waitTimer, loop.Poster());
    // The advance is posted and not called, so it is counted only once the loop has run.
    loop.ProcessMessages();
    EXPECT_TRUE(log.Has("nativeHost payload: " + c.payload));
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << c.payload;
    }
    EXPECT_EQ(busy, !c.endsStep) << c.payload;
    EXPECT_EQ(waitTimer.Enabled(), !c.endsStep) << c.payload;
    EXPECT_EQ(advances, c.endsStep ? 1 : 0) << c.payload;
  }
}

}  // namespace
}  // namespace runner
