// A line of text in the status bar that never widens the window: a text
// longer than the bar is cut with an ellipsis where it leaves the bar, and
// its tooltip holds the whole of it.
#pragma once

#include <QLabel>
#include <QString>

namespace app {

class StatusLine : public QLabel {
 public:
  explicit StatusLine(QWidget* parent = nullptr);

  // Shows `text` on one line (line breaks become blanks) in what room the
  // bar gives, the whole of it in the tooltip.
  void SetFullText(const QString& text);
  const QString& FullText() const { return full_; }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Elide();

  QString full_;
};

}  // namespace app
