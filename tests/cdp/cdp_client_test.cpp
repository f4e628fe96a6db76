#include "cdp/cdp_client.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "cdp/reader_thread.h"
#include "core/json.h"
#include "platform/messages.h"
#include "tests/cdp/wired_client.h"
#include "tests/cdp/ws_peer.h"

namespace cdp {
namespace {

using cdp_test::Clock;
using cdp_test::ElapsedMs;
using cdp_test::Peer;
using cdp_test::ReadText;
using cdp_test::SampleText;
using cdp_test::Write;
using cdp_test::WsStream;
namespace asio = boost::asio;
namespace beast = boost::beast;

TEST(MessageIds, CountersStartApartAndNeverReuseAnId) {
  MessageIds ids;
  EXPECT_EQ(ids.NextMessageId(), 101);
  EXPECT_EQ(ids.NextCommandId(), 1001);
  EXPECT_EQ(ids.NextEvalId(), 3001);
  EXPECT_EQ(ids.NextCloseTargetId(), 2001);
  EXPECT_EQ(ids.NextCommandId(), 1002);
  EXPECT_EQ(ids.NextCommandId(), 1003);

  std::set<int> seen = {101, 1001, 1002, 1003, 2001, 3001};
  int id = 101;
  while (id < 1000) {
    id = ids.NextMessageId();
    EXPECT_NE(id, kAddBindingId);  // a fixed id is never handed out
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_EQ(ids.NextMessageId(), 1004);  // past the command ids in use
  EXPECT_EQ(ids.NextCommandId(), 1005);  // and the command counter skips it in turn
  EXPECT_EQ(ids.MessageIdCounter(), 1004);
  EXPECT_EQ(ids.CommandIdCounter(), 1005);
}

TEST(MessageIds, ThreadsNeverShareAnId) {
  MessageIds ids;
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;
  std::vector<std::vector<int>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        taken[t].push_back(t == 0 && i % 3 == 0 ? ids.NextEvalId() : ids.NextMessageId());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<int> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(MessageId, ReadsTheTopLevelIdOnly) {
  const std::pair<const char*, long long> rows[] = {
      {R"({"id":5,"result":{}})", 5},
      {R"({"id":"12","result":{}})", 12},
      {R"({"method":"Runtime.consoleAPICalled","params":{"id":5}})", -1},
      {R"({"id":-5})", -1},
      {R"({"id":5.5})", -1},
      {R"({"id":true})", -1},
      {R"([{"id":5}])", -1},
      {R"({"id":5)", -1},
      {"", -1},
  };
  for (const auto& [text, id] : rows) EXPECT_EQ(MessageId(text), id) << text;
}

std::string Reply(long long id, const std::string& result = "{}") {
  return "{\"id\":" + std::to_string(id) + ",\"result\":" + result + "}";
}

long long CommandIdOf(const std::string& command) {
  const auto document = core::ParseJson(command);
  return document ? core::GetJsonInt(document.get(), "id") : -1;
}

std::string Command(int id) { return "{\"id\":" + std::to_string(id) + ",\"method\":\"Runtime.evaluate\"}"; }

TEST(SendAndReadReply, SkipsEventsAndOtherRepliesUntilItsOwnId) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    ReadText(ws);
    Write(ws, R"({"method":"Target.targetCreated","params":{"targetInfo":{"type":"page"}}})");
    Write(ws, R"({"method":"Some.event","params":{"id":1}})");
    Write(ws, Reply(999));
    Write(ws, Reply(1, R"({"product":"x"})"));
    ReadText(ws);
    Write(ws, R"({"method":"Some.event"})");
    ws.close(beast::websocket::close_code::normal);
  }));
  WsConnection connection = WS_Connect(peer.Url());
  EXPECT_EQ(SendAndReadReply(connection, R"({"id":1,"method":"Browser.getVersion"})"),
            Reply(1, R"({"product":"x"})"));
  // The connection ends before the reply: an error, not an endless read.
  EXPECT_THROW(SendAndReadReply(connection, R"({"id":2,"method":"X"})"), std::runtime_error);
  EXPECT_EQ(peer.Finish(), "");
}

