// The one receiver of the DevTools connection once set-up is done: a thread
// that receives whole messages and posts each to the main window as
// WM_CDPMSG (wParam 0) with the text as its owned payload, in order of
// arrival. A failed receive posts WM_CDPMSG with wParam 1 (connection lost)
// and ends the thread; a close frame ends it quietly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "cdp/ws_transport.h"
#include "platform/ui_loop.h"

namespace cdp {

class TCDPReaderThread {
 public:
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

  // The thread has left its loop: a close frame, a failure or a stop.
  bool Ended() const { return ended_.load(); }
  // Counts the messages posted so far, and the end; any thread.
  std::uint64_t Posted() const { return posted_.load(); }
  // Blocks until Posted() differs from `seen` (a post, or the end) or
  // `boundMs` has passed. Any thread.
  void WaitForPost(std::uint64_t seen, int boundMs);

 private:
  void Execute();
  void MarkEnded();
  void CountPost();

  std::shared_ptr<WebSocket> websocket_;
  platform::MessagePoster target_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> posted_{0};
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;  // a post or the end
  std::thread thread_;  // last: starts after everything above exists
};

}  // namespace cdp
