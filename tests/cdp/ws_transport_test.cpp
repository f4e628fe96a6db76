#include "cdp/ws_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/cdp/ws_peer.h"

namespace cdp {
namespace {

using cdp_test::Peer;
using cdp_test::ReadText;
using cdp_test::SampleText;
using cdp_test::tcp;
using cdp_test::WsStream;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

std::size_t OpenFileCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

void WriteRaw(WsStream& ws, std::string_view bytes) {
  asio::write(ws.next_layer(), asio::buffer(bytes.data(), bytes.size()));
}

std::string ReceiveError(const WsConnection& connection) {
  try {
    WS_Recv(connection);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(ParseWsUrl, SplitsHostPortAndPath) {
  struct Row {
    const char* url;
    bool ok;
    const char* host;
    const char* path;
    std::uint16_t port;
  };
  const Row rows[] = {
      {"ws://127.0.0.1:9222/devtools/browser/ab-CD", true, "127.0.0.1", "/devtools/browser/ab-CD", 9222},
      {"WS://Host:1/Path?Q=1", true, "Host", "/Path?Q=1", 1},
      {"wss://h/x", true, "h", "/x", 443},
      {"WsS://h:0/x", true, "h", "/x", 443},
      {"host:65535", true, "host", "/", 65535},
      {"host:65536/p", true, "host", "/p", 80},
      {"ws://host:abc", true, "host", "/", 80},
      {"ws://host", true, "host", "/", 80},
      {"ws://:9222/x", false, "", "/x", 9222},
      {"ws:///x", false, "", "/x", 80},
      {"", false, "", "/", 80},
  };
  for (const Row& row : rows) {
    std::string host = "old";
    std::string path;
    std::uint16_t port = 7;
    EXPECT_EQ(ParseWsUrl(row.url, host, path, port), row.ok) << row.url;
    EXPECT_EQ(host, row.host) << row.url;
    EXPECT_EQ(path, row.path) << row.url;
    EXPECT_EQ(port, row.port) << row.url;
  }
}

TEST(WsConnect, UpgradeRequestCarriesKeyAndNoOrigin) {
  cdp_test::HttpRequest request;
  Peer peer(Peer::Upgraded([](WsStream& ws) { ws.write(asio::buffer(std::string("hi"))); }, &request));
  WsConnection connection = WS_Connect(peer.Url("/devtools/page/X?y=1"));
  EXPECT_EQ(WS_Recv(connection), "hi");
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(request.target(), "/devtools/page/X?y=1");
  EXPECT_EQ(request[beast::http::field::sec_websocket_version], "13");
  EXPECT_EQ(request[beast::http::field::sec_websocket_key].size(), 24u);
  EXPECT_EQ(request.count(beast::http::field::origin), 0u);
  WS_Close(connection);
  EXPECT_FALSE(connection.websocket);
}

TEST(WsConnect, FailuresRaiseTheirTextAndReleaseTheSocket) {
  const auto answer = [](std::string text) {
    return [text](tcp::socket& socket) {
      beast::flat_buffer buffer;
      cdp_test::HttpRequest request;
      beast::http::read(socket, buffer, request);
      asio::write(socket, asio::buffer(text));
    };
  };
  struct Row {
    const char* name;
    Peer::RawScript script;  // empty: nobody listens
    std::string path;
    const char* error;
  };
  const Row rows[] = {
      {"404", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), "/", "WebSocket upgrade failed"},
      {"wrong accept",
       answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"),
       "/", "WebSocket upgrade failed"},
      {"closed at once", [](tcp::socket& socket) { socket.close(); }, "/", "WebSocket HTTP handshake failed"},
  };
  const std::size_t filesBefore = OpenFileCount();
  for (const Row& row : rows) {
    Peer peer(row.script);
    try {
      WS_Connect(peer.Url(row.path));
      ADD_FAILURE() << row.name << ": connected";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
    peer.Finish();
  }
  const auto connectError = [](const std::string& url) {
    try {
      WS_Connect(url);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("connected");
  };
  std::uint16_t closedPort = 0;
  {
    asio::io_context io;
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = gone.local_endpoint().port();
  }
  EXPECT_EQ(connectError("ws://127.0.0.1:" + std::to_string(closedPort) + "/"), "WebSocket HTTP handshake failed");
  EXPECT_EQ(connectError("ws://:9222/devtools"), "WS URL parse error");
  EXPECT_EQ(connectError("wss://127.0.0.1:9/x"), "WinHttpOpenRequest failed");
  EXPECT_EQ(OpenFileCount(), filesBefore);
}

TEST(WsRecv, MessagesAcrossTheBufferBoundaryComeBackWhole) {
  struct Row {
    std::size_t size;
    std::size_t fragment;  // 0: one frame
  };
  const std::vector<Row> rows = {{1, 0},          {8191, 0},     {8192, 0},   {8193, 0}, {3 * 8192 + 5, 0},
                                 {20000, 8000},   {20000, 8192}, {9000, 1000}, {70000, 0}};
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    for (const Row& row : rows) {
      ws.auto_fragment(row.fragment != 0);
      if (row.fragment != 0) ws.write_buffer_bytes(row.fragment);
      ws.write(asio::buffer(SampleText(row.size)));
    }
  }));
  WsConnection connection = WS_Connect(peer.Url());
  for (const Row& row : rows) {
    EXPECT_EQ(WS_Recv(connection), SampleText(row.size)) << row.size << "/" << row.fragment;
  }
  EXPECT_EQ(peer.Finish(), "");
}

TEST(WsSend, PeerReceivesEveryLengthExactly) {
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 65535, 65536, 300000};
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string got = ReadText(ws);
      ws.text(true);
      ws.write(asio::buffer(std::to_string(got.size()) + ":" + got));
    }
  }));
  WsConnection connection = WS_Connect(peer.Url());
  for (const std::size_t size : sizes) {
    const std::string text = SampleText(size);
    WS_Send(connection, text);
    EXPECT_EQ(WS_Recv(connection), std::to_string(size) + ":" + text);
  }
  EXPECT_EQ(peer.Finish(), "");
}

