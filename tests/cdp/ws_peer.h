// An independent WebSocket server for the transport's tests, written with
// Boost.Beast: it accepts one connection on 127.0.0.1 and runs a script on
// its own thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace cdp_test {

using tcp = boost::asio::ip::tcp;
using WsStream = boost::beast::websocket::stream<tcp::socket>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

class Peer {
 public:
  using RawScript = std::function<void(tcp::socket&)>;
  using WsScript = std::function<void(WsStream&)>;

  // The script gets the accepted TCP socket before any handshake.
  explicit Peer(RawScript script);
  // Beast answers the upgrade first; the script gets the open WebSocket.
  static RawScript Upgraded(WsScript script, HttpRequest* request = nullptr);

  ~Peer();  // joins; a client that never came is replaced by an empty one
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string Url(const std::string& path = "/") const;
  // Waits for the script; what it raised, or empty.
  std::string Finish();

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> accepted_{false};
  std::string error_;
  std::thread thread_;
};

// One whole message from the client, as text.
std::string ReadText(WsStream& ws);
void Write(WsStream& ws, const std::string& text);

// Bytes of the given length, mixing ASCII and three-byte characters, so that
// a cut at any buffer boundary can split a character.
std::string SampleText(std::size_t bytes);

}  // namespace cdp_test
