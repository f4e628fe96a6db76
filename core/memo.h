// A memo that no one sees: the main window's hidden text controls are plain
// models that code reads and writes.
#pragma once

#include <string>
#include <vector>

namespace core {

class Memo {
 public:
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Clear() { lines_.clear(); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace core
