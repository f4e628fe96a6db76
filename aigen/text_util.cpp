/*
 * Tests prefixes and finds the executable's folder through Linux's /proc/self/exe link, with "./"
 * when that cannot be read.
 */
#include "aigen/text_util.h"

#include <filesystem>
#include <system_error>

namespace aigen {

// substr stops at the text's end, so a shorter text simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string ExecutableFolder() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "./";
  std::string folder = exe.parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace aigen
