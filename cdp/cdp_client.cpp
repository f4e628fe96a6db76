#include "cdp/cdp_client.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/json.h"
#include "core/log.h"

namespace cdp {
namespace {

constexpr std::chrono::microseconds kSpinBeforeSleep(400);

}  // namespace

long long MessageId(std::string_view message) {
  if (message.find("\"id\"") == std::string_view::npos) return -1;
  const std::unique_ptr<core::JsonDocument> document = core::ParseJson(message);
  if (!document || !document->IsObject()) return -1;
  const long long id = core::GetJsonInt(document.get(), "id");
  return id > 0 ? id : -1;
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
      // The reader posts everything it read before it marks the loss: a
      // reply may still stand in the queue.
      if (!drainedAfterLoss) {
        drainedAfterLoss = true;
        loop_.ProcessMessages();
        continue;
      }
      break;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (elapsed >= budgetMs) {
      pendingRequests_.erase(id);
      return std::string(kTimeoutReply);
    }
    if (readerThread_ && Clock::now() - start < kSpinBeforeSleep) {
      // A reply mostly follows within a fraction of a millisecond, and waking
      // a sleeping thread costs about as much again: watch the reader's posts
      // for a moment before sleeping.
      const std::uint64_t seen = readerThread_->Posted();
      while (readerThread_->Posted() == seen && Clock::now() - start < kSpinBeforeSleep) {
        std::this_thread::yield();
      }
      loop_.ProcessMessages();
      continue;
    }
    loop_.WaitMessages(static_cast<int>(std::min<long long>(10, budgetMs - elapsed)));
  }
  pendingRequests_.erase(id);
  return std::string(kConnectionLostReply);
}

void CdpClient::HandleCDPResponse(const std::string& message) {
  const long long id = MessageId(message);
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
}

void CdpClient::StopCDPReader() {
  if (!readerThread_) return;
  readerThread_->Stop(kStopBoundMs);
  readerThread_.reset();
  readerStopped_ = true;
}

}  // namespace cdp
