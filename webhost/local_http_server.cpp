#include "webhost/local_http_server.h"

#include <malloc.h>
#include <microhttpd.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/trace.h"
#include "platform/unique_fd.h"
#include "webhost/app_token.h"
#include "webhost/client_backlog.h"
#include "webhost/request_path.h"

namespace webhost {
namespace {

constexpr const char* kTokenHeader = "X-App-Token";
// A request line and its header fit in this; a longer one is refused by the
// library (431) before it reaches the token check.
constexpr std::size_t kConnectionMemory = 32 * 1024;
constexpr std::size_t kLongestTarget = 8192;
constexpr int kListenBacklog = 4096;
// Each connection's send buffer, fixed: grown by the kernel, a few
// connections took megabytes each while large answers to the rest waited
// seconds. Kept small, the workers do the sending; a wider buffer evens out
// the shares further, but the kernel then sends on the reading client's time
// and a busy client takes less a second (bench/webhost/notes.md).
constexpr int kSendBuffer = 128 * 1024;
constexpr std::pair<const char*, const char*> kAnswerHeaders[] = {
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

WebResponse TextAnswer(int status, std::string_view contentType, std::string body) {
  return WebResponse{status, std::string(contentType),
                     contentType.empty() ? std::string() : std::string("utf-8"),
                     std::make_shared<const std::string>(std::move(body))};
}

WebResponse Forbidden() { return TextAnswer(403, {}, "Forbidden"); }
WebResponse BadRequest() { return TextAnswer(400, "text/plain", "400 Bad Request"); }
// A Host that is not this server's: a page whose own name was made to point
// at 127.0.0.1 would otherwise read the answers.
WebResponse Misdirected() { return TextAnswer(421, "text/plain", "421 Misdirected Request"); }
WebResponse NotFound() { return TextAnswer(404, "text/plain", "404 Not Found"); }
WebResponse Unavailable() {
  return TextAnswer(503, "text/plain", "503 Service Unavailable");
}
// Seconds a client turned away at the cap is asked to wait.
constexpr const char* kRetryAfter = "1";

// A path as it may stand in a trace line, even one the code page cannot hold.
std::string Printable(std::string_view path) {
  std::string text = platform::Utf16ToUtf8(platform::Utf8ToUtf16(path));
  for (char& c : text) {
    if (c == '\0') c = '?';
  }
  return text;
}

void TraceFile(bool tracing, std::string_view what, std::string_view path,
               std::string_view tail = {}) {
  if (!tracing) return;
  std::string line(what);
  line += " File=[";
  line += path;
  line += ']';
  line += tail;
  platform::Trace(line);
}

using Clock = std::chrono::steady_clock;

// The allocator keeps what a crowd's connections freed (each large answer
// under way has a block of its own) for the threads that freed it: 2,100
// slow readers of a large file left hundreds of megabytes behind them. Once
// the connections held have fallen to half the most since the last time,
// and a second later (the library frees a connection's memory after it
// reports the close), the free pages go back to the system. Rarely, as it
// holds each of the allocator's arenas while it looks.
class MemoryGiveBack {
 public:
  // With the connections held now: true when it is time.
  bool Due(std::size_t held, Clock::time_point now) {
    most_ = std::max(most_, held);
    if (!due_ && most_ >= kCrowd && held * 2 <= most_) due_ = now + kSettle;
    if (!due_ || now < *due_) return false;
    due_.reset();
    most_ = held;
    return true;
  }

 private:
  // Fewer connections than this leave too little to look for.
  static constexpr std::size_t kCrowd = 64;
  static constexpr std::chrono::seconds kSettle{1};
  std::size_t most_ = 0;
  std::optional<Clock::time_point> due_;
};

// Keeps every connection on a clock, as any local process can connect and
// none may hold a slot for long: a request's header must come whole in time,
// an answer waiting for its client must be taken at the least rate, and at
// the cap the connections idle past their header time make room at once.
// No other connection is dropped for a newcomer: past the cap newcomers are
// turned away with an answer. The library owns the sockets; shutting one
// down makes it close the connection itself. Sockets are touched only under
// mutex_, and the library reports a connection closed before it closes the
// socket, so a number already reused by another connection is never shut
// down.
class ConnectionWatch {
 public:
  struct Watched {
    Watched(int socket, Clock::rep due, bool away) : fd(socket), turnedAway(away), deadline(due) {}
    const int fd;
    const bool turnedAway;  // came past the cap: answered 503, then closed
    std::atomic<Clock::rep> deadline;  // 0: shut down, closing
    std::atomic<bool> answering{false};
    std::atomic<bool> held{false};  // its answer waits for the client to read
    // Since when the answer has waited for its client, and what the client's
    // system had taken then; 0: it does not wait. mutex_
    Clock::rep waitingSince = 0;
    std::uint64_t ackedThen = 0;
    // The request target as it came, seen by the connection's worker before
    // the library cuts it: where its first NUL lies, and whether it holds any
    // other control byte. Its worker only.
    const char* targetEnd = nullptr;
    bool targetControl = false;
  };

  explicit ConnectionWatch(const ServerLimits& limits)
      : allowed_(limits.HeaderTime),
        slowestRead_(limits.SlowestRead),
        cap_(std::max(1U, limits.Connections)),
        ceiling_(CeilingOf(limits)) {}
  ~ConnectionWatch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // Descriptors held at most: every slot, the newcomers turned away and the
  // connections closing.
  static std::size_t CeilingOf(const ServerLimits& limits) {
    const std::size_t slots = std::max(1U, limits.Connections);
    return slots + std::max<std::size_t>(1, slots / 8);
  }
  std::size_t Ceiling() const { return ceiling_; }

  // The clock's thread, started once from the accepting thread: deadlines
  // fall a header time after a connection comes, so it need not run before
  // the first one is taken.
  void StartClock() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Watch(); });
  }

