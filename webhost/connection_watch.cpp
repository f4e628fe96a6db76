#include "webhost/connection_watch.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace webhost {

ConnectionWatch::ConnectionWatch(const ServerLimits& limits)
    : allowed_(limits.HeaderTime),
      slowestRead_(limits.SlowestRead),
      cap_(std::max(1U, limits.Connections)),
      ceiling_(CeilingOf(limits)) {}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t ConnectionWatch::CeilingOf(const ServerLimits& limits) {
  const std::size_t slots = std::max(1U, limits.Connections);
  return slots + std::max<std::size_t>(1, slots / 8);
}

void ConnectionWatch::StartClock() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Watch(); });
}

bool ConnectionWatch::Full() {
  std::lock_guard lock(mutex_);
  return watched_.size() >= ceiling_;
}

void ConnectionWatch::Accepted(int fd) {
  std::lock_guard lock(mutex_);
  // A number still listed belongs to a connection the library dropped
  // without a word; it is closed, so there is nothing to shut down.
  if (const auto old = watched_.find(fd); old != watched_.end()) Forget(old);
  if (InSlots() >= cap_) ShedExpired();
  const bool slot = InSlots() < cap_;
  if (!slot) ++turnedAway_;
  watched_.emplace(fd, std::make_unique<Watched>(fd, Deadline(), !slot));
}

void ConnectionWatch::Refused(int fd) {
  std::lock_guard lock(mutex_);
  if (const auto found = watched_.find(fd); found != watched_.end()) Forget(found);
}

ConnectionWatch::Watched* ConnectionWatch::Started(int fd) {
  std::lock_guard lock(mutex_);
  const auto found = watched_.find(fd);
  return found == watched_.end() ? nullptr : found->second.get();
}

void ConnectionWatch::Closed(const Watched* watched) {
  std::lock_guard lock(mutex_);
  if (const auto found = watched_.find(watched->fd); found != watched_.end() && found->second.get() == watched) {
    Forget(found);
  }
}

void ConnectionWatch::Answering(Watched& watched) const {
  watched.answering = true;
  Rearm(watched);
}

void ConnectionWatch::Answered(Watched& watched) const {
  watched.answering = false;
  Rearm(watched);
}

ConnectionWatch::Clock::rep ConnectionWatch::Deadline() const {
  return (Clock::now() + allowed_).time_since_epoch().count();
}

void ConnectionWatch::Rearm(Watched& watched) const {
  Clock::rep deadline = watched.deadline;
  while (deadline != 0 && !watched.deadline.compare_exchange_weak(deadline, Deadline())) {
  }
}

// mutex_ held. Every deadline is set a header time after its setting, so
// none falls before the earliest one seen at the last pass.
void ConnectionWatch::ShedExpired() {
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
bool ConnectionWatch::ShutDown(Watched& watched) {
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

void ConnectionWatch::Forget(Map::iterator entry) {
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
bool ConnectionWatch::TooSlow(Watched& watched, Clock::rep now) const {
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

void ConnectionWatch::Watch() {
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

}  // namespace webhost
