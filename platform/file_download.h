// Downloading a URL into a file on a thread of its own, so the caller's loop
// goes on meanwhile. The target appears whole or not at all: the body goes
// into a temporary file beside it, which is synced and renamed into place
// once every byte is written. An existing device or pipe is written in place.
// A new file is made with the process's umask; a replaced one keeps its mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

struct DownloadRequest {
  std::string url;
  std::string target;
  std::string userAgent;
  long connectTimeoutMs = 60000;
  // A transfer slower than this many bytes a second for this many seconds
  // has stalled and fails. A slow but living link stays well above it.
  long stallBytesPerSecond = 1024;
  long stallSeconds = 30;
};

enum class DownloadEnd {
  Whole,        // the whole body is in the target
  NoAnswer,     // no HTTP answer came (refused, no such host, a scheme not served); no file made
  HttpError,    // the server answered a status of 400 or more; the target is as it was
  ReadFailed,   // the answer broke off or stalled; the target is as it was
  WriteFailed,  // the file could not be made, written, synced, closed or renamed
  Cancelled,    // Cancel ended it; the target is as it was
};

struct DownloadOutcome {
  DownloadEnd end = DownloadEnd::Cancelled;
  long status = 0;          // the final HTTP status, 0 without an answer
  std::uint64_t bytes = 0;  // body bytes received
  std::string reason;       // why it failed, for a person; empty when whole
};

class FileDownload {
 public:
  // Starts at once. `finished` runs on the download's own thread once the
  // outcome is ready (to wake the caller's loop, say).
  explicit FileDownload(DownloadRequest request, std::function<void()> finished = {});
  // Cancels a transfer still running and waits for its thread.
  ~FileDownload();
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;

  bool Finished() const;
  // From any thread: the transfer ends within moments, its file removed.
  void Cancel();
  // Waits at most `limit` for the end; true once finished.
  bool WaitFor(std::chrono::milliseconds limit) const;
  // Valid once Finished().
  const DownloadOutcome& Outcome() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform
