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

// What a message is, which decides where it is shown: every kind goes to
// the log file; the status bar shows what is for the user.
enum class LogKind {
  Detail,   // progress and protocol lines, payloads quoted: the file only
  Notice,   // words for the user: a start finished, a run done
  Failure,  // something the user asked for, or the program needs, failed
};

// True for the kinds the status bar shows.
bool ForTheStatusBar(LogKind kind);

void Log(std::string message, LogKind kind = LogKind::Detail);

// Receives every message with its kind; always called on the UI thread.
void SetLogKindSink(std::function<void(const std::string&, LogKind)> sink);
// The same, for a receiver of the message alone.
void SetLogStatusSink(std::function<void(const std::string&)> sink);

// Said once, on standard error and as a Failure, when a line cannot be
// written to the log file (a full disk, a device that refuses writes).
std::string LogWriteFailureText(const std::string& path, const std::string& reason);

void SetSaveLog(int value);
int SaveLog();

// Opens (or creates) the log file, appending to what it holds (its size so
// far counts toward kMaxLogFileBytes). It holds what pages send, tokens
// among them: it is made for its user alone (0600), and a regular file of
// ours that others may read is made so. False when it cannot be opened;
// the file step of Log is then skipped.
bool OpenLogFile(const std::string& path);
void CloseLogFile();

// "yyyymmdd.txt" for the given time.
std::string LogFileName(TimePoint when);
// "yyyy/mm/dd hh:nn:ss:zzz message\r\n"
std::string FormatLogLine(TimePoint when,
                          const std::string& message);

}  // namespace core
