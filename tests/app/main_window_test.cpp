// The main window and the AI report window inside the test process.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <QTimer>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>

#include <filesystem>

#include "aigen/report_window.h"
#include "app/appearance.h"
#include "app/chatgpt_window.h"
#include "app/foreground.h"
#include "app/main_window.h"
#include "app/status_line.h"
#include "core/log.h"
#include "tests/app/process.h"
#include "tests/app/recording_server.h"
#include "webhost/browser_view.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own. The forms are built with a path inside it, and
// their config.ini and log folder are found beside that path, so settings from one test cannot
// reach the next. A form is a local of the test body and is gone before TearDown removes the
// folder.
class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvane-window-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// The form is not shown here, so the icon has to be up from construction on. Label1 is compared
// whole: before a first run it reads as stopped, with dashes for both times.
TEST_F(MainWindowTest, TrayIconCarriesItsHintAndMenu) {
  app::TForm1 form(dir_ + "/quorvane");
  ASSERT_NE(form.TrayIcon, nullptr);
  EXPECT_EQ(form.TrayIcon->toolTip().toStdString(), "Trelvanix - 実行中（ダブルクリックで表示）");
  EXPECT_TRUE(form.TrayIcon->isVisible());
  ASSERT_EQ(form.TrayIcon->contextMenu(), form.TrayMenu);
  const QList<QAction*> items = form.TrayMenu->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text().toStdString(), "表示");
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_EQ(items[2]->text().toStdString(), "終了");
  EXPECT_EQ(form.Label1, "状態: 停止中   間隔: 3分固定   最終結果: 未実行   最終実行: -   次回実行: -");
  form.close();
}

TEST_F(MainWindowTest, ShowFromTrayRestoresAndReopensTheStartPage) {
  app::TForm1 form(dir_ + "/quorvane");
  form.showMaximized();
  // The blank page serves as a marker: it stays if ShowFromTray merely restores a visible window,
  // and gives way to the start page once the window was hidden.
  form.EdgeBrowser1->setUrl(QUrl("about:blank"));
  form.ShowFromTray();
  EXPECT_FALSE(form.windowState() & Qt::WindowMaximized);
  EXPECT_EQ(form.EdgeBrowser1->url().toString().toStdString(), "about:blank") << "already shown: no new show";

  form.hide();
  form.ShowFromTray();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.EdgeBrowser1->url().toString().toStdString(), webhost::StartAddress());
  form.close();
}

