#include "app/web_container.h"

#include <cstdint>

#include "container/single_file_system.h"
#include "platform/text.h"

namespace app {
namespace {

constexpr std::int64_t kContainerKey = 7264019385126470913;

// The server's view of the program's container. Container exceptions derive
// from std::exception and carry the container's message.
class AppendedContainer final : public webhost::ServedContainer {
 public:
  explicit AppendedContainer(std::unique_ptr<sfs::TSingleFileSystem> container) : container_(std::move(container)) {}

  bool IsOpen() const override { return container_ != nullptr; }
  bool FileExists(std::u16string_view path) override { return container_->FileExists(std::u16string(path)); }
  bool DirectoryExists(std::u16string_view path) override { return container_->DirectoryExists(std::u16string(path)); }
  std::string ExportToString(std::u16string_view path) override {
    sfs::TMemoryStream bytes;
    container_->ExportToStream(std::u16string(path), bytes);
    return bytes.Bytes();
  }

 private:
  std::unique_ptr<sfs::TSingleFileSystem> container_;
};

}  // namespace

std::u16string WebContainerPassword() { return platform::Utf8ToUtf16(std::to_string(kContainerKey)); }

std::unique_ptr<webhost::ServedContainer> OpenWebContainer(const std::string& exePath) {
  auto container =
      std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(exePath), sfs::fmOpenRead, true,
                                               WebContainerPassword(), u"", u"", sfs::sfsNone, 4096, 8, -1);
  return std::make_unique<AppendedContainer>(std::move(container));
}

}  // namespace app
