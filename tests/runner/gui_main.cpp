// Test entry with a Qt GUI application (the clipboard needs one), on the
// offscreen platform unless the environment names another; no X display,
// so the desktop's key injection has nowhere to go; a home of its own (the
// browser some suites start writes there).
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_folder.h"

int main(int argc, char** argv) {
  const test_support::PrivateHome home;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
