/*
 * Builds a fixed-size window and lends its widgets to aigen::ReportWindowCore. The overrides let
 * that base write the status line and the log, and read the search field and the main window's
 * key, all as std::string. An event filter on Edit1 swaps a hint text in and out as the focus
 * moves. The child widgets belong to the window through their parent.
 */
#include "app/chatgpt_window.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>

#include "app/appearance.h"
#include "app/main_window.h"

namespace app {

TChatGPT* ChatGPT = nullptr;

TChatGPT::TChatGPT(QWidget* owner) : QWidget(owner, Qt::Window) {
  setWindowTitle(QStringLiteral("Tallyscope"));
  setWindowIcon(ApplicationIcon());
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(479, 210);
  QFont formFont(QStringLiteral("Segoe UI"));
  // A pixel size, not points, keeps the text in proportion to the fixed pixel geometry below.
  formFont.setPixelSize(12);
  setFont(formFont);

  Image1 = new QLabel(this);
  Image1->setGeometry(16, 19, 153, 153);
  Image1->setPixmap(ReportWindowPicture(153));

  btnRun = new QPushButton(QStringLiteral("実行"), this);
  btnRun->setGeometry(192, 149, 121, 23);
  // Without focus on click, pressing the button does not take the focus from Edit1, so Edit1Exit
  // does not run just before the handler reads the field.
  btnRun->setFocusPolicy(Qt::NoFocus);
  connect(btnRun, &QPushButton::clicked, this, [this] { btnRunClick(); });

  Button2 = new QPushButton(QStringLiteral("終了"), this);
  Button2->setGeometry(328, 149, 129, 23);
  Button2->setFocusPolicy(Qt::NoFocus);
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });

  memoLog = new QPlainTextEdit(this);
  memoLog->setGeometry(192, 48, 265, 89);

  sb = new QStatusBar(this);
  sb->setGeometry(0, 191, 479, 19);
  sb->setSizeGripEnabled(false);

  // The hint is the field's real text, not Qt's placeholder property, so text() returns it too.
  Edit1 = new QLineEdit(QString::fromUtf8(kEdit1Placeholder), this);
  Edit1->setGeometry(192, 19, 265, 23);
  Edit1->installEventFilter(this);

  setTabOrder(memoLog, Edit1);
  FormCreate();
}

// Runs before QWidget's destructor deletes the child widgets, so they still exist here.
TChatGPT::~TChatGPT() { FormDestroy(); }

void TChatGPT::FormCreate() { FHitList = std::make_unique<std::vector<std::string>>(); }

void TChatGPT::FormDestroy() { FHitList.reset(); }

void TChatGPT::Button2Click() { close(); }  // a secondary window only hides

void TChatGPT::Edit1Enter() {
  // Only the untouched hint is cleared; text the user entered survives coming back to the field.
  if (Edit1->text() == QString::fromUtf8(kEdit1Placeholder)) Edit1->clear();
}

void TChatGPT::Edit1Exit() {
  if (Edit1->text().isEmpty()) Edit1->setText(QString::fromUtf8(kEdit1Placeholder));
}

void TChatGPT::SetStatusText(const std::string& text) { sb->showMessage(QString::fromStdString(text)); }

void TChatGPT::SetMemoLogText(const std::string& text) { memoLog->setPlainText(QString::fromStdString(text)); }

void TChatGPT::AddMemoLogLine(const std::string& line) { memoLog->appendPlainText(QString::fromStdString(line)); }

// With nothing entered this gives the hint text, or an empty string while the field has the focus.
std::string TChatGPT::Edit1Text() const { return Edit1->text().toStdString(); }

// Form1 is null before the main window is constructed and after it is destroyed; the key is then
// empty.
std::string TChatGPT::MainApiKey() const { return Form1 != nullptr ? Form1->ApiKey : std::string(); }

bool TChatGPT::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Edit1 && event->type() == QEvent::FocusIn) Edit1Enter();
  if (watched == Edit1 && event->type() == QEvent::FocusOut) Edit1Exit();
  // False passes the event on to Edit1, which still needs it for its cursor and selection.
  return false;
}

}  // namespace app
