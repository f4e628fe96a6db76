/*
 * Builds the DevTools client, connection, message processor, bridge installer and network monitor,
 * and ties them together with callbacks that capture this object. A window message enters through
 * WndProc, which lends the window's state and these members to RouteWindowMessage; protocol events
 * come back to Messages, whose hooks pass work on to Client, Network, Bridge, Origins or
 * HandleNativeHostStep. Connection.PageSessionId is shared by several of these paths: bridge
 * installs and origin changes are made for it, crash reports are compared with it, and
 * OnConnectionLost clears it.
 */
#include "runner/browser_control.h"

#include "runner/bridge_dispatch.h"
#include "runner/message_routing.h"
#include "core/log.h"

namespace runner {

// Members are initialised in the order the class declares them, so the hooks given to Messages
// name Bridge, Origins and Network before those exist; they must not run until construction is
// over. Network takes the grid from the parameter `window`, because window_ is set up after it and
// moves that parameter away.
BrowserControl::BrowserControl(platform::UiLoop& loop, WindowState window)
    : Client(loop),
      Connection(Client, loop.Poster()),
      Messages(cdp::MessageHooks{
          .HandleCDPResponse = [this](long long id, const std::string& message) {
            Client.HandleCDPResponse(id, message);
          },
          .NetworkEvent = [this](std::string_view method,
                                 const cdp::ProtocolValue& message) { Network.HandleEvent(method, message); },
          .InstallBridgeForContext =
              [this](int contextId) { Bridge.InstallBridgeForContext(Connection.PageSessionId, contextId); },
          .HandleNativeHostStep =
              [this](const std::string& payload) {
                HandleNativeHostStep(payload, window_.Busy, window_.WaitTimer, poster_);
              },
          .MainFrameChanged =
              [this](const cdp::MainFrameChange& change) { Origins.MainFrameChanged(change, Connection.PageSessionId); },
      }),
      Bridge(Client.Ids(), [this](std::string_view command) { Client.CDP_Send(command); }),
      Network(Client, window.StringDBGrid1),
      window_(std::move(window)),
      poster_(loop.Poster()) {}

bool BrowserControl::InitCDPOnce(const cdp::BrowserSettings& settings) {
  return Connection.InitCDPOnce(window_.CdpReady, settings, BridgeScript(), window_.Memo1);
}

bool BrowserControl::WndProc(platform::WindowMessage& message) {
  // Built anew for each message, and the lambdas test dispatcher_ when they run, so a dispatcher
  // set between two messages serves the next one.
  const RoutingTargets targets{
      .Memo1 = window_.Memo1,
      .BindingContextId = Messages.Frames.BindingContextId,
      .Busy = window_.Busy,
      .Advance = window_.Advance,
      .OnBindingCalled =
          [this](const std::string& sessionId, int contextId, const std::string& payload) {
            if (dispatcher_ != nullptr) {
              dispatcher_->OnBindingCalled(sessionId, contextId, payload);
            } else {
              core::Log("OnBindingCalled payload = " + payload);
            }
          },
      .OnLoadEventFired = window_.OnLoadEventFired ? window_.OnLoadEventFired
                                                   : std::function<void()>([] { core::Log("OnLoadEventFired"); }),
      .ProcessCDPMessage = [this](const cdp::ProtocolEvent& event) { Messages.ProcessCDPMessage(event); },
      .ConnectionLost = [this] { OnConnectionLost(); },
      .PageCrashed =
          [this](const std::string& sessionId) {
            // A crash in a session other than the attached page's is not reported to the window.
            if (PageCrashed && sessionId == Connection.PageSessionId) PageCrashed();
          },
      .RefuseOversizedReply = [this](std::string_view text) { return Client.RefuseOversizedReply(text); },

      .Frames = &Messages.Frames,
      .Origins = &Origins,
      .RefuseBindingCall =
          [this](const std::string& sessionId, int contextId, const std::string& payload, const std::string& reason) {
            if (dispatcher_ != nullptr) dispatcher_->Refuse(sessionId, contextId, payload, reason);
          },
  };
  return RouteWindowMessage(message, targets);
}

void BrowserControl::OnConnectionLost() {
  core::Log("[CDP] disconnected", core::LogKind::Failure);
  window_.Busy = false;
  window_.WaitTimer.SetEnabled(false);
  window_.CdpReady = false;
  Connection.PageSessionId.clear();
  // The reader stops before its connection is closed, the same order CloseBrowserAndExit uses.
  Client.StopCDPReader();
  cdp::WS_Close(Client.Connection());
  if (window_.ConnectionLost) window_.ConnectionLost();
}

}  // namespace runner
