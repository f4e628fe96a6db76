// Writes the program's icon as a 128 x 128 PNG file for desktop menus: the
// window's icon is drawn at run time, so the installed copy is drawn by the
// same code.
#include <QGuiApplication>
#include <QPixmap>

#include <cstdio>

#include "app/appearance.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
    return 2;
  }
  int qtArgc = 1;
  QGuiApplication application(qtArgc, argv);
  if (!app::ApplicationIconPicture(128).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
