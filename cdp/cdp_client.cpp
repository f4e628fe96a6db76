#include "cdp/cdp_client.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "cdp/protocol_json.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/messages.h"

namespace cdp {
namespace {

// Bounds each sleep, so that the budget and posts from elsewhere are seen.
constexpr int kWaitSliceMs = 10;
// How late past its budget a SendAsync command may settle.
constexpr int kExpiryCheckMs = 50;
// How many timed-out commands keep their cap for a late reply.
constexpr std::size_t kExpiredCapsKept = 1024;

// Reads the top-level "id" of a message and stops there: the browser writes
// it first, so a reply of any size is known by its head.
class HeadIdReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, HeadIdReader> {
 public:
  bool Default() { return Value({}); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) { return Value({text, length}); }
  bool String(const char* text, rapidjson::SizeType length, bool) { return Value({text, length}); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    isId_ = depth_ == 1 && std::string_view(text, length) == "id";
    return true;
  }
  bool StartObject() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  long long Id() const { return id_; }

 private:
  bool Value(std::string_view text) {
    if (!isId_) return true;
    const long long id = core::ParseDecimalInt(text);
    id_ = id > 0 ? id : -1;
    return false;
  }
  bool Open() {
    isId_ = false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool isId_ = false;
  long long id_ = -1;
};

long long HeadMessageId(std::string_view message) {
  HeadIdReader head;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(message.data(), message.size());
  reader.Parse<core::kJsonReadFlags>(stream, head);
  return head.Id();
}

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
  // Whoever waits on a SendAsync command may be gone already.
  asyncCommands_.clear();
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

void CdpClient::SendAsync(std::string_view command, int id, int budgetMs, std::size_t maxReplyBytes,
                          OutcomeHandler settle) {
  CDP_Send(command);
  smallestCap_ = std::min(smallestCap_, maxReplyBytes);
  asyncCommands_[id] = AsyncCommand{std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs),
                                    maxReplyBytes, std::move(settle)};
  if (!expiryTimer_) {
    expiryTimer_ = std::make_unique<platform::Timer>();
    expiryTimer_->SetInterval(kExpiryCheckMs);
    expiryTimer_->SetOnTimer([this] { SettleExpired(); });
  }
  expiryTimer_->SetEnabled(true);
}

bool CdpClient::RefuseOversizedReply(std::string_view message) {
  if (asyncCommands_.empty() && expiredCaps_.empty()) smallestCap_ = SIZE_MAX;
  if (message.size() <= smallestCap_) return false;
  const long long id = HeadMessageId(message);
  if (id <= 0 || id > INT32_MAX) return false;
  const std::string refusal = "reply too large: " + std::to_string(message.size()) + " bytes, at most ";
  if (const auto entry = asyncCommands_.find(static_cast<int>(id));
      entry != asyncCommands_.end() && message.size() > entry->second.maxReplyBytes) {
    const OutcomeHandler settle = std::move(entry->second.settle);
    const std::size_t cap = entry->second.maxReplyBytes;
    asyncCommands_.erase(entry);
    core::Log("HandleCDPResponse refused id=" + std::to_string(id) + ": " + std::to_string(message.size()) + " bytes");
    settle(CommandOutcome{{}, refusal + std::to_string(cap)});
    return true;
  }
  const auto late = std::find_if(expiredCaps_.begin(), expiredCaps_.end(),
                                 [id](const std::pair<int, std::size_t>& entry) { return entry.first == id; });
  if (late == expiredCaps_.end() || message.size() <= late->second) return false;
  core::Log("HandleCDPResponse dropped the late reply id=" + std::to_string(id) + ": " +
            std::to_string(message.size()) + " bytes");
  expiredCaps_.erase(late);
  return true;
}

void CdpClient::SettleExpired() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<OutcomeHandler> expired;
  for (auto entry = asyncCommands_.begin(); entry != asyncCommands_.end();) {
    if (entry->second.deadline > now) {
      ++entry;
      continue;
    }
    expired.push_back(std::move(entry->second.settle));
    expiredCaps_.emplace_back(entry->first, entry->second.maxReplyBytes);
    if (expiredCaps_.size() > kExpiredCapsKept) expiredCaps_.pop_front();
    entry = asyncCommands_.erase(entry);
  }
  if (asyncCommands_.empty() && expiryTimer_) expiryTimer_->SetEnabled(false);
  for (const OutcomeHandler& settle : expired) settle(CommandOutcome{std::string(kTimeoutReply), {}});
}

void CdpClient::SettleAll(const CommandOutcome& outcome) {
  std::map<int, AsyncCommand> ended;
  ended.swap(asyncCommands_);
  if (expiryTimer_) expiryTimer_->SetEnabled(false);
  for (auto& [id, command] : ended) command.settle(outcome);
}

void CdpClient::HandleCDPResponse(long long id, const std::string& message) {
  if (id < 0) return;
  if (const auto command = asyncCommands_.find(static_cast<int>(std::min<long long>(id, INT32_MAX)));
      command != asyncCommands_.end() && command->first == id) {
    const OutcomeHandler settle = std::move(command->second.settle);
    asyncCommands_.erase(command);
    settle(CommandOutcome{message, {}});
    return;
  }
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

void CdpClient::StopCDPReader(int boundMs) {
  if (!readerThread_) return;
  loop_.RemoveSleepHook(sleepHook_);
  readerThread_->Stop(boundMs);
  readerThread_.reset();
  readerStopped_ = true;
  SettleAll(CommandOutcome{std::string(kConnectionLostReply), {}});
}

}  // namespace cdp
