// Acting on the controlled browser as a whole: closing the attached page and
// the connection at the end of a run, and opening the browser's developer
// tools by pressing F12 in its window.
#pragma once

#include <sys/types.h>

#include <string>

#include "cdp/cdp_client.h"
#include "platform/ui_loop.h"

namespace runner {

// Asks the browser to close the page target and then itself (browser-level
// commands, not awaited), stops the reader, closes the connection, then posts WM_CLOSE to
// the main window. Never raises; failures are logged and the close is still
// posted. A second call finds no connection and only logs and posts.
void CloseBrowserAndExit(cdp::CdpClient& client, const std::string& pageTargetId,
                         const platform::MessagePoster& mainWindow);

class BrowserShutdown {
 public:
  BrowserShutdown(cdp::CdpClient& client, const std::string& pageTargetId, const pid_t& chromeProcessId,
                  platform::MessagePoster mainWindow)
      : client_(client), pageTargetId_(pageTargetId), chromeProcessId_(chromeProcessId),
        mainWindow_(std::move(mainWindow)) {}

  void CloseBrowserAndExit() { runner::CloseBrowserAndExit(client_, pageTargetId_, mainWindow_); }

  // Brings the browser's main window to the front and sends F12 down and up
  // through the X server. Without a launched browser, a visible window of
  // it or an X display, only the first log line. Never raises.
  void ShowDevTools();

  // The browser window the last ShowDevTools found (0: none).
  unsigned long ChromeWindow = 0;

 private:
  cdp::CdpClient& client_;
  const std::string& pageTargetId_;
  const pid_t& chromeProcessId_;
  platform::MessagePoster mainWindow_;
};

}  // namespace runner
