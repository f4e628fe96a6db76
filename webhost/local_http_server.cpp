/*
 * Binds a loopback socket, starts a worker and an acceptor on it, and answers requests with files
 * from the container. Activate builds a Listener step by step and stores it in listener_ last, so
 * a start that fails partway leaves the server inactive. Requests reach IdHTTPServer1CommandGet on
 * the workers' threads and share the container pointer with SetWebContainer under ContainerLock.
 * Deactivate, which the destructor also calls, destroys the Listener and so ends the serving.
 */
#include "webhost/local_http_server.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/text.h"
#include "platform/trace.h"
#include "webhost/app_token.h"
#include "webhost/connection_watch.h"
#include "webhost/http_workers.h"
#include "webhost/request_checks.h"
#include "webhost/request_path.h"
#include "webhost/send_gate.h"

namespace webhost {
namespace {

constexpr int kListenBacklog = 4096;

// A path as it may stand in a trace line, even one the code page cannot hold.
std::string Printable(std::string_view path) {
  std::string text = platform::Utf16ToUtf8(platform::Utf8ToUtf16(path));
  for (char& c : text) {
    if (c == '\0') c = '?';
  }
  return text;
}

void TraceFile(bool tracing, std::string_view what, std::string_view path,
               std::string_view tail = {}) {
  if (!tracing) return;
  std::string line(what);
  line += " File=[";
  line += path;
  line += ']';
  line += tail;
  platform::Trace(line);
}

// The descriptors for every connection the limits allow, as far as the
// system lets this process raise its own limit.
void AllowDescriptors(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The hard limit caps the wish: 1000 connections ask for 1256 descriptors, but get 1024 where
  // that is the hard limit. A failure here is no error; the process goes on with the limit it has.
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, rlim_t{connections} + 256);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// SO_REUSEADDR only: SO_REUSEPORT would let another local process bind the
// same port and receive requests with the token.
int ListenOn(int port) {
  const auto fail = [port](int fd) {
    if (fd >= 0) close(fd);
    return std::runtime_error("LocalHttpServer.Activate - cannot bind " + std::string(LocalHttpServer::kHost) + ":" +
                              std::to_string(port));
  };
  // Non-blocking, so an accept on an empty queue returns at once; close-on-exec keeps the socket
  // out of programs this process starts.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw fail(fd);
  const int yes = 1;
  // Lets a restarted server bind the port while connections of an earlier run linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, kListenBacklog) != 0) {
    throw fail(fd);
  }
  return fd;
}

// Activate may be given port 0, so the port the system chose is read back from the socket.
int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

struct LocalHttpServer::Listener {
  // Members are built in declared order, as later ones use earlier ones, and destroyed in reverse,
  // so the workers go before the serving and watch they refer to. hardware_concurrency may return
  // 0 when the count is unknown, which gives 2 workers; 64 cores give 16.
  Listener(LocalHttpServer& server, const ServerLimits& limits, int port)
      : watch(limits),
        serving{server, watch, SendGate(limits.UnreadAtClients), std::string(kHost) + ":" + std::to_string(port)},
        workers(std::clamp(std::thread::hardware_concurrency(), 2U, 16U), watch.Ceiling(), serving, watch) {}
  // The acceptor before the workers it hands connections to, the gate's
  // held connections resumed before the workers stop.
  ~Listener() {
    acceptor.reset();
    serving.gate.Open();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  ConnectionWatch watch;
  Serving serving;
  Workers workers;
  std::unique_ptr<Acceptor> acceptor;
};

LocalHttpServer::LocalHttpServer(std::string appToken) : AppToken(std::move(appToken)) {}

LocalHttpServer::~LocalHttpServer() { Deactivate(); }

void LocalHttpServer::SetWebContainer(std::unique_ptr<ServedContainer> container) {
  std::shared_ptr<ServedContainer> previous;  // released after the lock, by the last request using it
  // Declared after previous, so it unlocks before the old container is let go, whose destructor
  // then cannot hold up requests waiting for the lock.
  std::lock_guard lock(ContainerLock);
  previous = std::exchange(WebContainer, std::move(container));
}

WebResponse LocalHttpServer::IdHTTPServer1CommandGet(std::string_view document,
                                                     std::string_view appTokenHeader) {
  // AnswerRequest passes a request with a wrong token here at its first call, without waiting for
  // the request's end.
  if (!AcceptsToken(appTokenHeader)) return Forbidden();

  const bool tracing = platform::TraceEnabled();
  std::string path;
  try {
    std::optional<std::string> converted = ToContainerPath(document);
    if (!converted) {
      TraceFile(tracing, "HTTP GET 404", Printable(document));
      return NotFound();
    }
    path = RemapContainerPath(*std::move(converted));
    TraceFile(tracing, "HTTP GET START", path);

    const std::u16string containerPath = platform::Utf8ToUtf16(path);
    std::shared_ptr<ServedContainer> container;
    {
      // The copied pointer keeps this container alive until the request is done, even if
      // SetWebContainer swaps it meanwhile.
      std::lock_guard lock(ContainerLock);
      container = WebContainer;
    }
    if (!container || !container->IsOpen()) {
      TraceFile(tracing, "HTTP GET 503", path);
      return Unavailable();
    }
    std::shared_ptr<const std::string> body;
    if (!tracing) {
      body = container->FileBytes(containerPath);
    } else if (container->FileExists(containerPath) && !container->DirectoryExists(containerPath)) {
      // Step by step, so an export that never ends shows in the trace.
      TraceFile(tracing, "HTTP SFS Export START", path);
      body = container->ExportShared(containerPath);
      TraceFile(tracing, "HTTP SFS Export OK", path, " Size=" + std::to_string(body->size()));
    }
    // Null when FileBytes gave nothing or, with tracing on, when the path is missing or a
    // directory.
    if (!body) {
      TraceFile(tracing, "HTTP GET 404", path);
      return NotFound();
    }
    const std::string_view type = ContentTypeForExtension(LowerFileExtension(path));
    TraceFile(tracing, "HTTP GET OK", path);
    return WebResponse{200, std::string(type), "utf-8", std::move(body)};
  } catch (const std::exception& e) {
    TraceFile(tracing, "HTTP GET EXCEPTION", path,
              std::string(" Message=[") + e.what() + "]");
    return TextAnswer(500, "text/plain",
                      std::string("500 Internal Server Error\r\n") + e.what());
  }
}

int LocalHttpServer::Activate(int port, ServerLimits limits) {
  if (listener_) throw std::runtime_error("LocalHttpServer.Activate - already active");
  AllowDescriptors(ConnectionWatch::CeilingOf(limits));
  const int socket = ListenOn(port);
  const int bound = BoundPort(socket);
  auto listener = std::make_unique<Listener>(*this, limits, bound);
  // The acceptor picks among the workers started, so one must run first. The socket is closed here
  // because no Acceptor owns it yet.
  if (!listener->workers.StartOne()) {
    close(socket);
    throw std::runtime_error("LocalHttpServer.Activate - cannot serve " + std::string(kHost) + ":" +
                             std::to_string(bound));
  }
  listener->acceptor = std::make_unique<Acceptor>(socket, listener->workers, listener->watch);
  listener_ = std::move(listener);
  return bound;
}

void LocalHttpServer::Deactivate() { listener_.reset(); }

bool LocalHttpServer::AcceptsToken(std::string_view appTokenHeader) const {
  // A request without the header gives an empty value, which would equal an empty token.
  return !AppToken.empty() && TokensEqual(appTokenHeader, AppToken);
}

bool LocalHttpServer::Active() const { return listener_ != nullptr; }

}  // namespace webhost
