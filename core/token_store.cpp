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
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded().toStdString();
}

}  // namespace

TokenStore::Entry TokenStore::MakeEntry(std::string line) {
  Entry entry;
  const std::size_t equals = line.find('=');
  if (equals != std::string::npos) entry.foldedName = FoldCase(std::string_view(line).substr(0, equals));
  entry.line = std::move(line);
  return entry;
}

std::vector<TokenStore::Entry>::iterator TokenStore::Find(std::string_view name) {
  const std::string folded = FoldCase(name);
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& entry) { return entry.foldedName == folded; });
}

std::vector<TokenStore::Entry>::const_iterator TokenStore::Find(std::string_view name) const {
  const std::string folded = FoldCase(name);
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& entry) { return entry.foldedName == folded; });
}

std::string TokenStore::SetTokenValue(std::string_view name, std::string_view value) {
  // A name holding "=" would be split at it on the next lookup and land on
  // another token.
  if (name.find("tok_") == std::string_view::npos || name.find('=') != std::string_view::npos) return {};
  try {
    const std::unique_lock lock(mutex_);
    const auto found = Find(name);
    if (found == entries_.end()) {
      entries_.push_back(MakeEntry(std::string(name) + "=" + std::string(value)));
    } else if (value.empty()) {
      entries_.erase(found);
    } else {
      // The line keeps its own spelling of the name.
      found->line.resize(found->line.find('=') + 1);
      found->line.append(value);
    }
  } catch (const std::exception&) {
    // Out of memory at worst; the store keeps its previous state.
  }
  return {};
}

std::string TokenStore::GetTokenValue(std::string_view name) const {
  try {
    const std::shared_lock lock(mutex_);
    const auto found = Find(name);
    if (found == entries_.end()) return {};
    return found->line.substr(found->line.find('=') + 1);
  } catch (const std::exception&) {
    return {};
  }
}

void TokenStore::LoadFromFile(const std::string& path) {
  Clear();
  const std::optional<std::string> text = ReadTextFile(path);
  if (!text) return;
  std::vector<Entry> loaded;
  platform::ForEachLine(*text, [&](std::string_view line) { loaded.push_back(MakeEntry(std::string(line))); });
  const std::unique_lock lock(mutex_);
  entries_ = std::move(loaded);
}

void TokenStore::Clear() {
  const std::unique_lock lock(mutex_);
  entries_.clear();
}

std::vector<std::string> TokenStore::Lines() const {
  const std::shared_lock lock(mutex_);
  std::vector<std::string> lines;
  lines.reserve(entries_.size());
  for (const Entry& entry : entries_) lines.push_back(entry.line);
  return lines;
}

}  // namespace core