class CdpClientTest : public testing::Test, public cdp_test::WiredClient {
 protected:
  void Connect(const Peer& peer) {
    client.Connection() = WS_Connect(peer.Url());
    client.StartCDPReader();
  }

  // A call of `method` that gets its own reply.
  bool Call(const std::string& method) {
    const int id = client.NextMessageId();
    return client.SendAndWait("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}", id, 10000) ==
           Reply(id);
  }
};

// A peer that answers every command, after `beforeReply` has seen it, and
// closes once it has answered a command naming `last`.
Peer AnswerEachUntil(const std::string& last, std::function<void(const std::string&)> beforeReply = {}) {
  return Peer(Peer::Upgraded([last, beforeReply = std::move(beforeReply)](WsStream& ws) {
    for (;;) {
      const std::string command = ReadText(ws);
      if (beforeReply) beforeReply(command);
      Write(ws, Reply(CommandIdOf(command)));
      if (command.find(last) != std::string::npos) break;
    }
    ws.close(beast::websocket::close_code::normal);
  }));
}

TEST_F(CdpClientTest, SendAndWaitTakesItsOwnReplyAfterEvents) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    const long long id = CommandIdOf(ReadText(ws));
    Write(ws, R"({"method":"Network.requestWillBeSent","params":{"id":1}})");
    Write(ws, Reply(id + 1000));
    Write(ws, "{\"id\":\"" + std::to_string(id) + "\",\"result\":{\"v\":1}}");  // digits in a string
  }));
  Connect(peer);
  const int id = client.NextMessageId();
  EXPECT_EQ(client.SendAndWait(Command(id), id, 5000), "{\"id\":\"" + std::to_string(id) + "\",\"result\":{\"v\":1}}");
  EXPECT_TRUE(client.PendingRequests().empty());
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(peer.Finish(), "");
}

TEST_F(CdpClientTest, NestedWaitsEachGetTheirOwnReply) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    const long long outer = CommandIdOf(ReadText(ws));
    Write(ws, R"({"method":"Runtime.bindingCalled"})");
    const long long inner = CommandIdOf(ReadText(ws));
    Write(ws, Reply(outer, R"({"who":"outer"})"));  // filed while the inner call waits
    Write(ws, Reply(inner, R"({"who":"inner"})"));
  }));
  Connect(peer);
  const int outerId = client.NextMessageId();
  const int innerId = client.NextMessageId();
  std::string inner;
  onMessage = [&](const std::string& message) {
    if (message.find("bindingCalled") != std::string::npos) inner = client.SendAndWait(Command(innerId), innerId, 5000);
  };
  EXPECT_EQ(client.SendAndWait(Command(outerId), outerId, 5000), Reply(outerId, R"({"who":"outer"})"));
  EXPECT_EQ(inner, Reply(innerId, R"({"who":"inner"})"));
  EXPECT_TRUE(client.PendingRequests().empty());
  EXPECT_EQ(peer.Finish(), "");
}

TEST_F(CdpClientTest, TimeOutRemovesTheEntryAndTheLateReplyChangesNothing) {
  std::promise<void> timedOut;
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    ReadText(ws);
    const long long id = CommandIdOf(ReadText(ws));
    timedOut.get_future().wait();
    Write(ws, Reply(id));
    Write(ws, R"({"method":"done"})");
  }));
  Connect(peer);
  const int first = client.NextMessageId();
  EXPECT_EQ(client.SendAndWait(Command(first), first, 0), kTimeoutReply);
  const int second = client.NextMessageId();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.SendAndWait(Command(second), second, 100), kTimeoutReply);
  EXPECT_GE(ElapsedMs(start), 100);
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_TRUE(client.PendingRequests().empty());
  timedOut.set_value();
  EXPECT_TRUE(PumpUntil([&] { return !delivered.empty() && delivered.back() == R"({"method":"done"})"; }));
  EXPECT_TRUE(client.PendingRequests().empty());
  EXPECT_EQ(peer.Finish(), "");
}

TEST_F(CdpClientTest, FailedSendRaisesAndLeavesNoEntry) {
  EXPECT_THROW(client.SendAndWait(Command(101), 101, 1000), std::runtime_error);
  EXPECT_TRUE(client.PendingRequests().empty());
}

