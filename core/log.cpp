#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "platform/text.h"
#include "platform/ui_loop.h"

namespace core {
namespace {

struct LogState {
  std::mutex mutex;  // one line at a time, in the order of the calls
  int fd = -1;
  int save_log = 0;
  std::function<void(const std::string&)> status;
};

LogState& State() {
  static LogState state;
  return state;
}

void ShowStatus(const std::string& message) {
  std::function<void(const std::string&)> status;
  {
    std::lock_guard lock(State().mutex);
    status = State().status;
  }
  if (!status) return;
  platform::UiLoop* loop = platform::UiLoop::Current();
  if (loop == nullptr || loop->IsUiThread()) {
    status(message);
  } else {
    // Never wait for the UI thread: it may be waiting for this one.
    loop->Invoke([status, message] { status(message); });
  }
}

}  // namespace

void Log(std::string message) {
  try {
    if (message.size() > kMaxLogMessageBytes) message = platform::HeadWithSize(message, kMaxLogMessageBytes);
    ShowStatus(message);
    LogState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.save_log == 0 || state.fd < 0) return;
    const std::string line = FormatLogLine(Now(), message);
    // A failed write loses this line only.
    [[maybe_unused]] const ssize_t written = ::write(state.fd, line.data(), line.size());
  } catch (...) {
  }
}

void SetLogStatusSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(State().mutex);
  State().status = std::move(sink);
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::lock_guard lock(State().mutex);
  if (State().fd >= 0) ::close(State().fd);
  State().fd = fd;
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
