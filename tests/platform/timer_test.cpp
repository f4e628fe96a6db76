#include "platform/timer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <vector>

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

// A pause step waits on a timer: it may end late, never early, also on a
// repeating timer's later ticks.
TEST(Timer, NeverFiresEarly) {
  for (const int interval : {45, 230, 700}) {
    Timer timer;
    std::vector<qint64> ticks;
    QElapsedTimer clock;
    timer.SetOnTimer([&] { ticks.push_back(clock.nsecsElapsed()); });
    timer.SetEnabled(false);
    timer.SetInterval(interval);
    clock.start();
    timer.SetEnabled(true);
    while (ticks.size() < 3 && clock.elapsed() < interval * 6) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    ASSERT_EQ(ticks.size(), 3u) << interval;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_GE(ticks[i], static_cast<qint64>(i + 1) * interval * 1000000) << interval << " ms, tick " << i;
    }
  }
}

}  // namespace
}  // namespace platform
