// The native side of a "nativeHost" bridge call: the payload is read, the
// named method runs, and the page's promise is settled by evaluating
// window.__external_resolve(id, ok, result) in the execution context that
// made the call, and in no other.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "runner/bridge_host.h"
#include "runner/browser_shutdown.h"
#include "runner/native_commands.h"
#include "runner/native_methods.h"

namespace runner {

// The most one bridge call may carry: the bytes of its payload. A larger
// call, or one nested deeper than core::kMaxJsonDepth, is refused.
inline constexpr std::size_t kMaxBridgeCallBytes = 16 * 1024 * 1024;

// One call as the page sent it, read in one pass over its payload.
struct BridgeCall {
  bool valid = false;  // the payload is exactly one JSON object
  std::string id;      // member text of "id"
  std::string method;  // member text of "method"
  bool hasParams = false;  // "params" is an object
  // The member texts of "params" (the first of duplicates): a string's
  // content, a number as written, "true", "false", "null", or empty for an
  // object or an array.
  std::map<std::string, std::string, std::less<>> params;
  // The JSON text of params.cdpParams, whatever its type, numbers as the
  // page wrote them; none when params holds no such member.
  std::optional<std::string> cdpParams;
  // Why a call that is too large or too deep is refused; its id and method
  // are read from the payload's head when they stand there.
  std::string refusal;

  // The member text of params.<name>; empty when there is none.
  std::string Param(std::string_view name) const;
};

// Never raises: a payload that is not one JSON object gives `valid` false.
BridgeCall ParseBridgeCall(std::string_view payload);

// What the dispatcher may hold; a call past a bound is refused with an error
// the page receives.
struct BridgeLimits {
  // Calls waiting at once, queued or started (a raw protocol call,
  // execScript, a download) without their end yet, and the bytes they hold.
  std::size_t waitingCalls = 10000;
  std::size_t waitingBytes = 64 * 1024 * 1024;
  // The keys and values of the global variables together.
  std::size_t globalVarBytes = 64 * 1024 * 1024;
  // The reply a page's raw protocol call may get.
  std::size_t cdpReplyBytes = kMaxBridgeCallBytes;
};

// The program's store behind SetGlobalVar and GetGlobalVar, within a budget
// of bytes for all its keys and values (and a little for each entry).
class GlobalVarStore {
 public:
  static constexpr std::size_t kEntryBytes = 64;

  explicit GlobalVarStore(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // Adds or replaces; raises std::runtime_error, leaving the store as it
  // was, when the store would pass its budget.
  void Set(std::string key, std::string value);
  // The value, or empty text for a key never set.
  const std::string& Get(const std::string& key) const;
  const std::map<std::string, std::string>& Map() const { return values_; }
  std::size_t Bytes() const { return bytes_; }
  void Clear();

 private:
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::map<std::string, std::string> values_;
};

// Where a call came from, and so the one place its answer may go.
struct CallContext {
  std::string sessionId;
  int contextId = 0;     // as the binding event named it; 0: it named none
  std::string uniqueId;  // the browser's unique id of that context; empty: none reported

  auto operator<=>(const CallContext&) const = default;
};

class BridgeDispatcher {
 private:
  BridgeHost host_;  // first: the parts below keep a reference to it

 public:
  static constexpr int kCdpForwardBudgetMs = 10000;

  explicit BridgeDispatcher(BridgeHost host, BridgeLimits limits = {});
  BridgeDispatcher(const BridgeDispatcher&) = delete;
  BridgeDispatcher& operator=(const BridgeDispatcher&) = delete;

  // Runs the call now when no other runs, else queues it: the queue is
  // worked off one call at a time from the message loop, so a call never
  // runs inside another's wait. A call that waits on the browser or the
  // network (a raw protocol call, execScript, a download) only starts here
  // and holds nothing: its end settles it later, matched by its id. Each
  // call gets its answer or its error in `contextId` of `sessionId`, the
  // context that made it; one whose context is gone by then is dropped.
  void OnBindingCalled(const std::string& sessionId, int contextId, const std::string& payload);

  // Rejects a call the page may not make at once with `reason`, in the
  // context it came from. Runs nothing and waits for nothing.
  void Refuse(const std::string& sessionId, int contextId, const std::string& payload, const std::string& reason);

  // The program is closing: every call still waiting, queued or sent on to
  // the browser, is rejected at once with `reason` (in one evaluation per
  // context, not one each), no queued call runs any more, and a later call
  // is rejected so too. A sent call's late outcome is dropped; a download
  // under way ends and answers that it was cancelled.
  void Close(const std::string& reason);

  GlobalVarStore GlobalVarMap;

  NativeMethods Methods;
  NativeCommands Commands;
  BrowserShutdown Shutdown;

 private:
  struct QueuedCall {
    CallContext from;
    std::string payload;
    std::size_t Bytes() const;
  };
  // A call that has started and settles later, by its ticket.
  struct LaterCall {
    CallContext from;
    std::string id;
    std::size_t bytes;
    bool rejectedAtClose;  // false: its own end answers even at the close
  };
  using Settle = std::function<void(bool ok, std::string result)>;

  CallContext ContextOf(const std::string& sessionId, int contextId) const;
  bool RoomFor(std::size_t bytes) const;
  std::string NoRoom() const;
  void RunQueued();
  void ScheduleNext();
  void Run(const CallContext& from, const std::string& payload);
  // False when the call ends without a reply ("Quit") or settles later.
  bool RunMethod(const BridgeCall& call, const CallContext& from, bool& ok, std::string& result);
  // Holds a place for a call that settles later (raises when there is no
  // room for `extraBytes` more) and gives what settles it, once, from
  // anywhere on the UI thread; it does nothing once the call was settled by
  // the close or the dispatcher is gone.
  Settle Later(const BridgeCall& call, const CallContext& from, std::size_t extraBytes = 0,
               bool rejectedAtClose = true);
  void SettleLater(std::uint64_t ticket, bool ok, std::string result);
  void ForwardCdp(const BridgeCall& call, const CallContext& from);
  // Settles the page's promise of call `id` where it was made.
  void Resolve(const CallContext& to, const std::string& id, bool ok, std::string result);
  void EvaluateIn(const CallContext& to, const std::string& expression);

  const BridgeLimits limits_;
  std::deque<QueuedCall> queue_;
  std::map<std::uint64_t, LaterCall> later_;
  std::uint64_t nextTicket_ = 1;
  std::size_t waitingCalls_ = 0;  // queued and started without an end yet
  std::size_t waitingBytes_ = 0;
  bool running_ = false;
  bool scheduled_ = false;
  std::optional<std::string> closed_;  // why, once Close ran
  // Lent to what runs later (posted calls, replies): they do nothing once
  // the dispatcher is gone.
  std::shared_ptr<BridgeDispatcher*> self_ = std::make_shared<BridgeDispatcher*>(this);
};

}  // namespace runner
