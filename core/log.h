// The program's one diagnostic channel: the status bar shows every message;
// while SaveLog is non-zero each message is also appended, time-stamped, to
// the day's log file. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/clock.h"

namespace core {

// A message longer than this is cut to its head and its size: a page may
// hand the program a payload of any size, and the log quotes payloads.
inline constexpr std::size_t kMaxLogMessageBytes = 4096;
// The log file (the day's) grows to at most this; its last line then says
// that later messages are not written. The status bar still shows them.
inline constexpr std::size_t kMaxLogFileBytes = std::size_t{64} << 20;
// That last line's message.
inline constexpr const char* kLogFullMessage =
    "the log file is full; later messages are not written to it";

void Log(std::string message);

// Shows the last message; always called on the UI thread.
void SetLogStatusSink(std::function<void(const std::string&)> sink);

void SetSaveLog(int value);
int SaveLog();

// Opens (or creates) the log file, appending to what it holds (its size so
// far counts toward kMaxLogFileBytes). False when it cannot be opened; the
// file step of Log is then skipped.
bool OpenLogFile(const std::string& path);
void CloseLogFile();

// "yyyymmdd.txt" for the given time.
std::string LogFileName(TimePoint when);
// "yyyy/mm/dd hh:nn:ss:zzz message\r\n"
std::string FormatLogLine(TimePoint when,
                          const std::string& message);

}  // namespace core
