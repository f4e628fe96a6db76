#include "core/clock.h"

#include <ctime>
#include <cstdio>
#include <mutex>

namespace core {
namespace {

std::mutex g_clock_mutex;
std::function<TimePoint()> g_clock;

void AppendNumber(std::string& out, long value, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*ld", width, value);
  out += buffer;
}

}  // namespace

TimePoint Now() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

void SetClockForTesting(std::function<TimePoint()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

std::string FormatLocalTime(TimePoint when, std::string_view pattern) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&seconds, &local);

  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const std::string_view rest = pattern.substr(i);
    if (rest.starts_with("yyyy")) {
      AppendNumber(out, local.tm_year + 1900L, 4);
      i += 4;
    } else if (rest.starts_with("zzz")) {
      AppendNumber(out, static_cast<long>(millis), 3);
      i += 3;
    } else if (rest.starts_with("mm")) {
      AppendNumber(out, local.tm_mon + 1L, 2);
      i += 2;
    } else if (rest.starts_with("dd")) {
      AppendNumber(out, local.tm_mday, 2);
      i += 2;
    } else if (rest.starts_with("hh")) {
      AppendNumber(out, local.tm_hour, 2);
      i += 2;
    } else if (rest.starts_with("nn")) {
      AppendNumber(out, local.tm_min, 2);
      i += 2;
    } else if (rest.starts_with("ss")) {
      AppendNumber(out, local.tm_sec, 2);
      i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace core
