// Test main for the widget suites: a QApplication on the offscreen platform
// unless the run chose another, a message loop, and the engine's settings
// for running as root.
#include <gtest/gtest.h>

#include <QApplication>

#include <stdlib.h>

#include "platform/ui_loop.h"
#include "tests/support/temp_folder.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  // The engine's profile data stays in a home of the run's, which goes after
  // the application: the engine writes its profile until then.
  const test_support::PrivateHome home;
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("QuorvaneTest"));
  platform::UiLoop loop;
  return RUN_ALL_TESTS();
}
