// The AI report window's logic without its widgets: the page generator's
// settings and results, its chat request and result handling, the disclosure
// client and the report run. The window (app/chatgpt_window.h) derives from
// this and shows the memo and status texts; tests use it as it is.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace core {
class Memo;
}

namespace aigen {

// Module-level values of the window's unit. ChatApiKey: the key of the last
// page-generation request. SubscriptionKey: the disclosure service's key.
// ReportLogStream: when set (not owned), WriteChatLog appends its time-stamped
// lines there. ReportDate: query date of the report run's last search.
// ReportPrompt: the first message of the report's chat request.
inline std::string ChatApiKey;
inline std::string SubscriptionKey;
inline std::ostream* ReportLogStream = nullptr;
inline std::string ReportDate;
inline std::string ReportPrompt;

// The disclosure service's hosts: "https://api.edinet-fsa.go.jp" unless
// QUORVANE_DISCLOSURE_API_URL / QUORVANE_DISCLOSURE_DOC_URL name another base.
std::string DisclosureApiBaseUrl();
std::string DisclosureDocBaseUrl();

// By the extension after the last "." of the file name, ASCII case ignored.
std::string MimeTypeFromExtension(std::string_view path);
// One line, padded; empty for no bytes.
std::string Base64Encode(std::string_view bytes);
// A member's text: a string's characters, a number as written, "true",
// "false", "null"; empty for an object, an array, a missing member, or text
// that is not exactly one JSON object.
std::string JsonStringValue(std::string_view jsonText, std::string_view name);
// choices[0].message.content of a chat reply as text; empty when any step
// is missing.
std::string ExtractChatContent(std::string_view reply);

// "yyyy-mm-dd" of today minus `daysBack` days, local time.
std::string FormatQueryDate(int daysBack);
// \ / : * ? " < > | and blanks become "_".
std::string SanitizeFileName(std::string_view text);

// Bytes with a UTF-8 or UTF-16 byte-order mark decoded by it, others as
// UTF-8; malformed sequences become U+FFFD. Returns UTF-8.
std::string DecodeBytesByBom(std::string_view bytes);
// Scripts, styles and tags removed, block ends as line feeds, six entities
// decoded, runs of blanks and of blank lines collapsed, ends trimmed.
std::string HtmlToPlainText(std::string_view html);
// Creates the folder the file would lie in, with its parents.
void EnsureParentFolder(const std::string& path);
// One HTML file to roots.text + its path relative to roots.work + ".txt".
// Throws on failure.
void ConvertHtmlFileToText(const std::string& workRoot, const std::string& textRoot, const std::string& htmlPath);
// Unpacks the archive into the "work" folder of `folder` (default: the
// archive's folder) and converts every .htm, then every .html file there
// into its "text" folder, which it returns (no trailing "/"). Entries whose
// path would leave the work folder are skipped. Throws on failure.
std::string ExtractZipToText(const std::string& archivePath, const std::string& folder = {});

// What the page generator needs for one page: the chat key and model, the
// folder the page is written to, the layout ("card" or "list") and the
// request's image, prompt, template and table name.
struct WebAppRequest {
  std::string ApiKey;
  std::string Model;
  std::string HtmlFolder;
  std::string Layout;
  std::string ImagePath;
  std::string Prompt;
  std::string TemplatePath;
  std::string TableName;
};

// What a generated page gives back beside the page file: its table's SQL and
// the captions and names of the list page's two fields.
struct WebAppResult {
  std::string Sql;
  std::string Field1Caption;
  std::string Field1Name;
  std::string Field2Caption;
  std::string Field2Name;
};

class ReportWindowCore {
 public:
  ReportWindowCore();
  virtual ~ReportWindowCore();
  ReportWindowCore(const ReportWindowCore&) = delete;
  ReportWindowCore& operator=(const ReportWindowCore&) = delete;

  void SetLogMemo(core::Memo* memo) { FLogMemo = memo; }
  // The folder beside which output/ lies; ends in "/". Defaults to the
  // running executable's folder.
  void SetExeDir(std::string folder);
  const std::string& ExeDir() const { return exeDir_; }
  std::string OutputDir() const { return exeDir_ + "output/"; }

  // Page generator.
  void LogStep(const std::string& message);
  std::string ImageFileToDataUrl(const std::string& path);
  std::string RequestWebAppFromImage(const std::string& imagePath, const std::string& prompt,
                                     const std::string& templatePath, const std::string& tableName);
  bool GenerateWebAppFromImage(const std::string& imagePath, const std::string& prompt, const std::string& templatePath,
                               const std::string& tableName);
  // Generates one page as `request` says; nothing when it fails (the log
  // memo says why).
  std::optional<WebAppResult> GenerateWebApp(const WebAppRequest& request);

  // Disclosure client and report run.
  void WriteChatLog(const std::string& message);
  std::string FindDisclosure(const std::string& searchText, const std::string& queryDate);
  void SaveDocumentListJson(const std::string& reply, const std::string& queryDate, const std::string& searchText);
  std::string DownloadAndMergeDocument(const std::string& docId);
  void btnRunClick();

  core::Memo* FLogMemo = nullptr;  // not owned
  std::string FApiKey;
  std::string FHtmlFolder;
  std::string FModel;
  std::string FSql;
  std::string FLayout;
  std::string FField1Caption;
  std::string FField1Name;
  std::string FField2Caption;
  std::string FField2Name;

 protected:
  // The window's controls; the defaults keep plain texts.
  virtual void SetStatusText(const std::string& text) { statusText_ = text; }
  virtual void SetMemoLogText(const std::string& text);
  virtual void AddMemoLogLine(const std::string& line) { memoLogLines_.push_back(line); }
  virtual std::string Edit1Text() const { return edit1Text_; }
  // The main window's chat key, for a report run before any page generation.
  virtual std::string MainApiKey() const { return mainApiKey_; }

 public:
  // The plain texts behind the default controls.
  const std::string& StatusText() const { return statusText_; }
  const std::vector<std::string>& MemoLogLines() const { return memoLogLines_; }
  void SetEdit1Text(std::string text) { edit1Text_ = std::move(text); }
  void SetMainApiKey(std::string key) { mainApiKey_ = std::move(key); }

 private:
  std::string exeDir_;
  std::string statusText_;
  std::vector<std::string> memoLogLines_;
  std::string edit1Text_;
  std::string mainApiKey_;
};

}  // namespace aigen