  // Before a connection is taken: false when not even a turned-away one
  // could be held; it then waits in the listen queue.
  bool Full() {
    std::lock_guard lock(mutex_);
    return watched_.size() >= ceiling_;
  }

  // From the accepting thread, before the library sees the socket. With
  // every slot taken it comes in turned away.
  void Accepted(int fd) {
    std::lock_guard lock(mutex_);
    // A number still listed belongs to a connection the library dropped
    // without a word; it is closed, so there is nothing to shut down.
    if (const auto old = watched_.find(fd); old != watched_.end()) Forget(old);
    if (InSlots() >= cap_) ShedExpired();
    const bool slot = InSlots() < cap_;
    if (!slot) ++turnedAway_;
    watched_.emplace(fd, std::make_unique<Watched>(fd, Deadline(), !slot));
  }
  // The library gave up the socket (closed it) before it started.
  void Refused(int fd) {
    std::lock_guard lock(mutex_);
    if (const auto found = watched_.find(fd); found != watched_.end()) Forget(found);
  }
  Watched* Started(int fd) {
    std::lock_guard lock(mutex_);
    const auto found = watched_.find(fd);
    return found == watched_.end() ? nullptr : found->second.get();
  }
  void Closed(const Watched* watched) {
    std::lock_guard lock(mutex_);
    if (const auto found = watched_.find(watched->fd); found != watched_.end() && found->second.get() == watched) {
      Forget(found);
    }
  }

  // The header came: from now on the answer must be taken in time.
  void Answering(Watched& watched) const {
    watched.answering = true;
    Rearm(watched);
  }
  // The answer is out: the next request's header is due.
  void Answered(Watched& watched) const {
    watched.answering = false;
    Rearm(watched);
  }

 private:
  using Map = std::unordered_map<int, std::unique_ptr<Watched>>;

  Clock::rep Deadline() const { return (Clock::now() + allowed_).time_since_epoch().count(); }
  // A connection already shut down stays so.
  void Rearm(Watched& watched) const {
    Clock::rep deadline = watched.deadline;
    while (deadline != 0 && !watched.deadline.compare_exchange_weak(deadline, Deadline())) {
    }
  }
  // mutex_ held.
  std::size_t InSlots() const { return watched_.size() - closing_ - turnedAway_; }
  // mutex_ held. Every deadline is set a header time after its setting, so
  // none falls before the earliest one seen at the last pass.
  void ShedExpired() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (now < nextExpiry_) return;
    nextExpiry_ = Deadline();
    for (const auto& [fd, watched] : watched_) {
      const Clock::rep deadline = watched->deadline;
      if (deadline == 0 || watched->answering || watched->turnedAway) continue;
      if (deadline < now) {
        ShutDown(*watched);
      } else {
        nextExpiry_ = std::min(nextExpiry_, deadline);
      }
    }
  }
  // mutex_ held. A stalled answer is dropped with a reset: closed
  // gracefully, its bytes would wait for the client in the kernel, and the
  // client would not learn of the close until it had taken them all.
  bool ShutDown(Watched& watched) {
    Clock::rep deadline = watched.deadline;
    if (deadline == 0 || !watched.deadline.compare_exchange_strong(deadline, 0)) return false;
    if (watched.answering) {
      const linger reset{1, 0};
      setsockopt(watched.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    shutdown(watched.fd, SHUT_RDWR);
    if (watched.turnedAway) --turnedAway_;
    ++closing_;
    return true;
  }
  void Forget(Map::iterator entry) {
    if (entry->second->deadline == 0) {
      --closing_;
    } else if (entry->second->turnedAway) {
      --turnedAway_;
    }
    watched_.erase(entry);
  }

  // mutex_ held. An answer waits for its client while the kernel holds bytes
  // the client has not taken, or while it is held until the client reads;
  // otherwise it is the library's turn. A client that takes less than the
  // least rate over a header time of waiting is too slow; the deadline moves
  // with every header time it keeps up.
  bool TooSlow(Watched& watched, Clock::rep now) const {
    int queued = 0;
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (ioctl(watched.fd, SIOCOUTQ, &queued) != 0 ||
        getsockopt(watched.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
      return false;
    }
    if (queued == 0 && !watched.held) {
      watched.waitingSince = 0;
      Rearm(watched);
      return false;
    }
    if (watched.waitingSince == 0) {
      watched.waitingSince = now;
      watched.ackedThen = info.tcpi_bytes_acked;
      Rearm(watched);
      return false;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(now - watched.waitingSince));
    if (waited < allowed_) return false;
    const std::uint64_t taken = info.tcpi_bytes_acked - watched.ackedThen;
    if (taken * 1000 < slowestRead_ * static_cast<std::uint64_t>(waited.count())) return true;
    watched.waitingSince = now;
    watched.ackedThen = info.tcpi_bytes_acked;
    Rearm(watched);
    return false;
  }

  void Watch() {
    using namespace std::chrono_literals;
    const auto period = std::clamp<std::chrono::milliseconds>(allowed_ / 4, 10ms, 250ms);
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
      const Clock::rep now = Clock::now().time_since_epoch().count();
      for (const auto& [fd, watched] : watched_) {
        if (watched->deadline == 0) continue;
        if (!watched->answering) {
          watched->waitingSince = 0;
        } else if (TooSlow(*watched, now)) {
          ShutDown(*watched);
          continue;
        }
        if (watched->deadline < now) ShutDown(*watched);
      }
      if (giveBack_.Due(watched_.size(), Clock::now())) {
        lock.unlock();
        malloc_trim(0);
        lock.lock();
      }
    }
  }

  const std::chrono::milliseconds allowed_;
  const std::uint64_t slowestRead_;
  const std::size_t cap_;
  const std::size_t ceiling_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Map watched_;
  MemoryGiveBack giveBack_;  // the clock's thread only
  std::size_t closing_ = 0;  // listed connections already shut down
  std::size_t turnedAway_ = 0;  // listed connections turned away, not yet shut down
  Clock::rep nextExpiry_ = 0;  // no idle connection's header time ends before this
  std::thread thread_;  // the accepting thread's; joined when the acceptor is gone
};

ConnectionWatch::Watched* WatchedOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<ConnectionWatch::Watched*>(info->socket_context);
}

