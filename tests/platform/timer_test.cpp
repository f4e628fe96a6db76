#include "platform/timer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Pumps the event loop for `ms` milliseconds.
void Pump(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(Timer, NeverFiresAtIntervalZero) {
  Timer timer;
  int fired = 0;
  timer.SetInterval(0);
  timer.SetEnabled(true);
  timer.SetOnTimer([&] { ++fired; });
  Pump(100);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timer.Enabled());
}

TEST(Timer, SettingTheSameValuesDoesNotRestartTheCountdown) {
  Timer timer;
  int fired = 0;
  timer.SetInterval(150);
  timer.SetOnTimer([&] { ++fired; });
  // Re-arming every 20 ms with the values it already has must not push the
  // first tick further away.
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 400 && fired == 0) {
    timer.SetInterval(150);
    timer.SetEnabled(true);
    Pump(20);
  }
  EXPECT_GE(fired, 1);
}

TEST(Timer, ChangingTheIntervalRestartsAndDisablingStops) {
  Timer timer;
  int fired = 0;
  timer.SetOnTimer([&] { ++fired; });
  timer.SetInterval(30);
  Pump(200);
  EXPECT_GE(fired, 2);  // it repeats
  timer.SetEnabled(false);
  const int before = fired;
  Pump(100);
  EXPECT_EQ(fired, before);
}

}  // namespace
}  // namespace platform
