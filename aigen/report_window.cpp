/*
 * Sets up the folder that output/ hangs from and carries the two progress writers. Both pump
 * pending messages before showing a text, and both set the status text; LogStep adds a clock time
 * for a memo that may be absent, while WriteChatLog also feeds an optional report stream.
 */
#include "aigen/report_window.h"

#include "aigen/pump.h"
#include "aigen/text_util.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/memo.h"
#include "platform/https_client.h"
#include "platform/text.h"

namespace aigen {

ReportWindowCore::ReportWindowCore() : exeDir_(ExecutableFolder()) {}

ReportWindowCore::~ReportWindowCore() = default;

void ReportWindowCore::SetExeDir(std::string folder) {
  // An empty folder stays empty, which makes OutputDir() the relative "output/".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  exeDir_ = std::move(folder);
}

void ReportWindowCore::SetMemoLogText(const std::string& text) { memoLogLines_ = platform::SplitLines(text); }

void ReportWindowCore::LogStep(const std::string& message) {
  ProcessMessages();
  if (FLogMemo != nullptr) FLogMemo->Add(core::FormatLocalTime(core::Now(), "hh:nn:ss") + "  " + message);
  SetStatusText(message);
}

void ReportWindowCore::WriteChatLog(const std::string& message) {
  ProcessMessages();
  AddMemoLogLine(message);
  SetStatusText(message);
  if (reportLog_ != nullptr) {
    const std::string line = core::FormatLogLine(core::Now(), message);
    reportLog_->seekp(0, std::ios::end);
    reportLog_->write(line.data(), static_cast<std::streamsize>(line.size()));
    reportLog_->flush();
  }
}

}  // namespace aigen
