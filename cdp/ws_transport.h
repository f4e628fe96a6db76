// The DevTools transport: one client WebSocket to the browser, opened from a
// "ws://" URL, carrying whole UTF-8 text messages. It knows nothing of the
// protocol carried over it.
//
// Failures raise std::runtime_error with the transport's fixed texts:
// "WS URL parse error", "WinHttpOpen failed", "WinHttpConnect failed",
// "WinHttpOpenRequest failed", "WebSocket HTTP handshake failed",
// "WebSocket upgrade failed", "WinHttpWebSocketSend failed" and
// "WebSocket receive failed: hr=0x" + eight hexadecimal digits (the errno
// value, or one of WebSocket's own error codes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cdp/websocket.h"

namespace cdp {

// The one live connection. Empty means none. Copies share the socket; the
// socket is freed when the last copy lets go of it.
struct WsConnection {
  std::shared_ptr<WebSocket> websocket;
};

// Receives go in reads of this size.
inline constexpr std::size_t kWsReceiveBuffer = 8192;
// Normal closure.
inline constexpr std::uint16_t kWsCloseNormal = 1000;

// Splits "ws://host:port/path" (also "wss://", or no scheme). Host and path
// keep their case; the path keeps its query and defaults to "/"; a port
// outside 1..65535 or not a number leaves 80 (443 after "wss://"). False when
// the host is empty.
bool ParseWsUrl(std::string_view url, std::string& host, std::string& path, std::uint16_t& port);

// Opens the connection and upgrades it. A failure leaves nothing open.
// "wss://" is refused ("WinHttpOpenRequest failed"): the browser's endpoint
// is plain ws:// on the loopback address.
WsConnection WS_Connect(const std::string& url);

// Sends the text (up to its first zero byte) as one text message.
void WS_Send(const WsConnection& connection, std::string_view text);

// A text message longer than this ends the connection: far above the largest
// capture (a screenshot or a PDF in Base64) the browser sends.
inline constexpr std::size_t kWsMaxMessageBytes = std::size_t{512} << 20;

// Decides on a text message once it grows past Size() bytes, before more of
// it is kept. A receiving side keeps one guard for all its receives, since a
// dropped message may end in a later receive than the one that dropped it.
class WsMessageGuard {
 public:
  explicit WsMessageGuard(std::size_t size) : size_(size) {}
  virtual ~WsMessageGuard() = default;
  std::size_t Size() const { return size_; }

  // The message's first bytes, just past Size(): true receives it whole (up
  // to the receive's maxBytes); false drops it, and every later piece of it
  // goes to Skipped instead of being kept.
  virtual bool Keep(std::string_view head) = 0;
  virtual void Skipped(std::string_view piece) = 0;
  // The dropped message has ended: a text delivered in its place, or empty
  // to deliver nothing and go on with the next message.
  virtual std::string Dropped() = 0;

  // Set while the receive skips a dropped message.
  bool dropping = false;

 private:
  std::size_t size_;
};

// The next whole text message; binary messages are skipped. Empty when the
// peer sent a close frame. Only one thread may receive at a time. A message
// longer than `maxBytes` raises "WebSocket receive failed: message larger
// than N bytes" and ends the socket.
std::string WS_Recv(const WsConnection& connection, std::size_t maxBytes = kWsMaxMessageBytes);
// WS_Recv that gives up at `giveUpAt` if the peer stalls in the middle of a
// message, once a wait has set the socket's timeout: false, and what was read
// is kept for the next receive, which goes on with it. True with the message
// (empty for a close frame) otherwise; raises as WS_Recv does.
// With a guard, a message past its size is kept or dropped as it decides.
bool WS_RecvWithin(const WsConnection& connection, WebSocket::Clock::time_point giveUpAt, std::string& message,
                   std::size_t maxBytes = kWsMaxMessageBytes, WsMessageGuard* guard = nullptr);

// Sends the close frame with status 1000. False when there is no connection
// or the frame could not be sent. Never raises.
bool WS_Shutdown(const WsConnection& connection);

// Sends the close frame unless sent already, ends the socket so that a
// receive blocked on it returns, and empties the record. Never raises.
void WS_Close(WsConnection& connection);

}  // namespace cdp