void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
  auto& watch = *static_cast<ConnectionWatch*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) *socketContext = watch.Started(info->connect_fd);
  } else if (*socketContext != nullptr) {
    watch.Closed(static_cast<ConnectionWatch::Watched*>(*socketContext));
    *socketContext = nullptr;
  }
}

void OnRequestDone(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  if (ConnectionWatch::Watched* watched = WatchedOf(connection)) static_cast<ConnectionWatch*>(cls)->Answered(*watched);
}

// The library's own decoding stops at the first NUL; the path is decoded
// here instead, whole.
size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The library passes the target on cut at its first NUL and splits off the
// query in place; here it is still as it came, ended by the NUL the library
// wrote over the space before the version.
void* SeeTarget(void*, const char* uri, MHD_Connection* connection) {
  if (ConnectionWatch::Watched* watched = WatchedOf(connection)) {
    const std::size_t length = std::strlen(uri);
    watched->targetEnd = uri + length;
    watched->targetControl = std::any_of(uri, uri + length, IsControl);
  }
  return nullptr;
}

// True when the target seen whole held no control byte: its first NUL is the
// one before the version. Called once a request, at its first answer.
bool TargetClean(ConnectionWatch::Watched* watched, const char* version) {
  if (watched == nullptr) return false;
  const char* const end = std::exchange(watched->targetEnd, nullptr);
  return end != nullptr && !watched->targetControl && version == end + 1;
}

using SharedBytes = std::shared_ptr<const std::string>;

void ReleaseBody(void* body) { const std::unique_ptr<SharedBytes> owned(static_cast<SharedBytes*>(body)); }

// The bytes are the container's shared copy: sent as they are, released
// with the answer.
MHD_Response* CopiedResponse(SharedBytes bytes) {
  auto body = std::make_unique<SharedBytes>(std::move(bytes));
  const std::string_view view = *body ? std::string_view(**body) : std::string_view("");
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      view.size(), const_cast<char*>(view.data()), &ReleaseBody, body.get());
  if (response != nullptr) body.release();
  return response;
}

// Lets another thread wake a worker waiting in the library's own wait: an
// event descriptor in the library's epoll set under a null mark, which the
// library passes over, so a worker's wait is one system call and costs no
// extra call a request. Edge-triggered: each signal ends one wait, and the
// descriptor is read only when a signal was given.
class WorkerWake {
 public:
  // Throws when the descriptor cannot be made or added.
  explicit WorkerWake(int libraryEvents) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = nullptr;
    if (fd_.Get() < 0 || epoll_ctl(libraryEvents, EPOLL_CTL_ADD, fd_.Get(), &event) != 0) {
      throw std::runtime_error("HTTP worker without a wake-up");
    }
  }

  // The flag is set before the write, so a worker that finds it clear will
  // still be woken by the write that follows.
  void Signal() {
    signalled_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd_.Get(), &one, sizeof(one));
  }
  // On the worker's thread after each wait: true once for any signals given.
  bool Take() {
    if (!signalled_.exchange(false)) return false;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd_.Get(), &count, sizeof(count));
    return true;
  }

 private:
  const platform::UniqueFd fd_;
  std::atomic<bool> signalled_{false};
};

// The wake-up of the worker running on this thread (none on any other): a
// connection it suspends is resumed from another thread, and the library
// then needs its worker to look again.
thread_local WorkerWake* workerWake = nullptr;
// Set while the worker running on this thread asks the container, so that
// new connections pass it over.
thread_local std::atomic<bool>* workerAnswering = nullptr;

class AnsweringMark {
 public:
  AnsweringMark() {
    if (workerAnswering != nullptr) workerAnswering->store(true, std::memory_order_relaxed);
  }
  ~AnsweringMark() {
    if (workerAnswering != nullptr) workerAnswering->store(false, std::memory_order_relaxed);
  }
  AnsweringMark(const AnsweringMark&) = delete;
  AnsweringMark& operator=(const AnsweringMark&) = delete;
};

