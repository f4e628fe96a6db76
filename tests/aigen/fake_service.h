// A fake outside service on 127.0.0.1: cpp-httplib on a free port in a
// thread of its own, recording each request it answers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace aigentest {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;
};

class FakeService {
 public:
  FakeService() = default;
  ~FakeService() { Stop(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Routes whose requests are recorded before the answer goes out, so a
  // client that has its answer finds its request in Seen().
  void Get(const std::string& pattern, httplib::Server::Handler handler) {
    server_.Get(pattern, Recording(std::move(handler)));
  }
  void Post(const std::string& pattern, httplib::Server::Handler handler) {
    server_.Post(pattern, Recording(std::move(handler)));
  }

  // Starts answering; the routes must be set before.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server::Handler Recording(httplib::Server::Handler handler) {
    return [this, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({request.method, request.target, request.body, request.headers});
      }
      handler(request, response);
    };
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A chat reply whose first choice carries `content` as a JSON string.
inline std::string ChatReply(const std::string& quotedContent, const std::string& id = "chatcmpl-1") {
  return R"({"id":")" + id + R"(","object":"chat.completion","created":1718000000,"model":"m",)" +
         R"("choices":[{"index":0,"message":{"role":"assistant","content":)" + quotedContent + R"(}}],)" +
         R"("usage":{"total_tokens":3}})";
}

}  // namespace aigentest
