// A fake outside service on 127.0.0.1, recording each request it answers.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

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
    server_.Http().Get(pattern, Recording(std::move(handler)));
  }
  void Post(const std::string& pattern, httplib::Server::Handler handler) {
    server_.Http().Post(pattern, Recording(std::move(handler)));
  }

  // Starts answering; the routes must be set before.
  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }

  std::string BaseUrl() const { return server_.Url(""); }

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

  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  test_support::LoopbackServer server_;
};

}  // namespace aigentest
