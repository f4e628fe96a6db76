/*
 * Finds a Chromium browser, starts it with a DevTools port on the local machine and learns the
 * WebSocket address through which it is driven. The steps build on each other: the executable and
 * a temporary folder go into LaunchChrome, WaitForDevToolsEndpoint then polls the port until the
 * browser answers, and GetWebSocketDebuggerUrl reads the address from the same endpoint. Both of
 * the latter go through GetEndpoint, with different time limits. Failures come back as an error
 * text, a false or an empty result, except in GetWebSocketDebuggerUrl, which throws.
 */
#include "cdp/browser_launch.h"

#include <curl/curl.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "platform/display_check.h"

namespace cdp {
namespace {

constexpr long kAttemptMs = 1000;
constexpr long kVersionReadMs = 5000;
constexpr std::chrono::milliseconds kRetryPause(300);

// libcurl may deliver one answer in several pieces, so each is appended. Returning a count other
// than the one received would abort the transfer.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One GET of the endpoint. Empty text and `error` set when the request fails
// or the status is not a success.
bool GetEndpoint(int port, long timeoutMs, std::string& body, std::string& error) {
  // libcurl's global set-up has to be complete before the first handle is made; call_once also
  // holds back other threads until it is.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    error = "curl_easy_init failed";
    return false;
  }
  const std::string url = DevToolsEndpointUrl(port);
  // AppendBody adds to what is there, so text from an earlier attempt must go first.
  body.clear();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps proxy settings in the environment from diverting a request meant for this machine.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Timeouts must not use signals, which would disturb other threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Turns a status of 400 or above into a failed transfer; otherwise an error page would pass as
  // the answer.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) {
    error = curl_easy_strerror(result);
    return false;
  }
  return true;
}

}  // namespace

// A configured path is final: if it is not an executable file, the result is empty and PATH is not
// searched. Without one, the first name found on PATH wins.
std::string FindBrowserExecutable(const std::string& configured, std::string& error) {
  error.clear();
  if (!configured.empty()) {
    if (platform::IsExecutableFile(configured)) return configured;
    error = "ChromeExe に指定されたファイルが存在しません。\n\n" + configured +
            "\n\nconfig.ini の [Browser] ChromeExe を確認してください。";
    return {};
  }
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string found = platform::FindOnPath(name);
    if (!found.empty()) return found;
  }
  // What is looked for, and a remedy that holds on any distribution and
  // without administrator rights.
  error =
      "Chromium 系のブラウザーが見つかりませんでした。\n\n"
      "PATH に chromium、chromium-browser、google-chrome のいずれもありません。"
      "Chromium（または Google Chrome）をインストールするか、config.ini の [Browser] ChromeExe に"
      "ブラウザーの実行ファイルのパス（例: /usr/bin/chromium）を指定してください。";
  return {};
}

// A variable set to empty text counts as unset. WAYLAND_DISPLAY is believed by name alone, while
// an X display must also answer.
bool HasDisplay() {
  const auto named = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return named("WAYLAND_DISPLAY") || (named("DISPLAY") && platform::XDisplayAnswers());
}

