#include "app/main_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>

#include "aigen/report_window.h"
#include "aigen/sql_row_chat.h"
#include "aigen/sql_script.h"
#include "app/appearance.h"
#include "app/chatgpt_window.h"
#include "core/clock.h"
#include "app/foreground.h"
#include "app/status_line.h"
#include "core/log.h"
#include "app/web_container.h"
#include "platform/messages.h"
#include "platform/private_files.h"
#include "platform/text.h"
#include "runner/browser_shutdown.h"
#include "webhost/app_token.h"
#include "webhost/browser_view.h"

namespace app {

TForm1* Form1 = nullptr;
std::string ExeDir;
std::string LogDir;
std::string WwwFmtDir;
std::string TmpDir;
std::string ChatLogDir;
std::string IncludeDir;

namespace {

// The day's data log: opened at start, written by nothing and left open until
// the process ends.
int DataLogStream = -1;

std::runtime_error CannotCreate(const std::string& path) {
  return std::runtime_error("Cannot create file \"" + path + "\". " + std::strerror(errno));
}

// It holds what pages send, as the log does: the user's alone, one an
// older version made readable included.
int OpenShared(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw CannotCreate(path);
  platform::CloseToOthers(fd);
  return fd;
}

// The local server's origin as the browser writes it.
std::string LocalServerOrigin() {
  return "http://" + std::string(webhost::LocalHttpServer::kHost) + ":" +
         std::to_string(webhost::LocalHttpServer::kPort);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The wait cursor while a long operation runs; false puts every one back.
void SetHourglass(bool busy) {
  if (busy) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    return;
  }
  while (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
}

// What each screen leaves to windows (panels and docks taken off), the
// primary screen first.
std::vector<core::ScreenArea> AvailableAreas() {
  std::vector<core::ScreenArea> areas;
  const QScreen* primary = QGuiApplication::primaryScreen();
  const auto add = [&areas](const QScreen* screen) {
    const QRect area = screen->availableGeometry();
    areas.push_back({area.x(), area.y(), area.width(), area.height()});
  };
  if (primary != nullptr) add(primary);
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen != primary) add(screen);
  }
  return areas;
}

// The window message's handler, for the log.
std::string HandlerName(unsigned message) {
  switch (message) {
    case platform::WM_CDPMSG: return "WM_CDPMSG";
    case platform::WM_APP_STEP_DONE: return "WM_APP_STEP_DONE";
    case platform::WM_APP_INITCDP: return "WM_APP_INITCDP (InitCDPOnce)";
    case platform::WM_APP_ADVANCE: return "WM_APP_ADVANCE (Advance)";
    case platform::WM_CLOSE: return "WM_CLOSE (FormClose)";
    default: return "message " + std::to_string(message);
  }
}

}  // namespace

std::string MailCheckStatusLine() {
  return std::string("状態: ") + "停止中" + "   間隔: " + "3分固定" + "   最終結果: " + "未実行" +
         "   最終実行: " + "-" + "   次回実行: " + "-";
}

void ShowEmbeddedBrowserFailure(QWidget* parent, const std::string& reason) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Quorvane"), QString::fromUtf8(kEmbeddedBrowserFailure),
                  QMessageBox::Ok, parent);
  if (!reason.empty()) box.setInformativeText(QString::fromStdString(reason));
  box.exec();
}

TForm1::TForm1(std::string exePath, QWidget* owner) : TForm1(std::move(exePath), StartedServer{}, owner) {}

