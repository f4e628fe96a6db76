#include "webhost/local_http_server.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/text.h"
#include "platform/trace.h"
#include "webhost/app_token.h"
#include "webhost/request_path.h"

namespace webhost {
namespace {

constexpr const char* kTokenHeader = "X-App-Token";
// A request line and its header fit in this; a longer one is refused by the
// library (431) before it reaches the token check.
constexpr std::size_t kConnectionMemory = 32 * 1024;
constexpr std::size_t kLongestTarget = 8192;
constexpr int kListenBacklog = 4096;
constexpr std::pair<const char*, const char*> kAnswerHeaders[] = {
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

WebResponse TextAnswer(int status, std::string_view contentType, std::string body) {
  return WebResponse{status, std::string(contentType),
                     contentType.empty() ? std::string() : std::string("utf-8"),
                     std::make_shared<const std::string>(std::move(body))};
}

WebResponse Forbidden() { return TextAnswer(403, {}, "Forbidden"); }
WebResponse NotFound() { return TextAnswer(404, "text/plain", "404 Not Found"); }
WebResponse Unavailable() {
  return TextAnswer(503, "text/plain", "503 Service Unavailable");
}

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

using Clock = std::chrono::steady_clock;

// Closes connections whose request header does not come whole in time: a
// client sending a byte now and then would hold its connection for ever.
// The library owns the sockets; shutting one down makes it close the
// connection itself. Sockets are touched only under mutex_, and the library
// reports a connection closed before it closes the socket, so a number
// already reused by another connection is never shut down.
class HeaderDeadlines {
 public:
  struct Watched {
    Watched(int socket, Clock::rep due) : fd(socket), deadline(due) {}
    const int fd;
    std::atomic<Clock::rep> deadline;  // 0: the header came, nothing to watch
  };

  explicit HeaderDeadlines(std::chrono::milliseconds allowed) : allowed_(allowed), thread_([this] { Watch(); }) {}
  ~HeaderDeadlines() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  HeaderDeadlines(const HeaderDeadlines&) = delete;
  HeaderDeadlines& operator=(const HeaderDeadlines&) = delete;

  Watched* Open(int fd) {
    auto watched = std::make_unique<Watched>(fd, Deadline());
    Watched* key = watched.get();
    std::lock_guard lock(mutex_);
    watched_.emplace(key, std::move(watched));
    return key;
  }
  void Close(Watched* watched) {
    std::lock_guard lock(mutex_);
    watched_.erase(watched);
  }
  void Arm(Watched& watched) const { watched.deadline = Deadline(); }
  static void Disarm(Watched& watched) { watched.deadline = 0; }

 private:
  Clock::rep Deadline() const { return (Clock::now() + allowed_).time_since_epoch().count(); }

  void Watch() {
    using namespace std::chrono_literals;
    const auto period = std::clamp<std::chrono::milliseconds>(allowed_ / 4, 10ms, 250ms);
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
      const Clock::rep now = Clock::now().time_since_epoch().count();
      for (const auto& [key, watched] : watched_) {
        Clock::rep deadline = watched->deadline;
        if (deadline != 0 && deadline < now && watched->deadline.compare_exchange_strong(deadline, 0)) {
          shutdown(watched->fd, SHUT_RDWR);
        }
      }
    }
  }

  const std::chrono::milliseconds allowed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<Watched*, std::unique_ptr<Watched>> watched_;
  std::thread thread_;  // last: starts once the rest exists
};

HeaderDeadlines::Watched* WatchedOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<HeaderDeadlines::Watched*>(info->socket_context);
}

void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
  auto& deadlines = *static_cast<HeaderDeadlines*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) *socketContext = deadlines.Open(info->connect_fd);
  } else if (*socketContext != nullptr) {
    deadlines.Close(static_cast<HeaderDeadlines::Watched*>(*socketContext));
    *socketContext = nullptr;
  }
}

// The next request's header is due from the end of this one.
void OnRequestDone(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  if (HeaderDeadlines::Watched* watched = WatchedOf(connection)) static_cast<HeaderDeadlines*>(cls)->Arm(*watched);
}

// The library's own decoding stops at the first NUL; the path is decoded
// here instead, whole.
size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

using SharedBytes = std::shared_ptr<const std::string>;

void ReleaseBody(void* body) { const std::unique_ptr<SharedBytes> owned(static_cast<SharedBytes*>(body)); }

MHD_Result Send(MHD_Connection* connection, WebResponse answer) {
  auto body = std::make_unique<SharedBytes>(std::move(answer.Content));
  const std::string_view bytes = *body ? std::string_view(**body) : std::string_view("");
  // The bytes are the container's shared copy: sent as they are, released
  // with the answer.
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      bytes.size(), const_cast<char*>(bytes.data()), &ReleaseBody, body.get());
  if (response == nullptr) return MHD_NO;
  body.release();
  if (!answer.ContentType.empty()) {
    std::string type = std::move(answer.ContentType);
    if (!answer.CharSet.empty()) type += "; charset=" + answer.CharSet;
    MHD_add_response_header(response, "Content-Type", type.c_str());
  }
  // No other origin may embed, sniff or keep what the server answers.
  for (const auto& [name, value] : kAnswerHeaders) MHD_add_response_header(response, name, value);
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.ResponseNo), response);
  MHD_destroy_response(response);
  return queued;
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool DeclaresBody(MHD_Connection* connection) {
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  return (length != nullptr && std::string_view(length) != "0") ||
         MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr;
}

