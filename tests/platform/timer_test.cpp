// The timer's rules, told apart by the order in which timers fire rather than
// by how long anything took, so a loaded machine can only slow them down.
#include "platform/timer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace platform {
namespace {

// A plain single-shot timer started now; `Due()` once it has fired.
class Reference {
 public:
  explicit Reference(int ms) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { due_ = true; });
    timer_.start(ms);
  }
  bool Due() const { return due_; }

 private:
  QTimer timer_;
  bool due_ = false;
};

// Pumps the loop until `done` holds; with `eachTurn`, the loop spins and runs
// it between turns instead of sleeping until the next event.
void PumpUntil(const std::function<bool()>& done, const std::function<void()>& eachTurn = {}) {
  while (!done()) {
    if (eachTurn) {
      eachTurn();
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    } else {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
}

// A zero timer would fire on the loop's first turn, long before the reference.
TEST(Timer, NeverFiresAtIntervalZero) {
  Timer timer;
  int fired = 0;
  timer.SetInterval(0);
  timer.SetEnabled(true);
  timer.SetOnTimer([&] { ++fired; });
  const Reference reference(50);
  PumpUntil([&] { return reference.Due(); });
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timer.Enabled());
}

// Re-arming with the values it already has must not push the first tick
// past a reference started after the timer with a longer interval; a restart
// on every turn would hold the timer back until the reference has fired.
TEST(Timer, SettingTheSameValuesDoesNotRestartTheCountdown) {
  Timer timer;
  std::vector<const char*> order;
  timer.SetInterval(100);
  timer.SetOnTimer([&] { order.push_back("timer"); });
  const Reference reference(300);
  PumpUntil([&] { return reference.Due(); },
            [&] {
              timer.SetInterval(100);
              timer.SetEnabled(true);
            });
  order.push_back("reference");
  ASSERT_GE(order.size(), 2u);
  EXPECT_STREQ(order.front(), "timer");
}

TEST(Timer, RepeatsUntilDisabled) {
  Timer timer;
  int fired = 0;
  timer.SetOnTimer([&] { ++fired; });
  timer.SetInterval(10);
  PumpUntil([&] { return fired == 2; });
  timer.SetEnabled(false);
  const Reference reference(50);
  PumpUntil([&] { return reference.Due(); });
  EXPECT_EQ(fired, 2);
}

// A pause step waits on a timer: it may end late, never early, also on a
// repeating timer's later ticks. Load can only make the ticks later.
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
    PumpUntil([&] { return ticks.size() == 3; });
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_GE(ticks[i], static_cast<qint64>(i + 1) * interval * 1000000) << interval << " ms, tick " << i;
    }
  }
}

}  // namespace
}  // namespace platform
