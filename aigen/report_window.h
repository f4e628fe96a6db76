// The AI report window's logic without its widgets: the page generator's
// settings and the report run. The window (app/chatgpt_window.h) derives from
// this and shows the memo and status texts; tests use it as it is.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "aigen/disclosure.h"
#include "aigen/web_app_generator.h"

namespace core {
class Memo;
}

namespace aigen {

// What the report run takes from the configuration: the disclosure service's
// key and the first message of the report's chat request.
struct ReportSettings {
  std::string SubscriptionKey;
  std::string ReportPrompt;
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
  void SetReportSettings(ReportSettings settings) { reportSettings_ = std::move(settings); }
  // The key of the last page-generation request, which the report run sends
  // before its own; empty before the first one.
  const std::string& ChatApiKey() const { return chatApiKey_; }
  // When set (not owned), WriteChatLog appends its time-stamped lines there.
  void SetReportLog(std::ostream* log) { reportLog_ = log; }
  // The query date of the report run's last search.
  const std::string& ReportDate() const { return reportDate_; }

 private:
  std::string exeDir_;
  std::string statusText_;
  std::vector<std::string> memoLogLines_;
  std::string edit1Text_;
  std::string mainApiKey_;
  ReportSettings reportSettings_;
  std::string chatApiKey_;
  std::ostream* reportLog_ = nullptr;
  std::string reportDate_;
};

}  // namespace aigen
