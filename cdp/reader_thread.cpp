#include "cdp/reader_thread.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/json.h"
#include "core/log.h"
#include "platform/messages.h"
#include "platform/text.h"

namespace cdp {
namespace {

constexpr std::size_t kMaxNameBytes = 16;
constexpr std::size_t kMaxMethodBytes = 128;

}  // namespace

bool EventSizeGuard::Keep(std::string_view head) {
  shape_ = {};
  Scan(head);
  if (!shape_.sawId) return false;
  shape_ = {};
  return true;
}

void EventSizeGuard::Skipped(std::string_view piece) { Scan(piece); }

std::string EventSizeGuard::Dropped() {
  const std::string bytes = std::to_string(shape_.bytes);
  const long long id = shape_.sawId ? core::ParseDecimalInt(shape_.id) : 0;
  std::string reply;
  if (id > 0) {
    const std::string why = "reply of " + bytes + " bytes dropped: its id came after its first " +
                            std::to_string(kMaxEventBytes) + " bytes";
    core::Log("TCDPReaderThread: " + why + " (id=" + std::to_string(id) + ")");
    reply = "{\"id\":" + std::to_string(id) + ",\"error\":{\"code\":-32000,\"message\":\"" + why + "\"}}";
  } else {
    core::Log("TCDPReaderThread: event of " + bytes + " bytes dropped unread, more than " +
              std::to_string(kMaxEventBytes) + " (method=" + shape_.method + ")");
  }
  shape_ = {};
  return reply;
}

void EventSizeGuard::Collect(char c) {
  Shape& s = shape_;
  if (s.inKey) {
    if (s.key.size() < kMaxNameBytes) s.key += c;
  } else if (s.valueOf == "id") {
    if (s.id.size() < kMaxNameBytes) s.id += c;
  } else if (s.valueOf == "method") {
    if (s.method.size() < kMaxMethodBytes) s.method += c;
  }
}

void EventSizeGuard::Scan(std::string_view bytes) {
  Shape& s = shape_;
  s.bytes += bytes.size();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (s.inString) {
      if (s.escaped) {
        s.escaped = false;
        Collect(c);
      } else if (c == '\\') {
        s.escaped = true;
      } else if (c == '"') {
        s.inString = false;
        s.inKey = false;
      } else if (s.inKey || (s.depth == 1 && (s.valueOf == "id" || s.valueOf == "method"))) {
        Collect(c);
      } else {
        // Nothing of this string is wanted: on to its end or its next escape.
        const std::size_t next = bytes.find_first_of("\"\\", i + 1);
        if (next == std::string_view::npos) break;
        i = next - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        s.inString = true;
        s.inKey = s.depth == 1 && s.expectKey;
        if (s.inKey) {
          s.key.clear();
          s.expectKey = false;
        }
        break;
      case '{':
      case '[':
        if (++s.depth == 1) s.expectKey = c == '{';
        break;
      case '}':
      case ']':
        --s.depth;
        break;
      case ',':
        if (s.depth == 1) {
          s.expectKey = true;
          s.valueOf.clear();
        }
        break;
      case ':':
        if (s.depth == 1) {
          s.valueOf = s.key;
          if (s.valueOf == "id") s.sawId = true;
        }
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        if (s.depth == 1) Collect(c);  // a number, true, false or null
    }
  }
}

TCDPReaderThread::TCDPReaderThread(const WsConnection* connection, platform::MessagePoster target,
                                   std::uintptr_t windowHandle)
    : websocket_(connection != nullptr ? connection->websocket : nullptr),
      target_(std::move(target)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  char handle[16];
  std::snprintf(handle, sizeof handle, "%08X", static_cast<unsigned>(windowHandle & 0xFFFFFFFFu));
  core::Log(std::string("TCDPReaderThread ctor: hwnd=") + handle);
  thread_ = std::thread([this] { Execute(); });
  ::pthread_setname_np(thread_.native_handle(), kThreadName);
}

TCDPReaderThread::~TCDPReaderThread() { Stop(0); }

void TCDPReaderThread::Execute() {
  core::Log("TCDPReaderThread Execute: start");
  const WsConnection connection{websocket_};
  if (!websocket_) {
    // WS_Recv's failure, as if the receive had been tried.
    Receive(connection, Clock::time_point::max());
  }
  std::unique_lock lock(mutex_);
  while (AwaitTurn(lock)) {
    threadReceives_ = true;
    lock.unlock();
    const bool readAny = ReceiveUntilAsked(connection);
    lock.lock();
    threadReceives_ = false;
    changed_.notify_all();
    // A turn that read nothing before a waiter came back fell into a run of
    // calls (its caller was only held up): the looks stay as far apart.
    if (readAny) RestartLooks();
  }
  lock.unlock();
  core::Log("TCDPReaderThread Execute: end");
  MarkEnded();
}

// Waits until no waiter receives and none has for kResumeAfter; false once
// stopped or ended. A leaving waiter does not wake the thread, so calls that
// follow one another closely cost it no wake-up each (nor the waiter a
// notify). The thread looks again on its own, less often the longer the
// waits go on; the waiter's loop going to sleep brings the look forward and
// ends the run of calls.
bool TCDPReaderThread::AwaitTurn(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (terminated_.load() || ended_.load()) return false;
    const Clock::time_point now = Clock::now();
    const Clock::time_point resume = waiterLeft_ + kResumeAfter;
    if (!waiterReceives_ && now >= resume) return true;
    if (!waiterReceives_ && loopSleeps_) {
      RestartLooks();
      changed_.wait_until(lock, resume);
      continue;
    }
    if (changed_.wait_until(lock, now + look_) == std::cv_status::timeout) {
      ++timedLooks_;
      look_ = std::min<Clock::duration>(look_ * 2, kLookAtMost);
    }
  }
}

