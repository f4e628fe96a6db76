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
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webhost/client_backlog.h"
#include "webhost/connection_watch.h"

namespace webhost {

class WorkerWake;

using SharedBytes = std::shared_ptr<const std::string>;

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
    std::size_t Read(std::uint64_t position, char* buffer, std::size_t most) const;

   private:
    friend class SendGate;
    SendGate& gate_;
    MHD_Connection* const connection_;
    ConnectionWatch::Watched* const watched_;
    const std::optional<ClientBacklog> backlog_;
    const SharedBytes bytes_;
  };

  explicit SendGate(std::size_t unreadAtClients);
  ~SendGate() { Open(); }
  SendGate(const SendGate&) = delete;
  SendGate& operator=(const SendGate&) = delete;

  // Resumes every held connection and holds none from now on. Before the
  // workers stop: the library refuses to stop with a connection suspended.
  void Open();

 private:
  static constexpr std::uint32_t kLeastShare = 64 * 1024;
  static constexpr std::chrono::milliseconds kLook{1};

  struct Held {
    MHD_Connection* connection;
    ConnectionWatch::Watched* watched;
    ClientBacklog backlog;
    WorkerWake* workerWake;
  };

  std::uint32_t Share() const;
  bool Holds(const Answer& answer);
  static void Resume(const Held& held);
  void Watch();

  const std::uint32_t budget_;
  std::atomic<unsigned> answers_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;  // mutex_
  std::vector<Held> held_;  // mutex_
  std::thread thread_;  // started at the first hold
};

// The library's answer for `bytes` through the gate; nothing for a small
// answer.
MHD_Response* GatedResponse(SendGate& gate, MHD_Connection* connection, const SharedBytes& bytes);

}  // namespace webhost
