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

namespace pdftext_test {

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
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<httplib::Request> requests_;
  test_support::LoopbackServer server_;
};

}  // namespace pdftext_test
