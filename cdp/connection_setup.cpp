#include "cdp/connection_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "cdp/command_text.h"
#include "core/log.h"
#include "platform/messages.h"

namespace cdp {

std::string ScriptSourceParams(std::string_view script) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string params = R"({"source":")";
  params.reserve(script.size() + 16);
  for (const char c : script) {
    const auto unit = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': params += "\\\\"; break;
      case '"': params += "\\\""; break;
      case '\r': break;
      case '\n': params += "\\n"; break;
      case '\t': params += "\\t"; break;
      default:
        if (unit < 0x20) {
          params += "\\u00";
          params += kHex[unit >> 4];
          params += kHex[unit & 0xF];
        } else {
          params += c;
        }
    }
  }
  params += "\"}";
  return params;
}

BrowserConnection::BrowserConnection(CdpClient& client, platform::MessagePoster window)
    : client_(client), window_(std::move(window)) {}

BrowserConnection::~BrowserConnection() = default;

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
  WS_Close(client_.Connection());
  browser_.End();
  DevToolsWsUrl.clear();
  PageTargetId.clear();
  PageSessionId.clear();

  if (!StartBrowser(copy)) return false;
  if (!WaitForDevToolsEndpoint(copy.DevToolsPort, Budgets.endpointMs, &browser_)) {
    core::Log("CDP待機タイムアウト（/json/versionに応答なし）");
    browser_.End();
    return false;
  }
  try {
    Connect(cdpReady, copy.DevToolsPort, bridgeScript, memo1);
  } catch (const std::exception& e) {
    core::Log(std::string("InitCDPOnce Error: ") + e.what());
    WS_Close(client_.Connection());
    browser_.End();
    return false;
  }
  window_.Post(platform::WM_APP_ADVANCE);
  core::Log("CDP Ready & WM_APP_ADVANCE posted");
  return true;
}

bool BrowserConnection::StartBrowser(const BrowserSettings& settings) {
  std::string error;
  const std::string exe = FindBrowserExecutable(settings.ChromeExePath, error);
  if (exe.empty()) {
    core::Log("Chrome起動に失敗: " + error);
    return false;
  }
  if (!LaunchChrome(exe, settings.ChromeUserDataDir, settings.DevToolsPort, settings.ShowBrowserWindow, browser_,
                    ChromeProcessId)) {
    core::Log(std::string("Chrome起動に失敗: ") + std::strerror(errno));
    return false;
  }
  return true;
}

void BrowserConnection::Connect(bool& cdpReady, int port, const std::string& bridgeScript, core::Memo& memo1) {
  DevToolsWsUrl = GetWebSocketDebuggerUrl(port);
  memo1.Add("CDP WS: " + DevToolsWsUrl);
  client_.Connection() = WS_Connect(DevToolsWsUrl);
  const WsConnection& connection = client_.Connection();

  memo1.Add(SendAndReadReplyBefore(connection, R"({"id":1,"method":"Browser.getVersion"})", kGetVersionId,
                                   ReplyDeadline()));

  PageTargetId = EnsurePageTarget(connection, client_.Ids(), "", Budgets.target);
  if (PageTargetId.empty()) throw std::runtime_error("page target が取得できませんでした");
  PageSessionId = AttachToTarget(connection, client_.Ids(), PageTargetId, Budgets.target.replyMs);

  for (const char* method : {"Page.enable", "Runtime.enable"}) {
    const int id = client_.Ids().NextCommandId();
    client_.CDP_Send(SessionCommandText(id, PageSessionId, method));
  }
  SendSessionCommand(client_, PageSessionId, "Page.addScriptToEvaluateOnNewDocument",
                     ScriptSourceParams(bridgeScript));
  client_.CDP_Send("{\"id\":202,\"sessionId\":\"" + PageSessionId +
                   R"(", "method":"Runtime.addBinding","params":{"name":"nativeHost"}})");
  // The last reply of set-up; what came before it was only for set-up.
  ReadReplyBefore(connection, kAddBindingId, ReplyDeadline());

  client_.StartCDPReader();
  cdpReady = true;
}

bool BrowserConnection::SendBrowserClose() {
  if (PageSessionId.empty()) return false;
  try {
    client_.CDP_Send(kBrowserCloseCommand);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace cdp
