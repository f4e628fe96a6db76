#include "webhost/local_http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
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

constexpr std::string_view kTokenHeader = "X-App-Token";
constexpr std::size_t kConnectionThreads = 64;
constexpr std::size_t kRequestsPerConnection = 1000;
constexpr time_t kKeepAliveSeconds = 2;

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

bool IsGetOrHead(const httplib::Request& req) {
  return req.method == "GET" || req.method == "HEAD";
}

// SO_REUSEADDR only: SO_REUSEPORT, the library's default, would let another
// local process bind the same port and receive requests with the token.
void ReuseAddressOnly(socket_t sock) {
  const int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace

struct LocalHttpServer::Listener {
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> finished{false};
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
  if (AppToken.empty() || !TokensEqual(appTokenHeader, AppToken)) return Forbidden();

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

int LocalHttpServer::Activate(int port) {
  if (listener_) throw std::runtime_error("LocalHttpServer.Activate - already active");
  auto listener = std::make_unique<Listener>();
  httplib::Server& http = listener->http;
  http.set_tcp_nodelay(true);
  http.set_socket_options(ReuseAddressOnly);
  // Serve many keep-alive connections side by side and keep each open, as a
  // server with a thread per connection does: the library's defaults (a few
  // threads, five requests a connection) make clients queue and reconnect.
  // The library takes ownership of the queue it is handed.
  http.new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  http.set_keep_alive_max_count(kRequestsPerConnection);
  // Stopping waits for idle keep-alive connections to time out.
  http.set_keep_alive_timeout(kKeepAliveSeconds);

  const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
    // The whole file always, as the original server sends it: the library
    // would cut the body to a Range otherwise. The request object is the
    // library's own mutable local, handed over as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string token = req.get_header_value(std::string(kTokenHeader));
    WebResponse response = IdHTTPServer1CommandGet(req.path, platform::TrimView(token));
    res.status = response.ResponseNo;
    if (!response.ContentType.empty()) {
      std::string type = std::move(response.ContentType);
      if (!response.CharSet.empty()) type += "; charset=" + response.CharSet;
      res.set_header("Content-Type", type);
    }
    res.body = *response.Content;
  };
  // Other methods get the library's own answers; they never reach the container.
  http.set_pre_routing_handler(
      [answer](const httplib::Request& req, httplib::Response& res) {
        if (!IsGetOrHead(req)) return httplib::Server::HandlerResponse::Unhandled;
        answer(req, res);
        return httplib::Server::HandlerResponse::Handled;
      });
  // A Range header the library cannot parse makes it answer 416 before any
  // handler runs; such a request is answered like any other.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [answer](const httplib::Request& req, httplib::Response& res) {
        if (res.status != 416 || !IsGetOrHead(req)) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        answer(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));

  const std::string host(kHost);
  const int bound = port == 0 ? http.bind_to_any_port(host)
                              : (http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    throw std::runtime_error("LocalHttpServer.Activate - cannot bind " + host + ":" +
                             std::to_string(port));
  }
  listener->thread = std::thread([&http, &finished = listener->finished] {
    http.listen_after_bind();
    finished = true;
  });
  // The library's stop() does nothing until the listening loop runs.
  while (!http.is_running() && !listener->finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  listener_ = std::move(listener);
  return bound;
}

void LocalHttpServer::Deactivate() {
  if (!listener_) return;
  listener_->http.stop();
  listener_->thread.join();
  listener_.reset();
}

bool LocalHttpServer::Active() const { return listener_ != nullptr; }

}  // namespace webhost
