// The AI report window's widgets on top of its logic: the run button, the
// memo, the status bar and the edit box, against fake services.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>

#include <cstdlib>

#include "app/chatgpt_window.h"
#include "platform/ui_loop.h"
#include "tests/aigen/fake_service.h"
#include "tests/support/temp_folder.h"

namespace aigentest {

using test_support::ReadFile;
using test_support::TempFolder;
using test_support::WriteFile;

namespace {

// Drives the report window through its real widgets: text goes into the edit box, the run button
// is clicked, and the memo and status bar are read back. The fake disclosure service answers 403,
// and its address goes into the environment before the window is built. The main function below
// supplies the application object that the widgets need.
TEST(ReportWindowWidgetTest, RunButtonReportsInTheMemoAndStatusBar) {
  FakeService disclosure;
  disclosure.Get("/api/v2/documents.json", [](const httplib::Request&, httplib::Response& response) {
    response.status = 403;
  });
  disclosure.Start();
  ::setenv("QUORVANE_DISCLOSURE_API_URL", disclosure.BaseUrl().c_str(), 1);
  TempFolder folder;
  app::TChatGPT window;
  window.SetExeDir(folder.Path());

  window.Edit1->setText(QStringLiteral("  "));
  window.btnRun->click();
  EXPECT_EQ(window.memoLog->toPlainText().toStdString(), "処理開始...\n未入力");
  EXPECT_EQ(window.sb->currentMessage().toStdString(), "未入力");

  window.Edit1->setText(QStringLiteral("株式会社"));
  window.btnRun->click();
  const std::string memo = window.memoLog->toPlainText().toStdString();
  EXPECT_TRUE(memo.starts_with("処理開始...\nEDINET HTTP=403\n当日ヒットなし → 前日検索")) << memo;
  EXPECT_TRUE(memo.ends_with("\n該当開示が見つかりませんでした")) << memo;
  // The count covers both clicks, since nothing empties the recorded list between them.
  EXPECT_EQ(disclosure.Seen().size(), 4u);
  ::unsetenv("QUORVANE_DISCLOSURE_API_URL");
}

}  // namespace
}  // namespace aigentest

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  // Declared after the application, so it is destroyed before it.
  platform::UiLoop loop;
  return RUN_ALL_TESTS();
}