// Another program holds the server's port: it must never receive the token.
TEST_F(MainWindowTest, WithThePortTakenTheWindowShowsItsOwnErrorPageAndSendsNoToken) {
  RecordingServer holder(Pages{}, webhost::LocalHttpServer::kPort);
  // If something else held the port, the holder would be listening elsewhere and its count of zero
  // requests would prove nothing, so the test stops here.
  ASSERT_EQ(holder.Port(), webhost::LocalHttpServer::kPort);
  app::TForm1 form(dir_ + "/quorvane");
  QEventLoop loop;
  // Connected before the window is shown, so the end of the first load cannot be missed. The timer
  // ends the loop after 20 seconds if no load finishes, and the checks below then fail instead of
  // the test hanging.
  QObject::connect(form.EdgeBrowser1, &QWebEngineView::loadFinished, &loop, &QEventLoop::quit);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  form.show();
  loop.exec();
  EXPECT_EQ(form.EdgeBrowser1->title().toStdString(), webhost::kServerDownTitle);
  // Counted before the typed address further down, which does send the holder a request on
  // purpose.
  EXPECT_EQ(holder.Requests(), 0U);
  // The page and the status bar name the cause and what to do.
  const std::string said = app::StartupFailureText({app::StartupFailureKind::PortTaken, {}});
  QString pageText;
  QEventLoop textLoop;
  // The page text arrives through a callback, so a second loop waits for it. If the timer ends
  // that loop first, pageText is still empty and the search for the message fails.
  form.EdgeBrowser1->page()->toPlainText([&](const QString& text) {
    pageText = text;
    textLoop.quit();
  });
  QTimer::singleShot(20000, &textLoop, &QEventLoop::quit);
  textLoop.exec();
  EXPECT_NE(pageText.toStdString().find(said), std::string::npos) << pageText.toStdString();
  // Said once in the bar.
  EXPECT_EQ(form.StatusBar1->findChildren<app::StatusLine*>().size(), 1);
  EXPECT_EQ(form.StatusText->FullText().toStdString(), "起動失敗: " + said);
  // The text does not widen the window: the bar cuts what happened, keeps
  // what to do, and its tooltip has it whole.
  EXPECT_LE(form.frameGeometry().width(), form.screen()->availableGeometry().width());
  const QString remedy =
      QString::fromStdString(app::StartupFailureRemedy({app::StartupFailureKind::PortTaken, {}}));
  // Which branch applies depends on the font of the machine, so the remedy is measured instead of
  // assumed to fit. If it fits, it must stand whole at the end with an ellipsis where the account
  // of what happened was cut. If not, at least its first four characters must open the text.
  for (const int width : {900, 500}) {
    SCOPED_TRACE(width);
    form.resize(width, form.height());
    // The resize has to reach the status line before its text is read, otherwise the cut for the
    // previous width would be checked.
    QCoreApplication::processEvents();
    const QString shown = form.StatusText->text();
    if (form.StatusText->fontMetrics().horizontalAdvance(remedy) < form.StatusText->width()) {
      EXPECT_TRUE(shown.endsWith(remedy)) << shown.toStdString();
      EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    } else {
      EXPECT_TRUE(shown.startsWith(remedy.left(4))) << "what to do, as far as it goes: " << shown.toStdString();
    }
    EXPECT_LE(form.StatusText->fontMetrics().horizontalAdvance(shown), form.StatusText->width());
  }
  EXPECT_EQ(form.StatusText->toolTip(), form.StatusText->FullText());

  // An address the user types may still go to the other program, but without the token.
  form.Edit1 = "http://127.0.0.1:8080/typed.html";
  form.Edit1KeyDown(13);
  QElapsedTimer timer;
  timer.start();
  // Navigation needs this thread's event loop, so the wait keeps processing events. An empty list
  // means no request yet; a list holding one empty string means exactly one request that carried
  // no token.
  while (holder.Tokens("/typed.html").empty() && timer.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  EXPECT_EQ(holder.Tokens("/typed.html"), std::vector<std::string>{""});
  form.close();
}

// The translator is loaded before the box is built, so the standard buttons get their labels from
// Qt's Japanese catalogue. The letter after the ampersand is the shortcut key.
TEST(TranslationsTest, MessageBoxButtonsSpeakJapanese) {
  QTranslator translator;
  ASSERT_TRUE(app::LoadQtTranslations(translator)) << "qt6-translations-l10n is not installed";
  QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"), QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(box.button(QMessageBox::Yes)->text().toStdString(), "はい(&Y)");
  EXPECT_EQ(box.button(QMessageBox::No)->text().toStdString(), "いいえ(&N)");
  // The application object is shared by the tests of this process, so the translator is taken out
  // before it goes out of scope.
  QCoreApplication::removeTranslator(&translator);
}

// A message of over 4000 characters with a line break must not stretch the window. The width is
// noted before logging and compared after pending events have run, when a layout change would have
// taken effect. FullText and the tooltip keep the line break, while the visible text ends in an
// ellipsis and fits the label.
TEST_F(MainWindowTest, LongStatusTextIsCutInTheBarAndWholeInItsTooltip) {
  app::TForm1 form(dir_ + "/quorvane");
  form.show();
  const int width = form.width();
  const std::string message = "Advance - Error " + std::string(4000, 'x') + "\r\nsecond line";
  core::Log(message, core::LogKind::Failure);
  QCoreApplication::processEvents();
  EXPECT_EQ(form.width(), width);
  EXPECT_EQ(form.StatusText->FullText().toStdString(), message);
  EXPECT_EQ(form.StatusText->toolTip().toStdString(), message);
  const QString shown = form.StatusText->text();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Advance - Error xxx"))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LE(form.StatusText->fontMetrics().horizontalAdvance(shown), form.StatusText->width());
  form.close();
}

// The bar shows a line for what it is, whatever words it holds: a
// protocol line that quotes "error" stays in the log.
TEST_F(MainWindowTest, TheStatusBarShowsNoticesAndFailuresNotProtocolLines) {
  app::TForm1 form(dir_ + "/quorvane");
  const struct {
    std::string line;
    core::LogKind kind;
    bool shown;
  } lines[] = {
      {"cmd.txt の実行が完了しました（3 ステップ）", core::LogKind::Notice, true},
      {R"(InstallBridgeForContext send: {"id":1006,"method":"Runtime.evaluate","params":{"expression":"if (error) throw error"}})",
       core::LogKind::Detail, false},
      {"Runtime.bindingCalled payload={\"method\":\"ShowError\"}", core::LogKind::Detail, false},
      {"LoadEnd ロード完了イベント", core::LogKind::Detail, false},
      {"Advance - Error no page", core::LogKind::Failure, true},
      {"TCDPReaderThread: PostMessage(WM_CDPMSG)", core::LogKind::Detail, false},
      {"[CDP] disconnected", core::LogKind::Failure, true},
      {"WndProc:WM_CDPMSG", core::LogKind::Detail, false},
  };
  // Holds what the bar should read after each line. The first notice replaces it, the three Detail
  // lines that follow leave it alone, and the next Failure replaces it again. It starts from
  // whatever the bar says at construction, so no first text is presumed.
  std::string last = form.StatusText->FullText().toStdString();
  for (const auto& l : lines) {
    core::Log(l.line, l.kind);
    QCoreApplication::processEvents();
    if (l.shown) last = l.line;
    EXPECT_EQ(form.StatusText->FullText().toStdString(), last) << l.line;
  }
  form.close();
}

// The box names the failure as this program's own embedded browser's, in
// one headline, and the reason below it.
TEST_F(MainWindowTest, TheEmbeddedBrowsersFailureIsOneHeadlineAboveItsReason) {
  // The empty reason checks that the headline stands by itself and nothing is put in the reason's
  // place.
  for (const std::string reason : {"the web engine is missing", ""}) {
    SCOPED_TRACE(reason);
    QString headline;
    QString below;
    // The call below blocks in the modal box, so the timer is set first and fires inside the box's
    // own event loop, where it reads the texts and closes the box. If no box came up, the strings
    // stay empty and the headline check fails.
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        headline = box->text();
        below = box->informativeText();
        box->done(QMessageBox::Ok);
      }
    });
    app::ShowEmbeddedBrowserFailure(nullptr, reason);
    EXPECT_EQ(headline.toStdString(), "内蔵ブラウザーの初期化に失敗しました。");
    EXPECT_EQ(below.toStdString(), reason);
  }
}