TEST_F(CdpClientTest, LostConnectionEndsTheWaitAtOnce) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    ReadText(ws);
    ws.next_layer().set_option(asio::socket_base::linger(true, 0));
    ws.next_layer().close();
  }));
  Connect(peer);
  const int id = client.NextMessageId();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.SendAndWait(Command(id), id, 10000), kConnectionLostReply);
  EXPECT_LT(ElapsedMs(start), 3000);
  EXPECT_TRUE(client.PendingRequests().empty());
  EXPECT_TRUE(PumpUntil([&] { return lost == 1; }));
  EXPECT_TRUE(client.ConnectionLost());
  peer.Finish();
}

// A handler that runs inside the wait (a bridge "Quit") closes the connection
// itself: the wait ends at once, not after its budget.
TEST_F(CdpClientTest, StoppingTheReaderFromAHandlerEndsTheWaitAtOnce) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    ReadText(ws);
    Write(ws, R"({"method":"Runtime.bindingCalled"})");
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);  // answers our close frame
  }));
  Connect(peer);
  onMessage = [&](const std::string& message) {
    if (message.find("bindingCalled") != std::string::npos) client.StopCDPReader();
  };
  const int id = client.NextMessageId();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.SendAndWait(Command(id), id, 60000), kConnectionLostReply);
  EXPECT_LT(ElapsedMs(start), 3000);
  EXPECT_TRUE(client.PendingRequests().empty());
  EXPECT_TRUE(client.ConnectionLost());
  EXPECT_EQ(lost, 0);  // our own stop is no loss to report
  peer.Finish();
}

TEST_F(CdpClientTest, ReaderPostsEveryMessageInOrderAndEndsQuietlyOnClose) {
  constexpr int kEvents = 300;
  const std::string large = "{\"method\":\"Big\",\"params\":{\"t\":\"" + SampleText(100000) + "\"}}";
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    for (int i = 0; i < kEvents; ++i) Write(ws, "{\"method\":\"E\",\"params\":{\"n\":" + std::to_string(i) + "}}");
    Write(ws, large);
    ws.close(beast::websocket::close_code::normal);
  }));
  Connect(peer);
  client.StartCDPReader();  // a second start while one runs does nothing
  EXPECT_TRUE(PumpUntil([&] { return client.ConnectionLost(); }));
  loop.ProcessMessages();
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kEvents + 1));
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(delivered[i], "{\"method\":\"E\",\"params\":{\"n\":" + std::to_string(i) + "}}");
  }
  EXPECT_EQ(delivered.back(), large);
  EXPECT_EQ(lost, 0);  // a close frame is no loss to report
  EXPECT_EQ(peer.Finish(), "");
  client.StopCDPReader();
  EXPECT_FALSE(client.ReaderExists());
  client.StopCDPReader();  // none: nothing to do
}

TEST_F(CdpClientTest, StopEndsOnThePeersCloseAnswer) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    Write(ws, R"({"method":"ready"})");
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);  // Beast answers our close frame
  }));
  Connect(peer);
  ASSERT_TRUE(PumpUntil([&] { return !delivered.empty(); }));  // the reader is in its receive
  const Clock::time_point start = Clock::now();
  client.StopCDPReader();
  EXPECT_LT(ElapsedMs(start), CdpClient::kStopBoundMs);
  EXPECT_EQ(peer.Finish(), "");
  loop.ProcessMessages();
  EXPECT_EQ(lost, 0);
}

TEST_F(CdpClientTest, StopDoesNotHangOnASilentPeer) {
  std::promise<void> stopped;
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    Write(ws, R"({"method":"ready"})");
    stopped.get_future().wait();  // reads nothing, answers nothing
  }));
  Connect(peer);
  ASSERT_TRUE(PumpUntil([&] { return !delivered.empty(); }));
  const Clock::time_point start = Clock::now();
  client.StopCDPReader();
  EXPECT_LT(ElapsedMs(start), CdpClient::kStopBoundMs + 1000);
  EXPECT_FALSE(client.ReaderExists());
  stopped.set_value();
  peer.Finish();
  loop.ProcessMessages();
  EXPECT_EQ(lost, 0);  // a stop is not a loss
}