// Large answers go out a block at a time, copied from the shared bytes, and
// only while their client holds less than its share of unread bytes. A
// client that drains a readable socket whole takes all it has at every turn,
// so connections whose receive buffer grew to megabytes took that much a turn
// while the answers to the rest waited: at 64 clients of a 5 MiB file some
// connections took five times the bytes of others. A connection whose client
// holds its share or more is suspended at the next block and resumed from the
// gate's thread, which looks at the held ones every kLook, once its client
// has read enough or its socket is gone (the library then sees the end). The
// sending stays on the workers: a wide send buffer evens the shares too, but
// the kernel then sends on the reading client's time (bench/webhost/notes.md).
class SendGate {
 public:
  // An answer this large is gated; smaller ones are sent as they are.
  static constexpr std::size_t kSmallest = 1024 * 1024;
  // The most the library asks for at a time: one look at the client a block.
  static constexpr std::size_t kBlock = 256 * 1024;

  // One gated answer, what its reader needs; counted while it lives.
  class Answer {
   public:
    // Without the client's backlog (its socket cannot be seen), never held.
    Answer(SendGate& gate, MHD_Connection* connection, ConnectionWatch::Watched* watched,
           const std::optional<ClientBacklog>& backlog, SharedBytes bytes)
        : gate_(gate), connection_(connection), watched_(watched), backlog_(backlog), bytes_(std::move(bytes)) {
      ++gate_.answers_;
    }
    ~Answer() { --gate_.answers_; }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    // The next block from `position`, into `buffer` of `most` bytes; 0 when
    // the connection is now held.
    std::size_t Read(std::uint64_t position, char* buffer, std::size_t most) const {
      if (gate_.Holds(*this)) return 0;
      const std::size_t size = std::min<std::uint64_t>(most, bytes_->size() - position);
      std::memcpy(buffer, bytes_->data() + position, size);
      return size;
    }

   private:
    friend class SendGate;
    SendGate& gate_;
    MHD_Connection* const connection_;
    ConnectionWatch::Watched* const watched_;
    const std::optional<ClientBacklog> backlog_;
    const SharedBytes bytes_;
  };

  explicit SendGate(std::size_t unreadAtClients)
      : budget_(std::min<std::size_t>(unreadAtClients, std::numeric_limits<std::uint32_t>::max())) {}
  ~SendGate() { Open(); }
  SendGate(const SendGate&) = delete;
  SendGate& operator=(const SendGate&) = delete;

  // Resumes every held connection and holds none from now on. Before the
  // workers stop: the library refuses to stop with a connection suspended.
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      for (const Held& held : held_) Resume(held);
      held_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::uint32_t kLeastShare = 64 * 1024;
  static constexpr std::chrono::milliseconds kLook{1};

  struct Held {
    MHD_Connection* connection;
    ConnectionWatch::Watched* watched;
    ClientBacklog backlog;
    WorkerWake* workerWake;
  };

  std::uint32_t Share() const { return std::max(kLeastShare, budget_ / std::max(1U, answers_.load())); }

  // On the answer's worker, from its reader: suspends the connection when
  // its client holds its share unread.
  bool Holds(const Answer& answer) {
    if (!answer.backlog_) return false;
    const std::optional<std::uint32_t> unread = answer.backlog_->Unread();
    if (!unread || *unread < Share()) return false;
    std::lock_guard lock(mutex_);
    if (open_) return false;
    if (!thread_.joinable()) thread_ = std::thread([this] { Watch(); });
    if (answer.watched_ != nullptr) answer.watched_->held = true;
    MHD_suspend_connection(answer.connection_);
    held_.push_back(Held{answer.connection_, answer.watched_, *answer.backlog_, workerWake});
    wake_.notify_one();
    return true;
  }

  static void Resume(const Held& held) {
    if (held.watched != nullptr) held.watched->held = false;
    MHD_resume_connection(held.connection);
    if (held.workerWake != nullptr) held.workerWake->Signal();
  }

  void Watch() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return open_ || !held_.empty(); });
      if (!open_) wake_.wait_for(lock, kLook, [this] { return open_; });
      if (open_) return;
      // Asked without the lock: with thousands held, one pass takes
      // milliseconds, and the workers holding more must not wait for it.
      std::vector<Held> looking = std::exchange(held_, {});
      lock.unlock();
      std::erase_if(looking, [this](const Held& held) {
        const std::optional<std::uint32_t> unread = held.backlog.Unread();
        if (unread && *unread >= Share()) return false;
        Resume(held);
        return true;
      });
      lock.lock();
      // Stopping meanwhile: these were not among those Open resumed.
      if (open_) {
        for (const Held& held : looking) Resume(held);
        return;
      }
      held_.insert(held_.end(), looking.begin(), looking.end());
    }
  }

  const std::uint32_t budget_;
  std::atomic<unsigned> answers_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;  // mutex_
  std::vector<Held> held_;  // mutex_
  std::thread thread_;  // started at the first hold
};

ssize_t ReadGated(void* cls, std::uint64_t position, char* buffer, std::size_t most) {
  return static_cast<ssize_t>(static_cast<const SendGate::Answer*>(cls)->Read(position, buffer, most));
}

void ReleaseGated(void* cls) { const std::unique_ptr<SendGate::Answer> owned(static_cast<SendGate::Answer*>(cls)); }

