/*
 * Brings a browser up under program control, or fails leaving nothing of the attempt running.
 * InitCDPOnce drives it: it clears away the last attempt, checks that the port is free, starts the
 * process, waits until that very process answers, and lets Connect open the socket and attach to a
 * page. Helpers report failure through Fail and a false or empty result, while Connect throws and
 * InitCDPOnce cleans up after it. Replies are read directly from the socket until Connect's end,
 * when the reader thread takes over, so no direct read may follow that point.
 */
#include "cdp/connection_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "cdp/command_text.h"
#include "core/log.h"
#include "platform/loopback_port.h"
#include "platform/messages.h"

namespace cdp {
namespace {

constexpr char kOtherPortAdvice[] =
    "close that program or give [Browser] Port in config.ini a port that nothing uses";

std::string PortText(int port) { return "DevTools port " + std::to_string(port); }

}  // namespace

// Only carriage returns go: "a\r\nb" becomes "a\nb", while a lone one joins its neighbours, "a\rb"
// becoming "ab".
std::string ScriptSourceParams(std::string_view script) {
  std::string source;
  source.reserve(script.size());
  for (const char c : script) {
    if (c != '\r') source += c;
  }
  return CommandParams().String("source", source).Text();
}

std::string BrowserCloseCommand() { return BrowserCommandText(kBrowserCloseId, "Browser.close"); }

BrowserConnection::BrowserConnection(CdpClient& client, platform::MessagePoster window)
    : client_(client), window_(std::move(window)) {}

BrowserConnection::~BrowserConnection() { EndBrowser(); }

// The process goes first because a running browser may still be using the folder. Also called when
// no browser was started, as on the first attempt, so both steps must cope with having nothing to
// end.
void BrowserConnection::EndBrowser() {
  browser_.End();
  browserTemp_.reset();
}

// Counted from the moment of the call, so every awaited reply gets the full replyMs; a deadline
// taken once and shared would leave the later replies only what the earlier ones had not used.
SteadyTime BrowserConnection::ReplyDeadline() const {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(Budgets.target.replyMs);
}

bool BrowserConnection::InitCDPOnce(bool& cdpReady, const BrowserSettings& settings,
                                    const std::string& bridgeScript, core::Memo& memo1) {
  const BrowserSettings copy = settings;
  if (cdpReady) return true;

  // What an earlier failed attempt left: neither its connection nor its
  // browser may outlive it, or every retry would add one of each.
  client_.StopCDPReader();
  // The reader is stopped before this, since it receives on the connection that is closed here.
  WS_Close(client_.Connection());
  // Has to come before the port test below: an earlier browser of our own, still listening, would
  // be taken for another program.
  EndBrowser();
  // Kept until now so that a failed attempt could still quote the browser's output.
  browserOutput_.reset();
  DevToolsWsUrl.clear();
  PageTargetId.clear();
  PageSessionId.clear();
  failure_.clear();

  // A browser started now could not listen there, and whoever does answer
  // at the port is not ours to drive.
  if (platform::LoopbackPortHeld(copy.DevToolsPort)) {
    const std::string reason = PortText(copy.DevToolsPort) +
                               " is already in use by another program, so no browser was started; " + kOtherPortAdvice;
    return Fail("InitCDPOnce Error: " + reason, reason);
  }
  if (!StartBrowser(copy)) return false;
  // The process is running from here on, so each failure below has to end it before returning.
  const std::string webSocketUrl = WaitForOwnEndpoint(copy);
  if (webSocketUrl.empty()) {
    EndBrowser();
    return false;
  }
  try {
    DevToolsWsUrl = webSocketUrl;
    Connect(cdpReady, bridgeScript, memo1);
  } catch (const std::exception& e) {
    WS_Close(client_.Connection());
    // Asked before EndBrowser: afterwards the browser has ended in any case, and the message would
    // blame our own ending of it for the failure. Empty when the browser is still running, which
    // leaves that clause out.
    const std::string ended = HowTheBrowserEnded();
    EndBrowser();
    return Fail(std::string("InitCDPOnce Error: ") + e.what(),
                "the browser answered on " + PortText(copy.DevToolsPort) + ", but the set-up failed: " + e.what() +
                    (ended.empty() ? "" : "; the browser " + ended));
  }
  // Posted after Connect has set cdpReady. A call that finds the connection already up returns
  // before this, so each successful set-up posts the message once.
  window_.Post(platform::WM_APP_ADVANCE);
  core::Log("CDP Ready & WM_APP_ADVANCE posted");
  return true;
}

// Always returns false, so that a bool method can log, record the reason and leave in one
// statement. The log line and the reason are separate because the reason is worded for the user.
bool BrowserConnection::Fail(const std::string& logLine, std::string reason) {
  core::Log(logLine, core::LogKind::Failure);
  failure_ = std::move(reason);
  return false;
}

bool BrowserConnection::StartBrowser(const BrowserSettings& settings) {
  std::string error;
  const std::string exe = FindBrowserExecutable(settings.ChromeExePath, error);
  if (exe.empty()) return Fail("Chrome起動に失敗: " + error, error);
  // Made before the launch because the browser is given its path at start.
  browserTemp_ = MakeBrowserTempFolder(error);
  if (!browserTemp_) {
    const std::string reason = "no folder for the browser's temporary files, so no browser was started: " + error;
    return Fail("Chrome起動に失敗: " + reason, reason);
  }
  browserOutput_ = std::make_unique<platform::OutputTail>();
  browserStart_ = std::chrono::steady_clock::now();
  const bool started =
      LaunchChrome(exe, settings.ChromeUserDataDir, browserTemp_->Path(), settings.DevToolsPort,
                   settings.ShowBrowserWindow, browser_, ChromeProcessId, browserOutput_->WriteEnd());
  // Saved at once: closing the write end may itself change errno, and the message would then name
  // the wrong error.
  const int startError = errno;
  browserOutput_->CloseWriteEnd();
  if (!started) {
    // No process exists to end, so dropping the folder is enough.
    browserTemp_.reset();
    const std::string reason = std::string("Chrome起動に失敗: ") + std::strerror(startError);
    return Fail(reason, reason);
  }
  return true;
}

// Builds one phrase from the end status, the lifetime and the output, for example "<status>, 120
// ms after its start, and wrote nothing". The lifetime is measured up to this call, not to the
// actual exit, so a late call overstates it.
std::string BrowserConnection::HowTheBrowserEnded() {
  if (browser_.Running() || !browser_.EndStatus()) return {};
  const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           browserStart_);
  std::string text = platform::DescribeEnd(*browser_.EndStatus()) + ", " + std::to_string(lived.count()) +
                     " ms after its start";
  // The browser is gone, so a wait of at most kOutputSettle lets its remaining output be read
  // before it is quoted.
  const std::string output = browserOutput_ ? browserOutput_->Text(kOutputSettle) : std::string();
  // What it said as it aborted comes first: lines written after it (its
  // helpers', a crash handler's) would push it out of the quote.
  const std::string fatal = platform::LastLines(BrowserFatalMessage(output), kQuotedOutputBytes);
  if (!fatal.empty()) text += ": " + fatal;
  const std::string lines = platform::LastLines(output, kQuotedOutputBytes);
  text += lines.empty() ? ", and wrote nothing" : "; its last lines: " + lines;
  return text;
}