std::string Event(int n, std::size_t padding = 0) {
  return "{\"method\":\"E\",\"params\":{\"n\":" + std::to_string(n) + ",\"t\":\"" + SampleText(padding) + "\"}}";
}

// The receiving passes between the reader and each wait many times, also in
// the middle of bursts and with messages larger than any read: whoever reads,
// the window gets every message once, in the order sent.
TEST_F(CdpClientTest, WaitsAndTheReaderReceiveInTurnAndKeepEveryMessageInOrder) {
  constexpr int kCalls = 30;
  std::vector<std::string> sent;
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    const auto send = [&](const std::string& text) {
      Write(ws, text);
      sent.push_back(text);
    };
    int n = 0;
    for (int i = 0; i < 40; ++i) send(Event(n++));  // before any wait: the reader's
    for (int call = 0; call < kCalls; ++call) {
      const long long id = CommandIdOf(ReadText(ws));
      for (int i = 0; i < 15; ++i) send(Event(n++, i == 7 ? 70000 : 10));
      send(Reply(id + 100000));  // nobody's
      send(Reply(id, "{\"call\":" + std::to_string(call) + "}"));
      for (int i = 0; i < 15; ++i) send(Event(n++));  // the reader's, or the next wait's
    }
    ReadText(ws);
    for (int i = 0; i < 40; ++i) send(Event(n++));
    ws.close(beast::websocket::close_code::normal);
  }));
  Connect(peer);
  for (int call = 0; call < kCalls; ++call) {
    const int id = client.NextMessageId();
    ASSERT_EQ(client.SendAndWait(Command(id), id, 10000), Reply(id, "{\"call\":" + std::to_string(call) + "}"));
  }
  client.CDP_Send(R"({"method":"finished"})");
  ASSERT_TRUE(PumpUntil([&] { return client.ConnectionLost(); }));
  loop.ProcessMessages();
  ASSERT_EQ(peer.Finish(), "");
  EXPECT_EQ(delivered.size(), sent.size());
  EXPECT_TRUE(delivered == sent);
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(client.PendingRequests().empty());
}

// A message whose bytes stop for longer than a wait's slice, in its header or
// in its text, is still read whole: by the wait itself, and by the reader
// after a wait (the slice's timeout stays on the socket).
TEST(CdpClientStalls, AMessageThatStallsHalfWayIsReadWhole) {
  struct Case {
    const char* name;
    bool readByTheWait;
    std::size_t cut;  // bytes of the frame sent before the stall
  };
  const Case cases[] = {
      {"wait, in the header", true, 1},
      {"wait, in the text", true, 40},
      {"reader, in the text", false, 40},
  };
  // Well past a wait's slice, however the kernel rounds it.
  constexpr auto kStall = std::chrono::milliseconds(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cdp_test::WiredClient wired;
    const std::string event = R"({"method":"Page.stalled","params":{"data":")" + std::string(200, 'x') + R"("}})";
    std::string reply;
    Peer peer(Peer::Upgraded([&](WsStream& ws) {
      const long long id = CommandIdOf(ReadText(ws));
      reply = Reply(id, R"({"data":")" + std::string(200, 'y') + R"("})");
      if (!c.readByTheWait) {
        Write(ws, reply);
        ReadText(ws);  // the wait is over
      }
      const std::string& text = c.readByTheWait ? reply : event;
      // A server frame by hand (unmasked, 16-bit length), cut in two.
      std::string frame = {'\x81', static_cast<char>(126), static_cast<char>(text.size() >> 8),
                           static_cast<char>(text.size() & 0xFF)};
      frame += text;
      asio::write(ws.next_layer(), asio::buffer(frame.data(), c.cut));
      std::this_thread::sleep_for(kStall);
      asio::write(ws.next_layer(), asio::buffer(frame.data() + c.cut, frame.size() - c.cut));
      ReadText(ws);  // the client has it
    }));
    wired.client.Connection() = WS_Connect(peer.Url());
    wired.client.StartCDPReader();
    const int id = wired.client.NextMessageId();
    const std::string answer = wired.client.SendAndWait(Command(id), id, 10000);
    if (c.readByTheWait) {
      EXPECT_EQ(answer, reply);
    } else {
      wired.client.CDP_Send(R"({"method":"over"})");
      wired.PumpUntil([&] { return wired.delivered.size() == 2 || wired.lost > 0; });
      EXPECT_EQ(wired.delivered, (std::vector<std::string>{reply, event}));
    }
    EXPECT_FALSE(wired.client.ConnectionLost());
    EXPECT_EQ(wired.lost, 0);
    wired.client.CDP_Send(R"({"method":"done"})");
    EXPECT_EQ(peer.Finish(), "");
  }
}