TForm1::TForm1(std::string exePath, StartedServer started, QWidget* owner)
    : QMainWindow(owner), exePath_(std::move(exePath)), started_(std::move(started)) {
  Form1 = this;
  setWindowTitle(QStringLiteral("Quorvane"));
  setWindowIcon(ApplicationIcon());
  resize(1021, 636);
  QFont formFont(QStringLiteral("Tahoma"));
  setFont(formFont);
  StatusBar1 = new QStatusBar(this);
  setStatusBar(StatusBar1);
  StatusText = new StatusLine(StatusBar1);
  StatusBar1->addWidget(StatusText, 1);
  core::SetLogKindSink([this](const std::string& message, core::LogKind kind) {
    if (core::ForTheStatusBar(kind)) StatusText->SetFullText(QString::fromStdString(message));
  });
  // The timers' design state: none runs until something arms it.
  RunnerTimer.SetEnabled(false);
  WaitTimer.SetEnabled(false);
  Timer2.SetEnabled(false);
  if (auto* loop = platform::UiLoop::Current()) {
    BrowserLink = std::make_unique<runner::BrowserControl>(
        *loop, runner::WindowState{Memo1, Busy, CdpReady, WaitTimer, [this] { Advance(); }, &StringDBGrid1,
                                   [this] {
                                     if (Runner) Runner->OnLoadEventFired();
                                   },
                                   [this] {
                                     if (Runner) Runner->Stop();
                                   }});
    Runner = std::make_unique<runner::StepRunner>(
        *BrowserLink,
        runner::RunnerWindow{Steps, StepIndex, Busy, CdpReady, RunnerTimer, WaitTimer, *this, TokenList, Memo2,
                             StringDBGrid1, ExeDir, IncludeDir,
                             [this, poster = loop->Poster()] {
                               runner::CloseBrowserAndExit(BrowserLink->Client,
                                                           BrowserLink->Connection.PageTargetId, poster);
                             }},
        loop->Poster());
    pdftext::DevToolsChannel pdfChannel = pdftext::ChannelOf(BrowserLink->Client, *loop);
    // The PDF page is one the program opened: it keeps the bridge.
    pdfChannel.WillNavigate = [this](const std::string& url) { BrowserLink->Origins.ExpectOpened(url); };
    PdfText = std::make_unique<pdftext::PdfViewer>(std::move(pdfChannel));
    Bridge = std::make_unique<runner::BridgeDispatcher>(
        runner::BridgeHost{BrowserLink->Client, BrowserLink->Connection, BrowserLink->Messages.Captures,
                           BrowserLink->Messages.Frames, loop->Poster(), Busy, Memo1, TokenList, ExeDir, IncludeDir, BridgeServicesOfWindow()});
    BrowserLink->UseDispatcher(*Bridge);
    loop->SetWindowProc([this](platform::WindowMessage& message) { Dispatch(message); });
  }
  try {
    ConstructorSteps();
  } catch (const std::exception& e) {
    core::Log(std::string("TForm1 - Error ") + e.what(), core::LogKind::Failure);
    if (startupFailure_.kind == StartupFailureKind::None) startupFailure_ = {StartupFailureKind::Other, e.what()};
  }
  // A start that stopped before reading the settings still fits the window.
  if (!IniFile) ApplyPlacement(core::WindowPlacement{});
  if (started_.server) {
    started_.server->Deactivate();
    // What the opening gave the server goes with it: opened again below.
    if (started_.webContainer.valid()) started_.webContainer.wait();
    started_ = {};
  }
  FormCreate();
}

