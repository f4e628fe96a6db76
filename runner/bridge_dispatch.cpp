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
  void Finish() {
    if (cdpParamsFound_) call_.cdpParams = std::string(buffer_.GetString(), buffer_.GetSize());
  }

 private:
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
  int depth_ = 0;
  int copyDepth_ = 0;
  bool topIsObject_ = false;
  bool idSeen_ = false;
  bool methodSeen_ = false;
  bool paramsSeen_ = false;
  bool nextIsParams_ = false;
  bool inParams_ = false;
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
  if (callReader.TooDeep()) {
    return RefusedCall(payload, "call nested too deep: more than " + std::to_string(core::kMaxJsonDepth) + " levels");
  }
  if (!parsed || !callReader.TopIsObject()) return BridgeCall{};
  callReader.Finish();
  call.valid = true;
  return call;
}

std::string BridgeCall::Param(std::string_view name) const {
  const auto member = params.find(name);
  return member == params.end() ? std::string() : member->second;
}

BridgeDispatcher::BridgeDispatcher(BridgeHost host, BridgeLimits limits)
    : host_(std::move(host)),
      GlobalVarMap(limits.globalVarBytes),
      Methods(host_),
      Commands(host_),
      Shutdown(host_.Client, host_.Connection.PageTargetId, host_.Connection.ChromeProcessId, host_.Window),
      limits_(limits) {}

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
  static const std::string kNone;
  const auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

void GlobalVarStore::Clear() {
  values_.clear();
  bytes_ = 0;
}

std::size_t BridgeDispatcher::QueuedCall::Bytes() const { return sessionId.size() + payload.size() + sizeof(*this); }

void BridgeDispatcher::OnBindingCalled(const std::string& sessionId, const std::string& payload) {
  Log("OnBindingCalled payload = " + payload);
  if (closed_) {
    const BridgeCall refused = RefusedCall(payload, *closed_);
    if (!refused.id.empty()) Resolve(sessionId, refused.id, false, QuoteJson(refused.refusal));
    return;
  }
  if (!running_ && queue_.empty()) {
    running_ = true;
    Run(sessionId, payload);
    running_ = false;
    ScheduleNext();
    return;
  }
  QueuedCall call{sessionId, payload};
  if (!RoomFor(call.Bytes())) {
    const BridgeCall refused = RefusedCall(payload, NoRoom());
    Log("OnBindingCalled refused: " + refused.refusal);
    if (!refused.id.empty()) Resolve(sessionId, refused.id, false, QuoteJson(refused.refusal));
    return;
  }
  ++waitingCalls_;
  waitingBytes_ += call.Bytes();
  queue_.push_back(std::move(call));
  ScheduleNext();
}

bool BridgeDispatcher::RoomFor(std::size_t bytes) const {
  return waitingCalls_ < limits_.waitingCalls && waitingBytes_ + bytes <= limits_.waitingBytes;
}

std::string BridgeDispatcher::NoRoom() const {
  return "too many bridge calls waiting: at most " + std::to_string(limits_.waitingCalls) + " calls or " +
         std::to_string(limits_.waitingBytes) + " bytes";
}

void BridgeDispatcher::ScheduleNext() {
  if (running_ || scheduled_ || queue_.empty()) return;
  scheduled_ = host_.Window.Invoke([self = std::weak_ptr<BridgeDispatcher*>(self_)] {
    if (const auto dispatcher = self.lock()) (*dispatcher)->RunQueued();
  });
}

void BridgeDispatcher::RunQueued() {
  scheduled_ = false;
  if (running_ || queue_.empty()) return;
  const QueuedCall call = std::move(queue_.front());
  queue_.pop_front();
  --waitingCalls_;
  waitingBytes_ -= call.Bytes();
  running_ = true;
  Run(call.sessionId, call.payload);
  running_ = false;
  ScheduleNext();
}

void BridgeDispatcher::Run(const std::string& sessionId, const std::string& payload) {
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
    try {
      if (!RunMethod(call, sessionId, ok, result)) return;
    } catch (const std::exception& e) {
      ok = false;
      result = QuoteJson(e.what());
    }
  }
  Resolve(sessionId, call.id, ok, std::move(result));
}

void BridgeDispatcher::Close(const std::string& reason) {
  if (closed_) return;
  closed_ = reason;
  Methods.CancelDownloads(reason);
  // The ids to reject, as JSON lists of at most about a megabyte, by session.
  constexpr std::size_t kListBytes = 1 << 20;
  std::map<std::string, std::vector<std::string>> lists;
  const auto reject = [&lists](const std::string& sessionId, const std::string& id) {
    if (sessionId.empty() || id.empty()) return;
    std::vector<std::string>& ofSession = lists[sessionId];
    if (ofSession.empty() || ofSession.back().size() > kListBytes) ofSession.emplace_back();
    ofSession.back() += (ofSession.back().empty() ? "[" : ",") + QuoteJson(id);
  };
  for (const QueuedCall& call : queue_) reject(call.sessionId, RefusedCall(call.payload, {}).id);
  for (const auto& [number, call] : forwarded_) reject(call.sessionId, call.id);
  Log("BridgeDispatcher closed: " + std::to_string(queue_.size()) + " queued and " +
      std::to_string(forwarded_.size()) + " forwarded calls rejected: " + reason);
  queue_.clear();
  forwarded_.clear();
  waitingCalls_ = 0;
  waitingBytes_ = 0;
  for (const auto& [sessionId, ofSession] : lists) {
    for (const std::string& ids : ofSession) {
      EvaluateInPage(sessionId, "for (const id of " + ids + "]) window.__external_resolve(id,false," +
                                    QuoteJson(reason) + ");");
    }
  }
}