// A reply that stops half-way for longer than the call's budget does not
// hold the caller (the UI thread): the call times out near its budget, and the
// message, in the header, in a ping before it or in its text, is delivered
// whole once the rest comes.
TEST(CdpClientStalls, AStallPastTheBudgetEndsTheCallAndTheMessageStillComesWhole) {
  struct Case {
    const char* name;
    std::size_t cut;  // bytes sent before the stall
    bool pingFirst;
  };
  const Case cases[] = {
      {"in the header", 1, false},
      {"in the length", 3, false},
      {"in the text", 40, false},
      {"in a ping before it", 4, true},
  };
  constexpr int kBudgetMs = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cdp_test::WiredClient wired;
    std::promise<void> callEnded;
    std::string reply;
    Peer peer(Peer::Upgraded([&](WsStream& ws) {
      const long long id = CommandIdOf(ReadText(ws));
      reply = Reply(id, R"({"data":")" + std::string(300, 'y') + R"("})");
      std::string bytes;
      if (c.pingFirst) bytes = {'\x89', 5, 'h', 'e', 'l', 'l', 'o'};
      bytes += {'\x81', static_cast<char>(126), static_cast<char>(reply.size() >> 8),
                static_cast<char>(reply.size() & 0xFF)};
      bytes += reply;
      asio::write(ws.next_layer(), asio::buffer(bytes.data(), c.cut));
      // Long enough for a held call to show as a wrong answer, not a hang.
      callEnded.get_future().wait_for(std::chrono::seconds(5));
      asio::write(ws.next_layer(), asio::buffer(bytes.data() + c.cut, bytes.size() - c.cut));
      ReadText(ws);
    }));
    wired.client.Connection() = WS_Connect(peer.Url());
    wired.client.StartCDPReader();
    const int id = wired.client.NextMessageId();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(wired.client.SendAndWait(Command(id), id, kBudgetMs), kTimeoutReply);
    EXPECT_LT(ElapsedMs(start), 2000);
    callEnded.set_value();
    EXPECT_TRUE(wired.PumpUntil([&] { return !wired.delivered.empty() || wired.lost > 0; }));
    EXPECT_EQ(wired.delivered, std::vector<std::string>{reply});
    EXPECT_FALSE(wired.client.ConnectionLost());
    EXPECT_EQ(wired.lost, 0);
    EXPECT_TRUE(wired.client.PendingRequests().empty());
    wired.client.CDP_Send(R"({"method":"done"})");
    EXPECT_EQ(peer.Finish(), "");
  }
}

