// Keeps every connection on a clock, as any local process can connect and
// none may hold a slot for long: a request's header must come whole in time,
// an answer waiting for its client must be taken at the least rate, and at
// the cap the connections idle past their header time make room at once.
// No other connection is dropped for a newcomer: past the cap newcomers are
// turned away with an answer. The library owns the sockets; shutting one
// down makes it close the connection itself. Sockets are touched only under
// mutex_, and the library reports a connection closed before it closes the
// socket, so a number already reused by another connection is never shut
// down. The clock's thread also gives memory back after a crowd.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "webhost/local_http_server.h"
#include "webhost/memory_give_back.h"

namespace webhost {

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;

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

  explicit ConnectionWatch(const ServerLimits& limits);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // Descriptors held at most: every slot, the newcomers turned away and the
  // connections closing.
  static std::size_t CeilingOf(const ServerLimits& limits);
  std::size_t Ceiling() const { return ceiling_; }

  // The clock's thread, started once from the accepting thread: deadlines
  // fall a header time after a connection comes, so it need not run before
  // the first one is taken.
  void StartClock();

  // Before a connection is taken: false when not even a turned-away one
  // could be held; it then waits in the listen queue.
  bool Full();

  // From the accepting thread, before the library sees the socket. With
  // every slot taken it comes in turned away.
  void Accepted(int fd);
  // The library gave up the socket (closed it) before it started.
  void Refused(int fd);
  Watched* Started(int fd);
  void Closed(const Watched* watched);

  // The header came: from now on the answer must be taken in time.
  void Answering(Watched& watched) const;
  // The answer is out: the next request's header is due.
  void Answered(Watched& watched) const;

 private:
  using Map = std::unordered_map<int, std::unique_ptr<Watched>>;

  Clock::rep Deadline() const;
  // A connection already shut down stays so.
  void Rearm(Watched& watched) const;
  // mutex_ held.
  std::size_t InSlots() const { return watched_.size() - closing_ - turnedAway_; }
  void ShedExpired();
  bool ShutDown(Watched& watched);
  void Forget(Map::iterator entry);
  bool TooSlow(Watched& watched, Clock::rep now) const;
  void Watch();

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

// The library's hooks into the watch, whose address they are given.
ConnectionWatch::Watched* WatchedOf(MHD_Connection* connection);
void OnConnection(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code);
void OnRequestDone(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode);

}  // namespace webhost
