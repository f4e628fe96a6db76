/*
 * Finds or creates a page target, attaches to it and sends commands in its session.
 * EnsurePageTarget goes from polling the target list to creating a page and then to waiting for an
 * announced one; its result is what AttachToTarget takes, and the session id from there goes to
 * SendSessionCommand. Until then the calling thread reads the connection itself, each read going
 * through ReceiveBefore, where a helper thread ends the socket if the deadline passes.
 */
#include "cdp/page_session.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "cdp/cdp_client.h"
#include "cdp/command_text.h"
#include "cdp/protocol_json.h"

namespace cdp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollPause(100);
// The markers are compared with the raw message text, so they match only JSON written without
// spaces around the colon. Those for ids end with the opening quote, which puts the value directly
// behind them.
constexpr std::string_view kCreationMarker = R"("method":"Target.targetCreated")";
constexpr std::string_view kPageMarker = R"("type":"page")";
constexpr std::string_view kTargetMarker = R"("targetId":")";
constexpr std::string_view kSessionMarker = R"("sessionId":")";

// Ends the socket when the deadline passes before Finish is called, so that
// a receive blocked on it returns.
class ReceiveWatchdog {
 public:
  ReceiveWatchdog(std::shared_ptr<WebSocket> socket, SteadyTime deadline)
      : socket_(std::move(socket)), deadline_(deadline), thread_([this] { Watch(); }) {}
  ~ReceiveWatchdog() { Finish(); }
  ReceiveWatchdog(const ReceiveWatchdog&) = delete;
  ReceiveWatchdog& operator=(const ReceiveWatchdog&) = delete;

  // Stops watching; true when the deadline had passed and the socket was ended.
  bool Finish() {
    {
      // Set under the lock so that Watch cannot miss it between testing the flag and going to
      // sleep.
      const std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    changed_.notify_one();
    // After the join the thread no longer writes expired_, so it is read without the lock. A
    // second call, as from the destructor, finds nothing to join and returns the same answer.
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns the flag's state even at the deadline itself, so a Finish that got in first leaves
    // the socket alone.
    if (changed_.wait_until(lock, deadline_, [this] { return finished_; })) return;
    expired_ = true;
    // The lock is still held, so a Finish arriving now waits until the socket has been ended, and
    // then reports true.
    socket_->Abort();
  }

  std::shared_ptr<WebSocket> socket_;
  const SteadyTime deadline_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread thread_;  // last: starts after everything above exists
};

// The text after the first `marker` up to the next double quote. False when
// the marker is missing or no quote closes the text.
bool TextAfterMarker(std::string_view message, std::string_view marker, std::string& text) {
  text.clear();
  const std::size_t at = message.find(marker);
  if (at == std::string_view::npos) return false;
  const std::size_t start = at + marker.size();
  const std::size_t end = message.find('"', start);
  if (end == std::string_view::npos) return false;
  text = message.substr(start, end - start);
  return true;
}

bool Spent(SteadyTime start, std::uint32_t budgetMs) {
  // A budget of 0 counts as spent at once, and PollForPage then sends nothing.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() >= budgetMs;
}

SteadyTime ReplyDeadline(int replyMs) { return Clock::now() + std::chrono::milliseconds(replyMs); }

std::string PollForPage(const WsConnection& connection, MessageIds& ids, std::string_view filter,
                        const TargetSearchBudget& budget) {
  const SteadyTime start = Clock::now();
  // The phase budget is checked only between rounds. With the defaults, a round begun just before
  // 8000 ms may wait another 10000 ms for its reply, and a reply that fails to come raises
  // SetupTimeout instead of ending the phase quietly.
  while (!Spent(start, budget.phaseMs)) {
    const int id = ids.NextCommandId();
    constexpr std::string_view kMethod = "Target.getTargets";
    const std::string reply =
        SendAndReadReplyBefore(connection, BrowserCommandText(id, kMethod), id, kMethod, ReplyDeadline(budget.replyMs));
    std::string target = ParseTargets(reply, filter);
    if (!target.empty()) return target;
    std::this_thread::sleep_for(kPollPause);
  }
  return {};
}

std::string DiscoverPage(const WsConnection& connection, MessageIds& ids, std::uint32_t phaseMs) {
  const int id = ids.NextCommandId();
  WS_Send(connection,
          BrowserCommandText(id, "Target.setDiscoverTargets", CommandParams().Bool("discover", true).Text()));
  // One deadline covers all the reads below, so a steady flow of other events cannot prolong the
  // phase. The reply to the command is not awaited; it is passed over like any message without the
  // markers.
  const SteadyTime deadline = Clock::now() + std::chrono::milliseconds(phaseMs);
  for (;;) {
    std::string message;
    try {
      message = ReceiveBefore(connection, deadline);
    } catch (const SetupTimeout&) {
      return {};
    }
    if (message.empty()) return {};  // the connection is closed: nothing more will come
    std::string target;
    if (message.find(kCreationMarker) != std::string::npos && message.find(kPageMarker) != std::string::npos &&
        TextAfterMarker(message, kTargetMarker, target)) {
      return target;
    }
  }
}

}  // namespace

