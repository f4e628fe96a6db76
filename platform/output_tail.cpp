/*
 * Keeps the last bytes that arrive on a pipe, and turns such a tail into one printable line. The
 * constructor makes a data pipe and a stop pipe and hands both read ends to a reader thread, which
 * appends to a bounded string under the mutex until the data ends, a read fails or the stop pipe
 * closes. Text waits for the reader to catch up and then copies the string; LastLines works on
 * whatever text it is given and shares no state with the reader.
 */
#include "platform/output_tail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/text.h"

namespace platform {

OutputTail::OutputTail() {
  int data[2];
  int stop[2];
  if (::pipe2(data, O_CLOEXEC) != 0) return;
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(data[0]);
    ::close(data[1]);
    return;
  }
  writeEnd_ = std::make_unique<UniqueFd>(data[1]);
  // Set before the thread starts, so this write needs no lock.
  readEnd_ = data[0];
  stopWrite_ = std::make_unique<UniqueFd>(stop[1]);
  reader_ = std::thread([this, readEnd = data[0], stopEnd = stop[0]] { Read(readEnd, stopEnd); });
}

OutputTail::~OutputTail() {
  // Must come before the join: the reader polls without a timeout and would sleep on while another
  // process holds the data pipe's write end.
  stopWrite_.reset();  // the reader sees its stop pipe end
  if (reader_.joinable()) reader_.join();
}

void OutputTail::CloseWriteEnd() { writeEnd_.reset(); }

void OutputTail::Read(int readEnd, int stopEnd) {
  const UniqueFd data(readEnd);
  const UniqueFd stop(stopEnd);
  std::vector<char> buffer(kTailBytes);
  pollfd watched[2] = {{readEnd, POLLIN, 0}, {stopEnd, POLLIN, 0}};
  while (true) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the data, so a program that keeps writing cannot delay the destructor.
    if (watched[1].revents != 0) break;
    if (watched[0].revents == 0) continue;
    {
      const std::lock_guard lock(mutex_);
      // Set before the read: between the read and the append the pipe already looks empty, and
      // Text would otherwise return without those bytes.
      reading_ = true;
    }
    const ssize_t got = ::read(readEnd, buffer.data(), buffer.size());
    const bool interrupted = got < 0 && errno == EINTR;
    const std::lock_guard lock(mutex_);
    reading_ = false;
    if (got > 0) {
      tail_.append(buffer.data(), static_cast<std::size_t>(got));
      // With 4000 bytes kept and 200 more read, the oldest 104 go.
      if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
    }
    ended_.notify_all();
    if (got == 0 || (got < 0 && !interrupted)) break;
  }
  const std::lock_guard lock(mutex_);
  done_ = true;
  // Cleared under the lock while the descriptor is still open, so Text never queries a number that
  // was closed or reused.
  readEnd_ = -1;
  ended_.notify_all();
}

std::string OutputTail::Text(std::chrono::milliseconds settle) {
  std::unique_lock lock(mutex_);
  const auto drained = [this] {
    int queued = 0;
    return done_ || (!reading_ && ::ioctl(readEnd_, FIONREAD, &queued) == 0 && queued == 0);
  };
  // Without a reader, as when a pipe could not be made, nothing would ever set done_ and the wait
  // would last the whole of `settle`.
  if (reader_.joinable()) ended_.wait_for(lock, settle, drained);
  return tail_;
}

namespace {

// Invalid UTF-8 becomes U+FFFD, control bytes a blank.
std::string Printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t valid = ValidUtf8Prefix(text);
    for (const char c : text.substr(0, valid)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    if (valid == text.size()) break;
    out += "\xEF\xBF\xBD";
    text.remove_prefix(valid + 1);
  }
  return out;
}

}  // namespace

std::string LastLines(std::string_view tail, std::size_t maxBytes) {
  std::vector<std::string> lines;
  std::size_t used = 0;
  while (!tail.empty()) {
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
    if (tail.empty()) break;
    const std::size_t lastEnd = tail.find_last_of('\n');
    const std::size_t start = lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
    std::string line = Printable(tail.substr(start));
    // The 3 is the " | " between lines: "abc" and "defg" need 4 + 3 + 3 = 10 bytes.
    const std::size_t cost = line.size() + (lines.empty() ? 0 : 3);
    if (used + cost > maxBytes) {
      if (lines.empty()) {
        // One line longer than the room: its end, from a character's start.
        std::size_t cut = line.size() - maxBytes;
        while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
        lines.push_back(line.substr(cut));
      }
      break;
    }
    used += cost;
    lines.push_back(std::move(line));
    tail = tail.substr(0, start);
  }
  std::string joined;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!joined.empty()) joined += " | ";
    joined += *line;
  }
  return joined;
}

}  // namespace platform
