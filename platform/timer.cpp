/*
 * Every effective change of interval, enabled flag or handler goes through Update, which stops the
 * QTimer and starts a full countdown only when all three allow it.
 */
#include "platform/timer.h"

#include <QTimer>

namespace platform {

struct Timer::Private {
  QTimer timer;
  int interval = 1000;
  bool enabled = true;
  std::function<void()> handler;
};

Timer::Timer() : d_(std::make_unique<Private>()) {
  // A coarse timer may fire up to 5 % early; a pause must never be short.
  d_->timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&d_->timer, &QTimer::timeout, [this] {
    if (d_->handler) d_->handler();
  });
  Update();
}

Timer::~Timer() = default;

void Timer::SetInterval(int ms) {
  if (ms == d_->interval) return;
  d_->interval = ms;
  Update();
}

int Timer::Interval() const { return d_->interval; }

void Timer::SetEnabled(bool enabled) {
  if (enabled == d_->enabled) return;
  d_->enabled = enabled;
  Update();
}

bool Timer::Enabled() const { return d_->enabled; }

// Has no equality test like the other setters, since std::function values cannot be compared, so
// each call restarts a running countdown.
void Timer::SetOnTimer(std::function<void()> handler) {
  d_->handler = std::move(handler);
  Update();
}

void Timer::Update() {
  d_->timer.stop();
  if (d_->enabled && d_->interval > 0 && d_->handler) d_->timer.start(d_->interval);
}

}  // namespace platform
