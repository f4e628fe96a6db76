#include "app/start.h"

#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>

#include "app/command_line.h"
#include "app/window_part.h"
#include "platform/display_check.h"
#include "platform/instance_lock.h"
#include "webhost/app_token.h"

namespace app {
namespace {

std::string ExecutablePath() {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// The embedded browser offers no developer tools: a remote debugging port
// asked for through the environment is refused. (Command-line switches never
// reach the engine: the application object gets the program name only.)
void RefuseRemoteDebugging() {
  ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags == nullptr) return;
  std::string kept;
  std::string_view rest(flags);
  while (!rest.empty()) {
    const std::size_t end = rest.find(' ');
    const std::string_view flag = rest.substr(0, end);
    if (!flag.empty() && !flag.starts_with("--remote-debugging") && !flag.starts_with("--auto-open-devtools")) {
      if (!kept.empty()) kept += ' ';
      kept += flag;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", kept.c_str(), 1);
}

// Qt's platform plugin aborts the process when it finds no display; a user
// who started the program from a console without one gets a plain answer.
bool DisplayAvailable() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("WAYLAND_DISPLAY")) return true;
  const char* platformName = std::getenv("QT_QPA_PLATFORM");
  if (platformName != nullptr && *platformName != '\0' && std::string_view(platformName) != "xcb") return true;
  // Qt aborts when the X display it is given does not answer.
  return set("DISPLAY") && platform::XDisplayAnswers();
}

// The embedded browser's processes refuse to run as root inside their
// sandbox, so as root they run without it.
bool DisableBrowserSandboxForRoot() {
  if (::geteuid() != 0) return false;
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  return true;
}

// Once the server answers, a client may take the program for started and end
// it: a termination signal from then until the windows' own handler is in
// place is kept, and closes the main window as soon as the loop runs.
volatile std::sig_atomic_t terminationPending = 0;

void KeepTerminationSignals() {
  struct sigaction action{};
  action.sa_handler = [](int) { terminationPending = 1; };
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// Started before the window part is loaded, so the first request is answered
// without waiting for Qt. A port that cannot be bound now is left to the main
// window, which tries again and reports why it failed.
StartedServer StartServer() {
  StartedServer started;
  started.appToken = webhost::MakeAppToken();
  try {
    auto server = std::make_unique<webhost::LocalHttpServer>(started.appToken);
    server->Activate(webhost::LocalHttpServer::kPort);
    started.server = std::move(server);
  } catch (const std::exception&) {
  }
  return started;
}

int RunPostCommand(const std::string& instanceName, const Command& command) {
  using Post = platform::InstanceLock::PostOutcome;
  const char* name = command.argument.c_str();
  std::string reason;
  const Post outcome = command.argument.empty() || command.extra
                           ? Post::UnknownMessage
                           : platform::InstanceLock::PostToRunningInstance(instanceName, command.argument, &reason);
  switch (outcome) {
    case Post::Delivered:
      return kExitOk;
    case Post::UnknownMessage:
      std::fprintf(stderr, "Quorvane: usage --post WM_APP_INITCDP, to a running instance\n");
      return kExitUsage;
    case Post::NoInstance:
      std::fprintf(stderr, "Quorvane: no running instance answered; %s was not delivered\n", name);
      break;
    case Post::FolderNotPrivate:
      std::fprintf(stderr, "Quorvane: %s; %s was not sent\n", reason.c_str(), name);
      break;
    case Post::NotOurs:
      std::fprintf(stderr, "Quorvane: the control socket's listener is not this user's; nothing was sent\n");
      break;
    case Post::Refused:
      std::fprintf(stderr, "Quorvane: the running instance refused %s\n", name);
      break;
    case Post::Failed:
      std::fprintf(stderr, "Quorvane: the running instance could not carry out %s: %s\n", name, reason.c_str());
      break;
  }
  return kExitFailed;
}

}  // namespace

const WindowPart* LoadWindowPart(std::string& error) {
#ifdef QUORVANE_WINDOW_MODULE
  // Found through the executable's run path, so a copy of the build's
  // executable and the installed one each find their own. Never unloaded.
  void* module = ::dlopen(QUORVANE_WINDOW_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    error = ::dlerror();
    return nullptr;
  }
  const auto* part = static_cast<const WindowPart*>(::dlsym(module, "quorvane_window_part"));
  if (part == nullptr) error = std::string(QUORVANE_WINDOW_MODULE) + " has no window part";
  return part;
#else
  static_cast<void>(error);
  return &quorvane_window_part;
#endif
}

int RunProgram(const Command& command, char* programName) {
  std::string exePath = ExecutablePath();
  if (exePath.empty()) exePath = std::filesystem::absolute(programName).string();
  const std::string instanceName = platform::InstanceLock::NameForExecutable(exePath);
  if (command.kind == CommandKind::Post) return RunPostCommand(instanceName, command);
  if (!DisplayAvailable()) {
    std::fprintf(stderr,
                 "Quorvane: no display; run under a desktop session, or set QT_QPA_PLATFORM=offscreen for a "
                 "window-less run\n");
    return kExitFailed;
  }
  platform::InstanceLock lock;
  const platform::InstanceLock::Outcome locked = lock.Acquire(instanceName);
  if (locked == platform::InstanceLock::Outcome::Failed) {
    std::fprintf(stderr, "Quorvane: no single-instance lock, so the program does not start: %s\n",
                 lock.Error().c_str());
    return kExitFailed;
  }
  // Another copy runs: this one ends at once.
  if (locked != platform::InstanceLock::Outcome::Acquired) return kExitOk;
  // A failure here is reported when the window part starts listening.
  lock.OpenControlSocket();
  KeepTerminationSignals();
  WindowStart start{exePath, programName, &lock, false, StartServer(), &terminationPending};
  RefuseRemoteDebugging();
  start.browserUnsandboxed = DisableBrowserSandboxForRoot();
  std::string error;
  const WindowPart* part = LoadWindowPart(error);
  if (part == nullptr) {
    std::fprintf(stderr, "Quorvane: the program's window part cannot be loaded: %s\n", error.c_str());
    return kExitFailed;
  }
  part->runWindows(start);
  lock.Release();
  return kExitOk;
}

}  // namespace app