TEST_F(MainWindowTest, AClickOnTheTrayIconShowsTheWindowAsADoubleClickDoes) {
  for (const QSystemTrayIcon::ActivationReason reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}) {
    app::TForm1 form(dir_ + "/quorvane");
    form.hide();
    // The signal is emitted by hand, so the test needs no real tray to click on.
    emit form.TrayIcon->activated(reason);
    EXPECT_TRUE(form.isVisible()) << reason;
    form.close();
  }
  app::TForm1 form(dir_ + "/quorvane");
  form.hide();
  emit form.TrayIcon->activated(QSystemTrayIcon::Context);
  EXPECT_FALSE(form.isVisible()) << "the menu, not the window";
  form.close();
}

TEST_F(MainWindowTest, Memo1KeepsOnlyItsNewestLines) {
  app::TForm1 form(dir_ + "/quorvane");
  const std::size_t total = app::TForm1::kMemo1Lines + 500;
  for (std::size_t i = 0; i < total; ++i) form.Memo1.Add("line " + std::to_string(i));
  ASSERT_EQ(form.Memo1.Lines().size(), app::TForm1::kMemo1Lines);
  EXPECT_EQ(form.Memo1.Lines().front(), "line 500");
  EXPECT_EQ(form.Memo1.Lines().back(), "line " + std::to_string(total - 1));
  form.close();
}

