#include "webhost/request_path.h"

#include <array>
#include <utility>

#include "platform/text.h"

namespace webhost {

std::optional<std::string> ToContainerPath(std::string_view document) {
  if (document.find('\0') != std::string_view::npos) return std::nullopt;
  if (!platform::IsValidUtf8(document)) return std::nullopt;
  std::string path(document);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string RemapContainerPath(std::string path) {
  static const std::string startPage = "\\" + std::string(kXqTrbn731zdp6h) + ".html";
  const std::array<std::pair<std::string_view, std::string_view>, 4> remaps{{
      {"\\", "\\404.html"},
      {"\\index.html", "\\404.html"},
      {"\\index.htm", "\\404.html"},
      {startPage, "\\index.html"},
  }};
  for (const auto& [from, to] : remaps) {
    if (path == from) path = to;
  }
  return path;
}

std::string LowerFileExtension(std::string_view path) {
  const std::size_t delimiter = path.find_last_of(".\\:");
  if (delimiter == std::string_view::npos || path[delimiter] != '.') return {};
  return platform::AsciiLower(path.substr(delimiter));
}

std::string_view ContentTypeForExtension(std::string_view lowerExtension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (lowerExtension == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace webhost