TEST(WsRecv, BinaryMessagesAreDroppedNotGluedToText) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    ws.binary(true);
    ws.write(asio::buffer(std::string("binary\0data", 11)));
    ws.write_some(false, asio::buffer(std::string(9000, 'b')));
    ws.write_some(true, asio::buffer(std::string("tail")));
    ws.text(true);
    ws.write(asio::buffer(std::string("after")));
    ws.write(asio::buffer(std::string("ab\0cd", 5)));
  }));
  WsConnection connection = WS_Connect(peer.Url());
  EXPECT_EQ(WS_Recv(connection), "after");
  EXPECT_EQ(WS_Recv(connection), "ab");  // a text ends at its first zero byte
  EXPECT_EQ(peer.Finish(), "");
}

// A message over the cap is refused as it arrives, not gathered first, and
// the socket ends: its rest would read as messages of their own.
TEST(WsRecv, AMessageOverTheCapEndsTheConnectionWithItsError) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    ws.write(asio::buffer(std::string(20000, 'a')));
    ws.write_some(false, asio::buffer(std::string(30000, 'b')));
    ws.write_some(true, asio::buffer(std::string("c")));
    boost::beast::error_code ignored;
    ws.write(asio::buffer(std::string("after")), ignored);
  }));
  WsConnection connection = WS_Connect(peer.Url());
  EXPECT_EQ(WS_Recv(connection, 20000), std::string(20000, 'a')) << "the cap itself is allowed";
  try {
    WS_Recv(connection, 20000);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "WebSocket receive failed: message larger than 20000 bytes");
  }
  EXPECT_THROW(WS_Recv(connection, 20000), std::runtime_error);
  peer.Finish();
}

TEST(WsRecv, PingIsAnsweredWithItsPayload) {
  std::string pong;
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    ws.ping("p1");
    ws.write(asio::buffer(std::string("hello")));
    if (ReadText(ws) != "ack") throw std::runtime_error("no ack");
  }));
  WsConnection connection = WS_Connect(peer.Url());
  EXPECT_EQ(WS_Recv(connection), "hello");
  WS_Send(connection, "ack");
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(pong, "p1");
}

