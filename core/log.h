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

void Log(std::string message);

// Shows the last message; always called on the UI thread.
void SetLogStatusSink(std::function<void(const std::string&)> sink);

void SetSaveLog(int value);
int SaveLog();

// Opens (or creates) the log file, appending to what it holds. False when it
// cannot be opened; the file step of Log is then skipped.
bool OpenLogFile(const std::string& path);
void CloseLogFile();

// "yyyymmdd.txt" for the given time.
std::string LogFileName(TimePoint when);
// "yyyy/mm/dd hh:nn:ss:zzz message\r\n"
std::string FormatLogLine(TimePoint when,
                          const std::string& message);

}  // namespace core
