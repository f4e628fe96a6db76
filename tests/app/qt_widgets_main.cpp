// Test main for the widget suites: a QApplication on the offscreen platform
// unless the run chose another, a message loop, and the engine's settings
// for running as root.
#include <gtest/gtest.h>

#include <QApplication>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "platform/ui_loop.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  // The engine's profile data stays in a folder of the run.
  char pattern[] = "/tmp/quorvane-widgets-XXXXXX";
  const std::string home = ::mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int result = 0;
  {
    // The engine writes its profile until the application goes: the folder
    // is removed after that.
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuorvaneTest"));
    platform::UiLoop loop;
    result = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return result;
}
