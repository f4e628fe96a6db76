/*
 * Gives the application its look without image or style files. ApplyStyle lays a style sheet over
 * Qt's Fusion style, and DrawMark paints both pictures, which differ only in the background colour
 * handed to it. Every length in the drawing is a fraction of the requested side, so each size is
 * painted afresh and not scaled from another. Pixmaps need a running QGuiApplication, so the
 * picture functions must not be called before one exists.
 */
#include "app/appearance.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QStyleFactory>
#include <QTranslator>

namespace app {

bool LoadQtTranslations(QTranslator& translator) {
  // The lookup joins name, prefix and locale and goes from the exact locale to the broader one:
  // qtbase_ja_JP first, then qtbase_ja.
  if (!translator.load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return false;
  }
  return QApplication::installTranslator(&translator);
}

// Type selectors weigh the same, so for one widget the later rule wins: the QWidget rule has to
// stay first. It also matches every subclass, which is why labels and radio buttons are made
// transparent further down; otherwise they would show as patches on a differently coloured parent.
QString SlateGrayStyleSheet() {
  return QStringLiteral(R"(
QWidget { background-color: #3b4650; color: #e8ecef; font-family: "Tahoma", "IPAPGothic", "Noto Sans CJK JP", sans-serif; }
QMainWindow, QDialog { background-color: #3b4650; }
QStatusBar { background-color: #2f3841; color: #d5dce2; border-top: 1px solid #708090; }
QStatusBar QLabel { background: transparent; }
QPushButton { background-color: #708090; color: #ffffff; border: 1px solid #5a6978; border-radius: 2px; padding: 3px 12px; }
QPushButton:hover { background-color: #778899; }
QPushButton:pressed { background-color: #5a6978; }
QPushButton:disabled { background-color: #4a5560; color: #9aa6b1; }
QLineEdit, QPlainTextEdit, QTextEdit, QComboBox { background-color: #2a333b; color: #e8ecef; border: 1px solid #708090; selection-background-color: #778899; }
QLineEdit:focus, QPlainTextEdit:focus, QComboBox:focus { border: 1px solid #b0c4de; }
QMenu { background-color: #333d46; color: #e8ecef; border: 1px solid #708090; }
QMenu::item { padding: 4px 24px; }
QMenu::item:selected { background-color: #708090; }
QMenu::separator { height: 1px; background: #708090; margin: 3px 6px; }
QToolTip { background-color: #2f3841; color: #e8ecef; border: 1px solid #708090; }
QProgressBar { background-color: #2a333b; border: 1px solid #708090; text-align: center; }
QProgressBar::chunk { background-color: #778899; }
QRadioButton, QLabel { background: transparent; }
QScrollBar:vertical { background: #2f3841; width: 14px; }
QScrollBar::handle:vertical { background: #708090; min-height: 20px; }
)");
}

bool ApplyStyle(QApplication& application) {
  if (QStyle* base = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setStyle(base);  // the application takes it over
  } else {
    return false;
  }
  // Reached only with Fusion in place, so a false result leaves neither half of the look applied.
  application.setStyleSheet(SlateGrayStyleSheet());
  return true;
}

namespace {

QPixmap DrawMark(int size, const QColor& background) {
  QPixmap pixmap(size, size);
  // A new pixmap's content is undefined; clearing it keeps the area outside the rounded corners
  // see-through.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(background);
  painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.16, size * 0.16);
  painter.setBrush(QColor(0x2f, 0x3b, 0x46));
  // At size 100 the inset is 22, which leaves a dark square of 56 by 56.
  const double inset = size * 0.22;
  painter.drawRect(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
  painter.setBrush(Qt::white);
  const double line = size * 0.09;
  // Three bars, the last one shorter. At size 100 each is 9 high and starts at x 31; the tops lie
  // at 32, 47.3 and 62.6 and the widths are 39.2, 39.2 and 25.2, so the last ends at 71.6, inside
  // the square's lower edge at 78.
  for (int i = 0; i < 3; ++i) {
    const double width = i == 2 ? (size - 2 * inset) * 0.45 : (size - 2 * inset) * 0.7;
    painter.drawRect(QRectF(inset + size * 0.09, inset + size * 0.1 + i * line * 1.7, width, line));
  }
  return pixmap;
}

}  // namespace

QPixmap ApplicationIconPicture(int size) { return DrawMark(size, QColor(0x70, 0x80, 0x90)); }

QIcon ApplicationIcon() {
  QIcon icon;
  // QIcon picks the nearest of these pixmaps for the size asked, so small icons keep their own
  // drawing.
  for (const int size : {16, 24, 32, 48, 64}) icon.addPixmap(ApplicationIconPicture(size));
  return icon;
}

QPixmap ReportWindowPicture(int size) { return DrawMark(size, QColor(0x77, 0x88, 0x99)); }

}  // namespace app
