/*
 * Takes the two window messages of the browser connection and turns them into calls on the
 * RoutingTargets. A protocol message is first checked for excessive size, then parsed once into a
 * ProtocolEvent, and RouteCdpMessage picks a handler by its kind. The handlers check the event's
 * "method" again through EventOf before acting on it. Binding calls must also pass MayCall before
 * they change any shared state or reach the dispatcher.
 */
#include "runner/message_routing.h"

#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "platform/messages.h"

namespace runner {
namespace {

using cdp::ProtocolEvent;

// The event's object when its "method" is `method`; null otherwise.
const cdp::ProtocolValue* EventOf(const ProtocolEvent& event, std::string_view method) {
  const cdp::ProtocolValue* root = event.Object();
  // A missing member reads as empty text, which no method equals.
  return cdp::MemberText(root, "method") == method ? root : nullptr;
}

// False, after refusing the call, when its context's origin may not call.
bool MayCall(const std::string& sessionId, int contextId, const std::string& payload, const RoutingTargets& targets) {
  if (targets.Frames == nullptr || targets.Origins == nullptr) return true;
  // A null origin means the context was never reported, so the call is refused; a known context
  // passes either by its origin or, failing that, by its document.
  const std::string* origin = targets.Frames->OriginOf(contextId);
  if (origin != nullptr && targets.Origins->Allows(*origin)) return true;
  if (origin != nullptr && targets.Origins->TrustsDocument(targets.Frames->DocumentOf(contextId))) return true;
  const std::string shown = origin == nullptr ? "(unknown)" : origin->empty() ? "(none)" : *origin;
  const std::string reason = BridgeOrigins::Refusal(shown);
  // The key is the shown text, so all unknown contexts share "(unknown)" and are logged once
  // between them.
  if (targets.Origins->FirstRefusal(shown)) {
    core::Log("OnBindingCalled: " + reason + " (context " + std::to_string(contextId) + ")");
  }
  // Without a context there is nowhere to answer.
  if (contextId != 0 && targets.RefuseBindingCall) targets.RefuseBindingCall(sessionId, contextId, payload, reason);
  return false;
}

void BindingCalled(const ProtocolEvent& event, const RoutingTargets& targets) {
  const cdp::ProtocolValue* root = EventOf(event, "Runtime.bindingCalled");
  if (root == nullptr) return;
  const std::string sessionId = cdp::MemberText(root, "sessionId");
  const cdp::ProtocolValue* params = cdp::ObjectMember(root, "params");
  if (params == nullptr || cdp::MemberText(params, "name") != "nativeHost") return;
  const std::string payload = cdp::MemberText(params, "payload");
  const long long contextId = core::ParseDecimalInt(cdp::MemberText(params, "executionContextId"));
  // An id outside 32 bits becomes 0 rather than being narrowed: 4294967297 would otherwise turn
  // into 1 and name a different context.
  const bool contextFits = contextId >= INT32_MIN && contextId <= INT32_MAX;
  const int callingContext = contextFits ? static_cast<int>(contextId) : 0;
  if (!MayCall(sessionId, callingContext, payload, targets)) return;
  if (core::FindMember(params, "executionContextId") != nullptr) {
    // With an id of 0 or one that does not fit, BindingContextId keeps its earlier value, while
    // the dispatcher below still gets the call with context 0.
    if (contextId != 0 && contextFits) {
      targets.BindingContextId = static_cast<int>(contextId);
      core::Log("WndProc:executionContextId:" + std::to_string(contextId));
    }
  }
  if (!payload.empty()) targets.Memo1.Add("[binding] " + payload);
  targets.OnBindingCalled(sessionId, callingContext, payload);
}

void LoadEvent(const ProtocolEvent& event, const RoutingTargets& targets) {
  core::Log("LoadEnd ロード完了イベント");
  if (EventOf(event, "Page.loadEventFired") != nullptr) targets.OnLoadEventFired();
}

void LifecycleEvent(const ProtocolEvent& event, const RoutingTargets& targets) {
  const cdp::ProtocolValue* root = EventOf(event, "Page.lifecycleEvent");
  const cdp::ProtocolValue* params = cdp::ObjectMember(root, "params");
  // Other lifecycle names are ignored. LoadEvent calls the same handler, so one page load can
  // reach it twice when the browser sends both events.
  if (cdp::MemberText(params, "name") == "load") targets.OnLoadEventFired();
}

void RouteCdpMessage(const ProtocolEvent& event, const RoutingTargets& targets) {
  const std::string& text = event.Text();
  switch (event.RouteKind()) {
    case ProtocolEvent::Kind::BindingCalled:
      BindingCalled(event, targets);
      break;
    case ProtocolEvent::Kind::LoadEventFired:
      LoadEvent(event, targets);
      break;
    case ProtocolEvent::Kind::LifecycleEvent:
      LifecycleEvent(event, targets);
      break;
    case ProtocolEvent::Kind::ConsoleOrLog:
      targets.Memo1.Add("[console/log] " + text);
      break;
    case ProtocolEvent::Kind::Other:
      // A crash has no kind of its own; after the callback it still goes on to ProcessCDPMessage
      // like the other events here.
      if (const cdp::ProtocolValue* crash = EventOf(event, "Inspector.targetCrashed"); crash && targets.PageCrashed) {
        targets.PageCrashed(cdp::MemberText(crash, "sessionId"));
      }
      targets.ProcessCDPMessage(event);
      break;
  }
}

}  // namespace

bool RouteWindowMessage(platform::WindowMessage& message, const RoutingTargets& targets) {
  if (message.message == platform::WM_APP_STEP_DONE) {
    core::Log("WndProc:WM_APP_STEP_DONE");
    // Cleared before Advance, so that a Busy flag set by the next step is not wiped out
    // afterwards.
    targets.Busy = false;
    targets.Advance();
    return true;
  }
  if (message.message != platform::WM_CDPMSG) return false;
  core::Log("WndProc:WM_CDPMSG");
  // A wParam of 1 marks the lost connection; the payload is not looked at.
  if (message.wParam == 1) {
    targets.Memo1.Add("[CDP] disconnected");
    if (targets.ConnectionLost) targets.ConnectionLost();
    return true;
  }
  if (targets.RefuseOversizedReply && targets.RefuseOversizedReply(message.payload)) {
    // Clearing alone would keep the capacity, so shrink_to_fit asks for the large buffer to be
    // released as well.
    message.payload.clear();
    message.payload.shrink_to_fit();
    return true;
  }
  // The text is ours from here on, and goes with this call.
  const ProtocolEvent event(std::move(message.payload));
  // A moved-from string has an unspecified value; this leaves the caller's payload surely empty.
  // The event lives only until this call returns, so handlers must not keep references to it.
  message.payload.clear();
  RouteCdpMessage(event, targets);
  return true;
}

}  // namespace runner
