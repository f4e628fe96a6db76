/*
 * Makes a scratch folder under the system's temporary path, named after the process id and a
 * per-process counter so that concurrent test runs and several objects in one test stay apart.
 * Files go in and out as raw bytes.
 */
#include "temp_folder.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

namespace testing_support {

TempFolder::TempFolder() {
  static std::atomic<int> counter{0};
  root_ = std::filesystem::temp_directory_path() /
          ("quorvane-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // A process id can recur, so leftovers of a killed run are cleared first.
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ignored);
}

std::string TempFolder::Path(std::string_view name) const { return (root_ / name).string(); }

void TempFolder::Write(std::string_view name, std::string_view bytes) const {
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempFolder::Read(std::string_view name) const {
  std::ifstream in(Path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testing_support
