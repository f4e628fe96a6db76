// A timer with the desktop class library's rules: it repeats every `Interval`
// milliseconds while enabled, never fires with an interval of 0, and setting
// the interval or the enabled flag to the value it already has does not
// restart the countdown. It fires late at worst, never early. Lives on the
// UI thread.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class Timer {
 public:
  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void SetInterval(int ms);
  int Interval() const;
  void SetEnabled(bool enabled);
  bool Enabled() const;
  void SetOnTimer(std::function<void()> handler);

 private:
  void Update();
  struct Private;
  std::unique_ptr<Private> d_;
};

}  // namespace platform
