#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/private_files.h"
#include "platform/text.h"
#include "platform/ui_loop.h"

namespace core {
namespace {

struct LogState {
  std::mutex mutex;  // one line at a time, in the order of the calls
  int fd = -1;
  std::string path;
  bool writeFailureSaid = false;  // once for each file opened
  std::size_t fileBytes = 0;  // what the file holds; kept below kMaxLogFileBytes
  bool full = false;
  int save_log = 0;
  std::function<void(const std::string&, LogKind)> status;
};

// Kept free at the end of the file for the line that says it is full.
constexpr std::size_t kFullLineRoom = 256;
// A line of the longest message: the time stamp, a blank, the message, CR LF.
constexpr std::size_t kLongestLineBytes = 23 + 1 + kMaxLogMessageBytes + 64 + 2;

LogState& State() {
  static LogState state;
  return state;
}

void ShowStatus(const std::string& message, LogKind kind) {
  std::function<void(const std::string&, LogKind)> status;
  {
    std::lock_guard lock(State().mutex);
    status = State().status;
  }
  if (!status) return;
  platform::UiLoop* loop = platform::UiLoop::Current();
  if (loop == nullptr || loop->IsUiThread()) {
    status(message, kind);
  } else {
    // Never wait for the UI thread: it may be waiting for this one.
    loop->Invoke([status, message, kind] { status(message, kind); });
  }
}

// Appends the line; the text that says the file cannot take it, the first
// time a write fails in this run, else empty.
std::string AppendLine(LogState& state, const std::string& message) {
  if (state.save_log == 0 || state.fd < 0 || state.full) return {};
  std::string line = FormatLogLine(Now(), message);
  if (state.fileBytes + line.size() + kFullLineRoom > kMaxLogFileBytes) {
    line = FormatLogLine(Now(), kLogFullMessage);
    state.full = true;
  }
  // A failed write loses this line only.
  const ssize_t written = ::write(state.fd, line.data(), line.size());
  if (written > 0) state.fileBytes += static_cast<std::size_t>(written);
  if (written == static_cast<ssize_t>(line.size()) || state.writeFailureSaid) return {};
  state.writeFailureSaid = true;
  return LogWriteFailureText(state.path, written < 0 ? std::strerror(errno) : "the line was cut short");
}

}  // namespace

bool ForTheStatusBar(LogKind kind) { return kind != LogKind::Detail; }

std::string LogWriteFailureText(const std::string& path, const std::string& reason) {
  return "ログファイル " + path + " に書き込めません（" + reason +
         "）。以後のメッセージはログに残らないことがあります。ディスクの空き容量と書き込み権限を確認してください。";
}

void Log(std::string message, LogKind kind) {
  try {
    if (message.size() > kMaxLogMessageBytes) message = platform::HeadWithSize(message, kMaxLogMessageBytes);
    ShowStatus(message, kind);
    std::string failure;
    {
      std::lock_guard lock(State().mutex);
      failure = AppendLine(State(), message);
    }
    if (failure.empty()) return;
    std::fprintf(stderr, "Quorvane: %s\n", failure.c_str());
    ShowStatus(failure, LogKind::Failure);
  } catch (...) {
  }
}

void SetLogKindSink(std::function<void(const std::string&, LogKind)> sink) {
  std::lock_guard lock(State().mutex);
  State().status = std::move(sink);
}

void SetLogStatusSink(std::function<void(const std::string&)> sink) {
  if (!sink) {
    SetLogKindSink({});
    return;
  }
  SetLogKindSink([sink = std::move(sink)](const std::string& message, LogKind) { sink(message); });
}

void SetSaveLog(int value) {
  std::lock_guard lock(State().mutex);
  State().save_log = value;
}

int SaveLog() {
  std::lock_guard lock(State().mutex);
  return State().save_log;
}

bool OpenLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat info{};
  const bool known = fd >= 0 && ::fstat(fd, &info) == 0;
  const std::size_t size = known ? static_cast<std::size_t>(info.st_size) : 0;
  // An earlier version made it readable by everyone.
  platform::CloseToOthers(fd);
  std::lock_guard lock(State().mutex);
  if (State().fd >= 0) ::close(State().fd);
  State().fd = fd;
  State().path = path;
  State().writeFailureSaid = false;
  State().fileBytes = size;
  // A run that filled the file stopped with less room left than its
  // longest line, and said so: a later run adds nothing.
  State().full = size + kLongestLineBytes + kFullLineRoom > kMaxLogFileBytes;
  return fd >= 0;
}

void CloseLogFile() {
  std::lock_guard lock(State().mutex);
  if (State().fd >= 0) ::close(State().fd);
  State().fd = -1;
}

std::string LogFileName(TimePoint when) { return FormatLocalTime(when, "yyyymmdd") + ".txt"; }

std::string FormatLogLine(TimePoint when, const std::string& message) {
  return FormatLocalTime(when, "yyyy/mm/dd hh:nn:ss:zzz") + " " + message + "\r\n";
}

}  // namespace core
