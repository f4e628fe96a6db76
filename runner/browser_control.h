// The main window's browser-control objects and their wiring: the DevTools
// client, the connection set-up, the message processing, the bridge
// installer, the network request monitor and the routing of the window
// messages between them. The window owns one and lends it its shared state.
#pragma once

#include <functional>
#include <string>

#include "core/memo.h"
#include "cdp/cdp_client.h"
#include "cdp/connection_setup.h"
#include "cdp/message_processing.h"
#include "cdp/network_monitor.h"
#include "cdp/request_grid.h"
#include "platform/timer.h"
#include "platform/ui_loop.h"
#include "runner/bridge.h"
#include "runner/bridge_origins.h"

namespace runner {

class BridgeDispatcher;

// The main window's state that the browser control reads and writes.
struct WindowState {
  core::Memo& Memo1;
  bool& Busy;
  bool& CdpReady;
  platform::Timer& WaitTimer;
  std::function<void()> Advance;
  // The request grid the network monitor writes; null: none.
  cdp::StringGrid* StringDBGrid1 = nullptr;
  // The page's load; empty: the load is only logged.
  std::function<void()> OnLoadEventFired = {};
  // After a lost connection has been cleaned up; empty: nothing more.
  std::function<void()> ConnectionLost = {};
};

class BrowserControl {
 public:
  BrowserControl(platform::UiLoop& loop, WindowState window);
  BrowserControl(const BrowserControl&) = delete;
  BrowserControl& operator=(const BrowserControl&) = delete;

  // Sets the browser connection up once (WM_APP_INITCDP).
  bool InitCDPOnce(const cdp::BrowserSettings& settings);
  // WM_CDPMSG and WM_APP_STEP_DONE: true when `message` was one of them.
  bool WndProc(platform::WindowMessage& message);
  bool SendBrowserClose() { return Connection.SendBrowserClose(); }
  // Binding calls go to `dispatcher` from now on; until then they are only
  // logged. It must outlive the routing of window messages.
  void UseDispatcher(BridgeDispatcher& dispatcher) { dispatcher_ = &dispatcher; }
  // The browser went away: logged, nothing waits any more (Busy cleared, the
  // time-out stopped), and the session is gone until the next set-up.
  void OnConnectionLost();

  // The page of the session crashed; empty: only logged as an event.
  std::function<void()> PageCrashed;

  cdp::CdpClient Client;
  cdp::BrowserConnection Connection;
  cdp::MessageProcessor Messages;
  BridgeInstaller Bridge;
  // The origins whose pages may call the bridge: the window adds the local
  // server's and the configured ones, the step runner each one it opens.
  BridgeOrigins Origins;
  cdp::NetworkMonitor Network;

 private:
  WindowState window_;
  platform::MessagePoster poster_;
  BridgeDispatcher* dispatcher_ = nullptr;
};

}  // namespace runner
