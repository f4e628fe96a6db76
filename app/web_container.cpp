#include "app/web_container.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "container/single_file_system.h"
#include "platform/elf_section.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace app {
namespace {

constexpr std::int64_t kContainerKey = 7264019385126470913;

// Paths remembered with their answers; past this many (only a client that
// spells the same files in endless ways gets there) lookups go to the
// container again, so memory stays bounded.
constexpr std::size_t kRememberedPaths = 4096;

using SharedBytes = std::shared_ptr<const std::string>;

// The server's view of the program's container. Container exceptions derive
// from std::exception and carry the container's message. The container is
// opened for reading and never changes while the program runs, so each file
// is decrypted once and its bytes are shared by every later answer.
class AppendedContainer final : public webhost::ServedContainer {
 public:
  explicit AppendedContainer(std::unique_ptr<sfs::TSingleFileSystem> container) : container_(std::move(container)) {}

  bool IsOpen() const override { return container_ != nullptr; }
  bool FileExists(std::u16string_view path) override { return LookUp(path).exists; }
  bool DirectoryExists(std::u16string_view path) override { return LookUp(path).folder; }
  std::string ExportToString(std::u16string_view path) override { return *ExportShared(path); }

  SharedBytes ExportShared(std::u16string_view path) override {
    PathAnswer& answer = LookUp(path);
    if (answer.bytes) return answer.bytes;
    SharedBytes bytes = Shared(Decrypt(path));
    if (&answer != &uncached_) answer.bytes = bytes;
    return bytes;
  }

 private:
  struct PathAnswer {
    bool exists = false;
    bool folder = false;
    SharedBytes bytes;
  };

  // The server asks about one path three times in a row, inside its lock:
  // the last answer is at hand without hashing the path again.
  PathAnswer& LookUp(std::u16string_view path) {
    if (last_ != nullptr && lastPath_ == path) return *last_;
    last_ = &Find(path);
    lastPath_.assign(path);
    return *last_;
  }

  PathAnswer& Find(std::u16string_view path) {
    std::u16string key(path);
    if (const auto found = answers_.find(key); found != answers_.end()) return found->second;
    PathAnswer answer{container_->FileExists(key), container_->DirectoryExists(key), nullptr};
    if (answers_.size() >= kRememberedPaths) {
      uncached_ = std::move(answer);
      return uncached_;
    }
    return answers_.emplace(std::move(key), std::move(answer)).first->second;
  }

  std::string Decrypt(std::u16string_view path) {
    sfs::TMemoryStream stream;
    container_->ExportToStream(std::u16string(path), stream);
    return stream.Bytes();
  }

  // Paths that differ only in case or separators name the same file: its
  // bytes are held once.
  SharedBytes Shared(std::string bytes) {
    const std::size_t hash = std::hash<std::string>{}(bytes);
    const auto [first, last] = byContent_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (*it->second == bytes) return it->second;
    }
    SharedBytes shared = std::make_shared<const std::string>(std::move(bytes));
    byContent_.emplace(hash, shared);
    return shared;
  }

  std::unique_ptr<sfs::TSingleFileSystem> container_;
  std::unordered_map<std::u16string, PathAnswer> answers_;
  std::unordered_multimap<std::size_t, SharedBytes> byContent_;
  PathAnswer uncached_;
  PathAnswer* last_ = nullptr;  // map nodes and uncached_ stay where they are
  std::u16string lastPath_;
};

}  // namespace

std::u16string WebContainerPassword() { return platform::Utf8ToUtf16(std::to_string(kContainerKey)); }

namespace {

[[noreturn]] void ThrowSystemError(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void CopySection(int exe, const platform::ElfSection& section, int to) {
  auto offset = static_cast<off_t>(section.offset);
  for (std::uint64_t left = section.size; left > 0;) {
    const ssize_t n = ::sendfile(to, exe, &offset, static_cast<std::size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowSystemError("cannot read the web application from the executable");
    left -= static_cast<std::uint64_t>(n);
  }
}

}  // namespace

std::unique_ptr<webhost::ServedContainer> OpenWebContainer(const std::string& exePath) {
  const platform::UniqueFd exe(::open(exePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (exe.Get() < 0) ThrowSystemError("cannot open " + exePath);
  std::string error;
  const std::optional<platform::ElfSection> section = platform::FindElfSection(exe.Get(), kWebContainerSection, error);
  if (!section) {
    throw std::runtime_error(exePath + " carries no web application (" + error +
                             "): a tool that rewrote the executable dropped it; install the build as it was built");
  }
  // The section's bytes alone, as an anonymous file in memory: the container
  // library opens containers by name, and this one is read from there
  // without reading the rest of the executable.
  const platform::UniqueFd memory(::memfd_create("quorvane-www", MFD_CLOEXEC));
  if (memory.Get() < 0) ThrowSystemError("cannot make a memory file for the web application");
  CopySection(exe.Get(), *section, memory.Get());
  const std::string memoryPath = "/proc/self/fd/" + std::to_string(memory.Get());
  // In memory: the container holds its own copy once open.
  auto container =
      std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(memoryPath), sfs::fmOpenRead, true,
                                               WebContainerPassword(), u"", u"", sfs::sfsNone, 4096, 8, -1);
  return std::make_unique<AppendedContainer>(std::move(container));
}

}  // namespace app
