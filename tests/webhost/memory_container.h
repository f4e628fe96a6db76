// STAND-IN until the real container object lands: an in-memory map of
// container paths to bytes behind the server's container interface, with the
// container's path rules as far as the server's tests rely on them ("\" and
// "/" separate, names match without regard to case, ".." goes up, folders are
// entries too). Used by the server's tests and its benchmark only.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "webhost/served_container.h"

namespace webhost::testing {

class MemoryContainer : public ServedContainer {
 public:
  // Adds a file at a path from the root; its folders become entries.
  void AddFile(std::string_view path, std::string bytes);
  // Makes exporting that path throw std::runtime_error with the message.
  void FailExport(std::string_view path, std::string message);
  void SetOpen(bool open) { open_ = open; }
  // Runs inside every export, before the bytes are copied.
  void SetExportHook(std::function<void()> hook) { exportHook_ = std::move(hook); }
  // How many times the server asked about or exported a path.
  int Calls() const { return calls_; }

  // Every file below a disk folder, under the same relative paths.
  static std::unique_ptr<MemoryContainer> FromFolder(const std::filesystem::path& folder);

  bool IsOpen() const override { return open_; }
  bool FileExists(std::u16string_view path) override;
  bool DirectoryExists(std::u16string_view path) override;
  std::string ExportToString(std::u16string_view path) override;

 private:
  // The lower-cased key of a path, "\" for the root; nothing for a malformed path.
  static std::optional<std::string> Key(std::string_view path);

  std::map<std::string, std::string> files_;
  std::set<std::string> folders_;
  std::map<std::string, std::string> failures_;
  std::function<void()> exportHook_;
  std::atomic<bool> open_{true};
  std::atomic<int> calls_{0};
};

}  // namespace webhost::testing
