/*
 * Takes the calls a page makes through its binding, runs them one at a time and settles the page's
 * promise by evaluating window.__external_resolve in the calling context. OnBindingCalled runs a
 * call at once when nothing runs or waits, and otherwise queues it for RunQueued, which takes one
 * call per posted invocation. RunMethod either leaves a result for Run to send or takes a ticket
 * from Later that is settled afterwards. Queued calls and tickets share one budget of count and
 * bytes. Close rejects the queue and the tickets marked for it, and later calls are refused.
 */
#include "runner/bridge_dispatch.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vector>

#include "cdp/command_text.h"
#include "core/log.h"
#include "platform/messages.h"

namespace runner {
namespace {

using core::Log;
using core::QuoteJson;

// Reads a payload in one pass: the top-level "id" and "method", the member
// texts of "params", and params.cdpParams copied as JSON text. Numbers pass
// through as the page wrote them: a page's number is never converted, so no
// digit string it sends reaches a floating-point reader.
class CallReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CallReader> {
 public:
  explicit CallReader(BridgeCall& call) : call_(call), writer_(buffer_) {}

  bool Null() { return Scalar("null", [this] { return writer_.Null(); }); }
  bool Bool(bool value) { return Scalar(value ? "true" : "false", [&] { return writer_.Bool(value); }); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Scalar({text, length}, [&] { return writer_.RawValue(text, length, rapidjson::kNumberType); });
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Scalar({text, length}, [&] { return writer_.String(text, length); });
  }
  bool StartObject() { return Open(true, [this] { return writer_.StartObject(); }); }
  bool EndObject(rapidjson::SizeType) { return Close([this] { return writer_.EndObject(); }); }
  bool StartArray() { return Open(false, [this] { return writer_.StartArray(); }); }
  bool EndArray(rapidjson::SizeType) { return Close([this] { return writer_.EndArray(); }); }
  // Decides where the value that follows goes. Inside a copied value the key belongs to the copy
  // alone, so an "id" nested there cannot overwrite the call's own.
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (copying_) return writer_.Key(text, length);
    const std::string_view key(text, length);
    // Of duplicate members the first wins.
    target_ = nullptr;
    copyNext_ = false;
    if (depth_ == 1) {
      if (key == "id" && !idSeen_) {
        target_ = &call_.id;
        idSeen_ = true;
      } else if (key == "method" && !methodSeen_) {
        target_ = &call_.method;
        methodSeen_ = true;
      }
      // The first "params" counts even when it is no object: in {"params":5,"params":{"a":1}} the
      // second one is passed over and hasParams stays false.
      nextIsParams_ = key == "params" && !paramsSeen_;
      paramsSeen_ = paramsSeen_ || key == "params";
    } else if (depth_ == 2 && inParams_) {
      const auto [member, added] = call_.params.try_emplace(std::string(key));
      target_ = added ? &member->second : nullptr;
      copyNext_ = added && key == "cdpParams";
    }
    return true;
  }

  bool TooDeep() const { return tooDeep_; }
  // To be called after a successful parse only, as the buffer holds a partial copy otherwise. With
  // no cdpParams in the payload the optional stays empty, which ForwardCdp tells apart from a
  // copied value.
  void Finish() {
    if (cdpParamsFound_) call_.cdpParams = std::string(buffer_.GetString(), buffer_.GetSize());
  }

