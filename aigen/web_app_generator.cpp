// The page generator: a screen image and a prompt to the chat service, the
// reply unpacked into the page, its SQL and the list page's field names.
#include "aigen/web_app_generator.h"

#include <filesystem>
#include <stdexcept>

#include "aigen/report_window.h"
#include "aigen/text_util.h"
#include "core/chat_client.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text_file.h"
#include "platform/base64.h"
#include "platform/https_client.h"
#include "platform/text.h"

namespace aigen {
namespace {

constexpr char kDefaultModel[] = "gpt-4.1-mini";

// A missing template gives empty text, but one that exists and cannot be read throws. Each line,
// the last included, comes out ending in CR LF whatever the file used.
std::string ReadTemplateText(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return {};
  std::string bytes;
  if (!core::ReadFileBytes(path, bytes)) throw std::runtime_error("Cannot open file \"" + path + "\".");
  std::string text;
  for (const std::string& line : platform::SplitLines(platform::DecodeText(bytes))) text += line + "\r\n";
  return text;
}

void WriteUtf8FileOrThrow(const std::string& path, std::string_view text) {
  // GenerateWebAppFromImage passes an empty path when the layout is neither "card" nor "list".
  if (path.empty()) throw std::runtime_error("Cannot create file: the file name is empty.");
  if (!core::WriteUtf8File(path, text)) throw std::runtime_error("Cannot create file \"" + path + "\".");
}

std::string InFolder(std::string folder, const std::string& name) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + name;
}

}  // namespace

std::string MimeTypeFromExtension(std::string_view path) {
  // The folders are cut off first so that a dot in one is not taken for an extension: "/a.b/pic"
  // has none and gets the octet-stream type.
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string_view::npos ? std::string() : platform::AsciiLower(name.substr(dot));
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".webp") return "image/webp";
  if (extension == ".gif") return "image/gif";
  return "application/octet-stream";
}

std::string Base64Encode(std::string_view bytes) {
  return bytes.empty() ? std::string() : platform::EncodeBase64(bytes);
}

std::string JsonStringValue(std::string_view jsonText, std::string_view name) {
  const auto document = core::ParseJson(jsonText);
  if (document == nullptr || !document->IsObject()) return {};
  return core::GetJsonStr(document.get(), name);
}

// Checks each level before stepping into it. An error object without choices thus gives empty
// text, which GenerateWebAppFromImage logs as a failed extraction.
std::string ExtractChatContent(std::string_view reply) {
  const auto document = core::ParseJson(reply);
  if (document == nullptr || !document->IsObject()) return {};
  const auto choices = document->FindMember("choices");
  if (choices == document->MemberEnd() || !choices->value.IsArray() || choices->value.Empty()) return {};
  const core::JsonValue& first = choices->value[0];
  if (!first.IsObject()) return {};
  const core::JsonValue* message = core::GetJsonObject(&first, "message");
  if (message == nullptr) return {};
  return core::GetJsonStr(message, "content");
}

std::string ReportWindowCore::ImageFileToDataUrl(const std::string& path) {
  std::string bytes;
  if (!core::ReadFileBytes(path, bytes)) throw std::runtime_error("Cannot open file \"" + path + "\".");
  const std::string base64 = Base64Encode(bytes);
  // An empty file gives an empty result, which the caller turns into an error text; an unreadable
  // file has already thrown. Otherwise "shot.PNG" yields "data:image/png;base64," and the data.
  if (base64.empty()) return {};
  return "data:" + MimeTypeFromExtension(path) + ";base64," + base64;
}

// Returns the raw reply body, or a text starting with "[ERROR]" or "[Chat Error]".
// GenerateWebAppFromImage recognises failure by these prefixes alone, so both places must change
// together. Exceptions from reading the files pass through to it.
std::string ReportWindowCore::RequestWebAppFromImage(const std::string& imagePath, const std::string& prompt,
                                                     const std::string& templatePath, const std::string& tableName) {
  // Copied before the check, so a call without a key also replaces what ChatApiKey() returns.
  chatApiKey_ = FApiKey;
  if (chatApiKey_.empty()) return "[ERROR] OPENAI_API_KEY 未設定";
  LogStep("画像読込開始");
  const std::string dataUrl = ImageFileToDataUrl(imagePath);
  if (dataUrl.empty()) return "[ERROR] 画像のBase64変換に失敗しました";
  LogStep("画像Base64変換完了");

  platform::HttpsClient client;
  client.SetUserAgent({});
  client.SetContentType("application/json");
  client.SetAccept("application/json");
  client.AddCustomHeader("Authorization: Bearer " + chatApiKey_);
  LogStep("JSON組立開始");

  std::string model(platform::TrimView(FModel));
  if (model.empty()) model = kDefaultModel;
  // Filled only for the layouts "card" and "list". For a table "item" the file name becomes
  // "item.html" or "itemlist.html", matching the page path that GenerateWebAppFromImage builds,
  // and the table name becomes "wdb_item".
  std::string promptText;
  if (FLayout == "card") promptText = ReplaceAll(prompt, "*****FileName*****", tableName + ".html");
  if (FLayout == "list") promptText = ReplaceAll(prompt, "*****FileName*****", tableName + "list.html");
  promptText = ReplaceAll(promptText, "*****TableName*****", "wdb_" + tableName);
  // The template goes in last, so placeholders inside its own text are left as they stand.
  promptText = ReplaceAll(promptText, "*****template*****", ReadTemplateText(templatePath));

  // core::QuoteJson supplies the quotes around each value, which is why the literals here have
  // none at those spots.
  const std::string body =
      "{  \"model\":" + core::QuoteJson(model) +
      ",  \"temperature\":0.2,  \"max_tokens\":4000,  \"messages\":[    {      \"role\":\"user\",      "
      "\"content\":[        {\"type\":\"text\",\"text\":" +
      core::QuoteJson(promptText) + "},        {\"type\":\"image_url\",\"image_url\":{\"url\":" + core::QuoteJson(dataUrl) +
      "}}      ]    }  ]}";

  LogStep("API送信開始");
  const platform::HttpResponse response = client.Post(core::ChatCompletionsUrl(), body);
  if (response.status == 200) {
    LogStep("API応答受信完了");
    return response.body;
  }
  LogStep("APIエラー発生");
  return "[Chat Error] HTTP=" + std::to_string(response.status) + " " + response.reason + "\n" + response.body;
}

