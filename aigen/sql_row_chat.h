// The chat call of a SQL result row ("cmd_ChatGPT"): one prompt to the chat
// service through the main window's shared HTTPS client; the reply becomes
// tokens and a chat-log file. Reports failures only in the log.
#pragma once

#include <string>
#include <string_view>

#include "core/chat_client.h"

namespace aigen {

// The prompt as it goes into the body: JSON-escaped, with line breaks as
// "\n", "||" as "#", "[[" as "<" and "]]" as ">".
std::string EncodeSqlChatPrompt(std::string_view prompt);
// The answer as it goes into a token: LF as the two characters "\n", "#" as
// "||", "<" as "[[", ">" as "]]", so it holds no template tag.
std::string EncodeSqlChatAnswer(std::string_view answer);

// Never throws.
void ChatGPT1(const core::ChatClientContext& form, const std::string& prompt);

}  // namespace aigen
