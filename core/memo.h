// A memo that no one sees: the main window's hidden text controls are plain
// models that code reads and writes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace core {

class Memo {
 public:
  // `maxLines` above 0 keeps only the newest that many lines, for a memo
  // that is written all through a long run.
  explicit Memo(std::size_t maxLines = 0) : maxLines_(maxLines) {}

  void Add(std::string line) {
    lines_.push_back(std::move(line));
    if (maxLines_ > 0 && lines_.size() > maxLines_) {
      lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(lines_.size() - maxLines_));
    }
  }
  void Clear() { lines_.clear(); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::size_t maxLines_;
  std::vector<std::string> lines_;
};

}  // namespace core
