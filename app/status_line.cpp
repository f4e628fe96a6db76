/*
 * Shows one line of text cut to the label's width. The whole text and its protected ending are
 * stored, and Elide works out the shown text from them again whenever the text or the size
 * changes, so a wider bar brings back words cut earlier.
 */
#include "app/status_line.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QSizePolicy>

namespace app {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Markup characters in a message are shown as they are, not interpreted.
  setTextFormat(Qt::PlainText);
}

void StatusLine::SetFullText(const QString& text, const QString& keep) {
  full_ = text;
  // An ending that does not match is dropped, since Elide takes its length off the end of the
  // line.
  keep_ = text.endsWith(keep) ? keep : QString();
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

namespace {

QString OneLine(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String(" "));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return text;
}

}  // namespace

void StatusLine::Elide() {
  const QString line = OneLine(full_);
  const QFontMetrics metrics = fontMetrics();
  const int width = contentsRect().width();
  if (keep_.isEmpty() || metrics.horizontalAdvance(line) <= width) {
    setText(metrics.elidedText(line, Qt::ElideRight, width));
    return;
  }
  const QString kept = OneLine(keep_);
  const int keptWidth = metrics.horizontalAdvance(kept);
  // The ending alone does not fit, so the head is left out and the ending itself is cut.
  if (keptWidth >= width) {
    setText(metrics.elidedText(kept, Qt::ElideRight, width));
    return;
  }
  // Both sizes are taken after OneLine, which shortens "\r\n" to one blank. At width 300 with an
  // ending of 120, the head gets 180.
  const QString head = line.left(line.size() - kept.size());
  setText(metrics.elidedText(head, Qt::ElideRight, width - keptWidth) + kept);
}

}  // namespace app
