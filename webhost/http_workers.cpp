#include "webhost/http_workers.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/trace.h"
#include "webhost/connection_watch.h"
#include "webhost/request_checks.h"

namespace webhost {
namespace {

// A request line and its header fit in this; a longer one is refused by the
// library (431) before it reaches the token check.
constexpr std::size_t kConnectionMemory = 32 * 1024;
// Each connection's send buffer, fixed: grown by the kernel, a few
// connections took megabytes each while large answers to the rest waited
// seconds. Kept small, the workers do the sending; a wider buffer evens out
// the shares further, but the kernel then sends on the reading client's time
// and a busy client takes less a second (bench/webhost/notes.md).
constexpr int kSendBuffer = 128 * 1024;

// Set while the worker running on this thread asks the container, so that
// new connections pass it over.
thread_local std::atomic<bool>* workerAnswering = nullptr;

}  // namespace

constinit thread_local WorkerWake* workerWake = nullptr;

WorkerWake::WorkerWake(int libraryEvents) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;
  if (fd_.Get() < 0 || epoll_ctl(libraryEvents, EPOLL_CTL_ADD, fd_.Get(), &event) != 0) {
    throw std::runtime_error("HTTP worker without a wake-up");
  }
}

void WorkerWake::Signal() {
  signalled_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(fd_.Get(), &one, sizeof(one));
}

bool WorkerWake::Take() {
  if (!signalled_.exchange(false)) return false;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(fd_.Get(), &count, sizeof(count));
  return true;
}

AnsweringMark::AnsweringMark() {
  if (workerAnswering != nullptr) workerAnswering->store(true, std::memory_order_relaxed);
}

AnsweringMark::~AnsweringMark() {
  if (workerAnswering != nullptr) workerAnswering->store(false, std::memory_order_relaxed);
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

Workers::Workers(unsigned count, std::size_t connections, Serving& serving, ConnectionWatch& watch)
    : count_(count), connections_(connections), serving_(serving), watch_(watch) {
  workers_.reserve(count);
}

Workers::~Workers() = default;

bool Workers::StartOne() {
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

void Workers::Add(int fd, const sockaddr_in& address) {
  const std::size_t started = workers_.size();
  for (std::size_t tried = 1; tried < started && Next().Answering(); ++tried) {
    next_ = (next_ / kConnectionsAWorker + 1) * kConnectionsAWorker;
  }
  Next().Add(fd, address);
  ++next_;
}

Acceptor::Acceptor(int listening, Workers& workers, ConnectionWatch& watch)
    : listening_(listening), stop_(eventfd(0, EFD_CLOEXEC)), workers_(workers), watch_(watch) {
  if (stop_ < 0) {
    close(listening_);
    throw std::runtime_error("LocalHttpServer.Activate - cannot create an event descriptor");
  }
  thread_ = std::thread([this] { Run(); });
}

Acceptor::~Acceptor() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof(one));
  thread_.join();
  close(stop_);
  close(listening_);
}

void Acceptor::Run() {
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
void Acceptor::StartAnother() {
  if (!starting_) return;
  const bool started = workers_.StartOne();
  if (!started) platform::Trace("HTTP worker not started; serving with fewer");
  starting_ = started && !workers_.AllStarted();
}

Acceptor::Taken Acceptor::AcceptOne() {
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

}  // namespace webhost
