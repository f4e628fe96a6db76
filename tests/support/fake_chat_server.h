// A stand-in for the chat service on loopback: answers every POST to
// /v1/chat/completions with the status and body the test sets, records what
// it received, and points QUORVANE_CHAT_URL at itself while it lives.
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace test_support {

// A well-formed chat reply whose first choice carries `contentJson`, a JSON
// value's text (a quoted string, or null).
inline std::string ChatReply(const std::string& contentJson, const std::string& id = "chatcmpl-1") {
  return R"({"id":")" + id + R"(","object":"chat.completion","created":1718000000,"model":"m",)" +
         R"("choices":[{"index":0,"message":{"role":"assistant","content":)" + contentJson +
         R"(},"finish_reason":"stop"}],"usage":{"total_tokens":3}})";
}

class FakeChatServer {
 public:
  FakeChatServer() {
    server_.Http().Post("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      response.status = status_;
      response.set_content(body_, "application/json");
    });
    server_.Start();
    ::setenv("QUORVANE_CHAT_URL", server_.Url("").c_str(), 1);
  }
  ~FakeChatServer() {
    ::unsetenv("QUORVANE_CHAT_URL");
    server_.Stop();
  }
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  void Answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  void SetStatus(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  void SetBody(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }
  std::string Body() {
    std::lock_guard lock(mutex_);
    return body_;
  }
  // Each request is recorded before its answer goes out, so a client that
  // has its answer finds its request here.
  std::vector<httplib::Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<httplib::Request> requests_;
  LoopbackServer server_;
};

}  // namespace test_support