TForm1::~TForm1() {
  // The opening may still be handing the container to the server.
  if (started_.webContainer.valid()) started_.webContainer.wait();
  // FormDestroy: the server with its lock goes; the container with it.
  IdHTTPServer1.reset();
  if (auto* loop = platform::UiLoop::Current()) loop->SetWindowProc({});
  Bridge.reset();
  PdfText.reset();
  Runner.reset();
  BrowserLink.reset();  // stops the reader before the log sink goes
  core::SetLogStatusSink({});
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::ConstructorSteps() {
  CdpReady = false;
  RunnerTimer.SetEnabled(false);
  StepIndex = -1;
  Busy = false;

  ExeDir = FolderOf(exePath_);
  LogDir = ExeDir + "log/";
  WwwFmtDir = ExeDir + "www/fmt/";
  TmpDir = ExeDir + "tmp/";
  ChatLogDir = ExeDir + "log_chatgpt/";
  IncludeDir = ExeDir + "include/";
  // Everything the program keeps lies in its folder: without the right to
  // write there nothing but the log is tried, and that is what is reported.
  const bool folderWritable = FolderWritable(ExeDir);
  std::error_code ignored;  // a failure shows when the log file is opened
  std::filesystem::create_directory(LogDir, ignored);

  core::SetSaveLog(1);

  const std::string logPath = LogDir + core::LogFileName(core::Now());
  const bool logOpened = core::OpenLogFile(logPath);
  if (!folderWritable) {
    startupFailure_ = {StartupFailureKind::FolderNotWritable, ExeDir};
    return;
  }
  if (!logOpened) {
    const std::runtime_error error = CannotCreate(logPath);
    startupFailure_ = {StartupFailureKind::LogUnusable, error.what()};
    throw error;
  }

  // A file beside the executable that cannot be read costs its own content
  // only: the start goes on without it.
  ReadConfiguration();
  CreateTrayIcon();

  TokenList = std::make_unique<core::TokenStore>();
  GoOnWithout("token.txt", [this] { TokenList->LoadFromFile(ExeDir + "token.txt"); });

  // The generated tables' database, beside the program so they outlive the run.
  FDConnection1 = std::make_unique<aigen::SqliteConnection>(ExeDir + "webdb.sqlite3");

  GoOnWithout("cmd.txt", [this] {
    const std::string cmdPath = ExeDir + "cmd.txt";
    std::error_code error;
    const bool present = std::filesystem::exists(cmdPath, error);
    if (error) throw std::runtime_error("\"" + cmdPath + "\" cannot be looked at: " + error.message());
    if (present) runner::LoadCmdFile(cmdPath, DefaultSleep, Steps, StepIndex);
  });

  const int dataLog = OpenShared(LogDir + core::FormatLocalTime(core::Now(), "yyyymmdd") + "_data.txt");
  if (DataLogStream >= 0) ::close(DataLogStream);
  DataLogStream = dataLog;

  try {
    OpenDatabase();
  } catch (const std::exception& e) {
    startupFailure_ = {StartupFailureKind::DatabaseUnreachable, e.what()};
    throw;
  }
  try {
    ActivateHttpServer();
  } catch (const std::exception& e) {
    const bool taken = PortHeldElsewhere(webhost::LocalHttpServer::kPort);
    startupFailure_ = {taken ? StartupFailureKind::PortTaken : StartupFailureKind::Other, e.what()};
    core::Log("Bridge: " + LocalServerOrigin() + " is not trusted: the program's own server does not hold the port");
    throw;
  }
  core::Log("HTTPServer:Active");
  // Whatever answers on the port otherwise is some other program's.
  if (BrowserLink && BrowserLink->Origins.AllowUrl(LocalServerOrigin())) {
    core::Log("Bridge: calls allowed from " + LocalServerOrigin());
  }
}

bool TForm1::GoOnWithout(const std::string& file, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    core::Log("TForm1 - Error " + std::string(e.what()) + "; the start goes on without " + file, core::LogKind::Failure);
    return false;
  }
}

void TForm1::ReportStartup() {
  if (startupFailure_.kind == StartupFailureKind::None) {
    core::Log("起動完了", core::LogKind::Notice);
    return;
  }
  const std::string text = StartupFailureText(startupFailure_);
  core::Log("起動失敗: " + text, core::LogKind::Failure);
  std::fprintf(stderr, "Quorvane: %s\n", text.c_str());
  // In the one status line, cut so that what to do stays in view.
  StatusText->SetFullText(QStringLiteral("起動失敗: ") + QString::fromStdString(text),
                          QString::fromStdString(StartupFailureRemedy(startupFailure_)));
  if (EdgeBrowser1 != nullptr) EdgeBrowser1->SetServerDownText(text);
}

