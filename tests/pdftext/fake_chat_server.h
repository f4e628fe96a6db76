// A stand-in for the chat service on loopback: answers every POST to
// /v1/chat/completions with the status and body the test sets, records what
// it received, and points QUORVANE_CHAT_URL at itself while it lives.
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pdftext_test {

class FakeChatServer {
 public:
  FakeChatServer() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      response.status = status_;
      response.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::setenv("QUORVANE_CHAT_URL", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }
  ~FakeChatServer() {
    ::unsetenv("QUORVANE_CHAT_URL");
    server_.stop();
    thread_.join();
  }
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  void Answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // A well-formed reply whose content is the given JSON value text.
  static std::string Reply(const std::string& contentJson) {
    return R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           contentJson + R"(},"finish_reason":"stop"}],"usage":{"total_tokens":3}})";
  }
  std::vector<httplib::Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<httplib::Request> requests_;
};

}  // namespace pdftext_test
