// Template tag expansion of any text, with tokens whose values hold tags and
// quotes of their own.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/template_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const core::TokenLookup tokens = [](std::string_view name) -> std::string {
    if (name.empty()) return {};
    if (name.front() == 'x') throw std::runtime_error("lookup failed");
    return "<#" + std::string(name) + ">\"'";
  };
  const std::string expanded = core::ExpandTemplateTags(text, tokens);
  if (!expanded.ends_with("\r\n")) __builtin_trap();
  core::ExpandTemplateTags(text, {});
  return 0;
}