void TForm1::ReadConfiguration() {
  IniFile = std::make_unique<platform::IniFile>(ExeDir + "config.ini");
  core::WindowPlacement placement;
  // A file that cannot be read gives the defaults; it is kept, so that its
  // writer refuses the window's place on close and tells why. The log stays
  // on, as it was before the file was read.
  const bool read = GoOnWithout("config.ini", [&] {
    core::ReadSettings(*IniFile, *this);
    ChromeExePath = IniFile->ReadString("Browser", "ChromeExe", "");
    BridgeOriginList = IniFile->ReadString(runner::kBridgeOriginsSection, runner::kBridgeOriginsKey, "");
    // Nothing else fills these, and the report run cannot work without the key.
    ReportConfig = {.SubscriptionKey = IniFile->ReadString("Disclosure", "SubscriptionKey", ""),
                    .ReportPrompt = IniFile->ReadString("Disclosure", "ReportPrompt", "")};
    placement = core::ReadWindowPlacement(*IniFile);
  });
  if (!read) {
    static_cast<core::Settings&>(*this) = core::DefaultSettings();
    ChromeExePath.clear();
    BridgeOriginList.clear();
    ReportConfig = {};
    placement = core::WindowPlacement{};
  }
  ChromeUserDataDir = ExeDir + "chrome-profile";
  AllowBridgeOrigins();
  Timer2.SetInterval(180000);
  Timer2.SetEnabled(false);
  UpdateMailCheckStatus();
  ApplyPlacement(placement);
}

void TForm1::AllowBridgeOrigins() {
  if (!BrowserLink) return;
  for (const std::string& entry : BrowserLink->Origins.AllowListed(BridgeOriginList)) {
    core::Log(std::string("config.ini: [") + runner::kBridgeOriginsSection + "] " + runner::kBridgeOriginsKey +
              ": \"" + entry + "\" cannot be read as an http or https origin and allows nothing");
  }
}

// Sizes round-trip through the client size (a saved outer size applied as
// client size would grow the window at every start); what must fit on the
// screen is the frame around it too. The frame is known once the native
// window exists, or, under a window manager, once the manager has framed
// the shown window: the window is fitted again then.
void TForm1::ApplyPlacement(const core::WindowPlacement& placement) {
  create();
  const QMargins frame = FrameMargins();
  frameFitPending_ = frame.isNull();
  FitFrame(placement, frame);
}

QMargins TForm1::FrameMargins() const {
  return windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
}

void TForm1::FitFrame(core::WindowPlacement placement, const QMargins& frame) {
  const int frameWidth = frame.left() + frame.right();
  const int frameHeight = frame.top() + frame.bottom();
  constexpr int kLargest = std::numeric_limits<int>::max();
  placement.Width = std::min(placement.Width, kLargest - frameWidth) + frameWidth;
  placement.Height = std::min(placement.Height, kLargest - frameHeight) + frameHeight;
  const core::WindowPlacement fitted = core::FitOnScreen(placement, AvailableAreas());
  resize(fitted.Width - frameWidth, fitted.Height - frameHeight);
  move(fitted.Left, fitted.Top);
}

void TForm1::FitFrameOnce() {
  if (!frameFitPending_) return;
  const QMargins frame = FrameMargins();
  if (frame.isNull()) return;
  frameFitPending_ = false;
  FitFrame(core::WindowPlacement{width(), height(), false, y(), x()}, frame);
}

void TForm1::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  FitFrameOnce();
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  FitFrameOnce();
}

void TForm1::UpdateMailCheckStatus() { Label1 = MailCheckStatusLine(); }

core::WindowGeometry TForm1::CurrentGeometry() const { return core::WindowGeometry{y(), x(), width(), height()}; }

