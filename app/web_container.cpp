#include "app/web_container.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "app/section_file_system.h"
#include "container/single_file_system.h"
#include "platform/elf_section.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "platform/unique_fd.h"

namespace app {
namespace {

constexpr std::int64_t kContainerKey = 7264019385126470913;

// A remembered path's bookkeeping beside its characters and bytes.
constexpr std::size_t kAnswerOverhead = 160;

using SharedBytes = std::shared_ptr<const std::string>;

// The server's view of the program's container. Container exceptions derive
// from std::exception and carry the container's message. The container is
// opened for reading and never changes while the program runs, so a file is
// decrypted once and its bytes are shared by later answers while they are
// remembered. Answers remembered are given under a short lock of their own;
// the container, used by one thread at a time, is asked under another, so
// a decryption holds up only the requests that need the container too.
class AppendedContainer final : public webhost::ServedContainer {
 public:
  AppendedContainer(std::unique_ptr<SectionFileSystem> files, std::unique_ptr<sfs::TSingleFileSystem> container,
                    std::size_t rememberedBytes)
      : files_(std::move(files)), container_(std::move(container)), rememberedBytes_(rememberedBytes) {}

  bool IsOpen() const override { return container_ != nullptr; }
  bool FileExists(std::u16string_view path) override { return LookUp(path).exists; }
  bool DirectoryExists(std::u16string_view path) override { return LookUp(path).folder; }
  std::string ExportToString(std::u16string_view path) override { return *ExportShared(path); }

  // One look under the answers' lock for a file already remembered.
  SharedBytes FileBytes(std::u16string_view path) override {
    {
      std::lock_guard lock(answersMutex_);
      if (const Answer* answer = Touch(path)) {
        if (!answer->found.exists || answer->found.folder) return nullptr;
        if (answer->bytes) return answer->bytes;
      }
    }
    const Found found = LookUp(path);
    if (!found.exists || found.folder) return nullptr;
    return ExportShared(path);
  }

  SharedBytes ExportShared(std::u16string_view path) override {
    if (SharedBytes bytes = RememberedBytes(path)) return bytes;
    std::unique_lock containerLock(containerMutex_);
    // Another request may have decrypted it meanwhile.
    if (SharedBytes bytes = RememberedBytes(path)) return bytes;
    std::string decrypted = Decrypt(path);
    containerLock.unlock();
    return Remember(path, std::move(decrypted));
  }

 private:
  struct Found {
    bool exists = false;
    bool folder = false;
  };
  struct Answer {
    std::u16string path;
    Found found;
    SharedBytes bytes;
    std::size_t contentHash = 0;
  };
  using Answers = std::list<Answer>;  // the most recently asked first

  Found LookUp(std::u16string_view path) {
    {
      std::lock_guard lock(answersMutex_);
      if (Answer* answer = Touch(path)) return answer->found;
    }
    Found found;
    {
      std::lock_guard containerLock(containerMutex_);
      const std::u16string key(path);
      found = Found{container_->FileExists(key), container_->DirectoryExists(key)};
    }
    std::lock_guard lock(answersMutex_);
    if (Answer* answer = Touch(path)) return answer->found;
    Add(Answer{std::u16string(path), found, nullptr, 0});
    return found;
  }

  SharedBytes RememberedBytes(std::u16string_view path) {
    std::lock_guard lock(answersMutex_);
    Answer* answer = Touch(path);
    return answer == nullptr ? nullptr : answer->bytes;
  }

  std::string Decrypt(std::u16string_view path) {
    sfs::TMemoryStream stream;
    container_->ExportToStream(std::u16string(path), stream);
    return stream.Bytes();
  }

  // Keeps the bytes with the path's answer, unless they are too large.
  SharedBytes Remember(std::u16string_view path, std::string bytes) {
    // A file over a quarter of the bound would push out most others.
    if (bytes.size() > rememberedBytes_ / 4) return std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard lock(answersMutex_);
    Answer* answer = Touch(path);
    if (answer == nullptr) {
      // Forgotten since it was found, or exported without being looked up.
      Add(Answer{std::u16string(path), Found{true, false}, nullptr, 0});
      answer = &answers_.front();
    }
    if (answer->bytes) return answer->bytes;
    answer->contentHash = std::hash<std::string>{}(bytes);
    answer->bytes = Shared(answer->contentHash, std::move(bytes));
    used_ += answer->bytes->size();
    Trim();
    return answer->bytes;
  }

  // answersMutex_ held: the path's answer, moved to the front; nothing when
  // it is not remembered.
  Answer* Touch(std::u16string_view path) {
    const auto found = index_.find(path);
    if (found == index_.end()) return nullptr;
    answers_.splice(answers_.begin(), answers_, found->second);
    return &*found->second;
  }