// The wait that reads the end marks it as the reader would: a close frame
// ends quietly, a reset is reported once; what came before is delivered.
TEST(CdpClientPeerEnd, TheEndReadByAWaitEndsItAndIsReportedAsTheReaderWould) {
  struct Case {
    const char* name;
    bool closeFrame;
    int events;
    int lostNotices;
  };
  const Case cases[] = {
      {"close frame", true, 3, 0},
      {"reset", false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cdp_test::WiredClient wired;
    Peer peer(Peer::Upgraded([&](WsStream& ws) {
      ReadText(ws);
      for (int i = 0; i < c.events; ++i) Write(ws, Event(i));
      if (c.closeFrame) {
        ws.close(beast::websocket::close_code::normal);
        return;
      }
      ws.next_layer().set_option(asio::socket_base::linger(true, 0));
      ws.next_layer().close();
    }));
    wired.client.Connection() = WS_Connect(peer.Url());
    wired.client.StartCDPReader();
    const int id = wired.client.NextMessageId();
    EXPECT_EQ(wired.client.SendAndWait(Command(id), id, 60000), kConnectionLostReply);
    EXPECT_TRUE(wired.client.ConnectionLost());
    EXPECT_TRUE(wired.client.PendingRequests().empty());
    EXPECT_TRUE(wired.PumpUntil([&] { return wired.lost == c.lostNotices; }));
    wired.loop.ProcessMessages();
    EXPECT_EQ(wired.lost, c.lostNotices);
    ASSERT_EQ(wired.delivered.size(), static_cast<std::size_t>(c.events));
    for (int i = 0; i < c.events; ++i) EXPECT_EQ(wired.delivered[i], Event(i));
    peer.Finish();
  }
}

// The reply of a call that timed out is read by the next call's wait: it is
// delivered, and not taken for the next call's reply.
TEST_F(CdpClientTest, ALateReplyReadDuringAnotherWaitIsOnlyDelivered) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    const long long first = CommandIdOf(ReadText(ws));
    const long long second = CommandIdOf(ReadText(ws));
    Write(ws, Reply(first, R"({"late":true})"));
    Write(ws, R"({"method":"between"})");
    Write(ws, Reply(second, R"({"own":true})"));
  }));
  Connect(peer);
  const int first = client.NextMessageId();
  EXPECT_EQ(client.SendAndWait(Command(first), first, 0), kTimeoutReply);
  const int second = client.NextMessageId();
  EXPECT_EQ(client.SendAndWait(Command(second), second, 10000), Reply(second, R"({"own":true})"));
  EXPECT_EQ(delivered, (std::vector<std::string>{Reply(first, R"({"late":true})"), R"({"method":"between"})",
                                                 Reply(second, R"({"own":true})")}));
  EXPECT_TRUE(client.PendingRequests().empty());
  EXPECT_EQ(peer.Finish(), "");
}

// Once a wait is over the reader receives again: messages reach a loop that
// only pumps, after a wait and inside one (a handler that waits for an event
// while an outer call waits for its reply).
TEST_F(CdpClientTest, TheReaderReceivesAgainWhileNoOneReads) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    const long long id = CommandIdOf(ReadText(ws));
    Write(ws, R"({"method":"Runtime.bindingCalled"})");
    ReadText(ws);  // the handler is pumping
    Write(ws, R"({"method":"inner"})");
    ReadText(ws);  // the handler saw it
    Write(ws, Reply(id));
    ReadText(ws);  // the wait is over
    Write(ws, R"({"method":"after"})");
    ws.close(beast::websocket::close_code::normal);
  }));
  Connect(peer);
  const auto saw = [&](const std::string& text) {
    return std::find(delivered.begin(), delivered.end(), text) != delivered.end();
  };
  bool innerSeen = false;
  onMessage = [&](const std::string& message) {
    if (message.find("bindingCalled") == std::string::npos) return;
    client.CDP_Send(R"({"method":"pumping"})");
    innerSeen = PumpUntil([&] { return saw(R"({"method":"inner"})"); });
    client.CDP_Send(R"({"method":"seen"})");
  };
  const int id = client.NextMessageId();
  EXPECT_EQ(client.SendAndWait(Command(id), id, 10000), Reply(id));
  EXPECT_TRUE(innerSeen);
  onMessage = nullptr;
  client.CDP_Send(R"({"method":"over"})");
  EXPECT_TRUE(PumpUntil([&] { return saw(R"({"method":"after"})"); }));
  EXPECT_TRUE(PumpUntil([&] { return client.ConnectionLost(); }));
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(peer.Finish(), "");
}

