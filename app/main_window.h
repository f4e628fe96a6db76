// The main window TForm1: the shell of the web application and the holder of
// the program's shared state. Its constructor sets everything up in twelve
// guarded steps; closing it in any way ends the program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QMainWindow>
#include <QMargins>

#include "aigen/app_generation.h"
#include "aigen/report_window.h"
#include "aigen/sqlite_connection.h"
#include "core/chat_client.h"
#include "core/config.h"
#include "core/memo.h"
#include "app/sql_connection.h"
#include "app/startup_failure.h"
#include "app/window_part.h"
#include "core/token_store.h"
#include "cdp/request_grid.h"
#include "pdftext/pdf_viewer.h"
#include "pdftext/risk_check.h"
#include "platform/https_client.h"
#include "platform/ini.h"
#include "platform/timer.h"
#include "platform/ui_loop.h"
#include "runner/bridge_dispatch.h"
#include "runner/browser_control.h"
#include "runner/command_file.h"
#include "runner/step_runner.h"
#include "webhost/local_http_server.h"

class QAction;
class QMenu;
class QStatusBar;
class QSystemTrayIcon;

namespace webhost {
class BrowserView;
}

namespace app {

class StatusLine;

class TForm1 : public QMainWindow, public core::Settings {
 public:
  // Memo1 takes every console line and binding call of a run: only its
  // newest lines are kept, each cut to its head when a page sends a long one.
  static constexpr std::size_t kMemo1Lines = 2000;
  static constexpr std::size_t kMemo1LineBytes = 8192;

  // `exePath` is the running executable; its folder holds config.ini,
  // token.txt and the folders of the program. Runs the constructor's steps,
  // then FormCreate.
  explicit TForm1(std::string exePath, QWidget* owner = nullptr);
  // With the server the program's front started: the window serves through
  // it instead of binding the port again; a start that stops before its
  // server step stops it, as if it had never listened.
  TForm1(std::string exePath, StartedServer started, QWidget* owner = nullptr);
  ~TForm1() override;

  // The window procedure: the browser connection's messages (WM_CDPMSG,
  // WM_APP_STEP_DONE), then the message map: WM_APP_INITCDP, WM_APP_ADVANCE
  // and WM_CLOSE.
  void Dispatch(platform::WindowMessage& message);

  // Sets the browser connection up once; true when it is up. A start that
  // stopped before reading its settings refuses at once.
  bool InitCDPOnce();
  // Why the last InitCDPOnce left the connection down, in words for the
  // user; empty when it did not say.
  std::string BrowserFailure() const;
  // Runs the next step of the command file.
  void Advance();
  // The "Go" button: opens the address of Edit1 as a URL step would.
  void Button1Click();
  // The "プレビュー" button: hands the address of Edit1 to the desktop.
  void BtnRecv2Click();
  // Asks the controlled browser to close when a page session exists.
  bool SendBrowserClose();

  // The risk check: a prompt and a text to the chat service, a file checked
  // into a result file, and the risk-check button.
  std::string CallChatGPTForRiskCheck(const std::string& promptText, const std::string& reviewText);
  std::string RiskCheckFile(const std::string& path1, const std::string& path2, const std::string& promptName);
  void BtnRecv1Click();

  // Runs an SQL script on SQLConnection; 1 after an error, else 0.
  int ExecuteSQL(const std::string& script);
  // Sends a prompt of an SQL row to the chat service; the reply becomes tokens.
  void ChatGPT1(const std::string& prompt);
  // The app generation panel: choose the image, generate the pages.
  void Button2Click();
  void Button3Click();

  void ShowFromTray();
  void UpdateMailCheckStatus();
  void Edit1KeyDown(int key);
  // The window's place as core::SaveWindowPosition writes it.
  core::WindowGeometry CurrentGeometry() const;

  // Components.
  QStatusBar* StatusBar1 = nullptr;
  // The last message for the user: after a failed start, why it failed and
  // what to do, until a later message replaces it.
  StatusLine* StatusText = nullptr;
  webhost::BrowserView* EdgeBrowser1 = nullptr;
  platform::Timer RunnerTimer;
  platform::Timer WaitTimer;
  platform::Timer Timer2;
  SqlConnection SQLConnection;
  std::unique_ptr<webhost::LocalHttpServer> IdHTTPServer1;
  std::string Label1;  // the mail-check status line (hidden panel)
  std::string Edit1 = "https://";
  core::Memo Memo1{kMemo1Lines, kMemo1LineBytes};
  core::Memo Memo2;
  core::Memo Memo10;
  cdp::StringGrid StringDBGrid1;  // the network request list
  platform::HttpsClient IdHTTP2;  // the chat service's client
  aigen::AppGenPanel Panel1;      // the app generation panel
  int ProgressBar1 = 0;
  bool BtnRecv1Enabled = true;  // the risk-check button
  std::unique_ptr<aigen::SqliteConnection> FDConnection1;
  aigen::AppGenerationCommand AppGen;