void TForm1::OpenDatabase() {
  if (DbHostName.empty()) return;
  SQLConnection.SetParam("HostName", DbHostName);
  SQLConnection.SetParam("Database", DbDatabase);
  SQLConnection.SetParam("User_Name", DbUserName);
  SQLConnection.SetParam("Password", DbPassword);
  SQLConnection.Open();
}

void TForm1::ActivateHttpServer() {
  if (started_.server) {
    AppToken = std::move(started_.appToken);
    IdHTTPServer1 = std::move(started_.server);
    return;
  }
  // The token and the container lock exist before the first request can
  // arrive: the server is made with both.
  if (AppToken.empty()) AppToken = webhost::MakeAppToken();
  IdHTTPServer1 = std::make_unique<webhost::LocalHttpServer>(AppToken);
  IdHTTPServer1->Activate(webhost::LocalHttpServer::kPort);
}

void TForm1::FormCreate() {
  // The token comes first here: the request filter is installed with it as
  // soon as the browser is ready.
  if (AppToken.empty()) AppToken = webhost::MakeAppToken();
  try {
    EdgeBrowser1 = new webhost::BrowserView(this);
    setCentralWidget(EdgeBrowser1);
    EdgeBrowser1CreateWebViewCompleted(true);
  } catch (const std::exception& e) {
    core::Log(std::string("FormCreate - Error ") + kEmbeddedBrowserFailure + " " + e.what(), core::LogKind::Failure);
    ShowEmbeddedBrowserFailure(this, e.what());
  }
  cdp::ClearNetworkList(&StringDBGrid1);
  cdp::SetupNetworkList(StringDBGrid1);
  ReportStartup();
}

