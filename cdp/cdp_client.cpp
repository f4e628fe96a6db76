#include "cdp/cdp_client.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "cdp/protocol_json.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/messages.h"

namespace cdp {
namespace {

// Bounds each sleep, so that the budget and posts from elsewhere are seen.
constexpr int kWaitSliceMs = 10;

}  // namespace

long long MessageId(std::string_view message) {
  if (message.find("\"id\"") == std::string_view::npos) return -1;
  const std::unique_ptr<core::JsonDocument> document = core::ParseJson(message);
  return document ? MessageId(*document) : -1;
}

std::string SendAndReadReply(const WsConnection& connection, std::string_view command) {
  const long long id = MessageId(command);
  WS_Send(connection, command);
  for (;;) {
    std::string message = WS_Recv(connection);
    if (message.empty()) throw std::runtime_error("WebSocket closed before the reply");
    const long long replyId = MessageId(message);
    // A command without an id takes the first reply of any id.
    if (replyId > 0 && (id < 0 || replyId == id)) return message;
  }
}

CdpClient::CdpClient(platform::UiLoop& loop, std::uintptr_t windowHandle)
    : loop_(loop), windowHandle_(windowHandle) {}

CdpClient::~CdpClient() {
  StopCDPReader();
  WS_Close(connection_);
}

void CdpClient::CDP_Send(std::string_view command) { WS_Send(connection_, command); }

std::string CdpClient::SendAndWait(std::string_view command, int id, int budgetMs) {
  pendingRequests_[id] = PendingRequest{};
  try {
    CDP_Send(command);
  } catch (...) {
    pendingRequests_.erase(id);
    throw;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  bool drainedAfterLoss = false;
  for (;;) {
    const auto entry = pendingRequests_.find(id);
    if (entry != pendingRequests_.end() && entry->second.done) {
      std::string reply = std::move(entry->second.response);
      pendingRequests_.erase(entry);
      return reply;
    }
    if (ConnectionLost()) {
      // Everything read before the loss was marked stands in the queue: a
      // reply may be among it.
      if (!drainedAfterLoss) {
        drainedAfterLoss = true;
        loop_.ProcessMessages();
        continue;
      }
      break;
    }
    const Clock::time_point now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (elapsed >= budgetMs) {
      pendingRequests_.erase(id);
      return std::string(kTimeoutReply);
    }
    const int sliceMs = static_cast<int>(std::min<long long>(kWaitSliceMs, budgetMs - elapsed));
    if (!readerThread_) {
      loop_.WaitMessages(sliceMs);
      continue;
    }
    // The loop's other events wait for a slice at most. They are handled
    // here, while the browser works on the command, and not between its
    // reply and the caller.
    if (!loop_.NothingPending() || now - lastPumped_ >= std::chrono::milliseconds(kWaitSliceMs)) {
      lastPumped_ = now;
      loop_.ProcessMessages();
      continue;  // a handler may have completed the request, or the reader lost the connection
    }
    // This thread reads the socket itself, so the reply wakes it directly.
    // What it reads goes to the window in order: handled at once when no
    // message read earlier waits in the loop, posted behind them otherwise.
    std::string taken;
    if (readerThread_->ReceiveWhileWaiting(
            sliceMs, [this] { return loop_.NothingPending(); }, taken)) {
      platform::WindowMessage message{platform::WM_CDPMSG, 0, 0, std::move(taken)};
      // Handlers may stop the reader (and nest waits) in here.
      loop_.HandleNow(message);
    }
  }
  pendingRequests_.erase(id);
  return std::string(kConnectionLostReply);
}

void CdpClient::HandleCDPResponse(const std::string& message) { HandleCDPResponse(MessageId(message), message); }

void CdpClient::HandleCDPResponse(long long id, const std::string& message) {
  if (id < 0) return;
  const auto entry = pendingRequests_.find(static_cast<int>(std::min<long long>(id, INT32_MAX)));
  if (entry == pendingRequests_.end() || entry->first != id) return;
  entry->second.done = true;
  entry->second.response = message;
  core::Log("HandleCDPResponse matched id=" + std::to_string(id));
}

void CdpClient::StartCDPReader() {
  if (readerThread_) return;
  readerStopped_ = false;
  readerThread_ = std::make_unique<TCDPReaderThread>(&connection_, loop_.Poster(), windowHandle_);
  sleepHook_ = loop_.AddSleepHook([reader = readerThread_.get()] { reader->LoopSleeps(); });
}

void CdpClient::StopCDPReader() {
  if (!readerThread_) return;
  loop_.RemoveSleepHook(sleepHook_);
  readerThread_->Stop(kStopBoundMs);
  readerThread_.reset();
  readerStopped_ = true;
}

}  // namespace cdp
