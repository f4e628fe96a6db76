#include "cdp/reader_thread.h"

#include <chrono>
#include <cstdio>

#include "core/log.h"
#include "platform/messages.h"
#include "platform/text.h"

namespace cdp {

TCDPReaderThread::TCDPReaderThread(const WsConnection* connection, platform::MessagePoster target,
                                   std::uintptr_t windowHandle)
    : websocket_(connection != nullptr ? connection->websocket : nullptr), target_(std::move(target)) {
  char handle[16];
  std::snprintf(handle, sizeof handle, "%08X", static_cast<unsigned>(windowHandle & 0xFFFFFFFFu));
  core::Log(std::string("TCDPReaderThread ctor: hwnd=") + handle);
  thread_ = std::thread([this] { Execute(); });
}

TCDPReaderThread::~TCDPReaderThread() { Stop(0); }

void TCDPReaderThread::Execute() {
  core::Log("TCDPReaderThread Execute: start");
  const WsConnection connection{websocket_};
  try {
    while (!terminated_.load()) {
      std::string message = WS_Recv(connection);
      core::Log("TCDPReaderThread WS_Recv returned, len=" + std::to_string(platform::Utf16Length(message)));
      if (message.empty()) {
        core::Log("TCDPReaderThread: empty msg \u2192 break");
        break;
      }
      // A post after the window is gone fails and frees the text.
      target_.Post(platform::WM_CDPMSG, 0, 0, std::move(message));
      CountPost();
      core::Log("TCDPReaderThread: PostMessage(WM_CDPMSG)");
    }
  } catch (...) {
    core::Log("TCDPReaderThread: exception \u2192 notify error");
    // Waits see the loss before the window hears of it. A stop asked for the
    // end of the socket, so it is no loss to report.
    MarkEnded();
    if (!terminated_.load()) target_.Post(platform::WM_CDPMSG, 1, 0);
  }
  core::Log("TCDPReaderThread Execute: end");
  MarkEnded();
}

void TCDPReaderThread::CountPost() {
  std::lock_guard lock(stateMutex_);
  posted_.fetch_add(1);
  stateChanged_.notify_all();
}

void TCDPReaderThread::MarkEnded() {
  std::lock_guard lock(stateMutex_);
  ended_.store(true);
  posted_.fetch_add(1);
  stateChanged_.notify_all();
}

void TCDPReaderThread::WaitForPost(std::uint64_t seen, int boundMs) {
  std::unique_lock lock(stateMutex_);
  stateChanged_.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return posted_.load() != seen; });
}

void TCDPReaderThread::Stop(int boundMs) {
  if (!thread_.joinable()) return;
  terminated_.store(true);
  if (websocket_ && !Ended()) websocket_->Shutdown(kWsCloseNormal);
  {
    std::unique_lock lock(stateMutex_);
    stateChanged_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return ended_.load(); });
  }
  // A peer that does not answer the close frame leaves the receive blocked;
  // and after the close frame the socket is of no further use.
  if (websocket_) websocket_->Abort();
  thread_.join();
}

}  // namespace cdp
