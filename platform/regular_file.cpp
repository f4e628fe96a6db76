/*
 * Reads a whole file into memory under a size cap. The path is opened first and the descriptor
 * examined afterwards, so type and size belong to the file actually read. Each failure returns an
 * error text with no bytes, never a partial content.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {
namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

FileBytes ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  FileBytes result;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) {
    const int error = errno;
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    result.missing = error == ENOENT || error == ENOTDIR;
    result.error = "Cannot open " + Quoted(path) + ": " + std::system_category().message(error);
    return result;
  }
  struct stat info{};
  if (::fstat(fd.Get(), &info) != 0) {
    result.error = "Cannot read " + Quoted(path) + ": " + std::system_category().message(errno);
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.error = Quoted(path) + " is not a regular file";
    return result;
  }
  const std::string tooLarge = Quoted(path) + " is larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
    result.error = tooLarge;
    return result;
  }
  // The size is only a hint (the file may grow, or be a file of /proc that
  // reports none): the read itself stops one byte past the cap.
  result.bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    // The spare byte lets a 1000-byte file be read into 1001 bytes and its end be seen without
    // growing. A file reporting size 0 starts with 1 byte, then grows to 8192 and doubles, up to
    // maxBytes + 1.
    if (done == result.bytes.size()) {
      if (done > maxBytes) break;
      result.bytes.resize(std::min(maxBytes + 1, std::max<std::size_t>(done * 2, 8192)));
    }
    const ssize_t n = ::read(fd.Get(), result.bytes.data() + done, result.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = "Cannot read " + Quoted(path) + ": " + std::system_category().message(errno);
      result.bytes.clear();
      return result;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Holding that one extra byte proves the file exceeds the cap.
  if (done > maxBytes) {
    result.error = tooLarge;
    result.bytes.clear();
    return result;
  }
  result.bytes.resize(done);
  return result;
}

}  // namespace platform
