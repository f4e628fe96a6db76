// The main window's shared client of the chat service, as the chat calls
// (the risk check and the chat call of a SQL row) use it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace platform {
class HttpsClient;
}

namespace core {

class TokenStore;

struct ChatClientContext {
  platform::HttpsClient& IdHTTP2;
  const std::string& ApiKey;
  const std::string& ChatModel;
  int& ChatHeadersSet;  // the chat headers are put on IdHTTP2 once per run
  TokenStore& TokenList;
  std::string ChatLogDir;  // log_chatgpt/ beside the executable
};

// The chat service: "https://api.openai.com" unless QUORVANE_CHAT_URL names
// another base.
std::string ChatServiceBaseUrl();
// ChatServiceBaseUrl() + "/v1/chat/completions".
std::string ChatCompletionsUrl();

// The first chat call of a run puts the chat headers, with key, on the
// client; later calls keep them as they are.
void SetChatHeadersOnce(const ChatClientContext& form, const std::string& key);

// When `error` says that a request to an outside service ran out of time,
// logs "<request>: time-out (<error>)" and returns true.
bool LogServiceTimeout(std::string_view request, const std::exception& error);

}  // namespace core
