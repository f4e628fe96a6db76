// Test entry for suites that need a Qt application object on the main thread,
// with a home of their own (the browsers some of them start write there).
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

int main(int argc, char** argv) {
  const test_support::PrivateHome home;
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
