// Numbered DevTools commands over the one connection: the id counters, the
// table of commands that wait for their replies, the waiting itself, and the
// reader thread that delivers every message to the UI thread. The main
// window owns one CdpClient and wires its window procedure's replies to
// HandleCDPResponse.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cdp/message_ids.h"
#include "cdp/reader_thread.h"
#include "cdp/ws_transport.h"
#include "platform/timer.h"
#include "platform/ui_loop.h"

namespace cdp {

// What SendAndWait answers when the budget runs out.
inline constexpr std::string_view kTimeoutReply = R"({"error":"timeout"})";
// What SendAndWait answers when the connection ends while it waits.
inline constexpr std::string_view kConnectionLostReply = R"({"error":"connection lost"})";

struct PendingRequest {
  bool done = false;
  std::string response;  // the whole reply once done
};

// How a command sent with SendAsync ended.
struct CommandOutcome {
  // The whole reply, kTimeoutReply or kConnectionLostReply; empty when the
  // reply was refused.
  std::string reply;
  // Why the reply was refused (larger than the command allowed); empty
  // otherwise.
  std::string refusal;
};

// Sends the command, then reads the connection itself until the reply whose
// "id" equals the command's id arrives; every other message is dropped.
// Raises when the connection ends first. Only while no reader thread runs.
std::string SendAndReadReply(const WsConnection& connection, std::string_view command);

// The "id" of a received message: a number, or a string of digits; -1 when
// the text is not a JSON object or has no such positive id.
long long MessageId(std::string_view message);

class CdpClient {
 public:
  // How long StopCDPReader waits by default for the browser to answer the
  // close frame before it ends the socket itself.
  static constexpr int kStopBoundMs = 1000;

  // Replies are awaited by pumping `loop`, whose posts the reader makes.
  explicit CdpClient(platform::UiLoop& loop, std::uintptr_t windowHandle = 0);
  ~CdpClient();  // stops the reader and closes the connection
  CdpClient(const CdpClient&) = delete;
  CdpClient& operator=(const CdpClient&) = delete;

  // The program-wide connection record; set-up stores WS_Connect's result here.
  WsConnection& Connection() { return connection_; }
  MessageIds& Ids() { return ids_; }
  int NextMessageId() { return ids_.NextMessageId(); }  // any thread

  // Sends a command whose reply nobody awaits; raises what WS_Send raises.
  void CDP_Send(std::string_view command);

  // Registers `id`, sends, and pumps the UI loop until the reply with that id
  // is filed by HandleCDPResponse: returns the reply, kTimeoutReply once
  // `budgetMs` has passed, or kConnectionLostReply as soon as the connection
  // is lost or stopped (also by a handler that runs while this one waits).
  // Reads the connection itself meanwhile, in the reader's stead (each read
  // bounded by 10 ms): what it reads reaches the window procedure in order,
  // at once when nothing posted waits. Messages posted to the loop are
  // handled as they come; the loop's other events every 10 ms at least.
  // Nests: an inner call waits for its own id. A failed send raises. UI
  // thread only.
  std::string SendAndWait(std::string_view command, int id, int budgetMs);

  using OutcomeHandler = std::function<void(CommandOutcome outcome)>;
  // Registers `id`, sends, and returns at once: `settle` runs once, on the UI
  // thread, with the reply, or kTimeoutReply once `budgetMs` has passed, or
  // kConnectionLostReply when the reader stops; a reply larger than
  // `maxReplyBytes` is refused (RefuseOversizedReply) before anyone parses
  // it. Nothing waits, so any number may be outstanding. A failed send
  // raises and `settle` never runs. UI thread only.
  void SendAsync(std::string_view command, int id, int budgetMs, std::size_t maxReplyBytes, OutcomeHandler settle);
  // True, and the command settled with a refusal, when `message` is the
  // reply of a SendAsync command and larger than that command allows (or
  // the late reply of one that timed out). Reads the head of the message
  // only. Cheap while the message is small.
  bool RefuseOversizedReply(std::string_view message);
  std::size_t AsyncCommandCount() const { return asyncCommands_.size(); }

  // Files a received message as the reply of its id when a call waits for it.
  void HandleCDPResponse(const std::string& message);
  // The same, with the id the caller has read already (MessageId).
  void HandleCDPResponse(long long id, const std::string& message);

  const std::map<int, PendingRequest>& PendingRequests() const { return pendingRequests_; }

  // Starts the reader on the connection; nothing when one exists already.
  void StartCDPReader();
  // Ends the reader (close frame, a wait of at most `boundMs` for the
  // browser's answer, then the socket is ended) and deletes it; nothing when
  // none exists. Every wait ends then. A program that is ending, and has told
  // the browser to close, passes 0: it needs no answer.
  void StopCDPReader(int boundMs = kStopBoundMs);
  bool ReaderExists() const { return readerThread_ != nullptr; }
  // The reader's looks so far (TCDPReaderThread::LooksSoFar); none without
  // a reader.
  TCDPReaderThread::Looks ReaderLooks() const {
    return readerThread_ ? readerThread_->LooksSoFar() : TCDPReaderThread::Looks{};
  }
  // The reader has ended (close frame or failure), or was stopped: no reply
  // can come any more until a new reader starts.
  bool ConnectionLost() const { return readerStopped_ || (readerThread_ && readerThread_->Ended()); }

 private:
  struct AsyncCommand {
    std::chrono::steady_clock::time_point deadline;
    std::size_t maxReplyBytes;
    OutcomeHandler settle;
  };
  void SettleExpired();
  // Ends every SendAsync command with `outcome`.
  void SettleAll(const CommandOutcome& outcome);

  platform::UiLoop& loop_;
  const std::uintptr_t windowHandle_;
  WsConnection connection_;
  MessageIds ids_;
  std::map<int, PendingRequest> pendingRequests_;
  std::unique_ptr<TCDPReaderThread> readerThread_;
  int sleepHook_ = 0;  // the loop's hook that tells the reader the loop sleeps
  bool readerStopped_ = false;
  std::chrono::steady_clock::time_point lastPumped_{};  // the last full turn of the loop inside a wait
  std::map<int, AsyncCommand> asyncCommands_;
  // The caps of SendAsync commands that timed out, newest last: a late reply
  // past its cap is dropped unread too.
  std::deque<std::pair<int, std::size_t>> expiredCaps_;
  // No cap of the commands above is smaller (it may be larger than theirs).
  std::size_t smallestCap_ = SIZE_MAX;
  std::unique_ptr<platform::Timer> expiryTimer_;  // made with the first SendAsync
};

}  // namespace cdp