std::string BrowserConnection::WaitForOwnEndpoint(const BrowserSettings& settings) {
  const int port = settings.DevToolsPort;
  // A false result covers two cases, a browser that ended and one that stayed silent;
  // HowTheBrowserEnded tells them apart, being empty only for the second.
  if (!WaitForDevToolsEndpoint(port, Budgets.endpointMs, &browser_)) {
    const std::string ended = HowTheBrowserEnded();
    if (!ended.empty()) {
      const std::string reason = "the browser ended before it answered on " + PortText(port) + ": it " + ended;
      Fail("InitCDPOnce Error: " + reason, reason);
      return {};
    }
    // Still running: what it said so far, without waiting for more.
    const std::string lines = browserOutput_ ? platform::LastLines(browserOutput_->Text(std::chrono::milliseconds(0)),
                                                                   kQuotedOutputBytes)
                                             : std::string();
    Fail("CDP待機タイムアウト（/json/versionに応答なし）",
         "the browser did not answer on " + PortText(port) + " within " + std::to_string(Budgets.endpointMs) + " ms" +
             (lines.empty() ? "" : "; its last lines: " + lines));
    return {};
  }
  // Whoever answered may have held the port before our browser came; ours
  // then listens elsewhere or not at all.
  if (!platform::LoopbackListenerHeldBy(port, browser_.Pid())) {
    const std::string reason =
        PortText(port) + " is answered by a program that this one did not start; it is left alone, " + kOtherPortAdvice;
    Fail("InitCDPOnce Error: " + reason, reason);
    return {};
  }
  try {
    return GetWebSocketDebuggerUrl(port);
  } catch (const std::exception& e) {
    Fail(std::string("InitCDPOnce Error: ") + e.what(),
         "the browser answered on " + PortText(port) + ", but not as a DevTools endpoint: " + e.what());
    return {};
  }
}

