// The AI report window: made hidden right after the main window and never
// shown by the program; it carries the page generator's settings and results
// and the disclosure report run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "app/memo.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

namespace app {

class TChatGPT : public QWidget {
 public:
  static constexpr char kEdit1Placeholder[] = "提出者／発行者／ファンド／証券コード";

  explicit TChatGPT(QWidget* owner = nullptr);
  ~TChatGPT() override;

  void SetLogMemo(Memo* memo) { FLogMemo = memo; }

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

  // Members.
  std::unique_ptr<std::vector<std::string>> FHitList;
  Memo* FLogMemo = nullptr;  // not owned
  std::string FApiKey;
  std::string FHtmlFolder;
  std::string FModel;
  std::string FSql;
  std::string FLayout;
  std::string FField1Caption;
  std::string FField1Name;
  std::string FField2Caption;
  std::string FField2Name;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void FormDestroy();
};

// The one AI report window, made by the program entry.
extern TChatGPT* ChatGPT;

}  // namespace app