 private:
  // A scalar can serve twice: for "cdpParams":"a" the member text becomes a, without quotes, while
  // the copy receives the JSON string "a" with them.
  template <typename Write>
  bool Scalar(std::string_view text, Write write) {
    if (copying_) return write();
    if (target_ != nullptr) *target_ = text;
    target_ = nullptr;
    nextIsParams_ = false;
    if (copyNext_) {
      copyNext_ = false;
      cdpParamsFound_ = true;
      return write();
    }
    return true;
  }
  template <typename Write>
  bool Open(bool isObject, Write write) {
    // Containers inside a copied value count too. Returning false ends the parse as an error, and
    // tooDeep_ lets ParseBridgeCall tell this apart from malformed JSON.
    if (++depth_ > core::kMaxJsonDepth) {
      tooDeep_ = true;
      return false;
    }
    if (depth_ == 1) topIsObject_ = isObject;
    if (copying_) return write();
    // An object or an array reads as empty text.
    target_ = nullptr;
    if (depth_ == 2 && nextIsParams_ && isObject) {
      inParams_ = true;
      call_.hasParams = true;
    }
    nextIsParams_ = false;
    if (copyNext_) {
      copyNext_ = false;
      copying_ = true;
      // The copy ends with the container that began it. In {"params":{"cdpParams":{"a":[1]}}}
      // copying starts at depth 3; the array closes at depth 4 and copying goes on, then the brace
      // at depth 3 ends it with {"a":[1]} in the buffer.
      copyDepth_ = depth_;
      return write();
    }
    return true;
  }
  template <typename Write>
  bool Close(Write write) {
    bool ok = true;
    if (copying_) {
      ok = write();
      if (depth_ == copyDepth_) {
        copying_ = false;
        cdpParamsFound_ = true;
      }
    } else if (depth_ == 2) {
      inParams_ = false;
    }
    // Lowered last, because the tests above need the depth of the container being closed.
    --depth_;
    return ok;
  }

 public:
  bool TopIsObject() const { return topIsObject_; }

 private:
  BridgeCall& call_;
  rapidjson::StringBuffer buffer_;
  rapidjson::Writer<rapidjson::StringBuffer> writer_;
  std::string* target_ = nullptr;
  // Number of open containers: 1 directly inside the top-level object, 2 directly inside params.
  int depth_ = 0;
  int copyDepth_ = 0;
  bool topIsObject_ = false;
  bool idSeen_ = false;
  bool methodSeen_ = false;
  bool paramsSeen_ = false;
  bool nextIsParams_ = false;
  bool inParams_ = false;
  // Set by Key for the first cdpParams and used up by the value right after it, be it a scalar or
  // a container.
  bool copyNext_ = false;
  bool copying_ = false;
  bool cdpParamsFound_ = false;
  bool tooDeep_ = false;
};

// Reads the top-level "id" and "method" of a payload without building it,
// and stops as soon as it has both.
class CallHeadReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CallHeadReader> {
 public:
  explicit CallHeadReader(BridgeCall& call) : call_(call) {}

