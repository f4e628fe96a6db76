// What the native side of the page bridge works with: the browser session it
// answers in, the main window's state it touches, and the operations of other
// subsystems it calls. The main window fills one and lends it to the
// dispatcher; tests fill the operation slots with their own pieces.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/memo.h"
#include "core/token_store.h"
#include "cdp/cdp_client.h"
#include "cdp/connection_setup.h"
#include "cdp/message_processing.h"
#include "platform/ui_loop.h"

namespace runner {

// Operations of other subsystems. An empty slot raises std::runtime_error
// "<name> is not available" when a call needs it, so the page's promise is
// rejected instead of reporting a success that did not happen.
struct BridgeServices {
  // Evaluates an include file by name.
  std::function<void(const std::string& fileName)> IncludeJS;

  // PDF text and risk check; each answers with its result envelope.
  std::function<std::string()> GetPDFText;
  std::function<std::string(const std::string& path)> SavePDFText;
  std::function<std::string(const std::string& path, const std::string& sessionId)> OpenPDF;
  std::function<std::string(const std::string& path1, const std::string& path2, const std::string& sessionId)>
      OpenPDF2;
  std::function<std::string(const std::string& path1, const std::string& path2, const std::string& sessionId)>
      PDFtoText;
  std::function<void()> BtnRecv1Click;

  // Runs an SQL script on the database connection; never raises.
  std::function<int(const std::string& script)> ExecuteSQL;

  // Brings the main window to the front.
  std::function<void()> ForceForegroundWindow;
};

struct BridgeHost {
  cdp::CdpClient& Client;
  // PageSessionId, PageTargetId and ChromeProcessId of the attached page.
  cdp::BrowserConnection& Connection;
  // The outstanding capture records that the message processing fulfils.
  cdp::PendingCaptures& Captures;
  // The page's live execution contexts, where answers may go.
  const cdp::FrameState& Frames;
  // The main window: WM_APP_STEP_DONE and WM_CLOSE go here.
  platform::MessagePoster Window;
  bool& Busy;
  core::Memo& Memo1;
  // May hold no list (a failed start).
  const std::unique_ptr<core::TokenStore>& TokenList;
  // Read at each call: the window sets them after it made the dispatcher.
  const std::string& ExeDir;      // ends in "/"
  const std::string& IncludeDir;  // ExeDir + "include/"
  BridgeServices Services;
};

// The slot, or std::runtime_error when it is empty.
template <typename F>
const F& Required(const F& slot, const char* name) {
  if (!slot) throw std::runtime_error(std::string(name) + " is not available");
  return slot;
}

}  // namespace runner
