// The program's look: the style "Windows10 SlateGray" as a style sheet of
// ours, and the program's icon and pictures, drawn rather than loaded so the
// executable carries them.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

class QApplication;
class QTranslator;

namespace app {

inline constexpr char kStyleName[] = "Windows10 SlateGray";

QString SlateGrayStyleSheet();

// Applies the style to the whole application; false when Qt has no base
// style to draw it on (the default look stays).
bool ApplyStyle(QApplication& application);

// Qt's own Japanese translations (the buttons of message and file boxes),
// when they are installed, into the running application; false when they
// are not. `translator` must outlive their use.
bool LoadQtTranslations(QTranslator& translator);

// The program's icon (window, tray).
QIcon ApplicationIcon();
// The same icon at one size (the desktop menu's copy).
QPixmap ApplicationIconPicture(int size);

// The picture of the AI report window.
QPixmap ReportWindowPicture(int size);

}  // namespace app