// Nothing for a small answer.
MHD_Response* GatedResponse(SendGate& gate, MHD_Connection* connection, const SharedBytes& bytes) {
  if (!bytes || bytes->size() < SendGate::kSmallest) return nullptr;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  const std::optional<ClientBacklog> backlog = info == nullptr ? std::nullopt : ClientBacklog::Of(info->connect_fd);
  auto answer = std::make_unique<SendGate::Answer>(gate, connection, WatchedOf(connection), backlog, bytes);
  MHD_Response* response =
      MHD_create_response_from_callback(bytes->size(), SendGate::kBlock, &ReadGated, answer.get(), &ReleaseGated);
  if (response != nullptr) answer.release();
  return response;
}

MHD_Result Send(MHD_Connection* connection, WebResponse answer, SendGate* gate = nullptr, bool thenClose = false) {
  MHD_Response* response = gate == nullptr ? nullptr : GatedResponse(*gate, connection, answer.Content);
  if (response == nullptr) response = CopiedResponse(std::move(answer.Content));
  if (response == nullptr) return MHD_NO;
  if (!answer.ContentType.empty()) {
    std::string type = std::move(answer.ContentType);
    if (!answer.CharSet.empty()) type += "; charset=" + answer.CharSet;
    MHD_add_response_header(response, "Content-Type", type.c_str());
  }
  // No other origin may embed, sniff or keep what the server answers.
  for (const auto& [name, value] : kAnswerHeaders) MHD_add_response_header(response, name, value);
  if (thenClose) MHD_add_response_header(response, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.ResponseNo), response);
  MHD_destroy_response(response);
  return queued;
}

// Every slot is taken by a connection not past its header time: the client
// learns it at once, and when to come back.
MHD_Result TurnAway(MHD_Connection* connection) {
  MHD_Response* response = CopiedResponse(Unavailable().Content);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
  MHD_add_response_header(response, "Retry-After", kRetryAfter);
  for (const auto& [name, value] : kAnswerHeaders) MHD_add_response_header(response, name, value);
  MHD_add_response_header(response, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, response);
  MHD_destroy_response(response);
  return queued;
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The lines of one header field: how many, and whether their values differ.
// A value is read without the blanks around it.
struct FieldLines {
  const char* const name;
  std::string_view first{};
  unsigned count = 0;
  bool differ = false;

  void Take(const char* key, std::string_view value) {
    if (strcasecmp(key, name) != 0) return;
    if (count++ == 0) {
      first = value;
    } else if (first != value) {
      differ = true;
    }
  }
};

// Whether every header value came without a control byte but the tab. The
// library gives a value up to its first NUL, and writes NULs in place over
// each line's end (CR LF, or a bare LF) in the header it read whole: from
// one value's end to the next field's name, anything but one or two NULs is
// the rest of a value cut at a NUL. The last value is followed by its line's
// end and the empty line, two NULs at least; what comes after those cannot
// be told from the header's end. Nor can a NUL right before a bare LF: both
// pass. A browser sends no NUL in a header; the check is for other clients.
// A value folded onto a further line is moved by the library, so it is
// refused too, as a server may.
class ValueBytes {
 public:
  void Take(const char* key, const char* value) {
    if (value == nullptr || (valueEnd_ != nullptr && !LineEndsBefore(key))) {
      clean_ = false;
      return;
    }
    const std::size_t length = std::strlen(value);
    if (std::any_of(value, value + length, [](char c) { return c != '\t' && IsControl(c); })) clean_ = false;
    valueEnd_ = value + length;
  }
  bool Clean() const { return clean_ && (valueEnd_ == nullptr || (valueEnd_[0] == '\0' && valueEnd_[1] == '\0')); }

 private:
  bool LineEndsBefore(const char* key) const {
    const std::uintptr_t gap = reinterpret_cast<std::uintptr_t>(key) - reinterpret_cast<std::uintptr_t>(valueEnd_);
    return gap >= 1 && gap <= 2 && std::all_of(valueEnd_, key, [](char c) { return c == '\0'; });
  }

  const char* valueEnd_ = nullptr;  // where the last value taken ends
  bool clean_ = true;
};

// The fields that decide where the request ends and which server it is for,
// and whether the values are whole.
struct FramingLines {
  FieldLines length{"Content-Length"};
  FieldLines host{"Host"};
  ValueBytes values;
};

MHD_Result TakeFramingLine(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& lines = *static_cast<FramingLines*>(cls);
  lines.values.Take(key, value);
  const char* const text = value == nullptr ? "" : value;
  lines.length.Take(key, platform::TrimView(text));
  lines.host.Take(key, platform::TrimView(text));
  return MHD_YES;
}

FramingLines FramingOf(MHD_Connection* connection) {
  FramingLines lines;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &TakeFramingLine, &lines);
  return lines;
}

// Two Content-Length fields that disagree leave the body's end unknown; a
// server taking either could read the rest as another request. HTTP/1.1
// asks for exactly one Host.
bool Malformed(const FramingLines& lines, std::string_view version) {
  return !lines.values.Clean() || lines.length.differ || lines.host.count > 1 ||
         (lines.host.count == 0 && version != "HTTP/1.0");
}

bool DeclaresBody(MHD_Connection* connection) {
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  return (length != nullptr && std::string_view(length) != "0") ||
         MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr;
}

