/*
 * Turns a DevTools URL into an upgraded WebSocket and moves whole text messages over it, turning
 * the socket's error codes into exceptions with fixed texts. WS_Connect parses the URL first and
 * opens the socket from its parts; the other calls take the resulting record. Receiving joins the
 * socket's fragments into one string, and a stalled message is parked in the socket itself, so the
 * next receive on any copy of the record can go on with it.
 */
#include "cdp/ws_transport.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/json.h"
#include "platform/text.h"

namespace cdp {
namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

const char* ConnectFailureText(WsConnectFailure failure) {
  switch (failure) {
    case WsConnectFailure::kSocket: return "WinHttpOpen failed";
    case WsConnectFailure::kResolve: return "WinHttpConnect failed";
    case WsConnectFailure::kUpgrade: return "WebSocket upgrade failed";
    case WsConnectFailure::kHandshake:
    case WsConnectFailure::kNone: break;
  }
  return "WebSocket HTTP handshake failed";
}

// The code is printed in hexadecimal at full width: kConnectionEnded gives "hr=0x00007F02".
[[noreturn]] void ThrowReceiveFailed(int error) {
  char text[64];
  std::snprintf(text, sizeof text, "WebSocket receive failed: hr=0x%08X", static_cast<unsigned>(error));
  throw std::runtime_error(text);
}

std::string_view UpToFirstZero(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

bool ParseWsUrl(std::string_view url, std::string& host, std::string& path, std::uint16_t& port) {
  host.clear();
  path.assign(1, '/');  // not = "/": gcc 12 warns falsely (-Wrestrict)
  port = 80;
  std::string_view rest = url;
  if (StartsWithIgnoringCase(url, "ws://")) {
    rest.remove_prefix(5);
  } else if (StartsWithIgnoringCase(url, "wss://")) {
    rest.remove_prefix(6);
    port = 443;
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) path = std::string(rest.substr(slash));
  const std::size_t colon = authority.find(':');
  host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    const long long value = core::ParseDecimalInt(authority.substr(colon + 1));
    // The range is tested before narrowing; 70000 cast straight to 16 bits would become port 4464
    // instead of leaving the default.
    if (value >= 1 && value <= 65535) port = static_cast<std::uint16_t>(value);
  }
  return !host.empty();
}

WsConnection WS_Connect(const std::string& url) {
  std::string host;
  std::string path;
  std::uint16_t port = 0;
  if (!ParseWsUrl(url, host, path, port)) throw std::runtime_error("WS URL parse error");
  if (StartsWithIgnoringCase(url, "wss://")) throw std::runtime_error("WinHttpOpenRequest failed");
  WsConnectFailure failure = WsConnectFailure::kNone;
  std::unique_ptr<WebSocket> socket = WebSocket::Connect(host, port, path, failure);
  if (!socket) throw std::runtime_error(ConnectFailureText(failure));
  return WsConnection{std::move(socket)};
}

void WS_Send(const WsConnection& connection, std::string_view text) {
  if (!connection.websocket || connection.websocket->SendText(UpToFirstZero(text)) != 0) {
    throw std::runtime_error("WinHttpWebSocketSend failed");
  }
}

std::string WS_Recv(const WsConnection& connection, std::size_t maxBytes) {
  std::string message;
  WS_RecvWithin(connection, WebSocket::Clock::time_point::max(), message, maxBytes);
  return message;
}

bool WS_RecvWithin(const WsConnection& connection, WebSocket::Clock::time_point giveUpAt, std::string& message,
                   std::size_t maxBytes, WsMessageGuard* guard) {
  // Hold the socket for the whole receive, even if the record is closed meanwhile.
  const std::shared_ptr<WebSocket> socket = connection.websocket;
  if (!socket) ThrowReceiveFailed(ENOTCONN);
  std::vector<char> buffer(kWsReceiveBuffer);
  message = std::move(socket->PartialText());
  // A moved-from string has no guaranteed content; without the clear, old text could be joined to
  // a later message.
  socket->PartialText().clear();
  for (;;) {
    std::size_t read = 0;
    WsBufferType type = WsBufferType::kClose;
    if (const int error = socket->Receive(buffer.data(), buffer.size(), read, type, giveUpAt)) {
      if (error == WebSocket::kStalled) {
        // A guard's `dropping` flag stays set across this return, so the resumed receive needs the
        // same guard.
        socket->PartialText() = std::move(message);
        message.clear();
        return false;
      }
      ThrowReceiveFailed(error);
    }
    const std::string_view piece(buffer.data(), read);
    switch (type) {
      case WsBufferType::kClose:
        message.clear();
        return true;
      case WsBufferType::kUtf8Fragment:
      case WsBufferType::kUtf8Message:
        if (guard != nullptr && guard->dropping) {
          guard->Skipped(piece);
        } else {
          // Compares with the room left, so no sum can overflow. This relies on `message` being
          // within maxBytes already, so a resumed receive must not lower the limit.
          if (read > maxBytes - message.size()) {
            socket->StopReceiving(WebSocket::kTooLarge);
            throw std::runtime_error("WebSocket receive failed: message larger than " + std::to_string(maxBytes) +
                                     " bytes");
          }
          // True for one piece per message, so Keep is asked once: with Size() 100, going from 90
          // to 110 bytes crosses, while reaching exactly 100 does not.
          const bool crossed = guard != nullptr && message.size() <= guard->Size() &&
                               message.size() + read > guard->Size();
          message.append(piece);
          if (crossed && !guard->Keep(message)) {
            guard->dropping = true;
            // Swapping with a temporary frees the memory, which clear() need not do.
            std::string().swap(message);
          }
        }
        if (type == WsBufferType::kUtf8Fragment) break;
        if (guard != nullptr && guard->dropping) {
          // Reset before the next message, which would otherwise be skipped too. The replacement
          // text is returned as it is, without the cut at a zero byte.
          guard->dropping = false;
          message = guard->Dropped();
          if (message.empty()) break;
          return true;
        }
        message.resize(UpToFirstZero(message).size());
        return true;
      case WsBufferType::kBinaryFragment:
      case WsBufferType::kBinaryMessage:
        break;  // a binary message is nothing the protocol sends: dropped
    }
  }
}

// Also false once a close frame has gone out, including the echo of the peer's, because the socket
// then answers kClosed.
bool WS_Shutdown(const WsConnection& connection) {
  return connection.websocket && connection.websocket->Shutdown(kWsCloseNormal) == 0;
}

void WS_Close(WsConnection& connection) {
  if (connection.websocket) connection.websocket->Close(kWsCloseNormal);
  // Releases this copy only; the descriptor closes when the last holder, perhaps a receive still
  // returning, lets go.
  connection.websocket.reset();
}

}  // namespace cdp
