// The receiver of the DevTools connection once set-up is done: a thread
// that receives whole messages and posts each to the main window as
// WM_CDPMSG (wParam 0) with the text as its owned payload, in order of
// arrival. A failed receive posts WM_CDPMSG with wParam 1 (connection lost)
// and ends the thread; a close frame ends it quietly.
//
// A thread that waits for a reply may take the receiving over for a while
// (ReceiveWhileWaiting): it reads and posts exactly as the thread would, so
// the reply wakes the one thread that needs it instead of passing through
// two. Only one of them reads the socket at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cdp/ws_transport.h"
#include "platform/ui_loop.h"
#include "platform/unique_fd.h"

namespace cdp {

// Keeps a message past kMaxEventBytes only when it is a reply: the document
// built from an event is many times its text, so a larger event is dropped
// unparsed and logged. A message counts as a reply when an "id" member of
// its top-level object comes within its first kMaxEventBytes (give or take
// the receive buffer that passes them); a reply whose "id" comes later is
// replaced by an error reply to that id, so the call that waits for it is
// answered.
class EventSizeGuard final : public WsMessageGuard {
 public:
  // Twice the largest call a page may make, so that such a call, escaped
  // into its event, still reaches the bridge and is refused with its reason.
  static constexpr std::size_t kMaxEventBytes = std::size_t{32} << 20;

  EventSizeGuard() : WsMessageGuard(kMaxEventBytes) {}
  bool Keep(std::string_view head) override;
  void Skipped(std::string_view piece) override;
  std::string Dropped() override;

 private:
  void Scan(std::string_view bytes);
  void Collect(char c);

  // The top-level object of the message as far as it has been read.
  struct Shape {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    bool expectKey = false;
    bool inKey = false;
    std::string key;      // the member name being read, its first bytes
    std::string valueOf;  // the member whose value is being read
    bool sawId = false;
    std::string id;       // the "id" value's text
    std::string method;   // the "method" value's first bytes, for the log
    std::size_t bytes = 0;
  };
  Shape shape_;
};

class TCDPReaderThread {
 public:
  // After a waiter gives the receiving back, the thread takes it up again
  // only once this much time has passed without another waiter: calls that
  // follow one another closely then cost the thread no wake-up each. Once
  // the waiter's loop has gone to sleep (LoopSleeps), bounds how late a
  // message that nobody waits for may be read.
  static constexpr std::chrono::milliseconds kResumeAfter{5};
  // While waits keep following one another, the thread looks whether they
  // have ended after kResumeAfter, then after twice as long each time, up
  // to this: a thread woken every few milliseconds slowed every client of
  // the browser by several per cent. Bounds how late a message may be read
  // while the waiter's thread is busy without sleeping in its loop.
  static constexpr std::chrono::milliseconds kLookAtMost{80};
  // The thread's name, as `top -H` and the debugger show it.
  static constexpr const char* kThreadName = "cdp-reader";

  // Starts receiving at once on the socket that `connection` holds now (the
  // thread keeps its own reference to it). `windowHandle` only names the
  // target in the log.
  TCDPReaderThread(const WsConnection* connection, platform::MessagePoster target,
                   std::uintptr_t windowHandle);
  // Stops the thread as Stop does.
  ~TCDPReaderThread();
  TCDPReaderThread(const TCDPReaderThread&) = delete;
  TCDPReaderThread& operator=(const TCDPReaderThread&) = delete;

  // Tells the thread to end, sends the close frame so that the peer's answer
  // ends the pending receive, waits at most `boundMs` for it, then ends the
  // socket for both directions and joins. Never hangs on a silent peer.
  // The connection is done with afterwards; only WS_Close remains.
  void Stop(int boundMs);

  // The receiving has ended: a close frame, a failure or a stop.
  bool Ended() const { return ended_.load(); }

  // Takes the receiving from the thread (waiting while it finishes a message
  // it has begun), waits at most `boundMs` for the next message and receives
  // and posts it, or marks the end, as the thread would; then hands the
  // receiving back. A message that stops half-way for longer is left for the
  // next receive, which goes on with it. Returns at once once ended. One
  // caller at a time; the caller must not hold it while it handles messages,
  // for a handler may wait for messages from the thread.
  // When `takeIfIdle` answers true while the receiving is still held (no
  // message read earlier waits), the message is not posted but moved to
  // `taken` and true returned: the caller handles it before anything the
  // thread posts afterwards.
  bool ReceiveWhileWaiting(int boundMs, const std::function<bool()>& takeIfIdle, std::string& taken);

  // The waiter's loop is about to sleep: no wait follows soon, so the thread
  // takes the receiving up kResumeAfter after the last wait ended.
  void LoopSleeps();

  // The thread's looks so far: how often its own clock woke it while waits
  // went on, and how often the looks started again from kResumeAfter (after
  // a turn that read something, or once the waiter's loop slept). Between
  // two starts each look comes twice as late as the one before, up to
  // kLookAtMost; nothing else wakes the thread while calls follow closely.
  struct Looks {
    std::uint64_t timed = 0;
    std::uint64_t restarts = 0;
  };
  Looks LooksSoFar() const { return Looks{timedLooks_.load(), lookRestarts_.load()}; }

 private:
  using Clock = std::chrono::steady_clock;

  void Execute();
  bool AwaitTurn(std::unique_lock<std::mutex>& lock);
  // mutex_ held.
  void RestartLooks();
  // True when it read anything before it was asked off or the receiving ended.
  bool ReceiveUntilAsked(const WsConnection& connection);
  std::optional<std::string> Receive(const WsConnection& connection, Clock::time_point giveUpAt);
  void Post(std::string message);
  // The receiving failed: logged with its reason, and reported as a loss.
  void Lost(const std::string& reason);
  static void LogDelivered();
  void MarkEnded();

  std::shared_ptr<WebSocket> websocket_;
  platform::MessagePoster target_;
  EventSizeGuard guard_;  // one for both receivers: they take turns
  platform::UniqueFd wake_;  // an eventfd: a waiter asks the thread off the socket
  std::atomic<bool> terminated_{false};
  std::atomic<bool> ended_{false};

  std::mutex mutex_;
  std::condition_variable changed_;  // the receiving changed hands, a stop, or the end
  bool threadReceives_ = false;      // guarded by mutex_, as are the four below
  bool waiterReceives_ = false;
  Clock::time_point waiterLeft_{};
  bool loopSleeps_ = false;  // no wait since the waiter's loop last went to sleep
  Clock::duration look_ = kResumeAfter;  // the thread's next look while waits go on
  std::atomic<std::uint64_t> timedLooks_{0};
  std::atomic<std::uint64_t> lookRestarts_{0};

  std::thread thread_;  // last: starts after everything above exists
};

}  // namespace cdp
