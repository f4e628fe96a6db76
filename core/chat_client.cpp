/*
 * Builds the chat endpoint's address, puts the request headers on a borrowed client behind a
 * caller-held flag, and logs timed-out requests.
 */
#include "core/chat_client.h"

#include "core/log.h"
#include "platform/https_client.h"

namespace core {

std::string ChatServiceBaseUrl() { return platform::ServiceBaseUrl("QUORVANE_CHAT_URL", "https://api.openai.com"); }

std::string ChatCompletionsUrl() { return ChatServiceBaseUrl() + "/v1/chat/completions"; }

void SetChatHeadersOnce(const ChatClientContext& form, const std::string& key) {
  if (form.ChatHeadersSet != 0) return;
  form.IdHTTP2.SetUserAgent("Wrightdesk");
  form.IdHTTP2.SetContentType("application/json");
  form.IdHTTP2.SetAccept("application/json");
  form.IdHTTP2.ClearCustomHeaders();
  form.IdHTTP2.AddCustomHeader("Authorization: Bearer " + key);
  // Set last: if a call above throws, the flag stays 0 and the next call starts over.
  form.ChatHeadersSet = 1;
}

bool LogServiceTimeout(std::string_view request, const std::exception& error) {
  // Any other exception gives false with nothing logged, which leaves its reporting to the caller.
  if (dynamic_cast<const platform::HttpTimeoutError*>(&error) == nullptr) return false;
  Log(std::string(request) + ": time-out (" + error.what() + ")", LogKind::Failure);
  return true;
}

}  // namespace core