// Key code 13 is Enter. The address is read right after the key with no events run in between, so
// nothing has to answer at the typed address.
TEST_F(MainWindowTest, OnlyEnterInTheAddressFieldNavigates) {
  app::TForm1 form(dir_ + "/quorvane");
  form.show();
  form.Edit1 = "http://127.0.0.1:1/typed.html";
  form.Edit1KeyDown('A');
  EXPECT_EQ(form.EdgeBrowser1->url().toString().toStdString(), webhost::StartAddress());
  form.Edit1KeyDown(13);
  EXPECT_EQ(form.EdgeBrowser1->url().toString().toStdString(), form.Edit1);
  form.close();
}

// The exit item does the whole shutdown by itself, which is why this test does not call close().
// Hiding the icon and window, writing the position and stopping the HTTP server must all be done
// by the time trigger() returns.
TEST_F(MainWindowTest, ExitFromTheTrayHidesTheIconAndSavesThePlace) {
  app::TForm1 form(dir_ + "/quorvane");
  form.show();
  form.TrayExitItem->trigger();
  EXPECT_FALSE(form.TrayIcon->isVisible());
  EXPECT_FALSE(form.isVisible());
  EXPECT_NE(ReadFile(dir_ + "/config.ini").find("[Position]"), std::string::npos);
  EXPECT_FALSE(form.IdHTTPServer1->Active());
}

TEST_F(MainWindowTest, ActivationWithoutXDisplayIsLogged) {
  // Written before the form is built, so that the form starts with SaveLog already on and the log
  // folder exists to be listed below.
  WriteFile(dir_ + "/config.ini", "[Browser]\r\nSaveLog=1\r\n");
  app::TForm1 form(dir_ + "/quorvane");
  form.show();
  app::ForceForegroundWindow(&form);
  form.close();
  std::string log;
  for (const auto& entry : fs::directory_iterator(dir_ + "/log")) {
    // The data logs lie in the same folder and are left out, so the message has to be in the main
    // log.
    if (!entry.path().filename().string().ends_with("_data.txt")) log += ReadFile(entry.path().string());
  }
  EXPECT_NE(log.find(" ForceForegroundWindow: no X display\r\n"), std::string::npos) << log;
}

TEST_F(MainWindowTest, DisclosureKeyAndReportPromptComeFromTheConfiguration) {
  // The prompt is Japanese, so this also checks that text outside ASCII comes through the file
  // unchanged.
  WriteFile(dir_ + "/config.ini", "[Disclosure]\r\nSubscriptionKey=abc123\r\nReportPrompt=要約してください\r\n");
  app::TForm1 form(dir_ + "/quorvane");
  EXPECT_EQ(form.ReportConfig.SubscriptionKey, "abc123");
  EXPECT_EQ(form.ReportConfig.ReportPrompt, "要約してください");
  form.close();
}

TEST(ReportWindowTest, PlaceholderOfEdit1) {
  const std::string placeholder = "提出者／発行者／ファンド／証券コード";
  struct Case {
    std::string text;
    bool enter;
    std::string after;
  };
  // The hint is ordinary text in the field, so entering must clear it and leaving an empty field
  // must put it back. Typed text such as "7203" survives both, and leaving with the hint untouched
  // keeps it.
  for (const Case& c : {Case{placeholder, true, ""}, Case{"", false, placeholder}, Case{"7203", true, "7203"},
                        Case{"7203", false, "7203"}, Case{placeholder, false, placeholder}}) {
    app::TChatGPT window;
    window.Edit1->setText(QString::fromStdString(c.text));
    c.enter ? window.Edit1Enter() : window.Edit1Exit();
    EXPECT_EQ(window.Edit1->text().toStdString(), c.after) << c.text << (c.enter ? " enter" : " exit");
  }
}

// Button2Click hides the window without resetting it, so a key set before closing is still there
// afterwards. FLogMemo starts out null while FHitList exists from construction.
TEST(ReportWindowTest, CloseOnlyHidesAndMembersSurvive) {
  app::TChatGPT window;
  EXPECT_EQ(window.FLogMemo, nullptr);
  ASSERT_NE(window.FHitList, nullptr);
  EXPECT_EQ(window.windowTitle().toStdString(), "Tallyscope");
  EXPECT_EQ(window.Edit1->text().toStdString(), app::TChatGPT::kEdit1Placeholder);
  window.FApiKey = "key";
  window.show();
  window.Button2Click();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.FApiKey, "key");
}

}  // namespace
}  // namespace apptest
