// Messages past the size an event may have, from an independent peer through
// the reader and the waits: events are dropped unread and logged, replies
// still reach the call that waits for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "cdp/reader_thread.h"
#include "core/json.h"
#include "tests/support/log_capture.h"
#include "tests/cdp/wired_client.h"
#include "tests/cdp/ws_peer.h"

namespace cdp {
namespace {

using cdp_test::Peer;
using cdp_test::ReadText;
using cdp_test::Write;
using cdp_test::WsStream;

// The stall test at the end spells this limit out as 33554432 in its expected log line, so
// changing the constant means changing that text too.
constexpr std::size_t kCap = EventSizeGuard::kMaxEventBytes;

// An x needs no escaping in JSON, so the filler adds exactly this many bytes to a message.
std::string Filler(std::size_t bytes) { return std::string(bytes, 'x'); }

// Gives -1 for text that does not parse, so a damaged command is never answered under a valid id.
long long CommandIdOf(const std::string& command) {
  const auto document = core::ParseJson(command);
  return document ? core::GetJsonInt(document.get(), "id") : -1;
}

std::string Command(int id) { return "{\"id\":" + std::to_string(id) + ",\"method\":\"Runtime.evaluate\"}"; }
std::string SmallReply(long long id) { return "{\"id\":" + std::to_string(id) + ",\"result\":{}}"; }

struct Case {
  const char* name;
  // The large message; `id` is the waiting call's.
  std::function<std::string(long long id)> message;
  bool isReply;  // the call's answer is the message itself (or what stands in for it)
  // Gives the text the waiting call must receive. Null for a dropped event, where isReply is false
  // and it is not called; the pointer is also compared with Whole to tell whether the large
  // message should survive.
  std::string (*answer)(long long id, const std::string& message);
  const char* log;  // the start of the line that must be logged, or null
};

std::string Whole(long long, const std::string& message) { return message; }
// Counts the size of the whole message, not just the part read before the limit, so the reader has
// to go on counting while it skips.
std::string LateIdError(long long id, const std::string& message) {
  return "{\"id\":" + std::to_string(id) + ",\"error\":{\"code\":-32000,\"message\":\"reply of " +
         std::to_string(message.size()) + " bytes dropped: its id came after its first " + std::to_string(kCap) +
         " bytes\"}}";
}

// GoogleTest finds this by argument-dependent lookup and prints the name for a failed case instead
// of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class EventSizeTest : public testing::TestWithParam<Case> {};

TEST_P(EventSizeTest, LargeEventsAreDroppedAndRepliesReachTheirCall) {
  const Case& c = GetParam();
  conn_test::LogCapture log;
  cdp_test::WiredClient wired;
  // Filled by the peer's script through a reference, so it is declared before the peer and
  // outlives it.
  std::string sent;
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    const long long id = CommandIdOf(ReadText(ws));
    sent = c.message(id);
    Write(ws, sent);
    // An event answers nobody, so the call gets its own small reply behind it. That reply can only
    // arrive once the reader has got past the large message.
    if (!c.isReply) Write(ws, SmallReply(id));
    Write(ws, R"({"method":"after"})");
    ReadText(ws);  // the client has everything
  }));
  wired.client.Connection() = WS_Connect(peer.Url());
  wired.client.StartCDPReader();
  const int id = wired.client.NextMessageId();
  const std::string answer = wired.client.SendAndWait(Command(id), id, 60000);
  // Sizes are compared first, and the texts through EXPECT_TRUE, so that a mismatch does not print
  // more than 32 MB twice.
  EXPECT_EQ(answer.size(), (c.isReply ? c.answer(id, sent) : SmallReply(id)).size());
  EXPECT_TRUE(answer == (c.isReply ? c.answer(id, sent) : SmallReply(id))) << answer.substr(0, 200);
  // The small event was sent last, so once it is at the back of the list the large one has either
  // been delivered before it or dropped.
  ASSERT_TRUE(wired.PumpUntil([&] { return !wired.delivered.empty() && wired.delivered.back() == R"({"method":"after"})"; },
                              60000));
  const bool passedWhole = answer == sent ||
                           std::find(wired.delivered.begin(), wired.delivered.end(), sent) != wired.delivered.end();
  EXPECT_EQ(passedWhole, c.answer == Whole) << "the large message itself is delivered only when it is kept";
  if (c.log != nullptr) {
    EXPECT_TRUE(log.HasPrefix(c.log)) << testing::PrintToString(log.Lines());
  } else {
    EXPECT_FALSE(log.HasPrefix("TCDPReaderThread: event of "));
  }
  EXPECT_EQ(wired.lost, 0);
  EXPECT_FALSE(wired.client.ConnectionLost());
  // Releases the peer's last ReadText, which has kept the connection open during the checks above.
  wired.client.CDP_Send(R"({"method":"done"})");
  EXPECT_EQ(peer.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EventSizeTest,
    testing::Values(
        Case{"an event at the size is kept",
             [](long long) {
               const std::string head = R"({"method":"Big.event","params":{"t":")";
               return head + Filler(kCap - head.size() - 4) + R"("}})";
             },
             false, Whole, nullptr},
        Case{"an event past the size is dropped",
             [](long long) { return R"({"method":"Big.event","params":{"t":")" + Filler(kCap + 2) + R"("}})"; },
             false, nullptr,
             "TCDPReaderThread: event of "},
        Case{"an event whose method comes last is dropped and named",
             [](long long) { return R"({"params":{"t":")" + Filler(kCap) + R"("},"method":"Late.method"})"; },
             false, nullptr, "TCDPReaderThread: event of "},
        Case{"an id inside the params or a string makes no reply",
             [](long long id) {
               // The nested id is the waiting call's own, so a scan that ignored nesting would
               // hand this event to the call as its reply. The escaped quotes in the string do the
               // same for a scan that ignored strings.
               return R"({"method":"E","params":{"id":)" + std::to_string(id) + R"(,"t":"\"id\":7,)" +
                      Filler(kCap) + R"("}})";
             },
             false, nullptr, "TCDPReaderThread: event of "},
        Case{"a reply past the size with its id first is kept whole",
             [](long long id) { return "{\"id\":" + std::to_string(id) + R"(,"result":{"data":")" + Filler(kCap + 1000) + R"("}})"; },
             true, Whole, nullptr},
        Case{"a reply whose id comes past the size is answered with an error",
             [](long long id) {
               // The filler alone exceeds the limit by kWsReceiveBuffer, so the id comes well past
               // the limit and not just behind it.
               return R"({"result":{"data":")" + Filler(kCap + kWsReceiveBuffer) + R"("},"id":)" + std::to_string(id) + "}";
             },
             true, LateIdError, "TCDPReaderThread: reply of "}),
    [](const testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "an event at the size is
      // kept" becomes an_event_at_the_size_is_kept. Case names must stay distinct after this
      // replacement.
      std::string name;
      for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A dropped event that stops half-way for longer than a call's budget: the
// call times out, the reader goes on skipping where the wait stopped, and
// the next message arrives whole.
TEST(EventSizeStall, ADroppedEventThatStallsIsSkippedAcrossReceives) {
  conn_test::LogCapture log;
  cdp_test::WiredClient wired;
  std::promise<void> callEnded;
  // Already past the limit by itself, so the event is being dropped before the stall begins.
  const std::string kFirst = R"({"method":"Big.event","params":{"t":")" + Filler(kCap + 100);
  const std::string kLast = Filler(1000) + R"("}})";
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    ReadText(ws);
    ws.text(true);
    // False leaves the message unfinished; the write with true below completes the same message.
    ws.write_some(false, boost::asio::buffer(kFirst));
    // Bounded, so that the script still ends if the test never gets to set the promise.
    callEnded.get_future().wait_for(std::chrono::seconds(30));
    ws.write_some(true, boost::asio::buffer(kLast));
    Write(ws, R"({"method":"after"})");
    ReadText(ws);
  }));
  wired.client.Connection() = WS_Connect(peer.Url());
  wired.client.StartCDPReader();
  const int id = wired.client.NextMessageId();
  // The peer never answers this id, so the timeout is the only correct end of the call, even
  // though bytes of another message have been arriving.
  EXPECT_EQ(wired.client.SendAndWait(Command(id), id, 300), kTimeoutReply);
  callEnded.set_value();
  // A lost connection ends the wait too, so that a failure shows at once and not after a minute.
  ASSERT_TRUE(wired.PumpUntil([&] { return !wired.delivered.empty() || wired.lost > 0; }, 60000));
  EXPECT_EQ(wired.delivered, std::vector<std::string>{R"({"method":"after"})"});
  // The size is the sum of both halves, which shows that the count carried on across the stall,
  // and the method was kept from the first half.
  EXPECT_TRUE(log.HasPrefix("TCDPReaderThread: event of " + std::to_string(kFirst.size() + kLast.size()) +
                            " bytes dropped unread, more than 33554432 (method=Big.event)"))
      << testing::PrintToString(log.Lines());
  EXPECT_EQ(wired.lost, 0);
  wired.client.CDP_Send(R"({"method":"done"})");
  EXPECT_EQ(peer.Finish(), "");
}

}  // namespace
}  // namespace cdp