std::string_view TokenOf(MHD_Connection* connection) {
  const char* token = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kTokenHeader);
  return platform::TrimView(token == nullptr ? "" : token);
}

// Where a request stands between the library's calls; only their addresses
// matter.
char waitingForEnd = 0;
char answered = 0;

// The library calls this once the header is in, before any body is read, and
// again when the request is whole. A refused request, or one that brings a
// body, is answered at the first call: the library then closes the
// connection without reading the body. Any other request is answered at the
// end, which keeps its connection open for the next.
struct Serving {
  LocalHttpServer& server;
  ConnectionWatch& watch;
  SendGate gate;
  const std::string ownHost;  // the address and port bound
};

// Only the server's own address names it: a name could be made to point at
// 127.0.0.1 by whoever serves it.
bool ForThisServer(const FieldLines& host, std::string_view ownHost) {
  if (host.count == 0) return true;
  const std::string_view named = host.first;
  return named == ownHost || named == LocalHttpServer::kHost;
}

MHD_Result AnswerRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char*, size_t* uploadSize, void** requestContext) {
  auto& [server, watch, gate, ownHost] = *static_cast<Serving*>(cls);
  if (*requestContext == &answered) {
    *uploadSize = 0;
    return MHD_YES;
  }
  const bool first = *requestContext == nullptr;
  *requestContext = &answered;
  if (first) {
    ConnectionWatch::Watched* watched = WatchedOf(connection);
    if (watched != nullptr) watch.Answering(*watched);
    if (watched != nullptr && watched->turnedAway) return TurnAway(connection);
    const FramingLines framing = FramingOf(connection);
    if (!TargetClean(watched, version) || Malformed(framing, version)) {
      return Send(connection, BadRequest(), nullptr, true);
    }
    if (!ForThisServer(framing.host, ownHost)) return Send(connection, Misdirected(), nullptr, true);
    if (!IsGetOrHead(method)) return Send(connection, WebResponse{404, {}, {}, nullptr});
    if (std::strlen(url) > kLongestTarget) return Send(connection, WebResponse{414, {}, {}, nullptr});
    if (server.AcceptsToken(TokenOf(connection)) && !DeclaresBody(connection)) {
      *requestContext = &waitingForEnd;
      return MHD_YES;
    }
  }
  const AnsweringMark answering;
  return Send(connection, server.IdHTTPServer1CommandGet(DecodeRequestPath(url), TokenOf(connection)), &gate);
}

// The descriptors for every connection the limits allow, as far as the
// system lets this process raise its own limit.
void AllowDescriptors(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, rlim_t{connections} + 256);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// SO_REUSEADDR only: SO_REUSEPORT would let another local process bind the
// same port and receive requests with the token.
int ListenOn(int port) {
  const auto fail = [port](int fd) {
    if (fd >= 0) close(fd);
    return std::runtime_error("LocalHttpServer.Activate - cannot bind " + std::string(LocalHttpServer::kHost) + ":" +
                              std::to_string(port));
  };
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw fail(fd);
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, kListenBacklog) != 0) {
    throw fail(fd);
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// One of the library's event-driven daemons and the thread of ours that runs
// it. Left to itself, the library waits again, with the same time limit,
// whenever one wait brings exactly as many events as it takes at once, and
// only then acts on them: a wake-up for a connection added from another
// thread, or for its stop, could lie unanswered until some unrelated event
// came. A daemon holding fewer descriptors than that cannot fill a wait, so
// the library waits itself, one system call a wake-up; holding more, the
// waiting is ours and the library only looks. Connections are added on this
// thread too, as the library then is not asked from two threads at once.
class Worker {
 public:
  // Throws when the thread or its wake-up cannot start.
  Worker(MHD_Daemon* daemon, ConnectionWatch& watch) : daemon_(daemon), watch_(watch), events_(EventsOf(daemon)) {
    try {
      wake_.emplace(events_);
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      MHD_stop_daemon(daemon_);
      throw;
    }
  }
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_->Signal();
    thread_.join();
    MHD_stop_daemon(daemon_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // True while it asks the container for an answer.
  bool Answering() const { return answering_.load(std::memory_order_relaxed); }

  void Add(int fd, const sockaddr_in& address) {
    {
      std::lock_guard lock(mutex_);
      added_.push_back(Added{fd, address});
    }
    wake_->Signal();
  }

 private:
  struct Added {
    int fd;
    sockaddr_in address;
  };

  // The events the library takes in one wait (its own constant, not
  // published).
  static constexpr unsigned kLibraryBatch = 128;

  // The library's own epoll descriptor; -1 without one.
  static int EventsOf(MHD_Daemon* daemon) {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    return info == nullptr ? -1 : info->epoll_fd;
  }

  // How long the library lets its connections wait: none when it has work
  // in hand, for ever when it keeps no time itself.
  int Patience() const {
    MHD_UNSIGNED_LONG_LONG due = 0;
    if (MHD_get_timeout(daemon_, &due) != MHD_YES) return -1;
    return static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(due, std::numeric_limits<int>::max()));
  }

  // One wait for the daemon's connections and the wake-up, then one pass of
  // the library; false when waiting fails.
  bool WaitAndServe() {
    const MHD_DaemonInfo* held = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    // Its connections and the wake-up each bring one event a wait at most.
    if (held != nullptr && held->num_connections + 1 < kLibraryBatch) return MHD_run_wait(daemon_, -1) == MHD_YES;
    pollfd waiting{events_, POLLIN, 0};
    if (poll(&waiting, 1, Patience()) < 0 && errno != EINTR) return false;
    MHD_run(daemon_);
    return true;
  }

  void Run() {
    workerWake = &*wake_;
    workerAnswering = &answering_;
    while (WaitAndServe()) {
      if (!wake_->Take()) continue;
      std::vector<Added> added;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        added.swap(added_);
        stopping = stopping_;
      }
      for (const Added& connection : added) {
        if (stopping) {
          watch_.Refused(connection.fd);
          close(connection.fd);
        } else if (MHD_add_connection(daemon_, connection.fd, reinterpret_cast<const sockaddr*>(&connection.address),
                                      sizeof(connection.address)) != MHD_YES) {
          // The library closed it.
          watch_.Refused(connection.fd);
        }
      }
      if (stopping) return;
    }
  }

  MHD_Daemon* const daemon_;
  ConnectionWatch& watch_;
  const int events_;  // the library's own epoll descriptor
  std::optional<WorkerWake> wake_;  // made once the daemon's events are known
  std::mutex mutex_;
  std::vector<Added> added_;  // mutex_: taken by the acceptor, not yet given to the library
  bool stopping_ = false;  // mutex_
  std::atomic<bool> answering_{false};
  std::thread thread_;
};

