// A site on loopback, standing for another origin or for another program on
// the local server's port: serves the pages it is given and records the
// "X-App-Token" value of every request, path by path.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace apptest {

using Pages = std::map<std::string, std::string>;  // path → HTML

class RecordingServer {
 public:
  // Any path not among the pages answers an empty image.
  explicit RecordingServer(Pages pages, int port = 0) : pages_(std::move(pages)) {
    server_.Http().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      tokens_[request.path].push_back(request.get_header_value("X-App-Token"));
      response.set_header("Cache-Control", "no-store");
      const auto page = pages_.find(request.path);
      if (page != pages_.end()) {
        response.set_content(page->second, "text/html");
      } else {
        response.set_content("", "image/png");
      }
    });
    // SO_REUSEADDR as most servers, so a fixed port is free again at once.
    server_.Http().set_socket_options([](socket_t socket) {
      const int yes = 1;
      setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server_.Start(port);
  }
  int Port() const { return server_.Port(); }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  // The tokens of the requests for path, in order; "" where none was sent.
  std::vector<std::string> Tokens(const std::string& path) {
    std::lock_guard lock(mutex_);
    return tokens_[path];
  }
  std::size_t Requests() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [path, tokens] : tokens_) count += tokens.size();
    return count;
  }

 private:
  const Pages pages_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> tokens_;
  test_support::LoopbackServer server_;
};

}  // namespace apptest
