/*
 * Sends a text and a system prompt to the chat service, asks for wording that may need a legal
 * check, and puts the answer in a file and a memo. One internal request function yields both the
 * text to keep and a failure reason, so an error text can be saved like an answer while the
 * outcome stays known. The file operation reports through a JSON envelope, and the button handler
 * has that envelope turned back into a failure string in which empty means success. The handler
 * also keeps a stamped copy of its input, because the input itself is removed after the run.
 */
#include "pdftext/risk_check.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/chat_client.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/memo.h"
#include "core/text_file.h"
#include "core/token_store.h"
#include "pdftext/envelope.h"
#include "platform/https_client.h"
#include "platform/text.h"

namespace pdftext {

// Ends with the dashed line that opens the quoted text; kRiskCheckClosing holds the matching one,
// so change the two together. The wording asks for candidates and recommendations and rules out
// verdicts of illegality.
const char kRiskCheckInstruction[] =
    "以下は、Webページ、LP、SNS投稿、広告文、会社案内、規約ページ等から抽出された表示テキストです。\r\n"
    "この内容について、法務確認が必要となり得る表現リスク、コンプライアンス上の注意点、炎上リスク候補、"
    "表現修正を検討すべき候補を抽出してください。\r\n"
    "ただし、違法性の断定、法的判断、危険企業などの断定表現は避け、必ず「確認候補」「確認推奨」「修正検討」"
    "「専門家確認を推奨」などの表現で出力してください。\r\n"
    "\r\n"
    "【チェック対象テキスト】\r\n"
    "----------------------------------------\r\n";
const char kRiskCheckClosing[] = "\r\n----------------------------------------\r\n";
const char kRiskCheckTruncationNote[] =
    "\r\n\r\n【注記】チェック対象テキストが長いため、先頭部分のみを送信しています。";

namespace {

using core::Log;

// Counted in UTF-16 units, not bytes: 30000 kana take about 90000 bytes in UTF-8 and still go out
// whole.
constexpr std::size_t kReviewTextLimit = 30000;
constexpr char kDefaultModel[] = "gpt-4o-mini";
constexpr char kDefaultPrompt[] = "prompt1.txt";

bool IsBlank(std::string_view text) { return platform::TrimView(text).empty(); }

std::string Utf16LengthText(std::string_view text) { return std::to_string(platform::Utf16Length(text)); }

// The limit covers the review text alone, not the instruction around it. A text of exactly 30000
// units is sent whole; one of 30001 loses its last unit and gains the note, which stands before
// the closing dashes.
std::string UserMessage(const std::string& reviewText) {
  std::string message = kRiskCheckInstruction;
  if (platform::Utf16Length(reviewText) > kReviewTextLimit) {
    message += platform::CutUtf16(reviewText, kReviewTextLimit);
    message += kRiskCheckTruncationNote;
  } else {
    message += reviewText;
  }
  message += kRiskCheckClosing;
  return message;
}

// The answer out of a well-formed reply, or nothing after logging what was
// missing.
const core::JsonValue* ReplyContent(const core::JsonDocument* reply) {
  // A null document stands for a reply that did not parse. The pointer returned at the end points
  // into this document, so the caller must keep the document alive while using it.
  if (reply == nullptr || !reply->IsObject()) {
    Log("CallChatGPTForRiskCheck: JSON parse failed");
    return nullptr;
  }
  const auto choices = reply->FindMember("choices");
  if (choices == reply->MemberEnd() || !choices->value.IsArray() || choices->value.Empty()) {
    Log("CallChatGPTForRiskCheck: choices empty");
    return nullptr;
  }
  const core::JsonValue& first = choices->value[0];
  if (!first.IsObject()) {
    Log("CallChatGPTForRiskCheck: first choice error");
    return nullptr;
  }
  const core::JsonValue* message = core::GetJsonObject(&first, "message");
  if (message == nullptr) {
    Log("CallChatGPTForRiskCheck: message error");
    return nullptr;
  }
  const auto content = message->FindMember("content");
  if (content == message->MemberEnd()) {
    Log("CallChatGPTForRiskCheck: content empty");
    return nullptr;
  }
  // The type of the value is not checked, so a JSON null or a number also counts as content; the
  // caller turns it into text.
  return &content->value;
}

// Anything that exists and is not a directory counts, and links are followed. A failed status
// query gives false through the error code instead of an exception.
bool IsFile(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// The first read only detects a file that cannot be read, and its bytes are dropped; the text
// itself comes from ReadUtf8File. The exception ends up as the error of RiskCheckFile's envelope.
std::string ReadTextOrThrow(const std::string& path) {
  std::string bytes;
  if (!core::ReadFileBytes(path, bytes)) throw std::runtime_error("Cannot open file \"" + path + "\".");
  return core::ReadUtf8File(path);
}

}  // namespace

namespace {

// The service's own explanation in an error reply ({"error":{"message":…}}),
// or nothing.
std::string ServiceMessage(const std::string& body) {
  const auto reply = core::ParseJson(body);
  if (reply == nullptr || !reply->IsObject()) return {};
  const core::JsonValue* error = core::GetJsonObject(reply.get(), "error");
  return error == nullptr ? std::string() : core::GetJsonStr(error, "message");
}

// The chat request's text and, when it holds no answer, why.
struct RiskCheckReply {
  // Filled on failure too, with the refusal, the raw reply or the error text, because
  // RiskCheckFile writes it to the result file in either case.
  std::string text;
  // Empty exactly when the reply held an answer.
  std::string failure;
};

// Blank input is refused before anything is sent, and a std::exception from the request or the
// later steps becomes a reply, so callers test the failure field.
RiskCheckReply AskForRiskCheck(const core::ChatClientContext& form, const std::string& promptText,
                               const std::string& reviewText) {
  const auto refused = [](std::string text) { return RiskCheckReply{text, text}; };
  // Declared outside the try so the handler can log whatever reply had arrived when a later step
  // threw.
  std::string raw;
  try {
    Log("CallChatGPTForRiskCheck:Start");
    if (IsBlank(promptText)) return refused("プロンプトが空です。");
    if (IsBlank(reviewText)) return refused("チェック対象テキストが空です。");
    const std::string key = form.ApiKey;
    if (IsBlank(key)) return refused("ChatGPT APIキーが設定されていません。");
    const std::string model = IsBlank(form.ChatModel) ? std::string(kDefaultModel) : form.ChatModel;

    core::SetChatHeadersOnce(form, key);
    // The JSON is assembled by hand, so each variable part must pass through QuoteJson; a bare
    // quote or line break in the prompt or the text would break the request.
    const std::string body = R"({"model":)" + core::QuoteJson(model) + R"(,"messages":[{"role":"system","content":)" +
                             core::QuoteJson(promptText) + R"(},{"role":"user","content":)" +
                             core::QuoteJson(UserMessage(reviewText)) + R"(}],"temperature":0.2})";
    Log("CallChatGPTForRiskCheck: request length=" + Utf16LengthText(body));

    const platform::HttpResponse response = form.IdHTTP2.PostOrThrow(core::ChatCompletionsUrl(), body);
    // Read as UTF-8 whatever the reply declares; bytes that are not UTF-8
    // become U+FFFD.
    raw = platform::Utf16ToUtf8(platform::Utf8ToUtf16(response.body));
    Log("CallChatGPTForRiskCheck: response length=" + Utf16LengthText(raw));

    const auto reply = core::ParseJson(raw);
    const core::JsonValue* content = ReplyContent(reply.get());
    // The raw reply becomes the text, so the result file shows what the service sent. The tokens
    // and the chat log are left as they were.
    if (content == nullptr) return {raw, "the chat service's reply holds no answer"};
    std::string answer = core::JsonValueText(*content);
    form.TokenList.SetTokenValue("tok_ChatGPT_Response_content", answer);
    form.TokenList.SetTokenValue("tok_ChatGPT_Response", raw);
    core::SaveChatLog(form.ChatLogDir, "RiskCheck_ChatGPT", raw);
    return {answer, {}};
  } catch (const std::exception& error) {
    core::LogServiceTimeout("CallChatGPTForRiskCheck", error);
    std::string what = error.what();
    if (const auto* status = dynamic_cast<const platform::HttpStatusError*>(&error)) {
      // PostOrThrow threw before raw was assigned, so the body for the log and for the service's
      // message has to come from the exception.
      raw = status->Response().body;
      // The service says what to mend ("Incorrect API key provided").
      if (const std::string message = ServiceMessage(raw); !message.empty()) what += "\r\n" + message;
    }
    Log("CallChatGPTForRiskCheck:Error Res=" + raw);
    Log(std::string("CallChatGPTForRiskCheck:Error ") + what);
    return {std::string("ChatGPT API 処理でエラーが発生しました。\r\n") + what, what};
  }
}

}  // namespace

// Drops the failure reason: an error text comes back in the same form as an answer.
std::string CallChatGPTForRiskCheck(const core::ChatClientContext& form, const std::string& promptText,
                                    const std::string& reviewText) {
  return AskForRiskCheck(form, promptText, reviewText).text;
}

// Turns each CR, LF or CR LF into one CR LF. For example "a\rb\n\r\nc" becomes "a\r\nb\r\n\r\nc",
// with the empty line kept.
std::string MemoText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Skips the LF of a pair, which would otherwise count as a second line end.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string RiskCheckFile(const core::ChatClientContext& form, core::Memo& memo2, const std::string& path1,
                          const std::string& path2, const std::string& promptName) {
  if (path1.empty()) return ErrorEnvelope("empty path1");
  if (path2.empty()) return ErrorEnvelope("empty path2");
  const std::string prompt = promptName.empty() ? std::string(kDefaultPrompt) : promptName;
  if (!IsFile(path1)) return ErrorEnvelope("input file not found", "path1", path1);
  if (!IsFile(prompt)) {
    // A relative name is looked for in the current folder, which a menu
    // launch does not set to the program's: the log names where.
    std::error_code ignored;
    Log("RiskCheckFile: prompt file not found: " + std::filesystem::absolute(prompt, ignored).string());
    return ErrorEnvelope("prompt file not found", "prompt", prompt);
  }
  try {
    const std::string inputText = ReadTextOrThrow(path1);
    const std::string promptText = ReadTextOrThrow(prompt);
    // Stops before path2 is touched. A blank prompt is not caught here: AskForRiskCheck refuses
    // it, and that refusal is written to path2.
    if (IsBlank(inputText)) return ErrorEnvelope("empty input text");
    const RiskCheckReply reply = AskForRiskCheck(form, promptText, inputText);
    // Written before the failure is looked at, so a failed request also replaces path2. The memo
    // is cleared only after this write succeeds.
    if (!core::WriteUtf8File(path2, reply.text)) throw std::runtime_error("Cannot create file \"" + path2 + "\".");
    memo2.Clear();
    for (std::string& line : platform::SplitLines(MemoText(reply.text))) memo2.Add(std::move(line));
    if (!reply.failure.empty()) return ErrorEnvelope(reply.failure, "path2", path2);
    return R"({"ok":true,"path2":)" + core::QuoteJson(path2) + R"(,"message":"risk check completed"})";
  } catch (const std::exception& error) {
    return ErrorEnvelope(error.what());
  }
}

// Only a boolean true in "ok" is success, answered with an empty string; {"ok":1} counts as a
// failure.
std::string RiskCheckFailure(const std::string& envelope) {
  const auto result = core::ParseJson(envelope);
  if (result == nullptr || !result->IsObject()) return "no result from the risk check";
  const auto ok = result->FindMember("ok");
  if (ok != result->MemberEnd() && ok->value.IsBool() && ok->value.GetBool()) return {};
  std::string failure = core::GetJsonStr(result.get(), "error");
  // With the current folder C:\work, a missing prompt1.txt reads "prompt file not found:
  // C:\work\prompt1.txt".
  if (const std::string prompt = core::GetJsonStr(result.get(), "prompt"); !prompt.empty()) {
    std::error_code ignored;
    failure += ": " + std::filesystem::absolute(prompt, ignored).string();
  }
  return failure.empty() ? std::string("the risk check failed") : failure;
}

void BtnRecv1Click(const RiskCheckWindow& window) {
  // The early returns call this by hand, since the closing object does not exist yet; after that
  // point its destructor does.
  auto release = [&window] {
    window.Busy = false;
    window.PostAdvance();
  };
  window.ProgressBar1 = 0;
  window.ProcessMessages();
  // Joined without a separator, so OutputDir must end with one.
  const std::string input = window.OutputDir + "text.txt";
  if (!IsFile(input)) {
    window.ShowMessage(kOpenPageFirstMessage);
    release();
    return;
  }
  if (!window.ConfirmYesNo(kRiskCheckConfirmMessage)) {
    window.ProcessMessages();
    release();
    return;
  }

  // Runs on the normal return and when something below throws, as copy_file and remove can. The
  // two assignments stand outside the try so that they happen even if release throws.
  struct Closing {
    const RiskCheckWindow& window;
    std::function<void()> release;
    ~Closing() {
      try {
        release();
        window.SetHourglass(false);
      } catch (...) {
        // A closing step must not end the program while a failure unwinds.
      }
      window.ProgressBar1 = 0;
      window.BtnRecv1Enabled = true;
    }
  } closing{window, release};

  window.BtnRecv1Enabled = false;
  window.SetHourglass(true);
  window.Memo10.Clear();
  window.ProgressBar1 = 10;
  window.Memo10.Add("ChatGPT準備");
  window.ProcessMessages();

  // The copy preserves the text after the input is removed below. The result name takes its own
  // reading of the clock, so the two stamps can differ.
  const std::string copy = window.OutputDir + "text_" + core::FormatLocalTime(core::Now(), "yyyymmddhhnnsszzz") + ".txt";
  std::filesystem::copy_file(input, copy, std::filesystem::copy_options::overwrite_existing);
  const std::string result =
      window.OutputDir + "result_" + core::FormatLocalTime(core::Now(), "yyyymmddhhnnsszzz") + ".txt";

  window.ProgressBar1 = 30;
  window.Memo10.Add("リスクチェックを実行中");
  window.ProcessMessages();
  const std::string failure = RiskCheckFailure(window.RiskCheckFile(input, result, kDefaultPrompt));

  window.ProgressBar1 = 100;
  window.Memo10.Add(failure.empty() ? std::string(kRiskCheckDoneMessage) : kRiskCheckFailedMessage + (" " + failure));
  window.ProcessMessages();
  // Done whether the check succeeded or failed, so another run needs a new text.txt.
  if (IsFile(input)) std::filesystem::remove(input);
  if (!failure.empty()) Log("BtnRecv1Click: risk check failed - " + failure, core::LogKind::Failure);
  // Shown before the closing object is destroyed, so the button is still disabled and Busy not yet
  // released during this call.
  window.ShowMessage(failure.empty() ? std::string(kRiskCheckDoneMessage)
                                     : kRiskCheckFailedMessage + std::string("\n\n") + failure);
}

}  // namespace pdftext
