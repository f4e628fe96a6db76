// Writes the program's icon for desktop menus as PNG files of the usual
// sizes, in the icon theme's layout under FOLDER (FOLDER/48x48/apps/quorvane.png
// …): the window's icon is drawn at run time, so the installed copies are
// drawn by the same code.
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include <cstdio>

#include "app/appearance.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  int qtArgc = 1;
  QGuiApplication application(qtArgc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QString apps = QStringLiteral("%1/%2x%2/apps").arg(folder).arg(size);
    const QString file = apps + QStringLiteral("/quorvane.png");
    if (!QDir().mkpath(apps) || !app::ApplicationIconPicture(size).save(file, "PNG")) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
      return 1;
    }
  }
  return 0;
}
