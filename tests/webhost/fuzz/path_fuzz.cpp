// Any decoded request path through conversion, remaps and the request
// handler: no crash, and only the answers the handler may give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/text.h"
#include "platform/trace.h"
#include "tests/webhost/memory_container.h"
#include "webhost/local_http_server.h"
#include "webhost/request_path.h"

namespace {

// The same token goes to the constructor and to each call, so no input can earn a refusal for its
// token; a 403 would fail the check below.
constexpr std::string_view kToken = "00112233445566778899AABBCCDDEEFF";

// Aborts rather than returning an error, because the fuzzer keeps an input as a finding when the
// process dies.
void Require(bool condition) {
  if (!condition) std::abort();
}

// Both statics are set up once, on the first call, and serve every later input. The server has to
// be declared first, since the lambda fills it.
webhost::LocalHttpServer& Server() {
  static webhost::LocalHttpServer server{std::string(kToken)};
  static const bool ready = [] {
    platform::SetTraceSink([](std::string_view line) { Require(platform::IsValidUtf8(line)); });
    auto container = std::make_unique<webhost::testing::MemoryContainer>();
    container->AddFile("\\404.html", "not found page");
    container->AddFile("\\index.html", "home");
    container->AddFile("\\css\\site.css", "body{}");
    // An entry whose export fails, next to the three that succeed.
    container->FailExport("\\broken.js", "export failed");
    server.SetWebContainer(std::move(container));
    return true;
  }();
  Require(ready);
  return server;
}

// A path that does not convert has no further rules to meet. For the others, equal size and no
// slash left mean that the conversion swaps bytes one for one.
void CheckPathRules(std::string_view document) {
  const auto path = webhost::ToContainerPath(document);
  if (!path) return;
  Require(path->size() == document.size());
  Require(path->find('/') == std::string::npos);
  Require(platform::IsValidUtf8(*path));

  const std::string remapped = webhost::RemapContainerPath(*path);
  Require(remapped == *path || remapped == "\\404.html" || remapped == "\\index.html");

  const std::string extension = webhost::LowerFileExtension(remapped);
  Require(extension.empty() || extension.front() == '.');
  Require(extension.find_first_of("\\:") == std::string::npos);
  // Holds for an empty extension too: a file without one still gets a content type.
  Require(!webhost::ContentTypeForExtension(extension).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  CheckPathRules(document);
  const webhost::WebResponse response = Server().IdHTTPServer1CommandGet(document, kToken);
  Require(response.ResponseNo == 200 || response.ResponseNo == 404 ||
          response.ResponseNo == 500);
  Require(response.CharSet == "utf-8");
  return 0;
}