// The workers, one a core, so idle and slow connections cost a descriptor
// and a little memory each, never a thread. One starts with the server, so
// the first answer does not wait for a thread a core to start; the acceptor
// starts the rest.
class Workers {
 public:
  Workers(unsigned count, std::size_t connections, Serving& serving, ConnectionWatch& watch)
      : count_(count), connections_(connections), serving_(serving), watch_(watch) {
    workers_.reserve(count);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False when the library or the system cannot start another.
  bool StartOne() {
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET, 0,
        nullptr, nullptr, &AnswerRequest, &serving_,
        // Any one worker may hold every connection the watch lets in.
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(connections_),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        // The watch keeps the time: the library's own limit counts only its
        // sends, and would cut off a client taking a large answer steadily.
        MHD_OPTION_CONNECTION_TIMEOUT, 0U,
        MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, &watch_,
        MHD_OPTION_NOTIFY_COMPLETED, &OnRequestDone, &watch_,
        MHD_OPTION_UNESCAPE_CALLBACK, &KeepEscapes, nullptr,
        MHD_OPTION_URI_LOG_CALLBACK, &SeeTarget, nullptr,
        MHD_OPTION_END);
    if (daemon == nullptr) return false;
    try {
      workers_.push_back(std::make_unique<Worker>(daemon, watch_));
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  bool AllStarted() const { return workers_.size() == count_; }

  // Two connections a worker, in turn over the workers started: requests on
  // both that come together are served at one wake-up, which costs the system
  // far less than two threads woken once each (bench/webhost/notes.md). A
  // worker busy with an answer is passed over, so a new connection does not
  // wait behind a slow export.
  void Add(int fd, const sockaddr_in& address) {
    const std::size_t started = workers_.size();
    for (std::size_t tried = 1; tried < started && Next().Answering(); ++tried) {
      next_ = (next_ / kConnectionsAWorker + 1) * kConnectionsAWorker;
    }
    Next().Add(fd, address);
    ++next_;
  }

 private:
  const unsigned count_;
  const std::size_t connections_;
  Serving& serving_;
  ConnectionWatch& watch_;
  // At least one; only the acceptor's thread adds to them and picks.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;

  static constexpr std::size_t kConnectionsAWorker = 2;
  Worker& Next() const { return *workers_[next_ / kConnectionsAWorker % workers_.size()]; }
};

// Takes connections from the listening socket as they come and hands them to
// the workers: a new client never waits behind a crowd in the listen queue
// while the server can hold a descriptor for it.
class Acceptor {
 public:
  Acceptor(int listening, Workers& workers, ConnectionWatch& watch)
      : listening_(listening), stop_(eventfd(0, EFD_CLOEXEC)), workers_(workers), watch_(watch) {
    if (stop_ < 0) {
      close(listening_);
      throw std::runtime_error("LocalHttpServer.Activate - cannot create an event descriptor");
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Acceptor() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof(one));
    thread_.join();
    close(stop_);
    close(listening_);
  }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

 private:
  void Run() {
    pollfd waiting[2] = {{listening_, POLLIN, 0}, {stop_, POLLIN, 0}};
    bool held = false;  // a connection waits while there is no room
    while (true) {
      // No room: look again shortly, as connections end or fall idle.
      // Workers still to start: only a look, then the next one starts.
      if (poll(waiting, 2, held ? 10 : starting_ ? 0 : -1) < 0 && errno != EINTR) break;
      if (waiting[1].revents != 0) break;
      if ((waiting[0].revents & POLLIN) != 0) {
        // A crowd arrives at once: take what waits, a bounded batch at a time.
        Taken taken = Taken::kOne;
        for (int i = 0; i < 64 && taken == Taken::kOne; ++i) {
          taken = AcceptOne();
          if (taken == Taken::kOne) StartAnother();
        }
        held = taken == Taken::kNoRoom;
      } else {
        StartAnother();
      }
      watch_.StartClock();
    }
  }

  // Another worker after each connection taken, so a connection that finds
  // the workers started busy with answers has one more to go to; and
  // whenever none waits. When the system gives no more threads, those
  // started serve.
  void StartAnother() {
    if (!starting_) return;
    const bool started = workers_.StartOne();
    if (!started) platform::Trace("HTTP worker not started; serving with fewer");
    starting_ = started && !workers_.AllStarted();
  }

  enum class Taken { kOne, kNone, kNoRoom };

  Taken AcceptOne() {
    if (watch_.Full()) return Taken::kNoRoom;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    const int fd = accept4(listening_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ? Taken::kNoRoom
                                                                                               : Taken::kNone;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof(kSendBuffer));
    watch_.Accepted(fd);
    workers_.Add(fd, address);
    return Taken::kOne;
  }

  const int listening_;
  const int stop_;
  Workers& workers_;
  ConnectionWatch& watch_;
  bool starting_ = !workers_.AllStarted();  // the acceptor's thread only
  std::thread thread_;
};

}  // namespace

struct LocalHttpServer::Listener {
  Listener(LocalHttpServer& server, const ServerLimits& limits, int port)
      : watch(limits),
        serving{server, watch, SendGate(limits.UnreadAtClients), std::string(kHost) + ":" + std::to_string(port)},
        workers(std::clamp(std::thread::hardware_concurrency(), 2U, 16U), watch.Ceiling(), serving, watch) {}
  // The acceptor before the workers it hands connections to, the gate's
  // held connections resumed before the workers stop.
  ~Listener() {
    acceptor.reset();
    serving.gate.Open();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  ConnectionWatch watch;
  Serving serving;
  Workers workers;
  std::unique_ptr<Acceptor> acceptor;
};

LocalHttpServer::LocalHttpServer(std::string appToken) : AppToken(std::move(appToken)) {}

LocalHttpServer::~LocalHttpServer() { Deactivate(); }

void LocalHttpServer::SetWebContainer(std::unique_ptr<ServedContainer> container) {
  std::shared_ptr<ServedContainer> previous;  // released after the lock, by the last request using it
  std::lock_guard lock(ContainerLock);
  previous = std::exchange(WebContainer, std::move(container));
}

WebResponse LocalHttpServer::IdHTTPServer1CommandGet(std::string_view document,
                                                     std::string_view appTokenHeader) {
  if (!AcceptsToken(appTokenHeader)) return Forbidden();

  const bool tracing = platform::TraceEnabled();
  std::string path;
  try {
    std::optional<std::string> converted = ToContainerPath(document);
    if (!converted) {
      TraceFile(tracing, "HTTP GET 404", Printable(document));
      return NotFound();
    }
    path = RemapContainerPath(*std::move(converted));
    TraceFile(tracing, "HTTP GET START", path);

    const std::u16string containerPath = platform::Utf8ToUtf16(path);
    std::shared_ptr<ServedContainer> container;
    {
      std::lock_guard lock(ContainerLock);
      container = WebContainer;
    }
    if (!container || !container->IsOpen()) {
      TraceFile(tracing, "HTTP GET 503", path);
      return Unavailable();
    }
    std::shared_ptr<const std::string> body;
    if (!tracing) {
      body = container->FileBytes(containerPath);
    } else if (container->FileExists(containerPath) && !container->DirectoryExists(containerPath)) {
      // Step by step, so an export that never ends shows in the trace.
      TraceFile(tracing, "HTTP SFS Export START", path);
      body = container->ExportShared(containerPath);
      TraceFile(tracing, "HTTP SFS Export OK", path, " Size=" + std::to_string(body->size()));
    }
    if (!body) {
      TraceFile(tracing, "HTTP GET 404", path);
      return NotFound();
    }
    const std::string_view type = ContentTypeForExtension(LowerFileExtension(path));
    TraceFile(tracing, "HTTP GET OK", path);
    return WebResponse{200, std::string(type), "utf-8", std::move(body)};
  } catch (const std::exception& e) {
    TraceFile(tracing, "HTTP GET EXCEPTION", path,
              std::string(" Message=[") + e.what() + "]");
    return TextAnswer(500, "text/plain",
                      std::string("500 Internal Server Error\r\n") + e.what());
  }
}

int LocalHttpServer::Activate(int port, ServerLimits limits) {
  if (listener_) throw std::runtime_error("LocalHttpServer.Activate - already active");
  AllowDescriptors(ConnectionWatch::CeilingOf(limits));
  const int socket = ListenOn(port);
  const int bound = BoundPort(socket);
  auto listener = std::make_unique<Listener>(*this, limits, bound);
  if (!listener->workers.StartOne()) {
    close(socket);
    throw std::runtime_error("LocalHttpServer.Activate - cannot serve " + std::string(kHost) + ":" +
                             std::to_string(bound));
  }
  listener->acceptor = std::make_unique<Acceptor>(socket, listener->workers, listener->watch);
  listener_ = std::move(listener);
  return bound;
}

void LocalHttpServer::Deactivate() { listener_.reset(); }

bool LocalHttpServer::AcceptsToken(std::string_view appTokenHeader) const {
  return !AppToken.empty() && TokensEqual(appTokenHeader, AppToken);
}

bool LocalHttpServer::Active() const { return listener_ != nullptr; }

}  // namespace webhost
