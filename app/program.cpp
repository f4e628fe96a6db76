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

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/appearance.h"
#include "app/chatgpt_window.h"
#include "core/config.h"
#include "core/log.h"
#include "app/main_window.h"
#include "app/web_container.h"
#include "app/window_part.h"
#include "platform/instance_lock.h"
#include "platform/messages.h"
#include "platform/ui_loop.h"

namespace app {
namespace {

// SIGTERM, SIGINT and SIGHUP close the main window the way its close button
// does, so the window's place is saved and the server stopped; with no main
// window (an error box is open) they end the loop. A signal handled while
// the program still starts (the front keeps those that come before this
// handler) ends the loop as soon as it runs. A dialog runs a
// loop of its own, which would hold the close up until someone answered it:
// every open dialog is dismissed first.
class TerminationSignals {
 public:
  explicit TerminationSignals(const volatile std::sig_atomic_t* pending) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    writeEnd_ = pipe_[1];
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Handle(); });
    struct sigaction action{};
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
    if (pending != nullptr && *pending != 0) OnSignal(SIGTERM);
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
  static void OnSignal(int) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(writeEnd_, &byte, 1);
  }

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
// once by `window`, and a browser that could not be started is a failure with
// its reason.
std::string AnswerControlMessage(TForm1* window, unsigned message) {
  if (message != platform::WM_APP_INITCDP) return "not a message from outside";
  if (window == nullptr) return "the main window is not there";
  if (window->InitCDPOnce()) return {};
  const std::string why = window->BrowserFailure();
  return why.empty() ? "the browser connection could not be set up; the log says more" : why;
}

// The control socket is served from the moment the loop exists: a --post
// that comes while the window is made waits in the loop's queue and is
// carried out once the window is up; one that comes when no window will be
// (an error box stands in its place) is told so at once. The socket stops
// before the window it answers for goes.
class ControlSocketService {
 public:
  ControlSocketService(platform::InstanceLock& lock, platform::UiLoop& loop) : lock_(lock) {
    if (!lock_.StartControlSocket(loop.Poster(), [this](unsigned message) {
          return AnswerControlMessage(window_, message);
        })) {
      std::fprintf(stderr, "Quorvane: %s\n", lock_.Error().c_str());
    }
  }
  ~ControlSocketService() { lock_.Release(); }
  ControlSocketService(const ControlSocketService&) = delete;
  ControlSocketService& operator=(const ControlSocketService&) = delete;

  void Serve(TForm1* window) { window_ = window; }

 private:
  platform::InstanceLock& lock_;
  TForm1* window_ = nullptr;  // read and written on the UI thread only
};

}  // namespace

int RunWindows(WindowStart& start) {
  // It needs none of the windows: the first request for it need not wait for them.
  start.started.webContainer = OpenWebContainerAside(start.exePath, start.started.server.get());
  int qtArgc = 1;
  char* qtArgv[] = {start.programName, nullptr};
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
  TerminationSignals terminationSignals(start.terminationPending);
  ControlSocketService controlSocket(*start.lock, loop);
  try {
    const std::string folder = std::filesystem::path(start.exePath).parent_path().string() + "/";
    const bool startHidden = core::ReadStartHidden(folder + "config.ini");
    if (!ApplyStyle(application)) std::fprintf(stderr, "Quorvane: the style %s cannot be applied\n", kStyleName);
    auto form = std::make_unique<TForm1>(start.exePath, std::move(start.started));
    if (start.browserUnsandboxed) core::Log("WebView: running as root; the embedded browser runs without its sandbox");
    auto report = std::make_unique<TChatGPT>();
    ChatGPT = report.get();
    ChatGPT->SetExeDir(ExeDir);
    ChatGPT->SetReportSettings(form->ReportConfig);
    controlSocket.Serve(form.get());
    ShowAtStart(*form, startHidden);
    loop.Run();
    controlSocket.Serve(nullptr);
    start.lock->Release();
    ChatGPT = nullptr;
    report.reset();
    form.reset();
  } catch (const std::exception& e) {
    controlSocket.Serve(nullptr);
    ShowException(e.what());
  } catch (...) {
    controlSocket.Serve(nullptr);
    ShowException({});
  }
  return 0;
}

}  // namespace app