void BridgeDispatcher::Refuse(const std::string& sessionId, int contextId, const std::string& payload,
                              const std::string& reason) {
  const BridgeCall refused = RefusedCall(payload, reason);
  // Without an id there is no promise to settle.
  if (refused.id.empty()) return;
  EvaluateInPage(sessionId,
                 "window.__external_resolve(" + QuoteJson(refused.id) + ",false," + QuoteJson(reason) + ");",
                 contextId);
}

void BridgeDispatcher::Resolve(const std::string& sessionId, const std::string& id, bool ok, std::string result) {
  if (result.empty()) result = "null";
  const std::string expression =
      "window.__external_resolve(" + QuoteJson(id) + "," + (ok ? "true" : "false") + "," + result + ");";
  result.clear();
  result.shrink_to_fit();
  EvaluateInPage(sessionId, expression);
}

void BridgeDispatcher::EvaluateInPage(const std::string& sessionId, const std::string& expression, int contextId) {
  if (sessionId.empty()) {
    Log("OnBindingCalled: empty sessionId, skip resolve");
    return;
  }
  const int n = host_.Client.NextMessageId();
  try {
    cdp::CommandParams params;
    params.String("expression", expression);
    if (contextId != 0) params.Int("contextId", contextId);
    host_.Client.CDP_Send(cdp::SessionCommandText(n, sessionId, "Runtime.evaluate", params.Text()));
  } catch (const std::exception& e) {
    // The page's promise stays pending; the lost connection is reported
    // by the reader.
    Log(std::string("OnBindingCalled: reply not sent: ") + e.what());
  }
}

bool BridgeDispatcher::RunMethod(const BridgeCall& call, const std::string& sessionId, bool& ok,
                                 std::string& result) {
  const std::string& method = call.method;
  const BridgeServices& services = host_.Services;
  static const std::string kOk = "\"ok\"";

  if (method == "SetGlobalVar") {
    GlobalVarMap.Set(call.Param("key"), call.Param("value"));
    result = "true";
  } else if (method == "GetGlobalVar") {
    result = QuoteJson(GlobalVarMap.Get(call.Param("key")));
  } else if (method == "execScript") {
    Methods.execScript(call.Param("key"));
    result = kOk;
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
    result = QuoteJson(Methods.DownloadFile(call.Param("url"), call.Param("path")));
  } else if (method == "Quit") {
    Shutdown.CloseBrowserAndExit();
    return false;
  } else if (method == "ShowDevTools") {
    Shutdown.ShowDevTools();
    result = kOk;
  } else if (method == "GetPDFText") {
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
    const auto& riskCheck = Required(services.BtnRecv1Click, "BtnRecv1Click");
    host_.Busy = true;
    riskCheck();
    result = "null";
  } else if (method == "CDP") {
    ForwardCdp(call, sessionId);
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

void BridgeDispatcher::ForwardCdp(const BridgeCall& call, const std::string& sessionId) {
  const std::string cdpMethod = call.Param("cdpMethod");
  const std::string target = call.Param("sessionId");
  const std::string& cdpParams = call.cdpParams ? *call.cdpParams : kEmptyParams;

  const int n = host_.Client.NextMessageId();
  const std::string command = target.empty() ? cdp::BrowserCommandText(n, cdpMethod, cdpParams)
                                             : cdp::SessionCommandText(n, target, cdpMethod, cdpParams);

  const std::string label = target.empty() ? "CDP forward " : "CDP session forward ";
  Log(label + "req = " + command);
  const std::size_t bytes = sessionId.size() + call.id.size() + sizeof(ForwardedCall);
  if (!RoomFor(bytes)) throw std::runtime_error(NoRoom());
  host_.Client.SendAsync(command, n, kCdpForwardBudgetMs, limits_.cdpReplyBytes,
                         [self = std::weak_ptr<BridgeDispatcher*>(self_), n](cdp::CommandOutcome outcome) {
                           if (const auto alive = self.lock()) (*alive)->SettleForwarded(n, std::move(outcome));
                         });
  forwarded_[n] = ForwardedCall{sessionId, call.id, bytes, !target.empty()};
  ++waitingCalls_;
  waitingBytes_ += bytes;
}

void BridgeDispatcher::SettleForwarded(int number, cdp::CommandOutcome outcome) {
  const auto entry = forwarded_.find(number);
  if (entry == forwarded_.end()) return;  // rejected by Close already
  const ForwardedCall call = std::move(entry->second);
  forwarded_.erase(entry);
  --waitingCalls_;
  waitingBytes_ -= call.bytes;
  const std::string label = call.toSession ? "CDP session forward " : "CDP forward ";
  if (!outcome.refusal.empty()) {
    Log(label + "refused: " + outcome.refusal);
    Resolve(call.sessionId, call.id, false, QuoteJson(outcome.refusal));
    return;
  }
  Log(label + "res = " + outcome.reply);
  Resolve(call.sessionId, call.id, true, std::move(outcome.reply));
}

}  // namespace runner
