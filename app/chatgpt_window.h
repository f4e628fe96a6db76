// The AI report window: made hidden right after the main window and never
// shown by the program; it carries the page generator's settings and results
// and the disclosure report run, whose logic lives in aigen::ReportWindowCore.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "aigen/report_window.h"
#include "core/memo.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

namespace app {

class TChatGPT : public QWidget, public aigen::ReportWindowCore {
 public:
  static constexpr char kEdit1Placeholder[] = "提出者／発行者／ファンド／証券コード";

  explicit TChatGPT(QWidget* owner = nullptr);
  ~TChatGPT() override;

  void Button2Click();
  void Edit1Enter();
  void Edit1Exit();

  // Components.
  QLabel* Image1 = nullptr;
  QPushButton* btnRun = nullptr;
  QPushButton* Button2 = nullptr;
  QPlainTextEdit* memoLog = nullptr;
  QStatusBar* sb = nullptr;
  QLineEdit* Edit1 = nullptr;

  // Members; the generator's live in ReportWindowCore.
  std::unique_ptr<std::vector<std::string>> FHitList;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void SetStatusText(const std::string& text) override;
  void SetMemoLogText(const std::string& text) override;
  void AddMemoLogLine(const std::string& line) override;
  std::string Edit1Text() const override;
  std::string MainApiKey() const override;

 private:
  void FormCreate();
  void FormDestroy();
};

// The one AI report window, made by the program entry.
extern TChatGPT* ChatGPT;

}  // namespace app
