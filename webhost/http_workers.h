// The threads that run the library: an acceptor that takes connections as
// they come, and workers, one a core, each running one of the library's
// event-driven daemons, so idle and slow connections cost a descriptor and a
// little memory each, never a thread. A worker is woken at once for a
// connection added or resumed from another thread, and is passed over for
// new connections while it asks the container for an answer.
#pragma once

#include <microhttpd.h>
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace webhost {

class ConnectionWatch;
struct Serving;

// Lets another thread wake a worker waiting in the library's own wait: an
// event descriptor in the library's epoll set under a null mark, which the
// library passes over, so a worker's wait is one system call and costs no
// extra call a request. Edge-triggered: each signal ends one wait, and the
// descriptor is read only when a signal was given.
class WorkerWake {
 public:
  // Throws when the descriptor cannot be made or added.
  explicit WorkerWake(int libraryEvents);

  // The flag is set before the write, so a worker that finds it clear will
  // still be woken by the write that follows.
  void Signal();
  // On the worker's thread after each wait: true once for any signals given.
  bool Take();

 private:
  const platform::UniqueFd fd_;
  std::atomic<bool> signalled_{false};
};

// The wake-up of the worker running on this thread (none on any other): a
// connection it suspends is resumed from another thread, and the library
// then needs its worker to look again.
extern constinit thread_local WorkerWake* workerWake;

// Marks the worker running on this thread, while it lives, as asking the
// container, so that new connections pass it over.
class AnsweringMark {
 public:
  AnsweringMark();
  ~AnsweringMark();
  AnsweringMark(const AnsweringMark&) = delete;
  AnsweringMark& operator=(const AnsweringMark&) = delete;
};

class Worker;

// The workers, one a core, so idle and slow connections cost a descriptor
// and a little memory each, never a thread. One starts with the server, so
// the first answer does not wait for a thread a core to start; the acceptor
// starts the rest.
class Workers {
 public:
  Workers(unsigned count, std::size_t connections, Serving& serving, ConnectionWatch& watch);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False when the library or the system cannot start another.
  bool StartOne();
  bool AllStarted() const { return workers_.size() == count_; }

  // Two connections a worker, in turn over the workers started: requests on
  // both that come together are served at one wake-up, which costs the system
  // far less than two threads woken once each (bench/webhost/notes.md). A
  // worker busy with an answer is passed over, so a new connection does not
  // wait behind a slow export.
  void Add(int fd, const sockaddr_in& address);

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
  // Takes the listening socket over, closed also when this throws.
  Acceptor(int listening, Workers& workers, ConnectionWatch& watch);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

 private:
  enum class Taken { kOne, kNone, kNoRoom };

  void Run();
  void StartAnother();
  Taken AcceptOne();

  const int listening_;
  const int stop_;
  Workers& workers_;
  ConnectionWatch& watch_;
  bool starting_ = !workers_.AllStarted();  // the acceptor's thread only
  std::thread thread_;
};

}  // namespace webhost
