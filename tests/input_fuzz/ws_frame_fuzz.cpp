// Bytes from the browser's side of an upgraded WebSocket: frames, control
// frames and fragments, assembled into messages under a small cap.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "cdp/ws_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const int peer = pair[1];
  // Room for the input and for the pongs and close frames sent back.
  const int room = 4 << 20;
  ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(peer, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(peer, SHUT_WR);
  cdp::WsConnection connection{cdp::WebSocket::FromUpgradedSocket(pair[0])};
  try {
    for (int messages = 0; messages < 1000; ++messages) {
      const std::string message = cdp::WS_Recv(connection, 4096);
      if (message.size() > 4096) __builtin_trap();
      if (message.empty()) break;
    }
  } catch (const std::runtime_error&) {
  }
  cdp::WS_Close(connection);
  ::close(peer);
  return 0;
}
