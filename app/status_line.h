// A line of text in the status bar that never widens the window: a text
// longer than the bar is cut with an ellipsis, and its tooltip holds the
// whole of it. A text may name its end to keep (what the user can do): the
// cut then falls before that end, which is shown as far as the bar allows.
#pragma once

#include <QLabel>
#include <QString>

namespace app {

class StatusLine : public QLabel {
 public:
  explicit StatusLine(QWidget* parent = nullptr);

  // Shows `text` on one line (line breaks become blanks) in what room the
  // bar gives, the whole of it in the tooltip. `keep`, when `text` ends
  // with it, is cut last.
  void SetFullText(const QString& text, const QString& keep = {});
  const QString& FullText() const { return full_; }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Elide();

  QString full_;
  QString keep_;
};

}  // namespace app
