#include "app/status_line.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QSizePolicy>

namespace app {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setTextFormat(Qt::PlainText);
}

void StatusLine::SetFullText(const QString& text) {
  full_ = text;
  setToolTip(text);
  Elide();
}

// As wide as nothing: the bar gives the line what room the window has.
QSize StatusLine::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QSize StatusLine::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

void StatusLine::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void StatusLine::Elide() {
  QString line = full_;
  line.replace(QLatin1String("\r\n"), QLatin1String(" "));
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  line.replace(QLatin1Char('\r'), QLatin1Char(' '));
  setText(fontMetrics().elidedText(line, Qt::ElideRight, contentsRect().width()));
}

}  // namespace app