void BrowserConnection::Connect(bool& cdpReady, const std::string& bridgeScript, core::Memo& memo1) {
  memo1.Add("CDP WS: " + DevToolsWsUrl);
  // The socket is stored in the client, not held here, because CDP_Send uses it below and
  // InitCDPOnce closes it through the client when something here throws.
  client_.Connection() = WS_Connect(DevToolsWsUrl);
  const WsConnection& connection = client_.Connection();

  constexpr std::string_view kGetVersion = "Browser.getVersion";
  memo1.Add(SendAndReadReplyBefore(connection, BrowserCommandText(kGetVersionId, kGetVersion), kGetVersionId,
                                   kGetVersion, ReplyDeadline()));

  PageTargetId = EnsurePageTarget(connection, client_.Ids(), "", Budgets.target);
  if (PageTargetId.empty()) throw std::runtime_error("page target が取得できませんでした");
  PageSessionId = AttachToTarget(connection, client_.Ids(), PageTargetId, Budgets.target.replyMs);

  // These replies are not awaited one by one; they are still unread when the read for
  // kAddBindingId begins, and that read has to get past them.
  for (const char* method : {"Page.enable", "Runtime.enable"}) {
    const int id = client_.Ids().NextCommandId();
    client_.CDP_Send(SessionCommandText(id, PageSessionId, method));
  }
  // The browser runs this script in documents created from now on, not in the one already loaded.
  SendSessionCommand(client_, PageSessionId, "Page.addScriptToEvaluateOnNewDocument",
                     ScriptSourceParams(bridgeScript));
  // As it has always been sent: a blank before "method".
  static constexpr CommandLayout kBindingLayout{"", "", " ", ""};
  constexpr std::string_view kAddBinding = "Runtime.addBinding";
  client_.CDP_Send(SessionCommandText(kAddBindingId, PageSessionId, kAddBinding,
                                      CommandParams().String("name", "nativeHost").Text(), kBindingLayout));
  // The last reply of set-up; what came before it was only for set-up.
  ReadReplyBefore(connection, kAddBindingId, kAddBinding, ReplyDeadline());

  // Comes after the last direct read: two readers on one socket would take each other's replies.
  // cdpReady is set last, so an exception anywhere above leaves it false and the next call tries
  // again.
  client_.StartCDPReader();
  cdpReady = true;
}

// Connect sets PageSessionId and the next attempt clears it, so before any attach there is nothing
// to send. True says only that the send did not raise, not that the browser has closed.
bool BrowserConnection::SendBrowserClose() {
  if (PageSessionId.empty()) return false;
  try {
    client_.CDP_Send(BrowserCloseCommand());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace cdp
