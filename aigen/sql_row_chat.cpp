/*
 * Sends one prompt as a chat request and spreads the reply over the token store. ChatGPT1 encodes
 * the prompt, posts it through the form's shared client, stores each top-level member, the answer
 * and the whole reply as tokens, and last saves the reply under its id. The two encoders work in
 * opposite directions: "||", "[[" and "]]" stand for "#", "<" and ">" in token text, so the prompt
 * encoder turns them back and the answer encoder puts them in.
 */
#include "aigen/sql_row_chat.h"

#include <cstdio>
#include <stdexcept>

#include "aigen/report_window.h"
#include "aigen/text_util.h"
#include "core/chat_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text_file.h"
#include "core/token_store.h"
#include "platform/https_client.h"

namespace aigen {
namespace {

constexpr char kTokenPrefix[] = "tok_ChatGPT_Response";

// Quotes, backslashes and control characters other than line breaks are
// escaped first, so a row value can never break out of its JSON string.
std::string EscapeExceptLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes are negative and would pass the "< 0x20" test; the
    // unsigned value keeps them out of that branch.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 && c != '\r' && c != '\n') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// The returned reference points into `reply`, so the parsed document must outlive its use. A
// missing step throws here, which ChatGPT1 logs as a failure.
const core::JsonValue& ReplyContent(const core::JsonValue& reply) {
  const auto choices = reply.FindMember("choices");
  if (choices != reply.MemberEnd() && choices->value.IsArray() && !choices->value.Empty() &&
      choices->value[0].IsObject()) {
    const auto message = choices->value[0].FindMember("message");
    if (message != choices->value[0].MemberEnd() && message->value.IsObject()) {
      const auto content = message->value.FindMember("content");
      if (content != message->value.MemberEnd()) return content->value;
    }
  }
  throw std::runtime_error("reply has no choices[0].message.content");
}

}  // namespace

std::string EncodeSqlChatPrompt(std::string_view prompt) {
  std::string text = EscapeExceptLineBreaks(prompt);
  // CR LF goes before the single characters, or one break would become two. JSON escaping has
  // already run, so the backslashes added here are not doubled.
  text = ReplaceAll(text, "\r\n", "\\n");
  text = ReplaceAll(text, "\n", "\\n");
  text = ReplaceAll(text, "\r", "\\r");
  text = ReplaceAll(text, "||", "#");
  text = ReplaceAll(text, "[[", "<");
  return ReplaceAll(text, "]]", ">");
}

std::string EncodeSqlChatAnswer(std::string_view answer) {
  std::string text = ReplaceAll(answer, "\n", "\\n");
  text = ReplaceAll(text, "#", "||");
  text = ReplaceAll(text, "<", "[[");
  return ReplaceAll(text, ">", "]]");
}

void ChatGPT1(const core::ChatClientContext& form, const std::string& prompt) {
  std::string reply;
  std::string encoded;
  // Tells the handler how far the call got: failures while preparing are logged as "Error1", those
  // from the post onwards as "Error0".
  bool requestPart = false;
  try {
    core::Log("ChatGPT1:Start");
    const std::string url = core::ChatCompletionsUrl();
    const std::string key = form.ApiKey;
    core::SetChatHeadersOnce(form, key);
    encoded = EncodeSqlChatPrompt(prompt);
    core::Log("ChatGPT1:SQL1=" + encoded);
    const std::string body = "{\"model\": \"" + core::EscapeJson(form.ChatModel) +
                             "\",\"messages\": [{\"role\": \"user\", \"content\": \"" + encoded + "\"}]}";
    core::Log("ChatGPT1:1_2");

    requestPart = true;
    core::Log("ChatGPT1:1_3");
    reply = form.IdHTTP2.PostOrThrow(url, body).body;
    const auto document = core::ParseJson(reply);
    if (document == nullptr || !document->IsObject()) throw std::runtime_error("reply is not a JSON object");
    // Members are stored before the answer is looked up, so an object without choices still leaves
    // its tokens although ReplyContent then throws. A member "id" becomes
    // "tok_ChatGPT_Response_id", which names the log file below.
    for (const auto& member : document->GetObject()) {
      const std::string name(member.name.GetString(), member.name.GetStringLength());
      form.TokenList.SetTokenValue(std::string(kTokenPrefix) + "_" + name, core::JsonValueText(member.value));
    }
    const std::string answer = core::JsonValueText(ReplyContent(*document));
    form.TokenList.SetTokenValue(std::string(kTokenPrefix) + "_content", EncodeSqlChatAnswer(answer));
    const std::string whole = ReplaceAll(reply, "\n", "\\n");
    form.TokenList.SetTokenValue(kTokenPrefix, whole);
    const std::string id = form.TokenList.GetTokenValue(std::string(kTokenPrefix) + "_id");
    // The id comes from the reply: it must not lead the file out of its folder.
    core::SaveChatLog(form.ChatLogDir, "ChatGPT_" + SanitizeFileName(id), whole);
  } catch (const std::exception& e) {
    core::LogServiceTimeout("ChatGPT1", e);
    const std::string path = requestPart ? "Error0" : "Error1";
    core::Log("ChatGPT1:" + path + " Res=" + reply);
    core::Log("ChatGPT1:" + path + " " + e.what() + " SQL=" + encoded, core::LogKind::Failure);
  }
}

}  // namespace aigen
