// The token store: the main window's TokenList, name=value lines that carry
// results from one operation to the next. A line's name is its text before
// the first "="; a line without "=" has no name and is never found. Names
// compare without regard to case (Unicode case folding); the first line of a
// name counts. Lives in memory only: nothing writes it back to token.txt.
//
// Threads: SetTokenValue, LoadFromFile and Clear are made on the UI thread;
// GetTokenValue and Lines are also called from the HTTP server's threads
// (template tags). Every call takes the store's lock, so a reader sees each
// write whole.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core {

class TokenStore {
 public:
  // Stores `value` under `name` when the name contains "tok_" (case-sensitive)
  // and no "=": the first line of that name gets the value, or is deleted when
  // the value is empty; with no such line, name=value is appended (also when
  // the value is empty). Returns the empty text; never throws.
  std::string SetTokenValue(std::string_view name, std::string_view value);

  // The text after the first "=" of the first line of that name; empty when
  // there is none. Never throws.
  std::string GetTokenValue(std::string_view name) const;

  // Empties the store, then loads token.txt when it exists: a byte-order mark
  // (UTF-8, UTF-16) decides the encoding, else the ANSI code page rule; one
  // line per entry. A missing file leaves the store empty. Throws
  // std::runtime_error when the file exists but cannot be read.
  void LoadFromFile(const std::string& path);

  void Clear();

  // A copy of every line, in order.
  std::vector<std::string> Lines() const;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The index of the first line of that name; kNone when there is none.
  std::size_t Find(std::string_view name) const;
  // Names the line at `index` in the index unless an earlier line has its name.
  void IndexLine(std::size_t index);
  void RebuildIndex();

  mutable std::shared_mutex mutex_;
  std::vector<std::string> lines_;
  // Each folded name to its first line: token.txt may hold hundreds of
  // thousands of lines, and the token script looks up every one.
  std::unordered_map<std::string, std::size_t> firstLineOf_;
};

}  // namespace core