  bool Default() { return Value(); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Value(std::string_view(text, length));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Value(std::string_view(text, length));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view key(text, length);
    target_ = nullptr;
    if (depth_ == 1 && key == "id" && !idSeen_) {
      target_ = &call_.id;
      idSeen_ = true;
    } else if (depth_ == 1 && key == "method" && !methodSeen_) {
      target_ = &call_.method;
      methodSeen_ = true;
    }
    return true;
  }
  bool StartObject() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // Returning false makes the reader stop. In {"id":"7","method":"CDP","params":{}} it stops after
  // "CDP", so a huge params is not scanned. The flags are set by the keys, so a method that is an
  // object stops the reading at the first scalar met after its key.
  bool Value(std::string_view text = {}) {
    if (target_ != nullptr) *target_ = text;
    target_ = nullptr;
    return !(idSeen_ && methodSeen_);
  }
  bool Open() {
    target_ = nullptr;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  BridgeCall& call_;
  std::string* target_ = nullptr;
  int depth_ = 0;
  bool idSeen_ = false;
  bool methodSeen_ = false;
};

const std::string kEmptyParams = "{}";

// Builds a call that carries only its head and the reason it will not run. The parse result is
// ignored on purpose: stopping early counts as an error, and after malformed text whatever was
// read so far is kept. `valid` stays false, so callers must look at `refusal` first.
BridgeCall RefusedCall(std::string_view payload, std::string refusal) {
  BridgeCall call;
  CallHeadReader head(call);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(payload.data(), payload.size());
  reader.Parse<core::kJsonReadFlags>(stream, head);
  call.refusal = std::move(refusal);
  return call;
}

}  // namespace

// Has three outcomes: a refusal with the id if one was found, a call with neither `valid` nor
// `refusal` for malformed text or a top level that is no object, and a valid call. A payload of
// exactly kMaxBridgeCallBytes is still accepted.
BridgeCall ParseBridgeCall(std::string_view payload) {
  if (payload.size() > kMaxBridgeCallBytes) {
    return RefusedCall(payload, "call too large: " + std::to_string(payload.size()) + " bytes, at most " +
                                    std::to_string(kMaxBridgeCallBytes));
  }
  BridgeCall call;
  CallReader callReader(call);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(payload.data(), payload.size());
  const bool parsed = !reader.Parse<core::kJsonReadFlags>(stream, callReader).IsError();
  // Tested before `parsed`, since a parse stopped for its depth also reports an error and would
  // otherwise lose its refusal.
  if (callReader.TooDeep()) {
    return RefusedCall(payload, "call nested too deep: more than " + std::to_string(core::kMaxJsonDepth) + " levels");
  }
  // A fresh object, so that an id read before the error does not get out.
  if (!parsed || !callReader.TopIsObject()) return BridgeCall{};
  callReader.Finish();
  call.valid = true;
  return call;
}

// An absent member and one that holds an object or an array both give empty text.
std::string BridgeCall::Param(std::string_view name) const {
  const auto member = params.find(name);
  return member == params.end() ? std::string() : member->second;
}

// The helpers are given the member host_, because the parameter has been moved from.
BridgeDispatcher::BridgeDispatcher(BridgeHost host, BridgeLimits limits)
    : host_(std::move(host)),
      GlobalVarMap(limits.globalVarBytes),
      Methods(host_),
      Commands(host_),
      Shutdown(host_.Client, host_.Connection.PageTargetId, host_.Connection.ChromeProcessId, host_.Window),
      limits_(limits) {}

// Replacing a value frees the old entry's share first: going from a 10-byte to a 4-byte value
// under the same key lowers bytes_ by 6. The limit is checked before anything changes, so a throw
// leaves the old value and the count in place; Run turns it into a rejection.
void GlobalVarStore::Set(std::string key, std::string value) {
  const auto existing = values_.find(key);
  const std::size_t freed = existing == values_.end() ? 0 : kEntryBytes + existing->first.size() + existing->second.size();
  const std::size_t taken = kEntryBytes + key.size() + value.size();
  if (bytes_ - freed + taken > maxBytes_) {
    throw std::runtime_error("global variables too large: at most " + std::to_string(maxBytes_) +
                             " bytes in all, " + std::to_string(bytes_) + " kept");
  }
  bytes_ = bytes_ - freed + taken;
  if (existing != values_.end()) {
    existing->second = std::move(value);
  } else {
    values_.emplace(std::move(key), std::move(value));
  }
}

const std::string& GlobalVarStore::Get(const std::string& key) const {
  // The function returns a reference, so the empty answer for an unknown key needs an object that
  // outlives the call.
  static const std::string kNone;
  const auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

void GlobalVarStore::Clear() {
  values_.clear();
  bytes_ = 0;
}

// The same sum is added when a call is queued and subtracted when it leaves, so it must depend on
// nothing that changes in between.
std::size_t BridgeDispatcher::QueuedCall::Bytes() const {
  return from.sessionId.size() + from.uniqueId.size() + payload.size() + sizeof(*this);
}

CallContext BridgeDispatcher::ContextOf(const std::string& sessionId, int contextId) const {
  // The unique id is taken when the call arrives. EvaluateIn compares it again when the answer
  // goes out, which may be much later.
  return CallContext{sessionId, contextId, host_.Frames.UniqueIdOf(contextId)};
}

void BridgeDispatcher::OnBindingCalled(const std::string& sessionId, int contextId, const std::string& payload) {
  Log("OnBindingCalled payload = " + payload);
  const CallContext from = ContextOf(sessionId, contextId);
  if (closed_) {
    const BridgeCall refused = RefusedCall(payload, *closed_);
    if (!refused.id.empty()) Resolve(from, refused.id, false, QuoteJson(refused.refusal));
    return;
  }
  // The queue must be empty as well, or a new call would overtake those waiting. If a method pumps
  // the message loop, running_ sends a call that arrives meanwhile to the queue instead of nesting
  // it.
  if (!running_ && queue_.empty()) {
    running_ = true;
    Run(from, payload);
    running_ = false;
    // Calls queued during Run could not schedule themselves, because ScheduleNext returns while
    // running_ is set; without this they would wait for the next call to arrive.
    ScheduleNext();
    return;
  }
  QueuedCall call{from, payload};
  if (!RoomFor(call.Bytes())) {
    const BridgeCall refused = RefusedCall(payload, NoRoom());
    Log("OnBindingCalled refused: " + refused.refusal);
    if (!refused.id.empty()) Resolve(from, refused.id, false, QuoteJson(refused.refusal));
    return;
  }
  ++waitingCalls_;
  // Counted before the move below, which takes the strings out of `call`.
  waitingBytes_ += call.Bytes();
  queue_.push_back(std::move(call));
  ScheduleNext();
}

// With a limit of 2 calls, one may join while 1 waits, and the next is refused. The byte limit
// itself may be reached but not passed. A call that is running is not counted unless it holds a
// ticket.
bool BridgeDispatcher::RoomFor(std::size_t bytes) const {
  return waitingCalls_ < limits_.waitingCalls && waitingBytes_ + bytes <= limits_.waitingBytes;
}

std::string BridgeDispatcher::NoRoom() const {
  return "too many bridge calls waiting: at most " + std::to_string(limits_.waitingCalls) + " calls or " +
         std::to_string(limits_.waitingBytes) + " bytes";
}

void BridgeDispatcher::ScheduleNext() {
  if (running_ || scheduled_ || queue_.empty()) return;
  // At most one invocation is outstanding. If the loop refuses it, scheduled_ stays false and a
  // later call can try again. The weak pointer turns an invocation that outlives the dispatcher
  // into a no-op.
  scheduled_ = host_.Window.Invoke([self = std::weak_ptr<BridgeDispatcher*>(self_)] {
    if (const auto dispatcher = self.lock()) (*dispatcher)->RunQueued();
  });
}

void BridgeDispatcher::RunQueued() {
  // Cleared before the early return: when this invocation is delivered inside a running call, the
  // end of that call must be able to schedule another.
  scheduled_ = false;
  if (running_ || queue_.empty()) return;
  const QueuedCall call = std::move(queue_.front());
  queue_.pop_front();
  --waitingCalls_;
  waitingBytes_ -= call.Bytes();
  running_ = true;
  Run(call.from, call.payload);
  running_ = false;
  ScheduleNext();
}

// Sends one answer, except in three cases: a refusal without an id, a payload that is not valid,
// and a method for which RunMethod returns false.
void BridgeDispatcher::Run(const CallContext& from, const std::string& payload) {
  const BridgeCall call = ParseBridgeCall(payload);
  bool ok = true;
  std::string result = "null";
  if (!call.refusal.empty()) {
    Log("OnBindingCalled refused: " + call.refusal);
    // Without an id there is no promise to settle.
    if (call.id.empty()) return;
    ok = false;
    result = QuoteJson(call.refusal);
  } else {
    if (!call.valid) return;
    Log("OnBindingCalled method = [" + call.method + "]");
    // Exceptions from a method become a rejection with their text, among them a full variable
    // store and a full waiting budget.
    try {
      if (!RunMethod(call, from, ok, result)) return;
    } catch (const std::exception& e) {
      ok = false;
      result = QuoteJson(e.what());
    }
  }
  Resolve(from, call.id, ok, std::move(result));
}

// Registers an answer that will come after RunMethod has returned and hands back the function that
// delivers it. `extraBytes` accounts for text the pending work keeps; `rejectedAtClose` says
// whether Close answers in its place. Call it before starting the work: when there is no room it
// throws, and nothing has been begun that would need undoing.
BridgeDispatcher::Settle BridgeDispatcher::Later(const BridgeCall& call, const CallContext& from,
                                                 std::size_t extraBytes, bool rejectedAtClose) {
  const std::size_t bytes =
      from.sessionId.size() + from.uniqueId.size() + call.id.size() + extraBytes + sizeof(LaterCall);
  if (!RoomFor(bytes)) throw std::runtime_error(NoRoom());
  const std::uint64_t ticket = nextTicket_++;
  later_.emplace(ticket, LaterCall{from, call.id, bytes, rejectedAtClose});
  ++waitingCalls_;
  waitingBytes_ += bytes;
  return [self = std::weak_ptr<BridgeDispatcher*>(self_), ticket](bool ok, std::string result) {
    if (const auto alive = self.lock()) (*alive)->SettleLater(ticket, ok, std::move(result));
  };
}

void BridgeDispatcher::SettleLater(std::uint64_t ticket, bool ok, std::string result) {
  const auto entry = later_.find(ticket);
  if (entry == later_.end()) return;  // rejected by Close already
  // Taken out of the map before the answer is sent, so a second settle with this ticket finds
  // nothing and the page gets one answer.
  const LaterCall call = std::move(entry->second);
  later_.erase(entry);
  --waitingCalls_;
  waitingBytes_ -= call.bytes;
  Resolve(call.from, call.id, ok, std::move(result));
}

void BridgeDispatcher::Close(const std::string& reason) {
  if (closed_) return;
  // Set before the cancelling below, so a nested Close returns at once and new calls are refused
  // from here on.
  closed_ = reason;
  Methods.CancelDownloads(reason);
  // The ids to reject, as JSON lists of at most about a megabyte, by context.
  constexpr std::size_t kListBytes = 1 << 20;
  std::map<CallContext, std::vector<std::string>> lists;
  const auto reject = [&lists](const CallContext& from, const std::string& id) {
    if (from.sessionId.empty() || id.empty()) return;
    std::vector<std::string>& ofContext = lists[from];
    if (ofContext.empty() || ofContext.back().size() > kListBytes) ofContext.emplace_back();
    // The closing bracket is left off while a list grows: ids 7 and 8 give ["7","8" and the
    // bracket is added when the script is built. Size is checked before appending, so a list may
    // pass kListBytes by one id.
    ofContext.back() += (ofContext.back().empty() ? "[" : ",") + QuoteJson(id);
  };
  // A queued call is still raw text, so its id is read here just to reject it.
  for (const QueuedCall& call : queue_) reject(call.from, RefusedCall(call.payload, {}).id);
  std::size_t rejectedLater = 0;
  for (auto entry = later_.begin(); entry != later_.end();) {
    const LaterCall& call = entry->second;
    if (!call.rejectedAtClose) {
      ++entry;
      continue;
    }
    // `call` refers into the map entry, so it is used up before the erase below.
    reject(call.from, call.id);
    ++rejectedLater;
    --waitingCalls_;
    waitingBytes_ -= call.bytes;
    entry = later_.erase(entry);
  }
  Log("BridgeDispatcher closed: " + std::to_string(queue_.size()) + " queued and " + std::to_string(rejectedLater) +
      " forwarded calls rejected: " + reason);
  // The counters are reduced entry by entry, not set to zero, because tickets that were not
  // rejected stay in later_ and are still counted.
  for (const QueuedCall& call : queue_) {
    --waitingCalls_;
    waitingBytes_ -= call.Bytes();
  }
  queue_.clear();
  for (const auto& [to, ofContext] : lists) {
    for (const std::string& ids : ofContext) {
      EvaluateIn(to, "for (const id of " + ids + "]) window.__external_resolve(id,false," +
                                      QuoteJson(reason) + ");");
    }
  }
}

// Answers a call with `reason` without running or queueing it.
void BridgeDispatcher::Refuse(const std::string& sessionId, int contextId, const std::string& payload,
                              const std::string& reason) {
  const BridgeCall refused = RefusedCall(payload, reason);
  // Without an id there is no promise to settle.
  if (refused.id.empty()) return;
  Resolve(ContextOf(sessionId, contextId), refused.id, false, QuoteJson(reason));
}

// `result` goes into the script as it stands, so it must be JSON text already; messages pass
// through QuoteJson first. Id 7 with the result "ok" gives
// window.__external_resolve("7",true,"ok"); and an empty result becomes null, which keeps the
// script well formed.
void BridgeDispatcher::Resolve(const CallContext& to, const std::string& id, bool ok, std::string result) {
  if (result.empty()) result = "null";
  const std::string expression =
      "window.__external_resolve(" + QuoteJson(id) + "," + (ok ? "true" : "false") + "," + result + ");";
  // The text now lives in `expression`; letting go of this copy keeps a large reply from being
  // held once more while the command is built.
  result.clear();
  result.shrink_to_fit();
  EvaluateIn(to, expression);
}

// Only in the calling context: by then the page may hold another document,
// which must hear nothing meant for this one. The browser's unique id keeps
// a context id that a new process reused from taking the answer.
void BridgeDispatcher::EvaluateIn(const CallContext& to, const std::string& expression) {
  if (to.sessionId.empty()) {
    Log("OnBindingCalled: empty sessionId, skip resolve");
    return;
  }
  // Holds the id by value, as the reply callback may run after `to` is gone.
  const auto dropped = [contextId = to.contextId] {
    Log("OnBindingCalled: the calling context " + std::to_string(contextId) + " is gone, answer dropped");
  };
  if (to.contextId != 0 && (host_.Frames.OriginOf(to.contextId) == nullptr ||
                            host_.Frames.UniqueIdOf(to.contextId) != to.uniqueId)) {
    dropped();
    return;
  }
  const int n = host_.Client.NextMessageId();
  try {
    cdp::CommandParams params;
    params.String("expression", expression);
    // Runtime.evaluate accepts only one of the two parameters; the unique id is preferred because
    // a plain context id can be reused.
    if (!to.uniqueId.empty()) {
      params.String("uniqueContextId", to.uniqueId);
    } else if (to.contextId != 0) {
      params.Int("contextId", to.contextId);
    }
    // The context may go before the browser has the answer; it refuses it then.
    constexpr std::size_t kReplyBytes = 4096;
    host_.Client.SendAsync(cdp::SessionCommandText(n, to.sessionId, "Runtime.evaluate", params.Text()), n,
                           kCdpForwardBudgetMs, kReplyBytes, [dropped](const cdp::CommandOutcome& outcome) {
                             // The browser's own error, not a time-out or the lost connection.
                             const auto reply = core::ParseJson(outcome.reply);
                             if (reply && core::FindMember(reply.get(), "id") != nullptr &&
                                 core::FindMember(reply.get(), "error") != nullptr) {
                               dropped();
                             }
                           });
  } catch (const std::exception& e) {
    // The page's promise stays pending; the lost connection is reported
    // by the reader.
    Log(std::string("OnBindingCalled: reply not sent: ") + e.what());
  }
}

// Returns true when `ok` and `result` are ready for Run to send, and false when Run must stay
// silent, either because a ticket will settle the call or because the browser is being closed. A
// `result` set here must be JSON text.
bool BridgeDispatcher::RunMethod(const BridgeCall& call, const CallContext& from, bool& ok, std::string& result) {
  const std::string& method = call.method;
  const std::string& sessionId = from.sessionId;
  const BridgeServices& services = host_.Services;
  static const std::string kOk = "\"ok\"";

  if (method == "SetGlobalVar") {
    GlobalVarMap.Set(call.Param("key"), call.Param("value"));
    result = "true";
  } else if (method == "GetGlobalVar") {
    result = QuoteJson(GlobalVarMap.Get(call.Param("key")));
  } else if (method == "execScript") {
    // The ticket is taken while the arguments are evaluated, hence before the script starts.
    Methods.execScript(call.Param("key"), [settle = Later(call, from)] { settle(true, kOk); });
    return false;
  } else if (method == "ExecuteNative") {
    Commands.ExecuteNative(call.Param("key"));
    result = kOk;
  } else if (method == "SaveToPDF") {
    Methods.SaveToPDF(call.Param("path"));
    result = kOk;
  } else if (method == "SaveToPNG") {
    Methods.SaveToPNG(call.Param("path"));
    result = kOk;
  } else if (method == "RunProgram") {
    Methods.RunProgram(call.Param("exe"), call.Param("args"));
    result = kOk;
  } else if (method == "DownloadFile") {
    const std::string url = call.Param("url");
    const std::string path = call.Param("path");
    // A download ends soon after the close and says so itself.
    Settle settle = Later(call, from, url.size() + path.size(), false);
    Methods.DownloadFile(url, path, [settle = std::move(settle)](std::string answer) {
      settle(true, QuoteJson(answer));
    });
    return false;
  } else if (method == "Quit") {
    Shutdown.CloseBrowserAndExit();
    return false;
  } else if (method == "ShowDevTools") {
    Shutdown.ShowDevTools();
    result = kOk;
  } else if (method == "GetPDFText") {
    // The services' texts are passed on unquoted, so they have to return JSON themselves.
    result = Required(services.GetPDFText, "GetPDFText")();
  } else if (method == "SavePDFText") {
    result = Required(services.SavePDFText, "SavePDFText")(call.Param("path"));
  } else if (method == "OpenPDF") {
    result = Required(services.OpenPDF, "OpenPDF")(call.Param("path"), sessionId);
  } else if (method == "OpenPDF2") {
    result = Required(services.OpenPDF2, "OpenPDF2")(call.Param("path1"), call.Param("path2"), sessionId);
  } else if (method == "PDFtoText") {
    result = Required(services.PDFtoText, "PDFtoText")(call.Param("path1"), call.Param("path2"), sessionId);
  } else if (method == "RiskCheckFile") {
    // Looked up before Busy is set, so that a throwing lookup does not leave the host busy.
    const auto& riskCheck = Required(services.BtnRecv1Click, "BtnRecv1Click");
    host_.Busy = true;
    riskCheck();
    result = "null";
  } else if (method == "CDP") {
    ForwardCdp(call, from);
    return false;
  } else if (method == "StepDone") {
    host_.Window.Post(platform::WM_APP_STEP_DONE, 0, 0);
    result = kOk;
  } else {
    ok = false;
    result = QuoteJson("unknown method");
  }
  return true;
}

void BridgeDispatcher::ForwardCdp(const BridgeCall& call, const CallContext& from) {
  const std::string cdpMethod = call.Param("cdpMethod");
  // The session the page wants to address, which may differ from its own; the answer still goes to
  // the context in `from`.
  const std::string target = call.Param("sessionId");
  const std::string& cdpParams = call.cdpParams ? *call.cdpParams : kEmptyParams;

  const int n = host_.Client.NextMessageId();
  const std::string command = target.empty() ? cdp::BrowserCommandText(n, cdpMethod, cdpParams)
                                             : cdp::SessionCommandText(n, target, cdpMethod, cdpParams);

  const std::string label = target.empty() ? "CDP forward " : "CDP session forward ";
  Log(label + "req = " + command);
  // Outside the try block: without a ticket there is nothing to settle, and Run rejects the call.
  Settle settle = Later(call, from);
  try {
    host_.Client.SendAsync(command, n, kCdpForwardBudgetMs, limits_.cdpReplyBytes,
                           [settle, label](cdp::CommandOutcome outcome) {
                             // Only a refusal rejects the promise. An error reported by the
                             // browser is part of `reply` and is settled with true, so the page
                             // has to look for it there.
                             if (!outcome.refusal.empty()) {
                               Log(label + "refused: " + outcome.refusal);
                               settle(false, QuoteJson(outcome.refusal));
                               return;
                             }
                             Log(label + "res = " + outcome.reply);
                             settle(true, std::move(outcome.reply));
                           });
  } catch (const std::exception& e) {
    // Settled here instead of being left to Run, which would reject the call but leave its ticket
    // in later_, still counted against the budget.
    settle(false, QuoteJson(e.what()));
  }
}

}  // namespace runner
