/*
 * Sends the bridge script into a script context once, and turns a step signal from the page into a
 * cleared busy flag, a stopped wait timer and a posted advance message.
 */
#include "runner/bridge.h"

#include <memory>

#include "cdp/command_text.h"
#include "core/json.h"
#include "core/log.h"
#include "cdp/protocol_json.h"
#include "platform/messages.h"

namespace runner {
namespace {

// The member's text when it is a string or a number.
std::string StringOrNumber(const cdp::ProtocolValue& object, std::string_view name) {
  const cdp::ProtocolValue* member = core::FindMember(&object, name);
  // A missing member, or one that is an object, an array, a boolean or null, reads as empty text
  // and so matches no step type below.
  if (member == nullptr || !(member->IsString() || member->IsNumber())) return {};
  return cdp::MemberText(&object, name);
}

}  // namespace

void BridgeInstaller::InstallBridgeForContext(const std::string& sessionId, int contextId) {
  core::Log("InstallBridgeForContext");
  if (contextId == 0) return;
  // The context id alone is the key; the session id only addresses the command.
  if (const auto it = installedContexts_.find(contextId); it != installedContexts_.end() && it->second) {
    core::Log("InstallBridgeForContext:installed");
    return;
  }
  const int id = ids_.NextCommandId();
  const std::string command =
      cdp::SessionCommandText(id, sessionId, "Runtime.evaluate",
                       cdp::CommandParams().String("expression", BridgeScript()).Int("contextId", contextId).Text());
  core::Log("InstallBridgeForContext send: " + command);
  send_(command);
  installedContexts_[contextId] = true;
}

void HandleNativeHostStep(const std::string& payload, bool& busy, platform::Timer& waitTimer,
                          const platform::MessagePoster& window) {
  core::Log("nativeHost payload: " + payload);
  const std::unique_ptr<cdp::ProtocolDocument> document = cdp::ParseProtocolJson(payload);
  if (!document || !document->IsObject()) return;
  const std::string type = StringOrNumber(*document, "type");
  if (type == "stepDone") {
    core::Log("nativeHost: stepDone");
  } else if (type == "stepFail") {
    core::Log("nativeHost: stepFail - " + StringOrNumber(*document, "message"));
  } else {
    core::Log("nativeHost: unknown type = " + type);
    return;
  }
  // Reached for stepDone and stepFail alike; an unknown type has returned above and leaves the
  // wait as it was. The step is ended before the post, so the handler of WM_APP_ADVANCE finds it
  // no longer busy.
  busy = false;
  if (waitTimer.Enabled()) waitTimer.SetEnabled(false);
  window.Post(platform::WM_APP_ADVANCE);
}

}  // namespace runner