// The loop's own events (timers here) run while calls wait: across quick
// calls that follow one another without a return to the loop, and inside one
// long wait.
TEST_F(CdpClientTest, TheLoopsOtherEventsRunDuringWaits) {
  std::promise<void> heldTimerRan;
  std::shared_future<void> release = heldTimerRan.get_future().share();
  Peer peer = AnswerEachUntil("Hold", [release](const std::string& command) {
    // The held reply comes once the timer has run, or after 5 s.
    if (command.find("Hold") != std::string::npos) release.wait_for(std::chrono::seconds(5));
  });
  Connect(peer);
  ASSERT_TRUE(Call("First"));  // the loop has just had its turn
  bool quickTimerRan = false;
  // Timers that have not run when the test ends go with it.
  const QObject timers;
  QTimer::singleShot(0, &timers, [&] { quickTimerRan = true; });
  const Clock::time_point quickStart = Clock::now();
  while (!quickTimerRan && ElapsedMs(quickStart) < 5000) ASSERT_TRUE(Call("Quick"));
  EXPECT_TRUE(quickTimerRan);

  QTimer::singleShot(20, &timers, [&] { heldTimerRan.set_value(); });
  const Clock::time_point heldStart = Clock::now();
  EXPECT_TRUE(Call("Hold"));
  EXPECT_LT(ElapsedMs(heldStart), 4000);
  EXPECT_EQ(peer.Finish(), "");
}

// While calls follow one another, the reader thread is not woken every few
// milliseconds to look whether they are over: such wake-ups slowed the
// browser's every answer. Its own clock wakes it, each look twice as late as
// the one before up to kLookAtMost, and its looks start again only after a
// turn in which it read something, or once the loop slept. The bound is counted on the thread's
// clock and over the time the calls took, so no load on the machine moves
// either side of it: a look every 5 ms would be 80 in 400 ms against a bound
// of 10.
TEST_F(CdpClientTest, TheReaderSleepsThroughCallsThatFollowClosely) {
  Peer peer = AnswerEachUntil("Last");
  Connect(peer);
  bool answered = Call("First");  // the socket is the waiter's from here on
  const Clock::time_point start = Clock::now();
  const TCDPReaderThread::Looks before = client.ReaderLooks();
  while (answered && ElapsedMs(start) < 400) answered = Call("Quick");
  const TCDPReaderThread::Looks after = client.ReaderLooks();
  const long long elapsedMs = ElapsedMs(start);
  EXPECT_TRUE(Call("Last"));  // the peer ends on it, whatever came before
  EXPECT_TRUE(answered);
  // Looks shorter than the longest, from a start; the one under way when
  // counting began may have started before.
  std::uint64_t shortLooks = 0;
  for (auto look = TCDPReaderThread::kResumeAfter; look < TCDPReaderThread::kLookAtMost; look *= 2) ++shortLooks;
  const std::uint64_t restarts = after.restarts - before.restarts;
  const std::uint64_t bound =
      shortLooks * (restarts + 1) + static_cast<std::uint64_t>(elapsedMs) / TCDPReaderThread::kLookAtMost.count() + 1;
  EXPECT_LE(after.timed - before.timed, bound) << "restarts " << restarts << ", " << elapsedMs << " ms";
  EXPECT_EQ(peer.Finish(), "");
}

// A stop that comes while the reader pauses after a wait (nobody reads the
// socket) ends everything at once and reports no loss.
TEST_F(CdpClientTest, StopRightAfterAWaitEnds) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    Write(ws, Reply(CommandIdOf(ReadText(ws))));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);  // our close frame, or the end
  }));
  Connect(peer);
  const int id = client.NextMessageId();
  EXPECT_EQ(client.SendAndWait(Command(id), id, 10000), Reply(id));
  client.StopCDPReader();
  EXPECT_FALSE(client.ReaderExists());
  EXPECT_TRUE(client.ConnectionLost());
  EXPECT_EQ(peer.Finish(), "");
  loop.ProcessMessages();
  EXPECT_EQ(lost, 0);
}

TEST(TCDPReaderThread, PostsAfterTheWindowIsGoneAreDroppedAndFreed) {
  std::promise<void> windowGone;
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    windowGone.get_future().wait();
    Write(ws, R"({"method":"late"})");
    ws.close(beast::websocket::close_code::normal);
  }));
  WsConnection connection = WS_Connect(peer.Url());
  platform::MessagePoster poster;
  {
    platform::UiLoop window;
    poster = window.Poster();
  }
  TCDPReaderThread reader(&connection, poster, 0x1234);
  windowGone.set_value();
  EXPECT_EQ(peer.Finish(), "");
  const Clock::time_point start = Clock::now();
  while (!reader.Ended() && ElapsedMs(start) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(reader.Ended());
}
}  // namespace
}  // namespace cdp