// Any failure, exceptions included, ends in false. The SQL and field members change only once the
// answer holds both html and sql; if writing the page then throws, they already have their new
// values.
bool ReportWindowCore::GenerateWebAppFromImage(const std::string& imagePath, const std::string& prompt,
                                               const std::string& templatePath, const std::string& tableName) {
  try {
    LogStep("開始");
    if (platform::TrimView(imagePath).empty()) {
      LogStep("画像パスが空です");
      return false;
    }
    std::error_code error;
    // The error_code form reports a bad path as false instead of throwing; a folder counts as
    // missing too.
    if (!std::filesystem::is_regular_file(imagePath, error)) {
      LogStep("画像ファイルが存在しません: " + imagePath);
      return false;
    }
    LogStep("画像: " + imagePath);
    LogStep("プロンプト作成完了");
    const std::string reply = RequestWebAppFromImage(imagePath, prompt, templatePath, tableName);
    if (StartsWith(reply, "[ERROR]") || StartsWith(reply, "[Chat Error]")) return false;

    LogStep("応答解析開始");
    const std::string content = ExtractChatContent(reply);
    if (content.empty()) {
      LogStep("本文抽出失敗");
      return false;
    }
    LogStep("本文抽出完了");
    SetMemoLogText(content);

    // The folder must exist before the two files below are written; an existing one is no error.
    std::filesystem::create_directories(OutputDir());
    // One stamp serves both names, so a reply and the text taken from it can be paired.
    const std::string stamp = core::FormatLocalTime(core::Now(), "yyyymmdd_hhnnss_zzz");
    const std::string replyPath = OutputDir() + "webapp_from_image_" + stamp + "_response.json";
    const std::string contentPath = OutputDir() + "webapp_from_image_" + stamp + "_result.txt";
    // Both files are written before the answer is examined, so one without html or sql can still
    // be looked at afterwards.
    WriteUtf8FileOrThrow(replyPath, reply);
    WriteUtf8FileOrThrow(contentPath, content);

    // The content is itself expected to be a JSON object in text form, so it is parsed separately
    // from the reply around it. Malformed text and a missing member both come back empty.
    const std::string html = JsonStringValue(content, "html");
    const std::string sql = JsonStringValue(content, "sql");
    if (platform::TrimView(html).empty() || platform::TrimView(sql).empty()) {
      // A page without its table, or a table without its page, is no app.
      LogStep("応答に html と sql がありません");
      return false;
    }
    FField1Caption = JsonStringValue(content, "field1_caption");
    FField1Name = JsonStringValue(content, "field1_name");
    FField2Caption = JsonStringValue(content, "field2_caption");
    FField2Name = JsonStringValue(content, "field2_name");
    FSql = sql;

    std::string pagePath;
    if (FLayout == "card") pagePath = InFolder(FHtmlFolder, tableName + ".html");
    if (FLayout == "list") pagePath = InFolder(FHtmlFolder, tableName + "list.html");
    WriteUtf8FileOrThrow(pagePath, html);

    LogStep("HTML: " + pagePath);
    LogStep("保存完了");
    LogStep("JSON: " + replyPath);
    LogStep("TEXT: " + contentPath);
    LogStep("完了");
    return true;
  } catch (const std::exception& e) {
    core::LogServiceTimeout("GenerateWebAppFromImage", e);
    LogStep(std::string("例外: ") + e.what());
    return false;
  }
}

// Passes the request's settings on through the F members, which the calls below read, and they
// stay set afterwards. The result is likewise collected from members, and only after success,
// because after a failure they may still hold an earlier page's values.
std::optional<WebAppResult> ReportWindowCore::GenerateWebApp(const WebAppRequest& request) {
  FApiKey = request.ApiKey;
  FModel = request.Model;
  FHtmlFolder = request.HtmlFolder;
  FLayout = request.Layout;
  if (!GenerateWebAppFromImage(request.ImagePath, request.Prompt, request.TemplatePath, request.TableName)) {
    return std::nullopt;
  }
  return WebAppResult{FSql, FField1Caption, FField1Name, FField2Caption, FField2Name};
}

}  // namespace aigen
