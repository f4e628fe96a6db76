// The notification-area icon of the main window and its menu.
#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/appearance.h"
#include "app/main_window.h"

namespace app {

void TForm1::CreateTrayIcon() {
  TrayIcon = new QSystemTrayIcon(this);
  TrayIcon->setToolTip(QString::fromUtf8(kTrayHint));
  connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Notification areas of the StatusNotifierItem kind report a click as
    // Trigger and may never report a double click.
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) ShowFromTray();
  });
  try {
    TrayIcon->setIcon(ApplicationIcon());
  } catch (const std::exception&) {
    // The icon keeps the default image.
  }
  TrayMenu = new QMenu(this);
  TrayShowItem = new QAction(QStringLiteral("表示"), TrayMenu);
  TrayExitItem = new QAction(QStringLiteral("終了"), TrayMenu);
  connect(TrayShowItem, &QAction::triggered, this, [this] { ShowFromTray(); });
  connect(TrayExitItem, &QAction::triggered, this, [this] { TrayExitClick(); });
  TrayMenu->addAction(TrayShowItem);
  TrayMenu->addSeparator();
  TrayMenu->addAction(TrayExitItem);
  TrayIcon->setContextMenu(TrayMenu);
  TrayIcon->setVisible(true);
}

void TForm1::ShowFromTray() {
  show();
  setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
  raise();
  activateWindow();
}

void TForm1::TrayExitClick() {
  TrayIcon->hide();
  close();
}

}  // namespace app
