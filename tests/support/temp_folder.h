// A fresh folder under the temporary folder for one test, removed with its
// contents, a home of the test program's own, and whole-file helpers.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

// Writes `bytes` as the whole file, making its folder first.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
    root_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  // The path of `name` in the folder; Path() is the folder's own, ending in "/".
  std::string Path(std::string_view name = {}) const { return (root_ / name).string(); }
  // The same path in UTF-16, as the container's calls take it.
  std::u16string Path16(std::string_view name = {}) const { return (root_ / name).u16string(); }
  void Write(std::string_view name, std::string_view bytes) const { WriteFile(Path(name), bytes); }
  std::string Read(std::string_view name) const { return ReadFile(Path(name)); }

 private:
  std::filesystem::path root_;
};

// A home of the test program's own for as long as it lives: HOME and the XDG
// folders in a fresh temporary folder. Made at the top of main, before any
// thread reads the environment: browsers keep crash reports and caches in the
// home whatever profile they are given, and the user's must stay untouched.
class PrivateHome {
 public:
  PrivateHome() {
    ::setenv("HOME", folder_.Root().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", folder_.Path(".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", folder_.Path(".cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder_.Path(".local/share").c_str(), 1);
  }
  const std::filesystem::path& Root() const { return folder_.Root(); }

 private:
  TempFolder folder_;
};

}  // namespace test_support
