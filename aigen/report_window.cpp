#include "aigen/report_window.h"

#include <cstdlib>

#include "aigen/pump.h"
#include "aigen/text_util.h"
#include "app/clock.h"
#include "app/log.h"
#include "app/memo.h"
#include "platform/text.h"

namespace aigen {
namespace {

std::string BaseUrlFromEnvironment(const char* variable) {
  const char* override = std::getenv(variable);
  std::string base = override != nullptr && *override != '\0' ? override : "https://api.edinet-fsa.go.jp";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::string DisclosureApiBaseUrl() { return BaseUrlFromEnvironment("QUORVANE_DISCLOSURE_API_URL"); }
std::string DisclosureDocBaseUrl() { return BaseUrlFromEnvironment("QUORVANE_DISCLOSURE_DOC_URL"); }

ReportWindowCore::ReportWindowCore() : exeDir_(ExecutableFolder()) {}

ReportWindowCore::~ReportWindowCore() = default;

void ReportWindowCore::SetExeDir(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  exeDir_ = std::move(folder);
}

void ReportWindowCore::SetMemoLogText(const std::string& text) { memoLogLines_ = platform::SplitLines(text); }

void ReportWindowCore::LogStep(const std::string& message) {
  ProcessMessages();
  if (FLogMemo != nullptr) FLogMemo->Add(app::FormatLocalTime(app::Now(), "hh:nn:ss") + "  " + message);
  SetStatusText(message);
}

void ReportWindowCore::WriteChatLog(const std::string& message) {
  ProcessMessages();
  AddMemoLogLine(message);
  SetStatusText(message);
  if (ReportLogStream != nullptr) {
    const std::string line = app::FormatLogLine(app::Now(), message);
    ReportLogStream->seekp(0, std::ios::end);
    ReportLogStream->write(line.data(), static_cast<std::streamsize>(line.size()));
    ReportLogStream->flush();
  }
}

}  // namespace aigen
