#include "core/token_store.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/text_file.h"
#include "platform/text.h"

namespace core {
namespace {

std::string FoldCase(std::string_view text) {
  // Every name is folded at each load: plain ASCII, the usual name, folds to
  // its lower case without the trip through UTF-16.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return platform::AsciiLower(text);
  }
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded().toStdString();
}

}  // namespace

std::size_t TokenStore::Find(std::string_view name) const {
  const auto found = firstLineOf_.find(FoldCase(name));
  return found == firstLineOf_.end() ? kNone : found->second;
}

void TokenStore::IndexLine(std::size_t index) {
  const std::string& line = lines_[index];
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) return;
  firstLineOf_.try_emplace(FoldCase(std::string_view(line).substr(0, equals)), index);
}

void TokenStore::RebuildIndex() {
  firstLineOf_.clear();
  firstLineOf_.reserve(lines_.size());
  for (std::size_t index = 0; index < lines_.size(); ++index) IndexLine(index);
}

std::string TokenStore::SetTokenValue(std::string_view name, std::string_view value) {
  // A name holding "=" would be split at it on the next lookup and land on
  // another token.
  if (name.find("tok_") == std::string_view::npos || name.find('=') != std::string_view::npos) return {};
  try {
    const std::unique_lock lock(mutex_);
    const std::size_t found = Find(name);
    if (found == kNone) {
      lines_.push_back(std::string(name) + "=" + std::string(value));
      try {
        IndexLine(lines_.size() - 1);
      } catch (...) {
        lines_.pop_back();
        throw;
      }
    } else if (value.empty()) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(found));
      // Every later line moved up one, and a later line of the same name
      // may now be the first.
      RebuildIndex();
    } else {
      // The line keeps its own spelling of the name.
      std::string& line = lines_[found];
      line.resize(line.find('=') + 1);
      line.append(value);
    }
  } catch (const std::exception&) {
    // Out of memory at worst; the store keeps its previous lines.
  }
  return {};
}

std::string TokenStore::GetTokenValue(std::string_view name) const {
  try {
    const std::shared_lock lock(mutex_);
    const std::size_t found = Find(name);
    if (found == kNone) return {};
    const std::string& line = lines_[found];
    return line.substr(line.find('=') + 1);
  } catch (const std::exception&) {
    return {};
  }
}

void TokenStore::LoadFromFile(const std::string& path) {
  Clear();
  const std::optional<std::string> text = ReadTextFile(path);
  if (!text) return;
  std::vector<std::string> loaded;
  loaded.reserve(static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) + 1);
  platform::ForEachLine(*text, [&](std::string_view line) { loaded.emplace_back(line); });
  const std::unique_lock lock(mutex_);
  lines_ = std::move(loaded);
  RebuildIndex();
}

void TokenStore::Clear() {
  const std::unique_lock lock(mutex_);
  lines_.clear();
  firstLineOf_.clear();
}

std::vector<std::string> TokenStore::Lines() const {
  const std::shared_lock lock(mutex_);
  return lines_;
}

}  // namespace core
