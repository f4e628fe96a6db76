#include "app/program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/appearance.h"
#include "app/chatgpt_window.h"
#include "app/command_line.h"
#include "cdp/browser_launch.h"
#include "core/config.h"
#include "core/log.h"
#include "app/main_window.h"
#include "platform/instance_lock.h"
#include "platform/messages.h"
#include "platform/ui_loop.h"
#include "platform/window_activation.h"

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

// SIGTERM, SIGINT and SIGHUP close the main window the way its close button
// does, so the window's place is saved and the server stopped; with no main
// window (an error box is open) they end the loop. A signal handled while
// the program still starts ends the loop as soon as it runs. A dialog runs a
// loop of its own, which would hold the close up until someone answered it:
// every open dialog is dismissed first.
class TerminationSignals {
 public:
  TerminationSignals() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    writeEnd_ = pipe_[1];
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Handle(); });
    struct sigaction action{};
    action.sa_handler = [](int) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::write(writeEnd_, &byte, 1);
    };
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
  }
  ~TerminationSignals() {
    for (const int signal : kSignals) ::signal(signal, SIG_DFL);
    notifier_.reset();
    writeEnd_ = -1;
    for (const int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void Handle() {
    char buffer[16];
    while (::read(pipe_[0], buffer, sizeof buffer) > 0) {
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) {
        dialog->done(QDialog::Rejected);
      }
    }
    if (Form1 != nullptr) {
      Form1->close();
    } else {
      // Before the loop runs too: it then ends as soon as it starts.
      if (auto* loop = platform::UiLoop::Current()) loop->Quit(0);
      QCoreApplication::exit(0);
    }
  }

  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  static inline int writeEnd_ = -1;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

void ShowException(const std::string& message) {
  std::fprintf(stderr, "Quorvane: %s\n", message.c_str());
  QMessageBox::critical(nullptr, QStringLiteral("Quorvane"), QString::fromStdString(message));
}

// The window is shown unless it starts in the tray; without a notification
// area that would leave the program unreachable, so it is shown then too.
void ShowAtStart(TForm1& form, bool startHidden) {
  if (!startHidden) {
    form.show();
    return;
  }
  const bool trayUsable = form.TrayIcon != nullptr && form.TrayIcon->isVisible() &&
                          QSystemTrayIcon::isSystemTrayAvailable();
  if (!trayUsable) {
    core::Log("TrayIcon: no notification area; the window is shown");
    form.show();
  }
}

// What the running copy answers a --post: WM_APP_INITCDP is carried out at
// once, and a browser that could not be started is a failure with its reason.
std::string AnswerControlMessage(unsigned message) {
  if (message != platform::WM_APP_INITCDP) return "not a message from outside";
  if (Form1 == nullptr) return "the main window is not there";
  if (Form1->InitCDPOnce()) return {};
  std::string why;
  if (cdp::FindBrowserExecutable(Form1->ChromeExePath, why).empty()) return why;
  return "the controlled browser did not answer on its DevTools port " + std::to_string(Form1->DevToolsPort) +
         "; the log says more";
}

int RunWindows(const std::string& exePath, platform::InstanceLock& lock, char* programName, bool browserUnsandboxed) {
  int qtArgc = 1;
  char* qtArgv[] = {programName, nullptr};
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The web engine's report of its graphics set-up, two dozen lines at every
  // start, says nothing a user can act on; its warnings still show, and
  // QT_LOGGING_RULES can bring the report back.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  QApplication application(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("Quorvane"));
  QApplication::setQuitOnLastWindowClosed(false);
  // The buttons of message and file boxes in Japanese.
  QTranslator qtTranslator;
  LoadQtTranslations(qtTranslator);
  platform::UiLoop loop;
  TerminationSignals terminationSignals;
  try {
    const std::string folder = std::filesystem::path(exePath).parent_path().string() + "/";
    const bool startHidden = core::ReadStartHidden(folder + "config.ini");
    if (!ApplyStyle(application)) std::fprintf(stderr, "Quorvane: the style %s cannot be applied\n", kStyleName);
    auto form = std::make_unique<TForm1>(exePath);
    if (browserUnsandboxed) core::Log("WebView: running as root; the embedded browser runs without its sandbox");
    auto report = std::make_unique<TChatGPT>();
    ChatGPT = report.get();
    ChatGPT->SetExeDir(ExeDir);
    if (!lock.StartControlSocket(loop.Poster(), AnswerControlMessage)) {
      std::fprintf(stderr, "Quorvane: %s\n", lock.Error().c_str());
    }
    ShowAtStart(*form, startHidden);
    loop.Run();
    lock.Release();
    ChatGPT = nullptr;
    report.reset();
    form.reset();
  } catch (const std::exception& e) {
    ShowException(e.what());
  } catch (...) {
    ShowException({});
  }
  return 0;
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
      return 0;
    case Post::UnknownMessage:
      std::fprintf(stderr, "Quorvane: usage --post WM_APP_INITCDP, to a running instance\n");
      break;
    case Post::NoInstance:
      std::fprintf(stderr, "Quorvane: no running instance answered; %s was not delivered\n", name);
      break;
    case Post::NotOurs:
      std::fprintf(stderr, "Quorvane: the control socket is not this user's; nothing was sent\n");
      break;
    case Post::Refused:
      std::fprintf(stderr, "Quorvane: the running instance refused %s\n", name);
      break;
    case Post::Failed:
      std::fprintf(stderr, "Quorvane: the running instance could not carry out %s: %s\n", name, reason.c_str());
      break;
  }
  return 1;
}

}  // namespace

int RunProgram(const Command& command, char* programName) {
  std::string exePath = ExecutablePath();
  if (exePath.empty()) exePath = std::filesystem::absolute(programName).string();
  const std::string instanceName = platform::InstanceLock::NameForExecutable(exePath);
  if (command.kind == CommandKind::Post) return RunPostCommand(instanceName, command);
  if (!DisplayAvailable()) {
    std::fprintf(stderr,
                 "Quorvane: no display; run under a desktop session, or set QT_QPA_PLATFORM=offscreen for a "
                 "window-less run\n");
    return 1;
  }
  platform::InstanceLock lock;
  const platform::InstanceLock::Outcome locked = lock.Acquire(instanceName);
  if (locked == platform::InstanceLock::Outcome::Failed) {
    std::fprintf(stderr, "Quorvane: no single-instance lock, so the program does not start: %s\n",
                 lock.Error().c_str());
  }
  if (locked != platform::InstanceLock::Outcome::Acquired) return 0;
  RefuseRemoteDebugging();
  const bool browserUnsandboxed = DisableBrowserSandboxForRoot();
  RunWindows(exePath, lock, programName, browserUnsandboxed);
  lock.Release();
  return 0;
}

}  // namespace app