std::string ReceiveBefore(const WsConnection& connection, SteadyTime deadline) {
  if (Clock::now() >= deadline) throw SetupTimeout();
  std::string message;
  // A receive cut off by the watchdog may fail with an error of its own. It is held back until the
  // watchdog has finished, so that the timeout is reported in its place; a message that arrives as
  // the deadline strikes is discarded too.
  std::exception_ptr failure;
  bool expired = false;
  {
    ReceiveWatchdog watchdog(connection.websocket, deadline);
    try {
      message = WS_Recv(connection);
    } catch (...) {
      failure = std::current_exception();
    }
    expired = watchdog.Finish();
  }
  if (expired) throw SetupTimeout();
  if (failure) std::rethrow_exception(failure);
  return message;
}

std::string ReadReplyBefore(const WsConnection& connection, int id, std::string_view method, SteadyTime deadline) {
  for (;;) {
    std::string message;
    try {
      message = ReceiveBefore(connection, deadline);
    } catch (const SetupTimeout&) {
      // Raised anew to add the name of the command, which ReceiveBefore does not know.
      throw SetupTimeout(method);
    }
    if (message.empty()) throw std::runtime_error("WebSocket closed before the reply");
    if (MessageId(message) == id) return message;
  }
}

std::string SendAndReadReplyBefore(const WsConnection& connection, std::string_view command, int id,
                                   std::string_view method, SteadyTime deadline) {
  WS_Send(connection, command);
  return ReadReplyBefore(connection, id, method, deadline);
}

std::string ParseTargets(std::string_view message, std::string_view filter) {
  const std::unique_ptr<ProtocolDocument> document = ParseProtocolJson(message);
  if (!document) throw std::runtime_error("getTargets: JSON parse error");
  const ProtocolValue* targets = core::FindMember(ObjectMember(document.get(), "result"), "targetInfos");
  if (targets == nullptr || !targets->IsArray()) throw std::runtime_error("getTargets: targetInfos missing");
  std::string firstPage;
  bool seenPage = false;
  for (const ProtocolValue& target : targets->GetArray()) {
    bool hasId = false;
    std::string targetId = StringMember(&target, "targetId", &hasId);
    if (!target.IsObject() || StringMember(&target, "type") != "page" || !hasId) continue;
    if (!filter.empty() && StringMember(&target, "url").find(filter) != std::string::npos) return targetId;
    // A separate flag, because an id that is present but empty also counts as the first page.
    if (!seenPage) {
      firstPage = std::move(targetId);
      seenPage = true;
    }
  }
  return firstPage;
}

std::string EnsurePageTarget(const WsConnection& connection, MessageIds& ids, std::string_view filter,
                             const TargetSearchBudget& budget) {
  // A page that does not match the filter also ends the search here, since ParseTargets falls back
  // to the first page; a new one is made only when the list stays without pages.
  std::string target = PollForPage(connection, ids, filter, budget);
  if (!target.empty()) return target;

  const int createId = ids.NextCommandId();
  // The new page is found through the list, not through this reply.
  constexpr std::string_view kCreate = "Target.createTarget";
  // Waiting for the reply keeps it from being left unread, but its content is not looked at: if
  // creation was refused, the next poll simply finds no page.
  SendAndReadReplyBefore(connection,
                         BrowserCommandText(createId, kCreate, CommandParams().String("url", "about:blank").Text()),
                         createId, kCreate, ReplyDeadline(budget.replyMs));
  target = PollForPage(connection, ids, filter, budget);
  if (!target.empty()) return target;

  return DiscoverPage(connection, ids, budget.phaseMs);
}

std::string AttachToTarget(const WsConnection& connection, MessageIds& ids, const std::string& targetId,
                           int replyMs) {
  const int id = ids.NextCommandId();
  constexpr std::string_view kAttach = "Target.attachToTarget";
  const std::string reply = SendAndReadReplyBefore(
      connection,
      BrowserCommandText(id, kAttach, CommandParams().String("targetId", targetId).Bool("flatten", true).Text()), id,
      kAttach, ReplyDeadline(replyMs));
  // An error reply carries no session id and ends here.
  if (reply.find(kSessionMarker) == std::string::npos) throw std::runtime_error("sessionId not found");
  std::string sessionId;
  TextAfterMarker(reply, kSessionMarker, sessionId);  // no closing quote: an empty session id
  return sessionId;
}

void SendSessionCommand(CdpClient& client, const std::string& sessionId, std::string_view method,
                        std::string_view params) {
  // The id comes from the client's own counter, so it is drawn from the same sequence as other
  // commands that use it.
  const int id = client.Ids().NextCommandId();
  client.CDP_Send(SessionCommandText(id, sessionId, method, params));
}

}  // namespace cdp
