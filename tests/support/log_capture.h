// Collects the program's log lines for a test, as the log's status sink
// receives them, and apart the lines the status bar shows.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"

namespace conn_test {

class LogCapture {
 public:
  LogCapture() {
    core::SetLogKindSink([this](const std::string& line, core::LogKind kind) {
      lines_.push_back(line);
      if (core::ForTheStatusBar(kind)) shown_.push_back(line);
    });
  }
  ~LogCapture() { core::SetLogKindSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& Lines() const { return lines_; }
  // The lines the status bar shows.
  const std::vector<std::string>& Shown() const { return shown_; }
  bool Has(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
  bool HasPrefix(const std::string& prefix) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  void Clear() {
    lines_.clear();
    shown_.clear();
  }

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> shown_;
};

}  // namespace conn_test
