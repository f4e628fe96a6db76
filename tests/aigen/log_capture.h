// Collects the program's log lines during a test (no message loop runs, so
// the status sink is called directly).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "app/log.h"

namespace aigentest {

class LogCapture {
 public:
  LogCapture() {
    app::SetLogStatusSink([this](const std::string& line) { lines_.push_back(line); });
  }
  ~LogCapture() { app::SetLogStatusSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& Lines() const { return lines_; }
  bool Has(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
  void Clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace aigentest
