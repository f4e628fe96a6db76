// The report run: a filer's latest document from the disclosure service,
// summarised by the chat service and kept under output/.
#include <filesystem>
#include <stdexcept>

#include "aigen/report_window.h"
#include "aigen/text_util.h"
#include "core/chat_client.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text_file.h"
#include "platform/https_client.h"
#include "platform/text.h"

namespace aigen {
namespace {

// The whole file as UTF-8, a leading byte-order mark skipped.
std::string ReadMergedText(const std::string& path) {
  std::string bytes;
  // DownloadAndMergeDocument signals failure by an empty path, which becomes an exception here, so
  // that btnRunClick handles it like an unreadable file.
  if (path.empty() || !core::ReadFileBytes(path, bytes)) throw std::runtime_error("Cannot open file \"" + path + "\".");
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return bytes;
}

std::string ReportChatBody(const std::string& prompt, const std::string& documentText) {
  // The prompt and the document go as two separate user messages. QuoteJson supplies the
  // surrounding quotation marks as well as the escapes, so the literal has none around the
  // contents.
  return "{  \"model\":\"gpt-4o-mini\",  \"temperature\":0.2,  \"max_tokens\": 2000,  \"messages\":[    "
         "{\"role\":\"user\",\"content\":" +
         core::QuoteJson(prompt) + "},    {\"role\":\"user\",\"content\":" + core::QuoteJson(documentText) + "}  ]}";
}

void WriteOrThrow(const std::string& path, std::string_view text) {
  if (!core::WriteUtf8File(path, text)) throw std::runtime_error("Cannot create file \"" + path + "\".");
}

}  // namespace

// Each step that fails writes its reason to the log and returns, so later steps can rely on a
// document id, a text and a summary that aren't empty.
void ReportWindowCore::btnRunClick() {
  try {
    WriteChatLog("実行：フォームモード");
    SetMemoLogText({});
    WriteChatLog("処理開始...");
    const std::string searchText(platform::TrimView(Edit1Text()));
    if (searchText.empty()) {
      WriteChatLog("未入力");
      return;
    }
    // Kept in step with the date being queried, because it later names the result files.
    reportDate_ = FormatQueryDate(0);
    std::string docId = FindDisclosure(searchText, reportDate_);
    static constexpr const char* kRetries[] = {"当日ヒットなし → 前日検索", "前日ヒットなし → 前々日検索",
                                               "前々日ヒットなし → ３日前検索"};
    // Asks for up to three earlier days and stops at the first hit. If the filer last appeared two
    // days ago, the body runs for 1 and 2, and reportDate_ stays at that day.
    for (int daysBack = 1; daysBack <= 3 && docId.empty(); ++daysBack) {
      WriteChatLog(kRetries[daysBack - 1]);
      reportDate_ = FormatQueryDate(daysBack);
      docId = FindDisclosure(searchText, reportDate_);
    }
    if (docId.empty()) {
      WriteChatLog("該当開示が見つかりませんでした");
      return;
    }
    WriteChatLog("docID=" + docId);
    const std::string mergedPath = DownloadAndMergeDocument(docId);
    if (!mergedPath.empty()) WriteChatLog("ZIP保存: " + mergedPath);
    WriteChatLog("ChatGPT_Prompt");

    std::string text;
    try {
      text = ReadMergedText(mergedPath);
    } catch (const std::exception& e) {
      WriteChatLog(std::string("[ERROR] テキスト読込失敗: ") + e.what());
      return;
    }
    if (text.empty()) {
      WriteChatLog("[ERROR] テキストが空です");
      return;
    }

    platform::HttpsClient client;
    client.SetContentType("application/json");
    client.SetAccept("application/json");
    // The first key that isn't empty is used: chatApiKey_, then FApiKey, then MainApiKey().
    std::string key = chatApiKey_.empty() ? FApiKey : chatApiKey_;
    if (key.empty()) key = MainApiKey();
    client.AddCustomHeader("Authorization: Bearer " + key);
    const platform::HttpResponse response =
        client.Post(core::ChatCompletionsUrl(), ReportChatBody(reportSettings_.ReportPrompt, text));
    const std::string reply = response.body;
    if (response.status != 200) {
      WriteChatLog("[Chat Error] HTTP=" + std::to_string(response.status) + " " + response.reason);
      // An error reply usually explains itself in its body, so the body is logged along with the
      // status.
      WriteChatLog(reply);
      return;
    }
    const std::string summary = ExtractChatContent(reply);
    if (summary.empty()) {
      WriteChatLog("[ERROR] 出力抽出に失敗しました");
      return;
    }
    WriteChatLog("実行完了");
    WriteChatLog("実行完了");
    std::filesystem::create_directories(OutputDir());
    // Both files share one base name, so a summary can be matched to its reply. The reply is
    // written first and remains if writing the summary fails.
    const std::string base = OutputDir() + "res_" + reportDate_ + "_" + core::FormatLocalTime(core::Now(), "hhnnss_zzz");
    WriteOrThrow(base + "_response.json", reply);
    WriteOrThrow(base + "_summary.txt", summary);
    WriteChatLog("保存しました:\n" + base + "_summary.txt");
  } catch (const std::exception& e) {
    core::LogServiceTimeout("ReportRun", e);
    WriteChatLog(std::string("Error:") + e.what());
  }
}

}  // namespace aigen
