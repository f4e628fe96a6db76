/*
 * Ends a run by sending the closing commands over the DevTools connection and then taking that
 * connection down, and opens the developer tools with a key stroke. The first goes through the
 * protocol client; the second bypasses it, finding the browser's window by process id and typing
 * into it through the X server.
 */
#include "runner/browser_shutdown.h"

#include <array>
#include <exception>

#include "cdp/command_text.h"
#include "cdp/connection_setup.h"
#include "core/log.h"
#include "platform/messages.h"
#include "platform/window_activation.h"
#include "runner/desktop_input.h"

namespace runner {

using core::Log;

void CloseBrowserAndExit(cdp::CdpClient& client, const std::string& pageTargetId,
                         const platform::MessagePoster& mainWindow) {
  // The inner try keeps a failed send or close from skipping the WM_CLOSE post; the outer one
  // catches standard exceptions thrown by the logging or by the post itself.
  try {
    Log("Quit");
    try {
      Log("CloseBrowserAndExit - begin");
      cdp::WsConnection& connection = client.Connection();
      // Without a websocket nothing is sent, but the reader is still stopped and WS_Close still
      // runs.
      if (connection.websocket) {
        const int n = client.Ids().NextCloseTargetId();
        const std::string message = cdp::BrowserCommandText(
            n, "Target.closeTarget", cdp::CommandParams().String("targetId", pageTargetId).Text());
        Log("CloseBrowserAndExit - send: " + message);
        cdp::WS_Send(connection, message);
        // Once the connection is closed the browser can no longer be asked.
        cdp::WS_Send(connection, cdp::BrowserCloseCommand());
      }
      // The browser closes without answering: no wait for it.
      client.StopCDPReader(0);
      cdp::WS_Close(connection);
      Log("CloseBrowserAndExit - WS closed");
    } catch (const std::exception& e) {
      Log(std::string("CloseBrowserAndExit EX: ") + e.what(), core::LogKind::Failure);
    } catch (...) {
      Log("CloseBrowserAndExit EX: unknown", core::LogKind::Failure);
    }
    mainWindow.Post(platform::WM_CLOSE, 0, 0);
  } catch (const std::exception&) {
  }
}

void BrowserShutdown::ShowDevTools() {
  try {
    Log("ShowDevTools(F12)");
    if (chromeProcessId_ == 0) return;
    ChromeWindow = FindProcessMainWindow(chromeProcessId_);
    if (ChromeWindow == 0) return;
    // Injected keys go to whichever window has the focus, so the browser must come forward before
    // F12 is sent.
    platform::ForceForegroundWindow(ChromeWindow);
    constexpr std::array<DesktopKeyAction, 2> kF12{{{kKeyF12, true, 0}, {kKeyF12, false, 0}}};
    // The logged count is 2 when both the press and the release went in, and 0 without a display.
    Log("ShowDevTools - SendInput sent=" + std::to_string(SendDesktopKeys(kF12)));
  } catch (const std::exception& e) {
    Log(std::string("ShowDevTools EX: ") + e.what(), core::LogKind::Failure);
  }
}

}  // namespace runner
