// A memo that no one sees: the main window's hidden text controls are plain
// models that code reads and writes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/text.h"

namespace core {

class Memo {
 public:
  // `maxLines` above 0 keeps only the newest that many lines, for a memo
  // that is written all through a long run; `maxLineBytes` above 0 cuts a
  // longer line to its head and its size.
  explicit Memo(std::size_t maxLines = 0, std::size_t maxLineBytes = 0)
      : maxLines_(maxLines), maxLineBytes_(maxLineBytes) {}

  void Add(std::string line) {
    if (maxLineBytes_ > 0 && line.size() > maxLineBytes_) line = platform::HeadWithSize(line, maxLineBytes_);
    lines_.push_back(std::move(line));
    if (maxLines_ > 0 && lines_.size() > maxLines_) {
      lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(lines_.size() - maxLines_));
    }
  }
  void Clear() { lines_.clear(); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::size_t maxLines_;
  std::size_t maxLineBytes_;
  std::vector<std::string> lines_;
};

}  // namespace core
