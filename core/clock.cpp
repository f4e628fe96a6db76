/*
 * Supplies the current time from a replaceable clock and turns a time into text by scanning a
 * pattern for fixed tokens.
 */
#include "core/clock.h"

#include <algorithm>
#include <ctime>
#include <iterator>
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
  // The lock is held while g_clock runs, so a replacement clock must not itself call Now or
  // SetClockForTesting: the mutex is not recursive.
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

  // The token's letters are also its width.
  const struct {
    std::string_view token;
    long value;
  } fields[] = {
      {"yyyy", local.tm_year + 1900L}, {"zzz", static_cast<long>(millis)}, {"mm", local.tm_mon + 1L},
      {"dd", local.tm_mday},           {"hh", local.tm_hour},             {"nn", local.tm_min},
      {"ss", local.tm_sec},
  };
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const std::string_view rest = pattern.substr(i);
    // Tokens match only at the current position, and none is a prefix of another, so their order
    // is free. "yyyymmdd" on 5 March 2024 gives "20240305".
    const auto field = std::find_if(std::begin(fields), std::end(fields),
                                    [&](const auto& f) { return rest.starts_with(f.token); });
    if (field == std::end(fields)) {
      // Letters too few for a token pass through: a lone "m" stays "m".
      out += pattern[i++];
      continue;
    }
    AppendNumber(out, field->value, static_cast<int>(field->token.size()));
    i += field->token.size();
  }
  return out;
}

}  // namespace core
