#include "runner/message_routing.h"

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "platform/messages.h"

namespace runner {
namespace {

bool Contains(const std::string& text, std::string_view pattern) { return text.find(pattern) != std::string::npos; }

// The message as a JSON object whose "method" is `method`; null otherwise.
std::unique_ptr<core::JsonDocument> ParseEvent(const std::string& text, std::string_view method) {
  std::unique_ptr<core::JsonDocument> document = core::ParseJson(text);
  if (!document || !document->IsObject() || !document->HasMember("method") ||
      core::GetJsonStr(document.get(), "method") != method) {
    return nullptr;
  }
  return document;
}

void BindingCalled(const std::string& text, const RoutingTargets& targets) {
  const std::unique_ptr<core::JsonDocument> document = ParseEvent(text, "Runtime.bindingCalled");
  if (!document) return;
  const std::string sessionId = core::GetJsonStr(document.get(), "sessionId");
  const core::JsonValue* params = core::GetJsonObject(document.get(), "params");
  if (params == nullptr || !params->HasMember("name") || core::GetJsonStr(params, "name") != "nativeHost") return;
  const std::string payload = core::GetJsonStr(params, "payload");
  const long long contextId = core::ParseDecimalInt(core::GetJsonStr(params, "executionContextId"));
  const bool contextFits = contextId >= INT32_MIN && contextId <= INT32_MAX;
  std::string why;
  if (targets.Frames != nullptr &&
      !targets.Frames->MayCallBridge(contextFits ? static_cast<int>(contextId) : 0, why)) {
    core::Log("OnBindingCalled refused: a call from " + why + ": " + payload);
    return;
  }
  if (params->HasMember("executionContextId")) {
    if (contextId != 0 && contextFits) {
      targets.BindingContextId = static_cast<int>(contextId);
      core::Log("WndProc:executionContextId:" + std::to_string(contextId));
    }
  }
  if (!payload.empty()) targets.Memo1.Add("[binding] " + payload);
  targets.OnBindingCalled(sessionId, payload);
}

void LoadEvent(const std::string& text, const RoutingTargets& targets) {
  core::Log("LoadEnd ロード完了イベント");
  if (ParseEvent(text, "Page.loadEventFired")) targets.OnLoadEventFired();
}

void LifecycleEvent(const std::string& text, const RoutingTargets& targets) {
  const std::unique_ptr<core::JsonDocument> document = ParseEvent(text, "Page.lifecycleEvent");
  if (!document) return;
  const core::JsonValue* params = core::GetJsonObject(document.get(), "params");
  if (params != nullptr && params->HasMember("name") && core::GetJsonStr(params, "name") == "load") {
    targets.OnLoadEventFired();
  }
}

void RouteCdpMessage(const std::string& text, const RoutingTargets& targets) {
  if (Contains(text, R"("method":"Runtime.bindingCalled")")) {
    BindingCalled(text, targets);
  } else if (Contains(text, R"("method":"Page.loadEventFired")")) {
    LoadEvent(text, targets);
  } else if (Contains(text, R"("method":"Page.lifecycleEvent")")) {
    LifecycleEvent(text, targets);
  } else if (Contains(text, R"("method":"Runtime.consoleAPICalled")") ||
             Contains(text, R"("method":"Log.entryAdded")")) {
    targets.Memo1.Add("[console/log] " + text);
  } else {
    targets.ProcessCDPMessage(text);
  }
}

}  // namespace

bool RouteWindowMessage(platform::WindowMessage& message, const RoutingTargets& targets) {
  if (message.message == platform::WM_APP_STEP_DONE) {
    core::Log("WndProc:WM_APP_STEP_DONE");
    targets.Busy = false;
    targets.Advance();
    return true;
  }
  if (message.message != platform::WM_CDPMSG) return false;
  core::Log("WndProc:WM_CDPMSG");
  if (message.wParam == 1) {
    targets.Memo1.Add("[CDP] disconnected");
    if (targets.ConnectionLost) targets.ConnectionLost();
    return true;
  }
  // The text is ours from here on, and goes with this call.
  const std::string text = std::move(message.payload);
  message.payload.clear();
  RouteCdpMessage(text, targets);
  return true;
}

}  // namespace runner
