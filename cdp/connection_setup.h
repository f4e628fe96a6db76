// The connection to the controlled browser, made once per run on demand:
// start the browser, wait for its endpoint, connect, attach a flat session to
// a page, enable the domains, register the bridge script and the binding,
// then hand receiving to the reader thread and let the step runner start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/memo.h"
#include "cdp/browser_launch.h"
#include "cdp/cdp_client.h"
#include "cdp/page_session.h"
#include "platform/output_tail.h"
#include "platform/ui_loop.h"

namespace cdp {

// The most bytes of the browser's last output that a failure quotes.
inline constexpr std::size_t kQuotedOutputBytes = 1024;
// How long a failure waits at most for the output of a browser that has
// ended to be read.
inline constexpr std::chrono::milliseconds kOutputSettle{500};

// Closes the browser as a whole (the fixed id kBrowserCloseId); its reply is
// awaited by nobody.
std::string BrowserCloseCommand();

// What the main window hands to the launch.
struct BrowserSettings {
  std::string ChromeExePath;      // empty: found on the PATH
  std::string ChromeUserDataDir;  // the browser's profile folder
  int DevToolsPort = 9222;
  int ShowBrowserWindow = 1;
};

struct SetupBudgets {
  std::uint32_t endpointMs = 15000;  // the endpoint wait
  TargetSearchBudget target;         // the page search, and every awaited reply
};

// {"source":"<script>"} with the script's carriage returns dropped.
std::string ScriptSourceParams(std::string_view script);

class BrowserConnection {
 public:
  // `window` receives WM_APP_ADVANCE once the connection is ready.
  BrowserConnection(CdpClient& client, platform::MessagePoster window);
  ~BrowserConnection();  // ends the browser it started
  BrowserConnection(const BrowserConnection&) = delete;
  BrowserConnection& operator=(const BrowserConnection&) = delete;

  // Sets the connection up unless `cdpReady` says it is up already; true
  // when it is up at return. Each attempt first closes the connection and
  // ends the browser of an earlier attempt; a failed attempt ends its own
  // browser. The browser keeps its temporary files in a folder of its own
  // (MakeBrowserTempFolder), removed once it has ended. Only the browser this attempt started is driven: a port that
  // another program holds before the start, or an endpoint whose listening
  // socket is not that browser's, fails the attempt and is left alone.
  // Failures are logged, and kept in Failure(); every read is bounded by
  // `Budgets`. UI thread; pumps no messages.
  bool InitCDPOnce(bool& cdpReady, const BrowserSettings& settings, const std::string& bridgeScript,
                   core::Memo& memo1);

  // Why the last attempt failed, in words for the user; empty after one
  // that succeeded.
  const std::string& Failure() const { return failure_; }

  // Asks the browser to close (BrowserCloseCommand) when a page session exists;
  // true when the command was handed to the transport. Never raises.
  bool SendBrowserClose();

  // The browser this connection started, if any.
  BrowserProcess& Browser() { return browser_; }

  // Program-wide values of the browser session.
  std::string DevToolsWsUrl;
  std::string PageTargetId;
  std::string PageSessionId;
  pid_t ChromeProcessId = 0;

  SetupBudgets Budgets;

 private:
  bool StartBrowser(const BrowserSettings& settings);
  // Empty while the browser runs; once it has ended, how (its exit status
  // or signal, how long after its start) and the last lines it wrote.
  std::string HowTheBrowserEnded();
  // The endpoint's browser WebSocket URL once the browser we started
  // answers at the port; empty text, logged and kept in failure_, otherwise.
  std::string WaitForOwnEndpoint(const BrowserSettings& settings);
  void Connect(bool& cdpReady, const std::string& bridgeScript, core::Memo& memo1);
  SteadyTime ReplyDeadline() const;
  bool Fail(const std::string& logLine, std::string reason);

  // Ends the browser this connection started, then removes its temporary folder.
  void EndBrowser();

  CdpClient& client_;
  platform::MessagePoster window_;
  // The browser's temporary files; goes after the browser.
  std::optional<platform::PrivateTempFolder> browserTemp_;
  BrowserProcess browser_;
  // What the browser writes to its standard error, read for its whole life.
  std::unique_ptr<platform::OutputTail> browserOutput_;
  SteadyTime browserStart_{};
  std::string failure_;
};

}  // namespace cdp
