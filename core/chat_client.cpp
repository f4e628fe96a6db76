#include "core/chat_client.h"

#include "platform/https_client.h"

namespace core {

void SetChatHeadersOnce(const ChatClientContext& form, const std::string& key) {
  if (form.ChatHeadersSet != 0) return;
  form.IdHTTP2.SetUserAgent("Wrightdesk");
  form.IdHTTP2.SetContentType("application/json");
  form.IdHTTP2.SetAccept("application/json");
  form.IdHTTP2.ClearCustomHeaders();
  form.IdHTTP2.AddCustomHeader("Authorization: Bearer " + key);
  form.ChatHeadersSet = 1;
}

}  // namespace core
