#include "app/web_container.h"

#include <cstdint>
#include <stdexcept>

#include "platform/text.h"

namespace app {
namespace {

constexpr std::int64_t kContainerKey = 7264019385126470913;

}  // namespace

std::u16string WebContainerPassword() { return platform::Utf8ToUtf16(std::to_string(kContainerKey)); }

std::unique_ptr<webhost::ServedContainer> OpenWebContainer(const std::string& exePath) {
  // The container object comes with the container library; until it is
  // wired here the server answers 503 for every page.
  (void)exePath;
  throw std::runtime_error("TSingleFileSystem.Create - the container library is not wired into this build");
}

}  // namespace app
