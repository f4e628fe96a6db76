// Local time for log lines and file names. Tests replace the clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace core {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint Now();
// An empty function restores the system clock.
void SetClockForTesting(std::function<TimePoint()> clock);

// Formats local time with the tokens yyyy, mm, dd, hh (24-hour), nn, ss and
// zzz; any other character is copied.
std::string FormatLocalTime(TimePoint when, std::string_view pattern);

}  // namespace core