  // Members.
  bool CdpReady = false;
  std::vector<runner::Step> Steps;
  int StepIndex = 0;
  bool Busy = false;
  int ChatHeadersSet = 0;
  std::string ChromeExePath;      // [Browser] ChromeExe; empty: found on the PATH
  std::string ChromeUserDataDir;  // the controlled browser's own profile folder
  std::string BridgeOriginList;   // [Browser] BridgeOrigins: further origins that may call the bridge
  aigen::ReportSettings ReportConfig;  // [Disclosure], handed to the AI report window
  std::unique_ptr<platform::IniFile> IniFile;
  std::unique_ptr<core::TokenStore> TokenList;
  std::string AppToken;
  QSystemTrayIcon* TrayIcon = nullptr;
  QMenu* TrayMenu = nullptr;
  QAction* TrayShowItem = nullptr;
  QAction* TrayExitItem = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ConstructorSteps();
  // Runs a step that reads `file`; its failure is logged and the start goes
  // on. False after a failure.
  static bool GoOnWithout(const std::string& file, const std::function<void()>& step);
  // 起動完了, or why the start stopped: log, standard error, status bar, page.
  void ReportStartup();
  void ReadConfiguration();
  // The origins of [Browser] BridgeOrigins may call the bridge.
  void AllowBridgeOrigins();
  // Puts the window, its frame included, wholly on a screen's available area.
  void ApplyPlacement(const core::WindowPlacement& placement);
  QMargins FrameMargins() const;
  void FitFrame(core::WindowPlacement placement, const QMargins& frame);
  void FitFrameOnce();
  void CreateTrayIcon();
  void OpenDatabase();
  void ActivateHttpServer();
  void FormCreate();
  void EdgeBrowser1CreateWebViewCompleted(bool succeeded);
  void FormShow();
  void FormClose();
  void TrayExitClick();
  aigen::AppGenForm AppGenFormLink();
  core::ChatClientContext RiskCheckChat();
  runner::BridgeServices BridgeServicesOfWindow();
  void ShowMessage(const std::string& message);
  bool ConfirmYesNo(const std::string& question);

  const std::string exePath_;
  bool containerOpened_ = false;
  StartupFailure startupFailure_;
  std::string browserRefusal_;  // why the last InitCDPOnce started no browser
  bool closing_ = false;
  // Until the window manager has framed the window.
  bool frameFitPending_ = false;
  // The front's server until ActivateHttpServer adopts it.
  StartedServer started_;
  // The container when there is no server to hand it to.
  std::unique_ptr<webhost::ServedContainer> WebContainer;

 public:
  // The browser connection; null without a message loop.
  std::unique_ptr<runner::BrowserControl> BrowserLink;
  // The command file's runner; null without a message loop.
  std::unique_ptr<runner::StepRunner> Runner;
  // The PDF text operations in the controlled browser; null without a message loop.
  std::unique_ptr<pdftext::PdfViewer> PdfText;
  // The native side of the page bridge; null without a message loop.
  std::unique_ptr<runner::BridgeDispatcher> Bridge;
};

// Program-wide values of the main window.
extern TForm1* Form1;
extern std::string ExeDir;      // folder of the executable, ending in "/"
extern std::string LogDir;      // ExeDir + "log/"
extern std::string WwwFmtDir;   // ExeDir + "www/fmt/"
extern std::string TmpDir;      // ExeDir + "tmp/"
extern std::string ChatLogDir;  // ExeDir + "log_chatgpt/"
extern std::string IncludeDir;  // ExeDir + "include/"

// The status line of the mail check, as the hidden label shows it.
std::string MailCheckStatusLine();

// The headline of a box that says the program's own embedded browser could
// not be initialised.
inline constexpr char kEmbeddedBrowserFailure[] = "内蔵ブラウザーの初期化に失敗しました。";

// Says the embedded browser's failure in a box over `parent`:
// kEmbeddedBrowserFailure, with `reason` below it when there is one.
void ShowEmbeddedBrowserFailure(QWidget* parent, const std::string& reason);

inline constexpr char kTrayHint[] = "Trelvanix - 実行中（ダブルクリックで表示）";

}  // namespace app