std::vector<std::string> BrowserArguments(const std::string& exe, const std::string& profile, int port,
                                          bool headless, bool asRoot) {
  std::vector<std::string> args = {exe, "--remote-debugging-port=" + std::to_string(port)};
  if (headless) args.emplace_back("--headless");
  args.push_back("--user-data-dir=" + profile);
  for (const char* flag : {"--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding"}) {
    args.emplace_back(flag);
  }
  // Chromium refuses to start as root with its sandbox on.
  if (asRoot) args.emplace_back("--no-sandbox");
  // Offline machines: nothing to fetch, no first-run questions, no keyring.
  for (const char* flag : {"--no-first-run", "--password-store=basic", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--new-window", "about:blank"}) {
    args.emplace_back(flag);
  }
  return args;
}

std::string BrowserTempParent(std::string_view runtimeDir) {
  // What sun_path holds, its closing NUL aside.
  constexpr std::size_t kSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;
  // sizeof counts the prefix's closing NUL, hence the 1 taken off. On Linux sun_path has 108
  // bytes, so 107 are usable: if this sum were 60, a runtime folder of 47 bytes would fit and one
  // of 48 would give way to the per-user folder under /tmp.
  constexpr std::size_t kBelowParent = 1 + sizeof kBrowserTempPrefix - 1 + 6 + kBrowserSocketTailBytes;
  if (!runtimeDir.empty() && runtimeDir.size() + kBelowParent <= kSocketPathBytes) return std::string(runtimeDir);
  return "/tmp/quorvane-" + std::to_string(::getuid());
}

std::optional<platform::PrivateTempFolder> MakeBrowserTempFolder(std::string& error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return platform::PrivateTempFolder::Make(BrowserTempParent(runtime != nullptr ? runtime : ""), kBrowserTempPrefix,
                                           error);
}

// Returns the message of the last fatal log line, or empty text if there is none. From
// "[12:12:FATAL:a.cc(5)] No display" it yields "No display".
std::string BrowserFatalMessage(std::string_view output) {
  constexpr std::string_view kFatal = ":FATAL:";
  const std::size_t fatal = output.rfind(kFatal);
  if (fatal == std::string_view::npos) return {};
  const std::size_t lineEnd = output.find('\n', fatal);
  // Cut at the line's end first, since lineEnd counts from the start of output. Starting the line
  // at the marker keeps an earlier "] " from being matched.
  const std::string_view line = output.substr(0, lineEnd).substr(fatal);
  const std::size_t close = line.find("] ");
  return close == std::string_view::npos ? std::string() : std::string(line.substr(close + 2));
}

bool LaunchChrome(const std::string& exe, const std::string& profile, const std::string& tempDir, int port,
                  int showBrowserWindow, BrowserProcess& process, pid_t& processId, int standardError) {
  // Only asked when a window is wanted: the question opens a connection.
  const bool display = showBrowserWindow != 0 && HasDisplay();
  if (showBrowserWindow != 0 && !display) {
    const char* named = std::getenv("DISPLAY");
    core::Log(named != nullptr && *named != '\0'
                  ? std::string("LaunchChrome: the display ") + named + " does not answer, the browser runs headless"
                  : std::string("LaunchChrome: no display, the browser runs headless"));
  }
  platform::StartRequest request;
  request.argv = BrowserArguments(exe, profile, port, showBrowserWindow == 0 || !display, ::geteuid() == 0);
  request.environment.push_back("TMPDIR=" + tempDir);
  request.standardError = standardError;
  process = platform::StartOwned(request);
  if (process.Pid() <= 0) return false;
  processId = process.Pid();
  return true;
}

std::string DevToolsEndpointUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/json/version"; }

// The budget is checked only before an attempt, so the wait can overrun it by about one attempt
// and one pause: with 10000, an attempt begun at 9999 ms may last until 10999. A budget of 0 sends
// no request, and an empty answer ends the wait with false.
bool WaitForDevToolsEndpoint(int port, std::uint32_t budgetMs, BrowserProcess* alive) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::string body;
  std::string error;
  while (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() < budgetMs) {
    if (GetEndpoint(port, kAttemptMs, body, error)) return !body.empty();
    const Clock::time_point pauseEnd = Clock::now() + kRetryPause;
    // The pause is slept in slices of at most kEndCheckMs, so that a browser that has ended stops
    // the wait early. A null alive skips that check.
    do {
      if (alive != nullptr && !alive->Running()) return false;
      std::this_thread::sleep_for(std::min(std::chrono::milliseconds(kEndCheckMs),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(pauseEnd - Clock::now())));
    } while (Clock::now() < pauseEnd);
  }
  return false;
}

// Makes a single attempt without retry, so the endpoint should already have answered.
std::string GetWebSocketDebuggerUrl(int port) {
  std::string body;
  std::string error;
  if (!GetEndpoint(port, kVersionReadMs, body, error)) throw std::runtime_error("/json/version: " + error);
  const std::unique_ptr<core::JsonDocument> document = core::ParseJson(body);
  if (!document) throw std::runtime_error("Invalid JSON from /json/version");
  if (!document->IsObject()) throw std::runtime_error("JSON root is not an object");
  if (!document->HasMember("webSocketDebuggerUrl")) throw std::runtime_error("webSocketDebuggerUrl not found");
  return core::GetJsonStr(document.get(), "webSocketDebuggerUrl");
}

}  // namespace cdp
