// The local HTTP server that serves the program's container to the embedded
// browser: 127.0.0.1 only, every request guarded by the run's access token.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "webhost/served_container.h"

namespace webhost {

// The fields the request handler sets; the server sends them.
struct WebResponse {
  int ResponseNo = 0;
  std::string ContentType;  // empty: the handler sets none
  std::string CharSet;
  std::shared_ptr<const std::string> Content;  // the text body, or the exported file
};

// What one client may take of the server. Any local process can connect, so
// none may hold a connection, memory or a thread for long without the token.
struct ServerLimits {
  // A request's whole header must arrive within this time, counted from the
  // connection's start or the end of its previous answer; idle keep-alive
  // connections close after it too.
  std::chrono::milliseconds HeaderTime{10000};
  // Connections held at once (as far as the process may open descriptors).
  // At the cap, connections idle past their header time are closed at once
  // to make room; no other is dropped for a newcomer. When none is, a
  // newcomer is answered 503 with Retry-After once its header is in; past
  // an eighth more, newcomers wait in the listen queue.
  unsigned Connections = 16384;
  // Bytes of large answers their clients may hold unread at once, shared
  // evenly among the answers under way (never less than 64 KiB each): a
  // client that drains its socket whole at every turn takes no more a turn
  // than its share, however far its receive buffer grew.
  std::size_t UnreadAtClients = 8U << 20;
  // Bytes a second a client must take of an answer that waits for it,
  // measured over each HeaderTime; a slower one is cut off with a reset.
  std::size_t SlowestRead = 16U << 10;
};

class LocalHttpServer {
 public:
  static constexpr std::string_view kHost = "127.0.0.1";
  static constexpr int kPort = 8080;

  // The token is fixed for the server's life, so it exists before the server
  // can be activated; an empty token refuses every request.
  explicit LocalHttpServer(std::string appToken);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Hands over the opened container under ContainerLock, so it may come while
  // requests run (those already under way finish with the one they took);
  // until then every request with the right token gets 503.
  void SetWebContainer(std::unique_ptr<ServedContainer> container);

  // Binds kHost:port (0 picks a free port) and serves on the library's
  // threads. Returns the bound port; throws std::runtime_error when the port
  // cannot be bound or the server is already active. Before the token is
  // looked at, a request with a control byte in its target or in a header
  // value (a tab aside), a value folded onto another line, or without
  // exactly one Host in HTTP/1.1 (at most one in HTTP/1.0), gets 400; one
  // whose Host, without the blanks around it, is not kHost or kHost:port
  // gets 421. Both then close.
  int Activate(int port = kPort, ServerLimits limits = {});
  // Stops listening and closes every connection, whatever its client does;
  // a request being answered is finished first. Does nothing when inactive.
  void Deactivate();
  bool Active() const;

  // True when a request's "X-App-Token" value (trimmed) is the run's token.
  bool AcceptsToken(std::string_view appTokenHeader) const;

  // Answers one request from its percent-decoded path without the query and
  // the trimmed value of its first "X-App-Token" header (empty when absent).
  // Thread-safe: ContainerLock is held only to take the container, never
  // while it is asked. Never throws for container failures (they become 500).
  WebResponse IdHTTPServer1CommandGet(std::string_view document,
                                      std::string_view appTokenHeader);

 private:
  struct Listener;

  const std::string AppToken;
  std::mutex ContainerLock;
  std::shared_ptr<ServedContainer> WebContainer;  // guarded by ContainerLock
  std::unique_ptr<Listener> listener_;
};

}  // namespace webhost
