// The last bytes a program we started wrote to a stream: a pipe whose write
// end the program gets, read by a thread of its own for as long as anyone
// holds that end, so the program never blocks on a full pipe. Only the tail
// is kept, bounded in bytes. Libc only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/unique_fd.h"

namespace platform {

class OutputTail {
 public:
  // The most bytes kept.
  static constexpr std::size_t kTailBytes = 4096;

  // Opens the pipe and starts reading; WriteEnd() is -1 when that failed,
  // and the tail then stays empty.
  OutputTail();
  ~OutputTail();  // stops reading, whoever still writes
  OutputTail(const OutputTail&) = delete;
  OutputTail& operator=(const OutputTail&) = delete;

  // For StartRequest::standardError; close it (CloseWriteEnd) once the
  // program is started, so the pipe ends when the program's writers do.
  int WriteEnd() const { return writeEnd_ ? writeEnd_->Get() : -1; }
  void CloseWriteEnd();

  // What was read so far: the last kTailBytes at most, after waiting up to
  // `settle` for the pipe to be read empty or every writer to be gone (a
  // program that ended has written all it will; its helpers may still hold
  // the pipe).
  std::string Text(std::chrono::milliseconds settle);

 private:
  void Read(int readEnd, int stopEnd);

  std::unique_ptr<UniqueFd> writeEnd_;
  std::unique_ptr<UniqueFd> stopWrite_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::string tail_;
  int readEnd_ = -1;      // the reader's; asked only how much it holds
  bool reading_ = false;  // bytes taken from the pipe and not yet in tail_
  bool done_ = false;
  std::thread reader_;
};

// The last whole lines of `tail` that fit `maxBytes`, joined by " | ", with
// invalid UTF-8 and control bytes replaced: fit for one line of a message.
// A tail with no line end in its last `maxBytes` gives its valid end.
std::string LastLines(std::string_view tail, std::size_t maxBytes);

}  // namespace platform
