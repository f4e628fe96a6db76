// What a local client has not yet read of what the server gave its socket.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>

namespace webhost {

// The server listens on the loopback address only, so every client's socket
// is in this system: its receive queue is read from the kernel's socket
// table, by the connection's two addresses, instead of guessed from the
// windows it advertises (a client taking its bytes tells the sender nothing
// until its window has doubled).
class ClientBacklog {
 public:
  // Nothing when the socket is not a connected TCP/IPv4 socket or the
  // system does not show the client's socket to this process.
  static std::optional<ClientBacklog> Of(int connectedSocket);

  // The bytes waiting unread in the client's socket and those still waiting
  // to leave the server's; nothing once the client's socket is gone or no
  // longer established (the client closed or was cut off). The server's
  // socket must stay open meanwhile. Thread-safe: each thread asks through a
  // netlink socket of its own.
  std::optional<std::uint32_t> Unread() const;

 private:
  ClientBacklog(int socket, const sockaddr_in& server, const sockaddr_in& client)
      : socket_(socket), server_(server), client_(client) {}

  int socket_;
  sockaddr_in server_;
  sockaddr_in client_;
};

}  // namespace webhost
