/*
 * Stands in for a web container with files held in memory. Paths pass through Key, which gives
 * each file or folder one spelling, so additions and lookups agree whatever the case or separator.
 * AddFile derives the folders from the file's path, and the lookup and export calls are counted
 * for tests to compare.
 */
#include "tests/webhost/memory_container.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/text.h"

namespace webhost::testing {

// "/CSS/../Img/a.jpeg" becomes "\img\a.jpeg". A trailing separator is dropped, and ".." at the
// root stays at the root.
std::optional<std::string> MemoryContainer::Key(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find_first_of("\\/", begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(begin, end - begin);
    if (part.empty()) {
      // A leading separator is the root; two in a row name nothing.
      if (begin != 0 && end != path.size()) return std::nullopt;
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(platform::AsciiLower(part));
    }
    begin = end + 1;
  }
  std::string key;
  for (const std::string& part : parts) key += "\\" + part;
  return key.empty() ? "\\" : key;
}

void MemoryContainer::AddFile(std::string_view path, std::string bytes) {
  // The path must have a key, so it may not contain two separators in a row.
  const std::string key = *Key(path);
  // Starts at 1 to skip the root: "\a\b\c.html" adds the folders "\a" and "\a\b".
  for (std::size_t cut = key.find('\\', 1); cut != std::string::npos;
       cut = key.find('\\', cut + 1)) {
    folders_.insert(key.substr(0, cut));
  }
  files_[key] = std::move(bytes);
}

void MemoryContainer::FailExport(std::string_view path, std::string message) {
  const std::string key = *Key(path);
  // Makes the path exist, so callers get as far as the export; bytes added earlier stay.
  files_.emplace(key, std::string());
  failures_[key] = std::move(message);
}

bool MemoryContainer::FileExists(std::u16string_view path) {
  ++calls_;
  const auto key = Key(platform::Utf16ToUtf8(path));
  // Folders count as existing too; DirectoryExists tells them apart.
  return key && (files_.count(*key) != 0 || folders_.count(*key) != 0);
}

bool MemoryContainer::DirectoryExists(std::u16string_view path) {
  ++calls_;
  const auto key = Key(platform::Utf16ToUtf8(path));
  return key && (*key == "\\" || folders_.count(*key) != 0);
}

std::string MemoryContainer::ExportToString(std::u16string_view path) {
  ++calls_;
  const std::string name = platform::Utf16ToUtf8(path);
  const auto key = Key(name);
  // Runs before the lookup, so a blocking hook delays failing exports as well.
  if (exportHook_) exportHook_();
  if (key) {
    // Checked first, because a failing path is also in files_.
    if (const auto failure = failures_.find(*key); failure != failures_.end()) {
      throw std::runtime_error(failure->second);
    }
    if (const auto file = files_.find(*key); file != files_.end()) return file->second;
  }
  throw std::runtime_error("unable to open file \"" + name + "\"");
}

std::unique_ptr<MemoryContainer> MemoryContainer::FromFolder(
    const std::filesystem::path& folder) {
  auto container = std::make_unique<MemoryContainer>();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Folders are skipped because AddFile derives them, so empty ones do not appear.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    container->AddFile("/" + entry.path().lexically_relative(folder).generic_string(),
                       bytes.str());
  }
  return container;
}

}  // namespace webhost::testing