TEST(WsRecv, CloseFromPeerGivesEmptyTextAndIsAnswered) {
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    ws.write(asio::buffer(std::string("last")));
    ws.close(websocket::close_code::going_away);  // returns once our close frame came back
  }));
  WsConnection connection = WS_Connect(peer.Url());
  EXPECT_EQ(WS_Recv(connection), "last");
  EXPECT_EQ(WS_Recv(connection), "");
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_THAT(ReceiveError(connection), testing::StartsWith("WebSocket receive failed: hr=0x"));
  EXPECT_THROW(WS_Send(connection, "x"), std::runtime_error);
}

TEST(WsShutdown, SendsNormalClosureAndPeerAnswerEndsReceive) {
  int code = 0;
  Peer peer(Peer::Upgraded([&](WsStream& ws) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);  // Beast answers the close frame itself
    if (ec != websocket::error::closed) throw std::runtime_error("not closed: " + ec.message());
    code = ws.reason().code;
  }));
  WsConnection connection = WS_Connect(peer.Url());
  EXPECT_TRUE(WS_Shutdown(connection));
  EXPECT_EQ(WS_Recv(connection), "");
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(code, 1000);
  EXPECT_FALSE(WS_Shutdown(connection));  // once only
  WsConnection none;
  WS_Close(none);  // an empty record: nothing to do
  EXPECT_FALSE(WS_Shutdown(none));
}

TEST(WsRecv, BrokenConnectionsRaiseTheReceiveError) {
  struct Row {
    const char* name;
    std::function<void(WsStream&)> end;
    const char* error;
  };
  const Row rows[] = {
      {"reset",
       [](WsStream& ws) {
         ws.next_layer().set_option(asio::socket_base::linger(true, 0));
         ws.next_layer().close();
       },
       "WebSocket receive failed: hr=0x00000068"},  // ECONNRESET
      {"end without close frame", [](WsStream& ws) { ws.next_layer().close(); },
       "WebSocket receive failed: hr=0x00007F02"},
      {"masked frame", [](WsStream& ws) { WriteRaw(ws, std::string("\x81\x81\x00\x00\x00\x00x", 7)); },
       "WebSocket receive failed: hr=0x00007F01"},
      {"reserved opcode", [](WsStream& ws) { WriteRaw(ws, std::string("\x83\x01x", 3)); },
       "WebSocket receive failed: hr=0x00007F01"},
      {"continuation first", [](WsStream& ws) { WriteRaw(ws, std::string("\x80\x01x", 3)); },
       "WebSocket receive failed: hr=0x00007F01"},
      {"long ping", [](WsStream& ws) { WriteRaw(ws, std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p')); },
       "WebSocket receive failed: hr=0x00007F01"},
  };
  for (const Row& row : rows) {
    Peer peer(Peer::Upgraded(row.end));
    WsConnection connection = WS_Connect(peer.Url());
    peer.Finish();
    EXPECT_EQ(ReceiveError(connection), row.error) << row.name;
    EXPECT_EQ(ReceiveError(connection), row.error) << row.name << " (stays failed)";
  }
}

TEST(WsTransport, OneSenderAndOneReceiverRunTogether) {
  constexpr int kMessages = 2000;
  Peer peer(Peer::Upgraded([](WsStream& ws) {
    for (int i = 0; i < kMessages; ++i) {
      const std::string got = ReadText(ws);
      if (i % 100 == 0) ws.ping("");  // our pongs go out between the sender's frames
      ws.write(asio::buffer(got));
    }
    if (ReadText(ws) != "bye") throw std::runtime_error("no bye");
  }));
  WsConnection connection = WS_Connect(peer.Url());
  std::vector<std::string> received;
  std::string receiveError;
  std::thread receiver([&] {
    try {
      for (int i = 0; i < kMessages; ++i) received.push_back(WS_Recv(connection));
    } catch (const std::exception& e) {
      receiveError = e.what();
    }
  });
  for (int i = 0; i < kMessages; ++i) WS_Send(connection, "m" + std::to_string(i) + SampleText(i % 300));
  receiver.join();
  WS_Send(connection, "bye");
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(receiveError, "");
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(received[i], "m" + std::to_string(i) + SampleText(i % 300));
}

}  // namespace
}  // namespace cdp
