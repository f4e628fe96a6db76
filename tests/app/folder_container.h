// A served container over a folder, standing in for the program's appended
// container where a test needs pages behind the real server.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/text.h"
#include "webhost/served_container.h"

namespace apptest {

class FolderContainer : public webhost::ServedContainer {
 public:
  explicit FolderContainer(std::string folder) : folder_(std::move(folder)) {}
  bool IsOpen() const override { return true; }
  bool FileExists(std::u16string_view path) override { return std::filesystem::exists(Resolve(path)); }
  bool DirectoryExists(std::u16string_view path) override { return std::filesystem::is_directory(Resolve(path)); }
  std::string ExportToString(std::u16string_view path) override {
    std::ifstream in(Resolve(path), std::ios::binary);
    if (!in) throw std::runtime_error("FolderContainer.ExportToString - cannot read");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

 private:
  std::string Resolve(std::u16string_view path) const {
    std::string relative = platform::Utf16ToUtf8(std::u16string(path));
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    return folder_ + relative;
  }
  std::string folder_;
};

}  // namespace apptest
