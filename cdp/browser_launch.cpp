#include "cdp/browser_launch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/json.h"
#include "core/log.h"

extern char** environ;

namespace cdp {
namespace {

constexpr long kAttemptMs = 1000;
constexpr long kVersionReadMs = 5000;
constexpr std::chrono::milliseconds kRetryPause(300);

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    std::string candidate(folder.empty() ? "." : folder);
    candidate.append("/").append(name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One GET of the endpoint. Empty text and `error` set when the request fails
// or the status is not a success.
bool GetEndpoint(int port, long timeoutMs, std::string& body, std::string& error) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    error = "curl_easy_init failed";
    return false;
  }
  const std::string url = DevToolsEndpointUrl(port);
  body.clear();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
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

// The child has ended; it is left to be reaped.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Our environment with TMPDIR replaced.
std::vector<std::string> EnvironmentWithTmpDir(const std::string& tmpDir) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("TMPDIR=")) continue;
    entries.emplace_back(*entry);
  }
  entries.push_back("TMPDIR=" + tmpDir);
  return entries;
}

class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Standard streams on /dev/null, every other descriptor closed, a process
  // group of its own, signals as a fresh process has them.
  int Prepare() {
    int error = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes_, 0);
    if (error == 0) {
      error = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF);
    }
    return error;
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

BrowserProcess::~BrowserProcess() { End(); }

BrowserProcess::BrowserProcess(BrowserProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_) {
  other.pid_ = 0;
}

BrowserProcess& BrowserProcess::operator=(BrowserProcess&& other) noexcept {
  if (this != &other) {
    End();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    other.pid_ = 0;
  }
  return *this;
}

bool BrowserProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  const pid_t result = ::waitpid(pid_, &status, WNOHANG);
  if (result == pid_ || (result < 0 && errno == ECHILD)) reaped_ = true;
  return !reaped_;
}

void BrowserProcess::End() {
  if (pid_ <= 0) return;
  if (!reaped_) {
    // The browser's helpers live in its group: they go with it. The browser
    // stays unreaped until the group is killed, so its group id cannot be
    // taken by another process in between.
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndBoundMs);
    while (!HasExited(pid_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = 0;
  reaped_ = false;
}

void BrowserProcess::Release() {
  Running();  // reaps it when it has ended
  pid_ = 0;
  reaped_ = false;
}

std::string FindBrowserExecutable(const std::string& configured, std::string& error) {
  error.clear();
  if (!configured.empty()) {
    if (IsExecutableFile(configured)) return configured;
    error = "ChromeExe に指定されたファイルが存在しません。\n\n" + configured +
            "\n\nconfig.ini の [Browser] ChromeExe を確認してください。";
    return {};
  }
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string found = FindOnPath(name);
    if (!found.empty()) return found;
  }
  error =
      "Google Chrome が見つかりませんでした。\n\n"
      "chromium、chromium-browser、google-chrome のいずれも PATH に見つかりません。"
      "chromium をインストールするか（sudo apt-get install chromium）、config.ini の [Browser] ChromeExe に"
      "ブラウザーの実行ファイルのパス（例: /usr/bin/chromium）を指定してください。";
  return {};
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::vector<std::string> BrowserArguments(const std::string& exe, const std::string& profile, int port,
                                          bool headless, bool asRoot) {
  std::vector<std::string> args = {exe, "--remote-debugging-port=" + std::to_string(port)};
  if (headless) args.emplace_back("--headless");
  args.push_back("--user-data-dir=" + profile);
  for (const char* flag : {"--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding"}) {
    args.emplace_back(flag);
  }
  if (asRoot) args.emplace_back("--no-sandbox");
  // Offline machines: nothing to fetch, no first-run questions, no keyring.
  for (const char* flag : {"--no-first-run", "--password-store=basic", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--new-window", "about:blank"}) {
    args.emplace_back(flag);
  }
  return args;
}

bool LaunchChrome(const std::string& exe, const std::string& profile, int port, int showBrowserWindow,
                  BrowserProcess& process, pid_t& processId) {
  const bool display = HasDisplay();
  if (showBrowserWindow != 0 && !display) core::Log("LaunchChrome: no display, the browser runs headless");
  std::vector<std::string> args =
      BrowserArguments(exe, profile, port, showBrowserWindow == 0 || !display, ::geteuid() == 0);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string tmpDir = profile + "/tmp";
  std::error_code ignored;  // the browser reports a temp folder it cannot use
  std::filesystem::create_directories(tmpDir, ignored);
  std::vector<std::string> environment = EnvironmentWithTmpDir(tmpDir);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  SpawnSettings settings;
  int error = settings.Prepare();
  pid_t pid = 0;
  if (error == 0) {
    error = posix_spawn(&pid, exe.c_str(), settings.Actions(), settings.Attributes(), argv.data(), envp.data());
  }
  if (error != 0) {
    errno = error;
    return false;
  }
  process = BrowserProcess(pid);
  processId = pid;
  return true;
}

std::string DevToolsEndpointUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/json/version"; }

bool WaitForDevToolsEndpoint(int port, std::uint32_t budgetMs, BrowserProcess* alive) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::string body;
  std::string error;
  while (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() < budgetMs) {
    if (GetEndpoint(port, kAttemptMs, body, error)) return !body.empty();
    if (alive != nullptr && !alive->Running()) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
  return false;
}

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