std::string_view TokenOf(MHD_Connection* connection) {
  const char* token = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kTokenHeader);
  return platform::TrimView(token == nullptr ? "" : token);
}

// Where a request stands between the library's calls; only their addresses
// matter.
char waitingForEnd = 0;
char answered = 0;

// The library calls this once the header is in, before any body is read, and
// again when the request is whole. A refused request, or one that brings a
// body, is answered at the first call: the library then closes the
// connection without reading the body. Any other request is answered at the
// end, which keeps its connection open for the next.
MHD_Result AnswerRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                         const char*, size_t* uploadSize, void** requestContext) {
  auto& server = *static_cast<LocalHttpServer*>(cls);
  if (*requestContext == &answered) {
    *uploadSize = 0;
    return MHD_YES;
  }
  const bool first = *requestContext == nullptr;
  *requestContext = &answered;
  if (first) {
    if (HeaderDeadlines::Watched* watched = WatchedOf(connection)) HeaderDeadlines::Disarm(*watched);
    if (!IsGetOrHead(method)) return Send(connection, WebResponse{404, {}, {}, nullptr});
    if (std::strlen(url) > kLongestTarget) return Send(connection, WebResponse{414, {}, {}, nullptr});
    if (server.AcceptsToken(TokenOf(connection)) && !DeclaresBody(connection)) {
      *requestContext = &waitingForEnd;
      return MHD_YES;
    }
  }
  return Send(connection, server.IdHTTPServer1CommandGet(DecodeRequestPath(url), TokenOf(connection)));
}

// The descriptors for every connection the limits allow, as far as the
// system lets this process raise its own limit.
void AllowDescriptors(unsigned connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, connections + 256);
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
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw fail(fd);
  const int yes = 1;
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

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

struct LocalHttpServer::Listener {
  explicit Listener(std::chrono::milliseconds headerTime) : deadlines(headerTime) {}
  ~Listener() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  HeaderDeadlines deadlines;
  MHD_Daemon* daemon = nullptr;
};

LocalHttpServer::LocalHttpServer(std::string appToken) : AppToken(std::move(appToken)) {}

LocalHttpServer::~LocalHttpServer() { Deactivate(); }

void LocalHttpServer::SetWebContainer(std::unique_ptr<ServedContainer> container) {
  std::unique_ptr<ServedContainer> previous;
  std::lock_guard lock(ContainerLock);
  previous = std::exchange(WebContainer, std::move(container));
}

WebResponse LocalHttpServer::IdHTTPServer1CommandGet(std::string_view document,
                                                     std::string_view appTokenHeader) {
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
    std::shared_ptr<const std::string> body;
    {
      std::lock_guard lock(ContainerLock);
      if (!WebContainer || !WebContainer->IsOpen()) {
        TraceFile(tracing, "HTTP GET 503", path);
        return Unavailable();
      }
      // A folder is an entry too, but there is nothing to send for it.
      if (WebContainer->FileExists(containerPath) &&
          !WebContainer->DirectoryExists(containerPath)) {
        TraceFile(tracing, "HTTP SFS Export START", path);
        body = WebContainer->ExportShared(containerPath);
        TraceFile(tracing, "HTTP SFS Export OK", path,
                  " Size=" + std::to_string(body->size()));
      }
    }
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
  AllowDescriptors(limits.Connections);
  const int socket = ListenOn(port);
  const int bound = BoundPort(socket);
  auto listener = std::make_unique<Listener>(limits.HeaderTime);
  // Event-driven workers, one a core: idle and slow connections cost a
  // descriptor and a little memory each, never a thread.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2U, 16U);
  const auto idleSeconds = static_cast<unsigned>(
      std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(limits.HeaderTime).count()));
  listener->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr, nullptr, &AnswerRequest, this,
      MHD_OPTION_LISTEN_SOCKET, socket,
      MHD_OPTION_THREAD_POOL_SIZE, workers,
      MHD_OPTION_CONNECTION_LIMIT, limits.Connections,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
      MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, &listener->deadlines,
      MHD_OPTION_NOTIFY_COMPLETED, &OnRequestDone, &listener->deadlines,
      MHD_OPTION_UNESCAPE_CALLBACK, &KeepEscapes, nullptr,
      MHD_OPTION_END);
  if (listener->daemon == nullptr) {
    close(socket);
    throw std::runtime_error("LocalHttpServer.Activate - cannot serve " + std::string(kHost) + ":" +
                             std::to_string(bound));
  }
  listener_ = std::move(listener);
  return bound;
}

void LocalHttpServer::Deactivate() { listener_.reset(); }

bool LocalHttpServer::AcceptsToken(std::string_view appTokenHeader) const {
  return !AppToken.empty() && TokensEqual(appTokenHeader, AppToken);
}

bool LocalHttpServer::Active() const { return listener_ != nullptr; }

}  // namespace webhost