void TCDPReaderThread::RestartLooks() {
  if (look_ != kResumeAfter) ++lookRestarts_;
  look_ = kResumeAfter;
}

bool TCDPReaderThread::ReceiveUntilAsked(const WsConnection& connection) {
  bool readAny = false;
  while (!terminated_.load()) {
    if (websocket_->WaitReadableOrWoken(wake_.Get()) == WsWaitResult::kWoken) {
      std::uint64_t asked = 0;
      [[maybe_unused]] const ssize_t read = ::read(wake_.Get(), &asked, sizeof asked);
      break;
    }
    std::optional<std::string> message = Receive(connection, Clock::time_point::max());
    if (!message) break;
    Post(std::move(*message));
    readAny = true;
  }
  return readAny;
}

// One message, or none when the receiving has ended (marked) or the peer
// stalled past `giveUpAt` in the middle of one (the next receive goes on).
std::optional<std::string> TCDPReaderThread::Receive(const WsConnection& connection, Clock::time_point giveUpAt) {
  try {
    std::string message;
    if (!WS_RecvWithin(connection, giveUpAt, message, kWsMaxMessageBytes, &guard_)) return std::nullopt;
    core::Log("TCDPReaderThread WS_Recv returned, len=" + std::to_string(platform::Utf16Length(message)));
    if (message.empty()) {
      core::Log("TCDPReaderThread: empty msg \u2192 break");
      MarkEnded();
      return std::nullopt;
    }
    return message;
  } catch (const std::exception& e) {
    Lost(e.what());
  } catch (...) {
    Lost("unknown exception");
  }
  return std::nullopt;
}

void TCDPReaderThread::Lost(const std::string& reason) {
  core::Log("TCDPReaderThread: exception \u2192 notify error: " + reason, core::LogKind::Failure);
  // Waits see the loss before the window hears of it. A stop asked for the
  // end of the socket, so it is no loss to report.
  MarkEnded();
  if (!terminated_.load()) target_.Post(platform::WM_CDPMSG, 1, 0);
}

void TCDPReaderThread::Post(std::string message) {
  // A post after the window is gone fails and frees the text.
  target_.Post(platform::WM_CDPMSG, 0, 0, std::move(message));
  LogDelivered();
}

// A message handed to the waiter is delivered as a posted one is: the log
// reads the same.
void TCDPReaderThread::LogDelivered() { core::Log("TCDPReaderThread: PostMessage(WM_CDPMSG)"); }

void TCDPReaderThread::MarkEnded() {
  std::lock_guard lock(mutex_);
  ended_.store(true);
  changed_.notify_all();
}

bool TCDPReaderThread::ReceiveWhileWaiting(int boundMs, const std::function<bool()>& takeIfIdle,
                                           std::string& taken) {
  {
    std::unique_lock lock(mutex_);
    if (ended_.load() || terminated_.load()) return false;
    if (!websocket_) {
      // The thread is about to report that there is no socket.
      changed_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return ended_.load(); });
      return false;
    }
    waiterReceives_ = true;
    loopSleeps_ = false;
    if (threadReceives_) {
      const std::uint64_t ask = 1;
      [[maybe_unused]] const ssize_t written = ::write(wake_.Get(), &ask, sizeof ask);
      // A message the thread has begun ends soon; a peer that stalls in the
      // middle of one must not hold the caller past its bound.
      if (!changed_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return !threadReceives_; })) {
        waiterReceives_ = false;
        return false;
      }
    }
  }
  bool took = false;
  // A message that stalls half-way is left to the next receive, the thread's
  // or the next wait's: the caller is the UI thread.
  const Clock::time_point giveUpAt = Clock::now() + std::chrono::milliseconds(boundMs);
  if (!ended_.load() && websocket_->WaitReadable(boundMs) == WsWaitResult::kReadable) {
    if (std::optional<std::string> message = Receive(WsConnection{websocket_}, giveUpAt)) {
      took = takeIfIdle && takeIfIdle();
      if (took) {
        taken = std::move(*message);
        LogDelivered();
      } else {
        Post(std::move(*message));
      }
    }
  }
  std::lock_guard lock(mutex_);
  waiterReceives_ = false;
  waiterLeft_ = Clock::now();
  return took;
}

void TCDPReaderThread::LoopSleeps() {
  std::lock_guard lock(mutex_);
  if (loopSleeps_) return;
  loopSleeps_ = true;
  changed_.notify_all();
}

void TCDPReaderThread::Stop(int boundMs) {
  if (!thread_.joinable()) return;
  terminated_.store(true);
  if (websocket_ && !Ended()) websocket_->Shutdown(kWsCloseNormal);
  {
    std::unique_lock lock(mutex_);
    changed_.notify_all();  // a thread between receives ends at once
    changed_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return ended_.load(); });
  }
  // A peer that does not answer the close frame leaves the receive blocked;
  // and after the close frame the socket is of no further use.
  if (websocket_) websocket_->Abort();
  thread_.join();
}

}  // namespace cdp