  // answersMutex_ held.
  void Add(Answer answer) {
    used_ += Cost(answer);
    answers_.push_front(std::move(answer));
    index_.emplace(answers_.front().path, answers_.begin());
    Trim();
  }

  static std::size_t Cost(const Answer& answer) {
    return kAnswerOverhead + answer.path.size() * sizeof(char16_t) + (answer.bytes ? answer.bytes->size() : 0);
  }

  // answersMutex_ held: forgets the least recently asked answers until the
  // rest fit; the newest is always kept.
  void Trim() {
    while (used_ > rememberedBytes_ && answers_.size() > 1) {
      Answer& oldest = answers_.back();
      used_ -= Cost(oldest);
      index_.erase(oldest.path);
      const bool hadBytes = oldest.bytes != nullptr;
      const std::size_t hash = oldest.contentHash;
      answers_.pop_back();
      if (hadBytes) ForgetUnshared(hash);
    }
  }

  // Paths that differ only in case or separators name the same file: while
  // its bytes are in use they are held once.
  SharedBytes Shared(std::size_t hash, std::string bytes) {
    const auto [first, last] = byContent_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (SharedBytes held = it->second.lock(); held && *held == bytes) return held;
    }
    SharedBytes shared = std::make_shared<const std::string>(std::move(bytes));
    byContent_.emplace(hash, shared);
    // Entries of bytes released by every answer pile up otherwise.
    if (byContent_.size() > 2 * answers_.size() + 64) {
      std::erase_if(byContent_, [](const auto& entry) { return entry.second.expired(); });
    }
    return shared;
  }

  void ForgetUnshared(std::size_t hash) {
    const auto [first, last] = byContent_.equal_range(hash);
    for (auto it = first; it != last;) {
      it = it->second.expired() ? byContent_.erase(it) : std::next(it);
    }
  }

  const std::unique_ptr<SectionFileSystem> files_;  // what the container reads, so it outlives it
  const std::unique_ptr<sfs::TSingleFileSystem> container_;
  std::mutex containerMutex_;  // the container is used by one thread at a time
  const std::size_t rememberedBytes_;

  std::mutex answersMutex_;  // guards the rest
  Answers answers_;
  std::unordered_map<std::u16string_view, Answers::iterator> index_;  // views of answers_' paths
  std::unordered_multimap<std::size_t, std::weak_ptr<const std::string>> byContent_;
  std::size_t used_ = 0;  // Cost of every answer
};

}  // namespace

std::u16string WebContainerPassword() { return platform::Utf8ToUtf16(std::to_string(kContainerKey)); }

namespace {

[[noreturn]] void ThrowSystemError(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::unique_ptr<webhost::ServedContainer> OpenWebContainer(const std::string& exePath, std::size_t rememberedBytes) {
  const platform::UniqueFd exe(::open(exePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (exe.Get() < 0) ThrowSystemError("cannot open " + exePath);
  std::string error;
  const std::optional<platform::ElfSection> section = platform::FindElfSection(exe.Get(), kWebContainerSection, error);
  if (!section) {
    throw std::runtime_error(exePath + " carries no web application (" + error +
                             "): a tool that rewrote the executable dropped it; install the build as it was built");
  }
  // Read where the executable holds it, only the pages asked for: opening
  // costs the same whatever the site's size. Not in memory, which would copy
  // it whole; read-only, as nothing here writes it.
  constexpr char kName[] = "web-application";
  auto files = std::make_unique<SectionFileSystem>(exe.Get(), *section, kName);
  auto container = std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(kName), sfs::fmOpenRead, false,
                                                            WebContainerPassword(), u"", u"", sfs::sfsNone, 4096, 8,
                                                            -1, *files);
  return std::make_unique<AppendedContainer>(std::move(files), std::move(container), rememberedBytes);
}

std::future<std::unique_ptr<webhost::ServedContainer>> OpenWebContainerAside(std::string exePath,
                                                                              webhost::LocalHttpServer* server) {
  try {
    return std::async(std::launch::async,
                      [exePath = std::move(exePath), server]() -> std::unique_ptr<webhost::ServedContainer> {
                        std::unique_ptr<webhost::ServedContainer> container = OpenWebContainer(exePath);
                        if (server == nullptr) return container;
                        server->SetWebContainer(std::move(container));
                        if (platform::TraceEnabled()) platform::Trace("HTTP SFS Open OK, served");
                        return nullptr;
                      });
  } catch (const std::system_error&) {
    return {};  // no thread to be had: the window opens it itself
  }
}

}  // namespace app
