// The window procedure's share of the browser connection: WM_CDPMSG becomes
// one cdp::ProtocolEvent, routed by its kind (binding calls to the bridge
// dispatcher, load events to the page-load handler, console lines to Memo1,
// everything else to the protocol message processing, which reads the same
// parsed event), and WM_APP_STEP_DONE runs the next step.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cdp/message_processing.h"
#include "cdp/protocol_event.h"
#include "core/memo.h"
#include "platform/ui_loop.h"
#include "runner/bridge_origins.h"

namespace runner {

struct RoutingTargets {
  core::Memo& Memo1;
  int& BindingContextId;
  bool& Busy;
  std::function<void()> Advance;
  // `contextId`: the calling execution context as the event names it, 0
  // when it names none.
  std::function<void(const std::string& sessionId, int contextId, const std::string& payload)> OnBindingCalled;
  std::function<void()> OnLoadEventFired;
  std::function<void(const cdp::ProtocolEvent& message)> ProcessCDPMessage;
  // The reader lost the connection; empty: only Memo1 hears of it.
  std::function<void()> ConnectionLost = {};
  // The renderer of a session's page crashed (Inspector.targetCrashed);
  // empty: only the message processing hears of it.
  std::function<void(const std::string& sessionId)> PageCrashed = {};
  // True when the text is a reply larger than its command allows, which is
  // then settled without being parsed; empty: none is.
  std::function<bool(std::string_view text)> RefuseOversizedReply = {};

  // The contexts' origins and documents, and the origins and documents that
  // may call the bridge; while either is null every binding call is taken.
  // A call from any other (or from a context never reported) is refused
  // before it is noted: the log says so once per origin and
  // RefuseBindingCall answers it.
  const cdp::FrameState* Frames = nullptr;
  BridgeOrigins* Origins = nullptr;
  // Rejects a refused call's promise with `reason` in the calling context;
  // empty: the call gets no answer.
  std::function<void(const std::string& sessionId, int contextId, const std::string& payload,
                     const std::string& reason)>
      RefuseBindingCall = {};
};

// Handles WM_CDPMSG and WM_APP_STEP_DONE and returns true; returns false for
// every other message. The message's text is the payload of `message`.
// Exceptions of the handlers pass to the caller.
bool RouteWindowMessage(platform::WindowMessage& message, const RoutingTargets& targets);

}  // namespace runner