void TForm1::EdgeBrowser1CreateWebViewCompleted(bool succeeded) {
  if (succeeded) {
    // The token goes out only while our own server holds the port.
    EdgeBrowser1->ApplySettings(AppToken, [this] { return IdHTTPServer1 && IdHTTPServer1->Active(); });
  } else {
    ShowEmbeddedBrowserFailure(this, {});
  }
  // Once per run: server threads may already use the container.
  if (containerOpened_) return;
  containerOpened_ = true;
  try {
    // Opened beside the windows when the program started it, and given to
    // the front's server already when there was one.
    std::unique_ptr<webhost::ServedContainer> container =
        started_.webContainer.valid() ? started_.webContainer.get() : OpenWebContainer(exePath_);
    if (container && IdHTTPServer1) {
      IdHTTPServer1->SetWebContainer(std::move(container));
    } else if (container) {
      WebContainer = std::move(container);
    }
  } catch (const std::exception& e) {
    core::Log(std::string("EdgeBrowser1CreateWebViewCompleted - Error ") + e.what(), core::LogKind::Failure);
    // The server runs, with nothing to serve: not a finished start.
    if (startupFailure_.kind == StartupFailureKind::None) {
      startupFailure_ = {StartupFailureKind::NoWebApplication, e.what()};
    }
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A restore from the minimised state is the system's, not a new show.
  if (!event->spontaneous()) FormShow();
}

void TForm1::FormShow() {
  if (EdgeBrowser1 != nullptr) EdgeBrowser1->ShowStartPage();
}

void TForm1::Edit1KeyDown(int key) {
  if (key == 13 && EdgeBrowser1 != nullptr) EdgeBrowser1->Navigate(Edit1);
}

void TForm1::Dispatch(platform::WindowMessage& message) {
  // What is still queued at the close is dropped: the program is ending.
  if (closing_) return;
  // What a handler lets through ends the message, not the program.
  try {
    if (BrowserLink && BrowserLink->WndProc(message)) return;
    switch (message.message) {
      case platform::WM_APP_INITCDP:
        InitCDPOnce();
        break;
      case platform::WM_APP_ADVANCE:
        Advance();
        break;
      case platform::WM_CLOSE:
        close();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    core::Log(std::string("WndProc ") + HandlerName(message.message) + " - Error " + e.what(), core::LogKind::Failure);
  } catch (...) {
    core::Log(std::string("WndProc ") + HandlerName(message.message) + " - Error (unknown exception)", core::LogKind::Failure);
  }
}

bool TForm1::InitCDPOnce() {
  browserRefusal_.clear();
  if (!BrowserLink) return false;
  // A start that stopped before its settings were read knows neither the
  // browser nor its port: it starts none.
  if (!IniFile) {
    browserRefusal_ = "the program's start stopped, so it starts no browser: " + StartupFailureText(startupFailure_);
    core::Log("InitCDPOnce: " + browserRefusal_);
    return false;
  }
  return BrowserLink->InitCDPOnce(
      cdp::BrowserSettings{ChromeExePath, ChromeUserDataDir, DevToolsPort, ShowBrowserWindow});
}

std::string TForm1::BrowserFailure() const {
  if (!browserRefusal_.empty()) return browserRefusal_;
  return BrowserLink ? BrowserLink->Connection.Failure() : std::string();
}

void TForm1::Advance() {
  if (Runner) Runner->Advance();
}

void TForm1::Button1Click() {
  if (Runner) Runner->Go(Edit1);
}

void TForm1::BtnRecv2Click() {
  const std::string url(platform::TrimView(Edit1));
  if (url.empty()) return;
  QDesktopServices::openUrl(QUrl::fromUserInput(QString::fromStdString(url)));
}

// Once the window is closing no box opens: a handler that resumes after its
// box was dismissed must not hold the end up with another one.
void TForm1::ShowMessage(const std::string& message) {
  if (closing_) return;
  QMessageBox::information(this, windowTitle(), QString::fromStdString(message));
}

bool TForm1::ConfirmYesNo(const std::string& question) {
  if (closing_) return false;
  return QMessageBox::question(this, windowTitle(), QString::fromStdString(question),
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

runner::BridgeServices TForm1::BridgeServicesOfWindow() {
  runner::BridgeServices services;
  services.IncludeJS = [this](const std::string& name) { Runner->Scripts.IncludeJS(name); };
  services.GetPDFText = [this] { return PdfText->GetPDFText(); };
  services.SavePDFText = [this](const std::string& path) { return PdfText->SavePDFText(path); };
  services.OpenPDF = [this](const std::string& path, const std::string& sessionId) {
    return PdfText->OpenPDF(path, sessionId);
  };
  services.OpenPDF2 = [this](const std::string& path1, const std::string& path2, const std::string& sessionId) {
    return PdfText->OpenPDF2(path1, path2, sessionId);
  };
  services.PDFtoText = [this](const std::string& path1, const std::string& path2, const std::string& sessionId) {
    return PdfText->PDFtoText(path1, path2, sessionId);
  };
  services.BtnRecv1Click = [this] { BtnRecv1Click(); };
  services.ExecuteSQL = [this](const std::string& script) { return ExecuteSQL(script); };
  services.ForceForegroundWindow = [this] { ForceForegroundWindow(this); };
  return services;
}

core::ChatClientContext TForm1::RiskCheckChat() {
  return {IdHTTP2, ApiKey, ChatModel, ChatHeadersSet, *TokenList, ChatLogDir};
}

std::string TForm1::CallChatGPTForRiskCheck(const std::string& promptText, const std::string& reviewText) {
  if (!TokenList) return "ChatGPT API 処理でエラーが発生しました。\r\nTokenList is not available";
  return pdftext::CallChatGPTForRiskCheck(RiskCheckChat(), promptText, reviewText);
}

std::string TForm1::RiskCheckFile(const std::string& path1, const std::string& path2, const std::string& promptName) {
  if (!TokenList) return R"({"ok":false,"error":"TokenList is not available"})";
  return pdftext::RiskCheckFile(RiskCheckChat(), Memo2, path1, path2, promptName);
}

void TForm1::BtnRecv1Click() {
  pdftext::BtnRecv1Click(pdftext::RiskCheckWindow{
      ExeDir + "output/", Busy, Memo10, ProgressBar1, BtnRecv1Enabled,
      [this](const std::string& path1, const std::string& path2, const std::string& prompt) {
        return RiskCheckFile(path1, path2, prompt);
      },
      [this](const std::string& message) { ShowMessage(message); },
      [this](const std::string& question) { return ConfirmYesNo(question); },
      SetHourglass,
      [] {
        if (auto* loop = platform::UiLoop::Current()) loop->ProcessMessages();
      },
      [] {
        if (auto* loop = platform::UiLoop::Current()) loop->Post(platform::WM_APP_ADVANCE);
      }});
}

int TForm1::ExecuteSQL(const std::string& script) {
  const aigen::SqlScriptContext context{SQLConnection.Handle(), TokenList.get(), &Memo1,
                                        [this](const std::string& prompt) { ChatGPT1(prompt); }};
  return aigen::ExecuteSQL(context, script);
}

void TForm1::ChatGPT1(const std::string& prompt) {
  if (!TokenList) return;
  aigen::ChatGPT1({IdHTTP2, ApiKey, ChatModel, ChatHeadersSet, *TokenList, ChatLogDir}, prompt);
}

aigen::AppGenForm TForm1::AppGenFormLink() {
  return aigen::AppGenForm{
      Panel1, Memo10, ProgressBar1, *FDConnection1, ApiKey, ChatModel, TmpDir, WwwFmtDir,
      []() -> aigen::ReportWindowCore& {
        if (ChatGPT == nullptr) throw std::runtime_error("TChatGPT is not available");
        return *ChatGPT;
      },
      [this](const std::string& message) { ShowMessage(message); },
      [this](const std::string& question) { return ConfirmYesNo(question); }, SetHourglass,
      [this]() -> std::optional<std::string> {
        if (closing_) return std::nullopt;
        const QString file = QFileDialog::getOpenFileName(this);
        if (file.isEmpty()) return std::nullopt;
        return file.toStdString();
      }};
}

void TForm1::Button2Click() { AppGen.Button2Click(AppGenFormLink(), ExeDir); }

void TForm1::Button3Click() { AppGen.Button3Click(AppGenFormLink()); }

bool TForm1::SendBrowserClose() { return BrowserLink && BrowserLink->SendBrowserClose(); }

void TForm1::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void TForm1::FormClose() {
  closing_ = true;
  try {
    // The token list stays until the window is destroyed: a handler that
    // pumps messages (an SQL script, the risk check) may be what closed us,
    // and reads it again when it resumes.
    if (IniFile) {
      // A config.ini that cannot take the place keeps the rest of the close.
      try {
        core::SaveWindowPosition(*IniFile, CurrentGeometry());
      } catch (const std::exception& e) {
        core::Log(std::string("FormClose - Error ") + e.what(), core::LogKind::Failure);
      }
      IniFile.reset();
    }
    // Calls that still wait are answered now, the browser is told to close,
    // and nothing more is read from it: the end does not work through what
    // it has sent, nor wait for its answer.
    if (Bridge) Bridge->Close("the program is closing");
    SendBrowserClose();
    if (BrowserLink) {
      BrowserLink->Client.StopCDPReader(0);
      // Its second to close runs beside the rest of our end, not after it.
      BrowserLink->Connection.Browser().AskToEnd();
    }
    try {
      if (IdHTTPServer1 && IdHTTPServer1->Active()) IdHTTPServer1->Deactivate();
    } catch (const std::exception&) {
    }
    try {
      if (TrayIcon != nullptr) TrayIcon->hide();
    } catch (const std::exception&) {
    }
    core::CloseLogFile();
  } catch (const std::exception&) {
    // The program ends all the same.
  }
  if (auto* loop = platform::UiLoop::Current()) loop->Quit(0);
}

}  // namespace app
