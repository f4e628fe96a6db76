// The native side of the page bridge: the script's text, its evaluation in
// each new default context of the main frame, and the step signals that
// arrive as "nativeHost" binding payloads inside target messages.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "cdp/message_ids.h"
#include "platform/timer.h"
#include "platform/ui_loop.h"

namespace runner {

// The page-side script (one immediately invoked function).
const std::string& BridgeScript();

class BridgeInstaller {
 public:
  // `send` hands one command text to the connection (CDP_Send).
  using CommandSender = std::function<void(std::string_view command)>;

  BridgeInstaller(cdp::MessageIds& ids, CommandSender send) : ids_(ids), send_(std::move(send)) {}

  // Evaluates the script in the context unless it was sent there already in
  // this run; awaits no reply. A failed send passes to the caller and leaves
  // the context unmarked.
  void InstallBridgeForContext(const std::string& sessionId, int contextId);

  // The contexts the script was sent to; entries are never removed.
  const std::map<int, bool>& InstalledContexts() const { return installedContexts_; }

 private:
  cdp::MessageIds& ids_;
  CommandSender send_;
  std::map<int, bool> installedContexts_;
};

// A step signal: {"type":"stepDone"} or {"type":"stepFail","message":...}
// ends the waiting step (clears `busy`, stops `waitTimer`, posts
// WM_APP_ADVANCE to `window`); anything else is only logged.
void HandleNativeHostStep(const std::string& payload, bool& busy, platform::Timer& waitTimer,
                          const platform::MessagePoster& window);

}  // namespace runner
